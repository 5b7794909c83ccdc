# Sourced by scripts/test.sh for its --sanitize option, after qv_python: both
# suites under AddressSanitizer and UndefinedBehaviorSanitizer, in a tree of
# their own (build/asan).  An undefined-behaviour report ends the process like
# an address error, so every finding fails its test.  CTest runs as usual.
# pytest runs with the ASan runtime preloaded into the interpreter (whose own
# allocations are then tracked too) and leak detection off there, since the
# interpreter leaves objects alive at exit by design.  The C++ runtime is
# preloaded with it: ASan resolves the exception machinery it intercepts when
# it starts, before the interpreter loads the module, and a throw would abort
# in its __cxa_throw interceptor otherwise.  An allocation larger than ASan's
# allocator allows fails as it would without it (allocator_may_return_null),
# so the MemoryError paths stay testable; tests that cap the address space skip
# themselves under the preloaded runtime.  GCC's maybe-uninitialized analysis
# misfires on instrumented code, so that warning is off in this tree.  Each
# phase prints its time; QV_JOBS sets the build's parallel jobs (default:
# nproc).
qv_sanitized_suites() {
  local build=build/asan
  local sanitize="-fsanitize=address,undefined"
  local runtime cxx_runtime start summary rc=0
  runtime="$("${CXX:-c++}" -print-file-name=libasan.so)"
  cxx_runtime="$("${CXX:-c++}" -print-file-name=libstdc++.so.6)"
  [ -f "$runtime" ] || qv_die "the AddressSanitizer runtime (libasan.so) of ${CXX:-c++} was not found"
  [ -f "$cxx_runtime" ] || qv_die "the C++ runtime (libstdc++.so.6) of ${CXX:-c++} was not found"
  mkdir -p "$build"
  qv_configure "$build" -DQUORVANE_BUILD_TESTS=ON -DPython_EXECUTABLE="$PY" \
    -DCMAKE_CXX_FLAGS="$sanitize -fno-sanitize-recover=undefined -fno-omit-frame-pointer -g -Wno-maybe-uninitialized" \
    -DCMAKE_EXE_LINKER_FLAGS="$sanitize" -DCMAKE_SHARED_LINKER_FLAGS="$sanitize" \
    -DCMAKE_MODULE_LINKER_FLAGS="$sanitize"
  echo "== building $build with ASan and UBSan (log: $build.build.log)"
  start=$SECONDS
  "$BIN/cmake" --build "$build" -j"${QV_JOBS:-$(nproc)}" 2>&1 | tee "$build.build.log" | qv_progress
  [ "${PIPESTATUS[0]}" -eq 0 ] || qv_die "the sanitizer build failed; see $build.build.log"
  echo "   built in $((SECONDS - start)) s"

  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  if grep -q '^QUORVANE_CORE_TESTS:INTERNAL=ON$' "$build/CMakeCache.txt" 2>/dev/null; then
    echo "== C++ core tests under ASan and UBSan (log: $build.ctest.log)"
    start=$SECONDS
    ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1 \
      "$BIN/ctest" --test-dir "$build" -j"$(nproc)" --output-on-failure >"$build.ctest.log" 2>&1 || rc=1
    summary="$(grep -E '^[0-9]+% tests passed' "$build.ctest.log" || true)"
    echo "   ${summary:-no CTest summary; see $build.ctest.log} ($((SECONDS - start)) s)"
    [ "$rc" -eq 0 ] || sed -n '/The following tests FAILED/,$p' "$build.ctest.log"
  else
    echo "== C++ core tests SKIPPED under the sanitizers: GoogleTest was not found."
  fi

  # Instrumented code runs several times slower (the longest tests take about
  # 160 s here), so the per-test limit is ten times the default run's.
  echo "== Python tests under ASan and UBSan"
  start=$SECONDS
  LD_PRELOAD="$runtime $cxx_runtime" ASAN_OPTIONS=detect_leaks=0:allocator_may_return_null=1 \
    PYTHONPATH="$PWD/$build/py" "$PY" -m pytest tests/python -q -W error --timeout 1200 || rc=1
  echo "   $((SECONDS - start)) s"
  return "$rc"
}
