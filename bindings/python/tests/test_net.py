"""The binding end to end against kalmo-sim, each test in a private network
namespace of its own (ctest runs every test function under scripts/netns-run).

Simulated reader k of a generated fleet (ids first-id + k) has the LAN MAC
02:00:<id>, the WLAN MAC 06:00:<id>, LAN IPv4 192.168.10.10 + k, WLAN IPv4
192.168.20.10 + k, and the IPv6 address fe80::ff:fe<last three MAC bytes>.
"""

from __future__ import annotations

import asyncio
import ctypes
import ctypes.util
import datetime as dt
import gc
import ipaddress
import os
import re
import subprocess
import sys
import textwrap
import threading
import time
from pathlib import Path
from typing import Callable, Dict, Iterator, List, Sequence, Set, Tuple

import pytest

import kalmo
from conftest import Simulators
from harness import Simulator, VethNetwork, field
from kalmo import _hub
from kalmo import Event, EventType, KalmoError, Port, PortType, Reader, Settings, Watcher

# Every test here refuses to run outside a private network namespace.
pytestmark = pytest.mark.usefixtures("netns")

LO = "127.0.0.1"


def mac(prefix: int, device_id: int) -> str:
    return ":".join(f"{b:02X}" for b in bytes([prefix, 0]) + device_id.to_bytes(4, "big"))


def expected_reader(device_id: int, k: int, port_type: PortType, interface: str, text1: str = "") -> Reader:
    """Reader k of a generated fleet as one discovery of one port type lists it."""
    wlan = port_type.is_wlan
    if port_type.is_ipv6:
        low = device_id & 0xFFFFFF
        settings = Settings(
            address=f"FE80:0000:0000:0000:0000:00FF:FE{low >> 16:02X}:{low & 0xFFFF:04X}",
            mask="FFFF:FFFF:FFFF:FFFF:0000:0000:0000:0000",
            gateway="FE80:0000:0000:0000:0000:0000:0000:0001",
            port=50000, interface=interface, state=0x02, field_mask=0x003F,
        )
        port = Port(mac=mac(0x06 if wlan else 0x02, device_id), ipv6=settings)
    else:
        net = 20 if wlan else 10
        settings = Settings(
            address=f"192.168.{net}.{10 + k}", mask="255.255.255.0", gateway=f"192.168.{net}.1",
            port=50000, interface=interface, state=0x02, field_mask=0x003F | (0x0040 if text1 else 0), text1=text1,
        )
        port = Port(mac=mac(0x06 if wlan else 0x02, device_id), ipv4=settings)
    return Reader(device_id=device_id, reader_type=1, lan=None if wlan else port, wlan=port if wlan else None)


def without_time(readers: Sequence[Reader]) -> List[Reader]:
    return [Reader(r.device_id, r.reader_type, lan=r.lan, wlan=r.wlan) for r in readers]


def discover_timed(interface: str, port_type: PortType) -> List[Reader]:
    before = dt.datetime.now(dt.timezone.utc).replace(microsecond=0)
    started = time.monotonic()
    found = kalmo.discover(interface, port_type)
    took = time.monotonic() - started
    after = dt.datetime.now(dt.timezone.utc)
    # Three to four seconds, and the walk of the list; the C++ tests time the window closely.
    assert 2.9 <= took <= 5.0, f"the one-shot window and the walk took {took:.2f} s"
    for reader in found:
        assert before <= reader.last_seen <= after
        assert reader.last_seen.tzinfo == dt.timezone.utc
    return found


def test_discover_lists_a_fleet_on_both_ip_versions(sims: Simulators) -> None:
    """Ids from 2147483647 up cross into the range that the library's signed
    results show as negative numbers; each window lists only its port type."""
    sim = sims.start("--count", "3", "--first-id", "0x7FFFFFFF")
    ids = [0x7FFFFFFF, 0x80000000, 0x80000001]

    lan4 = discover_timed(LO, PortType.LAN_IPV4)
    assert without_time(lan4) == [expected_reader(i, k, PortType.LAN_IPV4, LO) for k, i in enumerate(ids)]
    assert [Reader.from_record(r.to_record()) for r in lan4] == lan4  # the record, round trip

    lan6 = discover_timed(LO, PortType.LAN_IPV6)
    assert without_time(lan6) == [expected_reader(i, k, PortType.LAN_IPV6, LO) for k, i in enumerate(ids)]
    assert lan6[0].lan is not None and lan6[0].lan.ipv6 is not None
    assert lan6[0].lan.ipv6.address == "FE80:0000:0000:0000:0000:00FF:FEFF:FFFF"

    requests = sim.lines("request ")
    assert {field(line, "code") for line in requests} == {"1", "3"}
    assert all(field(line, "ttl") == "128" and field(line, "answers") == "3" for line in requests)

    # The library's own texts, of readers that a running Watcher hears.
    with Watcher(LO, PortType.LAN_IPV4, cycle_ms=100) as watcher:
        take(watcher.events(timeout=5), 3, "added")
        xml = kalmo.reader_text(lan4[1], "XML")
        assert "2147483648" in xml and "192.168.10.11" in xml
        assert "192.168.10.12" in kalmo.reader_text(0x80000001, "CSV")
        with pytest.raises(KeyError):
            kalmo.reader_text(12345, timeout=0.5)


def test_discover_asks_on_the_given_interface_only(sims: Simulators, netns: Sequence[VethNetwork]) -> None:
    """The WLAN ports of a fleet behind test network 0; readers on lo and on
    network 1 do not answer a discovery on network 0."""
    net0, net1 = netns[0], netns[1]
    far = sims.start("--count", "2", "--first-id", "500", network=net0)
    sims.start("--count", "1", "--first-id", "600", network=net1)
    sims.start("--count", "1", "--first-id", "700")

    wlan4 = discover_timed(net0.host, PortType.WLAN_IPV4)
    assert without_time(wlan4) == [expected_reader(500 + k, k, PortType.WLAN_IPV4, net0.host) for k in range(2)]
    wlan6 = discover_timed(net0.host, PortType.WLAN_IPV6)
    assert without_time(wlan6) == [expected_reader(500 + k, k, PortType.WLAN_IPV6, net0.host) for k in range(2)]
    assert {field(line, "code") for line in far.lines("request ")} == {"2", "4"}
    assert all(field(line, "src").startswith(net0.host + ":") for line in far.lines("request "))  # type: ignore[union-attr]


def test_discover_refuses_an_address_that_is_not_local(sims: Simulators, netns: Sequence[VethNetwork]) -> None:
    """The system would pick the outgoing interface itself: the requests could
    leave by a network nobody named, and readers be listed under an address
    that is no interface's."""
    sim = sims.start("--count", "1", network=netns[0])
    calls: List[Callable[[], object]] = [
        lambda: kalmo.discover("10.9.9.9"), lambda: Watcher("10.9.9.9"),
        lambda: kalmo.discover([netns[0].host, "10.9.9.9"])]
    for call in calls:
        with pytest.raises(ValueError, match="'10.9.9.9' is neither the IPv4 address nor the name of a local"):
            call()
    assert sim.lines("request ") == []
    listed = {str(item.address): item for item in kalmo.interfaces()}
    assert listed[LO].loopback and listed[LO].up and listed[LO].name == "lo"
    for net in netns:
        item = listed[net.host]
        assert (item.name, str(item.network), item.up, item.loopback) == (net.interface, f"{net.host[:-2]}.0/24",
                                                                         True, False)
    # A name stands for its address, as with the tool's -i.
    by_name = kalmo.discover(netns[0].interface, window_ms=1500)
    assert [r.device_id for r in by_name] == [1]
    assert by_name[0].lan is not None and by_name[0].lan.ipv4 is not None
    assert by_name[0].lan.ipv4.interface == netns[0].host


def test_discover_asks_every_interface_and_port_type_at_once(sims: Simulators, netns: Sequence[VethNetwork]) -> None:
    net0, net1 = netns[0], netns[1]
    sims.start("--count", "2", "--first-id", "500", "--ports", "lan-ipv4,wlan-ipv4", network=net0)
    sims.start("--count", "1", "--first-id", "600", "--ports", "lan-ipv4,wlan-ipv4", network=net1)
    started = time.monotonic()
    found = kalmo.discover([net0.host, ipaddress.IPv4Address(net1.host)], [PortType.LAN_IPV4, PortType.WLAN_IPV4],
                           window_ms=1500)
    took = time.monotonic() - started
    assert 1.4 <= took < 3.0, f"four workers side by side took {took:.2f} s"
    assert [(r.device_id, r.lan is not None and r.lan.ipv4 is not None, r.wlan is not None and r.wlan.ipv4 is not None)
            for r in found] == [(500, True, True), (501, True, True), (600, True, True)]
    assert found[2].lan is not None and found[2].lan.ipv4 is not None and found[2].lan.ipv4.interface == net1.host


def test_readers_sharing_a_device_id_but_not_their_mac_both_show(
        sims: Simulators, netns: Sequence[VethNetwork]) -> None:
    """The library keeps one reader per device id and refuses, without a word,
    the answers of a second reader with that id and another MAC while the
    first one keeps answering: both are heard because the list is emptied as
    the workers run."""
    net0, net1 = netns[0], netns[1]
    sims.start("--count", "1", "--first-id", "7", "--ports", "lan-ipv4", network=net0)
    other = sims.start("--count", "1", "--first-id", "7", "--ports", "lan-ipv4", network=net1)
    other.command("set 7 lan.mac=02:00:00:00:BB:07")
    found = kalmo.discover([net0.host, net1.host], PortType.LAN_IPV4, window_ms=1500)
    seen = [(r.device_id, r.lan.mac, r.lan.ipv4.interface) for r in found
            if r.lan is not None and r.lan.ipv4 is not None]
    assert seen == [(7, "02:00:00:00:00:07", net0.host), (7, "02:00:00:00:BB:07", net1.host)]


def test_views_of_watchers_and_discoveries_are_their_own(sims: Simulators) -> None:
    """A Watcher started after a discovery reports every reader as added; one
    Watcher's stop neither empties another's view nor the discovery's result."""
    sims.start("--count", "3", "--ports", "lan-ipv4,wlan-ipv4")
    found = kalmo.discover(LO, PortType.LAN_IPV4, window_ms=1000)
    assert [r.device_id for r in found] == [1, 2, 3]
    kept = list(found)
    with Watcher(LO, PortType.LAN_IPV4, cycle_ms=100, timeout_ms=2000) as lan:
        lan_events = lan.events(timeout=5)
        assert sorted(e.reader.device_id for e in take(lan_events, 3, "added")) == [1, 2, 3]
        with Watcher(LO, PortType.WLAN_IPV4, cycle_ms=100) as wlan:
            assert sorted(e.reader.device_id for e in take(wlan.events(timeout=5), 3, "added")) == [1, 2, 3]
            # A second Watcher of the same worker sees the readers as added too.
            with Watcher(LO, PortType.LAN_IPV4, cycle_ms=100) as again:
                assert sorted(e.reader.device_id for e in take(again.events(timeout=5), 3, "added")) == [1, 2, 3]
            assert {r.device_id for r in kalmo.readers()} == {1, 2, 3}
        # The WLAN Watcher stopped: the LAN view keeps its readers, with no event.
        assert [r.device_id for r in lan.readers()] == [1, 2, 3]
        assert all(r.wlan is None for r in lan.readers())
        assert list(lan.events(timeout=1.5)) == []
        assert [r.device_id for r in lan.readers()] == [1, 2, 3]
        # A discovery meanwhile, of the same worker, neither adds nor removes anything here.
        assert [r.device_id for r in kalmo.discover(LO, PortType.LAN_IPV4, window_ms=800)] == [1, 2, 3]
        assert list(lan.events(timeout=1.0)) == []
    assert found == kept


def test_errors_carry_the_librarys_code_and_text(sims: Simulators) -> None:
    sim = sims.start("--count", "1")
    cases: List[Tuple[Callable[[], object], int]] = [
        (lambda: kalmo.discover(LO, 16), -1451),
        (lambda: kalmo.discover(LO, 0), -1451),
        (lambda: Watcher(LO, 16), -1451),
    ]
    for bad in ("300.1.1.1", "255.255.255.255"):
        with pytest.raises(ValueError, match="nor the name of a local interface"):
            kalmo.discover(bad)
    for call, code in cases:
        with pytest.raises(KalmoError) as caught:
            call()
        assert caught.value.code == code
        assert caught.value.text == "KALMO: parameter out of range"
        assert "(-1451)" in str(caught.value)

    with Watcher(LO, PortType.WLAN_IPV4, cycle_ms=100) as first:
        event = next(first.events(timeout=5))  # it runs: its socket is open
        assert event.type is EventType.ADDED and event.port_type is PortType.WLAN_IPV4
        # A second Watcher of the same pair shares its worker.
        with Watcher(LO, PortType.LAN_IPV4 | PortType.WLAN_IPV4, cycle_ms=100) as both:
            assert {e.port_type for e in take(both.events(timeout=5), 2, "added")} == {
                PortType.LAN_IPV4, PortType.WLAN_IPV4}
        assert first.running
        # The library itself still refuses a second worker of a pair.
        lib = kalmo._library.library()
        control = kalmo._layout.ControlRecord()
        control.callbackMode = 1
        control.callback = _hub._CALLBACK_ADDRESS
        assert lib.discover(2, int(PortType.WLAN_IPV4), 0, LO.encode(), ctypes.byref(control)) == -1480
        assert KalmoError(-1480).text == "KALMO: Discovery Thread is still running"

    assert kalmo.error_text(-1450) == "KALMO: reader has no support for this port type"
    assert kalmo.error_text(-1454) == "KALMO: unknown error code"
    assert kalmo.error_text(-1408) == "KALMO: unknown error code: -1408"
    assert KalmoError(-1400).text == "KALMO: error while creating new socket object"
    assert kalmo.version() == "01.00.00"
    assert sim.lines("setup ") == []


def take(events: Iterator[Event], count: int, what: str) -> List[Event]:
    got: List[Event] = []
    for event in events:
        got.append(event)
        if len(got) == count:
            return got
    raise AssertionError(f"only {got} of {count} {what} events came")


def test_watcher_events_see_readers_added_changed_and_removed(sims: Simulators) -> None:
    sim = sims.start("--count", "2", "--ports", "lan-ipv4,wlan-ipv4")
    with Watcher(LO, PortType.LAN_IPV4, cycle_ms=100, timeout_ms=1000) as watcher:
        events = watcher.events(timeout=5)
        added = take(events, 2, "added")
        assert sorted((e.type, e.reader.device_id, e.port_type) for e in added) == [
            (EventType.ADDED, 1, PortType.LAN_IPV4), (EventType.ADDED, 2, PortType.LAN_IPV4)]
        assert without_time([e.reader for e in sorted(added, key=lambda e: e.reader.device_id)]) == [
            expected_reader(1, 0, PortType.LAN_IPV4, LO), expected_reader(2, 1, PortType.LAN_IPV4, LO)]
        assert {r.device_id for r in kalmo.readers()} == {1, 2}

        sim.command("set 1 lan-ipv4.ip=192.168.10.99")
        changed = take(events, 1, "changed")[0]
        assert changed.type is EventType.CHANGED and changed.reader.device_id == 1
        assert changed.reader.lan is not None and changed.reader.lan.ipv4 is not None
        assert changed.reader.lan.ipv4.address == "192.168.10.99"

        sim.command("off 2")
        off_at = time.monotonic()
        removed = take(events, 1, "removed")[0]
        assert (removed.type, removed.reader.device_id) == (EventType.REMOVED, 2)
        assert time.monotonic() - off_at >= 0.9
        assert removed.reader.lan is not None and removed.reader.lan.ipv4 is not None
        assert removed.reader.lan.ipv4.address == "192.168.10.11"
        assert watcher.running
    assert not watcher.running
    assert kalmo.readers() == []  # the stopped worker's readers left the list
    assert list(watcher.events(timeout=5)) == []  # ends at once once stopped
    requests = len(sim.lines("request "))
    time.sleep(0.3)
    assert len(sim.lines("request ")) == requests, "the worker still asks after the stop"


def test_on_event_hears_both_ip_versions_and_may_query_and_stop(sims: Simulators) -> None:
    """Two workers, one per IP version, share the list: a reader is added by
    whichever hears it first, and the other's answer changes it."""
    sim = sims.start("--count", "2", "--first-id", "11", "--ports", "lan-ipv4,lan-ipv6", "--text1", "gate {id}")
    heard: List[Event] = []
    listed: List[List[int]] = []
    threads: Set[str] = set()

    def on_event(event: Event) -> None:
        threads.add(threading.current_thread().name)
        heard.append(event)
        listed.append([r.device_id for r in kalmo.readers()])  # the library, while its workers run

    def wait_until(condition: Callable[[], bool], what: str) -> None:
        deadline = time.monotonic() + 8
        while not condition():
            assert time.monotonic() < deadline, f"no {what}: {heard}"
            time.sleep(0.02)

    def both_blocks() -> bool:
        found = kalmo.readers()
        return len(found) == 2 and all(r.lan and r.lan.ipv4 and r.lan.ipv6 for r in found)

    with Watcher(LO, PortType.LAN_IPV4 | PortType.LAN_IPV6, cycle_ms=100, timeout_ms=1000, on_event=on_event) as w:
        assert w.port_type == PortType.LAN_IPV4 | PortType.LAN_IPV6
        wait_until(both_blocks, "reader with both blocks")
        wait_until(lambda: len(heard) >= 4, "four events")
        sim.command("set 11 lan-ipv6.ip=fe80::99")
        wait_until(lambda: any(e.type is EventType.CHANGED and e.port_type is PortType.LAN_IPV6
                               and e.reader.lan and e.reader.lan.ipv6
                               and e.reader.lan.ipv6.address.endswith(":0099") for e in heard), "change")
        sim.command("remove 12")
        wait_until(lambda: any(e.type is EventType.REMOVED for e in heard), "removal")
        with pytest.raises(RuntimeError, match="on_event"):
            w.events()

    assert sorted(e.reader.device_id for e in heard if e.type is EventType.ADDED) == [11, 12]
    assert {e.port_type for e in heard} == {PortType.LAN_IPV4, PortType.LAN_IPV6}
    change = next(e for e in heard if e.type is EventType.CHANGED and e.reader.lan and e.reader.lan.ipv6
                  and e.reader.lan.ipv6.address.endswith(":0099"))
    assert change.reader.device_id == 11 and change.reader.lan is not None and change.reader.lan.ipv4 is not None
    assert change.reader.lan.ipv4.text1 == "gate 11"  # workers take answers with texts
    assert [e.reader.device_id for e in heard if e.type is EventType.REMOVED] == [12]
    assert [11, 12] in listed and threads == {f"kalmo-events-{LO}"}

    # A handler may stop its own Watcher; the stop waits for the workers, not for the handler.
    stopped = threading.Event()
    holder: List[Watcher] = []
    created = threading.Event()

    def stop_on_first(event: Event) -> None:
        created.wait()
        holder[0].stop()
        stopped.set()

    holder.append(Watcher(LO, PortType.LAN_IPV4, cycle_ms=100, on_event=stop_on_first))
    created.set()
    assert stopped.wait(5)
    assert not holder[0].running
    holder[0].stop()


def test_an_exception_in_on_event_is_logged_stops_the_watcher_and_is_raised_from_stop(
        sims: Simulators, caplog: pytest.LogCaptureFixture) -> None:
    sims.start("--count", "3")
    calls: List[Event] = []

    def broken(event: Event) -> None:
        calls.append(event)
        raise ValueError(f"handler broke on {event.reader.device_id}")

    with pytest.raises(ValueError, match="handler broke"):
        with Watcher(LO, cycle_ms=100, on_event=broken) as failing:
            deadline = time.monotonic() + 5
            while failing.running and time.monotonic() < deadline:
                time.sleep(0.02)
            # Visible at once: the Watcher stopped itself, the error is at hand and logged.
            assert not failing.running
            assert isinstance(failing.error, ValueError)
            assert any(r.name == "kalmo" and r.exc_info and r.exc_info[1] is failing.error for r in caplog.records)
    assert len(calls) == 1, "a handler that failed gets no further events"

    watcher = Watcher(LO, cycle_ms=100, on_event=broken)
    time.sleep(0.5)
    with pytest.raises(ValueError, match="handler broke"):
        watcher.stop()
    watcher.stop()  # kept once: raised once

    # The block's own exception wins; the handler's is noted on it and chained.
    with pytest.raises(KeyError) as caught:
        with Watcher(LO, cycle_ms=100, on_event=broken):
            time.sleep(0.5)
            raise KeyError("block")
    assert isinstance(caught.value.__context__, ValueError)


FAILING_AT_EXIT = textwrap.dedent(
    """
    import time
    import kalmo

    def broken(event):
        raise ValueError("handler broke at exit")

    watcher = kalmo.Watcher("127.0.0.1", cycle_ms=50, on_event=broken)
    time.sleep(1.0)
    """
)


def test_an_exception_in_on_event_is_not_lost_at_interpreter_exit(sims: Simulators) -> None:
    sims.start("--count", "1")
    run = subprocess.run([sys.executable, "-c", FAILING_AT_EXIT], capture_output=True, text=True, timeout=20,
                         env=dict(os.environ))
    assert "ValueError: handler broke at exit" in run.stderr, run.stderr
    assert "on_event of the Watcher on 127.0.0.1 raised" in run.stderr


def test_a_slow_handler_does_not_hold_up_the_stop(sims: Simulators) -> None:
    sims.start("--count", "40")
    handled: List[int] = []

    def slow(event: Event) -> None:
        time.sleep(0.3)
        handled.append(event.reader.device_id)

    with Watcher(LO, cycle_ms=100, on_event=slow):
        time.sleep(1.0)  # forty events queued, three or four handled
        started = time.monotonic()
    took = time.monotonic() - started
    assert took < 1.5, f"the stop took {took:.2f} s"
    count = len(handled)
    time.sleep(0.5)
    assert len(handled) == count < 40, "events still handed out after the stop"


INTERRUPTED_TWICE = textwrap.dedent(
    """
    import os, signal, threading, time
    import kalmo

    def interrupt(after):
        threading.Timer(after, os.kill, (os.getpid(), signal.SIGINT)).start()

    try:
        with kalmo.Watcher("127.0.0.1", cycle_ms=50, on_event=lambda event: time.sleep(1.5)):
            interrupt(0.5)
            interrupt(0.8)  # while the stop waits for the handler
            time.sleep(10)
    except KeyboardInterrupt as error:
        print("interrupted", getattr(error, "__notes__", None), flush=True)
    """
)


def test_a_second_ctrl_c_during_the_stop_is_not_taken_for_the_handlers(sims: Simulators) -> None:
    sims.start("--count", "3")
    run = subprocess.run([sys.executable, "-c", INTERRUPTED_TWICE], capture_output=True, text=True, timeout=20,
                         env=dict(os.environ))
    assert run.stdout == "interrupted None\n", run.stdout + run.stderr
    assert "on_event" not in run.stderr


def test_a_watcher_nobody_keeps_is_stopped_with_a_resource_warning(sims: Simulators) -> None:
    sim = sims.start("--count", "1")
    with pytest.warns(ResourceWarning, match="never stopped"):
        Watcher(LO, PortType.LAN_IPV6, cycle_ms=50)
        gc.collect()
    requests = len(sim.lines("request "))
    time.sleep(0.4)
    assert len(sim.lines("request ")) == requests, "the worker of a collected Watcher still asks"
    with Watcher(LO, PortType.LAN_IPV6, cycle_ms=50) as again:
        assert next(again.events(timeout=5)).type is EventType.ADDED


def test_a_forked_child_runs_watchers_of_its_own(sims: Simulators) -> None:
    sims.start("--count", "2")
    with Watcher(LO, PortType.LAN_IPV4, cycle_ms=100) as parent:
        assert len(take(parent.events(timeout=5), 2, "added")) == 2
        read, write = os.pipe()
        child = os.fork()
        if child == 0:  # pragma: no cover - the child reports through the pipe
            status = 1
            try:
                with Watcher(LO, PortType.LAN_IPV4, cycle_ms=100) as mine:
                    ids = sorted(e.reader.device_id for e in take(mine.events(timeout=5), 2, "added"))
                os.write(write, repr(ids).encode())
                status = 0
            except BaseException as error:
                os.write(write, repr(error).encode())
            finally:
                os._exit(status)
        os.close(write)
        _, status = os.waitpid(child, 0)
        with os.fdopen(read) as pipe:
            said = pipe.read()
        assert os.waitstatus_to_exitcode(status) == 0, said
        assert said == "[1, 2]"
        assert parent.running
        sims.started[0].command("set 1 lan-ipv4.ip=192.168.10.99")
        assert take(parent.events(timeout=5), 1, "changed")[0].type is EventType.CHANGED


def test_a_queue_that_is_not_read_drops_and_counts_what_does_not_fit(sims: Simulators) -> None:
    sim = sims.start("--count", "10", "--ports", "lan-ipv4")
    with Watcher(LO, PortType.LAN_IPV4, cycle_ms=100, timeout_ms=5000, max_queued=3) as watcher:
        deadline = time.monotonic() + 5
        while len(kalmo.readers()) < 10 and time.monotonic() < deadline:
            time.sleep(0.05)
        assert len(kalmo.readers()) == 10
        assert watcher.max_queued == 3
        assert watcher.dropped == 7  # ten readers added, three events kept
        events = watcher.events(timeout=1)
        assert [e.type for e in take(events, 3, "added")] == [EventType.ADDED] * 3
        # Read again, the queue takes the next event.
        sim.command("set 4 lan-ipv4.ip=192.168.10.99")
        changed = take(events, 1, "changed")[0]
        assert (changed.type, changed.reader.device_id) == (EventType.CHANGED, 4)
        assert watcher.dropped == 7


SHUTDOWN_SCRIPT = textwrap.dedent(
    """
    import gc, sys, threading, time
    import kalmo

    slow = kalmo.Watcher("127.0.0.1", kalmo.PortType.LAN_IPV4, cycle_ms=50,
                         on_event=lambda event: time.sleep(0.2))
    kalmo.Watcher("127.0.0.1", kalmo.PortType.LAN_IPV6, cycle_ms=50)  # dropped at once
    gc.collect()
    unread = kalmo.Watcher("127.0.0.1", kalmo.PortType.WLAN_IPV4, cycle_ms=50)
    looped = kalmo.Watcher("127.0.0.1", kalmo.PortType.WLAN_IPV6, cycle_ms=50)

    def consume():
        for event in looped.events():  # ends when the interpreter stops the Watcher
            pass
        print("loop ended", flush=True)

    threading.Thread(target=consume).start()  # not a daemon: shutdown waits for it
    time.sleep(1.0)
    gc.collect()
    print("main ends", flush=True)
    """
)


def test_interpreter_shutdown_stops_running_watchers(sims: Simulators) -> None:
    sim = sims.start("--count", "30", "--ports", "all")
    started = time.monotonic()
    run = subprocess.run([sys.executable, "-c", SHUTDOWN_SCRIPT], capture_output=True, text=True, timeout=20,
                         env=dict(os.environ))
    took = time.monotonic() - started
    assert run.returncode == 0, run.stderr
    assert run.stderr == ""
    assert run.stdout.split("\n")[:2] == ["main ends", "loop ended"]
    assert took < 10, f"the interpreter took {took:.1f} s to end"
    codes = {field(line, "code") for line in sim.lines("request ")}
    assert codes == {"1", "2", "3", "4"}
    requests = len(sim.lines("request "))
    time.sleep(0.3)
    assert len(sim.lines("request ")) == requests


def setup_lines(sim: Simulator, count: int) -> List[str]:
    deadline = time.monotonic() + 5
    while len(sim.lines("setup ")) < count and time.monotonic() < deadline:
        time.sleep(0.02)
    sim.command("ping")
    return sim.lines("setup ")


def test_setup_sends_only_the_given_fields_and_checks_values_first(sims: Simulators) -> None:
    sim = sims.start("--count", "2", "--ports", "lan-ipv4,wlan-ipv4")
    first, second = kalmo.discover(LO, PortType.LAN_IPV4)

    refused: List[Dict[str, object]] = [
        dict(address="192.168.10.300"), dict(address="010.1.1.1"), dict(address="127.0.0.5"),
        dict(address="224.0.0.1"), dict(address="192.168.10.0", mask="255.255.255.0"),
        dict(mask="255.0.255.0"), dict(gateway="10.0.0.1"), dict(address="10.1.2.3"),
        dict(address="192.168.10.50", gateway="192.168.10.50"),
        dict(port=0), dict(port=65536), dict(name="x" * 256), dict(name="ä" * 128), dict(name="a\nb"), dict(),
    ]
    for values in refused:
        with pytest.raises(ValueError, match="kalmo.setup"):
            kalmo.setup(first, **values)  # type: ignore[arg-type]
    wrong_types: List[Dict[str, object]] = [dict(port="80"), dict(dhcp=1), dict(name=b"door")]
    for values in wrong_types:
        with pytest.raises(TypeError):
            kalmo.setup(first, **values)  # type: ignore[arg-type]
    with pytest.raises(KalmoError) as caught:
        kalmo.setup(first, wlan=True, dhcp=True)  # this discovery listed no WLAN block
    assert caught.value.code == -1450
    assert setup_lines(sim, 0) == [], "a refused setup sent a telegram"

    kalmo.setup(first, address="192.168.10.77", port=4001, name="door A")
    line = setup_lines(sim, 1)[-1]
    assert field(line, "code") == "0x11" and field(line, "applied") == "1", line
    # Mask 0x0067: id, MAC, address, port number, text1; the state as reported.
    assert field(line, "bytes") == (
        "11" "00" "0067" "02" "01" "00000001" "020000000001" "C0A80A4D" "00000000" "00000000" "0FA1"
        "06" + "door A".encode().hex().upper()
    )

    wlan_of_second = kalmo.discover(LO, PortType.WLAN_IPV4)[1]
    kalmo.setup(wlan_of_second, wlan=True, dhcp=True, enabled=False)
    line = setup_lines(sim, 2)[-1]
    assert field(line, "code") == "0x12" and field(line, "applied") == "2", line
    assert field(line, "bytes") == "12" "00" "0003" "80" "01" "00000002" "060000000002" + "00" * 14

    # Reader 1 now answers with its name: the one-shot discovery lists it all the same.
    named = {reader.device_id: reader for reader in kalmo.discover(LO, PortType.LAN_IPV4)}
    named_lan = named[1].lan
    assert named_lan is not None and named_lan.ipv4 is not None
    assert (named_lan.ipv4.address, named_lan.ipv4.text1) == ("192.168.10.77", "door A")
    assert set(named) == {1, 2}

    # A worker shows the new settings as well.
    # Each worker's events carry the block that its own answer just merged;
    # the list is emptied first, so that no block of an older window shows.
    kalmo.clear_readers()
    seen: Dict[Tuple[int, PortType], Port] = {}
    with Watcher(LO, PortType.LAN_IPV4 | PortType.WLAN_IPV4, cycle_ms=100) as watcher:
        for event in watcher.events(timeout=5):
            port = event.reader.wlan if event.port_type.is_wlan else event.reader.lan
            assert port is not None and port.ipv4 is not None
            seen[(event.reader.device_id, event.port_type)] = port
            if len(seen) == 4:
                break
    one = seen[(1, PortType.LAN_IPV4)].ipv4
    assert one is not None and (one.address, one.port, one.text1) == ("192.168.10.77", 4001, "door A")
    assert seen[(2, PortType.LAN_IPV4)] == second.lan, "the other reader took nothing"
    two = seen[(2, PortType.WLAN_IPV4)].ipv4
    assert two is not None and two.dhcp and not two.enabled
    untouched = seen[(1, PortType.WLAN_IPV4)].ipv4
    assert untouched is not None and untouched.enabled and not untouched.dhcp
    assert len(sim.lines("setup ")) == 2


def test_the_library_can_be_loaded_explicitly(netns: Sequence[VethNetwork]) -> None:
    path = kalmo.library_path()
    assert kalmo.load_library(path) == "01.00.00"
    with pytest.raises(OSError, match="not the kalmo library"):
        kalmo.load_library(ctypes.util.find_library("c") or "libc.so.6")
    assert kalmo.library_path() == path
    with Watcher(LO, cycle_ms=100):
        with pytest.raises(RuntimeError, match="stop every Watcher"):
            kalmo.load_library(path)

    env = dict(os.environ, KALMO_LIBRARY="/nonexistent/libkalmo.so.1")
    run = subprocess.run([sys.executable, "-c", "import kalmo"], capture_output=True, text=True, env=env)
    assert run.returncode != 0
    assert "KALMO_LIBRARY" in run.stderr and "/nonexistent/libkalmo.so.1" in run.stderr


def test_setup_refuses_the_hosts_address_another_readers_and_an_empty_mask(
        sims: Simulators, netns: Sequence[VethNetwork]) -> None:
    net = netns[0]
    sim = sims.start("--count", "2", "--ports", "lan-ipv4", network=net)
    first, second = kalmo.discover(net.host, PortType.LAN_IPV4, window_ms=1000)
    assert first.lan is not None and first.lan.ipv4 is not None and first.lan.ipv4.interface == net.host
    assert second.lan is not None and second.lan.ipv4 is not None
    taken = second.lan.ipv4.address
    cases: List[Tuple[Dict[str, object], str]] = [
        (dict(mask="0.0.0.0"), "would put every address in the reader's subnet"),
        (dict(address=net.host, mask="255.255.255.0", gateway="0.0.0.0"), "is this host's own address"),
        (dict(address=net.host, mask="255.255.255.0", gateway="0.0.0.0", force=True), "is this host's own address"),
        (dict(address=taken), f"is the address of reader 2 (via {net.host})"),
        (dict(mask="255.255.255.255", gateway="0.0.0.0"), "no neighbour on its subnet; give force=True"),
    ]
    for values, wording in cases:
        with pytest.raises(kalmo.SetupRefused) as caught:
            kalmo.setup(first, **values)  # type: ignore[arg-type]
        assert len(caught.value.problems) == 1 and wording in caught.value.problems[0], caught.value.problems
    assert setup_lines(sim, 0) == [], "a refused setup sent a telegram"

    # What the tool lets through with --force: the other reader is about to move.
    kalmo.setup(first, address=ipaddress.IPv4Address(taken), force=True)
    line = setup_lines(sim, 1)[-1]
    assert field(line, "applied") == "1", line


def test_asyncio_watcher_and_discovery_on_a_real_event_loop(sims: Simulators) -> None:
    sim = sims.start("--count", "2", "--ports", "lan-ipv4")

    async def main() -> Tuple[List[int], List[int], List[EventType], float]:
        ticks = 0

        async def tick() -> None:
            nonlocal ticks
            while True:
                await asyncio.sleep(0.05)
                ticks += 1

        ticker = asyncio.ensure_future(tick())
        found = await kalmo.discover_async(LO, PortType.LAN_IPV4, window_ms=1000)
        seen: List[EventType] = []
        async with kalmo.AsyncWatcher(LO, PortType.LAN_IPV4, cycle_ms=100) as watcher:
            async for event in watcher:
                seen.append(event.type)
                if len(seen) == 2:
                    sim.command("set 2 lan-ipv4.ip=192.168.10.99")
                if len(seen) == 3:
                    break
            listed = [r.device_id for r in watcher.readers()]
        assert watcher.watcher is not None and not watcher.watcher.running
        ticker.cancel()
        return [r.device_id for r in found], listed, seen, ticks

    found, listed, seen, ticks = asyncio.run(asyncio.wait_for(main(), 20))
    assert found == [1, 2] and listed == [1, 2]
    assert seen == [EventType.ADDED, EventType.ADDED, EventType.CHANGED]
    assert ticks >= 15, "the loop was blocked during the discovery"


def test_the_tutorials_worked_example_runs(sims: Simulators, netns: Sequence[VethNetwork]) -> None:
    net = netns[0]
    sim = sims.start("--count", "3", "--ports", "lan-ipv4,wlan-ipv4", network=net)
    page = (Path(__file__).resolve().parents[3] / "docs" / "python.md").read_text(encoding="utf-8")
    block = next(b for b in re.findall(r"```python\n(.*?)```", page, flags=re.S) if "sys.argv" in b)
    run = subprocess.run([sys.executable, "-c", block, net.host], capture_output=True, text=True, timeout=60,
                         env=dict(os.environ))
    assert run.returncode == 0, run.stderr
    lines = run.stdout.splitlines()
    assert f"interface {net.interface} {net.host} {net.host[:-2]}.0/24" in lines
    assert [line for line in lines if line.startswith("reader ")] == [
        f"reader {k} lan 192.168.10.{9 + k} wlan 192.168.20.{9 + k}" for k in (1, 2, 3)]
    assert "refused: address: 0.0.0.0 cannot be a reader's address" in run.stdout
    assert "would send field mask 0x7" in lines
    assert lines[-1] == "the reader took its new address"
    assert len(sim.lines("setup ")) == 1
