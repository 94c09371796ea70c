#!/usr/bin/env python3
"""The commissioning console at scale, in headless Chromium: 20,000 readers on
four port types (80,000 rows), cycle 1 s, a share of the fleet changing every
second while the page is open.

  scripts/netns-run --veth 1 -- /usr/bin/python3 bench/ui_bench.py --mock
  scripts/netns-run --veth 1 -- /usr/bin/python3 bench/ui_bench.py \\
      --kalmo build/ci/tools/cli/kalmo --sim build/ci/tools/sim/kalmo-sim

Figures (one JSON object on stdout):
  first_table_ms   navigation to the full table, once the tool has had its first cycle
  longest_frame_ms the longest gap between animation frames while diffs stream and the
                   table scrolls; longest_task_ms the longest task the browser reported
  js_heap_MB, browser_pss_MB  the page's JavaScript heap; all Chromium processes (PSS)
  ui_cpu_pct, watch_cpu_pct, cpu_ratio  (with --kalmo) the tool's CPU with the page
                   open, and `kalmo watch` on the same fleet with the same changes
"""

import argparse
import json
import os
import random
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(SOURCE, "tests", "ui", "browser"))
from harness import Browser, Console, PAGE  # noqa: E402
from netns_guard import require_private_namespace  # noqa: E402


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def chromium_pss_mb():
    """(all Chromium processes, the largest renderer: the console's tab), PSS in MiB."""
    total = 0
    renderer = 0
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                cmd = f.read().split(b"\0")[0]
            if not cmd.endswith(b"chromium") and b"/chromium/" not in cmd:
                continue
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                is_renderer = b"--type=renderer" in f.read()
            with open(f"/proc/{pid}/smaps_rollup") as f:
                for line in f:
                    if line.startswith("Pss:"):
                        kb = int(line.split()[1])
                        total += kb
                        if is_renderer:
                            renderer = max(renderer, kb)
        except OSError:
            continue
    return total / 1024, renderer / 1024


class Fleet:
    """kalmo-sim readers on test network 0, changed through its control input."""

    def __init__(self, sim, count, workdir):
        # One /16 for the fleet, so that every reader is inside its network.
        for ns, address in ((None, "10.77.0.1"), ("kalmo-net0", "10.77.0.2")):
            pre = ["ip", "-n", ns] if ns else ["ip"]
            dev = "kalmo0b" if ns else "kalmo0a"
            subprocess.run(pre + ["addr", "del", address + "/24", "dev", dev], check=True)
            subprocess.run(pre + ["addr", "add", address + "/16", "dev", dev], check=True)
        self.log = os.path.join(workdir, "sim.log")
        self.proc = subprocess.Popen(
            ["ip", "netns", "exec", "kalmo-net0", sim, "--interface", "10.77.0.2", "--count", str(count),
             "--ports", "all", "--base-ip", "10.77.1.0", "--wlan-base-ip", "10.77.128.0",
             "--netmask", "255.255.0.0", "--gateway", "10.77.0.1", "--wlan-gateway", "10.77.0.1",
             "--log", self.log, "--control", "-"],
            stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, text=True)
        self.count = count
        for _ in range(400):
            if os.path.exists(self.log) and "ready " in open(self.log).read():
                break
            time.sleep(0.05)

    def change(self, n, tick):
        for k in random.sample(range(self.count), n):
            self.proc.stdin.write(f'set {1 + k} lan-ipv4.text1="door {tick}-{k}"\n')
        self.proc.stdin.flush()

    def stop(self):
        self.proc.stdin.close()
        self.proc.wait(10)


def churn(change, per_second, stop):
    tick = 0
    while not stop.is_set():
        change(per_second, tick)
        tick += 1
        stop.wait(1.0)


FRAME_PROBE = """
window.__frames = {max: 0, count: 0, gaps: [], longest: 0, tasks: 0};
const f = window.__frames;
try {
  new PerformanceObserver((list) => {
    for (const e of list.getEntries()) { f.tasks++; f.longest = Math.max(f.longest, e.duration); }
  }).observe({type: 'longtask', buffered: false});
} catch (e) {}
let last = performance.now();
function tick(now) {
  const gap = now - last; last = now; f.count++; f.max = Math.max(f.max, gap); f.gaps.push(gap);
  if (!window.__stopFrames) requestAnimationFrame(tick);
}
requestAnimationFrame(tick);
const scroller = document.getElementById('table-scroll');
const mode = arguments[0];
// "wheel": a mouse wheel's notches, 120 px every 50 ms; "jump": the scroll bar
// dragged to a random place every 250 ms; "none": no scrolling.
window.__scroll = mode === 'wheel'
  ? setInterval(() => { scroller.scrollTop = (scroller.scrollTop + 120) % scroller.scrollHeight; }, 50)
  : mode === 'jump'
    ? setInterval(() => { scroller.scrollTop = Math.random() * scroller.scrollHeight; }, 250)
    : 0;
"""

WAIT_FULL = """
const [rows, done] = [arguments[0], arguments[arguments.length - 1]];
const shown = document.getElementById('shown');
function check() {
  if (shown.textContent.startsWith(rows + ' of ' + rows + ' ')) done(performance.now());
  else requestAnimationFrame(check);
}
check();
"""


def measure_page(b, url, rows, seconds, cpu_pid=None, scroll="jump"):
    b.driver.get(url)
    first = b.driver.execute_async_script(WAIT_FULL, rows)
    marks = b.js("const m = {}; for (const e of performance.getEntriesByType('mark')) m[e.name] = e.startTime;"
                 "return [m['kalmo:snapshot'] || 0, performance.getEntriesByType('navigation')[0].domContentLoadedEventEnd];")
    time.sleep(1)
    b.js(FRAME_PROBE, scroll)
    cpu = None
    if cpu_pid is not None:
        before, t0 = cpu_seconds(cpu_pid), time.monotonic()
    time.sleep(seconds)
    if cpu_pid is not None:
        cpu = round(100 * (cpu_seconds(cpu_pid) - before) / (time.monotonic() - t0), 1)
    frames = b.js("window.__stopFrames = true; clearInterval(window.__scroll);"
                  "const f = window.__frames; const g = f.gaps.slice().sort((a, b) => a - b);"
                  "return {max: f.max, count: f.count, p99: g[Math.floor(g.length * 0.99)] || 0,"
                  " longest: f.longest, tasks: f.tasks, heap: performance.memory.usedJSHeapSize,"
                  " heapTotal: performance.memory.totalJSHeapSize};")
    pss = chromium_pss_mb()
    return {
        "first_table_ms": round(first),
        "page_loaded_ms": round(marks[1]),
        "snapshot_parsed_ms": round(marks[0]),
        "longest_frame_ms": round(frames["max"], 1),
        "p99_frame_ms": round(frames["p99"], 1),
        "frames": frames["count"],
        "long_tasks": frames["tasks"],
        "longest_task_ms": round(frames["longest"], 1),
        "js_heap_MB": round(frames["heap"] / 2**20, 1),
        "browser_pss_MB": round(pss[0], 1),
        "tab_pss_MB": round(pss[1], 1),
        "js_heap_total_MB": round(frames["heapTotal"] / 2**20, 1),
        "server_cpu_pct": cpu,
    }


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--mock", action="store_true", help="the page's mock server instead of kalmo ui")
    ap.add_argument("--kalmo", help="the kalmo tool (kalmo ui, kalmo watch)")
    ap.add_argument("--sim", help="kalmo-sim, with --kalmo")
    ap.add_argument("--readers", type=int, default=20000)
    ap.add_argument("--changes", type=int, default=400, help="readers changed a second")
    ap.add_argument("--seconds", type=int, default=20)
    ap.add_argument("--scroll", choices=["jump", "wheel", "none"], default="jump",
                    help="how the table scrolls while the frames are timed")
    ap.add_argument("--artifacts", default=tempfile.mkdtemp(prefix="kalmo-ui-bench-"))
    args = ap.parse_args()
    require_private_namespace("ui_bench.py")
    result = {"readers": args.readers, "rows": args.readers * 4, "changes_per_s": args.changes,
              "scroll": args.scroll}
    stop = threading.Event()

    if args.mock:
        console = Console(readers=args.readers, networks=2, cycle=1000, churn=args.changes / args.readers)
        b = Browser(args.artifacts)
        try:
            result.update(measure_page(b, console.url, args.readers * 4, args.seconds, console.proc.pid, args.scroll))
            result["backend"] = "mock"
        finally:
            b.quit()
            console.stop()
        print(json.dumps(result))
        return

    if not args.kalmo or not args.sim:
        ap.error("--kalmo and --sim, or --mock")
    work = tempfile.mkdtemp(prefix="kalmo-ui-bench-")
    fleet = Fleet(args.sim, args.readers, work)
    base = [args.kalmo]
    opts = ["-i", "10.77.0.1", "--cycle", "1000", "--timeout", "5000"]
    try:
        ui = subprocess.Popen(base + ["ui", "--no-open"] + opts, stdout=subprocess.PIPE, text=True)
        url = ui.stdout.readline().strip().split("kalmo ui: ", 1)[1]
        time.sleep(6)  # the first cycles: every reader known
        b = Browser(args.artifacts)
        try:
            threading.Thread(target=churn, args=(fleet.change, args.changes, stop), daemon=True).start()
            result.update(measure_page(b, url, args.readers * 4, args.seconds, ui.pid, args.scroll))
            result["ui_cpu_pct"] = result.pop("server_cpu_pct")
        finally:
            stop.set()
            b.quit()
            ui.terminate()
            ui.wait(10)
        stop.clear()
        watch = subprocess.Popen(base + ["watch", "-o", "json", "-q"] + opts, stdout=subprocess.DEVNULL)
        time.sleep(6)
        threading.Thread(target=churn, args=(fleet.change, args.changes, stop), daemon=True).start()
        before, t0 = cpu_seconds(watch.pid), time.monotonic()
        time.sleep(args.seconds)
        result["watch_cpu_pct"] = round(100 * (cpu_seconds(watch.pid) - before) / (time.monotonic() - t0), 1)
        stop.set()
        watch.terminate()
        watch.wait(10)
        result["cpu_ratio"] = round(result["ui_cpu_pct"] / max(result["watch_cpu_pct"], 0.01), 2)
        result["backend"] = "kalmo ui"
    finally:
        stop.set()
        fleet.stop()
    print(json.dumps(result))


if __name__ == "__main__":
    main()
