#!/usr/bin/env bash
# Builds and runs one benchmark: scripts/bench.sh NAME [ARGS...] runs
# bench/NAME.cpp or bench/NAME.py with ARGS (scripts/bench.sh with no argument
# lists them).  C++
# benchmarks are built in build/bench without the Python module (no NumPy
# needed); Python benchmarks run against the module and test hooks built in
# build/bench-py.  Uses the same environment as scripts/test.sh.
set -uo pipefail
cd "$(dirname "$0")/.."
source scripts/env.sh

name="${1:-}"
shift || true
if [ -z "$name" ] || { [ ! -f "bench/$name.cpp" ] && [ ! -f "bench/$name.py" ]; }; then
  echo "usage: scripts/bench.sh NAME, one of:"
  for f in bench/*.cpp bench/*.py; do [ -f "$f" ] && echo "  $(basename "${f%.*}")"; done
  exit 2
fi

qv_python
if [ -f "bench/$name.cpp" ]; then
  qv_require "$QV_CMAKE" "$QV_NINJA"
  BUILD=build/bench
  mkdir -p "$BUILD"
  qv_configure "$BUILD" -DQUORVANE_BUILD_MODULE=OFF -DQUORVANE_BUILD_BENCH=ON
  echo "== building quorvane_bench_$name in $BUILD"
  "$BIN/cmake" --build "$BUILD" -j"$(nproc)" --target "quorvane_bench_$name" 2>&1 | qv_progress
  [ "${PIPESTATUS[0]}" -eq 0 ] || qv_die "the build failed"
  exec "$BUILD/quorvane_bench_$name" "$@"
fi

qv_require "$QV_NUMPY" "$QV_SCIPY" "$QV_CMAKE" "$QV_NINJA"
BUILD=build/bench-py
mkdir -p "$BUILD"
qv_configure "$BUILD" -DQUORVANE_BUILD_BENCH=ON -DPython_EXECUTABLE="$PY"
echo "== building the module in $BUILD"
"$BIN/cmake" --build "$BUILD" -j"$(nproc)" 2>&1 | qv_progress
[ "${PIPESTATUS[0]}" -eq 0 ] || qv_die "the build failed"
PYTHONPATH="$PWD/$BUILD/py" exec "$PY" "bench/$name.py" "$@"
