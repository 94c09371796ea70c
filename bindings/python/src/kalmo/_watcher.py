"""Background workers: the library's discovery callback, delivered to Python.

The library calls its discovery callback on a worker thread of its own while
it holds its reader-list lock. So the callback here does as little as it can:
it copies the record (valid only during the call) into a queue and returns.
It never raises into the library and never waits for Python code of the
user: events reach the user from that queue, through Watcher.events() or a
dispatcher thread that calls on_event. The queue holds at most max_queued
events: past that the callback drops them and counts them, so that a flood of
readers, or a consumer that stopped reading, cannot take the process's memory.

One callback object serves every Watcher and lives as long as the module;
userData names the Watcher. Workers are stopped (mode 3) when a Watcher stops,
and at interpreter shutdown for every Watcher still running, before Python
stops running code, since a callback after that would find no interpreter.
"""

from __future__ import annotations

import atexit
import ctypes
import enum
import itertools
import os
import queue
import threading
from dataclasses import dataclass
from types import TracebackType
from typing import Any, Callable, Dict, Iterator, List, Optional, Set, Tuple, Type, Union

from . import _library
from ._discovery import interface_bytes, port_type_value
from ._layout import CALLBACK_RECORD, DISCOVER_START_WORKER, DISCOVER_STOP_WORKER, RECORD_SIZE, ControlRecord
from ._record import PortType, Reader

__all__ = ["EventType", "Event", "Watcher"]


class EventType(enum.IntEnum):
    """What happened to a reader: the library's event numbers."""

    ADDED = 1
    REMOVED = 2
    CHANGED = 3


@dataclass(frozen=True)
class Event:
    """One change of the reader list that a worker saw.

    ``reader`` is the reader as added, as it is after the change, or as it
    was when a worker's aging removed it; ``port_type`` is the worker's.
    """

    type: EventType
    reader: Reader
    port_type: PortType


# What the callback queues: (event, port type, record bytes or None).
_Raw = Tuple[int, int, Optional[bytes]]
_END = None  # queued once the workers have stopped

# As many events as the library's default limit of readers: a full list's
# first burst of events fits.
DEFAULT_MAX_QUEUED = 65536


class _Workers:
    """The workers of one Watcher: what the callback and the shutdown reach."""

    def __init__(self, lib: _library.Library, interface: bytes, max_queued: int = DEFAULT_MAX_QUEUED) -> None:
        self.lib = lib
        self.interface = interface
        self.max_queued = max_queued
        self.dropped = 0
        self.queue_lock = threading.Lock()  # held by callbacks only, for the count and the bound
        self.started: List[int] = []
        self.stopped = False
        self.lock = threading.Lock()
        self.events: "queue.SimpleQueue[Optional[_Raw]]" = queue.SimpleQueue()
        self.worker_threads: Set[int] = set()
        self.error: Optional[BaseException] = None
        self.error_lock = threading.Lock()  # held only to swap the kept error
        self.dispatcher: Optional[threading.Thread] = None

    def keep(self, error: BaseException) -> None:
        with self.error_lock:
            if self.error is None:
                self.error = error

    def take_error(self) -> Optional[BaseException]:
        with self.error_lock:
            error, self.error = self.error, None
        return error

    def offer(self, raw: _Raw) -> None:
        """Queues one event, or drops and counts it when the queue is full."""
        with self.queue_lock:
            if self.events.qsize() >= self.max_queued:
                self.dropped += 1
                return
            self.events.put(raw)

    def stop(self) -> None:
        """Mode 3 for every started worker; after it no callback comes."""
        with self.lock:
            if self.stopped:
                return
            self.stopped = True
            while self.started:
                # Always 0: the call stops the worker if it runs, then removes its readers.
                self.lib.discover(DISCOVER_STOP_WORKER, self.started.pop(), 0, self.interface, None)
            self.events.put(_END)


_registry: Dict[int, _Workers] = {}
_registry_lock = threading.Lock()
_keys = itertools.count(1)


def _on_discovery(user_data: int, event: int, port_type: int, data: Optional[int]) -> None:
    """The discovery callback, on a library worker thread: copy, queue, return."""
    workers = None
    try:
        workers = _registry.get(user_data)
        if workers is None:
            return
        workers.worker_threads.add(threading.get_ident())
        record = ctypes.string_at(data, RECORD_SIZE) if data else None
        workers.offer((event, port_type, record))
    except BaseException as error:  # nothing may reach the library
        try:
            if workers is not None:
                workers.keep(error)
        except BaseException:
            pass


_CALLBACK = _library.CALLBACK_TYPE(_on_discovery)
_CALLBACK_ADDRESS = ctypes.cast(_CALLBACK, ctypes.c_void_p).value


def _to_event(raw: _Raw) -> Event:
    event, port_type, record = raw
    if record is None:
        raise RuntimeError(f"kalmo: the library reported event {event} without a reader record")
    return Event(type=EventType(event), reader=Reader.from_record(record), port_type=PortType(port_type))


def _bits(port_type: int) -> List[int]:
    """One worker per port type bit; anything else goes to the library whole,
    which refuses it with its own code."""
    if port_type == 0 or port_type & ~0xF:
        return [port_type]
    return [bit for bit in (1, 2, 4, 8) if port_type & bit]


def _milliseconds(value: int, what: str) -> int:
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError(f"{what} must be an int, not {type(value).__name__}")
    if not 0 <= value < 2**32:
        raise ValueError(f"{what} {value} is not a number of milliseconds from 0 to 4294967295")
    return value


class Watcher:
    """Background discovery on one local interface, as a context manager.

    ::

        with kalmo.Watcher("192.168.10.1", kalmo.PortType.LAN_IPV4) as watcher:
            for event in watcher.events(timeout=30):
                print(event.type.name, event.reader.device_id)

    The library runs one worker per port type bit of ``port_type``: every
    ``cycle_ms`` it asks again and reports new and changed readers; a reader
    silent for ``timeout_ms`` (whole seconds count) is removed. The workers
    start here; leaving the ``with`` block, ``stop()`` or the end of the
    interpreter stops them and removes their readers from the library's list.

    Without ``on_event`` the events wait in a thread-safe queue for
    ``events()``. With it, a thread of the Watcher calls ``on_event(event)``
    for each; the first exception it raises is kept, ends the deliveries and
    is raised from ``stop()`` (or the ``with`` block's end).

    At most ``max_queued`` events wait, for ``events()`` or ``on_event``;
    further ones are dropped, and ``dropped`` counts them.

    Raises KalmoError: -1451 for an interface address or a port type that the
    library refuses, -1480 when a worker of the same interface and port type
    already runs in this process.
    """

    def __init__(
        self,
        interface: str,
        port_type: Union[PortType, int] = PortType.LAN_IPV4,
        cycle_ms: int = 1000,
        timeout_ms: int = 3000,
        on_event: Optional[Callable[[Event], object]] = None,
        max_queued: int = DEFAULT_MAX_QUEUED,
    ) -> None:
        raw_interface = interface_bytes(interface)
        value = port_type_value(port_type)
        self._interface = interface
        self._port_type = value
        self._cycle_ms = _milliseconds(cycle_ms, "cycle_ms")
        self._timeout_ms = _milliseconds(timeout_ms, "timeout_ms")
        if on_event is not None and not callable(on_event):
            raise TypeError("on_event must be callable")
        if isinstance(max_queued, bool) or not isinstance(max_queued, int):
            raise TypeError(f"max_queued must be an int, not {type(max_queued).__name__}")
        if max_queued < 1:
            raise ValueError(f"max_queued {max_queued} is not a number of events from 1 up")
        self._on_event = on_event
        self._workers = _Workers(_library.library(), raw_interface, max_queued)
        self._key = next(_keys)

        control = ControlRecord()
        control.callbackMode = CALLBACK_RECORD
        control.userData = self._key
        control.cycleTime = self._cycle_ms
        control.timeout = self._timeout_ms
        control.callback = _CALLBACK_ADDRESS

        # The dispatcher first: once a worker runs, nothing may fail unnoticed.
        if on_event is not None:
            thread = threading.Thread(
                target=self._dispatch, args=(on_event,), name=f"kalmo-events-{interface}", daemon=True
            )
            thread.start()
            self._workers.dispatcher = thread
        with _registry_lock:
            _registry[self._key] = self._workers
        try:
            for bit in _bits(value):
                result = self._workers.lib.discover(DISCOVER_START_WORKER, bit, 0, raw_interface, ctypes.byref(control))
                _library.check(result, "Watcher")
                self._workers.started.append(bit)
        except BaseException:
            self._workers.stop()  # the ones that started, and the dispatcher
            with _registry_lock:
                _registry.pop(self._key, None)
            raise

    # ---- what users read -------------------------------------------------

    @property
    def interface(self) -> str:
        return self._interface

    @property
    def port_type(self) -> PortType:
        return PortType(self._port_type)

    @property
    def cycle_ms(self) -> int:
        return self._cycle_ms

    @property
    def timeout_ms(self) -> int:
        return self._timeout_ms

    @property
    def max_queued(self) -> int:
        return self._workers.max_queued

    @property
    def dropped(self) -> int:
        """Events dropped so far because max_queued events were waiting."""
        with self._workers.queue_lock:
            return self._workers.dropped

    @property
    def running(self) -> bool:
        """True until the Watcher is stopped."""
        return not self._workers.stopped

    def __repr__(self) -> str:
        state = "running" if self.running else "stopped"
        return f"<kalmo.Watcher {self._interface} {self.port_type!r} {state}>"

    # ---- events ------------------------------------------------------------

    def events(self, timeout: Optional[float] = None) -> Iterator[Event]:
        """Iterates the events as they come.

        ``timeout``: seconds to wait for the next event; when that passes
        without one, the iteration ends (None waits as long as the Watcher
        runs). The iteration also ends when the Watcher has stopped and every
        queued event has been taken. An error kept from the delivery is
        raised from the next step of the iteration.
        """
        if self._on_event is not None:
            raise RuntimeError("this Watcher hands its events to on_event")
        if timeout is not None and timeout < 0:
            raise ValueError("timeout must not be negative")
        return self._iterate(timeout)

    def _iterate(self, timeout: Optional[float]) -> Iterator[Event]:
        events = self._workers.events
        while True:
            self._raise_kept()
            try:
                raw = events.get(timeout=timeout)
            except queue.Empty:
                return
            if raw is _END:
                events.put(_END)  # for every other iteration, now and later
                self._raise_kept()
                return
            yield _to_event(raw)

    def _dispatch(self, on_event: Callable[[Event], object]) -> None:
        workers = self._workers
        while True:
            raw = workers.events.get()
            if raw is _END:
                return
            if workers.error is not None:
                continue  # a handler that failed gets no further events
            try:
                on_event(_to_event(raw))
            except BaseException as error:
                workers.keep(error)

    def _raise_kept(self) -> None:
        error = self._workers.take_error()
        if error is not None:
            raise error

    # ---- stopping ------------------------------------------------------------

    def stop(self) -> None:
        """Stops the workers (their readers leave the library's list) and waits
        until no callback can come; then on_event gets the events that were
        still queued. Raises the exception kept from on_event, if any.
        Calling it again does nothing more.

        Not from the library's worker thread (a finalizer run by a callback):
        a worker cannot wait for its own end.
        """
        if threading.get_ident() in self._workers.worker_threads:
            raise RuntimeError("kalmo: a Watcher cannot be stopped from the library's worker thread")
        self._workers.stop()
        with _registry_lock:
            _registry.pop(self._key, None)
        dispatcher = self._workers.dispatcher
        if dispatcher is not None and dispatcher is not threading.current_thread():
            dispatcher.join()
        self._raise_kept()

    def __enter__(self) -> "Watcher":
        return self

    def __exit__(
        self,
        exc_type: Optional[Type[BaseException]],
        exc: Optional[BaseException],
        traceback: Optional[TracebackType],
    ) -> None:
        try:
            self.stop()
        except BaseException as kept:
            if exc is None:
                raise
            # The block's own exception goes on; the handler's is noted on it.
            note = getattr(exc, "add_note", None)
            if note is not None:
                note(f"kalmo.Watcher: on_event also raised {kept!r}")


def _running() -> bool:
    return bool(_registry)


def _stop_all() -> None:
    """Stops every worker still running; at interpreter shutdown."""
    with _registry_lock:
        running = list(_registry.values())
        _registry.clear()
    for workers in running:
        try:
            workers.stop()
        except BaseException:
            pass
    for workers in running:
        dispatcher = workers.dispatcher
        if dispatcher is not None and dispatcher is not threading.current_thread():
            dispatcher.join(timeout=1.0)  # let it hand out what was queued


def _forget_in_child() -> None:
    # A forked child has none of the parent's worker threads to stop.
    _registry.clear()


_library._busy_check = _running
# Before Python waits for its other threads (so that their events() loops
# end), and again at exit for Watchers started after that.
_register_early: Any = getattr(threading, "_register_atexit", None)
if _register_early is not None:
    _register_early(_stop_all)
atexit.register(_stop_all)
if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_forget_in_child)
