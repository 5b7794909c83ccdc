#!/usr/bin/env bash
# Builds the core library, the extension module with its test hooks and, when
# GoogleTest is available, the core's GoogleTest suite in one CMake tree
# (build/test, the tree scripts/demo.sh installs from: after the demo only the
# hook modules and the GoogleTest suite are compiled); then runs the C++ core
# tests (CTest, summarised) and the Python tests (pytest, warnings as errors).
# With --sanitize the same suites run under AddressSanitizer and UBSan instead,
# in build/asan (scripts/sanitize.sh).  Uses the active virtual environment, or
# .venv in the checkout, and installs into it what is missing.
#
# GoogleTest comes from the system (Debian/Ubuntu: libgtest-dev).  When it is
# missing, the script installs it with apt-get as root or through sudo; when
# that is not possible (or fails), the core tests are skipped with a note and
# the Python tests run all the same.  The exit status is non-zero if any suite
# that ran failed (or the build failed).
set -uo pipefail
cd "$(dirname "$0")/.."
source scripts/env.sh

BUILD=build/test
GTEST_INSTALL="apt-get install libgtest-dev"

# ---- GoogleTest ----------------------------------------------------------------

gtest_installed() {
  [ -f /usr/include/gtest/gtest.h ] || [ -f /usr/local/include/gtest/gtest.h ]
}

# Installs GoogleTest when it is missing and root rights are at hand; otherwise
# says why it stays missing.  Never fails: the core tests are then skipped.
ensure_gtest() {
  gtest_installed && return 0
  local sudo=()
  if [ "$(id -u)" -ne 0 ]; then
    if ! command -v sudo >/dev/null; then
      echo "== GoogleTest is not installed, and installing it needs root (no sudo here)"
      return 0
    fi
    sudo=(sudo)
  fi
  echo "== installing GoogleTest ($GTEST_INSTALL)"
  { "${sudo[@]}" apt-get update -qq &&
    DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq libgtest-dev >/dev/null; } ||
    echo "   could not install GoogleTest"
}

# ---- build ---------------------------------------------------------------------

build_tree() {
  mkdir -p "$BUILD"
  echo "== configuring $BUILD (log: $BUILD.configure.log)"
  qv_configure "$BUILD" -DQUORVANE_BUILD_TESTS=ON -DPython_EXECUTABLE="$PY"
  echo "== building $BUILD (log: $BUILD.build.log)"
  local start=$SECONDS
  "$BIN/cmake" --build "$BUILD" -j"$(nproc)" 2>&1 | tee "$BUILD.build.log" | qv_progress
  [ "${PIPESTATUS[0]}" -eq 0 ] || qv_die "the build failed; see $BUILD.build.log"
  echo "   built in $((SECONDS - start)) s"
}

# Whether CMake found GoogleTest and built the core tests in $BUILD.
core_tests_built() {
  grep -q '^QUORVANE_CORE_TESTS:INTERNAL=ON$' "$BUILD/CMakeCache.txt" 2>/dev/null
}

# ---- suites: each sets its *_rc (0 passed, 1 failed, empty: did not run) ---------

ctest_rc=
run_core_tests() {
  if ! core_tests_built; then
    echo "== C++ core tests SKIPPED: GoogleTest was not found."
    echo "   To run them, install GoogleTest as root ($GTEST_INSTALL on Debian/Ubuntu) and run this script again."
    return
  fi
  echo "== C++ core tests (CTest; log: $BUILD.ctest.log)"
  ctest_rc=0
  "$BIN/ctest" --test-dir "$BUILD" -j"$(nproc)" --output-on-failure >"$BUILD.ctest.log" 2>&1 || ctest_rc=1
  local summary
  summary="$(grep -E '^[0-9]+% tests passed' "$BUILD.ctest.log" || true)"
  echo "   ${summary:-no CTest summary; see $BUILD.ctest.log}"
  if [ "$ctest_rc" -ne 0 ]; then
    sed -n '/The following tests FAILED/,$p' "$BUILD.ctest.log"
    echo "   C++ core tests FAILED; their output is in $BUILD.ctest.log (the Python tests run all the same)"
  fi
}

pytest_rc=
run_python_tests() {
  echo "== Python tests (pytest, warnings as errors; the ten slowest listed at the end)"
  pytest_rc=0
  PYTHONPATH="$PWD/$BUILD/py" "$PY" -m pytest tests/python -q -W error --durations=10 || pytest_rc=1
}

# ---- main ----------------------------------------------------------------------

qv_python
qv_require "$QV_NUMPY" "$QV_SCIPY" "$QV_PYTEST" "$QV_PYTEST_TIMEOUT" "$QV_CMAKE" "$QV_NINJA"
echo "== Python: $PY ($("$PY" -c 'import sys; print(sys.version.split()[0])'))"
ensure_gtest

# --sanitize: both suites under AddressSanitizer and UBSan instead, in build/asan.
if [ "${1:-}" = "--sanitize" ]; then
  source scripts/sanitize.sh
  qv_sanitized_suites
  exit $?
fi

build_tree
run_core_tests
run_python_tests

# pytest's closing line stays close to the end; the status covers every suite that ran.
status=0
[ "${ctest_rc:-0}" -eq 0 ] || status=1
[ "${pytest_rc:-0}" -eq 0 ] || status=1
[ -n "$ctest_rc" ] || echo "== note: the C++ core tests were skipped (GoogleTest not found); the Python tests ran"
exit "$status"
