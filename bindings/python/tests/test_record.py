"""The reader record in-process, no sockets: the 2608 bytes against Reader.

The records here are written with struct at the offsets of the published
layout, independently of the binding's own ctypes declarations.
"""

from __future__ import annotations

import ctypes
import dataclasses
import datetime as dt
import importlib.resources
import ipaddress
import re
import struct
from pathlib import Path
from typing import Dict, List, Optional, Tuple

import pytest

import kalmo
from harness import verdict
from kalmo import Port, PortType, Reader, Settings

UTC = dt.timezone.utc

# Offsets of the interface blocks and of the IPv4 / IPv6 blocks inside them.
LAN, WLAN = 12, 1304
IPV4, IPV6 = 20, 608
# Inside an IPv4 and an IPv6 block: the offsets of fieldMask, state and
# portNumber, and the offset and size of each text.
V4_NUMBERS = (0, 4, 584)
V6_NUMBERS = (0, 4, 680)
V4_TEXTS = {"ip": (5, 16), "mask": (21, 16), "gateway": (37, 16), "interface": (53, 16),
            "text1": (69, 256), "text2": (325, 256)}
V6_TEXTS = {"ip": (5, 40), "mask": (45, 40), "gateway": (85, 40), "interface": (125, 40),
            "text1": (165, 256), "text2": (421, 256)}


def put_text(record: bytearray, offset: int, size: int, text: bytes) -> None:
    assert len(text) < size
    record[offset : offset + len(text)] = text


def put_block(record: bytearray, base: int, numbers: Tuple[int, int, int], texts: Dict[str, Tuple[int, int]],
              field_mask: int, state: int, port: int, **values: bytes) -> None:
    struct.pack_into("=I", record, base + numbers[0], field_mask)
    struct.pack_into("=B", record, base + numbers[1], state)
    struct.pack_into("=I", record, base + numbers[2], port)
    for key, (offset, size) in texts.items():
        put_text(record, base + offset, size, values.get(key, b""))


def full_record() -> bytearray:
    """Every field of both ports filled, texts at their longest."""
    record = bytearray(2608)
    record[0], record[1] = 1, 1
    struct.pack_into("=II", record, 4, 0x0123, 0xFFFFFFFF)
    struct.pack_into("=q", record, 2600, 1_700_000_000)
    for base, mac, last in ((LAN, b"02:00:2B:3C:4D:5E", 1), (WLAN, b"06:00:2B:3C:4D:5E", 2)):
        record[base], record[base + 1] = 1, 1
        put_text(record, base + 2, 18, mac)
        put_block(record, base + IPV4, V4_NUMBERS, V4_TEXTS, 0x01FF, 0x82, 65535,
                  ip=b"192.168.100.%d" % last, mask=b"255.255.255.0", gateway=b"255.255.255.255",
                  interface=b"10.77.0.1", text1=b"x" * 255, text2="Tür".encode() + b"\xff" * 3)
        put_block(record, base + IPV6, V6_NUMBERS, V6_TEXTS, 0x003F, 0x02, 4001,
                  ip=b"FE80:0000:0000:0000:0000:00FF:FE2B:3C4D", mask=b"FFFF:FFFF:FFFF:FFFF:0000:0000:0000:0000",
                  gateway=b"FE80:0000:0000:0000:0000:0000:0000:0001", interface=b"I" * 39)
    return record


def test_layout_constants() -> None:
    assert kalmo.RECORD_SIZE == 2608
    assert [int(t) for t in PortType] == [1, 2, 4, 8]
    assert kalmo.ALL_PORT_TYPES == 15
    assert (importlib.resources.files("kalmo") / "py.typed").is_file()


def test_full_record_reads_every_field_and_writes_the_same_bytes() -> None:
    raw = bytes(full_record())
    reader = Reader.from_record(raw)
    assert reader.device_id == 0xFFFFFFFF
    assert reader.reader_type == 0x0123
    assert reader.last_seen == dt.datetime(2023, 11, 14, 22, 13, 20, tzinfo=UTC)
    assert reader.lan is not None and reader.wlan is not None
    assert reader.lan.mac == "02:00:2B:3C:4D:5E"
    v4 = reader.lan.ipv4
    assert v4 is not None
    assert v4 == Settings(address="192.168.100.1", mask="255.255.255.0", gateway="255.255.255.255", port=65535,
                          interface="10.77.0.1", state=0x82, field_mask=0x01FF, text1="x" * 255,
                          text2="Tür\ufffd\ufffd\ufffd")
    # Printable wherever it goes; the bytes as sent stay at hand.
    assert v4.raw_text2 == "Tür".encode() + b"\xff" * 3 and v4.raw_text1 == b"x" * 255
    for text in (v4.text2, str(reader), repr(reader)):
        text.encode("utf-8")
    assert reader.record == raw
    assert v4.enabled and v4.dhcp
    assert reader.wlan.ipv4 is not None and reader.wlan.ipv4.address == "192.168.100.2"
    v6 = reader.wlan.ipv6
    assert v6 is not None and v6.address == "FE80:0000:0000:0000:0000:00FF:FE2B:3C4D"
    assert v6.interface == "I" * 39 and v6.port == 4001 and v6.enabled and not v6.dhcp
    # As ipaddress objects: IPv6 in its standard compressed form.
    assert str(v6.ip) == "fe80::ff:fe2b:3c4d" and str(v6.network) == "fe80::/64"
    assert v4.ip == ipaddress.IPv4Address("192.168.100.1") and str(v4.network) == "192.168.100.0/24"
    assert v4.gateway_ip == ipaddress.IPv4Address("255.255.255.255") and v6.interface and v6.gateway_ip is not None
    assert Settings(address="192.168.1.300").ip is None and Settings().network is None
    assert reader.settings(PortType.WLAN_IPV6) is v6
    assert reader.settings(PortType.LAN_IPV4) is v4
    assert reader.settings(PortType.LAN_IPV4 | PortType.LAN_IPV6) is None

    assert reader.to_record() == raw
    assert Reader.from_record(bytearray(raw)) == reader
    assert Reader.from_record(memoryview(raw)) == reader


@pytest.mark.parametrize(
    "offset, value, where",
    [
        (8, b"\x07\x00\x00\x00", "deviceId"),
        (2600, struct.pack("=q", -1), "lastSeen before 1970"),
        (LAN + IPV4 + 584, struct.pack("=I", 0xFFFFFFFF), "portNumber beyond 65535"),
    ],
)
def test_single_fields_land_at_their_offsets(offset: int, value: bytes, where: str) -> None:
    record = bytearray(2608)
    record[0], record[LAN] = 1, 1
    record[offset : offset + len(value)] = value
    reader = Reader.from_record(record)
    assert reader.to_record() == bytes(record), where


def test_a_record_with_one_block_keeps_the_others_absent() -> None:
    record = bytearray(2608)
    record[1] = 1  # hasWlan
    record[WLAN + 1] = 1  # wlan.hasIpv6
    put_text(record, WLAN + 2, 18, b"06:00:00:00:00:09")
    put_text(record, WLAN + IPV6 + 125, 40, b"127.0.0.1")
    reader = Reader.from_record(record)
    assert reader.lan is None
    assert reader.wlan == Port(mac="06:00:00:00:00:09", ipv6=Settings(interface="127.0.0.1"))
    assert reader.to_record() == bytes(record)
    assert reader.last_seen == dt.datetime(1970, 1, 1, tzinfo=UTC)


def test_records_not_in_the_librarys_form_come_back_in_it() -> None:
    record = full_record()
    record[0] = 0xFF  # any non-zero flag reads as present
    record[2:4] = b"\x55\x66"  # reserved
    record[2596:2600] = b"\x01\x02\x03\x04"  # reserved
    record[LAN + IPV4 + 5 + 14 : LAN + IPV4 + 21] = b"\0Z"  # a byte after the address's NUL
    record[WLAN + IPV4 + 581 : WLAN + IPV4 + 584] = b"abc"  # reserved inside a block
    reader = Reader.from_record(record)
    assert reader == Reader.from_record(full_record())
    assert reader.to_record() == bytes(full_record())


def test_last_seen_is_whole_seconds_in_utc() -> None:
    cet = dt.timezone(dt.timedelta(hours=1))
    moment = dt.datetime(2026, 12, 23, 22, 0, 0, 999_999, tzinfo=cet)
    raw = Reader(device_id=1, last_seen=moment).to_record()
    assert struct.unpack_from("=q", raw, 2600)[0] == int(dt.datetime(2026, 12, 23, 21, 0, tzinfo=UTC).timestamp())
    assert Reader.from_record(raw).last_seen.tzinfo is UTC
    with pytest.raises(ValueError, match="aware"):
        Reader(device_id=1, last_seen=dt.datetime(2026, 1, 1))
    record = bytearray(2608)
    struct.pack_into("=q", record, 2600, 2**62)
    with pytest.raises(ValueError, match="lastSeen"):
        Reader.from_record(record)


def settings_with(**values: object) -> Reader:
    return Reader(device_id=5, lan=Port(mac="02:00:00:00:00:05", ipv4=Settings(**values)))  # type: ignore[arg-type]


@pytest.mark.parametrize(
    "reader, error, message",
    [
        (settings_with(address="192.168.100.1000"), ValueError, r"lan\.ipv4\.address is 16 bytes; its field holds 15"),
        (settings_with(text1="é" * 128), ValueError, r"lan\.ipv4\.text1 is 256 bytes"),
        (settings_with(gateway="1.2.3.4\0"), ValueError, r"lan\.ipv4\.gateway holds a NUL"),
        (settings_with(port=2**32), ValueError, r"lan\.ipv4\.port"),
        (settings_with(state=256), ValueError, r"lan\.ipv4\.state"),
        (settings_with(field_mask=-1), ValueError, r"lan\.ipv4\.field_mask"),
        (settings_with(port="80"), TypeError, r"lan\.ipv4\.port must be an int"),
        (Reader(device_id=2**32), ValueError, r"device_id"),
        (Reader(device_id=1, wlan=Port(mac="06:00:00:00:00:01:FF")), ValueError, r"wlan\.mac is 20 bytes"),
    ],
)
def test_values_that_do_not_fit_name_their_field(reader: Reader, error: type, message: str) -> None:
    with pytest.raises(error, match=message):
        reader.to_record()


def test_ipv6_fields_take_39_characters() -> None:
    address = "FE80:0000:0000:0000:0000:00FF:FE2B:3C4D"
    reader = Reader(device_id=1, lan=Port(ipv6=Settings(address=address, interface="x" * 39)))
    assert Reader.from_record(reader.to_record()) == reader
    with pytest.raises(ValueError, match="lan.ipv6.interface is 40 bytes"):
        dataclasses.replace(reader, lan=Port(ipv6=Settings(interface="x" * 40))).to_record()


@pytest.mark.parametrize("length", [0, 2607, 2609])
def test_records_of_another_length_are_refused(length: int) -> None:
    with pytest.raises(ValueError, match=f"2608 bytes, not {length}"):
        Reader.from_record(bytes(length))


def test_readers_are_frozen_values() -> None:
    reader = Reader.from_record(full_record())
    with pytest.raises(dataclasses.FrozenInstanceError):
        reader.device_id = 2  # type: ignore[misc]
    assert reader == Reader.from_record(full_record())
    assert hash(reader) == hash(Reader.from_record(full_record()))


@pytest.mark.parametrize(
    "pid1, interfaces, refused",
    [
        (True, [("lo", 0x9)], "PID 1"),
        (False, [("lo", 0x9), ("eth0", 0x1043)], "eth0"),
        (None, [("lo", 0x9), ("wlan0", 0x1003)], "wlan0"),
        (False, [("lo", 0x9), ("kalmo0a", 0x1043), ("eth0", 0x1002)], None),  # eth0 is down
        (None, [("lo", 0x9)], None),
    ],
)
def test_the_namespace_guard(pid1: bool, interfaces: List[Tuple[str, int]], refused: Optional[str]) -> None:
    reason = verdict(pid1, interfaces)
    if refused is None:
        assert reason is None
    else:
        assert reason is not None and refused in reason


def test_the_callback_folds_a_copy_and_never_raises_into_the_library(capfd: pytest.CaptureFixture[str]) -> None:
    from kalmo import _hub

    subscriber = _hub.Subscriber(None, 10, events=True)
    pair = _hub._Pair(7_000_000, b"10.77.0.1", 1)
    pair.subscribers = (subscriber,)
    _hub._by_key[7_000_000] = pair
    try:
        record = ctypes.create_string_buffer(bytes(full_record()), 2608)
        _hub.CALLBACK(7_000_000, 3, 1, ctypes.addressof(record))  # a change of a reader this view never saw: added
        _hub.CALLBACK(7_000_000, 1, 1, ctypes.addressof(record))  # the same answer again: nothing new
        ctypes.memset(ctypes.addressof(record) + LAN + IPV4 + 584, 7, 1)  # another port number
        _hub.CALLBACK(7_000_000, 1, 1, ctypes.addressof(record))
        _hub.CALLBACK(12345, 1, 1, ctypes.addressof(record))  # no such worker
        _hub.CALLBACK(7_000_000, 1, 1, None)  # no record
        _hub.CALLBACK(7_000_000, 1, 4, ctypes.addressof(record))  # its IPv6 block, heard on another interface
        ctypes.memset(record, 0, 2608)  # the library may change its record after the call
    finally:
        del _hub._by_key[7_000_000]
    assert capfd.readouterr().err == ""  # ctypes reports a callback's exception there
    kinds: List[Tuple[int, int, int]] = []
    while not subscriber.events.empty():
        raw = subscriber.events.get_nowait()
        assert raw is not None
        kinds.append((raw[0], raw[1], raw[2].device_id))
    assert kinds == [(1, 1, 0xFFFFFFFF), (3, 1, 0xFFFFFFFF), (1, 4, 0xFFFFFFFF)]
    # One reader per device id and interface, each with the blocks heard there.
    by_v4, by_v6 = sorted(subscriber.readers(), key=lambda r: r.lan is not None and r.lan.ipv6 is not None)
    assert by_v4.lan is not None and by_v4.lan.ipv4 is not None and by_v4.lan.ipv6 is None
    assert by_v4.lan.ipv4.port == 65535 - 255 + 7 and by_v4.wlan is None
    assert by_v6.lan is not None and by_v6.lan.ipv6 is not None and by_v6.lan.ipv4 is None


def test_the_readmes_examples_are_python() -> None:
    readme = (Path(__file__).resolve().parents[1] / "README.md").read_text(encoding="utf-8")
    blocks = re.findall(r"```python\n(.*?)```", readme, flags=re.S)
    assert len(blocks) >= 5
    for number, block in enumerate(blocks):
        compile(block, f"README.md python block {number}", "exec")


def test_the_readmes_record_example_runs() -> None:
    readme = (Path(__file__).resolve().parents[1] / "README.md").read_text(encoding="utf-8")
    block = next(b for b in re.findall(r"```python\n(.*?)```", readme, flags=re.S) if "to_record" in b)
    exec(compile(block, "README.md", "exec"), {})


@pytest.mark.parametrize(
    ("package", "looks_in_builds"),
    [
        ("src-tree/bindings/python/src/kalmo", True),
        # Installed by python3-kalmo beside libkalmo-dev's /usr/include/kalmo.h:
        # /usr is no source tree, the system's loader finds the library.
        ("usr/lib/python3/dist-packages/kalmo", False),
    ],
)
def test_build_trees_are_looked_in_only_from_a_source_tree(
    tmp_path: Path, monkeypatch: pytest.MonkeyPatch, package: str, looks_in_builds: bool
) -> None:
    root = tmp_path / package.split("/", 1)[0]
    (root / "include").mkdir(parents=True)
    (root / "include" / "kalmo.h").write_text("", encoding="ascii")
    monkeypatch.setattr(kalmo._library, "_PACKAGE_DIR", tmp_path / package)
    builds = kalmo._library._build_tree_candidates()
    assert bool(builds) == looks_in_builds
    assert all(path.is_relative_to(root / "build") for path in builds)
    places = [place for place, _ in kalmo._library._candidates()]
    assert places[-2:] == ["libkalmo.so.1", "libkalmo.so"]


def test_where_interfaces_cannot_be_listed_addresses_are_taken_as_given(
        monkeypatch: pytest.MonkeyPatch) -> None:
    # On systems without getifaddrs (Windows) an address names its interface
    # as before; a name, or no interface at all, needs the list.
    from kalmo import _discovery, _interfaces

    def unavailable() -> List[_interfaces.Interface]:
        raise OSError("no interface list here")

    monkeypatch.setattr(_interfaces, "interfaces", unavailable)
    monkeypatch.setattr(_discovery, "interfaces", unavailable)
    assert _interfaces.resolve("10.1.2.3").address == ipaddress.IPv4Address("10.1.2.3")
    chosen = _discovery._interfaces_of(["10.1.2.3", ipaddress.IPv4Address("10.1.2.3"), "10.4.5.6"])
    assert [str(c.address) for c in chosen] == ["10.1.2.3", "10.4.5.6"]
    for refused in ("eth0", None):
        with pytest.raises(ValueError, match="cannot be listed"):
            _discovery._interfaces_of(refused)
    with pytest.raises(ValueError, match="cannot be listed"):
        _interfaces.resolve("eth0")
