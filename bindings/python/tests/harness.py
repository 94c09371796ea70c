"""The network test harness: the namespace guard and reader simulators.

Every test that lets the library send runs inside a private network namespace
(scripts/netns-run, one per test case as CTest runs them) and refuses to run
anywhere else. The guard applies the rule of the C++ tests: the namespace is
not PID 1's, and every interface that is up is the loopback or one of the
harness's kalmo* veth ends.
"""

from __future__ import annotations

import fcntl
import os
import socket
import struct
import subprocess
import threading
import time
from dataclasses import dataclass
from typing import Iterable, List, Optional, Sequence, Tuple

_SIOCGIFFLAGS = 0x8913
_IFF_UP = 0x1
_IFF_LOOPBACK = 0x8


def verdict(
    same_namespace_as_pid1: Optional[bool], interfaces: Iterable[Tuple[str, int]]
) -> Optional[str]:
    """Why this is no private network namespace, or None when it is one.

    ``same_namespace_as_pid1`` is None when PID 1's namespace cannot be read;
    ``interfaces`` are (name, flags) pairs.
    """
    if same_namespace_as_pid1:
        return "this is the network namespace of PID 1 (the host's)"
    for name, flags in interfaces:
        if flags & _IFF_UP and not flags & _IFF_LOOPBACK and not name.startswith("kalmo"):
            return f"interface {name} is up and is not one of the test networks"
    return None


def _interfaces() -> List[Tuple[str, int]]:
    found: List[Tuple[str, int]] = []
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
        for _index, name in socket.if_nameindex():
            request = struct.pack("16sH14x", name.encode()[:15], 0)
            reply = fcntl.ioctl(probe.fileno(), _SIOCGIFFLAGS, request)
            found.append((name, struct.unpack("16sH14x", reply)[1]))
    return found


def _same_as_pid1() -> Optional[bool]:
    mine = os.stat("/proc/self/ns/net")
    try:
        init = os.stat("/proc/1/ns/net")
    except OSError:
        return None
    return (mine.st_dev, mine.st_ino) == (init.st_dev, init.st_ino)


def refusal() -> Optional[str]:
    """None inside a private network namespace, else the reason to refuse."""
    try:
        return verdict(_same_as_pid1(), _interfaces())
    except OSError as error:
        return f"cannot inspect the network namespace: {error}"


@dataclass(frozen=True)
class VethNetwork:
    """One veth network of scripts/netns-run --veth N."""

    index: int
    host: str  # 10.77.<i>.1, the interface to discover on
    reader: str  # 10.77.<i>.2, where its simulator runs
    interface: str
    namespace: str


def veth_networks() -> List[VethNetwork]:
    count = int(os.environ.get("KALMO_NET_COUNT", "0"))
    return [
        VethNetwork(
            i,
            os.environ[f"KALMO_NET{i}_HOST"],
            os.environ[f"KALMO_NET{i}_READER"],
            os.environ[f"KALMO_NET{i}_IF"],
            os.environ[f"KALMO_NET{i}_NS"],
        )
        for i in range(count)
    ]


def field(line: str, key: str) -> Optional[str]:
    """The value of key=value in a simulator log line."""
    for token in line.split(" "):
        if token.startswith(key + "="):
            return token[len(key) + 1 :]
    return None


class Simulator:
    """One kalmo-sim: its control channel (standard input) and its event log
    (standard output), collected line by line."""

    def __init__(self, args: Sequence[str], network: Optional[VethNetwork] = None) -> None:
        executable = os.environ.get("KALMO_SIM")
        if not executable:
            raise RuntimeError("KALMO_SIM must name the kalmo-sim executable")
        command = [executable, *args, "--control", "-", "--log", "-"]
        if "--interface" not in args:
            self.interface = network.reader if network else "127.0.0.1"
            command += ["--interface", self.interface]
        else:
            self.interface = args[list(args).index("--interface") + 1]
        if network is not None:
            command = ["ip", "netns", "exec", network.namespace, *command]
        self._lines: List[str] = []
        self._changed = threading.Condition()
        self._process = subprocess.Popen(
            command,
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
            bufsize=1,
        )
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        if self.wait_for("ready ", timeout=10) is None:
            self.stop()
            raise RuntimeError(f"kalmo-sim did not get ready: {self.stderr()}")

    def _read(self) -> None:
        assert self._process.stdout is not None
        for line in self._process.stdout:
            with self._changed:
                self._lines.append(line.rstrip("\n"))
                self._changed.notify_all()

    def lines(self, prefix: str = "") -> List[str]:
        with self._changed:
            return [line for line in self._lines if line.startswith(prefix)]

    def mark(self) -> int:
        with self._changed:
            return len(self._lines)

    def wait_for(self, prefix: str, timeout: float = 5.0, start: int = 0) -> Optional[str]:
        deadline = time.monotonic() + timeout
        with self._changed:
            while True:
                for line in self._lines[start:]:
                    if line.startswith(prefix):
                        return line
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                self._changed.wait(left)

    def command(self, text: str, timeout: float = 5.0) -> None:
        """Sends one control command and waits for its acknowledgement."""
        start = self.mark()
        assert self._process.stdin is not None
        self._process.stdin.write(text + "\n")
        self._process.stdin.flush()
        line = self.wait_for(f"control {text} ", timeout, start)
        if line is None or not line.endswith(" ok"):
            raise AssertionError(f"kalmo-sim did not take {text!r}: {line}")

    def stderr(self) -> str:
        if self._process.poll() is None:
            return ""
        assert self._process.stderr is not None
        return self._process.stderr.read()

    def stop(self) -> int:
        """Ends it (quit, then kill) and returns its exit status."""
        if self._process.poll() is None:
            try:
                assert self._process.stdin is not None
                self._process.stdin.write("quit\n")
                self._process.stdin.close()
            except OSError:
                pass
            try:
                self._process.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self._process.kill()
                self._process.wait()
        self._reader.join(timeout=5)
        return self._process.returncode
