"""The host's IPv4 interfaces, read with getifaddrs from the C library."""

from __future__ import annotations

import ctypes
import ctypes.util
import ipaddress
import socket
import sys
from dataclasses import dataclass
from typing import Any, List, Optional, Set, Union

__all__ = ["Interface", "interfaces", "resolve", "default_interfaces"]

_IFF_UP = 0x1
_IFF_LOOPBACK = 0x8
_IFF_MULTICAST = 0x1000


@dataclass(frozen=True)
class Interface:
    """One IPv4 address of a local network interface.

    ``address`` is what discover() and Watcher take; ``network`` is the
    interface's subnet; ``up`` and ``loopback`` read its flags.
    """

    name: str
    address: ipaddress.IPv4Address
    network: ipaddress.IPv4Network
    up: bool
    loopback: bool
    multicast: bool


class _Sockaddr(ctypes.Structure):
    _fields_ = [("family", ctypes.c_ushort), ("port", ctypes.c_uint16), ("addr", ctypes.c_uint8 * 4)]


class _IfAddrs(ctypes.Structure):
    pass


_IfAddrs._fields_ = [
    ("next", ctypes.POINTER(_IfAddrs)),
    ("name", ctypes.c_char_p),
    ("flags", ctypes.c_uint),
    ("addr", ctypes.POINTER(_Sockaddr)),
    ("netmask", ctypes.POINTER(_Sockaddr)),
    ("broadaddr", ctypes.c_void_p),
    ("data", ctypes.c_void_p),
]

_libc: Optional[Any] = None


def _c_library() -> Any:
    global _libc
    if _libc is None:
        libc = ctypes.CDLL(ctypes.util.find_library("c") or None, use_errno=True)
        libc.getifaddrs.argtypes = [ctypes.POINTER(ctypes.POINTER(_IfAddrs))]
        libc.getifaddrs.restype = ctypes.c_int
        libc.freeifaddrs.argtypes = [ctypes.POINTER(_IfAddrs)]
        libc.freeifaddrs.restype = None
        _libc = libc
    return _libc


def _ipv4(pointer: Any) -> Optional[ipaddress.IPv4Address]:
    if not pointer or pointer.contents.family != socket.AF_INET:
        return None
    return ipaddress.IPv4Address(bytes(pointer.contents.addr))


def interfaces() -> List[Interface]:
    """The host's IPv4 interface addresses, in the system's order.

    On Linux (getifaddrs); raises OSError on other systems, whose socket
    address layout this function does not read, and when the system refuses.
    """
    if not sys.platform.startswith("linux"):
        raise OSError(f"kalmo.interfaces() reads Linux's getifaddrs; not available on {sys.platform}")
    libc = _c_library()
    head = ctypes.POINTER(_IfAddrs)()
    if libc.getifaddrs(ctypes.byref(head)) != 0:
        errno = ctypes.get_errno()
        raise OSError(errno, f"getifaddrs: {__import__('os').strerror(errno)}")
    found: List[Interface] = []
    try:
        node = head
        while node:
            entry = node.contents
            address = _ipv4(entry.addr)
            if address is not None:
                mask = _ipv4(entry.netmask)
                network = ipaddress.IPv4Network(f"{address}/{mask if mask is not None else 32}", strict=False)
                found.append(Interface(
                    name=(entry.name or b"").decode("utf-8", "replace"),
                    address=address,
                    network=network,
                    up=bool(entry.flags & _IFF_UP),
                    loopback=bool(entry.flags & _IFF_LOOPBACK),
                    multicast=bool(entry.flags & _IFF_MULTICAST),
                ))
            node = entry.next
    finally:
        libc.freeifaddrs(head)
    return found


def default_interfaces(found: Optional[List[Interface]] = None) -> List[Interface]:
    """What a discovery asks when given no interface: every interface that is
    up, not the loopback and can multicast; one address per interface name."""
    chosen: List[Interface] = []
    names: Set[str] = set()
    for item in interfaces() if found is None else found:
        if item.up and not item.loopback and item.multicast and item.name not in names:
            names.add(item.name)
            chosen.append(item)
    return chosen


def resolve(given: Union[str, ipaddress.IPv4Address], found: Optional[List[Interface]] = None) -> Interface:
    """The local interface that ``given`` names: its IPv4 address or its name.

    ValueError for an address of no local interface (the system would pick
    the outgoing interface itself, so requests could leave by a network
    nobody named) and for an interface that is down.
    """
    if isinstance(given, ipaddress.IPv4Address):
        given = str(given)
    if not isinstance(given, str):
        raise TypeError(f"interface must be a str or an ipaddress.IPv4Address, not {type(given).__name__}")
    if found is None:
        try:
            found = interfaces()
        except OSError:
            return unlisted(given)
    listed = found
    by_name = None
    for item in listed:
        if str(item.address) == given:
            if not item.up:
                raise ValueError(f"interface {item.name} ({given}) is down")
            return item
        if by_name is None and item.name == given:
            by_name = item
    if by_name is not None:
        if not by_name.up:
            raise ValueError(f"interface {given} is down")
        return by_name
    raise ValueError(f"{given!r} is neither the IPv4 address nor the name of a local interface "
                     "(see kalmo.interfaces())")


def unlisted(given: Union[str, ipaddress.IPv4Address]) -> Interface:
    """Where the host's interfaces cannot be listed (systems other than Linux):
    the interface as the caller gave it, an IPv4 address taken on trust; a name
    needs the list, so it is a ValueError."""
    try:
        address = ipaddress.IPv4Address(str(given))
    except ValueError:
        raise ValueError(f"{given!r}: the interfaces of this system cannot be listed, "
                         "so an interface is named by its IPv4 address") from None
    return Interface(name="", address=address, network=ipaddress.IPv4Network(f"{address}/32"),
                     up=True, loopback=address.is_loopback, multicast=True)
