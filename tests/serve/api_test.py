"""docreg serve's HTTP API through a real client (python3-requests): sign-in and sessions, the
exports and their workbooks against the command line's, the limits, TLS and the refusals."""

import glob
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.parse

from serving import (CLERKS, DOCREG, SOURCE, Service, bulgarian_locale, command_line_export,
                     dump_xls, dump_xlsx, make_registry, make_users, need, wait_for)

requests = need("requests")


def finished(session, url, id, timeout=120):
    def done():
        state = session.get(f"{url}/api/exports/{id}", timeout=10).json()
        return state if state["state"] in ("saved", "failed", "stopped") else None
    return wait_for(done, timeout)


class ApiTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="docreg-serve-test-")
        cls.users = make_users(cls.folder)
        cls.registry = make_registry(cls.folder, 300)
        cls.big = make_registry(cls.folder, 300000)
        cls.service = Service(["--db", cls.registry, "--users", cls.users,
                               "--exports", "2", "--timeout", "2"])
        cls.url = cls.service.url

    @classmethod
    def tearDownClass(cls):
        cls.service.stop()
        shutil.rmtree(cls.folder, ignore_errors=True)

    def basic(self, user="anna"):
        s = requests.Session()
        s.auth = (user.encode(), CLERKS[user].encode())  # Basic's password in UTF-8
        return s

    def export(self, session, body, expect=202):
        r = session.post(f"{self.url}/api/exports", json=body, timeout=10)
        self.assertEqual(r.status_code, expect, r.text)
        return r.json()

    def test_workbooks_are_the_command_lines(self):
        s = self.basic()
        cases = [
            ({"format": "xls"}, [], "all.xls"),
            ({"format": "xlsx", "title": "Входящи – януари"}, ["--title", "Входящи – януари"], "t.xlsx"),
            ({"from": "2000-01-01", "unfinished": True}, ["--from", "2000-01-01", "--unfinished"], "u.xls"),
            ({"overdue": True, "format": "xlsx"}, ["--overdue"], "o.xlsx"),
        ]
        for body, options, name in cases:
            with self.subTest(body=body):
                id = self.export(s, body)["id"]
                state = finished(s, self.url, id)
                self.assertEqual(state["state"], "saved", state)
                self.assertTrue(state["workbook"])
                r = s.get(f"{self.url}/api/exports/{id}/workbook", timeout=30)
                self.assertEqual(r.status_code, 200)
                ext = name.split(".")[1]
                disposition = r.headers["Content-Disposition"]
                self.assertIn("filename*=UTF-8''" + urllib.parse.quote(state["name"]), disposition)
                self.assertRegex(state["name"], r"^Регистър \d{4}-\d\d-\d\d\." + ext + "$")
                ours = os.path.join(self.folder, "served-" + name)
                with open(ours, "wb") as f:
                    f.write(r.content)
                theirs = command_line_export(self.folder, self.registry, options, name)
                if ext == "xls":
                    with open(theirs, "rb") as f:
                        self.assertEqual(r.content, f.read(), "the .xls differs from the command line's")
                    self.assertEqual(dump_xls(ours), dump_xls(theirs))
                else:
                    self.assertEqual(dump_xlsx(ours), dump_xlsx(theirs))
                    compare = subprocess.run([sys.executable, os.path.join(SOURCE, "tests/tools/compare_xlsx.py"),
                                              ours, theirs], capture_output=True, text=True, timeout=60)
                    self.assertEqual(json.loads(compare.stdout)["differences"], [])

    def test_bad_values_get_the_command_lines_message(self):
        s = self.basic()
        for body, options in [({"from": "2027-02-30"}, ["--from", "2027-02-30"]),
                              ({"from": "2027-02-01", "to": "2027-01-01"}, ["--from", "2027-02-01", "--to", "2027-01-01"])]:
            with self.subTest(body=body):
                r = s.post(f"{self.url}/api/exports", json=body, timeout=10, headers={"Accept-Language": "en"})
                self.assertEqual(r.status_code, 400)
                cli = subprocess.run([DOCREG, "export", "--output", os.path.join(self.folder, "x.xls")] + options,
                                     capture_output=True, text=True, timeout=30, env=dict(os.environ, LANG="C.UTF-8"))
                self.assertEqual(cli.returncode, 2)
                self.assertIn(r.json()["error"], cli.stderr)
        for body in ['{"format": "pdf"}', '{"query": "DROP TABLE documents"}', '{"title": 5}', "[1",
                     '{"title": "' + "я" * 201 + '"}']:
            with self.subTest(body=body):
                r = s.post(f"{self.url}/api/exports", data=body.encode(), timeout=10,
                           headers={"Content-Type": "application/json"})
                self.assertEqual(r.status_code, 400, r.text)
                self.assertTrue(r.json()["error"])

    def test_messages_in_the_clerks_language(self):
        locales = bulgarian_locale(self.folder)
        if not locales:
            self.skipTest("no bg_BG locale sources to make the Bulgarian locale from (locales)")
        with Service(["--db", self.big, "--users", self.users], env={"LOCPATH": locales}) as service:
            s = self.basic()
            cli = lambda lang: subprocess.run(
                [DOCREG, "export", "--from", "2027-02-30", "--output", os.path.join(self.folder, "x.xls")],
                capture_output=True, text=True, timeout=30,
                env=dict(os.environ, LOCPATH=locales, LC_ALL=lang)).stderr
            for accept, lang in [("bg-BG,bg;q=0.9", "bg_BG.UTF-8"), ("en-GB,en;q=0.8", "C.UTF-8")]:
                r = s.post(f"{service.url}/api/exports", json={"from": "2027-02-30"}, timeout=10,
                           headers={"Accept-Language": accept})
                self.assertEqual(r.status_code, 400)
                self.assertIn(r.json()["error"], cli(lang))
            self.assertIn("не", s.post(f"{service.url}/api/exports", json={"from": "x"}, timeout=10).json()["error"])
            # The export's own message, from its process, in the clerk's language too.
            id = s.post(f"{service.url}/api/exports", json={"format": "xls"}, timeout=10).json()["id"]
            state = finished(s, service.url, id)
            self.assertEqual(state["state"], "failed")
            self.assertIn(".xlsx", state["message"])
            self.assertRegex(state["message"], "[а-я]{4}")

    def test_a_clerk_sees_only_their_own(self):
        anna, boris = self.basic("anna"), self.basic("boris")
        id = self.export(anna, {})["id"]
        self.assertEqual(finished(anna, self.url, id)["state"], "saved")
        for method, path in [("GET", ""), ("GET", "/workbook"), ("DELETE", "")]:
            r = boris.request(method, f"{self.url}/api/exports/{id}{path}", timeout=10)
            self.assertEqual(r.status_code, 404, (method, path))
        self.assertNotIn(id, [e["id"] for e in boris.get(f"{self.url}/api/exports", timeout=10).json()["exports"]])
        self.assertIn(id, [e["id"] for e in anna.get(f"{self.url}/api/exports", timeout=10).json()["exports"]])
        # Removed after it ended: gone for its owner too.
        self.assertEqual(anna.delete(f"{self.url}/api/exports/{id}", timeout=10).status_code, 204)
        self.assertEqual(anna.get(f"{self.url}/api/exports/{id}", timeout=10).status_code, 404)

    def test_closing_a_running_export_keeps_its_rows(self):
        service = Service(["--db", self.big, "--users", self.users])
        try:
            s = self.basic()
            id = s.post(f"{service.url}/api/exports", json={"format": "xlsx"}, timeout=10).json()["id"]
            running = wait_for(lambda: (lambda st: st if st["state"] == "running" and st["done"] > 0 else None)(
                s.get(f"{service.url}/api/exports/{id}", timeout=10).json()), timeout=60, every=0.02)
            self.assertTrue(running)
            self.assertEqual(running["total"], 300000)
            r = s.delete(f"{service.url}/api/exports/{id}", timeout=10)
            self.assertEqual(r.status_code, 202)
            state = finished(s, service.url, id)
            self.assertEqual(state["state"], "stopped", state)
            self.assertTrue(state["workbook"])
            self.assertIn(state["name"], state["message"])
            book = s.get(f"{service.url}/api/exports/{id}/workbook", timeout=60)
            path = os.path.join(self.folder, "partial.xlsx")
            with open(path, "wb") as f:
                f.write(book.content)
            rows = dump_xlsx(path)[0]
            numbered = [row for row in rows if str(row[0]).isdigit()]
            self.assertTrue(0 < len(numbered) < 300000, len(numbered))
        finally:
            service.stop()

    def test_sign_in_sessions_and_csrf(self):
        s = requests.Session()
        first = s.get(f"{self.url}/api/session", timeout=10)
        self.assertIsNone(first.json()["user"])
        token = first.json()["csrf"]
        cookie = first.headers["Set-Cookie"]
        self.assertIn("HttpOnly", cookie)
        self.assertIn("SameSite=Strict", cookie)
        self.assertNotIn("Secure", cookie)  # no TLS here
        sign_in = lambda password, csrf=token, **kw: s.post(
            f"{self.url}/api/session", json={"user": "anna", "password": password},
            headers={"X-CSRF-Token": csrf, **kw}, timeout=10)
        self.assertEqual(sign_in(CLERKS["anna"], csrf="").status_code, 403)
        self.assertEqual(sign_in(CLERKS["anna"], Origin="http://evil.example").status_code, 403)
        self.assertEqual(sign_in("wrong").status_code, 401)
        r = sign_in(CLERKS["anna"], Origin=self.url)
        self.assertEqual(r.status_code, 200, r.text)
        csrf = r.json()["csrf"]
        self.assertIn("docreg_session=", r.headers["Set-Cookie"])
        # The session reads; it changes nothing without its token.
        self.assertEqual(s.get(f"{self.url}/api/exports", timeout=10).status_code, 200)
        self.assertEqual(s.post(f"{self.url}/api/exports", json={}, timeout=10).status_code, 403)
        self.assertEqual(s.post(f"{self.url}/api/exports", json={}, timeout=10,
                                headers={"X-CSRF-Token": "0" * 64}).status_code, 403)
        r = s.post(f"{self.url}/api/exports", json={}, timeout=10, headers={"X-CSRF-Token": csrf})
        self.assertEqual(r.status_code, 202)
        self.assertEqual(s.get(f"{self.url}/api/session", timeout=10).json()["user"], "anna")
        self.assertEqual(s.delete(f"{self.url}/api/session", headers={"X-CSRF-Token": csrf}, timeout=10).status_code, 204)
        r = s.get(f"{self.url}/api/exports", timeout=10)
        self.assertEqual(r.status_code, 401)
        # The page asks for no browser dialog; a script is told how to authenticate.
        self.assertNotIn("WWW-Authenticate", s.get(f"{self.url}/api/exports", headers={"X-Docreg-Page": "1"}, timeout=10).headers)
        self.assertIn("Basic", r.headers["WWW-Authenticate"])

    def test_wrong_passwords_are_slowed_down(self):
        s = requests.Session()
        s.auth = ("boris", "wrong")
        codes = [s.get(f"{self.url}/api/exports", timeout=10).status_code for _ in range(7)]
        self.assertEqual(codes[:6], [401] * 6)
        self.assertEqual(codes[6], 429)
        # Even the right password waits its turn; other clerks do not.
        s.auth = (b"boris", CLERKS["boris"].encode())
        r = s.get(f"{self.url}/api/exports", timeout=10)
        self.assertEqual(r.status_code, 429)
        self.assertGreaterEqual(int(r.headers["Retry-After"]), 1)
        self.assertEqual(self.basic("anna").get(f"{self.url}/api/exports", timeout=10).status_code, 200)
        time.sleep(int(r.headers["Retry-After"]) + 0.2)
        self.assertEqual(s.get(f"{self.url}/api/exports", timeout=10).status_code, 200)

    def test_the_page_and_its_headers(self):
        r = requests.get(self.url + "/", timeout=10)
        self.assertEqual(r.status_code, 200)
        self.assertIn('<html lang="bg">', r.text)
        csp = r.headers["Content-Security-Policy"]
        self.assertIn("default-src 'none'", csp)
        self.assertIn("script-src 'self'", csp)
        self.assertEqual(r.headers["X-Content-Type-Options"], "nosniff")
        for path, type in [("/page.js", "text/javascript"), ("/page.css", "text/css"), ("/docreg.svg", "image/svg+xml")]:
            self.assertTrue(requests.get(self.url + path, timeout=10).headers["Content-Type"].startswith(type))
        self.assertEqual(requests.get(self.url + "/../etc/passwd", timeout=10).status_code, 404)
        self.assertEqual(requests.post(self.url + "/", timeout=10).status_code, 405)
        self.assertEqual(requests.get(self.url + "/api/nothing", timeout=10).status_code, 404)
        self.assertEqual(self.basic().get(self.url + "/api/exports/../../etc", timeout=10).status_code, 404)

    def test_oversized_malformed_and_slow_requests(self):
        s = self.basic()
        r = s.post(f"{self.url}/api/exports", data=b"{" + b" " * 20000 + b"}", timeout=10)
        self.assertEqual(r.status_code, 413)
        r = s.get(f"{self.url}/api/exports", headers={"X-Filler": "x" * 40000}, timeout=10)
        self.assertIn(r.status_code, (413, 431))
        # Raw HTTP: nonsense, and a client that stops sending.
        for garbage in [b"GARBAGE\r\n\r\n", b"GET / HTTP/1.1\r\nHost x\r\n\r\n", b"\x16\x03\x01\x00\xff" * 20,
                        b"POST /api/exports HTTP/1.1\r\nHost: x\r\nContent-Length: -5\r\n\r\n"]:
            with socket.create_connection((self.service.host, self.service.port), timeout=10) as raw:
                raw.sendall(garbage)
                answer = raw.recv(200).decode("latin-1")
                self.assertTrue(answer == "" or answer.startswith("HTTP/1.1 400"), (garbage, answer))
        self.assertEqual(s.get(f"{self.url}/api/exports", timeout=10).status_code, 200)
        with socket.create_connection((self.service.host, self.service.port), timeout=10) as slow:
            slow.sendall(b"GET /api/exports HTTP/1.1\r\nHost: x\r\n")
            started = time.monotonic()
            self.assertEqual(slow.recv(100), b"")  # closed by the service (--timeout 2)
            self.assertLess(time.monotonic() - started, 9)

    def test_queued_exports_know_their_place(self):
        service = Service(["--db", self.big, "--users", self.users, "--exports", "1"])
        try:
            anna, boris = self.basic("anna"), self.basic("boris")
            post = lambda s: s.post(f"{service.url}/api/exports", json={"format": "xlsx"}, timeout=10).json()["id"]
            first, second, third = post(anna), post(boris), post(anna)
            state = lambda s, id: s.get(f"{service.url}/api/exports/{id}", timeout=10).json()
            self.assertTrue(wait_for(lambda: state(anna, first)["state"] == "running", 30))
            self.assertEqual(state(boris, second)["state"], "queued")
            self.assertEqual(state(boris, second)["place"], 1)
            self.assertEqual(state(anna, third)["place"], 2)
            # A queued export is removed before it starts; the one after moves up.
            self.assertEqual(boris.delete(f"{service.url}/api/exports/{second}", timeout=10).status_code, 204)
            self.assertEqual(state(anna, third)["place"], 1)
            # SIGTERM: no new export; the running one is closed after the grace period.
        finally:
            service.stop()

    def test_sigterm_lets_exports_end_then_closes_them(self):
        service = Service(["--db", self.big, "--users", self.users, "--grace", "1"])
        s = self.basic()
        id = s.post(f"{service.url}/api/exports", json={"format": "xlsx"}, timeout=10).json()["id"]
        self.assertTrue(wait_for(lambda: s.get(f"{service.url}/api/exports/{id}", timeout=10).json()["done"] > 0, 60, 0.02))
        service.process.send_signal(signal.SIGTERM)
        try:
            r = wait_for(lambda: s.post(f"{service.url}/api/exports", json={}, timeout=10).status_code == 503, 10)
        except requests.exceptions.ConnectionError as e:
            self.fail(f"{e}: {service.text()}")
        self.assertTrue(r, "new exports are still taken: " + service.text())
        self.assertEqual(service.stop(timeout=60), 0)
        self.assertIn("closing the exports that still run", service.text())
        self.assertEqual(subprocess.run(["pgrep", "-P", str(service.process.pid)], capture_output=True).stdout, b"")


class RefusalTest(unittest.TestCase):
    def test_no_tls_beyond_loopback(self):
        folder = tempfile.mkdtemp(prefix="docreg-serve-test-")
        try:
            users = make_users(folder)
            run = subprocess.run([DOCREG, "serve", "--users", users, "--listen", "0.0.0.0:0"],
                                 capture_output=True, text=True, timeout=30, env=dict(os.environ, LANG="C.UTF-8"))
            self.assertEqual(run.returncode, 2)
            self.assertIn("without TLS", run.stderr)
            self.assertIn("--certificate", run.stderr)
        finally:
            shutil.rmtree(folder, ignore_errors=True)

    def test_tls(self):
        if not shutil.which("openssl"):
            self.skipTest("openssl is not installed")
        folder = tempfile.mkdtemp(prefix="docreg-serve-test-")
        try:
            users = make_users(folder)
            cert, key = os.path.join(folder, "cert.pem"), os.path.join(folder, "key.pem")
            subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                            "-days", "2", "-subj", "/CN=localhost", "-addext", "subjectAltName=IP:127.0.0.1"],
                           check=True, capture_output=True, timeout=60)
            with Service(["--users", users, "--certificate", cert, "--key", key]) as service:
                self.assertEqual(service.scheme, "https")
                r = requests.get(service.url + "/api/session", verify=cert, timeout=10)
                self.assertIn("Secure", r.headers["Set-Cookie"])
                self.assertIn("max-age", r.headers["Strict-Transport-Security"])
                auth = (b"anna", CLERKS["anna"].encode())
                id = requests.post(service.url + "/api/exports", json={}, auth=auth, verify=cert, timeout=10).json()["id"]
                state = lambda: requests.get(f"{service.url}/api/exports/{id}", auth=auth, verify=cert, timeout=10).json()
                self.assertTrue(wait_for(lambda: state()["state"] == "saved", 60))
                with self.assertRaises(requests.exceptions.ConnectionError):
                    requests.get(service.url.replace("https", "http") + "/", timeout=10)
        finally:
            shutil.rmtree(folder, ignore_errors=True)


def pg_uri():
    if os.environ.get("DOCREG_PG_URI"):
        return os.environ["DOCREG_PG_URI"]
    path = os.path.join(os.environ.get("DOCREG_BUILD_DIR", ""), "tests", "pg-cluster.env")
    if os.path.exists(path):
        for line in open(path):
            if line.startswith("DOCREG_PG_URI="):
                return line.strip().split("=", 1)[1]
    return None


class PostgresLoginTest(unittest.TestCase):
    """--db-login: the clerk signs in as their own role, which the export connects as."""

    def test_clerks_sign_in_as_their_roles(self):
        uri = pg_uri()
        if not uri or not shutil.which("psql"):
            self.skipTest("no PostgreSQL test server (scripts/pg-test-cluster) or no psql")
        parts = urllib.parse.urlsplit(uri)
        role, password = urllib.parse.unquote(parts.username), urllib.parse.unquote(parts.password)
        schema = "serve_" + os.urandom(6).hex()
        subprocess.run(["psql", uri, "-qc", f"CREATE SCHEMA {schema}"], check=True, capture_output=True, timeout=30)
        try:
            options = "options=" + urllib.parse.quote(f"-csearch_path={schema}")
            with_role = uri + ("&" if "?" in uri else "?") + options
            subprocess.run([DOCREG, "sample", "--db", with_role, "--documents", "2000", "--quiet"], check=True, timeout=120)
            # The service's --db names the server and the database, no role and no password.
            db = urllib.parse.urlunsplit((parts.scheme, parts.netloc.split("@", 1)[1], parts.path, options, ""))
            with Service(["--db", db, "--db-login"]) as service:
                s = requests.Session()
                s.auth = (role, "wrong-" + password)
                self.assertEqual(s.get(service.url + "/api/exports", timeout=30).status_code, 401)
                s.auth = (role, password)
                id = s.post(service.url + "/api/exports", json={"format": "xlsx"}, timeout=30).json()["id"]
                # While it runs, the password is in no argument and no environment of a process.
                seen = []

                def look():
                    # A child is listed under the thread that started it.
                    children = []
                    for tasks in glob.glob(f"/proc/{service.process.pid}/task/*/children"):
                        try:
                            children += open(tasks).read().split()
                        except OSError:
                            pass
                    for child in children:
                        try:
                            seen.append(open(f"/proc/{child}/cmdline", "rb").read() + open(f"/proc/{child}/environ", "rb").read())
                        except OSError:
                            pass
                    return s.get(f"{service.url}/api/exports/{id}", timeout=10).json()["state"] in ("saved", "failed")

                self.assertTrue(wait_for(look, 120, 0.005))
                self.assertEqual(s.get(f"{service.url}/api/exports/{id}", timeout=10).json()["state"], "saved")
                self.assertTrue(seen, "the export was never seen running")
                self.assertFalse([x for x in seen if password.encode() in x])
                self.assertNotIn(password, service.text())
        finally:
            subprocess.run(["psql", uri, "-qc", f"DROP SCHEMA {schema} CASCADE"], capture_output=True, timeout=30)


if __name__ == "__main__":
    unittest.main()
