"""One-shot discovery, the reader list, and the network setup of a reader."""

from __future__ import annotations

import ctypes
import dataclasses
import ipaddress
import threading
from typing import Any, Callable, Dict, List, Optional, Tuple, Union

from . import _library
from ._layout import (
    DISCOVER_ONCE,
    FIELD_DEVICE_ID,
    FIELD_GATEWAY,
    FIELD_IP_ADDRESS,
    FIELD_MAC_ADDRESS,
    FIELD_PORT_NUMBER,
    FIELD_SUBNET_MASK,
    FIELD_TEXT1,
    STATE_DHCP,
    STATE_ENABLED,
    ReaderItem,
)
from ._record import Port, PortType, Reader, Settings, item_of

__all__ = ["discover", "readers", "clear_readers", "reader_text", "setup"]

_NOT_IN_LIST = -1
_LAST_ID = 0xFFFFFFFF

# One one-shot discovery and its walk of the list at a time from this process,
# so that each call returns the readers of its own window.
_discover_lock = threading.Lock()


def interface_bytes(interface: str, what: str = "interface") -> bytes:
    """The interface address text as the library takes it."""
    if not isinstance(interface, str):
        raise TypeError(f"{what} must be a str (a local interface address), not {type(interface).__name__}")
    raw = interface.encode("utf-8")
    if b"\0" in raw:
        raise ValueError(f"{what} holds a NUL character")
    return raw


def port_type_value(port_type: Union[PortType, int]) -> int:
    if isinstance(port_type, bool) or not isinstance(port_type, int):
        raise TypeError(f"port_type must be a PortType, not {type(port_type).__name__}")
    if not 0 <= port_type < 2**32:
        raise ValueError(f"port_type {port_type} is no 32-bit value")
    return int(port_type)


def discover(interface: str, port_type: Union[PortType, int] = PortType.LAN_IPV4) -> List[Reader]:
    """One one-shot discovery on one local interface; blocks for three to four seconds.

    ``interface`` is the address of the local interface that the request
    leaves by (for the IPv6 port types too: the request always travels over
    IPv4 multicast). Returns the readers in the list's order (ascending device
    id). The library empties its reader list first, so the readers of a
    running Watcher leave the list and come back as new.

    Raises KalmoError with the library's code: -1451 for a port type other
    than one of the four single bits or an interface address that the library
    refuses, -1400 when no socket can be created.
    """
    raw_interface = interface_bytes(interface)
    value = port_type_value(port_type)
    lib = _library.library()
    with _discover_lock:
        _library.check(lib.discover(DISCOVER_ONCE, value, 0, raw_interface, None), "discover")
        return _walk(lib)


def readers() -> List[Reader]:
    """The readers that the library lists now: those of the last one-shot
    discovery and of every running Watcher, in ascending device id."""
    return _walk(_library.library())


def clear_readers() -> None:
    """Empties the library's reader list."""
    _library.library().clear_reader_list()


def _copy(lib: _library.Library, device_id: int, item: ReaderItem) -> Tuple[int, bool]:
    """Copies one reader: the library's result and whether the record was written.

    The record is zeroed first: the library writes it only when it found the
    reader, and a stored record's deviceId is its key.
    """
    ctypes.memset(ctypes.addressof(item), 0, ctypes.sizeof(item))
    result = lib.get_reader(device_id, ctypes.byref(item))
    return result, item.deviceId == device_id


def _walk(lib: _library.Library) -> List[Reader]:
    """Walks the list from device id 0 to its end.

    Ids travel as signed 32-bit results, so an id from 2147483648 up reads as
    a negative number, 4294967295 as -1 ("not in the list") and 4294965894
    as -1402. The record tells them apart: the library writes it only when it
    found the reader, and then the result is the next id (0 after the last).
    A reader stored under device id 0 ends every walk at once (the walking
    protocol cannot hand it out). When a reader leaves the list during the
    walk (a Watcher aged it out), the walk starts again.
    """
    item = ReaderItem()
    for _attempt in range(100):
        found: List[Reader] = []
        first = lib.get_reader(0, None)
        if first == 0:
            return found
        # -1: the list is empty, or its first id is 4294967295.
        next_id = first & _LAST_ID
        while True:
            result, written = _copy(lib, next_id, item)
            if not written:
                if first == _NOT_IN_LIST and not found:
                    return found  # the list is empty
                break  # it left the list: walk again
            found.append(_library_reader(item))
            if result == 0:
                return found
            next_id = result & _LAST_ID
    raise RuntimeError("kalmo: the reader list kept changing during 100 walks")


def _library_reader(item: ReaderItem) -> Reader:
    return Reader.from_record(ctypes.string_at(ctypes.addressof(item), ctypes.sizeof(item)))


def reader_text(reader: Union[Reader, int], format: str = "XML") -> str:
    """The library's own text form of a listed reader: "XML" or "CSV".

    Raises KeyError when the reader is not in the list (the library renders
    only the readers it lists), KalmoError(-1451) for another format.
    """
    device_id = reader.device_id if isinstance(reader, Reader) else reader
    if not 0 < device_id <= _LAST_ID:
        raise ValueError(f"device id {device_id} cannot be rendered (the walk hands out ids 1 to 4294967295)")
    raw_format = interface_bytes(format, "format")
    lib = _library.library()
    size = 8192
    while True:
        buffer = ctypes.create_string_buffer(size)
        result = lib.get_reader_as_string(device_id, raw_format, buffer, size)
        if buffer.value:  # written: the reader was found, the result is the next id
            return buffer.value.decode("utf-8", "surrogateescape")
        if result == -1408 and size < 1 << 20:
            size *= 4
            continue
        if result == _NOT_IN_LIST:
            raise KeyError(device_id)
        raise _library.KalmoError(result, function="reader_text")


# ---- setup ---------------------------------------------------------------------


def _dotted(value: Optional[str], what: str) -> Optional[ipaddress.IPv4Address]:
    if value is None:
        return None
    if not isinstance(value, str):
        raise TypeError(f"{what} must be a str in dotted decimal, not {type(value).__name__}")
    try:
        return ipaddress.IPv4Address(value)
    except ValueError:
        raise ValueError(f"{what} {value!r} is not an IPv4 address in dotted decimal (like 192.168.1.20)") from None


def _flag(value: Optional[bool], what: str) -> Optional[bool]:
    if value is not None and not isinstance(value, bool):
        raise TypeError(f"{what} must be True, False or None, not {type(value).__name__}")
    return value


def _is_contiguous(mask: ipaddress.IPv4Address) -> bool:
    bits = int(mask)
    inverted = ~bits & 0xFFFFFFFF
    return inverted & (inverted + 1) == 0


def _resulting(reader_value: str, change: Optional[ipaddress.IPv4Address]) -> Optional[ipaddress.IPv4Address]:
    if change is not None:
        return change
    try:
        return ipaddress.IPv4Address(reader_value)
    except ValueError:
        return None


def _check_whole(
    current: Settings,
    address: Optional[ipaddress.IPv4Address],
    mask: Optional[ipaddress.IPv4Address],
    gateway: Optional[ipaddress.IPv4Address],
    dhcp: Optional[bool],
) -> List[str]:
    """The settings as the reader would hold them, checked together."""
    uses_dhcp = dhcp if dhcp is not None else current.dhcp
    if uses_dhcp or (address is None and mask is None and gateway is None):
        return []
    ip = _resulting(current.address, address)
    net_mask = _resulting(current.mask, mask)
    gw = _resulting(current.gateway, gateway)
    if ip is None or net_mask is None or not _is_contiguous(net_mask):
        return []  # nothing sound to compare with; the reader judges
    network = ipaddress.IPv4Network(f"{ip}/{net_mask}", strict=False)
    problems = []
    if network.prefixlen < 31 and ip in (network.network_address, network.broadcast_address):
        problems.append(f"address {ip} is the network or broadcast address of {network}")
    if gw is not None and int(gw) != 0:
        if gw not in network:
            hint = "" if gateway is not None else "; give gateway= as well"
            problems.append(f"gateway {gw} lies outside the reader's subnet {network}{hint}")
        elif gw == ip:
            problems.append(f"gateway {gw} is the reader's own address")
    return problems


def setup(
    reader: Reader,
    *,
    wlan: bool = False,
    address: Optional[str] = None,
    mask: Optional[str] = None,
    gateway: Optional[str] = None,
    port: Optional[int] = None,
    dhcp: Optional[bool] = None,
    enabled: Optional[bool] = None,
    name: Optional[str] = None,
) -> None:
    """Sends one reader new IPv4 settings for its LAN port (or, with
    ``wlan=True``, its WLAN port).

    Only the given fields travel, with the reader's device id and MAC address,
    so that only that reader takes them; ``name`` is the port's text1. The
    telegram leaves by the interface on which the reader's port was seen. It
    is sent once and not answered: discover again to see the new settings.

    Every value is checked before anything is sent (ValueError, TypeError for
    a value of the wrong type): dotted-decimal addresses that a reader can
    have, a contiguous mask, a port from 1 to 65535, a name of at most 255
    bytes without control characters, a gateway inside the new subnet unless
    DHCP is on, and at least one change. KalmoError(-1450) when the reader did
    not report IPv4 settings for that port; KalmoError(-1400) when nothing
    could be sent: no socket, or the interface the port was seen on cannot
    send any more (gone, or its sends refused); the telegram is then not sent
    by another interface.
    """
    if not isinstance(reader, Reader):
        raise TypeError(f"reader must be a kalmo.Reader, not {type(reader).__name__}")
    problems: List[str] = []

    def checked(step: Callable[[], Optional[ipaddress.IPv4Address]]) -> Optional[ipaddress.IPv4Address]:
        try:
            return step()
        except ValueError as error:
            problems.append(str(error))
            return None

    new_address = checked(lambda: _dotted(address, "address"))
    new_mask = checked(lambda: _dotted(mask, "mask"))
    new_gateway = checked(lambda: _dotted(gateway, "gateway"))
    if new_address is not None and (
        new_address.is_unspecified
        or new_address.is_loopback
        or new_address.is_multicast
        or int(new_address) >> 28 == 0xF
    ):
        problems.append(f"address {new_address} cannot be a reader's address (unspecified, loopback, multicast, reserved or broadcast)")
    if new_mask is not None and not _is_contiguous(new_mask):
        problems.append(f"mask {new_mask} is not a subnet mask (ones followed by zeros, like 255.255.255.0)")
    if port is not None:
        if isinstance(port, bool) or not isinstance(port, int):
            raise TypeError(f"port must be an int, not {type(port).__name__}")
        if not 1 <= port <= 65535:
            problems.append(f"port {port} is not a port number from 1 to 65535")
    _flag(dhcp, "dhcp")
    _flag(enabled, "enabled")
    _flag(wlan, "wlan")
    raw_name = b""
    if name is not None:
        if not isinstance(name, str):
            raise TypeError(f"name must be a str, not {type(name).__name__}")
        raw_name = name.encode("utf-8")
        if len(raw_name) > 255:
            problems.append(f"name is {len(raw_name)} bytes; a reader's name holds at most 255")
        elif any(byte < 0x20 or byte == 0x7F for byte in raw_name):
            problems.append("name holds control characters, which a reader's name may not")
    if not problems and all(v is None for v in (address, mask, gateway, port, dhcp, enabled, name)):
        problems.append("nothing to change: give at least one of address, mask, gateway, port, dhcp, enabled, name")

    chosen = reader.wlan if wlan else reader.lan
    current = chosen.ipv4 if chosen is not None else None
    if not problems and current is not None:
        problems.extend(_check_whole(current, new_address, new_mask, new_gateway, dhcp))
    if problems:
        raise ValueError("kalmo.setup: " + "; ".join(problems))

    port_type = PortType.WLAN_IPV4 if wlan else PortType.LAN_IPV4
    record = _setup_record(reader, wlan, new_address, new_mask, new_gateway, port, dhcp, enabled, name)
    lib = _library.library()
    item = item_of(record)
    _library.check(lib.setup(int(port_type), ctypes.byref(item)), "setup")


def _setup_record(
    reader: Reader,
    wlan: bool,
    address: Optional[ipaddress.IPv4Address],
    mask: Optional[ipaddress.IPv4Address],
    gateway: Optional[ipaddress.IPv4Address],
    port: Optional[int],
    dhcp: Optional[bool],
    enabled: Optional[bool],
    name: Optional[str],
) -> Reader:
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
    changes: Dict[str, Any] = {}
    if address is not None:
        changes["address"] = str(address)
        field_mask |= FIELD_IP_ADDRESS
    if mask is not None:
        changes["mask"] = str(mask)
        field_mask |= FIELD_SUBNET_MASK
    if gateway is not None:
        changes["gateway"] = str(gateway)
        field_mask |= FIELD_GATEWAY
    if port is not None:
        changes["port"] = port
        field_mask |= FIELD_PORT_NUMBER
    if name is not None:
        changes["text1"] = name
        field_mask |= FIELD_TEXT1
    # The state byte always travels, so the bits that are not asked to change
    # go back to the reader as it reported them.
    state = current.state
    for wanted, bit in ((enabled, STATE_ENABLED), (dhcp, STATE_DHCP)):
        if wanted is not None:
            state = state | bit if wanted else state & ~bit
    settings = dataclasses.replace(current, state=state, field_mask=field_mask, text2="", **changes)
    port_block = Port(mac=chosen.mac, ipv4=settings)
    return Reader(
        device_id=reader.device_id,
        reader_type=reader.reader_type,
        lan=None if wlan else port_block,
        wlan=port_block if wlan else None,
    )
