#!/usr/bin/env python3
"""Writes the hand-made seeds of the fuzz corpora (setup, render, ini, sim) into
fuzz/corpus/<target>; scripts/fuzz --merge adds what the fuzzers find."""
import os
import struct

C = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'corpus')


def w(target, name, data):
    os.makedirs(f'{C}/{target}', exist_ok=True)
    with open(f'{C}/{target}/{name}', 'wb') as f:
        f.write(data)


def put(buf, off, s):
    buf[off:off + len(s)] = s


def record(lan=True, wlan=False, mask=0x3F, text=b''):
    """A reader record as KALMO_GetReader hands it out (x86-64 layout)."""
    r = bytearray(2608)
    r[0] = 1 if lan else 0
    r[1] = 1 if wlan else 0
    struct.pack_into('<I', r, 4, 0x123)
    struct.pack_into('<I', r, 8, 0x01020304)
    for base, on in ((12, lan), (1304, wlan)):
        if not on:
            continue
        r[base] = 1
        put(r, base + 2, b'02:00:00:2B:3C:4D\0')
        v = base + 20
        struct.pack_into('<I', r, v, mask)
        r[v + 4] = 2
        put(r, v + 5, b'192.168.10.20\0')
        put(r, v + 21, b'255.255.255.0\0')
        put(r, v + 37, b'192.168.10.1\0')
        put(r, v + 53, b'10.77.0.1\0')
        put(r, v + 69, text + b'\0')
        struct.pack_into('<I', r, v + 584, 50000)
    return bytes(r)


# setup: selector byte (port type), then the record
w('setup', 'lan', b'\x00' + record())
w('setup', 'lan_text', b'\x00' + record(mask=0x7F, text=b'ABC'))
w('setup', 'wlan', b'\x01' + record(lan=False, wlan=True))
w('setup', 'wlan_missing', b'\x01' + record())
w('setup', 'ipv6_port', b'\x02' + record())
w('setup', 'dash_mac', b'\x00' + record().replace(b'02:00:00:2B:3C:4D', b'AC-00-00-2B-3C-4D'))
w('setup', 'odd_port_type', b'\xf5\x00\x00\x00\x03' + record())

# render: lastSeen, interface text, then answers with a two-byte length each
answers = sorted(os.listdir(f'{C}/answer'))
for i, a in enumerate(answers):
    with open(f'{C}/answer/{a}', 'rb') as f:
        body = f.read()
    iface = b'10.77.0.1'
    b = struct.pack('>q', 1798060000 + i) + bytes([len(iface)]) + iface + struct.pack('>H', len(body)) + body
    if i % 3 == 0:
        with open(f'{C}/answer/{answers[(i + 5) % len(answers)]}', 'rb') as f:
            other = f.read()
        b += struct.pack('>H', len(other)) + other
    w('render', f'from_{a}', b)
w('render', 'ipv6_free_text', struct.pack('>q', 0) + bytes([0x80 | 12]) + b'fe80::1%eth0')

# ini: file contents
w('ini', 'empty', b'')
w('ini', 'keyword', b'logfile\n')
w('ini', 'at_end', b'#' * 1017 + b'logfile')
w('ini', 'past_end', b'#' * 1018 + b'logfile')
w('ini', 'split', b'logfil\0e')
w('ini', 'limit', b'maxreaders=40\n')
w('ini', 'limit_crlf_too_large', b'logfile\r\n  maxreaders = 4294967296\r\nmaxreaders=7')
w('ini', 'limit_bad_forms', b'[kalmo]\nmaxreaders=0x10\nmaxreaders=65536 ; x\n')

# sim: 0 + datagram, or 1 + control line
w('sim', 'request1', b'\x00\x01\x00\x00\x1c\x9b')
w('sim', 'request_long', b'\x00\x01\x00\x00\x1c\x9b\x00')
setup = (bytes([0x11, 0, 0, 0x7f, 2, 1]) + struct.pack('>I', 2) + bytes([2, 0, 0, 0, 0, 2]) +
         bytes([10, 0, 0, 9, 255, 255, 255, 0, 10, 0, 0, 1]) + struct.pack('>H', 4001) + bytes([3]) + b'abc')
w('sim', 'setup_text', b'\x00' + setup)
w('sim', 'setup_no_identity', b'\x00' + bytes([0x12, 0, 0, 0x3c]) + bytes(26))
w('sim', 'control_set', b'\x01set 1 lan-ipv4.ip=10.0.0.9 lan-ipv4.text1="front door" type=0x0123')
w('sim', 'fleet_line', b'\x01id=0x01020304 type=0x0123 ports=lan-ipv4,lan-ipv6 lan.mac=02:00:00:2B:3C:4D -wlan-ipv6')
w('sim', 'quoted', b'\x01lan-ipv4.text1="a\\"b\\\\c" wlan-ipv4.text2="x" lan-ipv4.fieldmask=0x1ff')
