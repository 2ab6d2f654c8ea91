#!/usr/bin/python3
"""The register export end to end, beside the peers and the SQL floor (a benchmark, not a test).

    scripts/bootstrap --bench && cmake -S . -B build && cmake --build build -j"$(nproc)"
    /usr/bin/python3 bench/register/run.py build [--runs 5] [--sizes 10000,60000]
                                          [--million] [--check] [--peers DIR] [--work DIR]
                                          [--postgres] [--baseline BUILD]

Makes sample registries of each size with `docreg sample`, builds the C peer and the SQL floor
program of the peers folder (default bench/register/peers) into the work folder, then
times every way RUNS times on all the CPUs this process may use and RUNS times on two of them
(taskset), the ways taking turns, each run a process of its own:

  - `docreg export` of the registry to .xls and to .xlsx (no dialog: --output);
  - the peers, which write the same sheet from the same registry as a user who knows the
    libraries would: one open-tasks query per document on a statement prepared once, the
    document's number bound, and each text built once: python3-xlwt (.xls), python3-xlsxwriter
    (.xlsx), a C program on libxlsxwriter (.xlsx, both of its modes);
  - the SQL floors, on one thread: the least SQL work of an export (one walk of the documents and
    one bound open-tasks query per document), and docreg's own SQL work for each format done the
    same way (what it sends SQLite: the .xls export's count, the export's walk, the read-ahead's
    walk and its n bound queries);
  - with --postgres, `docreg export` of the same sample registry from a PostgreSQL server, to
    .xls and .xlsx: the server in DOCREG_PG_URI, else a throw-away local cluster that
    scripts/pg-test-cluster starts (Unix socket) for the run.

It prints one table per size: the medians of wall time, CPU time (user + system) and peak
resident memory, the file size, and how many times faster than each way our .xls and .xlsx
exports are, on all CPUs and on two. Then the targets of the largest size, each MET or MISSED.
--million also makes a registry of 1,000,000 documents and times its .xlsx export beside the
least SQL work for that size, two runs each taking turns (a few minutes); with --baseline, a
build of an earlier commit exports the same registry too, and the table says how many times
faster ours is. --check reads the workbooks of the smallest size back (python3-xlrd,
python3-openpyxl) and compares ours with the peers', cell by cell: texts, fills, font colours,
borders, row heights, merged title.

Needs python3-xlwt, python3-xlsxwriter, libxlsxwriter-dev, libsqlite3-dev, gcc and time (GNU time
for the peak memory); python3-xlrd and python3-openpyxl for --check; postgresql for --postgres
(postgresql-client with DOCREG_PG_URI). It names the missing ones before it starts.
"""
import argparse
import collections
import contextlib
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
PYTHON = "/usr/bin/python3"
TITLE = "Регистър на входящите документи"  # the peers' title
MIB = 2 ** 20


def run(command, output=None, cpus=None):
    """Runs a command with nothing on its input, on `cpus` (a list) when given; returns wall s,
    CPU s, peak RSS in MiB.

    The peak comes from /usr/bin/time, a small process that starts the command: a child forked
    straight from this one would count this process's own memory as its peak. taskset stands
    before it, so that the command starts with the affinity already set."""
    if output and os.path.exists(output):
        os.remove(output)
    pin = ["taskset", "-c", ",".join(str(c) for c in cpus)] if cpus else []
    with tempfile.NamedTemporaryFile(mode="r", prefix="bench-rss-") as rss:
        start = time.perf_counter()
        process = subprocess.Popen(pin + ["/usr/bin/time", "-q", "-f", "%M", "-o", rss.name] + command,
                                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        err = process.stderr.read()
        _, status, usage = os.wait4(process.pid, 0)
        wall = time.perf_counter() - start
        peak_kib = rss.read().strip()
    code = os.waitstatus_to_exitcode(status)
    if code != 0 or (output and not os.path.exists(output)):
        sys.exit("failed (exit status %d): %s\n%s" % (code, " ".join(command), err.decode(errors="replace")))
    return wall, usage.ru_utime + usage.ru_stime, int(peak_kib) / 1024


def two_cpus():
    """Two of the CPUs this process may use, for the runs on two."""
    return sorted(os.sched_getaffinity(0))[:2]


def machine():
    model, cpus = "?", "?"
    for line in subprocess.run(["lscpu"], capture_output=True, text=True).stdout.splitlines():
        key, _, value = line.partition(":")
        if key.strip() == "Model name":
            model = value.strip()
        elif key.strip() == "CPU(s)":
            cpus = value.strip()
    with open("/proc/meminfo") as f:
        memory = int(f.readline().split()[1]) / 2 ** 20
    return "%s, %s CPUs, %.0f GiB" % (model, cpus, memory)


def have_module(name):
    return subprocess.run([PYTHON, "-c", "import " + name], stdin=subprocess.DEVNULL,
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0


def have_header(name):
    return any(os.path.exists(os.path.join(d, name)) for d in ("/usr/include", "/usr/local/include"))


def have_program(name):
    return any(os.access(os.path.join(d, name), os.X_OK) for d in os.environ.get("PATH", "").split(":") if d)


def missing_packages(args):
    """The Debian packages that the run needs and this machine lacks, by name."""
    needs = [
        ("python3-xlwt", lambda: have_module("xlwt")),
        ("python3-xlsxwriter", lambda: have_module("xlsxwriter")),
        ("libxlsxwriter-dev", lambda: have_header("xlsxwriter.h")),
        ("libsqlite3-dev", lambda: have_header("sqlite3.h")),
        ("gcc", lambda: have_program("cc")),
        ("time", lambda: os.access("/usr/bin/time", os.X_OK)),
        ("util-linux", lambda: have_program("taskset")),
    ]
    if args.check:
        needs += [("python3-xlrd", lambda: have_module("xlrd")),
                  ("python3-openpyxl", lambda: have_module("openpyxl"))]
    if args.postgres:
        if os.environ.get("DOCREG_PG_URI"):
            needs.append(("postgresql-client", lambda: have_program("psql")))
        else:
            needs.append(("postgresql", lambda: have_program("psql") and any(
                os.access(os.path.join("/usr/lib/postgresql", v, "bin", "initdb"), os.X_OK)
                for v in (os.listdir("/usr/lib/postgresql") if os.path.isdir("/usr/lib/postgresql") else []))))
    return [package for package, present in needs if not present()]


def build_peers(peers, work):
    for name, libs in (("lxw_peer", ["-lxlsxwriter", "-lsqlite3"]), ("floor_queries", ["-lsqlite3"])):
        subprocess.run(["cc", "-O2", "-o", os.path.join(work, name), os.path.join(peers, name + ".c")] + libs,
                       check=True)


def make_registry(docreg, work, documents):
    path = os.path.join(work, "registry-%d.db" % documents)
    if os.path.exists(path):
        os.remove(path)
    subprocess.run([docreg, "sample", path, "--documents", str(documents)], check=True,
                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return path


@contextlib.contextmanager
def postgres(wanted):
    """The PostgreSQL server to export from (None when not wanted): DOCREG_PG_URI, else a
    throw-away local cluster for the run."""
    if not wanted or os.environ.get("DOCREG_PG_URI"):
        yield os.environ.get("DOCREG_PG_URI") if wanted else None
        return
    script = os.path.join(ROOT, "scripts", "pg-test-cluster")
    folder = tempfile.mkdtemp(prefix="bench-register-pg-")
    try:
        started = subprocess.run([script, "start", folder], check=True, capture_output=True, text=True)
        yield started.stdout.strip().split("=", 1)[1].strip("'")
    finally:
        subprocess.run([script, "stop", folder])


def pg_registry(docreg, server, n):
    """A sample registry of n documents in a fresh schema on the server: its URI and schema."""
    schema = "bench_register_%d_%d" % (n, os.getpid())
    subprocess.run(["psql", "-q", "-X", "-v", "ON_ERROR_STOP=1", "-d", server, "-c",
                    "SET client_min_messages = warning; DROP SCHEMA IF EXISTS %s CASCADE; "
                    "CREATE SCHEMA %s" % (schema, schema)],
                   check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
    uri = server + ("&" if "?" in server else "?") + "options=-csearch_path%3D" + schema
    subprocess.run([docreg, "sample", "--db", uri, "--documents", str(n)], check=True,
                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return uri, schema


def drop_schema(server, schema):
    subprocess.run(["psql", "-q", "-X", "-d", server, "-c",
                    "SET client_min_messages = warning; DROP SCHEMA %s CASCADE" % schema],
                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)


# The names of the floors, as the table and the targets give them.
LEAST = "SQL floor: the least work (a walk, n bound queries)"
DOCREG_XLS = "SQL floor: docreg's work for .xls (count, 2 walks, n bound)"
DOCREG_XLSX = "SQL floor: docreg's work for .xlsx (2 walks, n bound)"


def ways(docreg, peers, work, db, n, pg=None):
    """(name, format, command, output file) of every way, ours first, ours from PostgreSQL last."""
    def out(name):
        return os.path.join(work, "%d-%s" % (n, name))

    floor = os.path.join(work, "floor_queries")
    return [
        ("docreg export", "xls", [docreg, "export", "--db", db, "--title", TITLE, "--output", out("ours.xls")],
         out("ours.xls")),
        ("docreg export", "xlsx", [docreg, "export", "--db", db, "--title", TITLE, "--output", out("ours.xlsx")],
         out("ours.xlsx")),
        ("python3-xlwt peer", "xls", [PYTHON, os.path.join(peers, "xlwt_peer.py"), db, out("xlwt.xls")],
         out("xlwt.xls")),
        ("python3-xlsxwriter peer", "xlsx",
         [PYTHON, os.path.join(peers, "xlsxwriter_peer.py"), db, out("xlsxwriter.xlsx")], out("xlsxwriter.xlsx")),
        ("libxlsxwriter C peer", "xlsx", [os.path.join(work, "lxw_peer"), db, out("lxw.xlsx")], out("lxw.xlsx")),
        ("libxlsxwriter C peer, constant_memory", "xlsx",
         [os.path.join(work, "lxw_peer"), db, out("lxw-cm.xlsx"), "--constant-memory"], out("lxw-cm.xlsx")),
        (LEAST, "-", [floor, db, "least"], None),
        (DOCREG_XLS, "-", [floor, db, "docreg-xls"], None),
        (DOCREG_XLSX, "-", [floor, db, "docreg-xlsx"], None),
    ] + ([] if pg is None else [
        ("docreg export from PostgreSQL", fmt,
         [docreg, "export", "--db", pg, "--title", TITLE, "--output", out("pg." + fmt)], out("pg." + fmt))
        for fmt in ("xls", "xlsx")])


def medians(samples):
    return {key: statistics.median(x[i] for x in samples) for i, key in enumerate(("wall", "cpu", "peak"))}


def measure(all_ways, runs, cpus):
    """Medians of wall, CPU and peak RSS of each way, on all CPUs and on `cpus` ("on2"); the ways
    take turns, run after run, each way's two runs one after the other."""
    samples = [([], []) for _ in all_ways]
    for r in range(runs):
        for i, (name, fmt, command, output) in enumerate(all_ways):
            samples[i][0].append(run(command, output))
            samples[i][1].append(run(command, output, cpus))
        print("  run %d of %d done" % (r + 1, runs), file=sys.stderr)
    results = []
    for (name, fmt, command, output), (everywhere, on2) in zip(all_ways, samples):
        size = os.path.getsize(output) / MIB if output else None
        results.append(dict(medians(everywhere), name=name, format=fmt, size=size, on2=medians(on2)))
    return results


def table(n, tasks, results, runs, cpus):
    ours = {r["format"]: r for r in results[:2]}
    lines = ["%s documents (%s open tasks), median of %d runs on all CPUs and of %d on CPUs %s" % (
                 format(n, ","), format(tasks, ","), runs, runs, ",".join(str(c) for c in cpus)), "",
             "| way | format | wall s | CPU s | peak MiB | file MiB | 2 CPUs: wall s | 2 CPUs: CPU s "
             "| ours .xls faster | ours .xlsx faster | 2 CPUs: ours .xls faster | 2 CPUs: ours .xlsx faster |",
             "|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"]
    for i, r in enumerate(results):
        if i < 2:
            ratios = ["-"] * 4
        else:
            ratios = ["%.1fx" % (r["wall"] / ours[f]["wall"]) for f in ("xls", "xlsx")] + [
                "%.1fx" % (r["on2"]["wall"] / ours[f]["on2"]["wall"]) for f in ("xls", "xlsx")]
        lines.append("| %s | %s | %.2f | %.2f | %.0f | %s | %.2f | %.2f | %s |" % (
            r["name"], r["format"], r["wall"], r["cpu"], r["peak"],
            "%.1f" % r["size"] if r["size"] is not None else "-", r["on2"]["wall"], r["on2"]["cpu"],
            " | ".join(ratios)))
    return "\n".join(lines)


def open_tasks(db):
    import sqlite3
    with sqlite3.connect("file:%s?mode=ro" % db, uri=True) as con:
        return con.execute("select count(*) from resols where data_ans is null").fetchone()[0]


def verdict(ok):
    return "MET" if ok else "MISSED"


def faster(name, ours, theirs, want):
    got = theirs / ours
    return "%-52s %5.2fx faster    (target at least %.1fx: %s)" % (name, got, want, verdict(got >= want))


def within(name, ours, floor, want):
    got = ours / floor
    return "%-52s %5.2fx its time  (target within %.2fx: %s)" % (name, got, want, verdict(got <= want))


def targets(results):
    by = {(r["name"], r["format"]): r for r in results}
    xls, xlsx = by[("docreg export", "xls")], by[("docreg export", "xlsx")]
    c_peer = by[("libxlsxwriter C peer", "xlsx")]
    least = by[(LEAST, "-")]
    lines = [
        faster(".xls vs python3-xlwt peer", xls["wall"], by[("python3-xlwt peer", "xls")]["wall"], 8.0),
        faster(".xls vs libxlsxwriter C peer", xls["wall"], c_peer["wall"], 5.0),
        faster(".xlsx vs libxlsxwriter C peer", xlsx["wall"], c_peer["wall"], 5.0),
        faster(".xlsx vs libxlsxwriter C peer, constant_memory", xlsx["wall"],
               by[("libxlsxwriter C peer, constant_memory", "xlsx")]["wall"], 4.0),
        within(".xls vs the least SQL work", xls["wall"], least["wall"], 1.3),
        within(".xlsx vs the least SQL work", xlsx["wall"], least["wall"], 1.3),
        faster("on 2 CPUs: .xls vs libxlsxwriter C peer", xls["on2"]["wall"], c_peer["on2"]["wall"], 4.0),
        faster("on 2 CPUs: .xlsx vs libxlsxwriter C peer", xlsx["on2"]["wall"], c_peer["on2"]["wall"], 4.0),
    ]
    size = xlsx["size"] / c_peer["size"]
    lines.append("%-52s %5.0f%% of it      (target at most 110%%: %s)" % (
        ".xlsx file vs the C peer's", 100 * size, verdict(size <= 1.1)))
    for fmt, ours in (("xls", xls), ("xlsx", xlsx)):
        pg = by.get(("docreg export from PostgreSQL", fmt))
        if pg:
            lines.append(within("." + fmt + " from PostgreSQL vs from SQLite", pg["wall"], ours["wall"], 1.15))
    for r in (xls, xlsx):
        lines.append("%-52s %5.0f MiB peak   (target at most 80 MiB: %s)" % (
            "peak RSS of the ." + r["format"] + " export", r["peak"], verdict(r["peak"] <= 80)))
    return "\n".join(lines)


def compare(ours, peer, dump):
    """Differences between two workbooks as the readers see them: values and the styles both set,
    summed up by column and by what differs, with an example of each."""
    def load(path):
        out = subprocess.run([PYTHON, dump, path], check=True, capture_output=True).stdout
        return json.loads(out)["sheets"][0]

    def cell(c, row):
        if c is None:
            return {}
        kind, value = c["type"], c["value"]
        if kind == "text" and value == "":
            kind, value = "blank", None  # python3-xlsxwriter writes an empty text where the others leave a blank
        seen = dict(c["style"], type=kind, value=value)
        seen.pop("size")  # the libraries' default fonts differ (xlwt: 10 points)
        if row < 3:
            seen.pop("format")  # the title: ours carries the column's text format, as it is set first
        return seen

    a, b = load(ours), load(peer)
    kinds = collections.OrderedDict()
    for ref in sorted(set(a["cells"]) | set(b["cells"])):
        row = int("".join(ch for ch in ref if ch.isdigit()))
        ca, cb = cell(a["cells"].get(ref), row), cell(b["cells"].get(ref), row)
        if ca != cb:
            differ = [k for k in sorted(set(ca) | set(cb)) if ca.get(k) != cb.get(k)]
            key = "column %s: %s" % (ref.rstrip("0123456789"), ", ".join(differ))
            example = "%s ours %s, peer %s" % (ref, {k: ca.get(k) for k in differ}, {k: cb.get(k) for k in differ})
            kinds.setdefault(key, [0, example])[0] += 1
    for row in sorted(set(a["rows"]) | set(b["rows"]), key=int):
        ra, rb = a["rows"].get(row, {}), b["rows"].get(row, {})
        if (ra.get("custom") or rb.get("custom")) and ra != rb:
            kinds.setdefault("row height", [0, "row %s ours %s, peer %s" % (row, ra, rb)])[0] += 1
    if a["merged"] != b["merged"]:
        kinds["merged areas"] = [1, "ours %s, peer %s" % (a["merged"], b["merged"])]
    return len(a["cells"]), ["%d x %s (e.g. %s)" % (n, k, example) for k, (n, example) in kinds.items()]


def million(docreg, work, baseline):
    """The .xlsx export of 1,000,000 documents beside the least SQL work for them (and the export of
    the baseline's build), two runs each, taking turns, so that all see the same moments of a
    shared machine."""
    n = 1000000
    print("making 1,000,000 documents...", file=sys.stderr)
    db = make_registry(docreg, work, n)
    out = os.path.join(work, "%d-ours.xlsx" % n)
    export = [docreg, "export", "--db", db, "--title", TITLE, "--output", out]
    timed = [("docreg export", export, out), ("least SQL work", [os.path.join(work, "floor_queries"), db, "least"], None)]
    if baseline:
        timed.append(("the baseline's export", [os.path.join(os.path.abspath(baseline), "docreg")] + export[1:-1]
                      + [out + ".base.xlsx"], out + ".base.xlsx"))
    samples = [[] for _ in timed]
    for _ in range(2):
        for i, (_, command, output) in enumerate(timed):
            samples[i].append(run(command, output))
    got = [medians(s) for s in samples]
    ours, least = got[0], got[1]
    print("1,000,000 documents (%s open tasks) to .xlsx, medians of 2 runs taking turns:" % format(open_tasks(db), ","))
    print("  docreg export:         %.1f s wall, %.1f s CPU, %.0f MiB peak, %.0f MiB file" % (
        ours["wall"], ours["cpu"], ours["peak"], os.path.getsize(out) / MIB))
    print("  least SQL work:        %.1f s wall, %.1f s CPU, %.0f MiB peak" % (least["wall"], least["cpu"], least["peak"]))
    if baseline:
        print("  the baseline's export: %.1f s wall, %.1f s CPU, %.0f MiB peak (ours %.2fx faster)" % (
            got[2]["wall"], got[2]["cpu"], got[2]["peak"], got[2]["wall"] / ours["wall"]))
    print(within(".xlsx of 1,000,000 vs the least SQL work", ours["wall"], least["wall"], 1.3))
    print("%-52s %5.0f MiB peak   (target at most 400 MiB: %s)" % (
        "peak RSS of the .xlsx export of 1,000,000", ours["peak"], verdict(ours["peak"] <= 400)))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("build", help="the build folder holding docreg, KIVU_DRB.so and libdocsheets.so")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--sizes", default="10000,60000")
    parser.add_argument("--million", action="store_true")
    parser.add_argument("--check", action="store_true")
    parser.add_argument("--peers", default=os.path.join(HERE, "peers"))
    parser.add_argument("--work", help="folder for the registries and workbooks (default: a temporary one)")
    parser.add_argument("--baseline", help="a build folder of an earlier commit, for --million: its export "
                        "of the same registry is timed beside ours")
    parser.add_argument("--postgres", action="store_true",
                        help="also export from PostgreSQL (DOCREG_PG_URI, else a local throw-away cluster)")
    args = parser.parse_args()
    docreg = os.path.join(os.path.abspath(args.build), "docreg")
    peers = os.path.abspath(args.peers)
    sizes = [int(s) for s in args.sizes.split(",")]
    missing = missing_packages(args)
    if missing:
        sys.exit("run.py: missing packages: %s (scripts/bootstrap --bench installs them, or apt-get install %s)"
                 % (", ".join(missing), " ".join(missing)))
    if not os.access(docreg, os.X_OK):
        sys.exit("run.py: %s is not built (cmake -S . -B %s && cmake --build %s)" % (docreg, args.build, args.build))
    for peer in ("lxw_peer.c", "floor_queries.c", "xlwt_peer.py", "xlsxwriter_peer.py", "register.py"):
        if not os.path.exists(os.path.join(peers, peer)):
            sys.exit("run.py: the peers folder %s has no %s" % (peers, peer))

    with tempfile.TemporaryDirectory(prefix="bench-register-") as scratch, postgres(args.postgres) as server:
        work = os.path.abspath(args.work) if args.work else scratch
        os.makedirs(work, exist_ok=True)
        build_peers(peers, work)
        cpus = two_cpus()
        print("Machine: %s" % machine())
        print()
        last = None
        for n in sizes:
            db = make_registry(docreg, work, n)
            pg, schema = pg_registry(docreg, server, n) if server else (None, None)
            print("timing %s documents..." % format(n, ","), file=sys.stderr)
            all_ways = ways(docreg, peers, work, db, n, pg)
            try:
                last = measure(all_ways, args.runs, cpus)
            finally:
                if schema:
                    drop_schema(server, schema)
            print(table(n, open_tasks(db), last, args.runs, cpus))
            print()
            if args.check and n == min(sizes):
                for name, fmt, _, output in all_ways[2:6]:
                    ours = all_ways[0 if fmt == "xls" else 1][3]
                    dump = os.path.join(ROOT, "tests", "tools", "dump_%s.py" % fmt)
                    cells, diffs = compare(ours, output, dump)
                    print("check: ours .%s and the %s: %d cells, %s" % (
                        fmt, name, cells, "the same sheet" if not diffs else "differences:"))
                    for d in diffs[:5]:
                        print("    " + d)
                print()
        if last:
            print("Targets at %s documents:" % format(sizes[-1], ","))
            print(targets(last))
        if args.million:
            print()
            million(docreg, work, args.baseline)


if __name__ == "__main__":
    main()
