"""Runs under an address-space limit just above the process's size, and how many end the process.

Run: ./scripts/bench.sh address_space [--runs-per-margin R] [--from MIB] [--to MIB] [--step MIB]
     [--side N] [--jobs J] [--baseline PYTHONPATH]

Each run is a child process (tests/python/address_space.py) that makes the arrays of
Heat2DVarA.with_grid_arrays at N^2 (default 1024), sets RLIMIT_AS to its size (VmSize) plus a
margin, builds the instance and steps once.  Margins from --from to --to MiB (default 16 to 48) in
steps of --step (default 0.25), R runs each (default 2), J children at a time (default 4).
Printed per build (this one, and with --baseline the module found on that path, the two taking
turns margin by margin): the runs that succeeded, raised MemoryError, or ended the process (glibc's
"cannot allocate memory for thread-local data: ABORT", exit status 127, or a signal), with the rate
of the last and the margins where it happened.  Target: 0 runs end the process."""
import argparse
import collections
import sys
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "python"))

from address_space import margins, run_child  # noqa: E402


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--runs-per-margin", type=int, default=2)
    ap.add_argument("--from", dest="lo", type=float, default=16.0)
    ap.add_argument("--to", dest="hi", type=float, default=48.0)
    ap.add_argument("--step", type=float, default=0.25)
    ap.add_argument("--side", type=int, default=1024)
    ap.add_argument("--jobs", type=int, default=4)
    ap.add_argument("--baseline", default=None, help="PYTHONPATH of another build of the module")
    args = ap.parse_args()

    builds = [("this build", None)] + ([("baseline", args.baseline)] if args.baseline else [])
    runs = [(name, path, m) for m in margins(args.lo, args.hi, args.step) for _ in range(args.runs_per_margin)
            for name, path in builds]
    with ThreadPoolExecutor(args.jobs) as pool:
        results = list(pool.map(lambda r: run_child(r[2], args.side, r[1]), runs))
    print(f"with_grid_arrays at {args.side}^2, built and stepped once under RLIMIT_AS = size + "
          f"{args.lo:g} .. {args.hi:g} MiB (step {args.step:g}), {args.runs_per_margin} runs per margin")
    worst = 0
    for name, path in builds:
        mine = [(m, res) for (n, _, m), res in zip(runs, results) if n == name]
        counts = collections.Counter(outcome for _, (outcome, _) in mine)
        died = [(m, detail) for m, (outcome, detail) in mine if outcome == "died"]
        worst = max(worst, len(died)) if name == "this build" else worst
        print(f"{name}{'' if path is None else ' (' + path + ')'}: {len(mine)} runs, ok {counts['ok']}, "
              f"MemoryError {counts['memory']}, ended the process {len(died)} ({len(died) / len(mine):.1%})")
        for detail in sorted(set(d for _, d in died)):
            at = sorted({m for m, d in died if d == detail})
            print(f"    {detail} at margins {', '.join(f'{m:g}' for m in at)} MiB")
    return 1 if worst else 0


if __name__ == "__main__":
    sys.exit(main())
