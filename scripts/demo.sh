#!/usr/bin/env bash
# Installs quorvane from this checkout and runs the short demo.
set -euo pipefail
cd "$(dirname "$0")/.."
python3 -m pip install -q --disable-pip-version-check --root-user-action=ignore .
python3 examples/demo.py
