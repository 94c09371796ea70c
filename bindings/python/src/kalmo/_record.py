"""Readers as Python values, and their 2608-byte reader record."""

from __future__ import annotations

import ctypes
import datetime as _dt
import enum
import ipaddress
from dataclasses import dataclass, field
from typing import Optional, Union

try:
    from typing import Literal
except ImportError:  # pragma: no cover - Python before 3.8
    from typing_extensions import Literal  # type: ignore[assignment]

from ._layout import RECORD_SIZE, STATE_DHCP, STATE_ENABLED, InterfaceItem, Ipv4Item, Ipv6Item, ReaderItem

__all__ = ["PortType", "Settings", "Port", "Reader", "RECORD_SIZE", "TextFormat", "SinglePortType"]

#: The library's text forms of a reader.
TextFormat = Literal["XML", "CSV"]
#: An address or a subnet, as the ipaddress module reads it.
IPAddress = Union[ipaddress.IPv4Address, ipaddress.IPv6Address]
IPNetwork = Union[ipaddress.IPv4Network, ipaddress.IPv6Network]

EPOCH = _dt.datetime(1970, 1, 1, tzinfo=_dt.timezone.utc)
_SECOND = _dt.timedelta(seconds=1)

# Texts in the record are single-byte strings. UTF-8 shows readers' names as
# they are usually meant; bytes that are not UTF-8 read as U+FFFD, so that
# every text prints. The bytes themselves stay in Settings.raw_text1 and
# raw_text2 and in Reader.record.
_ENCODING = "utf-8"
_ERRORS = "replace"


class PortType(enum.IntFlag):
    """Which port of a reader, and which IP version: one bit each."""

    LAN_IPV4 = 1
    WLAN_IPV4 = 2
    LAN_IPV6 = 4
    WLAN_IPV6 = 8

    @property
    def is_wlan(self) -> bool:
        return self in (PortType.WLAN_IPV4, PortType.WLAN_IPV6)

    @property
    def is_ipv6(self) -> bool:
        return self in (PortType.LAN_IPV6, PortType.WLAN_IPV6)


#: Every port type; a Watcher given it runs one worker for each.
ALL_PORT_TYPES = PortType.LAN_IPV4 | PortType.WLAN_IPV4 | PortType.LAN_IPV6 | PortType.WLAN_IPV6

#: One port type bit: what an event's port_type is.
SinglePortType = Literal[PortType.LAN_IPV4, PortType.WLAN_IPV4, PortType.LAN_IPV6, PortType.WLAN_IPV6]


@dataclass(frozen=True)
class Settings:
    """The IPv4 or the IPv6 settings that a reader reported for one port.

    Addresses are texts as the reader record holds them: dotted decimal for
    IPv4, eight groups of four upper-case hexadecimal digits for IPv6.
    ``interface`` is the local interface address on which the discovery that
    saw the port ran. ``state`` and ``field_mask`` are the raw values; the
    ``enabled`` and ``dhcp`` properties read the state's bits. IPv6 answers
    carry no texts, so ``text1`` and ``text2`` of IPv6 settings are empty.
    Texts are printable strings (bytes that are not UTF-8 read as U+FFFD);
    ``raw_text1`` and ``raw_text2`` hold the bytes as the reader sent them.
    """

    address: str = ""
    mask: str = ""
    gateway: str = ""
    port: int = 0
    interface: str = ""
    state: int = 0
    field_mask: int = 0
    text1: str = ""
    text2: str = ""
    raw_text1: bytes = field(default=b"", compare=False, repr=False)
    raw_text2: bytes = field(default=b"", compare=False, repr=False)

    @property
    def ip(self) -> Optional[IPAddress]:
        """``address`` as an ipaddress object (IPv6 in its standard compressed
        form when printed), None when it is empty or no address."""
        return _ip(self.address)

    @property
    def netmask(self) -> Optional[IPAddress]:
        """``mask`` as an ipaddress object, None when it is empty or no address."""
        return _ip(self.mask)

    @property
    def gateway_ip(self) -> Optional[IPAddress]:
        """``gateway`` as an ipaddress object, None when it is empty or no address."""
        return _ip(self.gateway)

    @property
    def network(self) -> Optional[IPNetwork]:
        """The subnet of ``address`` and ``mask``, None when they do not make one."""
        ip, mask = self.ip, self.netmask
        if ip is None or mask is None or ip.version != mask.version:
            return None
        bits = int(mask)
        width = mask.max_prefixlen
        inverted = ~bits & ((1 << width) - 1)
        if inverted & (inverted + 1):
            return None  # not a run of ones followed by zeros
        return ipaddress.ip_network(f"{ip}/{width - bin(inverted).count('1')}", strict=False)

    @property
    def enabled(self) -> bool:
        """The port's IP version is enabled (state bit 0x02)."""
        return bool(self.state & STATE_ENABLED)

    @property
    def dhcp(self) -> bool:
        """DHCP is on for it (state bit 0x80)."""
        return bool(self.state & STATE_DHCP)


@dataclass(frozen=True)
class Port:
    """One network port of a reader (LAN or WLAN): its MAC address and settings.

    ``mac`` is six colon-separated upper-case hexadecimal pairs, empty when no
    answer carried it; ``ipv4`` and ``ipv6`` are None when the reader did not
    report that IP version for the port.
    """

    mac: str = ""
    ipv4: Optional[Settings] = None
    ipv6: Optional[Settings] = None


@dataclass(frozen=True)
class Reader:
    """One reader as the library lists it.

    ``last_seen`` is an aware datetime in UTC, whole seconds: when the reader
    was added to the list or last answered. ``lan`` and ``wlan`` are None when
    the reader did not report that port. ``record`` is the 2608-byte record
    it was read from (empty for a Reader made otherwise).
    """

    device_id: int
    reader_type: int = 0
    last_seen: _dt.datetime = EPOCH
    lan: Optional[Port] = None
    wlan: Optional[Port] = None
    record: bytes = field(default=b"", init=False, compare=False, repr=False)

    def __post_init__(self) -> None:
        if self.last_seen.tzinfo is None or self.last_seen.utcoffset() is None:
            raise ValueError("last_seen must be an aware datetime (for example in datetime.timezone.utc)")

    def settings(self, port_type: Union[PortType, int]) -> Optional[Settings]:
        """The settings of one port type, None when the reader lacks them."""
        port_type = PortType(port_type)
        port = self.wlan if port_type.is_wlan else self.lan
        if port is None or port_type not in _SINGLE_TYPES:
            return None
        return port.ipv6 if port_type.is_ipv6 else port.ipv4

    @classmethod
    def from_record(cls, data: Union[bytes, bytearray, memoryview]) -> "Reader":
        """Reads a 2608-byte reader record.

        Any non-zero flag reads as present; a text ends at its first NUL.
        Raises ValueError for a record of another length and for a lastSeen
        that no datetime can hold.
        """
        raw = bytes(data)
        if len(raw) != RECORD_SIZE:
            raise ValueError(f"a reader record is {RECORD_SIZE} bytes, not {len(raw)}")
        reader = _from_item(ReaderItem.from_buffer_copy(raw))
        object.__setattr__(reader, "record", raw)
        return reader

    def to_record(self) -> bytes:
        """The 2608-byte reader record, as the library itself fills one.

        Flags are 0 or 1, texts are followed by zero bytes, reserved bytes and
        the blocks of absent ports are zero, so a record that the library
        produced comes back byte for byte. Raises ValueError for a value that
        does not fit its field (naming the field). Texts travel as the bytes
        they were read from (raw_text1, raw_text2) while they are unchanged.
        """
        item = ReaderItem()
        _uint(self.device_id, 32, "device_id")
        _uint(self.reader_type, 32, "reader_type")
        item.deviceId = self.device_id
        item.readerType = self.reader_type
        item.lastSeen = _seconds(self.last_seen)
        if self.lan is not None:
            item.hasLan = 1
            _port_into(item.lan, self.lan, "lan")
        if self.wlan is not None:
            item.hasWlan = 1
            _port_into(item.wlan, self.wlan, "wlan")
        return ctypes.string_at(ctypes.addressof(item), RECORD_SIZE)


def _ip(text: str) -> Optional[IPAddress]:
    try:
        return ipaddress.ip_address(text)
    except ValueError:
        return None


_SINGLE_TYPES = (PortType.LAN_IPV4, PortType.WLAN_IPV4, PortType.LAN_IPV6, PortType.WLAN_IPV6)


# ---- decoding ------------------------------------------------------------------


def _text(raw: bytes) -> str:
    return raw.decode(_ENCODING, _ERRORS)


def _settings_from(block: Union[Ipv4Item, Ipv6Item]) -> Settings:
    return Settings(
        address=_text(block.ipAddress),
        mask=_text(block.subnetMask),
        gateway=_text(block.gatewayAddress),
        port=block.portNumber,
        interface=_text(block.interfaceAddress),
        state=block.state,
        field_mask=block.fieldMask,
        text1=_text(block.text1),
        text2=_text(block.text2),
        raw_text1=bytes(block.text1),
        raw_text2=bytes(block.text2),
    )


def _port_from(block: InterfaceItem) -> Port:
    return Port(
        mac=_text(block.macAddress),
        ipv4=_settings_from(block.ipv4) if block.hasIpv4 else None,
        ipv6=_settings_from(block.ipv6) if block.hasIpv6 else None,
    )


def _from_item(item: ReaderItem) -> Reader:
    try:
        last_seen = EPOCH + _dt.timedelta(seconds=item.lastSeen)
    except OverflowError:
        raise ValueError(f"lastSeen {item.lastSeen} lies outside the years a datetime can hold") from None
    return Reader(
        device_id=item.deviceId,
        reader_type=item.readerType,
        last_seen=last_seen,
        lan=_port_from(item.lan) if item.hasLan else None,
        wlan=_port_from(item.wlan) if item.hasWlan else None,
    )


def reader_at(address: int) -> Reader:
    """Copies the record at a C address (a callback's data) and reads it."""
    return Reader.from_record(ctypes.string_at(address, RECORD_SIZE))


# ---- encoding ------------------------------------------------------------------


def _uint(value: int, bits: int, where: str) -> int:
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError(f"{where} must be an int, not {type(value).__name__}")
    if not 0 <= value < 2**bits:
        raise ValueError(f"{where} {value} does not fit an unsigned {bits}-bit field")
    return value


def _encode(value: str, size: int, where: str) -> bytes:
    if not isinstance(value, str):
        raise TypeError(f"{where} must be a str, not {type(value).__name__}")
    raw = value.encode(_ENCODING, "surrogateescape")
    if b"\0" in raw:
        raise ValueError(f"{where} holds a NUL character")
    if len(raw) >= size:
        raise ValueError(f"{where} is {len(raw)} bytes; its field holds {size - 1}")
    return raw


def _raw_or_text(raw: bytes, text: str, where: str) -> bytes:
    # The bytes as read, while the text is still the one read from them.
    if raw and raw.decode(_ENCODING, _ERRORS) == text and b"\0" not in raw and len(raw) < 256:
        return raw
    return _encode(text, 256, where)


def _settings_into(block: Union[Ipv4Item, Ipv6Item], settings: Settings, where: str) -> None:
    address_size = 16 if isinstance(block, Ipv4Item) else 40
    block.ipAddress = _encode(settings.address, address_size, f"{where}.address")
    block.subnetMask = _encode(settings.mask, address_size, f"{where}.mask")
    block.gatewayAddress = _encode(settings.gateway, address_size, f"{where}.gateway")
    block.interfaceAddress = _encode(settings.interface, address_size, f"{where}.interface")
    block.text1 = _raw_or_text(settings.raw_text1, settings.text1, f"{where}.text1")
    block.text2 = _raw_or_text(settings.raw_text2, settings.text2, f"{where}.text2")
    block.portNumber = _uint(settings.port, 32, f"{where}.port")
    block.state = _uint(settings.state, 8, f"{where}.state")
    block.fieldMask = _uint(settings.field_mask, 32, f"{where}.field_mask")


def _port_into(block: InterfaceItem, port: Port, where: str) -> None:
    block.macAddress = _encode(port.mac, 18, f"{where}.mac")
    if port.ipv4 is not None:
        block.hasIpv4 = 1
        _settings_into(block.ipv4, port.ipv4, f"{where}.ipv4")
    if port.ipv6 is not None:
        block.hasIpv6 = 1
        _settings_into(block.ipv6, port.ipv6, f"{where}.ipv6")


def _seconds(moment: _dt.datetime) -> int:
    if moment.tzinfo is None or moment.utcoffset() is None:
        raise ValueError("last_seen must be an aware datetime")
    return (moment - EPOCH) // _SECOND


def item_of(reader: Reader) -> ReaderItem:
    """The record of a reader as a ctypes structure, for the library's calls."""
    return ReaderItem.from_buffer_copy(reader.to_record())
