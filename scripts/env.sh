# Shared by scripts/demo.sh, scripts/test.sh and scripts/bench.sh (sourced from
# the checkout's root).  Nothing here needs root, and nothing is installed into
# the system Python:
#   qv_python             sets PY (and BIN, its directory): the active virtual
#                         environment's interpreter if there is one, otherwise
#                         .venv in the checkout, created on first use.
#   qv_require SPEC...    installs into that environment the SPECs
#                         ("name>=low,<high") that are missing or out of
#                         range; what is already there is not fetched again.
#   qv_prepare_tree DIR   readies DIR for a configure by the environment's CMake
#                         (a tree another CMake configured is configured afresh).
#   qv_configure DIR ARG... configures a Ninja build tree with the environment's
#                         CMake and Ninja, and shows the C++ runtime line of
#                         the configure (which runtime the module links).
#   qv_progress           filters build output to a progress line, the
#                         configure's C++ runtime line, warnings and errors.

qv_die() {
  echo "error: $*" >&2
  exit 1
}

# The Python tools each script needs, with their major versions pinned.
QV_NUMPY="numpy>=2,<3"
QV_SCIPY="scipy>=1.11,<2"
QV_PYTEST="pytest>=9,<10"
QV_PYTEST_TIMEOUT="pytest-timeout>=2.3,<3"
QV_CMAKE="cmake>=3.20,<5"
QV_NINJA="ninja>=1.10,<2"
QV_SKBUILD="scikit-build-core>=0.11,<2"

qv_python() {
  if [ -n "${VIRTUAL_ENV:-}" ] && [ -x "$VIRTUAL_ENV/bin/python" ]; then
    PY="$VIRTUAL_ENV/bin/python"
  else
    if [ ! -x .venv/bin/python ]; then
      command -v python3 >/dev/null || qv_die "python3 not found; install Python >= 3.11"
      python3 -c 'import sys; sys.exit(sys.version_info < (3, 11))' ||
        qv_die "Python >= 3.11 is required, python3 is $(python3 -V 2>&1)"
      echo "== creating the virtual environment .venv (used by every script from now on)"
      python3 -m venv .venv ||
        qv_die "python3 -m venv failed; on Debian/Ubuntu install python3-venv (apt-get install python3-venv)"
    fi
    PY="$PWD/.venv/bin/python"
  fi
  "$PY" -c 'import sys; sys.exit(sys.version_info < (3, 11))' ||
    qv_die "Python >= 3.11 is required, $PY is $("$PY" -V 2>&1)"
  BIN="$(dirname "$PY")"
  # The environment's cmake and ninja come first (also for the build backend).
  export PATH="$BIN:$PATH"
}

qv_require() {
  local missing
  missing="$("$PY" - "$@" <<'EOF'
import re
import sys
from importlib.metadata import PackageNotFoundError, version


def key(v):
    return tuple(int(x) for x in re.findall(r"\d+", v)[:3])


missing = []
for requirement in sys.argv[1:]:
    name, low, high = re.fullmatch(r"([\w.-]+)>=([\d.]+),<([\d.]+)", requirement).groups()
    try:
        have = version(name)
    except PackageNotFoundError:
        missing.append(requirement)
        continue
    if not key(low) <= key(have) < key(high):
        missing.append(requirement)
print(" ".join(missing))
EOF
)" || qv_die "could not inspect the packages of $PY"
  if [ -n "$missing" ]; then
    echo "== installing into $(dirname "$BIN"): $missing"
    # shellcheck disable=SC2086
    "$PY" -m pip install --disable-pip-version-check -q $missing || qv_die "pip could not install: $missing"
  fi
}

qv_prepare_tree() {
  local dir="$1"
  # A tree configured by another CMake is configured afresh.  The cache records
  # the real binary behind the environment's cmake launcher, so the launcher
  # that configures the tree is kept in a marker file of its own; a tree whose
  # marker names this launcher keeps its objects and builds incrementally.  The
  # marker is written before the configure that follows (by this launcher, or
  # by the build backend, which runs the environment's CMake as well), so a
  # configure or build that fails does not cost the objects of the next run.
  local marker="$dir/qv-configured-by.txt"
  if [ -f "$dir/CMakeCache.txt" ] && [ "$(cat "$marker" 2>/dev/null)" != "$BIN/cmake" ]; then
    rm -rf "$dir/CMakeCache.txt" "$dir/CMakeFiles"
  fi
  mkdir -p "$dir"
  printf '%s\n' "$BIN/cmake" >"$marker"
}

qv_configure() {
  local dir="$1"
  shift
  qv_prepare_tree "$dir"
  "$BIN/cmake" -S . -B "$dir" -G Ninja -DCMAKE_MAKE_PROGRAM="$BIN/ninja" -DCMAKE_BUILD_TYPE=Release "$@" \
    >"$dir.configure.log" 2>&1 || {
    cat "$dir.configure.log" >&2
    qv_die "CMake could not configure $dir"
  }
  qv_progress <"$dir.configure.log"
}

# Reads build output and shows "[done/total]" progress: one line rewritten in
# place on a terminal, a line per 10% otherwise.  The configure's C++ runtime
# line ("C++ runtime: linked statically ...", or the warning paragraph of a
# build that links the shared runtime, with its reason), warnings and errors
# pass through.
qv_progress() {
  local line done total pct last=-1 rewriting=0 paragraph=0 text
  while IFS= read -r line; do
    text="${line#"${line%%[![:space:]]*}"}"  # without its indentation
    if [ "$paragraph" -eq 1 ]; then
      # The rest of the runtime warning, up to its blank line.
      if [ -z "$text" ]; then paragraph=0; else echo "   $text"; fi
    elif [[ "$line" =~ ^[[:space:]]*\[([0-9]+)/([0-9]+)\] ]]; then
      done="${BASH_REMATCH[1]}"
      total="${BASH_REMATCH[2]}"
      [ "$done" -gt 0 ] || continue
      pct=$((100 * done / total))
      if [ -t 1 ]; then
        printf '\r   building: %d/%d (%d%%)' "$done" "$total" "$pct"
        rewriting=1
      elif [ $((pct / 10)) -ne "$last" ]; then
        last=$((pct / 10))
        echo "   building: $done/$total ($pct%)"
      fi
    elif [[ "$text" == "C++ runtime:"* || "$text" == "-- C++ runtime:"* ]]; then
      [ "$rewriting" -eq 1 ] && printf '\n' && rewriting=0
      echo "   ${text#-- }"
      # A status line stands alone; the warning runs on to a blank line.
      [[ "$text" == "--"* ]] || paragraph=1
    elif [[ "$line" =~ (warning:|error:|FAILED:|CMake\ Error) ]]; then
      [ "$rewriting" -eq 1 ] && printf '\n' && rewriting=0
      echo "$line"
    fi
  done
  [ "$rewriting" -eq 1 ] && printf '\n'
  return 0
}
