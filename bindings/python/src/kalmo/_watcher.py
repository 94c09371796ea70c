"""Background discovery: a Watcher follows the readers of one local interface.

Each Watcher has its own view of the readers (see _hub): it reports every
reader as added when it first hears it, whatever other Watchers or
discoveries of the process do, and ages its readers itself.
"""

from __future__ import annotations

import atexit
import enum
import ipaddress
import logging
import os
import queue
import threading
import warnings
from dataclasses import dataclass
from types import TracebackType
from typing import Callable, Iterator, List, Optional, Tuple, Type, Union, cast

from . import _hub, _library
from ._interfaces import resolve
from ._record import PortType, Reader, SinglePortType

__all__ = ["EventType", "Event", "Watcher"]

log = logging.getLogger("kalmo")


class EventType(enum.IntEnum):
    """What happened to a reader: the library's event numbers."""

    ADDED = 1
    REMOVED = 2
    CHANGED = 3


@dataclass(frozen=True)
class Event:
    """One change of a Watcher's view of the readers.

    ``reader`` is the reader as added, as it is after the change, or as it
    was when it was removed; ``port_type`` is that of the answer (or of the
    settings that aged out).
    """

    type: EventType
    reader: Reader
    port_type: SinglePortType


#: As many events as the library's default limit of readers.
DEFAULT_MAX_QUEUED = 65536


def _bits(port_type: int) -> List[int]:
    """One worker per port type bit; anything else goes to the library whole,
    which refuses it with its own code."""
    if port_type == 0 or port_type & ~0xF:
        return [port_type]
    return [bit for bit in (1, 2, 4, 8) if port_type & bit]


def port_type_value(port_type: Union[PortType, int]) -> int:
    if isinstance(port_type, bool) or not isinstance(port_type, int):
        raise TypeError(f"port_type must be a PortType, not {type(port_type).__name__}")
    if not 0 <= port_type < 2**32:
        raise ValueError(f"port_type {port_type} is no 32-bit value")
    return int(port_type)


def _milliseconds(value: int, what: str) -> int:
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError(f"{what} must be an int, not {type(value).__name__}")
    if not 0 <= value < 2**32:
        raise ValueError(f"{what} {value} is not a number of milliseconds from 0 to 4294967295")
    return value


class _State:
    """What the dispatcher, the finalizer and the shutdown reach: everything
    but the Watcher itself, so that a Watcher nobody keeps can be collected."""

    def __init__(self, subscriber: _hub.Subscriber, interface: bytes, bits: List[int]) -> None:
        self.subscriber = subscriber
        self.interface = interface
        self.bits = bits
        self.attached: List[int] = []
        self.stopped = False
        self.lock = threading.Lock()
        self.dispatcher: Optional[threading.Thread] = None
        self.error: Optional[BaseException] = None  # raised by on_event, kept until raised
        self.raised = False

    def stop(self) -> None:
        with self.lock:
            if self.stopped:
                return
            self.stopped = True
            attached, self.attached = self.attached, []
        for bit in attached:
            _hub.detach(self.subscriber, self.interface, bit)
        self.subscriber.end()


_live: "set[_State]" = set()
_live_lock = threading.Lock()


class Watcher:
    """Background discovery on one local interface, as a context manager.

    ::

        with kalmo.Watcher("192.168.10.1", kalmo.PortType.LAN_IPV4) as watcher:
            for event in watcher.events(timeout=30):
                print(event.type.name, event.reader.device_id)

    ``interface`` is the IPv4 address or the name of a local interface
    (ValueError for any other). The library runs one worker per port type bit
    of ``port_type``, asking every ``cycle_ms`` (a worker that another
    Watcher or discovery of the process already runs is shared, with its
    cycle). The Watcher reports every reader as ADDED when it first hears it,
    CHANGED when an answer differs, REMOVED when it was silent for
    ``timeout_ms``. ``readers()`` is its own view; no other Watcher or
    discovery changes it.

    Without ``on_event`` the events wait in a queue for ``events()``. With
    it, a thread of the Watcher calls ``on_event(event)`` for each. An
    exception raised there is logged (logger "kalmo"), kept in ``error``, and
    stops the Watcher (``running`` turns False); ``stop()`` and the end of the
    ``with`` block raise it.

    At most ``max_queued`` events wait; further ones are dropped and counted
    in ``dropped``. ``stop()`` (``close()``) returns promptly: events not yet
    handed out are dropped. A Watcher that is garbage-collected while it runs
    is stopped, with a ResourceWarning.

    Raises KalmoError: -1451 for a port type that the library refuses.
    """

    def __init__(
        self,
        interface: Union[str, ipaddress.IPv4Address],
        port_type: Union[PortType, int] = PortType.LAN_IPV4,
        cycle_ms: int = 1000,
        timeout_ms: int = 3000,
        on_event: Optional[Callable[[Event], object]] = None,
        max_queued: int = DEFAULT_MAX_QUEUED,
    ) -> None:
        self._state: Optional[_State] = None
        local = resolve(interface)
        value = port_type_value(port_type)
        self._interface = str(local.address)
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
        subscriber = _hub.Subscriber(self._timeout_ms / 1000.0, max_queued, events=True)
        state = _State(subscriber, self._interface.encode("ascii"), _bits(value))
        if on_event is not None:
            thread = threading.Thread(target=_dispatch, args=(state, on_event),
                                      name=f"kalmo-events-{self._interface}", daemon=True)
            thread.start()
            state.dispatcher = thread
        try:
            for bit in state.bits:
                _hub.attach(subscriber, state.interface, bit, self._cycle_ms)
                state.attached.append(bit)
        except BaseException:
            state.stop()
            raise
        self._state = state
        with _live_lock:
            _live.add(state)

    # ---- what users read -------------------------------------------------

    @property
    def interface(self) -> str:
        """The local interface address the workers ask on."""
        return self._interface

    @property
    def port_type(self) -> PortType:
        """The port types asked, one worker each."""
        return PortType(self._port_type)

    @property
    def cycle_ms(self) -> int:
        """The pause between the workers' requests, as asked."""
        return self._cycle_ms

    @property
    def timeout_ms(self) -> int:
        """How long a reader may stay silent before it is removed."""
        return self._timeout_ms

    @property
    def max_queued(self) -> int:
        """The most events that wait to be handed out."""
        return self._live_state().subscriber.max_queued

    @property
    def dropped(self) -> int:
        """Events dropped so far because max_queued events were waiting."""
        subscriber = self._live_state().subscriber
        with subscriber.lock:
            return subscriber.dropped

    @property
    def refused_readers(self) -> int:
        """Answers of new readers refused because the view held 65536 readers."""
        subscriber = self._live_state().subscriber
        with subscriber.lock:
            return subscriber.refused

    @property
    def running(self) -> bool:
        """True until the Watcher is stopped (by stop(), or by a failed on_event)."""
        return self._state is not None and not self._state.stopped

    @property
    def error(self) -> Optional[BaseException]:
        """The exception that on_event raised, if any (it stopped the Watcher)."""
        return self._state.error if self._state is not None else None

    def readers(self) -> List[Reader]:
        """The readers this Watcher sees now, by device id and interface."""
        return self._live_state().subscriber.readers()

    def _live_state(self) -> _State:
        if self._state is None:
            raise RuntimeError("kalmo: this Watcher did not start")
        return self._state

    def __repr__(self) -> str:
        state = "running" if self.running else "stopped"
        return f"<kalmo.Watcher {self._interface} {self.port_type!r} {state}>"

    # ---- events ------------------------------------------------------------

    def events(self, timeout: Optional[float] = None) -> Iterator[Event]:
        """Iterates the events as they come.

        ``timeout``: seconds to wait for the next event; when that passes
        without one, the iteration ends (None waits as long as the Watcher
        runs). The iteration also ends when the Watcher has stopped.
        """
        if self._on_event is not None:
            raise RuntimeError("this Watcher hands its events to on_event")
        if timeout is not None and timeout < 0:
            raise ValueError("timeout must not be negative")
        return _iterate(self._live_state(), timeout)

    # ---- stopping ------------------------------------------------------------

    def stop(self) -> None:
        """Stops the workers (unless other Watchers share them) and the
        deliveries; returns once no callback can come for this Watcher and
        on_event is not running. Raises the exception kept from on_event, once.

        Not from the library's worker thread (a finalizer run by a callback):
        a worker cannot wait for its own end.
        """
        error = self._stop()
        if error is not None:
            raise error

    close = stop

    def _stop(self) -> Optional[BaseException]:
        state = self._state
        if state is None:
            return None
        if _hub.on_worker_thread():
            raise RuntimeError("kalmo: a Watcher cannot be stopped from the library's worker thread")
        state.stop()
        with _live_lock:
            _live.discard(state)
        dispatcher = state.dispatcher
        if dispatcher is not None and dispatcher is not threading.current_thread():
            dispatcher.join()
        if state.error is not None and not state.raised:
            state.raised = True
            return state.error
        return None

    def __enter__(self) -> "Watcher":
        return self

    def __exit__(
        self,
        exc_type: Optional[Type[BaseException]],
        exc: Optional[BaseException],
        traceback: Optional[TracebackType],
    ) -> None:
        kept = self._stop()  # a Ctrl-C during the stop goes on as itself
        if kept is None:
            return
        if exc is None:
            raise kept
        # The block's own exception goes on; the handler's, logged already, is noted on it.
        note = getattr(exc, "add_note", None)
        if note is not None:
            note(f"kalmo.Watcher: on_event also raised {kept!r}")
        exc.__context__ = exc.__context__ or kept

    def __del__(self) -> None:
        state = getattr(self, "_state", None)
        if state is None or state.stopped:
            return
        warnings.warn(f"kalmo.Watcher on {self._interface} was never stopped; stopping it now",
                      ResourceWarning, stacklevel=2)
        with _live_lock:
            _live.discard(state)
        if _hub.on_worker_thread():
            threading.Thread(target=state.stop, daemon=True).start()
        else:
            state.stop()


def _to_event(raw: Tuple[int, int, Reader]) -> Event:
    event, port_type, reader = raw
    return Event(type=EventType(event), reader=reader, port_type=cast(SinglePortType, PortType(port_type)))


def _iterate(state: _State, timeout: Optional[float]) -> Iterator[Event]:
    subscriber = state.subscriber
    while True:
        if state.stopped:
            return
        try:
            raw = subscriber.events.get(timeout=timeout)
        except queue.Empty:
            return
        if raw is None:
            subscriber.events.put(None)  # for every other iteration, now and later
            return
        subscriber.taken()
        yield _to_event(raw)


def _dispatch(state: _State, on_event: Callable[[Event], object]) -> None:
    subscriber = state.subscriber
    while True:
        raw = subscriber.events.get()
        if raw is None or state.stopped:
            return
        subscriber.taken()
        try:
            on_event(_to_event(raw))
        except BaseException as error:
            state.error = error
            log.error("on_event of the Watcher on %s raised; the Watcher stops", state.interface.decode(),
                      exc_info=error)
            state.stop()
            return


def _stop_all() -> None:
    """Stops every Watcher still running; at interpreter shutdown."""
    with _live_lock:
        running = list(_live)
        _live.clear()
    for state in running:
        try:
            state.stop()
        except BaseException:
            pass
    _hub.stop_all()
    for state in running:
        dispatcher = state.dispatcher
        if dispatcher is not None and dispatcher is not threading.current_thread():
            dispatcher.join(timeout=1.0)
        if state.error is not None and not state.raised:
            log.error("on_event of a Watcher raised, and the error was never taken from stop()",
                      exc_info=state.error)


def _forget_in_child() -> None:
    # A forked child has none of the parent's workers or dispatchers; a lock
    # that a parent's thread held at the fork would never be released.
    global _live_lock
    _live.clear()
    _live_lock = threading.Lock()


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_forget_in_child)

_library._busy_check = _hub.running
# Before Python waits for its other threads (so that their events() loops
# end), and again at exit for Watchers started after that.
_register_early = getattr(threading, "_register_atexit", None)
if _register_early is not None:
    _register_early(_stop_all)
atexit.register(_stop_all)
