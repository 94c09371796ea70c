#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""What the Wireshark dissector costs: tshark over generated captures (see
dissector_captures.py), once without and once with the dissector, the best
of --runs (5) wall times of each, taken in turns.

  bench/dissector_bench.py [--dissector FILE] [--runs N] [--dir DIR]
                           [--other COUNT] [--kalmo COUNT]

Reports the extra time on datagrams that are not kalmo's (1,000,000 by
default), as a share of tshark's own time, and the extra time per kalmo
telegram (100,000 by default): for tshark's one-line summaries (no protocol
tree: only the columns), with a protocol tree built for a display filter (as
Wireshark builds one for its colouring rules), and for the full packet details
(-V), where printing the items adds to the cost. tshark runs with a home folder of its own, so no
personal plugin counts; a dissector in the global plugin folder (an installed
kalmo-tools) would, and is refused.
"""
import argparse
import glob
import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import dissector_captures  # noqa: E402


def run(command, home):
    start = time.perf_counter()
    subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True,
                   env=dict(os.environ, HOME=home))
    return time.perf_counter() - start


def compare(capture, home, dissector, extra, runs):
    """The best times without and with the dissector, the runs taken in turns
    so that a change of the machine's load meets both alike."""
    without = ["tshark", "-n", "-r", capture] + extra
    with_it = without + ["-X", "lua_script:" + dissector]
    times = ([], [])
    for _ in range(runs):
        times[0].append(run(without, home))
        times[1].append(run(with_it, home))
    return min(times[0]), min(times[1]), " ".join(with_it)


def main():
    parser = argparse.ArgumentParser(description="tshark with and without the kalmo dissector")
    parser.add_argument("--dissector", default=os.path.join(HERE, "..", "tools", "wireshark", "kalmo.lua"))
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--dir", default=os.path.join(HERE, "..", "build", "dissector-bench"))
    parser.add_argument("--other", type=int, default=1000000)
    parser.add_argument("--kalmo", type=int, default=100000)
    args = parser.parse_args()

    if glob.glob("/usr/lib/*/wireshark/plugins/kalmo.lua"):
        sys.exit("dissector_bench: a kalmo dissector is in Wireshark's global plugin folder "
                 "(kalmo-tools installed?): the times without it would not be")
    os.makedirs(args.dir, exist_ok=True)
    captures = {}
    for kind, count in (("other", args.other), ("kalmo", args.kalmo)):
        path = os.path.join(args.dir, "%s-%d.pcap" % (kind, count))
        if not os.path.exists(path):
            getattr(dissector_captures, kind)(path + ".part", count)
            os.rename(path + ".part", path)
        captures[kind] = (path, count)
    dissector = os.path.abspath(args.dissector)
    home = tempfile.mkdtemp(prefix="dissector-bench-")

    print("dissector: %s, best of %d runs" % (dissector, args.runs))
    path, count = captures["other"]
    without, with_it, command = compare(path, home, dissector, [], args.runs)
    print("%d datagrams that are not kalmo's: %.2f s without, %.2f s with: %+.1f %%"
          % (count, without, with_it, 100 * (with_it - without) / without))
    print("  " + command)
    path, count = captures["kalmo"]
    for label, extra in (("summaries", []), ("a tree for a filter (-Y udp)", ["-Y", "udp"]),
                         ("details (-V)", ["-V"])):
        without, with_it, command = compare(path, home, dissector, extra, args.runs)
        print("%d kalmo telegrams, %s: %.2f s without, %.2f s with: %.1f us per telegram"
              % (count, label, without, with_it, 1e6 * (with_it - without) / count))
        print("  " + command)
    return 0


if __name__ == "__main__":
    sys.exit(main())
