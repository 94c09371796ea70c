"""The rule that keeps the console's mock server, the browser and the tests
off any real network: they run only inside a private network namespace whose
links all lead to namespaces of our own (scripts/netns-run), the same rule as
the simulator's."""

import os
import sys

IFF_UP = 0x1
IFF_LOOPBACK = 0x8


def private_namespace_reason():
    """None when this is a private namespace, else why it is not."""
    try:
        me = os.stat("/proc/self/ns/net")
    except OSError as e:
        return f"cannot read /proc/self/ns/net: {e}"
    try:
        init = os.stat("/proc/1/ns/net")
        if (init.st_dev, init.st_ino) == (me.st_dev, me.st_ino):
            return "this is the network namespace of PID 1 (the host's)"
    except OSError:
        pass
    try:
        names = os.listdir("/sys/class/net")
    except OSError as e:
        return f"cannot list the interfaces: {e}"
    for name in names:
        try:
            with open(f"/sys/class/net/{name}/flags") as f:
                flags = int(f.read().strip(), 16)
        except (OSError, ValueError):
            return f"cannot read the flags of interface {name}"
        if flags & IFF_UP and not flags & IFF_LOOPBACK and not name.startswith("kalmo"):
            return f"interface {name} is up and is not one of the test networks"
    return None


def require_private_namespace(what):
    reason = private_namespace_reason()
    if reason is not None:
        print(f"{what}: refusing to run outside a private network namespace ({reason}); "
              "start it with scripts/netns-run", file=sys.stderr)
        sys.exit(3)
