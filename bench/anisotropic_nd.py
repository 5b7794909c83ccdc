"""AnisotropicShiftND2 / ND3 per node-step: with a drift that varies, with a constant drift and
without one, against a NumPy step of the same equation.

Run: ./scripts/bench.sh anisotropic_nd [--baseline PYTHONPATH] [--rounds R]

u_t = A:D^2 u + b.grad u on [0, 1]^D, reflect, A = 0.1 I, the varying drift b = (0.5 sin(3 pi x +
0.3), 0.3 cos 2 pi y (, 0.4 sin(2 pi z + 0.5))), the constant drift (0.5, 0.3 (, 0.4)), tau = 0.01;
and under linear beside the varying drift a loop of one-step calls of tau = 1 (tau L about 4.7,
the integrated feet's case: the cost of their feet, found once for a loop of calls of one step
size, or at every call).
Each case's evolve (enough steps for about 2e6 node-steps) is timed in a subprocess pinned to
one CPU before the module is imported, the cases in turn; R turns (default 5), best of them,
printed in ns per node-step.  With --baseline another build of the module (for example the build
before a change) takes its turn after each turn of this build, and the ratio this / baseline is
printed per case.

Then the set-up: the constructor's wall time (arrays converted, factor of A at every node, the
drift read and its zones marked) at 65^2, 129^2, 257^2 and 33^3 with the varying drift, the
constant one and none, best of the same turns, in ms, with the ratio to the baseline.

The NumPy step: the feet x + tau b and the tensor cubic Lagrange weights of each axis computed
once, then per step a gather of 16 (2-D) or 64 (3-D) values per node (ends clamped) and the
exact flow of the mirrored three-point second differences by a DCT-I (scipy.fft), a stable
first-order split of the same kind.  It is printed beside the varying-drift case of the same
grid, in ns per node-step, with the ratio class / NumPy.
"""
import argparse
import json
import os
import subprocess
import sys

WORKER = r"""
import json, os, sys, time
os.sched_setaffinity(0, {sorted(os.sched_getaffinity(0))[0]})
import numpy as np
import quorvane as qv

WORK = 2e6
TAU = 0.01
A_SCALE = 0.1
CASES = [(2, 129, "varying"), (2, 129, "constant"), (2, 129, "none"),
         (2, 257, "varying"), (2, 257, "constant"), (2, 257, "none"),
         (3, 33, "varying"), (3, 33, "constant"),
         (2, 129, "varying, linear, calls"), (3, 33, "varying, linear, calls")]
# The long steps of the "calls" cases: tau L about 4.7 along x, the integrated feet's substeps.
LONG_TAU = 1.0


def drift(D, X, kind):
    if kind.startswith("varying"):
        comps = [0.5 * np.sin(3 * np.pi * X[0] + 0.3), 0.3 * np.cos(2 * np.pi * X[1])]
        if D == 3:
            comps.append(0.4 * np.sin(2 * np.pi * X[2] + 0.5))
    else:
        comps = [np.full(X[0].shape, v) for v in (0.5, 0.3, 0.4)[:D]]
    return comps


def make(D, n, kind):
    ax = np.linspace(0.0, 1.0, n)
    X = np.meshgrid(*([ax] * D), indexing="ij")
    A = A_SCALE * np.eye(D)
    kw = {}
    if kind != "none":
        kw["b_values"] = np.stack([c.ravel(order="F") for c in drift(D, X, kind)], 1).ravel()
    cls = qv.AnisotropicShiftND2 if D == 2 else qv.AnisotropicShiftND3
    calls = kind.endswith("calls")
    h = cls(*([n] * D), *([0.0, 1.0] * D), np.tile(A.ravel(), n ** D), boundary="linear" if calls else "reflect",
            **kw)
    h.set_state((np.cos(np.pi * X[0]) + 0.5 * X[0] * X[1]).ravel(order="F"))
    steps = max(2, int(WORK // n ** D))
    if calls:
        # A loop of one-step calls of one long step size, as a caller stepping with a callback.
        def run():
            for _ in range(steps):
                h.evolve(LONG_TAU, 1)
        return n ** D * steps, run
    return n ** D * steps, lambda: h.evolve(TAU * steps, steps)


def numpy_step(D, n):
    # Feet and cubic Lagrange weights once; per step a gather (16 or 64 values per node) and
    # the exact flow of the mirrored second differences by DCT-I, eigenvalues computed once.
    from scipy.fft import dctn, idctn
    ax = np.linspace(0.0, 1.0, n)
    hx = 1.0 / (n - 1)
    X = np.meshgrid(*([ax] * D), indexing="ij")
    b = drift(D, X, "varying")
    idx, wts = [], []
    for d in range(D):
        p = np.clip((X[d] + TAU * b[d]) / hx, 0.0, n - 1.0)
        i = np.minimum(np.floor(p).astype(np.int64), n - 2)
        t = p - i
        w = [-t * (t - 1) * (t - 2) / 6, (t + 1) * (t - 1) * (t - 2) / 2,
             -(t + 1) * t * (t - 2) / 2, (t + 1) * t * (t - 1) / 6]
        idx.append([np.clip(i - 1 + k, 0, n - 1) for k in range(4)])
        wts.append(w)
    combos = np.array(np.meshgrid(*([range(4)] * D), indexing="ij")).reshape(D, -1).T
    flat_idx = [np.ravel_multi_index(tuple(idx[d][c[d]] for d in range(D)), (n,) * D) for c in combos]
    flat_w = [np.prod([wts[d][c[d]] for d in range(D)], axis=0) for c in combos]
    lam = -4.0 / hx**2 * np.sin(np.pi * np.arange(n) / (2 * (n - 1))) ** 2
    decay = np.exp(TAU * A_SCALE * sum(np.meshgrid(*([lam] * D), indexing="ij")))

    def step(u):
        v = sum(w * u.ravel()[j] for w, j in zip(flat_w, flat_idx))
        return idctn(decay * dctn(v, type=1), type=1)

    u = np.cos(np.pi * X[0]) + 0.5 * X[0] * X[1]
    steps = max(2, int(WORK // n ** D))

    def run():
        v = u
        for _ in range(steps):
            v = step(v)

    return n ** D * steps, run


SETUP_CASES = [(D, n, kind) for D, n in ((2, 65), (2, 129), (2, 257), (3, 33))
               for kind in ("varying", "constant", "none")]


def constructor(D, n, kind):
    ax = np.linspace(0.0, 1.0, n)
    X = np.meshgrid(*([ax] * D), indexing="ij")
    a = np.tile((A_SCALE * np.eye(D)).ravel(), n ** D)
    kw = {}
    if kind != "none":
        kw["b_values"] = np.stack([c.ravel(order="F") for c in drift(D, X, kind)], 1).ravel()
    cls = qv.AnisotropicShiftND2 if D == 2 else qv.AnisotropicShiftND3
    return lambda: cls(*([n] * D), *([0.0, 1.0] * D), a, boundary="reflect", **kw)


if sys.argv[1] == "setup":
    # Constructors of every case in turn, best of the repeats, in ms.
    makers = [constructor(*c) for c in SETUP_CASES]
    best = [float("inf")] * len(makers)
    for _ in range(int(sys.argv[2])):
        for k, f in enumerate(makers):
            t0 = time.perf_counter()
            f()
            best[k] = min(best[k], time.perf_counter() - t0)
    labels = [f"{'ND2' if D == 2 else 'ND3'} {n}^{D} {kind}" for D, n, kind in SETUP_CASES]
    print(json.dumps({"labels": labels, "ms": [b * 1e3 for b in best]}))
    sys.exit(0)

with_numpy = sys.argv[1] == "numpy"
runs = [make(*c) for c in CASES]
labels = [f"{'ND2' if D == 2 else 'ND3'} {n}^{D} {kind}" for D, n, kind in CASES]
if with_numpy:
    for D, n, kind in CASES:
        if kind == "varying":
            runs.append(numpy_step(D, n))
            labels.append(f"NumPy {n}^{D}")
for _, f in runs:
    f()
best = [float("inf")] * len(runs)
for _ in range(int(sys.argv[2])):
    for k, (work, f) in enumerate(runs):
        t0 = time.perf_counter()
        f()
        best[k] = min(best[k], (time.perf_counter() - t0) / work)
print(json.dumps({"labels": labels, "ns": [b * 1e9 for b in best]}))
"""


def run_worker(pythonpath, numpy, rounds, mode=None):
    env = dict(os.environ, PYTHONPATH=pythonpath, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1")
    out = subprocess.run([sys.executable, "-c", WORKER, mode or ("numpy" if numpy else "-"), str(rounds)], env=env,
                         capture_output=True, text=True, check=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--baseline", help="PYTHONPATH of another build of the module to compare with")
    ap.add_argument("--rounds", type=int, default=5)
    args = ap.parse_args()
    print("load average", " ".join(f"{v:.1f}" for v in os.getloadavg()))
    here = os.environ.get("PYTHONPATH", "")
    # The builds take turns: one round of every case each, best over the turns.
    ns, base_ns = {}, {}
    for _ in range(args.rounds):
        for label, t in zip(*(lambda r: (r["labels"], r["ns"]))(run_worker(here, True, 1))):
            ns[label] = min(ns.get(label, float("inf")), t)
        if args.baseline:
            for label, t in zip(*(lambda r: (r["labels"], r["ns"]))(run_worker(args.baseline, False, 1))):
                base_ns[label] = min(base_ns.get(label, float("inf")), t)
    print("one thread, ns per node-step (best of %d turns)" % args.rounds)
    header = "| case | this build |" + (" baseline | this / baseline |" if base_ns else "") + " NumPy step | this / NumPy |"
    print(header)
    print("|---|---|" + ("---|---|" if base_ns else "") + "---|---|")
    for label in ns:
        if label.startswith("NumPy"):
            continue
        row = f"| {label} | {ns[label]:.0f} |"
        if base_ns:
            row += f" {base_ns[label]:.0f} | {ns[label] / base_ns[label]:.2f} |"
        grid = label.split()[1]
        npy = ns.get(f"NumPy {grid}") if label.endswith("varying") else None
        row += f" {npy:.0f} | {ns[label] / npy:.2f} |" if npy else " | |"
        print(row)
    # The set-up: each turn runs every constructor seven times in one process per build.
    ms, base_ms = {}, {}
    for _ in range(args.rounds):
        for path, best in ((here, ms),) + (((args.baseline, base_ms),) if args.baseline else ()):
            r = run_worker(path, False, 7, mode="setup")
            for label, t in zip(r["labels"], r["ms"]):
                best[label] = min(best.get(label, float("inf")), t)
    print("construction on one thread, ms (best of %d turns of 7)" % args.rounds)
    print("| case | this build |" + (" baseline | this / baseline |" if base_ms else ""))
    print("|---|---|" + ("---|---|" if base_ms else ""))
    for label in ms:
        row = f"| {label} | {ms[label]:.2f} |"
        if base_ms:
            row += f" {base_ms[label]:.2f} | {ms[label] / base_ms[label]:.2f} |"
        print(row)
    print("load average", " ".join(f"{v:.1f}" for v in os.getloadavg()))


if __name__ == "__main__":
    main()
