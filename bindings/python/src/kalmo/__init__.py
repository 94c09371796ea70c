"""kalmo: find the readers on the local networks, watch them, set them up.

A binding of the kalmo shared library (ctypes, no compiled extension)::

    import kalmo

    for reader in kalmo.discover("192.168.10.1"):
        print(reader.device_id, reader.lan.ipv4.address)

The library is found at import: the path in the environment variable
KALMO_LIBRARY, else a copy installed beside this package, else (in a kalmo
source tree) its build trees, else the system's loader (libkalmo.so.1,
kalmo.dll). ``load_library(path)`` switches to another copy.
"""

from __future__ import annotations

from . import _library

_library._load_at_import()

from ._discovery import SetupRefused, clear_readers, discover, reader_text, readers, setup  # noqa: E402
from ._interfaces import Interface, interfaces  # noqa: E402
from ._layout import RECORD_SIZE  # noqa: E402
from ._library import KalmoError, error_text, library_path, load_library, version  # noqa: E402
from ._record import ALL_PORT_TYPES, Port, PortType, Reader, Settings, SinglePortType, TextFormat  # noqa: E402
from ._watcher import Event, EventType, Watcher  # noqa: E402
from ._async import AsyncWatcher, discover_async  # noqa: E402

__version__ = "1.0.0"

__all__ = [
    "ALL_PORT_TYPES",
    "AsyncWatcher",
    "Event",
    "EventType",
    "Interface",
    "KalmoError",
    "Port",
    "PortType",
    "RECORD_SIZE",
    "Reader",
    "Settings",
    "SetupRefused",
    "SinglePortType",
    "TextFormat",
    "Watcher",
    "clear_readers",
    "discover",
    "discover_async",
    "error_text",
    "interfaces",
    "library_path",
    "load_library",
    "reader_text",
    "readers",
    "setup",
    "version",
]
