#!/bin/sh
# Builds the binding's wheel without and with a copy of the library and checks
# their tags, then installs the one with the library into a fresh virtual
# environment and imports it from there with no other copy in reach:
#   wheel-tags.sh PYTHON SOURCE_DIR LIBRARY WORK_DIR
set -eu
python=$1
source=$2
library=$3
work=$4
rm -rf "$work"
mkdir -p "$work/src" "$work/wheels"
cp -R "$source/pyproject.toml" "$source/setup.py" "$source/README.md" "$source/src" "$work/src/"
build() {
  "$python" -m pip wheel --no-index --no-build-isolation --no-deps --disable-pip-version-check --quiet \
    -w "$work/wheels/$1" "$work/src"
  ls "$work/wheels/$1"
}
pure=$(build pure)
case $pure in
  kalmo-1.0.0-py3-none-any.whl) echo "without the library: $pure" ;;
  *) echo "without the library the wheel is $pure, not kalmo-1.0.0-py3-none-any.whl" >&2; exit 1 ;;
esac
cp "$library" "$work/src/src/kalmo/libkalmo.so.1"
rm -rf "$work/src/build"
platform=$(build platform)
expected="kalmo-1.0.0-py3-none-$("$python" -c 'import sysconfig; print(sysconfig.get_platform().replace("-", "_").replace(".", "_"))').whl"
if [ "$platform" != "$expected" ]; then
  echo "with the library the wheel is $platform, not $expected" >&2
  exit 1
fi
echo "with the library: $platform"
"$python" -m venv --clear "$work/venv"
"$work/venv/bin/python" -m pip install --no-index --disable-pip-version-check --quiet \
  "$work/wheels/platform/$platform"
cd "$work"
env -u KALMO_LIBRARY -u LD_LIBRARY_PATH "$work/venv/bin/python" -c '
import os, kalmo
here = os.path.dirname(kalmo.__file__)
assert kalmo.library_path() == os.path.join(here, "libkalmo.so.1"), kalmo.library_path()
print("imported from the wheel:", kalmo.version())'
