# Sourced by scripts/test.sh for its --sanitize option, after qv_python: both
# suites under AddressSanitizer and UndefinedBehaviorSanitizer, in a tree of
# their own (build/asan).  An undefined-behaviour report ends the process like
# an address error, so every finding fails its test.  CTest runs as usual;
# pytest runs with the ASan runtime preloaded into the interpreter (whose own
# allocations are then tracked too) and leak detection off there, since the
# interpreter leaves objects alive at exit by design.  Tests that exhaust
# memory on purpose skip themselves under the preloaded runtime.  Each phase
# prints its time; QV_JOBS sets the build's parallel jobs (default: nproc).
qv_sanitized_suites() {
  local build=build/asan
  local sanitize="-fsanitize=address,undefined"
  local runtime start summary rc=0
  runtime="$("${CXX:-c++}" -print-file-name=libasan.so)"
  [ -f "$runtime" ] || qv_die "the AddressSanitizer runtime (libasan.so) of ${CXX:-c++} was not found"
  mkdir -p "$build"
  qv_configure "$build" -DQUORVANE_BUILD_TESTS=ON -DPython_EXECUTABLE="$PY" \
    -DCMAKE_CXX_FLAGS="$sanitize -fno-sanitize-recover=undefined -fno-omit-frame-pointer -g" \
    -DCMAKE_EXE_LINKER_FLAGS="$sanitize" -DCMAKE_SHARED_LINKER_FLAGS="$sanitize" \
    -DCMAKE_MODULE_LINKER_FLAGS="$sanitize"
  echo "== building $build with ASan and UBSan (log: $build.build.log)"
  start=$SECONDS
  "$BIN/cmake" --build "$build" -j"${QV_JOBS:-$(nproc)}" 2>&1 | tee "$build.build.log" | qv_progress
  [ "${PIPESTATUS[0]}" -eq 0 ] || qv_die "the sanitizer build failed; see $build.build.log"
  echo "   built in $((SECONDS - start)) s"

  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  echo "== C++ core tests under ASan and UBSan (log: $build.ctest.log)"
  start=$SECONDS
  ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1 "$BIN/ctest" --test-dir "$build" -j"$(nproc)" --output-on-failure \
    >"$build.ctest.log" 2>&1 || rc=1
  summary="$(grep -E '^[0-9]+% tests passed' "$build.ctest.log" || true)"
  echo "   ${summary:-no CTest summary; see $build.ctest.log} ($((SECONDS - start)) s)"
  [ "$rc" -eq 0 ] || sed -n '/The following tests FAILED/,$p' "$build.ctest.log"

  echo "== Python tests under ASan and UBSan"
  start=$SECONDS
  LD_PRELOAD="$runtime" ASAN_OPTIONS=detect_leaks=0:allocator_may_return_null=1 PYTHONPATH="$PWD/$build/py" \
    "$PY" -m pytest tests/python -q -W error || rc=1
  echo "   $((SECONDS - start)) s"
  return "$rc"
}
