"""The library's two records as ctypes structures, byte for byte as kalmo.h lays them out.

The reader record is 2608 bytes on every build; the reserved bytes are explicit
members, so natural alignment places every field where the header does. The
checks at the end fail the import if anything moved.
"""

from __future__ import annotations

import ctypes

RECORD_SIZE = 2608

# Bits of fieldMask and state.
FIELD_DEVICE_ID = 0x0001
FIELD_MAC_ADDRESS = 0x0002
FIELD_IP_ADDRESS = 0x0004
FIELD_SUBNET_MASK = 0x0008
FIELD_GATEWAY = 0x0010
FIELD_PORT_NUMBER = 0x0020
FIELD_TEXT1 = 0x0040
FIELD_TEXT2 = 0x0080
FIELD_READER_TYPE_EXT = 0x0100
STATE_ENABLED = 0x02
STATE_DHCP = 0x80

CALLBACK_RECORD = 1
DISCOVER_ONCE = 1
DISCOVER_START_WORKER = 2
DISCOVER_STOP_WORKER = 3


class Ipv4Item(ctypes.Structure):
    _fields_ = [
        ("fieldMask", ctypes.c_uint32),
        ("state", ctypes.c_uint8),
        ("ipAddress", ctypes.c_char * 16),
        ("subnetMask", ctypes.c_char * 16),
        ("gatewayAddress", ctypes.c_char * 16),
        ("interfaceAddress", ctypes.c_char * 16),
        ("text1", ctypes.c_char * 256),
        ("text2", ctypes.c_char * 256),
        ("reserved", ctypes.c_uint8 * 3),
        ("portNumber", ctypes.c_uint32),
    ]


class Ipv6Item(ctypes.Structure):
    _fields_ = [
        ("fieldMask", ctypes.c_uint32),
        ("state", ctypes.c_uint8),
        ("ipAddress", ctypes.c_char * 40),
        ("subnetMask", ctypes.c_char * 40),
        ("gatewayAddress", ctypes.c_char * 40),
        ("interfaceAddress", ctypes.c_char * 40),
        ("text1", ctypes.c_char * 256),
        ("text2", ctypes.c_char * 256),
        ("reserved", ctypes.c_uint8 * 3),
        ("portNumber", ctypes.c_uint32),
    ]


class InterfaceItem(ctypes.Structure):
    _fields_ = [
        ("hasIpv4", ctypes.c_uint8),
        ("hasIpv6", ctypes.c_uint8),
        ("macAddress", ctypes.c_char * 18),
        ("ipv4", Ipv4Item),
        ("ipv6", Ipv6Item),
    ]


class ReaderItem(ctypes.Structure):
    _fields_ = [
        ("hasLan", ctypes.c_uint8),
        ("hasWlan", ctypes.c_uint8),
        ("reserved1", ctypes.c_uint8 * 2),
        ("readerType", ctypes.c_uint32),
        ("deviceId", ctypes.c_uint32),
        ("lan", InterfaceItem),
        ("wlan", InterfaceItem),
        ("reserved2", ctypes.c_uint8 * 4),
        ("lastSeen", ctypes.c_int64),
    ]


class ControlRecord(ctypes.Structure):
    """The discovery control record: 36 bytes on 32-bit builds, 48 on x86-64.

    userData and callback are pointer-wide and naturally aligned, as the header
    declares them (uintptr_t and a function pointer).
    """

    _fields_ = [
        ("callbackMode", ctypes.c_int32),
        ("textFormat", ctypes.c_char * 16),
        ("userData", ctypes.c_size_t),
        ("cycleTime", ctypes.c_uint32),
        ("timeout", ctypes.c_uint32),
        ("callback", ctypes.c_void_p),
    ]


CONTROL_SIZE = 36 if ctypes.sizeof(ctypes.c_void_p) == 4 else 48


def _check_layout() -> None:
    expected = {
        (Ipv4Item, "text1"): 69,
        (Ipv4Item, "portNumber"): 584,
        (Ipv6Item, "interfaceAddress"): 125,
        (Ipv6Item, "portNumber"): 680,
        (InterfaceItem, "ipv4"): 20,
        (InterfaceItem, "ipv6"): 608,
        (ReaderItem, "readerType"): 4,
        (ReaderItem, "deviceId"): 8,
        (ReaderItem, "lan"): 12,
        (ReaderItem, "wlan"): 1304,
        (ReaderItem, "lastSeen"): 2600,
        (ControlRecord, "textFormat"): 4,
    }
    for (structure, name), offset in expected.items():
        actual = getattr(structure, name).offset
        if actual != offset:  # pragma: no cover - a broken ctypes build
            raise ImportError(f"kalmo: {structure.__name__}.{name} at {actual}, not {offset}")
    sizes = {Ipv4Item: 588, Ipv6Item: 684, InterfaceItem: 1292, ReaderItem: RECORD_SIZE, ControlRecord: CONTROL_SIZE}
    for structure, size in sizes.items():
        if ctypes.sizeof(structure) != size:  # pragma: no cover
            raise ImportError(f"kalmo: {structure.__name__} is {ctypes.sizeof(structure)} bytes, not {size}")


_check_layout()
