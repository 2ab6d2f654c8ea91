#!/usr/bin/python3
"""The register export end to end, beside the peers and the SQL floor (a benchmark, not a test).

    scripts/bootstrap --bench && cmake -S . -B build && cmake --build build -j"$(nproc)"
    /usr/bin/python3 bench/register/run.py build [--runs 5] [--sizes 10000,60000]
                                          [--million] [--check] [--peers DIR] [--work DIR]
                                          [--postgres] [--baseline BUILD]

Makes sample registries of each size with `docreg sample`, builds the C peer and the SQL floor
program of the peers folder (default bench/register/peers) into the work folder, then
times every way RUNS times, the ways taking turns, each run a process of its own:

  - `docreg export` of the registry to .xls and to .xlsx (no dialog: --output);
  - the peers, which write the same sheet from the same registry with the same two open-task
    queries per document, each prepared from a fresh SQL text: python3-xlwt (.xls),
    python3-xlsxwriter (.xlsx), a C program on libxlsxwriter (.xlsx, both of its modes);
  - the SQL floor: the documents walk with the 2 x n queries alone, prepared per call, and
    prepared once and bound; and the walk alone;
  - with --postgres, `docreg export` of the same sample registry from a PostgreSQL server, to
    .xls and .xlsx: the server in DOCREG_PG_URI, else a throw-away local cluster that
    scripts/pg-test-cluster starts (Unix socket) for the run.

It prints one table per size: the medians of wall time, CPU time (user + system) and peak
resident memory, the file size, and how many times faster than each way our .xls and .xlsx
exports are. Then the targets of the largest size. --million also makes a registry of
1,000,000 documents and times one .xlsx export of it (a few minutes); with --baseline, a build of
an earlier commit exports the same registry too, runs taking turns, and the table says how many
times faster ours is. --check reads the
workbooks of the smallest size back (python3-xlrd, python3-openpyxl) and compares ours with the
peers', cell by cell: texts, fills, font colours, borders, row heights, merged title.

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


def run(command, output=None):
    """Runs a command with nothing on its input; returns wall s, CPU s, peak RSS in MiB.

    The peak comes from /usr/bin/time, a small process that starts the command: a child forked
    straight from this one would count this process's own memory as its peak."""
    if output and os.path.exists(output):
        os.remove(output)
    with tempfile.NamedTemporaryFile(mode="r", prefix="bench-rss-") as rss:
        start = time.perf_counter()
        process = subprocess.Popen(["/usr/bin/time", "-q", "-f", "%M", "-o", rss.name] + command,
                                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        err = process.stderr.read()
        _, status, usage = os.wait4(process.pid, 0)
        wall = time.perf_counter() - start
        peak_kib = rss.read().strip()
    code = os.waitstatus_to_exitcode(status)
    if code != 0 or (output and not os.path.exists(output)):
        sys.exit("failed (exit status %d): %s\n%s" % (code, " ".join(command), err.decode(errors="replace")))
    return wall, usage.ru_utime + usage.ru_stime, int(peak_kib) / 1024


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
        ("SQL floor: 2n queries, each prepared afresh", "-", [floor, db, "prepare"], None),
        ("SQL floor: 2n queries, prepared once and bound", "-", [floor, db, "bind"], None),
        ("SQL floor: the documents walk alone", "-", [floor, db, "scan"], None),
    ] + ([] if pg is None else [
        ("docreg export from PostgreSQL", fmt,
         [docreg, "export", "--db", pg, "--title", TITLE, "--output", out("pg." + fmt)], out("pg." + fmt))
        for fmt in ("xls", "xlsx")])


def measure(all_ways, runs):
    """Median wall, CPU and peak RSS of each way; the ways take turns, run after run."""
    samples = [[] for _ in all_ways]
    for r in range(runs):
        for i, (name, fmt, command, output) in enumerate(all_ways):
            samples[i].append(run(command, output))
        print("  run %d of %d done" % (r + 1, runs), file=sys.stderr)
    medians = []
    for (name, fmt, command, output), s in zip(all_ways, samples):
        size = os.path.getsize(output) / MIB if output else None
        medians.append({"name": name, "format": fmt, "wall": statistics.median(x[0] for x in s),
                        "cpu": statistics.median(x[1] for x in s), "peak": statistics.median(x[2] for x in s),
                        "size": size})
    return medians


def table(n, tasks, results, runs):
    ours = {r["format"]: r["wall"] for r in results[:2]}
    lines = ["%s documents (%s open tasks), median of %d runs" % (format(n, ","), format(tasks, ","), runs), "",
             "| way | format | wall s | CPU s | peak MiB | file MiB | ours .xls faster | ours .xlsx faster |",
             "|---|---|---:|---:|---:|---:|---:|---:|"]
    for i, r in enumerate(results):
        ratios = ["-", "-"] if i < 2 else ["%.1fx" % (r["wall"] / ours[f]) for f in ("xls", "xlsx")]
        lines.append("| %s | %s | %.2f | %.2f | %.0f | %s | %s | %s |" % (
            r["name"], r["format"], r["wall"], r["cpu"], r["peak"],
            "%.1f" % r["size"] if r["size"] is not None else "-", ratios[0], ratios[1]))
    return "\n".join(lines)


def open_tasks(db):
    import sqlite3
    with sqlite3.connect("file:%s?mode=ro" % db, uri=True) as con:
        return con.execute("select count(*) from resols where data_ans is null").fetchone()[0]


def targets(results):
    by = {(r["name"], r["format"]): r for r in results}
    xls, xlsx = by[("docreg export", "xls")], by[("docreg export", "xlsx")]
    c_peer = by[("libxlsxwriter C peer", "xlsx")]
    checks = [
        (".xls vs python3-xlwt peer", by[("python3-xlwt peer", "xls")]["wall"] / xls["wall"], 8.0),
        (".xls vs libxlsxwriter C peer", c_peer["wall"] / xls["wall"], 5.0),
        (".xlsx vs libxlsxwriter C peer", c_peer["wall"] / xlsx["wall"], 3.0),
        (".xlsx vs libxlsxwriter C peer, constant_memory",
         by[("libxlsxwriter C peer, constant_memory", "xlsx")]["wall"] / xlsx["wall"], 2.5),
    ]
    lines = ["%-48s %5.2fx faster  (target %.1fx: %s)" % (name, got, want, "met" if got >= want else "MISSED")
             for name, got, want in checks]
    size = xlsx["size"] / c_peer["size"]
    lines.append("%-48s %5.0f%% of it    (target at most 110%%: %s)" % (
        ".xlsx file vs the C peer's", 100 * size, "met" if size <= 1.1 else "MISSED"))
    for fmt, ours in (("xls", xls), ("xlsx", xlsx)):
        pg = by.get(("docreg export from PostgreSQL", fmt))
        if pg:
            ratio = pg["wall"] / ours["wall"]
            lines.append("%-48s %5.2fx the time  (target within 1.5x: %s)" % (
                "." + fmt + " from PostgreSQL vs from SQLite", ratio, "met" if ratio <= 1.5 else "MISSED"))
    for r in (xls, xlsx):
        lines.append("%-48s %5.0f MiB peak   (target at most 80 MiB: %s)" % (
            "peak RSS of the ." + r["format"] + " export", r["peak"], "met" if r["peak"] <= 80 else "MISSED"))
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
        print("Machine: %s" % machine())
        print()
        last = None
        for n in sizes:
            db = make_registry(docreg, work, n)
            pg, schema = pg_registry(docreg, server, n) if server else (None, None)
            print("timing %s documents..." % format(n, ","), file=sys.stderr)
            all_ways = ways(docreg, peers, work, db, n, pg)
            try:
                last = measure(all_ways, args.runs)
            finally:
                if schema:
                    drop_schema(server, schema)
            print(table(n, open_tasks(db), last, args.runs))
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
            print("making 1,000,000 documents...", file=sys.stderr)
            db = make_registry(docreg, work, 1000000)
            out = os.path.join(work, "1000000-ours.xlsx")
            export = [docreg, "export", "--db", db, "--title", TITLE, "--output", out]
            if not args.baseline:
                wall, cpu, peak = run(export, out)
                print("1,000,000 documents, docreg export to .xlsx, one run: %.1f s wall, %.1f s CPU, %.0f MiB peak "
                      "(target at most 400 MiB: %s), %.0f MiB file" % (
                          wall, cpu, peak, "met" if peak <= 400 else "MISSED", os.path.getsize(out) / MIB))
                return
            # Two runs each, taking turns, so that both see the same moments of a shared machine.
            theirs = [os.path.join(os.path.abspath(args.baseline), "docreg")] + export[1:-1] + [out + ".base.xlsx"]
            ours_runs, base_runs = [], []
            for _ in range(2):
                ours_runs.append(run(export, out))
                base_runs.append(run(theirs, out + ".base.xlsx"))
            wall, cpu, peak = (statistics.median(r[i] for r in ours_runs) for i in range(3))
            base_wall, _, base_peak = (statistics.median(r[i] for r in base_runs) for i in range(3))
            print("1,000,000 documents to .xlsx, medians of 2 runs taking turns:")
            print("  docreg export:          %.1f s wall, %.1f s CPU, %.0f MiB peak (target at most 400 MiB: %s), "
                  "%.0f MiB file" % (wall, cpu, peak, "met" if peak <= 400 else "MISSED", os.path.getsize(out) / MIB))
            print("  the baseline's export:  %.1f s wall, %.0f MiB peak" % (base_wall, base_peak))
            print("  ours %.2fx faster (target 2.5x: %s)" % (base_wall / wall, "met" if base_wall / wall >= 2.5 else "MISSED"))


if __name__ == "__main__":
    main()
