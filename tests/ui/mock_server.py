#!/usr/bin/env python3
"""A stand-in for `kalmo ui` that speaks the console's HTTP API (the same
endpoints, security checks, event stream and JSON shapes) over a made-up fleet,
for the page's browser tests and its benchmark. Runs only inside a private
network namespace.

  mock_server.py --page DIR [--listen 127.0.0.1:0] [--readers N] [--cycle MS]
                 [--churn FRACTION] [--password-file FILE] [--networks N]

Prints `kalmo ui: http://HOST:PORT/#secret=SECRET` and then
`control: http://127.0.0.1:CPORT` on stdout. The control port (no checks: it
exists for the tests only) switches readers off and on, takes interfaces down
and up, and tells how many setups were sent.
"""

import argparse
import csv
import hmac
import io
import ipaddress
import json
import os
import queue
import random
import secrets
import sys
import threading
import time
from datetime import datetime, timezone
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import unquote

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from netns_guard import require_private_namespace  # noqa: E402

PORT_TYPES = ["lan-ipv4", "wlan-ipv4", "lan-ipv6", "wlan-ipv6"]
CSP = ("default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
       "connect-src 'self'; frame-ancestors 'none'")
CONTENT_TYPES = {".html": "text/html; charset=utf-8", ".js": "text/javascript; charset=utf-8",
                 ".css": "text/css; charset=utf-8", ".png": "image/png", ".svg": "image/svg+xml"}
NO_BODY = object()  # the request was answered already (bad body)
PLAN_HEADINGS = ["device-id", "mac", "port-type", "ip", "mask", "gateway", "port", "dhcp",
                 "enable", "name"]


def iso(t):
    return datetime.fromtimestamp(int(t), timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


def guard(cell):
    text = "" if cell is None else str(cell)
    return "'" + text if text[:1] in ("=", "+", "-", "@", "\t", "\r") else text


class Fleet:
    """The readers, the interfaces, the pending diff and the subscribers."""

    def __init__(self, count, networks, cycle_ms, churn):
        self.lock = threading.RLock()
        self.cycle_ms = cycle_ms
        self.churn = churn
        self.seq = 0
        self.readers = {}
        self.offline = {}          # key -> reader switched off (returns on "on")
        self.subscribers = set()
        self.pending = self.empty_diff()
        self.sent = []             # every setup sent to a reader (the tests count them)
        self.jobs = {}
        self.running_setups = set()
        self.plans = {}
        self.next_job = 1
        self.next_plan = 1
        self.conflicts = []
        self.interfaces = []
        # Small fleets as the test networks of scripts/netns-run (10.77.N.0/24,
        # readers from .10, their WLAN ports from .100); large ones on /16s.
        small = count <= 80 * max(1, networks)
        for n in range(networks):
            self.interfaces.append({"name": f"kalmo{n}a", "address": f"10.77.{n}.1" if small else f"10.{77 + n}.0.1",
                                    "prefix": 24 if small else 16, "types": list(PORT_TYPES)})
        for k in range(count):
            n = k % max(1, networks)
            index = k // max(1, networks)
            via = self.interfaces[n]["address"] if networks else "127.0.0.1"
            if small:
                lan, wlan, mask = f"10.77.{n}.{10 + index}", f"10.77.{n}.{100 + index}", "255.255.255.0"
            else:
                lan, wlan, mask = (f"10.{77 + n}.{1 + index // 250}.{1 + index % 250}",
                                   f"10.{77 + n}.{128 + index // 250}.{1 + index % 250}", "255.255.0.0")
            reader = self.make_reader(1000 + k, via, lan, wlan, mask, index)
            self.readers[reader["key"]] = reader
        self.conflicts = self.find_conflicts()

    @staticmethod
    def empty_diff():
        return {"added": [], "changed": {}, "removed": [], "interfaces": [], "conflicts": None,
                "status": False}

    def make_reader(self, device_id, via, ip, wlan_ip, mask, index):
        now = time.time()
        mac = device_id.to_bytes(4, "big").hex(":").upper()

        def ipv4(address, gateway, text1):
            return {"enabled": True, "dhcp": False, "state": 2, "fieldMask": 0x7F,
                    "interfaceAddress": via, "ipAddress": address, "subnetMask": mask,
                    "gatewayAddress": gateway, "portNumber": 50000, "text1": text1, "text2": ""}

        def ipv6(suffix):
            address = f"fe80::ff:fe{suffix}"
            return {"enabled": True, "dhcp": False, "state": 2, "fieldMask": 0x3F,
                    "interfaceAddress": via, "ipAddress": address, "subnetMask": "ffff:ffff:ffff:ffff::",
                    "gatewayAddress": "fe80::1", "portNumber": 50000,
                    "ipAddressText": address, "subnetMaskText": "FFFF:FFFF:FFFF:FFFF:0000:0000:0000:0000",
                    "gatewayAddressText": "FE80:0000:0000:0000:0000:0000:0000:0001", "prefixLength": 64}

        suffix = f"{(device_id >> 16) & 0xFF:x}:{device_id & 0xFFFF:x}"
        return {
            "key": f"{device_id}@{via}", "deviceId": device_id, "via": via, "readerType": 1,
            "lastSeen": iso(now),
            "lan": {"macAddress": "02:00:" + mac, "ipv4": ipv4(ip, via, f"door {index}"),
                    "ipv6": ipv6(suffix)},
            "wlan": {"macAddress": "06:00:" + mac, "ipv4": ipv4(wlan_ip, via, ""),
                     "ipv6": ipv6(suffix)},
        }

    def status(self):
        return {"readers": len(self.readers), "refused": 0, "dropped": 0,
                "interfaces": len(self.interfaces), "cycleMs": self.cycle_ms}

    def find_conflicts(self):
        by_address = {}
        for reader in self.readers.values():
            for iface in ("lan", "wlan"):
                block = reader.get(iface, {}).get("ipv4")
                if block:
                    by_address.setdefault(block["ipAddress"], set()).add(reader["key"])
        out = []
        for address, keys in sorted(by_address.items()):
            if len(keys) > 1:
                out.append({"kind": "shared-address", "deviceId": None, "keys": sorted(keys),
                            "address": address, "detail": f"{len(keys)} readers answer with {address}"})
        return out

    # ---- changes (the caller holds the lock) ----

    def changed(self, reader, fields):
        entry = self.pending["changed"].setdefault(reader["key"], {"reader": reader, "fields": []})
        entry["reader"] = reader
        for f in fields:
            if f not in entry["fields"]:
                entry["fields"].append(f)

    def recheck_conflicts(self):
        found = self.find_conflicts()
        if found != self.conflicts:
            self.conflicts = found
            self.pending["conflicts"] = found

    def flush(self):
        with self.lock:
            p = self.pending
            if not (p["added"] or p["changed"] or p["removed"] or p["interfaces"]
                    or p["conflicts"] is not None or p["status"]):
                return
            self.seq += 1
            diff = {"seq": self.seq, "added": p["added"], "changed": list(p["changed"].values()),
                    "removed": p["removed"], "interfaces": p["interfaces"]}
            if p["conflicts"] is not None:
                diff["conflicts"] = p["conflicts"]
            if p["status"]:
                diff["status"] = self.status()
            self.pending = self.empty_diff()
            self.publish("diff", diff)

    def publish(self, name, data):
        text = f"id: {data['seq']}\nevent: {name}\ndata: {json.dumps(data, separators=(',', ':'))}\n\n"
        for q in list(self.subscribers):
            q.put(text.encode())

    def event(self, name, data):
        with self.lock:
            self.seq += 1
            data = {"seq": self.seq, **data}
            self.publish(name, data)

    def subscribe(self):
        q = queue.Queue()
        with self.lock:
            self.flush()
            self.seq += 1
            snap = {"seq": self.seq, "readers": list(self.readers.values()),
                    "interfaces": self.interfaces, "conflicts": self.conflicts, "status": self.status()}
            first = f"id: {self.seq}\nevent: snapshot\ndata: {json.dumps(snap, separators=(',', ':'))}\n\n"
            self.subscribers.add(q)
        return q, first.encode()

    def cycle(self):
        """One cycle of the simulated workers: a share of the fleet changes."""
        with self.lock:
            now = iso(time.time())
            keys = list(self.readers.keys())
            if self.churn > 0 and keys:
                for key in random.sample(keys, max(1, int(len(keys) * self.churn))):
                    r = json.loads(json.dumps(self.readers[key]))
                    r["lastSeen"] = now
                    block = r["lan"]["ipv4"]
                    block["text1"] = f"door {random.randrange(10000)}"
                    self.readers[key] = r
                    self.changed(r, ["lan-ipv4.text1"])

    # ---- setup ----

    def port_block(self, reader, port_type):
        if port_type in ("lan", "auto") and reader.get("lan", {}).get("ipv4"):
            return "lan", reader["lan"]["ipv4"]
        if port_type in ("wlan", "auto") and reader.get("wlan", {}).get("ipv4"):
            return "wlan", reader["wlan"]["ipv4"]
        return None, None

    def check(self, reader, port_type, changes):
        """(diff, refused, needsForce) of a setup, as the tool's checks word them."""
        refused, needs_force, diff = [], [], []
        if port_type not in ("lan", "wlan", "auto"):
            return [], [f"port type '{port_type}' is not lan, wlan or auto"], [], None, None
        iface, block = self.port_block(reader, port_type)
        if block is None:
            return [], [f"the reader has no {port_type} IPv4 port"], [], None, None
        if not isinstance(changes, dict):
            return [], ["changes: not an object"], [], None, None
        unknown = sorted(set(changes) - {"ip", "mask", "gateway", "port", "dhcp", "enable", "name"})
        if unknown:
            refused.append("unknown settings: " + ", ".join(unknown))
        new = {"ip": block["ipAddress"], "mask": block["subnetMask"], "gateway": block["gatewayAddress"],
               "port": block["portNumber"], "dhcp": "on" if block["dhcp"] else "off",
               "enable": "on" if block["enabled"] else "off", "name": block["text1"]}
        old = dict(new)
        for field in ("ip", "mask", "gateway"):
            if field in changes:
                value = str(changes[field]).strip()
                try:
                    ipaddress.IPv4Address(value)
                    new[field] = value
                except ValueError:
                    refused.append(f"{field} '{value}' is not an IPv4 address")
        if "mask" in changes and new["mask"] == str(changes["mask"]).strip():
            try:
                ipaddress.IPv4Network("0.0.0.0/" + new["mask"])
            except ValueError:
                refused.append(f"mask '{new['mask']}' is not a contiguous mask")
        if "port" in changes:
            try:
                port = int(changes["port"])
                if not 1 <= port <= 65535:
                    raise ValueError
                new["port"] = port
            except (TypeError, ValueError):
                refused.append(f"port '{changes['port']}' is not a number from 1 to 65535")
        for field in ("dhcp", "enable"):
            if field in changes:
                if changes[field] in ("on", "off"):
                    new[field] = changes[field]
                else:
                    refused.append(f"{field} '{changes[field]}' is not on or off")
        if "name" in changes:
            name = str(changes["name"])
            if len(name.encode()) > 32:
                refused.append("name is longer than 32 bytes")
            else:
                new["name"] = name
        if not refused:
            try:
                net = ipaddress.IPv4Network(f"{new['ip']}/{new['mask']}", strict=False)
                if ipaddress.IPv4Address(new["gateway"]) not in net:
                    refused.append(f"gateway {new['gateway']} is outside {net}")
            except ValueError:
                pass
            for other in self.readers.values():
                if other["key"] == reader["key"]:
                    continue
                for o_iface in ("lan", "wlan"):
                    ob = other.get(o_iface, {}).get("ipv4")
                    if ob and ob["ipAddress"] == new["ip"] and new["ip"] != old["ip"]:
                        needs_force.append(f"address {new['ip']} is in use by reader {other['deviceId']} via {other['via']}")
        for field in ("ip", "mask", "gateway", "port", "dhcp", "enable", "name"):
            if str(new[field]) != str(old[field]):
                diff.append({"field": field, "from": str(old[field]), "to": str(new[field])})
        return diff, refused, needs_force, iface, new

    def apply_now(self, key, iface, new):
        """The reader takes the settings (as a simulated reader does)."""
        reader = self.readers.get(key)
        if reader is None:
            return False
        r = json.loads(json.dumps(reader))
        b = r[iface]["ipv4"]
        b.update({"ipAddress": new["ip"], "subnetMask": new["mask"], "gatewayAddress": new["gateway"],
                  "portNumber": int(new["port"]), "dhcp": new["dhcp"] == "on",
                  "enabled": new["enable"] == "on", "text1": new["name"]})
        b["state"] = (2 if b["enabled"] else 0) | (1 if b["dhcp"] else 0)
        r["lastSeen"] = iso(time.time())
        self.readers[key] = r
        self.changed(r, [f"{iface}-ipv4.{f}" for f in ("ipAddress", "subnetMask", "gatewayAddress", "portNumber", "text1")])
        self.recheck_conflicts()
        return True

    def run_setup(self, key, iface, new, on_state):
        """Sends, waits for the reader's next answer, verifies."""
        with self.lock:
            self.sent.append({"key": key, "iface": iface, "settings": new})
        on_state("sending", "")
        time.sleep(0.1)
        on_state("verifying", "")
        time.sleep(min(1.0, self.cycle_ms / 1000))
        with self.lock:
            ok = key in self.readers and self.apply_now(key, iface, new)
        if ok:
            on_state("applied", "")
        else:
            time.sleep(0.5)
            on_state("not-applied", "no answer with the new settings")


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "kalmo-mock"
    sys_version = ""

    def log_message(self, fmt, *args):
        if self.server.verbose:
            super().log_message(fmt, *args)

    # ---- replies ----

    def reply(self, status, body=b"", content_type="application/json", api=True, extra=None):
        if isinstance(body, (dict, list)):
            body = json.dumps(body).encode()
        elif isinstance(body, str):
            body = body.encode()
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.security_headers(api)
        for k, v in (extra or {}).items():
            self.send_header(k, v)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)
        self.server.record(self.command, self.path, status, self.headers.get("Origin"))

    def security_headers(self, api):
        self.send_header("Content-Security-Policy", CSP)
        self.send_header("X-Content-Type-Options", "nosniff")
        self.send_header("Referrer-Policy", "no-referrer")
        if api:
            self.send_header("Cache-Control", "no-store")

    def forbid(self, why):
        self.reply(403, {"error": why})
        return False

    def allowed(self):
        host = self.headers.get("Host", "")
        if host not in self.server.hosts:
            return self.forbid("host not allowed")
        origin = self.headers.get("Origin")
        if origin is not None and origin != "http://" + host:
            return self.forbid("origin not allowed")
        if self.path.startswith("/api/"):
            given = self.headers.get("X-Kalmo-Secret", "")
            if not hmac.compare_digest(given.encode(), self.server.secret.encode()):
                return self.forbid("secret missing or wrong")
            if self.server.password is not None:
                pw = self.headers.get("X-Kalmo-Password", "")
                if not hmac.compare_digest(pw.encode(), self.server.password.encode()):
                    self.reply(401, {"error": "password missing or wrong"})
                    return False
        return True

    def body_json(self):
        length = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(length) if length else b""
        ctype = (self.headers.get("Content-Type") or "").split(";")[0].strip().lower()
        if ctype != "application/json":
            self.reply(415, {"error": "the body must be application/json"})
            return NO_BODY
        try:
            return json.loads(raw or b"null")
        except ValueError:
            self.reply(400, {"error": "the body is not JSON"})
            return NO_BODY

    # ---- methods ----

    def do_OPTIONS(self):
        # No cross-origin request is ever allowed: a preflight gets no CORS headers.
        self.allowed() and self.reply(403, {"error": "no cross-origin requests"})

    def do_HEAD(self):
        self.do_GET()

    def do_GET(self):
        if not self.allowed():
            return
        fleet = self.server.fleet
        path = self.path.split("?")[0]
        if path == "/api/events":
            return self.events()
        if path.startswith("/api/readers/") and path.endswith("/texts"):
            key = unquote(path[len("/api/readers/"):-len("/texts")])
            with fleet.lock:
                reader = fleet.readers.get(key)
            if reader is None:
                return self.reply(404, {"error": "no such reader"})
            return self.reply(200, {"xml": self.xml_of(reader), "csv": self.csv_of(reader)})
        if path.startswith("/api/plan/") and path.endswith("/result.csv"):
            plan = fleet.plans.get(path[len("/api/plan/"):-len("/result.csv")])
            if plan is None:
                return self.reply(404, {"error": "no such plan"})
            return self.reply(200, self.result_csv(plan), "text/csv; charset=utf-8")
        if path == "/api/export.csv":
            return self.reply(200, self.export_csv(), "text/csv; charset=utf-8")
        if path == "/api/export.json":
            with fleet.lock:
                readers = list(fleet.readers.values())
            return self.reply(200, readers)
        if path.startswith("/api/"):
            return self.reply(404, {"error": "no such endpoint"})
        name = "index.html" if path == "/" else path.lstrip("/")
        if name not in self.server.assets:
            return self.reply(404, "not found", "text/plain", api=False)
        data = self.server.assets[name]
        return self.reply(200, data, CONTENT_TYPES.get(os.path.splitext(name)[1], "application/octet-stream"), api=False)

    def do_POST(self):
        if not self.allowed():
            return
        path = self.path.split("?")[0]
        if not path.startswith("/api/"):
            return self.reply(404, {"error": "no such endpoint"})
        body = self.body_json()
        if body is NO_BODY:
            return
        if path == "/api/setup":
            return self.api_setup(body)
        if path == "/api/plan":
            return self.api_plan(body)
        if path.startswith("/api/plan/") and path.endswith("/apply"):
            return self.plan_apply(path[len("/api/plan/"):-len("/apply")], body)
        return self.reply(404, {"error": "no such endpoint"})

    # ---- the event stream ----

    def events(self):
        fleet = self.server.fleet
        q, first = fleet.subscribe()
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Transfer-Encoding", "chunked")
        self.security_headers(True)
        self.end_headers()
        self.server.record("GET", "/api/events", 200, self.headers.get("Origin"))

        def chunk(data):
            self.wfile.write(f"{len(data):x}\r\n".encode() + data + b"\r\n")
            self.wfile.flush()

        try:
            chunk(first)
            while True:
                try:
                    data = q.get(timeout=15)
                except queue.Empty:
                    data = b": keep-alive\n\n"
                parts = [data]
                while not q.empty() and len(parts) < 64:
                    parts.append(q.get_nowait())
                chunk(b"".join(parts))
        except (BrokenPipeError, ConnectionResetError, OSError):
            pass
        finally:
            with fleet.lock:
                fleet.subscribers.discard(q)
            self.close_connection = True

    # ---- setup ----

    def api_setup(self, body):
        fleet = self.server.fleet
        if not isinstance(body, dict) or not isinstance(body.get("key"), str):
            return self.reply(400, {"error": "key: missing"})
        with fleet.lock:
            reader = fleet.readers.get(body["key"])
            if reader is None:
                return self.reply(404, {"error": "no such reader"})
            if body["key"] in fleet.running_setups and not body.get("dryRun"):
                return self.reply(409, {"error": "a setup of this reader is running"})
            result = fleet.check(reader, body.get("portType", "auto"), body.get("changes", {}))
            diff, refused, needs_force = result[0], result[1], result[2]
            force = body.get("force") is True
            if refused or (needs_force and not force) or body.get("dryRun") is not False or not diff:
                return self.reply(200, {"job": None, "diff": diff, "refused": refused, "needsForce": needs_force})
            iface, new = result[3], result[4]
            job = fleet.next_job
            fleet.next_job += 1
            key = body["key"]
            fleet.running_setups.add(key)
        self.reply(200, {"job": job, "diff": diff, "refused": [], "needsForce": needs_force})

        def on_state(state, reason):
            fleet.event("setup", {"job": job, "key": key, "state": state, "reason": reason, "details": []})

        def run():
            time.sleep(0.05)
            try:
                fleet.run_setup(key, iface, new, on_state)
            finally:
                with fleet.lock:
                    fleet.running_setups.discard(key)

        threading.Thread(target=run, daemon=True).start()

    # ---- plans ----

    def api_plan(self, body):
        fleet = self.server.fleet
        if not isinstance(body, dict) or not isinstance(body.get("csv"), str):
            return self.reply(400, {"error": "csv: missing"})
        errors, rows, table = [], [], []
        lines = list(csv.reader(io.StringIO(body["csv"])))
        if not lines:
            errors.append("line 1: no heading row")
        else:
            headings = [h.strip().lower() for h in lines[0]]
            unknown = [h for h in headings if h not in PLAN_HEADINGS]
            if unknown:
                errors.append("line 1: unknown headings: " + ", ".join(unknown))
            if "device-id" not in headings and "mac" not in headings:
                errors.append("line 1: needs a device-id or a mac column")
            with fleet.lock:
                for n, cells in enumerate(lines[1:], start=1):
                    if not any(c.strip() for c in cells):
                        continue
                    values = {h: (cells[i].strip() if i < len(cells) else "") for i, h in enumerate(headings)}
                    did, mac = values.get("device-id") or None, values.get("mac") or None
                    if did is None and mac is None:
                        errors.append(f"line {n + 1}: neither a device id nor a MAC")
                        continue
                    reader = None
                    for r in fleet.readers.values():
                        if (did and str(r["deviceId"]) == did) or (mac and mac.upper() in (
                                r.get("lan", {}).get("macAddress"), r.get("wlan", {}).get("macAddress"))):
                            reader = r
                            break
                    changes = {k: values[k] for k in ("ip", "mask", "gateway", "port", "dhcp", "enable", "name")
                               if values.get(k)}
                    row = {"row": len(rows), "line": n + 1, "deviceId": int(did) if did and did.isdigit() else None, "mac": mac,
                           "key": reader["key"] if reader else None, "present": reader is not None,
                           "diff": [], "refused": [], "needsForce": []}
                    if reader is not None:
                        result = fleet.check(reader, values.get("port-type") or "auto", changes)
                        row["diff"], row["refused"], row["needsForce"] = result[0], result[1], result[2]
                    rows.append(row)
                    table.append({"cells": cells, "row": row, "portType": values.get("port-type") or "auto",
                                  "changes": changes, "status": "", "reason": ""})
        with fleet.lock:
            plan_id = str(fleet.next_plan)
            fleet.next_plan += 1
            fleet.plans[plan_id] = {"id": plan_id, "headings": lines[0] if lines else [], "rows": table,
                                    "errors": errors}
        self.reply(200, {"plan": plan_id, "rows": rows, "errors": errors})

    def plan_apply(self, plan_id, body):
        fleet = self.server.fleet
        plan = fleet.plans.get(plan_id)
        if plan is None:
            return self.reply(404, {"error": "no such plan"})
        if plan["errors"]:
            return self.reply(400, {"error": "the plan has errors"})
        force = isinstance(body, dict) and body.get("force") is True
        self.reply(202, {"plan": plan_id})

        def run():
            counts = {}
            for entry in plan["rows"]:
                row = entry["row"]
                state, reason = "", ""
                with fleet.lock:
                    reader = fleet.readers.get(row["key"]) if row["key"] else None
                    if reader is None:
                        state, reason = "missing", "not present"
                    else:
                        diff, refused, needs, iface, new = fleet.check(reader, entry["portType"], entry["changes"])
                        if refused:
                            state, reason = "refused", "; ".join(refused)
                        elif needs and not force:
                            state, reason = "refused", "; ".join(needs) + " (needs --force)"
                        elif not diff:
                            state = "unchanged"
                if state:
                    fleet.event("plan", {"plan": plan_id, "row": row["row"], "state": state, "reason": reason})
                else:
                    def on_state(s, r, row=row):
                        nonlocal state, reason
                        state, reason = s, r
                        fleet.event("plan", {"plan": plan_id, "row": row["row"], "state": s, "reason": r})
                    self.quick_setup(fleet, row["key"], iface, new, on_state)
                entry["status"], entry["reason"] = state, reason
                counts[state] = counts.get(state, 0) + 1
            fleet.event("plan", {"plan": plan_id, "done": True, "counts": counts})

        threading.Thread(target=run, daemon=True).start()

    @staticmethod
    def quick_setup(fleet, key, iface, new, on_state):
        with fleet.lock:
            fleet.sent.append({"key": key, "iface": iface, "settings": new})
        on_state("sending", "")
        on_state("verifying", "")
        time.sleep(0.02)
        with fleet.lock:
            ok = fleet.apply_now(key, iface, new)
        on_state("applied" if ok else "not-applied", "" if ok else "no answer with the new settings")

    def result_csv(self, plan):
        out = io.StringIO()
        w = csv.writer(out, lineterminator="\r\n")
        w.writerow([guard(h) for h in plan["headings"]] + ["status", "reason"])
        for entry in plan["rows"]:
            w.writerow([guard(c) for c in entry["cells"]] + [entry["status"], guard(entry["reason"])])
        return out.getvalue()

    # ---- texts ----

    @staticmethod
    def xml_of(reader):
        lines = [f"<reader deviceId=\"{reader['deviceId']}\" type=\"{reader['readerType']}\">"]
        for iface in ("lan", "wlan"):
            for fam in ("ipv4", "ipv6"):
                b = reader.get(iface, {}).get(fam)
                if b:
                    lines.append(f"  <{iface}-{fam} ip=\"{b['ipAddress']}\" mask=\"{b['subnetMask']}\"/>")
        lines.append("</reader>")
        return "\n".join(lines)

    @staticmethod
    def csv_of(reader):
        return f"deviceId={reader['deviceId']};readerType={reader['readerType']}"

    def export_csv(self):
        fleet = self.server.fleet
        out = io.StringIO()
        w = csv.writer(out, lineterminator="\r\n")
        w.writerow(["device-id", "type", "port-type", "mac", "address", "mask", "gateway", "port",
                    "dhcp", "enabled", "via", "name"])
        with fleet.lock:
            readers = list(fleet.readers.values())
        for r in readers:
            for pt in PORT_TYPES:
                iface, fam = pt.split("-")
                b = r.get(iface, {}).get(fam)
                if b:
                    w.writerow([guard(x) for x in (r["deviceId"], r["readerType"], pt, r[iface]["macAddress"],
                                b["ipAddress"], b["subnetMask"], b["gatewayAddress"], b["portNumber"],
                                "on" if b["dhcp"] else "off", "on" if b["enabled"] else "off",
                                b["interfaceAddress"], b.get("text1", ""))])
        return out.getvalue()


class ControlHandler(BaseHTTPRequestHandler):
    """The tests' levers. Not part of the console's API."""
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def answer(self, data, status=200):
        body = json.dumps(data).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        fleet = self.server.fleet
        with fleet.lock:
            if self.path == "/sent":
                return self.answer(fleet.sent)
            if self.path == "/requests":
                return self.answer(self.server.main.requests)
            if self.path == "/readers":
                return self.answer(sorted(fleet.readers.keys()))
        self.answer({"error": "no such lever"}, 404)

    def do_POST(self):
        fleet = self.server.fleet
        length = int(self.headers.get("Content-Length") or 0)
        body = json.loads(self.rfile.read(length) or b"{}")
        with fleet.lock:
            if self.path == "/off":
                key = body["key"]
                reader = fleet.readers.pop(key, None)
                if reader is not None:
                    fleet.offline[key] = reader
                    fleet.pending["removed"].append({"key": key, "reason": body.get("reason", "no answer")})
                    fleet.pending["status"] = True
                    fleet.recheck_conflicts()
                return self.answer({"ok": reader is not None})
            if self.path == "/on":
                key = body["key"]
                reader = fleet.offline.pop(key, None)
                if reader is not None:
                    reader["lastSeen"] = iso(time.time())
                    fleet.readers[key] = reader
                    fleet.pending["added"].append(reader)
                    fleet.pending["status"] = True
                    fleet.recheck_conflicts()
                return self.answer({"ok": reader is not None})
            if self.path == "/add":
                reader = body["reader"]
                fleet.readers[reader["key"]] = reader
                fleet.pending["added"].append(reader)
                fleet.pending["status"] = True
                fleet.recheck_conflicts()
                return self.answer({"ok": True})
            if self.path == "/interface":
                iface = next((i for i in fleet.interfaces if i["name"] == body["name"]), None)
                if iface is None:
                    return self.answer({"ok": False}, 404)
                op = body["op"]
                reason = body.get("reason", "interface down" if op == "down" else "")
                fleet.pending["interfaces"].append({"op": op, "interface": iface, "reason": reason})
                if op == "down":
                    for key in [k for k, r in fleet.readers.items() if r["via"] == iface["address"]]:
                        fleet.offline[key] = fleet.readers.pop(key)
                        fleet.pending["removed"].append({"key": key, "reason": "interface down"})
                else:
                    for key in [k for k, r in fleet.offline.items() if r["via"] == iface["address"]]:
                        fleet.readers[key] = fleet.offline.pop(key)
                        fleet.pending["added"].append(fleet.readers[key])
                fleet.pending["status"] = True
                return self.answer({"ok": True})
        self.answer({"error": "no such lever"}, 404)


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, address, fleet, assets, secret, password, verbose):
        super().__init__(address, Handler)
        self.fleet = fleet
        self.assets = assets
        self.secret = secret
        self.password = password
        self.verbose = verbose
        self.requests = []
        host, port = self.server_address[:2]
        self.hosts = {f"{host}:{port}"}
        if ipaddress.ip_address(host).is_loopback:
            self.hosts |= {f"127.0.0.1:{port}", f"localhost:{port}", f"[::1]:{port}"}

    def record(self, method, path, status, origin):
        with self.fleet.lock:
            self.requests.append({"method": method, "path": path.split("?")[0], "status": status,
                                  "origin": origin})
            del self.requests[:-2000]


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--page", required=True)
    ap.add_argument("--listen", default="127.0.0.1:0")
    ap.add_argument("--readers", type=int, default=6)
    ap.add_argument("--networks", type=int, default=2)
    ap.add_argument("--cycle", type=int, default=1000)
    ap.add_argument("--churn", type=float, default=0.0)
    ap.add_argument("--password-file")
    ap.add_argument("--secret")
    ap.add_argument("--verbose", action="store_true")
    args = ap.parse_args()
    require_private_namespace("mock_server.py")

    host, _, port = args.listen.rpartition(":")
    if not ipaddress.ip_address(host.strip("[]")).is_loopback and not args.password_file:
        print("mock_server.py: --listen on a non-loopback address needs --password-file", file=sys.stderr)
        sys.exit(2)
    password = None
    if args.password_file:
        with open(args.password_file) as f:
            password = f.read().strip()
    assets = {}
    for name in os.listdir(args.page):
        with open(os.path.join(args.page, name), "rb") as f:
            assets[name] = f.read()
    fleet = Fleet(args.readers, args.networks, args.cycle, args.churn)
    secret = args.secret or secrets.token_urlsafe(24)
    server = Server((host.strip("[]"), int(port)), fleet, assets, secret, password, args.verbose)
    control = ThreadingHTTPServer(("127.0.0.1", 0), ControlHandler)
    control.daemon_threads = True
    control.fleet = fleet
    control.main = server
    h, p = server.server_address[:2]
    print(f"kalmo ui: http://{h}:{p}/#secret={secret}", flush=True)
    print(f"control: http://127.0.0.1:{control.server_address[1]}", flush=True)

    def flusher():
        while True:
            time.sleep(0.1)
            fleet.flush()

    def cycler():
        while True:
            time.sleep(args.cycle / 1000)
            fleet.cycle()

    for target in (flusher, cycler, control.serve_forever):
        threading.Thread(target=target, daemon=True).start()
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
