#!/usr/bin/env bash
# Builds the core library, its GoogleTest suite and the extension module in one
# CMake tree, then runs the C++ tests (CTest) and the Python tests (pytest).
# Installs what a fresh machine lacks first.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ ! -f /usr/include/gtest/gtest.h ] && [ ! -f /usr/local/include/gtest/gtest.h ]; then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq libgtest-dev >/dev/null
fi
python3 -m pip install -q --disable-pip-version-check --root-user-action=ignore "numpy>=2" scipy pytest cmake ninja

BUILD=build/test
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORVANE_BUILD_TESTS=ON \
  -DPython_EXECUTABLE="$(command -v python3)" >/dev/null
cmake --build "$BUILD" -j"$(nproc)"
ctest --test-dir "$BUILD" --output-on-failure -j"$(nproc)"
PYTHONPATH="$PWD/$BUILD/py" python3 -m pytest tests/python -q
