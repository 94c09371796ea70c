"""setup()'s checks in-process, no sockets (dry runs): the table of cases
that the kalmo tool's checks are held to as well."""

from __future__ import annotations

import ipaddress
import json
from pathlib import Path
from typing import Any, Dict, List

import pytest

import kalmo
from kalmo import Port, Reader, Settings, _discovery, _interfaces

TABLE_PATH = Path(__file__).resolve().parents[3] / "tests" / "data" / "setup_checks.json"
TABLE: Dict[str, Any] = json.loads(TABLE_PATH.read_text(encoding="utf-8"))


def reader_of(settings: Dict[str, Any]) -> Reader:
    state = 0x02 | (0x80 if settings["dhcp"] else 0)
    block = Settings(address=settings["ip"], mask=settings["mask"], gateway=settings["gateway"], port=50000,
                     interface="10.77.0.1", state=state, field_mask=0x3F)
    return Reader(device_id=1, reader_type=1, lan=Port(mac="02:00:00:00:00:01", ipv4=block))


def arguments(values: Dict[str, str]) -> Dict[str, Any]:
    """The tool's option values as setup()'s keyword arguments."""
    given: Dict[str, Any] = {}
    for key, value in values.items():
        if key == "ip":
            given["address"] = value
        elif key in ("mask", "gateway", "name"):
            given[key] = value
        elif key == "name_hex":
            given["name"] = bytes.fromhex(value).decode("utf-8", "surrogateescape")
        elif key == "port":
            given["port"] = int(value)
        elif key in ("dhcp", "enable"):
            given["dhcp" if key == "dhcp" else "enabled"] = value == "on"
        else:
            raise AssertionError(f"no setup() argument for {key}")
    return given


def problems(case: Dict[str, Any], force: bool, monkeypatch: pytest.MonkeyPatch) -> List[str]:
    hosts = [_interfaces.Interface(name="kalmo0a", address=ipaddress.IPv4Address(h),
                                   network=ipaddress.IPv4Network(f"{h}/24", strict=False),
                                   up=True, loopback=False, multicast=True) for h in case.get("hosts", [])]
    monkeypatch.setattr(_discovery, "_host_interfaces", lambda: hosts)
    others = [Reader(device_id=2 + k, lan=Port(mac=f"02:00:00:00:00:0{2 + k}",
                                                ipv4=Settings(address=a, interface="10.77.0.1")))
              for k, a in enumerate(case.get("others", []))]
    reader = reader_of(case.get("reader", TABLE["reader"]))
    try:
        kalmo.setup(reader, force=force, others=others, dry_run=True, **arguments(case["values"]))
    except kalmo.SetupRefused as error:
        assert str(error).startswith("kalmo.setup: ") and str(error).endswith("; nothing sent")
        return error.problems
    return []


@pytest.mark.parametrize("case", TABLE["cases"], ids=lambda c: json.dumps(c["values"], ensure_ascii=True)[:60])
def test_setup_judges_every_case_as_the_table_says(case: Dict[str, Any], monkeypatch: pytest.MonkeyPatch) -> None:
    force = bool(case.get("force", False))
    found = problems(case, force, monkeypatch)
    if case["expect"] == "accepted":
        assert found == []
        return
    wording = TABLE["wording"][case["key"]]
    assert len(found) == 1 and wording in found[0], found
    if case["expect"] == "needs-force":
        assert problems(case, True, monkeypatch) == []
    else:
        assert case["expect"] == "refused"


def test_a_dry_run_gives_the_record_that_would_travel() -> None:
    reader = reader_of(TABLE["reader"])
    record = kalmo.setup(reader, address="192.168.10.77", name="door A", others=[], dry_run=True)
    assert record.lan is not None and record.lan.ipv4 is not None and record.wlan is None
    assert (record.lan.ipv4.address, record.lan.ipv4.text1, record.lan.ipv4.field_mask) == (
        "192.168.10.77", "door A", 0x0047)
    with pytest.raises(TypeError):
        kalmo.setup(reader, address=b"192.168.10.77", dry_run=True)  # type: ignore[arg-type]
    assert kalmo.setup(reader, address=kalmo.interfaces()[0].address.__class__("192.168.10.78"), others=[],
                       dry_run=True).lan is not None
