#!/usr/bin/python3
"""docreg serve under a whole office at once: CLERKS clerks (64 unless told) on loopback, each
signing in as the page does, starting one export, watching it and downloading its workbook.

    bench/serve/run.py BUILD [--clerks N] [--documents N] [--exports N] [--time SECONDS]

Reports the time from the first sign-in to the last download, the failures (there must be none),
the service's peak memory (VmHWM, its own process) and the largest export's, and the workbooks'
check: each .xls download is the command line's workbook byte for byte, each .xlsx a sound zip
within a few bytes of the command line's (its deflated parts and times vary; the tests compare
them cell for cell). Bounded:
one export a clerk, and the run gives up after --time seconds (default 600). Needs
python3-requests and htpasswd (scripts/bootstrap --bench)."""

import argparse
import concurrent.futures
import glob
import io
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import zipfile

try:
    import requests
except ImportError:
    sys.exit("python3-requests is missing: scripts/bootstrap --bench")


def kib(pid, field):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build")
    parser.add_argument("--clerks", type=int, default=64)
    parser.add_argument("--documents", type=int, default=10000)
    parser.add_argument("--exports", type=int, default=0, help="at once (default: the service's, the CPUs)")
    parser.add_argument("--time", type=float, default=600)
    args = parser.parse_args()
    if not shutil.which("htpasswd"):
        sys.exit("htpasswd is missing (apache2-utils): scripts/bootstrap --bench")
    docreg = os.path.abspath(os.path.join(args.build, "docreg"))
    work = tempfile.mkdtemp(prefix="docreg-bench-serve-")
    try:
        registry = os.path.join(work, "registry.db")
        subprocess.run([docreg, "sample", registry, "--documents", str(args.documents), "--quiet"], check=True)
        users = os.path.join(work, "clerks")
        clerks = [(f"clerk{i:02d}", f"password-{i}") for i in range(1, args.clerks + 1)]
        # Cost 5: the page's one sign-in a clerk checks a hash of the cost htpasswd -B uses at
        # least; the run measures the service, not bcrypt's default.
        with open(users, "w") as f:
            for user, password in clerks:
                line = subprocess.run(["htpasswd", "-nbB", "-C", "5", user, password], check=True,
                                      capture_output=True, text=True).stdout.strip()
                f.write(line + "\n")
        title = "Регистър на входящите документи"
        references = {}
        for fmt in ("xls", "xlsx"):
            path = os.path.join(work, "reference." + fmt)
            subprocess.run([docreg, "export", "--db", registry, "--output", path, "--title", title,
                            "--quiet", "--no-gui"], check=True)
            with open(path, "rb") as f:
                references[fmt] = f.read()

        command = [docreg, "serve", "--db", registry, "--users", users, "--listen", "127.0.0.1:0"]
        if args.exports:
            command += ["--exports", str(args.exports)]
        log = open(os.path.join(work, "serve.log"), "w+")
        service = subprocess.Popen(command, stdout=log, stderr=log, stdin=subprocess.DEVNULL)
        url = None
        deadline = time.monotonic() + 30
        while not url and time.monotonic() < deadline:
            log.seek(0)
            found = re.search(r"on (http://[^ ]+:\d+)/ \((\d+) exports", log.read())
            if found:
                url, at_once = found.group(1), found.group(2)
            time.sleep(0.05)
        if not url:
            service.kill()
            sys.exit("docreg serve did not start")

        # The largest export's memory: its children, sampled while they run.
        peak_child = [0]
        stop = threading.Event()

        def sample():
            while not stop.is_set():
                # A child is listed under the thread that started it.
                children = []
                for tasks in glob.glob(f"/proc/{service.pid}/task/*/children"):
                    try:
                        children += open(tasks).read().split()
                    except OSError:
                        pass
                for child in children:
                    peak_child[0] = max(peak_child[0], kib(child, "VmHWM"), kib(child, "VmRSS"))
                stop.wait(0.02)

        sampler = threading.Thread(target=sample)
        sampler.start()
        end_by = time.monotonic() + args.time

        def clerk(n, user, password):
            s = requests.Session()
            token = s.get(url + "/api/session", timeout=30).json()["csrf"]
            r = s.post(url + "/api/session", json={"user": user, "password": password},
                       headers={"X-CSRF-Token": token}, timeout=60)
            r.raise_for_status()
            csrf = r.json()["csrf"]
            fmt = "xls" if n % 2 else "xlsx"
            r = s.post(url + "/api/exports", json={"format": fmt, "title": title},
                       headers={"X-CSRF-Token": csrf}, timeout=30)
            r.raise_for_status()
            id = r.json()["id"]
            while True:
                if time.monotonic() > end_by:
                    raise TimeoutError(f"{user}: not done within --time")
                state = s.get(f"{url}/api/exports/{id}", timeout=30).json()
                if state["state"] in ("saved", "failed", "stopped"):
                    break
                time.sleep(0.2)
            if state["state"] != "saved":
                raise RuntimeError(f"{user}: {state['state']}: {state['message']}")
            book = s.get(f"{url}/api/exports/{id}/workbook", timeout=60)
            book.raise_for_status()
            reference = references[fmt]
            if fmt == "xls":
                same = book.content == reference
            else:
                with zipfile.ZipFile(io.BytesIO(book.content)) as z:
                    same = z.testzip() is None and abs(len(book.content) - len(reference)) <= 64
            if not same:
                raise RuntimeError(f"{user}: the .{fmt} differs from the command line's "
                                   f"({len(book.content)} bytes, {len(reference)})")
            return time.monotonic()

        started = time.monotonic()
        failures = []
        last = started
        with concurrent.futures.ThreadPoolExecutor(max_workers=args.clerks) as pool:
            futures = [pool.submit(clerk, n, u, p) for n, (u, p) in enumerate(clerks)]
            for future in concurrent.futures.as_completed(futures, timeout=args.time + 60):
                try:
                    last = max(last, future.result())
                except Exception as e:  # noqa: BLE001 - every failure is counted and told
                    failures.append(str(e))
        stop.set()
        sampler.join()
        service_peak = kib(service.pid, "VmHWM")
        service.send_signal(signal.SIGTERM)
        service.wait(120)
        print(f"docreg serve, {args.clerks} clerks at once on loopback, one export each of "
              f"{args.documents:,} documents (.xls and .xlsx by turns), {at_once} exports at once")
        print(f"  time to the last download   {last - started:8.2f} s")
        print(f"  failures                    {len(failures):8d}")
        print(f"  the service's peak memory   {service_peak / 1024:8.1f} MiB (VmHWM)")
        print(f"  the largest export's        {peak_child[0] / 1024:8.1f} MiB")
        for f in failures[:10]:
            print("  failure:", f)
        return 1 if failures else 0
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
