"""The page in a real browser: Debian's chromium, headless, driven by python3-selenium through
chromium-driver. A clerk signs in, exports a selection, watches the progress, closes an export
mid-run, downloads the workbook (read back with python3-xlrd, equal to the command line's), all
with the keyboard, and every control has a name a screen reader reads."""

import glob
import os
import shutil
import tempfile
import time
import unittest

from serving import (CLERKS, Service, command_line_export, dump_xls, make_registry, make_users,
                     need, wait_for)

CHROMIUM = shutil.which("chromium")
DRIVER = shutil.which("chromedriver")


def browser(downloads, language):
    need("selenium")
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service as DriverService
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    profile = tempfile.mkdtemp(prefix="docreg-chromium-")
    for flag in ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                 f"--user-data-dir={profile}", f"--lang={language}", "--window-size=1000,1400"]:
        options.add_argument(flag)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")  # Chromium's sandbox refuses to run as root
    options.add_experimental_option("prefs", {
        "download.default_directory": downloads, "download.prompt_for_download": False,
        "intl.accept_languages": language})
    driver = webdriver.Chrome(service=DriverService(DRIVER), options=options)
    driver.execute_cdp_cmd("Page.setDownloadBehavior", {"behavior": "allow", "downloadPath": downloads})
    driver.set_page_load_timeout(30)
    driver.profile_folder = profile
    return driver


@unittest.skipUnless(CHROMIUM and DRIVER, "chromium and chromium-driver are not installed (scripts/bootstrap --tests)")
class PageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        need("selenium")
        cls.folder = tempfile.mkdtemp(prefix="docreg-page-test-")
        cls.downloads = os.path.join(cls.folder, "downloads")
        os.makedirs(cls.downloads)
        cls.registry = make_registry(cls.folder, 300)
        cls.big = make_registry(cls.folder, 300000)
        cls.service = Service(["--db", cls.big, "--users", make_users(cls.folder), "--name",
                               "Деловодство на общината"])
        cls.small = Service(["--db", cls.registry, "--users", make_users(cls.folder)])

    @classmethod
    def tearDownClass(cls):
        cls.service.stop()
        cls.small.stop()
        shutil.rmtree(cls.folder, ignore_errors=True)

    def setUp(self):
        self.driver = browser(self.downloads, "bg")
        self.addCleanup(self.quit, self.driver)

    def quit(self, driver):
        driver.quit()
        shutil.rmtree(driver.profile_folder, ignore_errors=True)

    def by_id(self, id):
        return self.driver.find_element("id", id)

    def until(self, predicate, timeout=60):
        value = wait_for(lambda: predicate(self.driver), timeout, 0.05)
        self.assertTrue(value, "the page never got there: " + self.driver.find_element("tag name", "body").text)
        return value

    def type(self, *keys):
        """Keys to the element that has the focus, as a clerk types them."""
        self.driver.switch_to.active_element.send_keys(*keys)

    def sign_in(self, service, user="anna"):
        from selenium.webdriver.common.keys import Keys
        self.driver.get(service.url + "/")
        self.until(lambda d: d.find_element("id", "signin").is_displayed())
        # The focus starts in the name field: the keyboard alone signs in.
        self.until(lambda d: d.switch_to.active_element.get_attribute("id") == "signin-user")
        self.type(user, Keys.TAB, "wrong", Keys.ENTER)
        self.until(lambda d: d.find_element("id", "signin-error").text == "Грешно име или парола.")
        self.assertEqual(self.driver.switch_to.active_element.get_attribute("id"), "signin-password")
        self.type(CLERKS[user], Keys.ENTER)
        self.until(lambda d: d.find_element("id", "export").is_displayed())
        self.assertEqual(self.by_id("user").text, user)

    def test_export_watch_close_and_download(self):
        from selenium.webdriver.common.keys import Keys
        self.sign_in(self.service)
        self.assertEqual(self.by_id("registry").text, "Деловодство на общината")
        self.assertEqual(self.driver.title, "Регистър на документите")
        # Title, then to .xlsx (arrow keys move within the radio group), then Enter.
        self.until(lambda d: d.switch_to.active_element.get_attribute("id") == "export-title")
        self.type("Всички документи")
        self.driver.find_element("id", "export-xls").send_keys(Keys.ARROW_DOWN)
        self.assertTrue(self.by_id("export-xlsx").is_selected())
        self.type(Keys.ENTER)
        # The progress: "Документ N от 300000", then the button that closes the workbook.
        states = lambda d: d.execute_script(
            "return [...document.querySelectorAll('#exports li .state')].map((e) => e.textContent)")
        state = self.until(lambda d: [s for s in states(d) if s.startswith("Документ ") and not s.startswith("Документ 0 ")])
        self.assertRegex(state[0], r"^Документ \d+ от 300000$")
        # The item stays while the documents are counted: its button is still the one found. The
        # pause is short, as 300,000 documents take a second or two on a machine of a few CPUs.
        close = self.driver.find_element("css selector", "#exports li button")
        self.assertEqual(close.text, "Затвори книгата")
        time.sleep(0.25)
        self.assertRegex(states(self.driver)[0], r"^Документ \d+ от 300000$")
        close.send_keys(Keys.ENTER)
        self.until(lambda d: "Затворена преди края" in d.find_element("id", "exports").text)
        self.assertIn("записаните дотук редове", self.by_id("status").text)
        link = self.driver.find_element("css selector", "#exports a.download")
        self.assertRegex(link.text, r"^Изтегли Регистър \d{4}-\d\d-\d\d\.xlsx$")

    def test_selection_downloads_the_command_lines_workbook(self):
        from selenium.webdriver.common.keys import Keys
        self.sign_in(self.small, "boris")
        # The dates through the page's own inputs; the rest from the keyboard.
        self.driver.execute_script("document.getElementById('export-from').value = '2000-01-01'")
        self.by_id("export-unfinished").send_keys(Keys.SPACE)
        self.assertTrue(self.by_id("export-unfinished").is_selected())
        self.by_id("export-title").send_keys("Неприключени", Keys.ENTER)
        link = self.until(lambda d: d.find_elements("css selector", "#exports a.download"))[0]
        name = link.get_attribute("download")
        before = set(os.listdir(self.downloads))
        link.send_keys(Keys.ENTER)
        path = wait_for(lambda: [p for p in glob.glob(os.path.join(self.downloads, "*.xls"))
                                 if os.path.basename(p) not in before], 60)
        self.assertTrue(path, "nothing was downloaded")
        time.sleep(0.3)  # the browser renames its .crdownload when the file is complete
        self.assertEqual(os.path.basename(path[0]), name)
        theirs = command_line_export(self.folder, self.registry,
                                     ["--from", "2000-01-01", "--unfinished", "--title", "Неприключени"], "cli.xls")
        self.assertEqual(dump_xls(path[0]), dump_xls(theirs))
        with open(path[0], "rb") as ours, open(theirs, "rb") as cli:
            self.assertEqual(ours.read(), cli.read())
        # A bad selection is told in the form, in the command line's words.
        self.driver.execute_script("document.getElementById('export-to').value = '1999-01-01'")
        self.by_id("export-title").send_keys(Keys.ENTER)
        self.until(lambda d: "1999-01-01" in d.find_element("id", "export-error").text)

    def test_every_control_has_a_name_and_english_follows_the_browser(self):
        self.sign_in(self.small)
        unnamed = self.driver.execute_script("""
            return [...document.querySelectorAll('input, button, progress')].filter((e) => {
              if (e.closest('[hidden]')) return false;
              if (e.getAttribute('aria-label')) return false;
              if (e.id && document.querySelector('label[for="' + e.id + '"]')) return false;
              return !e.textContent.trim();
            }).map((e) => e.outerHTML);""")
        self.assertEqual(unnamed, [])
        self.assertEqual(self.by_id("status").get_attribute("role"), "status")
        english = browser(self.downloads, "en")
        try:
            english.get(self.small.url + "/")
            self.assertTrue(wait_for(lambda: english.title == "Document register", 30))
            self.assertEqual(english.find_element("css selector", "label[for=signin-password]").text, "Password")
            self.assertEqual(english.find_element("tag name", "html").get_attribute("lang"), "en")
        finally:
            self.quit(english)


if __name__ == "__main__":
    unittest.main()
