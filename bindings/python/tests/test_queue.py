"""A Watcher's event queue in-process, no sockets and no workers: the
callback's side of it, as a library worker thread would call it."""

from __future__ import annotations

from typing import Any, List, Tuple

import pytest

import kalmo
from kalmo import Port, Reader, Settings, _hub


def answer(device_id: int, port: int = 50000) -> Reader:
    return Reader(device_id=device_id, lan=Port(mac="02:00:00:00:00:01",
                                                ipv4=Settings(address="10.77.0.9", port=port, interface="10.77.0.1")))


def test_a_full_queue_drops_and_counts_and_takes_again_once_read() -> None:
    subscriber = _hub.Subscriber(None, 3, events=True)
    for device_id in range(1, 11):
        subscriber.fold(1, answer(device_id), 0.0)
    assert subscriber.events.qsize() == 3
    assert subscriber.dropped == 7
    assert len(subscriber.readers()) == 10  # the view holds every reader all the same
    subscriber.events.get_nowait()
    subscriber.taken()
    subscriber.fold(1, answer(4, port=1), 0.0)  # room for one again
    subscriber.fold(1, answer(5, port=1), 0.0)
    assert subscriber.events.qsize() == 3
    assert subscriber.dropped == 8
    subscriber.end()  # the end mark always gets in
    assert subscriber.events.qsize() == 4


def test_a_view_ages_each_port_types_settings_and_then_the_reader() -> None:
    """Silence counts from the first emptying of the library's list after an
    answer: until then the reader may have answered unseen."""
    subscriber = _hub.Subscriber(1.0, 100, events=True)
    subscriber.fold(1, answer(1), 0.0)
    subscriber.age(5.0)  # never emptied since: it may still be answering
    assert len(subscriber.readers()) == 1
    subscriber.cleared(5.0)
    v6 = Reader(device_id=1, lan=Port(mac="02:00:00:00:00:01", ipv6=Settings(address="FE80::1", interface="10.77.0.1")))
    subscriber.fold(4, v6, 5.5)
    subscriber.age(6.0)  # 1.0 s after the emptying: not yet
    subscriber.cleared(6.0)
    subscriber.age(6.1)  # the IPv4 settings: silent since 5.0
    subscriber.age(7.1)  # the IPv6 settings: silent since 6.0
    kinds: List[Tuple[int, int]] = []
    while not subscriber.events.empty():
        raw = subscriber.events.get_nowait()
        assert raw is not None
        kinds.append((raw[0], raw[1]))
    assert kinds == [(1, 1), (3, 4), (3, 1), (2, 4)]
    assert subscriber.readers() == []


@pytest.mark.parametrize("value, error", [(0, ValueError), (-5, ValueError), (2.0, TypeError), (True, TypeError)])
def test_max_queued_is_checked_before_any_worker_starts(value: Any, error: type) -> None:
    with pytest.raises(error):
        kalmo.Watcher("127.0.0.1", max_queued=value)


def test_a_full_view_refuses_new_readers_and_keeps_taking_its_own() -> None:
    subscriber = _hub.Subscriber(None, 100, events=True, max_readers=3)
    for device_id in range(1, 6):
        subscriber.fold(1, answer(device_id), 0.0)
    assert [r.device_id for r in subscriber.readers()] == [1, 2, 3]
    assert subscriber.refused == 2
    subscriber.fold(1, answer(2, port=1), 0.0)  # a reader it holds still changes
    assert subscriber.events.qsize() == 4
