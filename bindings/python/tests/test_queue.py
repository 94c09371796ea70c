"""The Watcher's event queue in-process, no sockets and no workers: the
callback's side of it, as a library worker thread would call it."""

from __future__ import annotations

import ctypes
from typing import Any, cast

import pytest

import kalmo
from kalmo import _watcher
from kalmo._layout import RECORD_SIZE


def test_a_full_queue_drops_and_counts_and_takes_again_once_read() -> None:
    workers = _watcher._Workers(cast(Any, None), b"127.0.0.1", max_queued=3)
    key = -1  # no Watcher's key: they count up from 1
    _watcher._registry[key] = workers
    record = ctypes.create_string_buffer(RECORD_SIZE)
    address = ctypes.addressof(record)
    try:
        for _ in range(10):
            _watcher._on_discovery(key, 1, 1, address)
        assert workers.events.qsize() == 3
        assert workers.dropped == 7
        workers.events.get_nowait()
        _watcher._on_discovery(key, 3, 1, address)  # room for one again
        _watcher._on_discovery(key, 3, 1, address)
        assert workers.events.qsize() == 3
        assert workers.dropped == 8
        workers.stop()  # the end mark always gets in
        assert workers.events.qsize() == 4
    finally:
        _watcher._registry.pop(key, None)


@pytest.mark.parametrize("value, error", [(0, ValueError), (-5, ValueError), (2.0, TypeError), (True, TypeError)])
def test_max_queued_is_checked_before_any_worker_starts(value: Any, error: type) -> None:
    with pytest.raises(error):
        kalmo.Watcher("127.0.0.1", max_queued=value)
