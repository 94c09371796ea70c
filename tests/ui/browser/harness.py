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
from selenium.common.exceptions import NoSuchElementException, StaleElementReferenceException  # noqa: E402
from selenium.webdriver.support.ui import WebDriverWait  # noqa: E402

# A row may be drawn anew, or be gone for a frame, between finding it and
# reading it: a wait reads that as "not yet", not as a failure.
NOT_YET = (NoSuchElementException, StaleElementReferenceException, AttributeError, IndexError, TypeError)

SOURCE = os.path.abspath(os.path.join(HERE, "..", "..", ".."))
PAGE = os.environ.get("KALMO_UI_PAGE") or os.path.join(SOURCE, "tools", "cli", "ui", "page")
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

    def has_setup(self):
        return True

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(5)
        except subprocess.TimeoutExpired:
            self.proc.kill()


def sim_quote(text):
    """A value for kalmo-sim's fleet lines and control commands."""
    out = '"'
    for ch in str(text):
        if ch in '"\\':
            out += "\\" + ch
        elif ord(ch) < 0x20 or ord(ch) == 0x7F:
            out += f"\\x{ord(ch):02X}"
        else:
            out += ch
    return out + '"'


class RealConsole:
    """kalmo ui over kalmo-sim readers on the namespace's test networks, laid
    out as the mock lays out a small fleet; the same levers, through the
    simulators' control input and the interfaces themselves."""

    def __init__(self, tool, sim, readers=6, networks=2, cycle=500, extra=()):
        self.work = tempfile.mkdtemp(prefix="kalmo-ui-real-")
        self.sims = []
        self.ids = {}
        count = int(os.environ.get("KALMO_NET_COUNT", "0"))
        if count < networks:
            raise RuntimeError(f"needs scripts/netns-run --veth {networks}")
        for n in range(networks):
            lines = []
            for k in range(n, readers, networks):
                index = k // networks
                lines.append(f"id={1000 + k} lan-ipv4.ip=10.77.{n}.{10 + index} lan-ipv4.netmask=255.255.255.0 "
                             f"lan-ipv4.gateway=10.77.{n}.1 lan-ipv4.text1={sim_quote(f'door {index}')} "
                             f"wlan-ipv4.ip=10.77.{n}.{100 + index} wlan-ipv4.netmask=255.255.255.0 "
                             f"wlan-ipv4.gateway=10.77.{n}.1")
                self.ids[f"{1000 + k}@10.77.{n}.1"] = (n, 1000 + k)
            fleet = os.path.join(self.work, f"fleet{n}.txt")
            with open(fleet, "w") as f:
                f.write("\n".join(lines) + "\n")
            log = os.path.join(self.work, f"sim{n}.log")
            proc = subprocess.Popen(["ip", "netns", "exec", f"kalmo-net{n}", sim, "--interface", f"10.77.{n}.2",
                                     "--fleet", fleet, "--log", log, "--control", "-"],
                                    stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, text=True)
            self.sims.append((proc, log))
        for _, log in self.sims:
            for _ in range(200):
                if os.path.exists(log) and "ready " in open(log).read():
                    break
                time.sleep(0.05)
        args = [tool, "ui", "--no-open", "--cycle", str(cycle), "--timeout", str(3 * cycle)]
        for n in range(networks):
            args += ["-i", f"10.77.{n}.1"]
        self.proc = subprocess.Popen(args + list(extra), stdout=subprocess.PIPE, text=True)
        first = self.proc.stdout.readline().strip()
        if not first.startswith("kalmo ui: "):
            raise RuntimeError(f"kalmo ui did not start: {first!r}")
        self.url = first[len("kalmo ui: "):]
        self.base = self.url.split("/#")[0]
        self.secret = self.url.split("#secret=")[1]

    def command(self, n, text):
        proc = self.sims[n][0]
        proc.stdin.write(text + "\n")
        proc.stdin.flush()

    def lever(self, path, body=None):
        if path in ("/off", "/on"):
            n, device = self.ids[body["key"]]
            self.command(n, f"{path[1:]} {device}")
            return {"ok": True}
        if path == "/add":
            r = body["reader"]
            n = int(r["via"].split(".")[2])
            b = r["lan"]["ipv4"]
            self.ids[r["key"]] = (n, r["deviceId"])
            self.command(n, f"add id={r['deviceId']} ports=lan-ipv4 lan-ipv4.ip={b['ipAddress']} "
                            f"lan-ipv4.netmask={b['subnetMask']} lan-ipv4.gateway={b['gatewayAddress']} "
                            f"lan-ipv4.text1={sim_quote(b['text1'])}")
            return {"ok": True}
        if path == "/interface":
            subprocess.run(["ip", "link", "set", body["name"], body["op"]], check=True)
            return {"ok": True}
        if path == "/sent":
            return self.sent()
        raise AssertionError(f"no such lever with the real console: {path}")

    def sent(self):
        out = []
        for _, log in self.sims:
            with open(log) as f:
                out += [line for line in f if line.startswith("setup ") and "applied=" in line]
        return out

    def requests(self):
        return None  # the tool keeps no log of requests

    def has_setup(self):
        import http.client
        conn = http.client.HTTPConnection(self.base.split("//")[1], timeout=5)
        conn.request("POST", "/api/setup", body="{}", headers={"X-Kalmo-Secret": self.secret,
                                                              "Content-Type": "application/json"})
        return conn.getresponse().status != 404

    def stop(self):
        for p in [self.proc] + [s[0] for s in self.sims]:
            p.terminate()
        for p in [self.proc] + [s[0] for s in self.sims]:
            try:
                p.wait(5)
            except subprocess.TimeoutExpired:
                p.kill()


def start_console(needs_setup=False, **kw):
    """The real console when KALMO_UI_TOOL and KALMO_UI_SIM name kalmo and
    kalmo-sim, the mock otherwise; a case that sets readers up uses the real
    one only when it has the setup endpoints."""
    tool, sim = os.environ.get("KALMO_UI_TOOL"), os.environ.get("KALMO_UI_SIM")
    if tool and sim:
        console = RealConsole(tool, sim, **kw)
        if not needs_setup or console.has_setup():
            return console
        console.stop()
    return Console(**kw)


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
            return WebDriverWait(self.driver, timeout, poll_frequency=0.05,
                                 ignored_exceptions=NOT_YET).until(lambda d: predicate())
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
