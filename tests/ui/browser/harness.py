"""What the console's browser tests share: the console under test (the mock of
tests/ui, or the real `kalmo ui` when a path to it is given), headless Debian
Chromium through chromedriver, waits, screenshots and axe-core. Everything runs
inside the private network namespace that the test was started in."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
from netns_guard import require_private_namespace  # noqa: E402

from selenium import webdriver  # noqa: E402
from selenium.webdriver.chrome.service import Service  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.support.ui import WebDriverWait  # noqa: E402

SOURCE = os.path.abspath(os.path.join(HERE, "..", "..", ".."))
PAGE = os.path.join(SOURCE, "tools", "cli", "ui", "page")
MOCK = os.path.join(SOURCE, "tests", "ui", "mock_server.py")


class Console:
    """A running console: its URL with the secret, and the mock's control port."""

    def __init__(self, readers=6, networks=2, cycle=500, churn=0.0, extra=()):
        cmd = [sys.executable, MOCK, "--page", PAGE, "--readers", str(readers),
               "--networks", str(networks), "--cycle", str(cycle), "--churn", str(churn), *extra]
        self.proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, text=True)
        first = self.proc.stdout.readline().strip()
        second = self.proc.stdout.readline().strip()
        if not first.startswith("kalmo ui: ") or not second.startswith("control: "):
            raise RuntimeError(f"the console did not start: {first!r} {second!r}")
        self.url = first[len("kalmo ui: "):]
        self.base = self.url.split("/#")[0]
        self.secret = self.url.split("#secret=")[1]
        self.control = second[len("control: "):]

    def lever(self, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request(self.control + path, data=data, method="POST" if data else "GET")
        with urllib.request.urlopen(request, timeout=10) as response:
            return json.loads(response.read())

    def sent(self):
        return self.lever("/sent")

    def requests(self):
        return self.lever("/requests")

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(5)
        except subprocess.TimeoutExpired:
            self.proc.kill()


class Browser:
    def __init__(self, artifacts, width=1400, height=1000, extra_args=()):
        self.artifacts = artifacts
        os.makedirs(artifacts, exist_ok=True)
        self.profile = tempfile.mkdtemp(prefix="kalmo-ui-chromium-")
        self.downloads = os.path.join(self.profile, "downloads")
        os.makedirs(self.downloads)
        options = webdriver.ChromeOptions()
        options.binary_location = shutil.which("chromium") or "/usr/bin/chromium"
        for arg in ("--headless=new", f"--window-size={width},{height}", f"--user-data-dir={self.profile}",
                    "--no-first-run", "--no-default-browser-check", "--disable-background-networking",
                    "--disable-component-update", "--disable-sync", "--disable-default-apps",
                    "--disable-gpu", "--enable-precise-memory-info", "--disable-dev-shm-usage",
                    "--lang=en-US", "--force-device-scale-factor=1", *extra_args):
            options.add_argument(arg)
        if os.geteuid() == 0:
            options.add_argument("--no-sandbox")  # Chromium's sandbox refuses to start as root
        options.add_experimental_option("prefs", {
            "download.default_directory": self.downloads, "download.prompt_for_download": False})
        options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
        service = Service(shutil.which("chromedriver") or "/usr/bin/chromedriver")
        self.driver = webdriver.Chrome(service=service, options=options)
        self.driver.set_script_timeout(60)

    def quit(self):
        try:
            self.driver.quit()
        finally:
            shutil.rmtree(self.profile, ignore_errors=True)

    # ---- helpers ----

    def css(self, selector):
        return self.driver.find_elements(By.CSS_SELECTOR, selector)

    def one(self, selector):
        return self.driver.find_element(By.CSS_SELECTOR, selector)

    def wait(self, what, predicate, timeout=20):
        try:
            return WebDriverWait(self.driver, timeout, poll_frequency=0.05).until(lambda d: predicate())
        except Exception as e:
            self.shot("failure-" + what.replace(" ", "-")[:40])
            raise AssertionError(f"timed out waiting for: {what}") from e

    def js(self, script, *args):
        return self.driver.execute_script(script, *args)

    def shot(self, name):
        path = os.path.join(self.artifacts, name + ".png")
        self.driver.save_screenshot(path)
        return path

    def console_errors(self):
        return [e for e in self.driver.get_log("browser") if e.get("level") == "SEVERE"]

    def axe(self, axe_path):
        with open(axe_path) as f:
            source = f.read()
        self.js(source)
        return self.driver.execute_async_script(
            "const done = arguments[arguments.length - 1];"
            "axe.run(document, {resultTypes: ['violations']}).then(r => done(r.violations))"
            ".catch(e => done({error: String(e)}));")


def run_case(cases, argv=None):
    """`python3 test.py CASE ARTIFACTS_DIR`: runs one case, exit 0 when it passes."""
    require_private_namespace("browser test")
    argv = argv if argv is not None else sys.argv[1:]
    if len(argv) < 2 or argv[0] not in cases:
        print("usage: test.py {" + ",".join(cases) + "} ARTIFACTS_DIR", file=sys.stderr)
        return 2
    name, artifacts = argv[0], argv[1]
    start = time.time()
    try:
        result = cases[name](artifacts)
    except AssertionError as e:
        print(f"FAILED {name}: {e}", file=sys.stderr)
        return 1
    if result == "skip":
        return 77
    print(f"passed {name} in {time.time() - start:.1f} s")
    return 0
