#!/usr/bin/env bash
# Installs quorvane from this checkout into the active virtual environment, or
# into .venv in the checkout, and runs the short demo.  The build tools are
# installed into that environment once and reused (no isolated build
# environment), and the build tree build/wheel is kept, so later runs rebuild
# only what changed.
set -uo pipefail
cd "$(dirname "$0")/.."
source scripts/env.sh

qv_python
qv_require "$QV_NUMPY" "$QV_CMAKE" "$QV_NINJA" "$QV_SKBUILD"
echo "== installing quorvane-pde into $(dirname "$BIN") (log: build/demo-install.log)"
mkdir -p build
start=$SECONDS
"$PY" -m pip install --disable-pip-version-check --no-build-isolation -v . 2>&1 |
  tee build/demo-install.log | qv_progress
if [ "${PIPESTATUS[0]}" -ne 0 ]; then
  tail -n 40 build/demo-install.log >&2
  qv_die "the installation failed; see build/demo-install.log"
fi
echo "   installed in $((SECONDS - start)) s"
echo "== examples/demo.py"
exec "$PY" examples/demo.py
