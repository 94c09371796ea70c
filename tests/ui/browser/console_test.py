#!/usr/bin/env python3
"""The commissioning console in headless Chromium, one case a run:

  console_test.py CASE ARTIFACTS_DIR

Each case starts its own console and browser inside the private network
namespace that scripts/netns-run made for it; screenshots go to ARTIFACTS_DIR."""

import csv
import http.client
import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import Browser, run_case, start_console  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.common.action_chains import ActionChains  # noqa: E402
from selenium.webdriver.common.keys import Keys  # noqa: E402


def rows(b, port=None):
    sel = "#readers tbody tr[data-key]" + (f'[data-port="{port}"]' if port else "")
    return b.css(sel)


def row(b, key, port="lan-ipv4"):
    found = b.css(f'#readers tbody tr[data-key="{key}"][data-port="{port}"]')
    return found[0] if found else None


def clear_field(field):
    # Select all and delete, as a user does: the page hears an input event.
    field.send_keys(Keys.CONTROL, "a")
    field.send_keys(Keys.BACKSPACE)


def expect(condition, message):
    if not condition:
        raise AssertionError(message)




def open_console(b, console, full=None):
    b.driver.get(console.url)
    b.wait("the console is live", lambda: b.one("#status").get_attribute("data-state") == "live")
    if full is not None:
        b.wait(f"{full} rows", lambda: len(rows(b)) == full)
    expect("#secret" not in b.driver.current_url, "the secret stayed in the address bar")


def with_console(fn, readers=6, width=1400, height=1000, needs_setup=False, **kw):
    def case(artifacts):
        console = start_console(needs_setup, readers=readers, **kw)
        print("console:", type(console).__name__)
        b = Browser(artifacts, width, height)
        try:
            return fn(b, console, artifacts)
        finally:
            errors = [e for e in b.console_errors() if "favicon" not in e["message"]]
            b.quit()
            console.stop()
            for e in errors:
                print("browser console:", e["message"], file=sys.stderr)
    return case


# ---- the table -------------------------------------------------------------

def table_fills(b, c, artifacts):
    open_console(b, c, full=24)
    expect(len(b.css("#interfaces li")) == 2, "two interfaces listed")
    expect("6 readers" in b.one("#status").text, "status counts the readers: " + b.one("#status").text)
    first = row(b, "1000@10.77.0.1")
    cells = [td.text for td in first.find_elements(By.CSS_SELECTOR, "td")]
    expect(cells[0] == "1000" and cells[1] == "02:00:00:00:03:E8" and cells[5] == "lan-ipv4"
           and cells[3] == "10.77.0.1" and cells[4] == "door 0", f"the cells of a row: {cells}")

    # Reader texts are shown as text, never as markup.
    hostile = '<img src=x id=pwned onerror="document.title=1">&amp;'
    reader = {"key": "77@10.77.0.1", "deviceId": 77, "via": "10.77.0.1", "readerType": 1,
              "lastSeen": "2026-01-01T00:00:00Z",
              "lan": {"macAddress": "02:00:00:00:00:4D", "ipv4": {
                  "enabled": True, "dhcp": False, "state": 2, "fieldMask": 127, "interfaceAddress": "10.77.0.1",
                  "ipAddress": "10.77.0.99", "subnetMask": "255.255.255.0", "gatewayAddress": "10.77.0.1",
                  "portNumber": 50000, "text1": hostile, "text2": ""}}}
    c.lever("/add", {"reader": reader})
    b.wait("the added reader", lambda: row(b, "77@10.77.0.1") is not None)
    added = row(b, "77@10.77.0.1")
    expect("new" in added.get_attribute("class"), "a new reader is highlighted")
    expect(added.find_elements(By.CSS_SELECTOR, "td")[4].text == hostile, "the name is shown as text")
    expect(not b.css("#pwned") and b.driver.title != "1", "reader text became markup")

    # Sorting: by device id, descending, then by address.
    b.one('th[data-column="deviceId"] button').click()
    b.wait("descending order", lambda: b.one('th[data-column="deviceId"]').get_attribute("aria-sort") == "descending")
    b.wait("the largest id first", lambda: rows(b)[0].get_attribute("data-key") == "1005@10.77.1.1")
    b.one('th[data-column="addresses"] button').click()
    b.wait("address order", lambda: rows(b)[0].find_elements(By.CSS_SELECTOR, "td")[2].text.startswith("10.77.0.10/"))

    # Filters: text, subnet, port type, and all three together.
    b.one("#filter").send_keys("door 1")
    b.wait("text filter", lambda: len(rows(b)) == 2)
    clear_field(b.one("#filter"))
    b.wait("text filter cleared", lambda: len(rows(b)) == 25)
    b.one("#subnet").send_keys("10.77.1.0/24")
    b.wait("subnet filter", lambda: len(rows(b)) == 6)
    expect(all(r.get_attribute("data-key").endswith("@10.77.1.1") for r in rows(b)), "only the second network")
    clear_field(b.one("#subnet"))
    b.one("#subnet").send_keys("10.77.1.0/33")
    b.wait("a bad subnet is flagged", lambda: b.one("#subnet").get_attribute("aria-invalid") == "true")
    clear_field(b.one("#subnet"))
    b.one("#subnet").send_keys("fe80::/64")
    b.wait("IPv6 subnet", lambda: len(rows(b)) == 12)
    b.one("#port-type").send_keys("wlan-ipv6")
    b.wait("port type filter", lambda: len(rows(b)) == 6 and len(rows(b, "wlan-ipv6")) == 6)
    clear_field(b.one("#subnet"))
    b.one("#port-type").send_keys("all")
    b.wait("all rows again", lambda: len(rows(b)) == 25)

    # Two readers with one address: both flagged.
    twin = dict(reader, key="78@10.77.0.1", deviceId=78)
    twin["lan"] = {"macAddress": "02:00:00:00:00:4E", "ipv4": dict(reader["lan"]["ipv4"], text1="twin")}
    c.lever("/add", {"reader": twin})
    b.wait("conflict flags", lambda: len(b.css("#readers tbody tr.conflict")) == 2)
    flagged = b.css("#readers tbody tr.conflict")[0]
    expect("shared-address" in flagged.get_attribute("title"), "the conflict is named on the row")
    b.one('th[data-column="deviceId"] button').click()
    b.js("window.scrollTo(0, 0)")
    b.shot("ui-table")

    # The exports: the table as CSV (formula guard) and as JSON.
    b.one("#export-csv").click()
    b.one("#export-json").click()
    exported = os.path.join(b.downloads, "kalmo-readers.csv")
    b.wait("the CSV export", lambda: os.path.exists(exported) and os.path.exists(exported[:-3] + "json"))
    with open(exported, newline="") as f:
        table = list(csv.reader(f))
    expect(table[0][:3] == ["device-id", "type", "port-type"] and len(table) == 27, f"the CSV export: {table[:2]}")
    with open(exported[:-3] + "json") as f:
        text = f.read()
    expect('"deviceId"' in text and "1005" in text, "the JSON export")


# ---- a reader goes ---------------------------------------------------------

def reader_switched_off(b, c, artifacts):
    open_console(b, c, full=24)
    key = "1002@10.77.0.1"
    c.lever("/off", {"key": key, "reason": "no answer"})
    b.wait("greyed", lambda: "removed" in (row(b, key).get_attribute("class") or ""))
    r = row(b, key)
    expect(r.get_attribute("title").startswith("Removed: "), "the reason in the title")
    expect(r.find_elements(By.CSS_SELECTOR, "td")[6].text.startswith("removed: "), "the reason in the state cell")
    expect(len(b.css("#readers tbody tr.removed")) == 4, "all four ports of the reader greyed")
    b.shot("ui-removed")
    c.lever("/on", {"key": key})
    b.wait("back", lambda: "removed" not in row(b, key).get_attribute("class"))
    expect("new" in row(b, key).get_attribute("class"), "a reader that came back is highlighted")

    # An interface goes down: it is shown, and its readers grey with that reason.
    c.lever("/interface", {"name": "kalmo1a", "op": "down", "reason": "link down"})
    b.wait("interface down", lambda: len(b.css("#interfaces li.down")) == 1)
    expect("down" in b.one("#interfaces li.down .iface-state").text, "the interface's state")
    b.wait("its readers greyed", lambda: len(b.css("#readers tbody tr.removed")) == 12)
    expect(row(b, "1001@10.77.1.1").get_attribute("title").startswith("Removed: "), "reader's reason")
    expect("kalmo1a" in b.one("#messages").text, "announced")
    c.lever("/interface", {"name": "kalmo1a", "op": "up"})
    b.wait("interface up", lambda: not b.css("#interfaces li.down") and not b.css("#readers tbody tr.removed"))


# ---- setup through the form ---------------------------------------------

def open_reader(b, key):
    r = row(b, key)
    r.find_element(By.CSS_SELECTOR, "button.open").click()
    b.wait("the panel", lambda: b.one("#reader-panel").is_displayed())
    b.wait("the texts", lambda: b.one("#reader-xml").text not in ("", "Loading…"))
    expect(not b.one("#reader-xml").text.startswith("Not available"), "the library's texts: " + b.one("#reader-xml").text)


def fill(b, **fields):
    for name, value in fields.items():
        field = b.one(f'#setup-form [name="{name}"]')
        if field.tag_name == "select":
            field.send_keys(value)
        else:
            clear_field(field)
            field.send_keys(value)


def setup_applies(b, c, artifacts):
    open_console(b, c, full=24)
    key = "1000@10.77.0.1"
    open_reader(b, key)
    expect("Reader 1000" in b.one("#reader-heading").text, "the panel's heading")
    ports = b.css("#reader-ports section.port")
    expect(len(ports) == 4 and "fieldMask" in ports[0].text and "text1" in ports[0].text, "every field of the ports")
    fill(b, ip="10.77.0.55", name="hall")
    b.one("#preview").click()
    b.wait("the preview", lambda: b.one("#setup-result").get_attribute("data-state") == "preview")
    diff = [[td.text for td in tr.find_elements(By.CSS_SELECTOR, "th, td")] for tr in b.css("#setup-diff tbody tr")]
    expect(diff == [["ip", "10.77.0.10", "10.77.0.55"], ["name", "door 0", "hall"]], f"the diff: {diff}")
    expect(c.sent() == [], "a preview sent something")
    b.one("#apply").click()
    b.wait("applied", lambda: b.one("#setup-result").get_attribute("data-state") == "applied", 30)
    expect(len(c.sent()) == 1, "one setup sent")
    b.wait("the new address in the table", lambda: row(b, key).find_elements(By.CSS_SELECTOR, "td")[2].text.startswith("10.77.0.55/"))
    changed = [td.text for td in row(b, key).find_elements(By.CSS_SELECTOR, "td.changed")]
    expect(any(t.startswith("10.77.0.55/") for t in changed) and "hall" in changed, f"changed cells marked: {changed}")
    b.shot("ui-setup")

    # An address in use asks for a confirmation before anything goes out.
    fill(b, ip="10.77.0.11", name="")
    b.one("#apply").click()
    b.wait("needs force", lambda: b.one("#setup-result").get_attribute("data-state") == "needs-force")
    expect(b.one("#setup-force").is_displayed(), "the confirmation is offered")
    reasons = b.js("return [...document.querySelectorAll('#setup-result li')].map(li => li.textContent)")
    expect(any("10.77.0.11" in r for r in reasons), f"and says why: {reasons}")
    expect(len(c.sent()) == 1, "sent without the confirmation")
    b.one("#setup-force").click()
    b.one("#apply").click()
    b.wait("applied with force", lambda: b.one("#setup-result").get_attribute("data-state") == "applied", 30)
    expect(len(c.sent()) == 2, "the confirmed setup went out")

    # A switched-off reader does not verify.
    c.lever("/off", {"key": "1002@10.77.0.1"})
    b.one("#panel-close").click()
    b.wait("panel closed", lambda: not b.one("#reader-panel").is_displayed())
    c.lever("/on", {"key": "1002@10.77.0.1"})
    b.wait("back", lambda: row(b, "1002@10.77.0.1") is not None and "removed" not in row(b, "1002@10.77.0.1").get_attribute("class"))


def refused_value(b, c, artifacts):
    open_console(b, c, full=24)
    open_reader(b, "1001@10.77.1.1")
    cases = [  # (fields, what the reason must name)
        ({"ip": "10.77.300.1"}, "10.77.300.1"),
        ({"mask": "255.0.255.0"}, "255.0.255.0"),
        ({"gateway": "10.99.0.1"}, "10.99.0.1"),
        ({"port": "70000"}, "70000"),
    ]
    for fields, words in cases:
        b.one("#setup-form").find_element(By.CSS_SELECTOR, "button[type=submit]")  # the form is there
        b.js("document.getElementById('setup-form').reset()")
        fill(b, **fields)
        b.one("#apply").click()
        try:
            b.wait(f"refused {fields}", lambda: b.one("#setup-result").get_attribute("data-state") == "refused"
                   and words in b.one("#setup-result").text)
        except AssertionError:
            raise AssertionError(f"refused {fields}: {b.one('#setup-result').text!r}")
        b.js("document.getElementById('setup-result').dataset.state = 'idle'")
    expect(c.sent() == [], f"a refused setup sent something: {c.sent()}")
    if c.requests() is not None:
        posts = [r for r in c.requests() if r["path"] == "/api/setup"]
        expect(len(posts) == len(cases) and all(r["status"] == 200 for r in posts), f"the checks were asked: {posts}")
    b.one("#setup-form").find_element(By.NAME, "ip").send_keys("")  # keep focus in the form
    fill(b, ip="10.77.300.1")
    b.one("#apply").click()
    b.wait("refused", lambda: b.one("#setup-result").get_attribute("data-state") == "refused")
    b.shot("ui-refused")


# ---- a plan of 50 readers ----------------------------------------------

def plan_applies(b, c, artifacts):
    open_console(b, c)
    b.wait("all readers", lambda: "60 readers" in b.one("#status").text)
    path = os.path.join(tempfile.mkdtemp(prefix="kalmo-plan-"), "site-plan.csv")
    with open(path, "w", newline="") as f:
        w = csv.writer(f)
        w.writerow(["device-id", "mac", "ip", "mask", "gateway", "name"])
        for k in range(50):
            device = 1000 + k
            net = k % 2
            ip = f"10.77.{net}.{200 + k // 2}"
            if k % 5 == 0:
                w.writerow(["", f"02:00:00:00:{device >> 8:02X}:{device & 0xFF:02X}", ip, "", "", f"=cmd{k}"])
            else:
                w.writerow([device, "", ip, "255.255.255.0", f"10.77.{net}.1", f"door {k}"])
        w.writerow([99999, "", "10.77.0.250", "", "", "absent"])
    b.one("#plan-file").send_keys(path)
    b.wait("the plan's rows", lambda: len(b.css("#plan-rows tbody tr")) == 51)
    expect(c.sent() == [], "loading a plan sent something")
    missing = b.css("#plan-rows tbody tr.missing")
    last = b.css("#plan-rows tbody tr")[-1]
    expect(len(missing) == 1 and missing[0].get_attribute("data-row") == last.get_attribute("data-row"),
           "the absent reader is named")
    first = b.css("#plan-rows tbody tr")[0].text
    expect("ip: 10.77.0.10 → 10.77.0.200" in first, f"the row's diff: {first}")
    b.one("#plan-apply").click()
    b.wait("done", lambda: b.one("#plan-progress-text").text.startswith("Done"), 60)
    states = [td.get_attribute("data-state") for td in b.css("#plan-rows td.plan-state")]
    expect(states.count("applied") == 50 and states.count("missing") == 1, f"the states: {states}")
    expect(b.one("#plan-progress").get_attribute("value") == b.one("#plan-progress").get_attribute("max"), "progress full")
    expect(len(c.sent()) == 50, f"{len(c.sent())} setups sent")
    b.js("document.querySelector('.plan-box').scrollIntoView({block: 'start'})")
    b.shot("ui-plan")
    b.one("#plan-export").click()
    result = os.path.join(b.downloads, "site-plan-result.csv")
    b.wait("the result CSV", lambda: os.path.exists(result), 20)
    with open(result, newline="") as f:
        table = list(csv.reader(f))
    expect(table[0][-2:] == ["status", "reason"], f"the result's heading: {table[0]}")
    expect([r[-2] for r in table[1:]].count("applied") == 50, "the result CSV has every row")
    expect(table[1][5] == "'=cmd0", f"the formula guard: {table[1][5]}")
    # The table shows the planned addresses.
    b.one("#port-type").send_keys("lan-ipv4")
    b.one("#subnet").send_keys("10.77.0.192/26")
    b.wait("the new addresses", lambda: len(rows(b)) == 25)


# ---- another origin ----------------------------------------------------

ATTACK_JS = """
const api = new URL(location.hash.slice(1));
const out = document.getElementById('out');
const note = (name, text) => { const li = document.createElement('li'); li.id = name; li.textContent = text; out.append(li); };
async function attempt(name, run) {
  try { const r = await run(); note(name, 'answered ' + r.type + ' ' + r.status); }
  catch (e) { note(name, 'failed ' + e.name); }
}
(async () => {
  await attempt('events', () => fetch(api + 'api/events'));
  await attempt('setup-simple', () => fetch(api + 'api/setup', {method: 'POST', mode: 'no-cors',
    headers: {'Content-Type': 'text/plain'}, body: JSON.stringify({key: '1000@10.77.0.1', portType: 'auto',
    changes: {ip: '10.77.66.66'}, force: true, dryRun: false})}));
  await attempt('setup-json', () => fetch(api + 'api/setup', {method: 'POST', headers: {'Content-Type': 'application/json',
    'X-Kalmo-Secret': 'guess'}, body: JSON.stringify({key: '1000@10.77.0.1', changes: {ip: '10.77.66.66'}, dryRun: false})}));
  await attempt('export', () => fetch(api + 'api/export.json'));
  document.getElementById('form').submit();
  note('done', 'done');
})();
"""


def other_origin(b, c, artifacts):
    site = tempfile.mkdtemp(prefix="kalmo-other-origin-")
    with open(os.path.join(site, "attack.js"), "w") as f:
        f.write(ATTACK_JS)
    with open(os.path.join(site, "index.html"), "w") as f:
        f.write("<!doctype html><title>another site</title><ul id=out></ul>"
                f"<iframe name=sink></iframe><form id=form target=sink method=post action='{c.base}/api/setup' "
                "enctype=text/plain><input name='{\"key\":\"1000@10.77.0.1\",\"changes\":{\"ip\":\"10.77.66.66\"},\"dryRun\":false,\"x\":\"' value='\"}'></form>"
                "<script src=attack.js></script>")
    # A second origin: another loopback address of the namespace.
    other = subprocess.Popen([sys.executable, "-m", "http.server", "--bind", "127.0.0.2", "8099", "--directory", site],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        time.sleep(0.5)
        b.driver.get(f"http://127.0.0.2:8099/index.html#{c.base}/")
        b.wait("the attempts", lambda: b.css("#done"), 20)
        time.sleep(0.5)
        outcome = {li.get_attribute("id"): li.text for li in b.css("#out li")}
        for name in ("events", "setup-json", "export"):
            expect(outcome[name].startswith("failed"), f"{name}: {outcome[name]}")
        expect(outcome["setup-simple"] == "answered opaque 0", f"setup-simple: {outcome['setup-simple']}")
        expect(c.sent() == [], f"another origin changed a reader: {c.sent()}")
        if c.requests() is not None:
            seen = [r for r in c.requests() if r["origin"] == "http://127.0.0.2:8099"]
            expect(seen and all(r["status"] == 403 for r in seen), f"the other origin's requests: {seen}")
        # DNS rebinding: a name that resolves to loopback still is not the console's Host.
        conn = http.client.HTTPConnection(c.base.split("//")[1], timeout=5)
        conn.request("GET", "/api/export.json", headers={"Host": "rebind.example:80", "X-Kalmo-Secret": c.secret})
        expect(conn.getresponse().status == 403, "a foreign Host header is served")
        # Without the secret, nothing of the API answers, from any origin.
        conn = http.client.HTTPConnection(c.base.split("//")[1], timeout=5)
        conn.request("GET", "/api/export.json")
        expect(conn.getresponse().status == 403, "the API answers without the secret")
        # The console's own page works from its own origin.
        open_console(b, c, full=24)
        headers = b.js("return fetch('/').then(r => r.headers.get('content-security-policy'))")
        expect("frame-ancestors 'none'" in headers, f"the page's CSP: {headers}")
    finally:
        other.terminate()
        other.wait()


# ---- keyboard only -----------------------------------------------------

def keyboard_only(b, c, artifacts):
    open_console(b, c, full=24)
    active = lambda: b.driver.switch_to.active_element  # noqa: E731

    def press(*keys):
        ActionChains(b.driver).send_keys(*keys).perform()

    def tab_to(predicate, what, limit=60):
        for _ in range(limit):
            press(Keys.TAB)
            if predicate(active()):
                outline = b.js("const s = getComputedStyle(arguments[0]); return s.outlineStyle + ' ' + s.outlineWidth", active())
                expect(not outline.startswith("none"), f"{what} has no visible focus: {outline}")
                return active()
        raise AssertionError(f"Tab never reached {what}")

    tab_to(lambda e: e.get_attribute("id") == "filter", "the text filter")
    press("10.77.1.")
    b.wait("filtered", lambda: len(rows(b)) == 12)
    tab_to(lambda e: e.get_attribute("id") == "subnet", "the subnet filter")
    tab_to(lambda e: e.get_attribute("id") == "port-type", "the port type")
    tab_to(lambda e: e.text.startswith("Device id"), "the device id column")
    press(Keys.ENTER)
    b.wait("sorted descending", lambda: b.one('th[data-column="deviceId"]').get_attribute("aria-sort") == "descending")
    tab_to(lambda e: e.text.startswith("Last seen"), "the last column")
    press(" ")
    b.wait("sorted by last seen", lambda: b.one('th[data-column="lastSeen"]').get_attribute("aria-sort") == "ascending")
    button = tab_to(lambda e: "open" in (e.get_attribute("class") or ""), "a reader's button")
    label = button.get_attribute("aria-label")
    press(Keys.ENTER)
    b.wait("the panel", lambda: b.one("#reader-panel").is_displayed())
    expect(active().get_attribute("id") == "reader-heading", "focus moves into the panel")
    tab_to(lambda e: e.get_attribute("name") == "ip", "the address field")
    key = b.js("return document.querySelector('#reader-heading').textContent")
    press("10.77.1.77")
    tab_to(lambda e: e.get_attribute("name") == "name", "the name field")
    press("by keyboard")
    press(Keys.ENTER)  # submits the form: apply
    b.wait("applied", lambda: b.one("#setup-result").get_attribute("data-state") == "applied", 30)
    expect(len(c.sent()) == 1, "the keyboard's setup went out")
    press(Keys.ESCAPE)
    b.wait("panel closed", lambda: not b.one("#reader-panel").is_displayed())
    expect(active().get_attribute("aria-label") == label, f"focus returns to the reader's button ({key})")
    tab_to(lambda e: e.get_attribute("id") == "plan-file", "the plan file")


# ---- a password ----------------------------------------------------------

def password(artifacts):
    secret_dir = tempfile.mkdtemp(prefix="kalmo-ui-password-")
    path = os.path.join(secret_dir, "password")
    with open(path, "w") as f:
        f.write("correct horse\n")
    os.chmod(path, 0o600)
    console = start_console(readers=6, extra=["--listen", "10.77.0.1:0", "--password-file", path])
    b = Browser(artifacts)
    try:
        expect(console.base.startswith("http://10.77.0.1:"), f"the console's address: {console.base}")
        b.driver.get(console.url)
        b.wait("the password asked", lambda: b.one("#password-form").is_displayed())
        b.one("#password").send_keys("wrong\n")
        b.wait("refused again", lambda: b.one("#password-form").is_displayed()
               and b.one("#status").get_attribute("data-state") == "refused")
        b.one("#password").send_keys("correct horse\n")
        b.wait("live", lambda: b.one("#status").get_attribute("data-state") == "live")
        b.wait("the table", lambda: len(rows(b)) == 24)
        expect(not b.one("#password-form").is_displayed(), "the password form stays")
    finally:
        b.quit()
        console.stop()


# ---- accessibility -------------------------------------------------------

def accessibility(b, c, artifacts):
    axe = os.environ.get("KALMO_AXE_JS")
    if not axe or not os.path.exists(axe):
        print("KALMO_AXE_JS is not set: scripts/test installs axe-core and sets it", file=sys.stderr)
        return "skip"
    open_console(b, c, full=24)
    c.lever("/off", {"key": "1002@10.77.0.1"})
    b.wait("greyed", lambda: b.css("#readers tbody tr.removed"))
    problems = []

    def check(where):
        violations = b.axe(axe)
        expect(isinstance(violations, list), f"axe failed: {violations}")
        for v in violations:
            line = f"{where}: {v['impact']} {v['id']}: {v['help']} ({len(v['nodes'])} nodes: " + \
                   ", ".join(n["target"][0] for n in v["nodes"][:3]) + ")"
            print(line)
            if v["impact"] in ("serious", "critical"):
                problems.append(line)

    check("table")
    open_reader(b, "1000@10.77.0.1")
    fill(b, ip="10.77.300.1")
    b.one("#apply").click()
    b.wait("an answer", lambda: b.one("#setup-result").get_attribute("data-state") in ("refused", "error"))
    check("reader panel")
    b.one("#panel-close").click()
    if not c.has_setup():
        print("the console has no plan endpoints yet: the plan view is not checked")
        expect(not problems, "serious or critical violations:\n" + "\n".join(problems))
        return None
    path = os.path.join(tempfile.mkdtemp(prefix="kalmo-plan-"), "plan.csv")
    with open(path, "w") as f:
        f.write("device-id,ip\n1000,10.77.0.201\n1001,10.77.300.1\n4242,10.77.0.203\n")
    b.one("#plan-file").send_keys(path)
    b.wait("plan rows", lambda: len(b.css("#plan-rows tbody tr")) == 3)
    check("plan")
    expect(not problems, "serious or critical violations:\n" + "\n".join(problems))


CASES = {
    "table_fills": with_console(table_fills),
    "reader_switched_off": with_console(reader_switched_off),
    "setup_applies": with_console(setup_applies, needs_setup=True),
    "refused_value": with_console(refused_value, needs_setup=True),
    "plan_applies": with_console(plan_applies, readers=60, needs_setup=True),
    "other_origin": with_console(other_origin),
    "keyboard_only": with_console(keyboard_only, needs_setup=True),
    "accessibility": with_console(accessibility),
    "password": password,
}

if __name__ == "__main__":
    sys.exit(run_case(CASES))
