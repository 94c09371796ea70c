#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""What the Wireshark dissector costs: tshark over generated captures (see
dissector_captures.py), once without and once with the dissector, the best
of --runs (5) wall times of each, taken in turns.

  bench/dissector_bench.py [--dissector FILE] [--runs N] [--dir DIR]
                           [--other COUNT] [--kalmo COUNT]

The dissector is the plugin kalmo.so (by default the one of build/ci, else
tools/wireshark/kalmo.lua) or a Lua script (FILE ending in .lua). A plugin
goes into the personal plugin folder of tshark's home, which Wireshark reads
only for a user other than root: as root, both runs, without and with it,
are made as nobody.

Reports the extra time on datagrams that are not kalmo's (1,000,000 by
default; --other 0 leaves them out), as a share of tshark's own time, and the
extra time per kalmo telegram (100,000 by default): for tshark's one-line
summaries (no protocol tree: only the columns), with a protocol tree that
nobody sees built for a display filter that names no kalmo field (as Wireshark
builds one for its colouring rules) and for one that does (--field-filter;
without the dissector, tshark runs with -Y udp instead), and for the full
packet details (-V), where every item is made and printed. tshark runs with a
home folder of its own, so no personal plugin counts; a dissector in the
global plugin folder (an installed kalmo-wireshark) would, and is refused.

  bench/dissector_bench.py --instructions [--dissector FILE]

counts instead the instructions that tshark runs under valgrind's callgrind
per kalmo telegram, without and with the dissector, in the same four ways:
tshark over the first 6,000 and the first 2,000 telegrams of the capture, the
difference divided by 4,000, so that start-up drops out; and per datagram
that is not kalmo's (100,000 minus 20,000 of them), as a share. The counts do not
change with the load of the machine, as the times do. For the plugin it also
counts the instructions of its dissector function with all that it calls
(callgrind's inclusive count, over the 6,000 telegrams): what dissecting
costs, where the difference is dominated by what tshark does to a datagram
that no dissector takes (the UDP heuristics, the data dissector).
"""
import argparse
import glob
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import dissector_captures  # noqa: E402


AS_NOBODY = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"] if os.getuid() == 0 else []


class Dissector:
    """How tshark runs without and with the dissector: the homes (one with
    the plugin in it) and the options that load a Lua script."""

    def __init__(self, path):
        self.path = os.path.abspath(path)
        self.plugin = self.path.endswith(".so")
        self.home_without = self._home()
        self.home_with = self._home()
        self.options = []
        if self.plugin:
            abi = subprocess.run(["pkg-config", "--modversion", "wireshark"], capture_output=True, text=True,
                                 check=True).stdout.strip().rsplit(".", 1)[0]
            folder = os.path.join(self.home_with, ".local", "lib", "wireshark", "plugins", abi, "epan")
            os.makedirs(folder)
            shutil.copy(self.path, os.path.join(folder, "kalmo.so"))
            for root, dirs, _ in os.walk(self.home_with):
                for d in dirs:
                    os.chmod(os.path.join(root, d), 0o755)
        else:
            self.options = ["-X", "lua_script:" + self.path]

    @staticmethod
    def _home():
        home = tempfile.mkdtemp(prefix="dissector-bench-")
        os.chmod(home, 0o755)
        return home

    def commands(self, base_without, base_with):
        """(command without, command with, env without, env with)"""
        return (AS_NOBODY + base_without, AS_NOBODY + base_with + self.options,
                dict(os.environ, HOME=self.home_without), dict(os.environ, HOME=self.home_with))


def readable(path):
    """The capture, readable by the unprivileged tshark."""
    os.chmod(path, 0o644)
    os.chmod(os.path.dirname(path), 0o755)
    return path


def run(command, env):
    start = time.perf_counter()
    subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True, env=env)
    return time.perf_counter() - start


def compare(capture, dissector, extra, runs, extra_without=None):
    """The best times without and with the dissector, the runs taken in turns
    so that a change of the machine's load meets both alike."""
    without, with_it, env_without, env_with = dissector.commands(
        ["tshark", "-n", "-r", capture] + (extra if extra_without is None else extra_without),
        ["tshark", "-n", "-r", capture] + extra)
    times = ([], [])
    for _ in range(runs):
        times[0].append(run(without, env_without))
        times[1].append(run(with_it, env_with))
    return min(times[0]), min(times[1]), " ".join(with_it)


def instructions(command, env, profile="/dev/null"):
    """The instructions that the command runs under callgrind."""
    # valgrind runs as the user that tshark runs as, around tshark alone.
    prefix = AS_NOBODY if AS_NOBODY and command[:len(AS_NOBODY)] == AS_NOBODY else []
    command = prefix + ["valgrind", "--tool=callgrind", "--callgrind-out-file=" + profile] + command[len(prefix):]
    done = subprocess.run(command,
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, check=True, env=env)
    for line in done.stderr.splitlines():
        if "Collected :" in line:
            return int(line.split(":")[-1].strip())
    raise RuntimeError("no count from callgrind: " + done.stderr[-400:])


def plugin_instructions(command, env):
    """The instructions that the plugin's dissector itself runs, with all that
    it calls (callgrind's inclusive count of dissect_kalmo): the cost of
    dissecting, without tshark's printing of what it made."""
    folder = tempfile.mkdtemp(prefix="dissector-bench-profile-")
    os.chmod(folder, 0o777)  # written by the unprivileged tshark
    profile = os.path.join(folder, "callgrind.out")
    instructions(command, env, profile)
    done = subprocess.run(["callgrind_annotate", "--inclusive=yes", "--threshold=100", "--auto=no", profile],
                          capture_output=True, text=True, check=True)
    shutil.rmtree(folder)
    # callgrind lists the function once for each way it found it named (with
    # and without its source file, its object): the largest is the whole.
    counts = [int(line.split()[0].replace(",", "")) for line in done.stdout.splitlines()
              if re.search(r":dissect_kalmo(\s|$)", line) and re.match(r"\s*[0-9]", line)]
    if not counts:
        raise RuntimeError("dissect_kalmo is not in the profile (a plugin without symbols?)")
    return max(counts)


def capture(folder, kind, count):
    """The generated capture of count datagrams of the kind ("kalmo" or
    "other"), written once into the folder."""
    path = os.path.join(folder, "%s-%d.pcap" % (kind, count))
    if not os.path.exists(path):
        getattr(dissector_captures, kind)(path + ".part", count)
        os.rename(path + ".part", path)
    return path


def instructions_per_datagram(dissector, paths, extra, extra_without):
    """The instructions per datagram without and with the dissector: tshark
    over the larger capture minus tshark over the smaller, over the
    difference in datagrams."""
    (few, small), (many, large) = sorted(paths.items())
    per = []
    for way in (0, 1):
        counts = []
        for path in (small, large):
            commands = dissector.commands(["tshark", "-n", "-r", readable(path)] + extra_without,
                                          ["tshark", "-n", "-r", path] + extra)
            counts.append(instructions(commands[way], commands[2 + way]))
        per.append((counts[1] - counts[0]) / (many - few))
    return per


def count_instructions(args, dissector):
    small, large = 2000, 6000
    paths = {count: capture(args.dir, "kalmo", count) for count in (small, large)}
    print("dissector: %s, instructions per telegram (callgrind, %d minus %d telegrams)"
          % (dissector.path, large, small))
    for label, extra, extra_without in modes(args):
        per = instructions_per_datagram(dissector, paths, extra, extra if extra_without is None else extra_without)
        own = ""
        if dissector.plugin:
            commands = dissector.commands([], ["tshark", "-n", "-r", paths[large]] + extra)
            own = "; the dissector's own: %.0f" % (
                plugin_instructions(commands[1], commands[3]) / large)
        print("kalmo telegrams, %s: %.0f without, %.0f with: %+.0f instructions per telegram%s"
              % (label, per[0], per[1], per[1] - per[0], own))
    # Datagrams that are not kalmo's: 100,000 minus 20,000 of them.
    few, many = 20000, 100000
    per = instructions_per_datagram(dissector, {count: capture(args.dir, "other", count) for count in (few, many)},
                                    [], [])
    print("datagrams that are not kalmo's (%d minus %d): %.0f without, %.0f with: %+.2f %%"
          % (many, few, per[0], per[1], 100 * (per[1] - per[0]) / per[0]))
    return 0


def modes(args):
    """(label, tshark options with the dissector, options without it if others)"""
    return (("summaries", [], None), ("a tree for a filter (-Y udp)", ["-Y", "udp"], None),
            ("a tree for a filter on a field (-Y %s)" % args.field_filter, ["-Y", args.field_filter], ["-Y", "udp"]),
            ("details (-V)", ["-V"], None))


def main():
    parser = argparse.ArgumentParser(description="tshark with and without the kalmo dissector")
    plugin = os.path.join(HERE, "..", "build", "ci", "tools", "wireshark", "kalmo.so")
    parser.add_argument("--dissector", default=plugin if os.path.exists(plugin) else
                        os.path.join(HERE, "..", "tools", "wireshark", "kalmo.lua"))
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--dir", default=os.path.join(HERE, "..", "build", "dissector-bench"))
    parser.add_argument("--other", type=int, default=1000000)
    parser.add_argument("--kalmo", type=int, default=100000)
    parser.add_argument("--field-filter", default="kalmo.device_id == 30000001")
    parser.add_argument("--instructions", action="store_true")
    args = parser.parse_args()

    if glob.glob("/usr/lib/*/wireshark/plugins/kalmo.lua") or glob.glob("/usr/lib/*/wireshark/plugins/*/epan/kalmo.so"):
        sys.exit("dissector_bench: a kalmo dissector is in Wireshark's global plugin folder "
                 "(kalmo-tools installed?): the times without it would not be")
    os.makedirs(args.dir, exist_ok=True)
    if args.instructions:
        return count_instructions(args, Dissector(args.dissector))
    captures = {}
    for kind, count in (("other", args.other), ("kalmo", args.kalmo)):
        captures[kind] = (capture(args.dir, kind, count) if count > 0 else None, count)
    dissector = Dissector(args.dissector)

    print("dissector: %s, best of %d runs" % (dissector.path, args.runs))
    path, count = captures["other"]
    if count > 0:
        without, with_it, command = compare(readable(path), dissector, [], args.runs)
        print("%d datagrams that are not kalmo's: %.2f s without, %.2f s with: %+.1f %%"
              % (count, without, with_it, 100 * (with_it - without) / without))
        print("  " + command)
    path, count = captures["kalmo"]
    for label, extra, extra_without in modes(args):
        without, with_it, command = compare(readable(path), dissector, extra, args.runs, extra_without)
        print("%d kalmo telegrams, %s: %.2f s without, %.2f s with: %.1f us per telegram"
              % (count, label, without, with_it, 1e6 * (with_it - without) / count))
        print("  " + command)
    return 0


if __name__ == "__main__":
    sys.exit(main())
