#!/usr/bin/python3
"""The register export through LibreOffice Calc: documents per second (a benchmark, not a test).

    cmake -S . -B build && cmake --build build --target docreg KIVU_DRB docsheets doccalc
    /usr/bin/python3 bench/calc/run.py build [--sizes 1000,10000] [--runs 1] [--work DIR]

Makes a sample registry of each size with `docreg sample`, then times `docreg export
--application libreoffice --headless` of it to .xls and to .xlsx (each run a process of its
own, with the start of its private office and the end of it), and the in-process engine beside
it. Prints per size and format the median wall time and documents per second of both, and how
many times slower the office is. Needs LibreOffice Calc (libreoffice-calc-nogui) and docreg
built with the LibreOffice SDK (libreoffice-dev).
"""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time


def run(args, env=None):
    started = time.monotonic()
    done = subprocess.run(args, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    elapsed = time.monotonic() - started
    if done.returncode != 0:
        sys.exit("%s failed (%d): %s" % (" ".join(args), done.returncode, done.stderr.strip()))
    return elapsed


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--sizes", default="1000,10000")
    parser.add_argument("--runs", type=int, default=1)
    parser.add_argument("--work")
    o = parser.parse_args()
    docreg = os.path.join(os.path.abspath(o.build), "docreg")
    if not os.path.exists(os.path.join(os.path.dirname(docreg), "libdoccalc.so")):
        sys.exit("no libdoccalc.so in %s: build with libreoffice-dev installed" % o.build)
    work = o.work or tempfile.mkdtemp(prefix="docreg-bench-calc-")
    env = dict(os.environ, TMPDIR=work)
    env.pop("DOCREG_APPLICATION", None)
    print("%8s %6s %12s %10s %12s %10s %8s" % ("docs", "format", "office s", "docs/s",
                                               "engine s", "docs/s", "slower"))
    for size in [int(s) for s in o.sizes.split(",")]:
        db = os.path.join(work, "registry-%d.db" % size)
        if not os.path.exists(db):
            run([docreg, "sample", db, "--documents", str(size)])
        for ext in (".xls", ".xlsx"):
            out = os.path.join(work, "out" + ext)
            office, engine = [], []
            for _ in range(o.runs):
                office.append(run([docreg, "export", "--db", db, "--output", out, "--application",
                                   "libreoffice", "--headless"], env))
                engine.append(run([docreg, "export", "--db", db, "--output", out], env))
            a, b = statistics.median(office), statistics.median(engine)
            print("%8d %6s %12.2f %10.0f %12.2f %10.0f %7.0fx" % (size, ext, a, size / a, b,
                                                                  size / b, a / b))
            sys.stdout.flush()


if __name__ == "__main__":
    main()
