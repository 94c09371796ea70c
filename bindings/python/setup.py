"""A wheel that carries a copy of the shared library is tagged for the
platform it was built on (py3-none-<platform>), since it runs nowhere else;
without one it stays py3-none-any. Everything else is in pyproject.toml."""

from pathlib import Path
from typing import Any, Dict

from setuptools import setup

try:
    from setuptools.command.bdist_wheel import bdist_wheel as _bdist_wheel  # setuptools 70.1 and later
except ImportError:
    from wheel.bdist_wheel import bdist_wheel as _bdist_wheel  # type: ignore[no-redef]

_PACKAGE = Path(__file__).resolve().parent / "src" / "kalmo"


def _carries_library() -> bool:
    return any(any(_PACKAGE.glob(pattern)) for pattern in ("libkalmo.so*", "libkalmo*.dylib", "kalmo.dll"))


class bdist_wheel(_bdist_wheel):  # type: ignore[misc, valid-type]
    def finalize_options(self) -> None:
        super().finalize_options()
        self.root_is_pure = not _carries_library()

    def get_tag(self) -> Any:
        python, abi, platform = super().get_tag()
        if self.root_is_pure:
            return python, abi, platform
        # ctypes only: any Python 3 and no ABI, but this platform's library.
        return "py3", "none", platform


commands: Dict[str, Any] = {"bdist_wheel": bdist_wheel}
setup(cmdclass=commands)
