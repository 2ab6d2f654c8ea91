#!/usr/bin/python3
"""Benchmark of the workbook writers (not a test).

    cmake --build build --target bench_writers lxw_direct
    /usr/bin/python3 bench/sheets/run.py build [--rows 60000] [--runs 3] [--check]

Writes one sheet of ROWS rows of 10 wrapped, filled, bordered Cyrillic text cells (title merged
over A1:J1, captions, row heights, a column format over every column) six ways, in one run: our
.xls and .xlsx paths (the workbook model, then SaveBook; .xlsx also through the reference writer
on libxlsxwriter in its in-memory mode), and the same sheet written directly with libxlsxwriter
(both modes) and with python3-xlwt. Each way runs RUNS times as a process of its own; the run with the median wall time
is shown, with its CPU time, peak resident memory and that memory per 100,000 cells. Goals: our
.xlsx within 1.3x of libxlsxwriter alone, our .xls at least 10x faster than xlwt, memory per cell
bounded. --check also opens our two files in LibreOffice (headless) and counts the rows it reads.
Needs python3-xlwt, and libreoffice-calc-nogui for --check.
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
WORDS = os.path.join(HERE, "words.txt")


def run(command):
    """Runs a command; returns wall seconds, CPU seconds, peak RSS in MiB, its JSON output."""
    start = time.perf_counter()
    process = subprocess.Popen(command, stdout=subprocess.PIPE)
    out = process.stdout.read()
    _, status, usage = os.wait4(process.pid, 0)
    wall = time.perf_counter() - start
    process.returncode = os.waitstatus_to_exitcode(status)
    if process.returncode != 0:
        sys.exit("failed: %s" % " ".join(command))
    return wall, usage.ru_utime + usage.ru_stime, usage.ru_maxrss / 1024, json.loads(out or b"{}")


def median_run(command, runs):
    results = sorted((run(command) for _ in range(runs)), key=lambda r: r[0])
    return results[len(results) // 2]


def libreoffice_rows(path, scratch):
    subprocess.run(["soffice", "--headless", "--convert-to", "csv", "--outdir", scratch, path],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    csv = os.path.join(scratch, os.path.splitext(os.path.basename(path))[0] + ".csv")
    with open(csv, "rb") as f:
        data = f.read()
    os.remove(csv)
    return data.count(b"\n")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--rows", type=int, default=60000)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--check", action="store_true")
    args = parser.parse_args()
    bench = os.path.join(os.path.abspath(args.build), "bench")
    rows, cells = str(args.rows), args.rows * 10

    with tempfile.TemporaryDirectory(prefix="bench-writers-") as scratch:
        def out(name):
            return os.path.join(scratch, name)

        ways = [
            ("ours .xls (SaveBook)", [bench + "/bench_writers", WORDS, out("ours.xls"), rows]),
            ("python3-xlwt .xls", ["/usr/bin/python3", HERE + "/xlwt_direct.py", WORDS, out("xlwt.xls"), rows]),
            ("ours .xlsx (SaveBook)", [bench + "/bench_writers", WORDS, out("ours.xlsx"), rows]),
            ("libxlsxwriter .xlsx, constant memory", [bench + "/lxw_direct", WORDS, out("lxw.xlsx"), rows,
                                                      "--constant-memory"]),
            ("reference writer .xlsx (in-memory)", [bench + "/bench_writers", WORDS, out("ours-mem.xlsx"), rows,
                                             "--normal-memory"]),
            ("libxlsxwriter .xlsx, in-memory", [bench + "/lxw_direct", WORDS, out("lxw-mem.xlsx"), rows]),
        ]
        results = {}
        print("%d rows x 10 cells, median of %d runs\n" % (args.rows, args.runs))
        print("%-40s %8s %8s %9s %14s %8s %8s" % ("way", "wall s", "CPU s", "peak MiB", "MiB/100k cells",
                                                 "build s", "save s"))
        for name, command in ways:
            wall, cpu, peak, report = median_run(command, args.runs)
            results[name] = wall
            size = os.path.getsize(next(a for a in command if a.startswith(scratch))) / 2**20
            print("%-40s %8.2f %8.2f %9.1f %14.2f %8s %8s   (%.1f MiB file)" % (
                name, wall, cpu, peak, peak / cells * 100000,
                "%.2f" % report["build_s"] if "build_s" in report else "-",
                "%.2f" % report["save_s"] if "save_s" in report else "-", size))

        print()
        print("xlwt / ours .xls:                       %5.1fx  (goal: at least 10x)" % (
            results["python3-xlwt .xls"] / results["ours .xls (SaveBook)"]))
        print("ours .xlsx / libxlsxwriter (constant):  %5.2fx  (goal: at most 1.3x)" % (
            results["ours .xlsx (SaveBook)"] / results["libxlsxwriter .xlsx, constant memory"]))
        print("reference / libxlsxwriter (in-memory):  %5.2fx" % (
            results["reference writer .xlsx (in-memory)"] / results["libxlsxwriter .xlsx, in-memory"]))

        if args.check:
            for name in ("ours.xls", "ours.xlsx"):
                print("LibreOffice reads %d lines from %s (expected %d)" % (
                    libreoffice_rows(out(name), scratch), name, args.rows + 3))


if __name__ == "__main__":
    main()
