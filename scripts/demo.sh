#!/usr/bin/env bash
# Installs quorvane from this checkout into the active virtual environment, or
# into .venv in the checkout, and runs the short demo.  The install shows its
# progress and the configure's C++ runtime line (qv_progress).  The build tools are
# installed into that environment once and reused (no isolated build
# environment).  The build tree is build/test, the one scripts/test.sh builds
# in: it is kept, so later runs rebuild only what changed, and the test
# command then compiles only what the tests add (their hook modules and the
# GoogleTest suite).  Once scripts/test.sh has configured the tree with the
# tests, later installs keep building them too (the tree keeps its options).
set -uo pipefail
cd "$(dirname "$0")/.."
source scripts/env.sh

qv_python
# SciPy and pytest too: the examples compare against SciPy, and the guide runs them through pytest.
qv_require "$QV_NUMPY" "$QV_SCIPY" "$QV_PYTEST" "$QV_PYTEST_TIMEOUT" "$QV_CMAKE" "$QV_NINJA" "$QV_SKBUILD"
BUILD=build/test
echo "== installing quorvane-pde into $(dirname "$BIN") (build tree: $BUILD; log: build/demo-install.log)"
qv_prepare_tree "$BUILD"
start=$SECONDS
"$PY" -m pip install --disable-pip-version-check --no-build-isolation -v --config-settings=build-dir="$BUILD" . 2>&1 |
  tee build/demo-install.log | qv_progress
if [ "${PIPESTATUS[0]}" -ne 0 ]; then
  tail -n 40 build/demo-install.log >&2
  qv_die "the installation failed; see build/demo-install.log"
fi
echo "   installed in $((SECONDS - start)) s"
echo "== examples/demo.py"
exec "$PY" examples/demo.py
