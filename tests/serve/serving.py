"""Running docreg serve for the tests: a password file made with htpasswd -B, sample registries,
the service on a free loopback port, and waits that are all bounded."""

import os
import re
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

BUILD = os.environ.get("DOCREG_BUILD_DIR", os.path.join(os.path.dirname(__file__), "../../build"))
SOURCE = os.environ.get("DOCREG_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "../.."))
DOCREG = os.path.join(BUILD, "docreg")
CLERKS = {"anna": "пролет-2027", "boris": "зима-2027"}


def need(module):
    """The module, or the test skips saying which package brings it."""
    try:
        return __import__(module)
    except ImportError:
        raise unittest.SkipTest(f"python3-{module} is not installed (scripts/bootstrap --tests)")


def make_users(folder, clerks=CLERKS):
    if not shutil.which("htpasswd"):
        raise unittest.SkipTest("htpasswd is not installed (apache2-utils, scripts/bootstrap --tests)")
    path = os.path.join(folder, "clerks")
    for i, (user, password) in enumerate(clerks.items()):
        # -C 4: the cheapest bcrypt, for quick tests; -i reads the password from standard input.
        subprocess.run(["htpasswd", "-iB", "-C", "4"] + (["-c"] if i == 0 else []) + [path, user],
                       input=password.encode(), check=True, capture_output=True)
    return path


def make_registry(folder, documents, name=None):
    path = os.path.join(folder, name or f"registry-{documents}.db")
    subprocess.run([DOCREG, "sample", path, "--documents", str(documents), "--quiet", "--force"],
                   check=True, timeout=120)
    return path


def bulgarian_locale(folder):
    """LOCPATH with bg_BG.UTF-8 made by localedef, or None where the locale sources are missing."""
    if not os.path.exists("/usr/share/i18n/locales/bg_BG"):
        return None
    target = os.path.join(folder, "locales")
    os.makedirs(target, exist_ok=True)
    run = subprocess.run(["localedef", "-i", "bg_BG", "-f", "UTF-8", os.path.join(target, "bg_BG.UTF-8")],
                         capture_output=True)
    return target if run.returncode in (0, 1) and os.path.isdir(os.path.join(target, "bg_BG.UTF-8")) else None


class Service:
    """docreg serve ARGS on 127.0.0.1 at a port of its choosing, until stop()."""

    def __init__(self, args, env=None, listen="127.0.0.1:0"):
        self.log_path = tempfile.mktemp(prefix="docreg-serve-log-")
        self.log = open(self.log_path, "w+b")
        environment = dict(os.environ)
        environment.update(env or {})
        self.process = subprocess.Popen([DOCREG, "serve", "--listen", listen] + args,
                                        stdin=subprocess.DEVNULL, stdout=self.log, stderr=self.log,
                                        env=environment)
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            text = self.text()
            found = re.search(r"on (https?)://([^ ]+):(\d+)/", text)
            if found:
                self.scheme, self.host, self.port = found.group(1), found.group(2), int(found.group(3))
                self.url = f"{self.scheme}://{self.host}:{self.port}"
                return
            if self.process.poll() is not None:
                raise AssertionError(f"docreg serve ended with {self.process.returncode}: {text}")
            time.sleep(0.05)
        self.stop()
        raise AssertionError("docreg serve did not start: " + self.text())

    def text(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def stop(self, sig=signal.SIGTERM, timeout=90):
        """Signals the service and waits for its end: its exit status."""
        if self.process.poll() is None:
            self.process.send_signal(sig)
            try:
                self.process.wait(timeout)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(10)
        self.log.close()
        return self.process.returncode

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.stop()
        os.unlink(self.log_path)


def wait_for(predicate, timeout=60, every=0.05):
    """predicate()'s first true value within `timeout` seconds, else None."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(every)
    return None


def command_line_export(folder, db, options, name):
    """The workbook that docreg export writes for the same selection: its path."""
    path = os.path.join(folder, name)
    subprocess.run([DOCREG, "export", "--db", db, "--output", path, "--quiet", "--no-gui"] + options,
                   check=True, timeout=120)
    return path


def dump_xls(path):
    xlrd = need("xlrd")
    book = xlrd.open_workbook(path, formatting_info=False)
    return [[book.sheet_by_index(i).row_values(r) for r in range(book.sheet_by_index(i).nrows)]
            for i in range(book.nsheets)]


def dump_xlsx(path):
    openpyxl = need("openpyxl")
    book = openpyxl.load_workbook(path)
    return [[[cell.value for cell in row] for row in sheet.iter_rows()] for sheet in book.worksheets]
