"""asyncio forms: AsyncWatcher and discover_async."""

from __future__ import annotations

import asyncio
import concurrent.futures
import functools
import ipaddress
from types import TracebackType
from typing import Iterable, List, Optional, Type, Union

from ._discovery import InterfaceArg, PortTypesArg, discover
from ._record import PortType, Reader
from ._watcher import DEFAULT_MAX_QUEUED, Event, Watcher

__all__ = ["AsyncWatcher", "discover_async"]


async def discover_async(
    interface: Union[None, InterfaceArg, Iterable[InterfaceArg]] = None,
    port_type: PortTypesArg = PortType.LAN_IPV4,
    window_ms: int = 3000,
    cycle_ms: int = 250,
) -> List[Reader]:
    """discover() without blocking the event loop (it waits in the loop's executor)."""
    loop = asyncio.get_running_loop()
    call = functools.partial(discover, interface, port_type, window_ms, cycle_ms)
    return await loop.run_in_executor(None, call)


class AsyncWatcher:
    """A Watcher for asyncio::

        async with kalmo.AsyncWatcher("192.168.10.1") as watcher:
            async for event in watcher:
                print(event.type.name, event.reader.device_id)

    The workers start on ``async with`` (or ``await watcher.start()``) and
    stop at its end (or ``await watcher.close()``), without blocking the
    loop. Events wait in the Watcher's bounded queue (``max_queued``,
    ``dropped``) until the loop takes them; iteration ends once the watcher
    is closed. The arguments are those of Watcher.
    """

    def __init__(
        self,
        interface: Union[str, ipaddress.IPv4Address],
        port_type: Union[PortType, int] = PortType.LAN_IPV4,
        cycle_ms: int = 1000,
        timeout_ms: int = 3000,
        max_queued: int = DEFAULT_MAX_QUEUED,
    ) -> None:
        self._arguments = (interface, port_type, cycle_ms, timeout_ms)
        self._max_queued = max_queued
        self._watcher: Optional[Watcher] = None
        self._loop: Optional[asyncio.AbstractEventLoop] = None
        self._queue: "Optional[asyncio.Queue[Optional[Event]]]" = None
        self._closing = False

    @property
    def watcher(self) -> Optional[Watcher]:
        """The Watcher underneath, once started (readers(), dropped, running ...)."""
        return self._watcher

    def readers(self) -> List[Reader]:
        """The readers this watcher sees now."""
        return self._watcher.readers() if self._watcher is not None else []

    async def start(self) -> None:
        """Starts the workers (KalmoError, ValueError as Watcher does)."""
        if self._watcher is not None:
            return
        self._loop = asyncio.get_running_loop()
        self._queue = asyncio.Queue(maxsize=1)
        interface, port_type, cycle_ms, timeout_ms = self._arguments
        self._watcher = Watcher(interface, port_type, cycle_ms, timeout_ms, on_event=self._hand,
                                max_queued=self._max_queued)

    def _hand(self, event: Event) -> None:
        # On the Watcher's thread: waits until the loop has room, so that the
        # Watcher's bounded queue is what fills when the loop falls behind.
        loop, target = self._loop, self._queue
        assert loop is not None and target is not None
        future = asyncio.run_coroutine_threadsafe(target.put(event), loop)
        while not self._closing:
            try:
                future.result(timeout=0.1)
                return
            except concurrent.futures.TimeoutError:
                continue
            except (concurrent.futures.CancelledError, RuntimeError):
                return  # the loop is gone
        future.cancel()

    async def close(self) -> None:
        """Stops the workers; iteration ends."""
        watcher = self._watcher
        if watcher is None or self._closing:
            return
        self._closing = True
        loop = asyncio.get_running_loop()
        await loop.run_in_executor(None, watcher.stop)
        assert self._queue is not None
        while True:
            try:
                self._queue.get_nowait()
            except asyncio.QueueEmpty:
                break
        self._queue.put_nowait(None)

    def __aiter__(self) -> "AsyncWatcher":
        return self

    async def __anext__(self) -> Event:
        if self._watcher is None:
            await self.start()
        assert self._queue is not None
        event = await self._queue.get()
        if event is None:
            self._queue.put_nowait(None)
            raise StopAsyncIteration
        return event

    async def __aenter__(self) -> "AsyncWatcher":
        await self.start()
        return self

    async def __aexit__(
        self,
        exc_type: Optional[Type[BaseException]],
        exc: Optional[BaseException],
        traceback: Optional[TracebackType],
    ) -> None:
        await self.close()

    def __repr__(self) -> str:
        return f"<kalmo.AsyncWatcher {self._watcher!r}>"


