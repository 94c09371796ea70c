"""The checks of a network setup before anything is sent: the kalmo tool's
rules (``kalmo setup``), with the binding's parameter names in the messages.

The same table of cases (tests/data/setup_checks.json in the source tree)
holds the tool and this module to the same verdicts and wording.
"""

from __future__ import annotations

import ipaddress
import re
from dataclasses import dataclass
from typing import Dict, Iterable, List, Optional, Tuple, Union

__all__ = ["Changes", "check_values", "check_resulting", "check_clashes", "parse_dotted"]

_DOTTED = re.compile(r"(0|[1-9][0-9]{0,2})\.(0|[1-9][0-9]{0,2})\.(0|[1-9][0-9]{0,2})\.(0|[1-9][0-9]{0,2})")

AddressValue = Union[str, ipaddress.IPv4Address]


def parse_dotted(text: str) -> Optional[int]:
    """Strict dotted decimal (four numbers up to 255, no leading zeros), as a number."""
    match = _DOTTED.fullmatch(text)
    if match is None:
        return None
    parts = [int(part) for part in match.groups()]
    if any(part > 255 for part in parts):
        return None
    return (parts[0] << 24) | (parts[1] << 16) | (parts[2] << 8) | parts[3]


def _format(value: int) -> str:
    return str(ipaddress.IPv4Address(value))


def is_contiguous(mask: int) -> bool:
    inverted = ~mask & 0xFFFFFFFF
    return inverted & (inverted + 1) == 0


def is_control(code_point: int) -> bool:
    """C0, DEL, C1 and the bidirectional controls: what would steer a terminal
    or turn the text around a reader's name."""
    return (
        code_point < 0x20
        or 0x7F <= code_point <= 0x9F
        or code_point in (0x061C, 0x200E, 0x200F)
        or 0x202A <= code_point <= 0x202E
        or 0x2066 <= code_point <= 0x2069
    )


def _unusable(address: int) -> bool:
    top = address >> 24
    return top == 0 or top == 127 or top >= 224


@dataclass(frozen=True)
class Changes:
    """The checked changes, in the forms the record takes."""

    address: Optional[str] = None
    mask: Optional[str] = None
    gateway: Optional[str] = None
    port: Optional[int] = None
    dhcp: Optional[bool] = None
    enabled: Optional[bool] = None
    name: Optional[str] = None


def _address_text(value: Optional[AddressValue], what: str) -> Optional[str]:
    if value is None:
        return None
    if isinstance(value, ipaddress.IPv4Address):
        return str(value)
    if not isinstance(value, str):
        raise TypeError(f"{what} must be a str in dotted decimal or an ipaddress.IPv4Address, "
                        f"not {type(value).__name__}")
    return value


def _flag(value: Optional[bool], what: str) -> Optional[bool]:
    if value is not None and not isinstance(value, bool):
        raise TypeError(f"{what} must be True, False or None, not {type(value).__name__}")
    return value


def check_values(
    errors: List[str],
    *,
    address: Optional[AddressValue] = None,
    mask: Optional[AddressValue] = None,
    gateway: Optional[AddressValue] = None,
    port: Optional[int] = None,
    dhcp: Optional[bool] = None,
    enabled: Optional[bool] = None,
    name: Optional[str] = None,
    force: bool = False,
) -> Optional[Changes]:
    """Each value on its own (form and range); one message per bad value in
    ``errors``. A /31 or /32 mask passes only with ``force``. TypeError for a
    value of the wrong type."""
    texts = {what: _address_text(value, what) for what, value in
             (("address", address), ("mask", mask), ("gateway", gateway))}
    numbers: Dict[str, int] = {}
    for what, text in texts.items():
        if text is None:
            continue
        value = parse_dotted(text)
        if value is None:
            errors.append(f"{what}: {text!r} is not an IPv4 address in dotted decimal (like 192.168.1.20)")
        else:
            numbers[what] = value
    if "address" in numbers and _unusable(numbers["address"]):
        errors.append(f"address: {_format(numbers['address'])} cannot be a reader's address "
                      "(0.0.0.0/8, loopback, multicast, reserved or broadcast)")
    if "gateway" in numbers and numbers["gateway"] != 0 and _unusable(numbers["gateway"]):
        errors.append(f"gateway: {_format(numbers['gateway'])} cannot be a gateway (0.0.0.0/8, loopback, "
                      "multicast, reserved or broadcast); 0.0.0.0 means none")
    if "mask" in numbers:
        value = numbers["mask"]
        if not is_contiguous(value):
            errors.append(f"mask: {_format(value)} is not a subnet mask (ones followed by zeros, like 255.255.255.0)")
        elif value == 0:
            errors.append("mask: 0.0.0.0 would put every address in the reader's subnet")
        elif value >= 0xFFFFFFFE and not force:
            errors.append(f"mask: {_format(value)} leaves the reader no neighbour on its subnet; "
                          "give force=True if you mean it")
    if port is not None:
        if isinstance(port, bool) or not isinstance(port, int):
            raise TypeError(f"port must be an int, not {type(port).__name__}")
        if not 1 <= port <= 65535:
            errors.append(f"port: {port} is not a port number from 1 to 65535")
    _flag(dhcp, "dhcp")
    _flag(enabled, "enabled")
    checked_name = None
    if name is not None:
        if not isinstance(name, str):
            raise TypeError(f"name must be a str, not {type(name).__name__}")
        raw = name.encode("utf-8", "surrogateescape")
        control = next((i for i, c in enumerate(name) if is_control(ord(c))), None)
        if len(raw) > 255:
            errors.append(f"name: {len(raw)} bytes; a reader's name holds at most 255")
        elif control is not None:
            at = len(name[:control].encode("utf-8", "surrogateescape")) + 1
            errors.append("name: control characters are not allowed in a reader's name "
                          f"(U+{ord(name[control]):04X} at byte {at})")
        else:
            try:
                name.encode("utf-8")
                checked_name = name
            except UnicodeEncodeError as error:
                at = len(name[: error.start].encode("utf-8", "surrogateescape")) + 1
                errors.append(f"name: not valid UTF-8 (byte {at}); give the name as text")
    if errors:
        return None
    changes = Changes(
        address=_format(numbers["address"]) if "address" in numbers else None,
        mask=_format(numbers["mask"]) if "mask" in numbers else None,
        gateway=_format(numbers["gateway"]) if "gateway" in numbers else None,
        port=port, dhcp=dhcp, enabled=enabled, name=checked_name,
    )
    if all(getattr(changes, f) is None for f in ("address", "mask", "gateway", "port", "dhcp", "enabled", "name")):
        errors.append("nothing to change: give at least one of address, mask, gateway, port, dhcp, enabled, name")
        return None
    return changes


def _resulting(change: Optional[str], current: str) -> Optional[int]:
    return parse_dotted(change if change is not None else current)


def check_resulting(address: str, mask: str, gateway: str, dhcp_now: bool, changes: Changes) -> List[str]:
    """The settings the reader would have, as a whole (``address``, ``mask``,
    ``gateway`` and ``dhcp_now`` as it reported them); none when DHCP will be on."""
    dhcp = changes.dhcp if changes.dhcp is not None else dhcp_now
    if dhcp or (changes.address is None and changes.mask is None and changes.gateway is None):
        return []
    ip = _resulting(changes.address, address)
    net_mask = _resulting(changes.mask, mask)
    gw = _resulting(changes.gateway, gateway)
    if ip is None or net_mask is None or not is_contiguous(net_mask):
        return []  # nothing sound to compare with; the reader judges
    subnet = f"{_format(ip & net_mask)}/{bin(net_mask).count('1')}"
    problems: List[str] = []
    if net_mask != 0 and net_mask < 0xFFFFFFFE:
        host_part = ip & ~net_mask & 0xFFFFFFFF
        if host_part in (0, ~net_mask & 0xFFFFFFFF):
            problems.append(f"address {_format(ip)} is the network or broadcast address of {subnet}")
    if gw is not None and gw != 0:
        if gw & net_mask != ip & net_mask:
            hint = "" if changes.gateway is not None else "; give gateway= as well"
            problems.append(f"gateway {_format(gw)} lies outside the reader's subnet {subnet}{hint}")
        elif gw == ip:
            problems.append(f"gateway {_format(gw)} is the reader's own address")
    return problems


def check_clashes(
    changes: Changes,
    hosts: Iterable[str],
    others: Iterable[Tuple[int, str, str]],
    force: bool,
) -> List[str]:
    """The new address against the network: the host's own addresses
    (refused) and another listed reader's ((device id, address, via) each;
    refused unless ``force``)."""
    problems: List[str] = []
    if changes.address is None:
        return problems
    for host in hosts:
        if host == changes.address:
            problems.append(f"address: {changes.address} is this host's own address")
    if not force:
        for device_id, address, via in others:
            if address == changes.address:
                problems.append(f"address: {changes.address} is the address of reader {device_id} (via {via}); "
                                "give force=True if that reader is about to move")
    return problems
