#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Writes the captures of the dissector benchmark (bench/dissector_bench), as
classic pcap files of Ethernet/IPv4/UDP frames; nothing is sent anywhere.

  dissector_captures.py other FILE [COUNT]   UDP datagrams that are not kalmo's:
                                             ephemeral ports on both sides, random
                                             payloads of 8 to 200 bytes, one in 16
                                             of them 66 bytes that begin 03 00
  dissector_captures.py kalmo FILE [COUNT]   kalmo traffic: requests to the group,
                                             IPv4 answers with texts, IPv6 answers,
                                             setup telegrams
"""
import random
import struct
import sys


def checksum(header: bytes) -> int:
    total = sum(struct.unpack("!10H", header))
    while total > 0xFFFF:
        total = (total & 0xFFFF) + (total >> 16)
    return ~total & 0xFFFF


def frame(src: bytes, sport: int, dst: bytes, dport: int, payload: bytes) -> bytes:
    udp = struct.pack("!HHHH", sport, dport, 8 + len(payload), 0) + payload
    ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), 0, 0x4000, 64, 17, 0, src, dst)
    ip = ip[:10] + struct.pack("!H", checksum(ip)) + ip[12:]
    if dst[0] >= 224:
        mac = bytes([0x01, 0x00, 0x5E, dst[1] & 0x7F, dst[2], dst[3]])
    else:
        mac = b"\x02\x00" + dst
    return mac + b"\x02\x00" + src + b"\x08\x00" + ip + udp


class Writer:
    def __init__(self, path: str):
        self.out = open(path, "wb", buffering=1 << 20)
        # Microsecond timestamps, snap length 65535, Ethernet.
        self.out.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 1))
        self.usec = 1766491200 * 1000000

    def add(self, data: bytes) -> None:
        self.usec += 10
        self.out.write(struct.pack("<IIII", self.usec // 1000000, self.usec % 1000000, len(data), len(data)))
        self.out.write(data)

    def close(self) -> None:
        self.out.close()


def other(path: str, count: int) -> None:
    rng = random.Random(20261224)
    writer = Writer(path)
    hosts = [bytes([10, 20, rng.randrange(256), rng.randrange(1, 255)]) for _ in range(64)]
    for i in range(count):
        if i % 16 == 0:
            payload = b"\x03\x00" + rng.randbytes(64)
        else:
            payload = rng.randbytes(rng.randrange(8, 201))
        writer.add(frame(rng.choice(hosts), rng.randrange(49152, 65536), rng.choice(hosts),
                         rng.randrange(49152, 65536), payload))
    writer.close()


def text(value: bytes) -> bytes:
    return bytes([len(value)]) + value


def kalmo(path: str, count: int) -> None:
    rng = random.Random(20261225)
    writer = Writer(path)
    group = bytes([224, 0, 36, 50])
    host = bytes([10, 30, 0, 1])
    readers = [bytes([10, 30, 1, n]) for n in range(1, 201)]
    written = 0
    while written < count:
        # One round: a request of each port type from its own endpoint, the
        # readers' answers to it, now and then a setup.
        for code in (1, 2, 3, 4):
            if written >= count:
                break
            port = 40000 + code
            writer.add(frame(host, port, group, 50000, bytes([code, 0, 0, 0x1C, 0x9B])))
            written += 1
            for reader in readers[: rng.randrange(20, 60)]:
                if written >= count:
                    break
                device = struct.pack("!I", 30000000 + reader[3])
                mac = b"\x02\x00\x00\x1e" + reader[2:]
                if code <= 2:
                    body = (bytes([code, 0, 0x01, 0xFF, 0x82, 0x23]) + device + mac + reader +
                            bytes([255, 255, 255, 0, 10, 30, 0, 254]) + struct.pack("!H", 50000) +
                            text(b"door-%d" % reader[3]) + text(b"building 7, floor 2") + b"\x00\x12")
                else:
                    body = (bytes([code, 0, 0x00, 0x3F, 0x02, 0x23]) + device + mac +
                            bytes.fromhex("fe800000000000000000") + mac + bytes([0xFF] * 8 + [0] * 8) +
                            bytes.fromhex("fe800000000000000000000000000001") + struct.pack("!H", 50000))
                writer.add(frame(reader, 50000, host, port, body))
                written += 1
        if written < count:
            reader = rng.choice(readers)
            setup = (bytes([0x11, 0, 0x00, 0x7F, 0x02, 0x23]) + struct.pack("!I", 30000000 + reader[3]) +
                     b"\x02\x00\x00\x1e" + reader[2:] + reader + bytes([255, 255, 255, 0, 10, 30, 0, 254]) +
                     struct.pack("!H", 50000) + text(b"door-new"))
            writer.add(frame(host, 40010, group, 50000, setup))
            written += 1
    writer.close()


def main() -> int:
    if len(sys.argv) not in (3, 4) or sys.argv[1] not in ("other", "kalmo"):
        sys.stderr.write(__doc__)
        return 2
    count = int(sys.argv[3]) if len(sys.argv) == 4 else (1000000 if sys.argv[1] == "other" else 100000)
    (other if sys.argv[1] == "other" else kalmo)(sys.argv[2], count)
    return 0


if __name__ == "__main__":
    sys.exit(main())
