#!/bin/sh
# Installs the binding into a fresh virtual environment the way a user on a
# machine without a package index does:
#   install-venv.sh PYTHON SOURCE_DIR VENV_DIR
# The source is copied first, so that the build leaves nothing in the tree.
set -eu
python=$1
source=$2
venv=$3
copy="$venv.source"
rm -rf "$copy"
mkdir -p "$copy"
cp -R "$source/pyproject.toml" "$source/setup.py" "$source/README.md" "$source/src" "$copy/"
"$python" -m venv --clear --system-site-packages "$venv"
"$venv/bin/python" -m pip install --no-index --no-build-isolation --disable-pip-version-check \
  --quiet "$copy"
"$venv/bin/python" -c 'import importlib.metadata as m; print("installed kalmo", m.version("kalmo"))'
