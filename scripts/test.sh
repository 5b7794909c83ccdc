#!/usr/bin/env bash
# Builds the core library, its GoogleTest suite and the extension module in one
# CMake tree (build/test), then runs the C++ tests (CTest, summarised) and the
# Python tests (pytest, warnings as errors).  With --sanitize the same suites
# run under AddressSanitizer and UBSan (scripts/sanitize.sh).  Uses the active virtual
# environment, or .venv in the checkout, and installs into it what is missing.
# Exits non-zero if anything fails.
set -uo pipefail
cd "$(dirname "$0")/.."
source scripts/env.sh

# GoogleTest comes from the system (Debian/Ubuntu: libgtest-dev).
if [ ! -f /usr/include/gtest/gtest.h ] && [ ! -f /usr/local/include/gtest/gtest.h ]; then
  if [ "$(id -u)" -eq 0 ]; then
    SUDO=()
  elif command -v sudo >/dev/null; then
    SUDO=(sudo)
  else
    qv_die "GoogleTest is missing; install it as root with: apt-get install libgtest-dev"
  fi
  echo "== installing GoogleTest (apt-get install libgtest-dev)"
  { "${SUDO[@]}" apt-get update -qq && DEBIAN_FRONTEND=noninteractive "${SUDO[@]}" apt-get install -y -qq libgtest-dev >/dev/null; } ||
    qv_die "could not install GoogleTest; run as root: apt-get install libgtest-dev"
fi

qv_python
qv_require "$QV_NUMPY" "$QV_SCIPY" "$QV_PYTEST" "$QV_PYTEST_TIMEOUT" "$QV_CMAKE" "$QV_NINJA"
echo "== Python: $PY ($("$PY" -c 'import sys; print(sys.version.split()[0])'))"

# --sanitize: both suites under AddressSanitizer and UBSan instead, in build/asan.
if [ "${1:-}" = "--sanitize" ]; then
  source scripts/sanitize.sh
  qv_sanitized_suites
  exit $?
fi

BUILD=build/test
mkdir -p "$BUILD"
qv_configure "$BUILD" -DQUORVANE_BUILD_TESTS=ON -DPython_EXECUTABLE="$PY"
echo "== building $BUILD (log: $BUILD.build.log)"
start=$SECONDS
"$BIN/cmake" --build "$BUILD" -j"$(nproc)" 2>&1 | tee "$BUILD.build.log" | qv_progress
[ "${PIPESTATUS[0]}" -eq 0 ] || qv_die "the build failed; see $BUILD.build.log"
echo "   built in $((SECONDS - start)) s"

echo "== C++ core tests (CTest; log: $BUILD.ctest.log)"
ctest_rc=0
"$BIN/ctest" --test-dir "$BUILD" -j"$(nproc)" --output-on-failure >"$BUILD.ctest.log" 2>&1 || ctest_rc=$?
summary="$(grep -E '^[0-9]+% tests passed' "$BUILD.ctest.log" || true)"
echo "   ${summary:-no CTest summary; see $BUILD.ctest.log}"
if [ "$ctest_rc" -ne 0 ]; then
  sed -n '/The following tests FAILED/,$p' "$BUILD.ctest.log"
  echo "   C++ core tests FAILED; their output is in $BUILD.ctest.log (the Python tests run all the same)"
fi

echo "== Python tests (pytest, warnings as errors)"
pytest_rc=0
PYTHONPATH="$PWD/$BUILD/py" "$PY" -m pytest tests/python -q -W error || pytest_rc=$?

# pytest's closing line stays the last line; the status covers both suites.
[ "$ctest_rc" -eq 0 ] || exit 1
exit "$pytest_rc"
