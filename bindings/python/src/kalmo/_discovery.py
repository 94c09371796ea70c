"""One-shot discovery, the reader list, and the network setup of a reader."""

from __future__ import annotations

import ctypes
import dataclasses
import ipaddress
import threading
import time
from typing import Any, Dict, Iterable, List, Optional, Tuple, Union

from . import _checks, _hub, _library
from ._checks import AddressValue
from ._interfaces import Interface, default_interfaces, interfaces, resolve, unlisted
from ._layout import (
    FIELD_DEVICE_ID,
    FIELD_GATEWAY,
    FIELD_IP_ADDRESS,
    FIELD_MAC_ADDRESS,
    FIELD_PORT_NUMBER,
    FIELD_SUBNET_MASK,
    FIELD_TEXT1,
    STATE_DHCP,
    STATE_ENABLED,
)
from ._record import Port, PortType, Reader, TextFormat, item_of
from ._watcher import _bits, _milliseconds, port_type_value

__all__ = ["discover", "readers", "clear_readers", "reader_text", "setup", "SetupRefused"]

_NOT_IN_LIST = -1
_LAST_ID = 0xFFFFFFFF

InterfaceArg = Union[str, ipaddress.IPv4Address]
PortTypesArg = Union[PortType, int, Iterable[Union[PortType, int]]]

# The latest results of each discovery's (interface, port type): what setup()
# compares a new address with, besides the running Watchers' views.
_recent: Dict[Tuple[str, int], List[Reader]] = {}
_recent_lock = threading.Lock()


def interface_bytes(interface: str, what: str = "interface") -> bytes:
    """A text as the library takes it."""
    if not isinstance(interface, str):
        raise TypeError(f"{what} must be a str, not {type(interface).__name__}")
    raw = interface.encode("utf-8")
    if b"\0" in raw:
        raise ValueError(f"{what} holds a NUL character")
    return raw


def _port_type_bits(port_types: PortTypesArg) -> List[int]:
    if isinstance(port_types, int):
        values = [port_type_value(port_types)]
    else:
        values = [port_type_value(p) for p in port_types]
    bits: List[int] = []
    for value in values:
        for bit in _bits(value):
            if bit not in bits:
                bits.append(bit)
    return sorted(bits) or [0]


def _interfaces_of(interface: Union[None, InterfaceArg, Iterable[InterfaceArg]]) -> List[Interface]:
    try:
        found = interfaces()
    except OSError:
        return _unlisted_interfaces(interface)
    if interface is None:
        usable = default_interfaces(found)
        if not usable:
            raise ValueError("no IPv4 interface is up (loopback aside); name one")
        return usable
    given: List[InterfaceArg] = (
        [interface] if isinstance(interface, (str, ipaddress.IPv4Address)) else list(interface))
    chosen: List[Interface] = []
    for item in given:
        local = resolve(item, found)
        if all(c.address != local.address for c in chosen):
            chosen.append(local)
    if not chosen:
        raise ValueError("no interface given")
    return chosen


def discover(
    interface: Union[None, InterfaceArg, Iterable[InterfaceArg]] = None,
    port_type: PortTypesArg = PortType.LAN_IPV4,
    window_ms: int = 3000,
    cycle_ms: int = 250,
) -> List[Reader]:
    """Asks for readers for ``window_ms`` and returns those that answered.

    ``interface``: the IPv4 address or name of a local interface, several of
    them, or None for every interface that is up, multicast-capable and not
    the loopback; ValueError for an address that is not local. ``port_type``:
    one PortType, a combination of them, or several; one worker runs for each
    (interface, port type), asking every ``cycle_ms``, each started once the
    answers to the one before have stopped for a moment. (For
    the IPv6 port types too the request leaves by the IPv4 interface.)

    Returns the readers in ascending device id (then interface): one Reader
    per device id and interface, with the settings of every port type asked.
    The result is this call's own: no Watcher and no other discovery changes
    it, and it changes none of theirs.

    Raises KalmoError with the library's code: -1451 for a port type other
    than the four bits, -1400 when no socket can be created.
    """
    chosen = _interfaces_of(interface)
    bits = _port_type_bits(port_type)
    window = _milliseconds(window_ms, "window_ms")
    cycle = _milliseconds(cycle_ms, "cycle_ms")
    subscriber = _hub.Subscriber(None, 1, events=False)
    attached: List[Tuple[bytes, int]] = []
    try:
        # One worker after the other, the port types' workers of every
        # interface side by side in the order (see _hub.next_start).
        for bit in bits:
            for local in chosen:
                raw = str(local.address).encode("ascii")
                if attached:
                    _hub.next_start(subscriber)
                _hub.attach(subscriber, raw, bit, cycle)
                attached.append((raw, bit))
        _hub.wait_window(subscriber, window / 1000.0)
    finally:
        for raw, bit in attached:
            _hub.detach(subscriber, raw, bit)
    found = subscriber.readers()
    with _recent_lock:
        for local in chosen:
            for bit in bits:
                _recent[(str(local.address), bit)] = [
                    r for r in found if r.settings(bit) is not None
                    and r.settings(bit).interface == str(local.address)  # type: ignore[union-attr]
                ]
    return found


def readers() -> List[Reader]:
    """The readers that the running Watchers see now, in ascending device id
    (a reader that two Watchers see is listed as each sees it)."""
    found: List[Reader] = []
    for subscriber in _hub.subscribers():
        if subscriber.wants_events:
            found.extend(subscriber.readers())
    found.sort(key=lambda r: r.device_id)
    return found


def _listed() -> List[Reader]:
    """Every reader that setup() compares a new address with."""
    with _recent_lock:
        found = [r for results in _recent.values() for r in results]
    return found + readers()


def clear_readers() -> None:
    """Empties the library's reader list (the views of Watchers and the
    results of discoveries are the binding's and stay)."""
    _library.library().clear_reader_list()


def reader_text(reader: Union[Reader, int], format: TextFormat = "XML", timeout: float = 3.0) -> str:
    """The library's own text form of a reader that a running Watcher hears:
    "XML" or "CSV".

    The library renders the readers of its list, which holds the answers of
    the moment; this waits up to ``timeout`` seconds for the reader's next
    answer. Raises KeyError when the reader did not answer in that time,
    KalmoError(-1451) for another format.
    """
    device_id = reader.device_id if isinstance(reader, Reader) else reader
    if not 0 < device_id <= _LAST_ID:
        raise ValueError(f"device id {device_id} cannot be rendered (the walk hands out ids 1 to 4294967295)")
    raw_format = interface_bytes(format, "format")
    lib = _library.library()
    deadline = time.monotonic() + timeout
    with _hub.paused_clearing():
        size = 8192
        while True:
            buffer = ctypes.create_string_buffer(size)
            result = lib.get_reader_as_string(device_id, raw_format, buffer, size)
            if buffer.value:  # written: the reader was found, the result is the next id
                return buffer.value.decode("utf-8", "replace")
            if result == -1408 and size < 1 << 20:
                size *= 4
                continue
            if result != _NOT_IN_LIST:
                raise _library.KalmoError(result, function="reader_text")
            if time.monotonic() >= deadline or not _hub.running():
                raise KeyError(device_id)
            time.sleep(0.05)


# ---- setup ---------------------------------------------------------------------


def setup(
    reader: Reader,
    *,
    wlan: bool = False,
    address: Optional[AddressValue] = None,
    mask: Optional[AddressValue] = None,
    gateway: Optional[AddressValue] = None,
    port: Optional[int] = None,
    dhcp: Optional[bool] = None,
    enabled: Optional[bool] = None,
    name: Optional[str] = None,
    force: bool = False,
    others: Optional[Iterable[Reader]] = None,
    dry_run: bool = False,
) -> Reader:
    """Sends one reader new IPv4 settings for its LAN port (or, with
    ``wlan=True``, its WLAN port).

    Only the given fields travel, with the reader's device id and MAC address,
    so that only that reader takes them; ``name`` is the port's text1. The
    telegram leaves by the interface on which the reader's port was seen. It
    is sent once and not answered: discover again to see the new settings.

    Every value is checked before anything is sent, by the rules of
    ``kalmo setup`` (SetupRefused, a ValueError, naming each problem; TypeError for a value of
    the wrong type): dotted-decimal addresses that a reader can have, a
    contiguous mask other than 0.0.0.0, a port from 1 to 65535, a name of at
    most 255 bytes of UTF-8 without control characters, a gateway inside the
    new subnet unless DHCP is on, at least one change; and the new address is
    neither this host's own nor that of another reader (those of ``others``,
    else those of the latest discoveries and the running Watchers). A /31 or
    /32 mask and another reader's address pass with ``force=True``; the
    host's own address never.

    Returns the record sent (with ``dry_run=True``: the record that would
    be sent, and nothing is sent).

    KalmoError(-1450) when the reader did not report IPv4 settings for that
    port; KalmoError(-1400) when nothing could be sent: no socket, or the
    interface the port was seen on cannot send any more (gone, or its sends
    refused); the telegram is then not sent by another interface.
    """
    if not isinstance(reader, Reader):
        raise TypeError(f"reader must be a kalmo.Reader, not {type(reader).__name__}")
    if not all(isinstance(flag, bool) for flag in (wlan, force, dry_run)):
        raise TypeError("wlan, force and dry_run must be True or False")
    problems: List[str] = []
    changes = _checks.check_values(problems, address=address, mask=mask, gateway=gateway, port=port,
                                   dhcp=dhcp, enabled=enabled, name=name, force=force)
    chosen = reader.wlan if wlan else reader.lan
    current = chosen.ipv4 if chosen is not None else None
    if changes is not None and current is not None:
        problems.extend(_checks.check_resulting(current.address, current.mask, current.gateway,
                                                current.dhcp, changes))
        listed = list(others) if others is not None else _listed()
        same_macs = {m for m in (reader.lan.mac if reader.lan else "", reader.wlan.mac if reader.wlan else "") if m}
        clashes: List[Tuple[int, str, str]] = []
        for other in listed:
            if other.device_id == reader.device_id and (
                    not same_macs or (other.lan is not None and other.lan.mac in same_macs)
                    or (other.wlan is not None and other.wlan.mac in same_macs)):
                continue  # the same reader
            for bit in (PortType.LAN_IPV4, PortType.WLAN_IPV4):
                settings = other.settings(bit)
                if settings is not None:
                    clashes.append((other.device_id, settings.address, settings.interface))
        hosts = [str(item.address) for item in _host_interfaces()]
        problems.extend(_checks.check_clashes(changes, hosts, clashes, force))
    if problems:
        raise SetupRefused(problems)
    assert changes is not None
    port_type = PortType.WLAN_IPV4 if wlan else PortType.LAN_IPV4
    record = _setup_record(reader, wlan, changes)
    if dry_run:
        return record
    lib = _library.library()
    item = item_of(record)
    _library.check(lib.setup(int(port_type), ctypes.byref(item)), "setup")
    return record


class SetupRefused(ValueError):
    """setup() sent nothing: ``problems`` holds one message per problem."""

    def __init__(self, problems: List[str]) -> None:
        self.problems: List[str] = list(problems)
        super().__init__("kalmo.setup: " + "; ".join(self.problems) + "; nothing sent")

    def __reduce__(self) -> Tuple[Any, ...]:
        return (type(self), (self.problems,))


def _unlisted_interfaces(interface: Union[None, InterfaceArg, Iterable[InterfaceArg]]) -> List[Interface]:
    """The interfaces as the caller gave them, where the host's cannot be
    listed; "every interface" needs the list."""
    if interface is None:
        raise ValueError("the interfaces of this system cannot be listed; name an IPv4 address")
    given: List[InterfaceArg] = (
        [interface] if isinstance(interface, (str, ipaddress.IPv4Address)) else list(interface))
    chosen: List[Interface] = []
    for item in given:
        local = unlisted(item)
        if all(c.address != local.address for c in chosen):
            chosen.append(local)
    if not chosen:
        raise ValueError("no interface given")
    return chosen


def _host_interfaces() -> List[Interface]:
    try:
        return interfaces()
    except OSError:
        return []


def _setup_record(reader: Reader, wlan: bool, changes: _checks.Changes) -> Reader:
    """The record for the setup: only the chosen port, its changed fields, and
    a field mask of the device id, the MAC address and one bit per change.

    Without the other port's blocks the telegram leaves by the interface on
    which the chosen port was seen. A reader that lacks the port's IPv4
    settings gets a record without the port, which the library refuses with
    -1450 before it sends anything.
    """
    chosen = reader.wlan if wlan else reader.lan
    if chosen is None or chosen.ipv4 is None:
        return Reader(device_id=reader.device_id, reader_type=reader.reader_type)
    current = chosen.ipv4
    field_mask = FIELD_DEVICE_ID | (FIELD_MAC_ADDRESS if chosen.mac else 0)
    fields: Dict[str, Any] = {}
    if changes.address is not None:
        fields["address"] = changes.address
        field_mask |= FIELD_IP_ADDRESS
    if changes.mask is not None:
        fields["mask"] = changes.mask
        field_mask |= FIELD_SUBNET_MASK
    if changes.gateway is not None:
        fields["gateway"] = changes.gateway
        field_mask |= FIELD_GATEWAY
    if changes.port is not None:
        fields["port"] = changes.port
        field_mask |= FIELD_PORT_NUMBER
    if changes.name is not None:
        fields["text1"] = changes.name
        field_mask |= FIELD_TEXT1
    # The state byte always travels, so the bits that are not asked to change
    # go back to the reader as it reported them.
    state = current.state
    for wanted, bit in ((changes.enabled, STATE_ENABLED), (changes.dhcp, STATE_DHCP)):
        if wanted is not None:
            state = state | bit if wanted else state & ~bit
    settings = dataclasses.replace(current, state=state, field_mask=field_mask, text2="", **fields)
    port_block = Port(mac=chosen.mac, ipv4=settings)
    return Reader(
        device_id=reader.device_id,
        reader_type=reader.reader_type,
        lan=None if wlan else port_block,
        wlan=port_block if wlan else None,
    )
