"""Families of problems under boundary="linear" against the far-field problem's solution, for
every class that takes the policy; the worst case of each family per class, and optionally
the same cases on other builds of the module.

Run: ./scripts/bench.sh linear_boundary_sweep [--full] [--baseline PYTHONPATH ...]
                                              [--only FAMILY,...] [--classes NAME,...]
                                              [--skip-checks] [--verbose]

The problem: u_t = a u_xx + b(x) u_x + c(x) u on [0, 1] (2-D and 3-D: along one axis of the
unit square or cube, 5 nodes along the others, the data constant across them; A = a I, with
a = 0 taken as 1e-12 I).  Data enter where the drift points into the interval.  Families:

  flat            b = 0.5 + 0.2 cos 2πx, -0.5 cos πx, 0.5 - 0.3(1 - x)² (flat where data enter)
  a hair from flat  0.5 + 0.2 cos 2π(x + φ), φ = ±0.001, ±0.005, and 0.5 + 0.2 cos 2πx + s x,
                  s = ±0.005, ±0.01 (0.008 <= |b'| <= 0.04 where data enter, both signs)
  growing         1 + 0.3x, 1 + 0.3x + 0.4x²
  falling         2 - 1.5x, 1 - 0.3x
  reaction constant / gentle / strong
                  c = -0.4; c = 0.3 - 0.5x, 0.5 sin 2πx; c = -5 + 10x (|c'| up to 10), beside
                  flat, growing and falling drifts
  diffusion 1e-3  a = 1e-3 beside 0.5 + 0.2 cos 2πx, cos 2π(x - 0.001), 1 + 0.3x and 2 - 1.5x,
                  c = 0 and 0.3 - 0.5x (not DriftReaction1D, which has no diffusion)
  smooth random data  u0 a seeded random sum of cos kπx, sin kπx (k <= 5) and a line
  random node to node  b, u0 (and a) random at every node, seeded: |b| <= 0.1 per node and
                  axis, u0 in [0, 1], a = 0 or 0.02 U(0.5, 1.5) (2-D/3-D: A = diag(0.02, 0.03,
                  0.025) U(0.5, 1.5) per node) on 65 nodes, 13 x 17 and 9 x 9 x 9, t = 3.31

u0 = sin πx + x/2 but where said; each t in 1 to 1,000 steps, and 10 steps at 2τL = 0.5 to 6
(L the drift's slope bound: its largest change between neighbouring nodes per unit length and
its ends' one-sided slopes) up to the family's largest t.  Classes: DriftReaction1D (a = 0),
Shift1D, AdaptivePI (tol_abs 1e-6, tol_rel 1e-4; its own steps), AnisotropicShiftND2,
AnisotropicShiftND3; by default on 65 and 257 nodes (AdaptivePI and ND3 65, ND2 65 and 129).

References (bench/linear_references.py, checked against closed forms at the start): with a = 0
the characteristics of the drift continued beyond each end by the line of its three end nodes,
u0 continued by its end line, and where c varies the far-field solution (each characteristic's
reaction integrated until it leaves through an end where data enter; beyond, the end's value
and slope carried by d/ds (U, P) = [[c, b], [c', b' + c]] (U, P)), both to about 1e-8 of the
solution's size; with a > 0 the method of lines with the policy's ghost node
2.5 v0 - 2 v1 + 0.5 v2 at each end on 1025, 2049 and 4097 nodes (BDF), extrapolated twice in h
(its end rows are first order; on 1025 nodes alone it lies up to 9 % from the limit).  Random
node to node: the class's own run in 4000 steps (AdaptivePI: Shift1D's, whose step it takes);
printed beside it, its difference from 2000 steps and its size over the same run's under
reflect.  The error of a run is max |v - ref| over the reference's largest |value| (2-D/3-D:
over every line); for random node to node also max |v| over the refined run's.

A refusal (QuorvaneError) is counted with its kind, and a CflViolated one is run again at the
step it names (steps = ceil(t / named)); the worst error of those runs is printed beside it.
With --baseline [LABEL=]PYTHONPATH (repeatable) the same runs are made in a subprocess on that
build of the module, and the table gains, per build, its error at this build's worst case, its
own worst case, and the runs where this build errs by more than 1.5 times that build's error
+ 1e-3 (with the largest such excess) or is refused where that build is within 10 %.  The table
is markdown, for docs/guide.md.  A default run takes about four minutes on one core (each
--baseline adds about two); --full runs every case (33 to 257 nodes for every class, t = 1 too,
more step counts and hairs, 2τL from 0.25, mirrored problems, the 2-D/3-D data along their last
axis, six seeds).
"""
import argparse
import json
import math
import os
import subprocess
import sys
import time

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
os.environ.setdefault("OMP_NUM_THREADS", "1")

import numpy as np  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import linear_references as refs  # noqa: E402

TWO_PI = 2.0 * np.pi

DRIFTS = {
    "0.5 + 0.2 cos 2πx": lambda y: 0.5 + 0.2 * np.cos(TWO_PI * y),
    # -0.5 cos πx written with an exact zero at x = 1/2: a spreading zero, where a node keeps its
    # value and a drift of -3e-17 (cos rounded) would carry it out by t = 27.
    "−0.5 cos πx": lambda y: 0.5 * np.sin(np.pi * (y - 0.5)),
    "0.5 − 0.3(1 − x)²": lambda y: 0.5 - 0.3 * (1.0 - y) ** 2,
    "1 + 0.3x": lambda y: 1.0 + 0.3 * y,
    "1 + 0.3x + 0.4x²": lambda y: 1.0 + 0.3 * y + 0.4 * y * y,
    "2 − 1.5x": lambda y: 2.0 - 1.5 * y,
    "1 − 0.3x": lambda y: 1.0 - 0.3 * y,
}
for _phase in (0.001, -0.001, 0.005, -0.005):
    DRIFTS[f"0.5 + 0.2 cos 2π(x {'+' if _phase > 0 else '−'} {abs(_phase):g})"] = (
        lambda y, p=_phase: 0.5 + 0.2 * np.cos(TWO_PI * (y + p)))
for _slope in (0.005, -0.005, 0.01, -0.01):
    DRIFTS[f"0.5 + 0.2 cos 2πx {'+' if _slope > 0 else '−'} {abs(_slope):g}x"] = (
        lambda y, s=_slope: 0.5 + 0.2 * np.cos(TWO_PI * y) + s * y)
HAIR = [k for k in DRIFTS if "(x " in k or k.endswith("x") and "cos 2πx " in k]
# Both signs of b'(1): cos 2π(x − 0.001) and + 0.005x grow where data enter, the others fall.
HAIR_DEFAULT = ["0.5 + 0.2 cos 2π(x − 0.001)", "0.5 + 0.2 cos 2π(x + 0.005)", "0.5 + 0.2 cos 2πx + 0.005x",
                "0.5 + 0.2 cos 2πx − 0.01x"]

REACTIONS = {
    "0": lambda y: 0.0 * y,
    "−0.4": lambda y: -0.4 + 0.0 * y,
    "0.3 − 0.5x": lambda y: 0.3 - 0.5 * y,
    "0.5 sin 2πx": lambda y: 0.5 * np.sin(TWO_PI * y),
    "−5 + 10x": lambda y: -5.0 + 10.0 * y,
}

SINE = "sin πx + x/2"


def smooth_random(seed):
    """u0 = sum over k = 1..5 of (p_k cos kπx + q_k sin kπx) / k + r x, p, q, r normal (seeded)."""
    rng = np.random.default_rng(1000 + seed)
    p, q, r = rng.normal(size=5), rng.normal(size=5), rng.normal()
    k = np.arange(1, 6)

    def u0(y):
        y = np.asarray(y, dtype=float)
        arg = np.pi * np.multiply.outer(y, k)
        return (np.cos(arg) * p / k + np.sin(arg) * q / k).sum(axis=-1) + r * y
    return u0


def data_function(name):
    if name == SINE:
        return lambda y: np.sin(np.pi * y) + 0.5 * y
    return smooth_random(int(name.split()[-1]))


def mirrored(f, sign=1.0):
    return lambda y: sign * f(1.0 - y)


def functions(p):
    """(a, b, c, u0) of a smooth problem as functions on [0, 1]."""
    b, c, u0 = DRIFTS[p["b"]], REACTIONS[p["c"]], data_function(p["u0"])
    if p.get("mirror"):
        b, c, u0 = mirrored(b, -1.0), mirrored(c), mirrored(u0)
    return p["a"], b, c, u0


def slope_bound(bv, h):
    return max(np.abs(np.diff(bv)).max() / h, *np.abs(refs.end_slopes(bv, h)))


# ---- the problems and the runs of one class (the code a baseline's subprocess runs too) ---------

def random_arrays(p):
    """Drift, data and diffusion random at every node (seeded) on the problem's grid: b_d of shape
    (N, D), u0 and the per-node scale of the diffusion of shape (N,)."""
    shape = p["shape"]
    N, D = int(np.prod(shape)), len(shape)
    rng = np.random.default_rng(p["seed"])
    b = rng.uniform(-0.1, 0.1, size=(N, D))
    u0 = rng.uniform(0.0, 1.0, size=N)
    scale = rng.uniform(0.5, 1.5, size=N)
    return b, u0, scale


ND_DIAGONAL = (0.02, 0.03, 0.025)


def make(q, cls, p, boundary="linear"):
    """An instance of the class for the problem, its state u0 (a build that lacks the class or a
    keyword raises AttributeError or TypeError)."""
    if p.get("random"):
        b, u0, scale = random_arrays(p)
        shape = p["shape"]
        N, D = b.shape
        if D == 1:
            n = shape[0]
            a = 0.02 * scale if p["a"] else np.zeros(n)
            b, c = b[:, 0], np.zeros(n)
        else:
            a = (scale[:, None] * np.diag(ND_DIAGONAL[:D]).ravel()[None, :]).ravel()
            c = np.zeros(N)
    else:
        a_, bf, cf, uf = functions(p)
        shape = p["shape"]
        D, n, axis = len(shape), shape[p.get("axis", 0)], p.get("axis", 0)
        x = np.linspace(0.0, 1.0, n)
        bv, cv, u0 = bf(x), cf(x), uf(x)
        if D == 1:
            a, b, c = np.full(n, float(a_)), bv, cv
        else:
            def across(v):
                dims = [1] * D
                dims[axis] = n
                return np.broadcast_to(v.reshape(dims), shape).ravel(order="F")
            N = int(np.prod(shape))
            b = np.zeros((N, D))
            b[:, axis] = across(bv)
            c, u0 = across(cv), across(u0)
            a = np.tile((a_ if a_ > 0 else 1e-12) * np.eye(D).ravel(), N)
    cnb = float(np.abs(c).max())
    if cls == "DriftReaction1D":
        return q.DriftReaction1D.with_arrays(0.0, 1.0, shape[0], b, c, cnb, u0, boundary=boundary)
    if cls == "Shift1D":
        return q.Shift1D.with_arrays(0.0, 1.0, shape[0], a, b, c, cnb, u0, boundary=boundary)
    if cls == "AdaptivePI":
        return q.AdaptivePI.with_arrays(0.0, 1.0, shape[0], a, b, c, cnb, u0, boundary=boundary)
    make_nd = q.AnisotropicShiftND2 if cls == "AnisotropicShiftND2" else q.AnisotropicShiftND3
    h = make_nd(*shape, *([0.0, 1.0] * len(shape)), a, b_values=np.ascontiguousarray(b).ravel(), c_values=c,
                boundary=boundary)
    h.set_state(u0)
    return h


def profile(p, v):
    """The values along the problem's axis: per node the largest and smallest over the lines
    across (1-D: the values twice), or the whole state for a random problem."""
    v = np.asarray(v, dtype=float)
    shape = p["shape"]
    if p.get("random") or len(shape) == 1:
        return [v.tolist(), v.tolist()]
    lines = np.moveaxis(v.reshape(shape, order="F"), p.get("axis", 0), 0).reshape(shape[p.get("axis", 0)], -1)
    return [lines.max(axis=1).tolist(), lines.min(axis=1).tolist()]


def evolve(q, cls, p, t, steps, boundary="linear"):
    """The values after t in `steps` steps (AdaptivePI: its own), or a refusal: a dict."""
    try:
        s = make(q, cls, p, boundary)
        t0 = time.perf_counter()
        if cls == "AdaptivePI":
            v = s.evolve(t)
        else:
            s.evolve(t, steps)
            v = s.values()
        return {"v": profile(p, v), "time": time.perf_counter() - t0}
    except q.QuorvaneError as e:
        text = str(e)
        kind = text[1:text.index("]")] if text.startswith("[") and "]" in text else "QuorvaneError"
        out = {"refused": kind, "message": text[:300]}
        key = "tau <= "
        if key in text:
            try:
                out["named"] = float(text[text.index(key) + len(key):].split()[0])
            except ValueError:
                pass
        return out
    except (TypeError, AttributeError, ValueError) as e:
        return {"na": f"{type(e).__name__}: {e}"[:200]}


RETRY_CAP = 200000


def run_job(q, job):
    """Every (t, steps) of one class on one problem; a CflViolated refusal is run again at the
    step it names; a random problem adds its refined runs under linear and reflect."""
    cls, p = job["class"], job["problem"]
    start = time.perf_counter()
    out = []
    for t, steps in job["pairs"]:
        r = evolve(q, cls, p, t, steps)
        if "named" in r and r["named"] > 0.0:
            retry = math.ceil(t / r["named"] * (1.0 + 1e-12))
            if retry <= RETRY_CAP:
                r["retry"] = dict(evolve(q, cls, p, t, retry), steps=retry)
        out.append(r)
    extra = {}
    if p.get("random"):
        # AdaptivePI's step is Shift1D's: its refined answer is Shift1D's in many steps.
        fine_cls = "Shift1D" if cls == "AdaptivePI" else cls
        for label, steps, boundary in (("refined", 4000, "linear"), ("half", 2000, "linear"),
                                       ("reflect", 4000, "reflect")):
            extra[label] = {t: evolve(q, fine_cls, p, t, steps, boundary)
                            for t in sorted({t for t, _ in job["pairs"]})}
    return {"runs": out, "extra": extra, "time": time.perf_counter() - start}


def worker():
    """Read the jobs as JSON from stdin, run them on the module found on PYTHONPATH, print JSON."""
    jobs = json.load(sys.stdin)
    try:
        import quorvane as q
    except ImportError as e:
        print(json.dumps({"error": str(e)}))
        return
    results = []
    for job in jobs:
        r = run_job(q, job)
        r["extra"] = {k: {str(t): v for t, v in d.items()} for k, d in r["extra"].items()}
        results.append(r)
    print(json.dumps(results))


def run_baseline(jobs, path):
    """The jobs run on the build at `path` (its PYTHONPATH) in a subprocess, one per family."""
    env = dict(os.environ, PYTHONPATH=path)
    r = subprocess.run([sys.executable, os.path.abspath(__file__), "--worker"], input=json.dumps(jobs),
                       capture_output=True, text=True, env=env)
    if r.returncode != 0:
        return [{"crashed": f"exit status {r.returncode}: {r.stderr.strip()[-300:]}"}] * len(jobs)
    out = json.loads(r.stdout)
    if isinstance(out, dict):
        return [{"crashed": out["error"]}] * len(jobs)
    for res in out:
        res["extra"] = {k: {float(t): v for t, v in d.items()} for k, d in res["extra"].items()}
    return out


# ---- the families -------------------------------------------------------------------------------

CLASSES_1D = ("DriftReaction1D", "Shift1D", "AdaptivePI")
CLASSES_ND = ("AnisotropicShiftND2", "AnisotropicShiftND3")
CLASSES = CLASSES_1D + CLASSES_ND


def pairs_for(p, times, steps_list, zs):
    """(t, steps): each t in each step count, and 10 steps at each 2τL = z up to the largest t."""
    _, b, _, _ = functions(p)
    n = p["n"]
    x = np.linspace(0.0, 1.0, n)
    L = slope_bound(b(x), x[1] - x[0])
    out = [(t, s) for t in times for s in steps_list]
    out += [(10 * z / (2 * L), 10) for z in zs if 10 * z / (2 * L) <= max(times)]
    return out


def shapes(cls, n, full):
    """The grids of a class for n nodes along the problem's axis (and the axes along which)."""
    if cls in CLASSES_1D:
        return [((n,), 0)]
    D = 2 if cls == "AnisotropicShiftND2" else 3
    out = [((n,) + (5,) * (D - 1), 0)]
    if full:
        out.append(((5,) * (D - 1) + (n,), D - 1))
    return out


def families(full):
    """name -> list of (problem, pairs, classes): the smooth problems keyed by their functions."""
    every = (33, 65, 129, 257)
    ns = {"DriftReaction1D": (65, 257), "Shift1D": (65, 257), "AdaptivePI": (65,), "AnisotropicShiftND2": (65, 129),
          "AnisotropicShiftND3": (65,)}
    steps = (1, 2, 3, 5, 10, 20, 29, 31, 60, 100, 150, 300, 500, 1000) if full else (1, 3, 10, 30, 100, 300, 1000)
    nd_steps = steps if full else (1, 10, 100, 1000)
    zs = (0.25, 0.5, 0.75, 1.0, 1.5, 2.0, 3.0, 6.0) if full else (0.5, 1.0, 1.5, 3.0, 6.0)
    mirror = (False, True) if full else (False,)
    seeds = range(6) if full else range(2)

    def smooth(drifts, reactions, a, times, u0s=(SINE,), classes=CLASSES):
        out = []
        for b in drifts:
            for c, tt in reactions:
                for u0 in u0s:
                    for m in mirror:
                        for cls in classes:
                            if cls == "DriftReaction1D" and a > 0:
                                continue
                            for n in (every if full else ns[cls]):
                                for shape, axis in shapes(cls, n, full):
                                    p = dict(b=b, c=c, a=a, u0=u0, mirror=m, n=n, shape=list(shape), axis=axis)
                                    pairs = pairs_for(p, tt if tt else times,
                                                      nd_steps if cls in CLASSES_ND else steps, zs)
                                    out.append((p, pairs, cls))
        return out

    long_times = (1.0, 5.98, 100.0) if full else (5.98, 100.0)
    fam = {
        "flat": smooth(["0.5 + 0.2 cos 2πx", "−0.5 cos πx", "0.5 − 0.3(1 − x)²"], [("0", None)], 0.0,
                       long_times),
        "a hair from flat": smooth(HAIR if full else HAIR_DEFAULT, [("0", None)], 0.0,
                                   long_times),
        "growing": smooth(["1 + 0.3x", "1 + 0.3x + 0.4x²"], [("0", None)], 0.0,
                          (1.0, 5.98, 30.0) if full else (5.98, 30.0)),
        "falling": smooth(["2 − 1.5x", "1 − 0.3x"], [("0", None)], 0.0, long_times),
        "reaction constant": smooth(["0.5 + 0.2 cos 2πx", "1 + 0.3x", "2 − 1.5x"], [("−0.4", None)], 0.0,
                                    (5.98, 30.0)),
        "reaction gentle": smooth(["0.5 + 0.2 cos 2πx", "1 + 0.3x", "1 − 0.3x", "2 − 1.5x"],
                                  [("0.3 − 0.5x", (3.0, 10.0, 100.0)), ("0.5 sin 2πx", (3.0, 10.0))], 0.0, None),
        "reaction strong": smooth(["0.5 + 0.2 cos 2πx", "1 + 0.3x", "1 − 0.3x", "2 − 1.5x"],
                                  [("−5 + 10x", (1.0, 2.0))], 0.0, None),
        "diffusion 1e-3": smooth(["0.5 + 0.2 cos 2πx", HAIR_DEFAULT[0], "1 + 0.3x", "2 − 1.5x"],
                                 [("0", None), ("0.3 − 0.5x", None)], 1e-3, (5.98, 24.0)),
        "smooth random data": smooth(["0.5 + 0.2 cos 2πx", HAIR_DEFAULT[0], "1 + 0.3x", "2 − 1.5x"],
                                     [("0", None)], 0.0,
                                     (5.98,), u0s=[f"smooth random {k}" for k in seeds]),
    }
    rnd = []
    for seed in seeds:
        for cls, shape, a_values in (("DriftReaction1D", (65,), (0,)), ("Shift1D", (65,), (0, 1)),
                                     ("AdaptivePI", (65,), (0, 1)), ("AnisotropicShiftND2", (13, 17), (1,)),
                                     ("AnisotropicShiftND3", (9, 9, 9), (1,))):
            for a in a_values:
                p = dict(random=True, seed=seed, shape=list(shape), a=a, n=shape[0])
                rnd.append((p, [(3.31, s) for s in (1, 3, 10, 100, 1000)], cls))
    fam["random node to node"] = rnd
    return fam


# ---- references ------------------------------------------------------------------------------------

class References:
    """The reference values of the smooth problems on their grids, computed once per problem and
    kept for every t of it."""

    def __init__(self):
        self.paths, self.mol = {}, {}

    def values(self, p, times):
        """t -> reference values on the problem's axis nodes."""
        a, b, c, u0 = functions(p)
        n = p["n"]
        x = np.linspace(0.0, 1.0, n)
        T = max(times)
        if a > 0:
            key = (p["b"], p["c"], p["u0"], p.get("mirror", False), a)
            have = self.mol.get(key)
            if have is None or not set(times) <= set(have):
                want = sorted(set(times) | set(have or {}))
                self.mol[key] = have = refs.method_of_lines_extrapolated(a, b, c, u0, want)
            k = (have[T].size - 1) // (n - 1)
            return {t: have[t][::k] for t in times}
        key = (p["b"], p["c"], p.get("mirror", False), n)
        path = self.paths.get(key)
        if path is None or path.T < T:
            self.paths[key] = path = refs.Paths(b, c, x, T)
        return {t: path.far_field(u0, t) for t in times}


def relative_error(res, ref):
    hi, lo = (np.asarray(v) for v in res["v"])
    size = np.abs(ref).max()
    return float(max(np.abs(hi - ref).max(), np.abs(lo - ref).max()) / size)


def describe(p, t=None, steps=None, cls=None):
    if p.get("random"):
        shape = " × ".join(str(s) for s in p["shape"])
        text = f"random seed {p['seed']}, {shape}, a {'random' if p['a'] else '0'}"
    else:
        text = f"b = {p['b']}"
        if p["c"] != "0":
            text += f", c = {p['c']}"
        if p["a"]:
            text += f", a = {p['a']:g}"
        if p["u0"] != SINE:
            text += f", u0 {p['u0']}"
        if p.get("mirror"):
            text += ", mirrored"
        if len(p["shape"]) > 1:
            text += ", " + " × ".join(str(s) for s in p["shape"])
        else:
            text += f", {p['n']} nodes"
    if t is not None:
        text += f", t = {t:.4g}"
        if cls != "AdaptivePI":
            text += f", {steps} steps"
    return text


def score(p, t, res, ref_values, extra):
    """(error, growth) of one run: against the smooth reference, or for a random problem against
    its refined run, with max |v| over the refined run's (None where refused)."""
    if "v" not in res:
        return None
    if p.get("random"):
        fine = extra["refined"][t]
        if "v" not in fine:
            return None
        ref = np.asarray(fine["v"][0])
        v = np.asarray(res["v"][0])
        return float(np.abs(v - ref).max() / np.abs(ref).max()), float(np.abs(v).max() / np.abs(ref).max())
    return relative_error(res, ref_values[t]), None


def evaluate(fam, results, references):
    """Per class: every run's record (case text, error, growth, refusal)."""
    per_class = {}
    for (p, pairs, cls), res in zip(fam, results):
        rows = per_class.setdefault(cls, [])
        if "crashed" in res:
            rows.append(dict(case=describe(p), crashed=res["crashed"]))
            continue
        ref_values = None if p.get("random") else references.values(p, sorted({t for t, _ in pairs}))
        seen_t = set()
        for (t, steps), r in zip(pairs, res["runs"]):
            if cls == "AdaptivePI":
                if t in seen_t:
                    continue
                seen_t.add(t)
            row = dict(case=describe(p, t, steps, cls), key=(json.dumps(p, sort_keys=True), t, steps))
            if "na" in r:
                row["na"] = r["na"]
            elif "refused" in r:
                row["refused"], row["named"] = r["refused"], r.get("named")
                if "retry" in r:
                    s = score(p, t, r["retry"], ref_values, res["extra"])
                    row["retry"] = (s[0] if s else r["retry"].get("refused", "n/a"), r["retry"]["steps"])
            else:
                s = score(p, t, r, ref_values, res["extra"])
                if s is None:
                    row["na"] = "its refined run was refused"
                else:
                    row["error"], row["growth"] = s
                    row["time"] = r.get("time", 0.0)
            if p.get("random") and "v" in res["extra"].get("reflect", {}).get(t, {}):
                refl = np.abs(np.asarray(res["extra"]["reflect"][t]["v"][0])).max()
                fine = res["extra"]["refined"][t]
                half = res["extra"]["half"][t]
                if "v" in fine and "v" in half:
                    f, hh = np.asarray(fine["v"][0]), np.asarray(half["v"][0])
                    row["spread"] = float(np.abs(f - hh).max() / np.abs(f).max())
                    row["over_reflect"] = float(np.abs(f).max() / refl)
            rows.append(row)
    return per_class


def summary(rows):
    runs = [r for r in rows if "error" in r]
    refused = [r for r in rows if "refused" in r]
    worst = max(runs, key=lambda r: r["error"]) if runs else None
    out = dict(runs=len(rows), worst=worst, refused=refused, na=[r for r in rows if "na" in r or "crashed" in r],
               over=sum(r["error"] > 0.1 for r in runs))
    retries = [r["retry"] for r in refused if "retry" in r]
    out["retry_worst"] = max((e for e, _ in retries if isinstance(e, float)), default=None)
    out["retry_refused"] = [e for e, _ in retries if not isinstance(e, float)]
    growth = [r for r in runs if r.get("growth") is not None]
    out["growth"] = max(growth, key=lambda r: r["growth"]) if growth else None
    spread = [r["spread"] for r in rows if "spread" in r]
    out["spread"] = max(spread) if spread else None
    over = [r["over_reflect"] for r in rows if "over_reflect" in r]
    out["over_reflect"] = max(over) if over else None
    return out


def fmt(e):
    return "—" if e is None else (f"{e:.2g}" if isinstance(e, float) else str(e))


def refusal_text(s):
    if not s["refused"]:
        return "0"
    kinds = {}
    for r in s["refused"]:
        kinds[r["refused"]] = kinds.get(r["refused"], 0) + 1
    text = ", ".join(f"{v} {k}" for k, v in sorted(kinds.items()))
    if s["retry_worst"] is not None:
        text += f"; at the named step ≤ {fmt(s['retry_worst'])}"
    if s["retry_refused"]:
        text += f"; {len(s['retry_refused'])} named steps refused again"
    return text


def baseline_label(arg):
    """(label, PYTHONPATH) of a --baseline argument, LABEL=PATH or PATH (labelled by the directory
    above its build tree, else its last component)."""
    if "=" in arg:
        label, path = arg.split("=", 1)
        return label, path
    parts = os.path.normpath(arg).split(os.sep)
    label = parts[parts.index("build") - 1] if "build" in parts[1:] else parts[-1]
    return label, arg


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--full", action="store_true", help="every case (a long run)")
    ap.add_argument("--baseline", action="append", default=[],
                    help="[LABEL=]PYTHONPATH of another build of the module (repeatable)")
    ap.add_argument("--only", help="comma-separated family names (or their first words)")
    ap.add_argument("--classes", help="comma-separated class names")
    ap.add_argument("--skip-checks", action="store_true", help="do not check the references first")
    ap.add_argument("--verbose", action="store_true", help="print every run")
    ap.add_argument("--worker", action="store_true", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.worker:
        worker()
        return
    import quorvane as q

    start = time.perf_counter()
    if not args.skip_checks:
        print("references against closed forms (max difference over the solution's size):")
        for name, v in refs.check().items():
            print(f"  {v:8.1e}  {name}")
        print()
    fams = families(args.full)
    if args.only:
        wanted = [w.strip() for w in args.only.split(",")]
        fams = {k: v for k, v in fams.items() if any(k == w or k.split()[0] == w for w in wanted)}
    if args.classes:
        keep = {c.strip() for c in args.classes.split(",")}
        fams = {k: [j for j in v if j[2] in keep] for k, v in fams.items()}
    references = References()
    baselines = [baseline_label(b) for b in args.baseline]
    builds = ["this build"] + [label for label, _ in baselines]
    table = []
    for name, fam in fams.items():
        jobs = [dict(problem=p, pairs=pairs, **{"class": cls}) for p, pairs, cls in fam]
        here = [run_job(q, job) for job in jobs]
        class_time = {}
        for job, r in zip(jobs, here):
            class_time[job["class"]] = class_time.get(job["class"], 0.0) + r["time"]
        t0 = time.perf_counter()
        per_build = {"this build": evaluate(fam, here, references)}
        t_ref = time.perf_counter() - t0
        for label, path in baselines:
            per_build[label] = evaluate(fam, run_baseline(jobs, path), references)
        print(f"{name}: {len(jobs)} problems, {sum(len(j['pairs']) for j in jobs)} runs a build; seconds on this build "
              + ", ".join(f"{c} {v:.1f}" for c, v in class_time.items())
              + f", references {t_ref:.1f}; {time.perf_counter() - start:.0f} s so far", flush=True)
        for cls in CLASSES:
            if cls not in per_build["this build"]:
                continue
            rows = {b: per_build[b][cls] for b in builds}
            if args.verbose:
                for b in builds:
                    for r in rows[b]:
                        print(f"    [{b}] {cls}: {r['case']}: "
                              + ", ".join(f"{k} {fmt(v)}" for k, v in r.items() if k not in ("case", "key")))
            table.append((name, cls, {b: summary(rows[b]) for b in builds}, rows))
    print()
    print_table(table, builds)
    print(f"\nwall time {time.perf_counter() - start:.0f} s")


def print_table(table, builds):
    head = ["family", "class", "runs", "> 10 %", "worst error", "at", "refused"]
    for b in builds[1:]:
        head += [f"{b}: at that case", f"{b}: worst", "at", f"worse than {b}"]
    print("| " + " | ".join(head) + " |")
    print("|" + "---|" * len(head))
    for name, cls, s, rows in table:
        mine = s["this build"]
        w = mine["worst"]
        worst_text = fmt(w["error"]) if w else "—"
        if mine["growth"] is not None:
            worst_text += f" (max\\|u\\| {mine['growth']['growth']:.3g}× its refined run's"
            worst_text += (f", that run {mine['over_reflect']:.3g}× reflect's, 2000 → 4000 steps "
                           f"{fmt(mine['spread'])})")
        line = [name, cls, str(mine["runs"]), str(mine["over"]), worst_text, w["case"] if w else "—",
                refusal_text(mine)]
        if mine["na"]:
            line[2] += f" ({len(mine['na'])} n/a: {mine['na'][0].get('na', mine['na'][0].get('crashed'))[:60]})"
        for b in builds[1:]:
            other = {r["key"]: r for r in rows[b] if "key" in r}
            ob = s[b]
            same = other.get(w["key"]) if w else None
            at_same = ("—" if same is None else fmt(same["error"]) if "error" in same
                       else f"refused ({same['refused']})" if "refused" in same else "n/a")
            mine_by_key = {r["key"]: r for r in rows["this build"] if "key" in r}
            worse = [(mine_by_key[k]["error"] / (1.5 * r["error"] + 1e-3), k, r) for k, r in other.items()
                     if "error" in r and "error" in mine_by_key.get(k, {})
                     and mine_by_key[k]["error"] > 1.5 * r["error"] + 1e-3]
            refused_here = [k for k, r in other.items() if "error" in r and r["error"] <= 0.1
                            and "refused" in mine_by_key.get(k, {})]
            ow = ob["worst"]
            worse_text = str(len(worse))
            if worse:
                _, k, r = max(worse, key=lambda w: w[0])
                worse_text += f"; most: {fmt(mine_by_key[k]['error'])} against {fmt(r['error'])} at {r['case']}"
            if refused_here:
                worse_text += f"; {len(refused_here)} refused where {b} is within 10 %"
            line += [at_same, fmt(ow["error"]) if ow else "—", ow["case"] if ow else "—", worse_text]
            if ob["na"]:
                line[-1] += f" ({len(ob['na'])} n/a there)"
        print("| " + " | ".join(line) + " |")


if __name__ == "__main__":
    main()
