"""The binding's side of the library's workers, shared by every Watcher and
discovery of the process.

The library runs one worker per (interface, port type) and keeps one reader
list for the process. The binding starts each worker once, for as many
Watchers and discoveries as want it, and gives each of them a view of its
own: the callback folds every answer into the views of the worker's
subscribers, so that one never empties or ages another's readers. The
library's list is emptied every quarter second while workers run, as the
kalmo tool does, so that every answer reaches the callback as a new reader
with all its settings; the views age their readers themselves. It is what
lets a second reader with a device id that another one holds be heard: the
list keeps one reader per device id, and while the first one answers, the
merge refuses, without an event, the answers of one with another MAC address
(one with the same MAC would come as a change of the stored reader).

The callback runs on a library worker thread while the library holds its
list lock: it copies the record, folds it, queues events and returns. No lock
that it takes is ever held around a call into the library.
"""

from __future__ import annotations

import ctypes
import itertools
import os
import queue
import threading
import time
from typing import Callable, Dict, Iterator, List, Optional, Set, Tuple

from . import _library
from ._layout import CALLBACK_RECORD, DISCOVER_START_WORKER, DISCOVER_STOP_WORKER, RECORD_SIZE, ControlRecord
from ._record import Port, PortType, Reader, Settings

_EVENT_NEW, _EVENT_REMOVED, _EVENT_CHANGED = 1, 2, 3
# How often the library's list is emptied and the views aged.
CLEAR_EVERY_S = 0.25
# The library's own aging never strikes: the list is emptied long before.
_LIBRARY_TIMEOUT_MS = 3_600_000

#: The most readers a view holds, as the library's default limit of its list.
DEFAULT_MAX_READERS = 65536

#: A view's key: the device id and the local interface address it was heard on.
Key = Tuple[int, str]
#: What a subscriber queues: (event number, port type, reader), or None at the end.
Raw = Optional[Tuple[int, int, Reader]]


class _Block:
    """One port type's settings in a view. ``cleared`` is when the library's
    list was first emptied after this answer: the reader answered again
    before then (unseen: it was listed) or not at all since, as an answer
    after an emptying always comes as news."""

    __slots__ = ("mac", "settings", "reader_type", "cleared")

    def __init__(self, mac: str, settings: Settings, reader_type: int) -> None:
        self.mac = mac
        self.settings = settings
        self.reader_type = reader_type
        self.cleared: Optional[float] = None

    def same(self, other: "_Block") -> bool:
        return (self.mac, self.settings, self.reader_type) == (other.mac, other.settings, other.reader_type)


class _Entry:
    __slots__ = ("device_id", "last_seen", "blocks")

    def __init__(self, device_id: int, last_seen: object) -> None:
        self.device_id = device_id
        self.last_seen = last_seen
        self.blocks: Dict[int, _Block] = {}

    def reader(self) -> Reader:
        """The reader as every port type heard so far shows it."""
        def port(v4: int, v6: int) -> Optional[Port]:
            b4, b6 = self.blocks.get(v4), self.blocks.get(v6)
            if b4 is None and b6 is None:
                return None
            mac = (b4 or b6).mac if (b4 or b6) is not None else ""  # type: ignore[union-attr]
            return Port(mac=mac, ipv4=b4.settings if b4 else None, ipv6=b6.settings if b6 else None)

        # IPv6 answers carry only the low bits of the reader type.
        typed = [b for t, b in self.blocks.items() if t in (1, 2)] or list(self.blocks.values())
        return Reader(
            device_id=self.device_id,
            reader_type=typed[0].reader_type if typed else 0,
            last_seen=self.last_seen,  # type: ignore[arg-type]
            lan=port(PortType.LAN_IPV4, PortType.LAN_IPV6),
            wlan=port(PortType.WLAN_IPV4, PortType.WLAN_IPV6),
        )


class Subscriber:
    """The view of one Watcher or discovery, and its bounded event queue."""

    def __init__(self, timeout_s: Optional[float], max_queued: int, events: bool,
                 max_readers: int = DEFAULT_MAX_READERS) -> None:
        self.timeout_s = timeout_s
        self.max_readers = max_readers
        self.refused = 0  # answers of new readers that found the view full
        self.max_queued = max_queued
        self.wants_events = events
        self.lock = threading.Lock()  # taken by callbacks; never around a library call
        self.view: Dict[Key, _Entry] = {}
        self.events: "queue.SimpleQueue[Raw]" = queue.SimpleQueue()
        self.queued = 0
        self.dropped = 0
        self.news = 0  # readers added or changed so far
        self.error: Optional[BaseException] = None

    def _offer(self, raw: Tuple[int, int, Reader]) -> None:
        # Under self.lock.
        self.news += 1
        if not self.wants_events:
            return
        if self.queued >= self.max_queued:
            self.dropped += 1
            return
        self.queued += 1
        self.events.put(raw)

    def taken(self) -> None:
        with self.lock:
            self.queued -= 1

    def end(self) -> None:
        self.events.put(None)

    def fold(self, port_type: int, reader: Reader, now: float) -> None:
        """One answer of a worker of port_type: added when the view first sees
        the reader, changed when the port type's block differs."""
        pt = PortType(port_type)
        port = reader.wlan if pt.is_wlan else reader.lan
        settings = None if port is None else (port.ipv6 if pt.is_ipv6 else port.ipv4)
        if port is None or settings is None:
            return
        key = (reader.device_id, settings.interface)
        block = _Block(port.mac, settings, reader.reader_type)
        with self.lock:
            entry = self.view.get(key)
            kind: Optional[int]
            if entry is None:
                if len(self.view) >= self.max_readers:
                    self.refused += 1  # a flood of made-up ids cannot take the memory
                    return
                entry = _Entry(reader.device_id, reader.last_seen)
                self.view[key] = entry
                kind = _EVENT_NEW
            else:
                old = entry.blocks.get(port_type)
                kind = None if old is not None and old.same(block) else _EVENT_CHANGED
            entry.blocks[port_type] = block
            entry.last_seen = reader.last_seen
            if kind is not None:
                self._offer((kind, port_type, entry.reader()))

    def cleared(self, moment: float) -> None:
        """The library's list was emptied at ``moment``."""
        with self.lock:
            for entry in self.view.values():
                for block in entry.blocks.values():
                    if block.cleared is None:
                        block.cleared = moment

    def age(self, now: float) -> None:
        """Drops the blocks silent for the timeout (counted from the first
        emptying after their answer, so never too early); a reader without
        blocks is removed."""
        if self.timeout_s is None:
            return
        timeout = self.timeout_s
        with self.lock:
            for key in list(self.view):
                entry = self.view[key]
                stale = [t for t, b in entry.blocks.items() if b.cleared is not None and now - b.cleared > timeout]
                if not stale:
                    continue
                before = entry.reader()
                for t in stale:
                    del entry.blocks[t]
                if not entry.blocks:
                    del self.view[key]
                    self._offer((_EVENT_REMOVED, stale[0], before))
                else:
                    self._offer((_EVENT_CHANGED, stale[0], entry.reader()))

    def readers(self) -> List[Reader]:
        with self.lock:
            entries = sorted(self.view.items())
            return [entry.reader() for _key, entry in entries]


class _Pair:
    """One library worker: an interface address and one port type bit."""

    def __init__(self, key: int, interface: bytes, port_type: int) -> None:
        self.key = key
        self.interface = interface
        self.port_type = port_type
        self.subscribers: Tuple[Subscriber, ...] = ()  # replaced whole, read by callbacks without a lock


_control = threading.RLock()  # starts and stops of workers; never taken by a callback
_pairs: Dict[Tuple[bytes, int], _Pair] = {}
_by_key: Dict[int, _Pair] = {}
_keys = itertools.count(1)
# Set while the discovery callback runs on a library worker thread. A flag
# of the call rather than a set of thread ids: a worker's id is reused by the
# threads that come after it, a dispatcher among them.
_in_callback = threading.local()
_paused = 0  # reader_text calls that need the library's list as it is
_pause_lock = threading.Lock()
_keeper: Optional[threading.Thread] = None
_keeper_wake = threading.Event()
_inherited = False  # a forked child of a process whose workers ran


def _on_discovery(user_data: int, event: int, port_type: int, data: Optional[int]) -> None:
    """The discovery callback, on a library worker thread."""
    _in_callback.active = True
    try:
        pair = _by_key.get(user_data)
        if pair is None or not data or event == _EVENT_REMOVED:
            return  # the views age their readers themselves
        reader = Reader.from_record(ctypes.string_at(data, RECORD_SIZE))
        now = time.monotonic()
        for subscriber in pair.subscribers:
            try:
                subscriber.fold(port_type, reader, now)
            except BaseException as error:  # nothing may reach the library
                subscriber.error = subscriber.error or error
    except BaseException:
        pass
    finally:
        _in_callback.active = False


CALLBACK = _library.CALLBACK_TYPE(_on_discovery)
_CALLBACK_ADDRESS = ctypes.cast(CALLBACK, ctypes.c_void_p).value


def on_worker_thread() -> bool:
    return getattr(_in_callback, "active", False)


def attach(subscriber: Subscriber, interface: bytes, port_type: int, cycle_ms: int) -> None:
    """Subscribes to the worker of (interface, port type), starting it when
    none runs; a running one keeps its cycle. KalmoError when the library
    refuses the start."""
    global _inherited
    with _control:
        if _inherited:
            _library.load_private_copy()
            _inherited = False
        pair = _pairs.get((interface, port_type))
        if pair is None:
            pair = _Pair(next(_keys), interface, port_type)
            control = ControlRecord()
            control.callbackMode = CALLBACK_RECORD
            control.userData = pair.key
            control.cycleTime = cycle_ms
            control.timeout = _LIBRARY_TIMEOUT_MS
            control.callback = _CALLBACK_ADDRESS
            # Known before the start: the worker's first answers come at once.
            pair.subscribers = (subscriber,)
            _by_key[pair.key] = pair
            result = _library.library().discover(DISCOVER_START_WORKER, port_type, 0, interface, ctypes.byref(control))
            if result < 0:
                del _by_key[pair.key]
                raise _library.KalmoError(result, function="Watcher" if subscriber.wants_events else "discover")
            _pairs[(interface, port_type)] = pair
            _ensure_keeper()
            return
        pair.subscribers = pair.subscribers + (subscriber,)


def detach(subscriber: Subscriber, interface: bytes, port_type: int) -> None:
    """Unsubscribes; the last subscriber's leaving stops the worker (after which no callback comes)."""
    with _control:
        pair = _pairs.get((interface, port_type))
        if pair is None:
            return
        pair.subscribers = tuple(s for s in pair.subscribers if s is not subscriber)
        if pair.subscribers:
            return
        del _pairs[(interface, port_type)]
        _library.library().discover(DISCOVER_STOP_WORKER, port_type, 0, interface, None)
        _by_key.pop(pair.key, None)


def running() -> bool:
    return bool(_pairs)


def subscribers() -> Iterator[Subscriber]:
    seen: Set[int] = set()
    for pair in list(_pairs.values()):
        for subscriber in pair.subscribers:
            if id(subscriber) not in seen:
                seen.add(id(subscriber))
                yield subscriber


def _ensure_keeper() -> None:
    global _keeper
    if _keeper is None:
        _keeper_wake.clear()
        _keeper = threading.Thread(target=_keep, name="kalmo-list", daemon=True)
        _keeper.start()


def _keep() -> None:
    global _keeper
    while True:
        _keeper_wake.wait(CLEAR_EVERY_S)
        with _control:
            if not _pairs:
                # Under the lock that attach() holds: the next worker's start
                # sees no keeper and starts one.
                if _keeper is threading.current_thread():
                    _keeper = None
                return
            with _pause_lock:
                paused = _paused
            if not paused:
                _library.library().clear_reader_list()
                moment = time.monotonic()
                for subscriber in subscribers():
                    subscriber.cleared(moment)
        now = time.monotonic()
        for subscriber in subscribers():
            subscriber.age(now)


class paused_clearing:
    """Leaves the library's list as it is while the block runs (for its texts)."""

    def __enter__(self) -> None:
        global _paused
        with _pause_lock:
            _paused += 1

    def __exit__(self, *exc: object) -> None:
        global _paused
        with _pause_lock:
            _paused -= 1


def stop_all() -> None:
    """Stops every worker; at interpreter shutdown."""
    with _control:
        for (interface, port_type), pair in list(_pairs.items()):
            for subscriber in pair.subscribers:
                subscriber.end()
            pair.subscribers = ()
            try:
                _library.library().discover(DISCOVER_STOP_WORKER, port_type, 0, interface, None)
            except BaseException:
                pass
        _pairs.clear()
        _by_key.clear()
        _keeper_wake.set()


def _after_fork_in_child() -> None:
    # The child has none of the parent's worker threads, but its copy of the
    # library still lists their pairs as running: it gets a fresh copy of the
    # library before it starts a worker of its own.
    global _control, _pause_lock, _keeper, _inherited, _paused
    _inherited = _inherited or bool(_pairs)
    _pairs.clear()
    _by_key.clear()
    _in_callback.active = False
    _control = threading.RLock()
    _pause_lock = threading.Lock()
    _paused = 0
    _keeper = None


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_after_fork_in_child)


# A discovery's next worker starts once its answers have been quiet this long
# (or at the latest after the longest wait).
_QUIET_S = 0.04
_LONGEST_WAIT_S = 1.0


def next_start(subscriber: Subscriber) -> None:
    """Before a discovery starts its next worker: waits until the answers to
    those before have stopped coming for a moment, then empties the library's
    list. The list keeps one reader per device id and refuses the answers of
    a second reader with that id and another MAC while the first one holds
    it; so the first pass of each worker runs on a list that holds none of
    the readers heard before, and both readers are heard."""
    began = time.monotonic()
    seen, last = subscriber.news, began
    while True:
        time.sleep(0.01)
        now = time.monotonic()
        if subscriber.news != seen:
            seen, last = subscriber.news, now
        if now - last >= _QUIET_S or now - began >= _LONGEST_WAIT_S:
            break
    with _control:
        with _pause_lock:
            paused = _paused
        if paused or not _pairs:
            return
        _library.library().clear_reader_list()
        moment = time.monotonic()
        for other in subscribers():
            other.cleared(moment)


def wait_window(subscriber: Subscriber, window_s: float, done: Optional[Callable[[], bool]] = None) -> None:
    deadline = time.monotonic() + window_s
    while True:
        left = deadline - time.monotonic()
        if left <= 0 or (done is not None and done()):
            return
        time.sleep(min(left, 0.05))
