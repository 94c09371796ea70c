"""Finding and loading the kalmo shared library, its eight functions, its errors."""

from __future__ import annotations

import ctypes
import os
import sys
import threading
from pathlib import Path
from typing import Any, Callable, List, Optional, Sequence, Tuple, Union

from ._layout import ControlRecord, ReaderItem

__all__ = [
    "KalmoError",
    "Library",
    "error_text",
    "library",
    "library_path",
    "load_library",
    "version",
]

#: The library major version this binding speaks: the record layouts and the
#: result codes are frozen within it.
SUPPORTED_MAJOR = 1

# On 32-bit Windows the library's functions and its callback use stdcall, the
# convention Windows hosts assume; everywhere else the C convention.
_STDCALL = sys.platform == "win32" and ctypes.sizeof(ctypes.c_void_p) == 4

_function_type: Any = getattr(ctypes, "WINFUNCTYPE") if _STDCALL else ctypes.CFUNCTYPE
_library_class: Any = getattr(ctypes, "WinDLL") if _STDCALL else ctypes.CDLL

#: The discovery callback: (userData, event, portType, data).
CALLBACK_TYPE: Any = _function_type(None, ctypes.c_size_t, ctypes.c_int32, ctypes.c_uint32, ctypes.c_void_p)


class KalmoError(Exception):
    """A negative result of the library: ``code`` and the library's own text.

    ``text`` is what ``KALMO_GetErrorText`` gives for the code, for example
    "KALMO: parameter out of range" for -1451.
    """

    def __init__(self, code: int, text: Optional[str] = None, function: Optional[str] = None) -> None:
        self.code: int = code
        self.text: str = text if text is not None else error_text(code)
        self.function: Optional[str] = function
        where = f"{function}: " if function else ""
        super().__init__(f"{where}{self.text} ({code})")

    def __reduce__(self) -> Tuple[Any, ...]:
        return (type(self), (self.code, self.text, self.function))


class Library:
    """The eight functions of one loaded copy of the library."""

    def __init__(self, handle: Any, path: str) -> None:
        self.path = path
        self.handle = handle
        self.setup = self._declare("KALMO_Setup", ctypes.c_int32, [ctypes.c_uint32, ctypes.POINTER(ReaderItem)])
        self.setup_with_string = self._declare(
            "KALMO_SetupWithString",
            ctypes.c_int32,
            [ctypes.c_uint32, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_int32],
        )
        self.discover = self._declare(
            "KALMO_Discover",
            ctypes.c_int32,
            [ctypes.c_int32, ctypes.c_uint32, ctypes.c_int32, ctypes.c_char_p, ctypes.POINTER(ControlRecord)],
        )
        self.get_reader = self._declare("KALMO_GetReader", ctypes.c_int32, [ctypes.c_uint32, ctypes.POINTER(ReaderItem)])
        self.get_reader_as_string = self._declare(
            "KALMO_GetReaderAsString",
            ctypes.c_int32,
            [ctypes.c_uint32, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_uint32],
        )
        self.clear_reader_list = self._declare("KALMO_ClearReaderList", ctypes.c_int32, [])
        self.get_dll_version = self._declare("KALMO_GetDLLVersion", ctypes.c_char_p, [])
        self.get_error_text = self._declare("KALMO_GetErrorText", ctypes.c_int32, [ctypes.c_int32, ctypes.c_char_p])

    def _declare(self, name: str, restype: Any, argtypes: Sequence[Any]) -> Callable[..., Any]:
        try:
            function = getattr(self.handle, name)
        except AttributeError:
            raise OSError(f"{self.path} has no function {name}: it is not the kalmo library") from None
        function.restype = restype
        function.argtypes = list(argtypes)
        return function  # type: ignore[no-any-return]

    def version(self) -> str:
        raw = self.get_dll_version()
        if not isinstance(raw, bytes):
            raise OSError(f"{self.path}: KALMO_GetDLLVersion returned no text")
        return raw.decode("ascii", "replace")


# ---- finding the library ----------------------------------------------------

_PACKAGE_DIR = Path(__file__).resolve().parent


def _file_names() -> List[str]:
    if sys.platform == "win32":
        return ["kalmo.dll"]
    if sys.platform == "darwin":
        return ["libkalmo.1.dylib", "libkalmo.dylib"]
    return ["libkalmo.so.1", "libkalmo.so"]


def _build_tree_candidates() -> List[Path]:
    """Copies in the build trees of a kalmo source tree that holds this package.

    Only when the package is imported from the source tree itself
    (bindings/python/src/kalmo); an installed package knows no build tree.
    Sanitizer builds are left out: their runtimes must be loaded first.
    """
    root = _PACKAGE_DIR.parents[3] if len(_PACKAGE_DIR.parents) > 3 else None
    # The folders' names too: installed in /usr/lib/python3/dist-packages, the
    # package sits four levels below /usr, which has include/kalmo.h when
    # libkalmo-dev is installed, and no build tree.
    if (
        root is None
        or _PACKAGE_DIR != root / "bindings" / "python" / "src" / "kalmo"
        or not (root / "include" / "kalmo.h").is_file()
    ):
        return []
    names = _file_names()
    found: List[Path] = []
    for preset in ("default", "ci", "bench"):
        for name in names:
            found.append(root / "build" / preset / "src" / name)
    return found


def _candidates() -> List[Tuple[str, str]]:
    """Where to look, in order: (what to load, how it was found)."""
    places: List[Tuple[str, str]] = []
    for name in _file_names():
        places.append((str(_PACKAGE_DIR / name), "beside the package"))
    for path in _build_tree_candidates():
        places.append((str(path), "in the source tree's build"))
    for name in _file_names():
        places.append((name, "the system's loader path"))
    return places


def _open(path: str) -> Library:
    """Loads one copy and checks that it is a kalmo library of the right version."""
    handle = _library_class(path)
    loaded = Library(handle, path)
    text = loaded.version()
    major = text.split(".", 1)[0]
    if not major.isdigit() or int(major) != SUPPORTED_MAJOR:
        raise OSError(
            f"{path} is kalmo version {text!r}; this binding needs version "
            f"{SUPPORTED_MAJOR:02d}.xx.xx"
        )
    return loaded


def _find() -> Library:
    explicit = os.environ.get("KALMO_LIBRARY")
    if explicit:
        try:
            return _open(explicit)
        except OSError as error:
            raise ImportError(
                f"kalmo: cannot use the library that KALMO_LIBRARY names ({explicit}): {error}"
            ) from None
    tried: List[str] = []
    for path, how in _candidates():
        local = os.sep in path or (os.altsep is not None and os.altsep in path)
        if local and not os.path.exists(path):
            tried.append(f"  {path} ({how}): no such file")
            continue
        try:
            return _open(path)
        except OSError as error:
            tried.append(f"  {path} ({how}): {error}")
    raise ImportError(
        "kalmo: cannot find the kalmo shared library. Set KALMO_LIBRARY to its path, "
        "or install it where the system's loader finds it. Looked at:\n" + "\n".join(tried)
    )


_lock = threading.Lock()
_current: Optional[Library] = None
#: Asked by load_library whether switching libraries is safe (no worker runs).
_busy_check: Optional[Callable[[], bool]] = None


def library() -> Library:
    """The library in use: found at import, or the one that load_library chose."""
    current = _current
    if current is None:  # pragma: no cover - set at import
        raise RuntimeError("kalmo: no library loaded")
    return current


def _load_at_import() -> None:  # pyright: ignore[reportUnusedFunction] - called by __init__
    global _current
    _current = _find()


def load_library(path: Union[str, "os.PathLike[str]"]) -> str:
    """Uses the library at ``path`` from now on and returns its version text.

    Raises OSError when the file cannot be loaded, is not the kalmo library or
    has another major version, and RuntimeError while a Watcher runs (its
    worker belongs to the library in use).
    """
    global _current
    with _lock:
        if _busy_check is not None and _busy_check():
            raise RuntimeError("kalmo: stop every Watcher before loading another library")
        loaded = _open(os.fspath(path))
        _current = loaded
        return loaded.version()


def library_path() -> str:
    """The path (or the name given to the system's loader) of the library in use."""
    return library().path


def version() -> str:
    """The library's version text, "01.00.00" for this release."""
    return library().version()


def error_text(code: int) -> str:
    """The library's text for a result code ("KALMO: parameter out of range" for -1451)."""
    if not -(2**31) <= code < 2**31:
        raise ValueError(f"result codes are 32-bit numbers, not {code}")
    buffer = ctypes.create_string_buffer(64)  # the library writes at most 48 bytes
    library().get_error_text(code, buffer)
    return buffer.value.decode("ascii", "replace")


def check(result: int, function: str) -> int:
    """Raises KalmoError for a negative result, else returns it."""
    if result < 0:
        raise KalmoError(result, function=function)
    return result



def _mapped_path(name: str) -> Optional[str]:
    """The file that the system's loader mapped for a library given by name."""
    try:
        with open("/proc/self/maps", encoding="utf-8", errors="replace") as maps:
            for line in maps:
                path = line.rstrip("\n").split(" ", 5)[-1].strip()
                if os.path.basename(path).startswith(name.split(".so")[0] + ".so"):
                    return path
    except OSError:
        return None
    return None


def load_private_copy() -> None:
    """In a forked child: uses a fresh copy of the library file, whose state
    holds no workers of the parent (the child cannot stop those)."""
    global _current
    import shutil
    import tempfile

    current = library()
    source = current.path if os.sep in current.path else _mapped_path(current.path)
    if source is None or not os.path.exists(source):
        return
    folder = tempfile.mkdtemp(prefix="kalmo-child-")
    copy = os.path.join(folder, os.path.basename(source))
    shutil.copyfile(source, copy)
    try:
        _current = _open(copy)
    finally:
        # Loaded (or not): the file is no longer needed.
        shutil.rmtree(folder, ignore_errors=True)
