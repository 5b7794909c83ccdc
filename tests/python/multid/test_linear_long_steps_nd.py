"""AnisotropicShiftND2/ND3 under boundary="linear": steps of every size beside a drift that varies
along an axis where data enter, at the low or the high edge of that axis, follow the
characteristics of the drift continued by its line.

Along an axis of the linear policy whose drift varies along its lines, the transport pass takes
as each node's foot the characteristic of that axis's drift along the node's line, integrated,
and beyond the edge the line's flow in closed form; the state beyond the edge is its line.
Reference: the characteristics of b = b0 + g s along the axis (s the coordinate from the low edge
for data entering at the high one, 1 - s for the low one: the drift is its own line), the data
continued beyond the edge by the policy's line through their three edge nodes."""

import numpy as np
import pytest
from scipy.integrate import solve_ivp

from quorvane import AnisotropicShiftND2, AnisotropicShiftND3, QuorvaneError
from refusals import named_step

U0 = lambda y: np.sin(np.pi * y) + 0.5 * y  # noqa: E731


def characteristics(b0, g, s, t):
    """u_t = (b0 + g s) u_s from U0 continued beyond s = 1 by its line through the three nodes
    there: the foot of s is (s + b0/g) e^(g t) - b0/g."""
    h = s[1] - s[0]
    f = U0(s)
    slope = (3 * f[-1] - 4 * f[-2] + f[-3]) / (2 * h)
    X = (s + b0 / g) * np.exp(g * t) - b0 / g
    return np.where(X > 1.0, f[-1] + slope * (X - 1.0), U0(np.minimum(X, 1.0)))


def state(D, axis, end, b0, g, n=65, a=1e-12):
    """A = a I (default 1e-12 I) on n nodes along `axis` and 5 along the others of [0, 1]^D; the drift along
    `axis` b0 + g s with data entering at `end` (s = x there, or 1 - x with the drift reversed),
    0 along the others; u = U0(s).  Returns the instance and the axis's coordinate s per node."""
    shape = tuple(n if d == axis else 5 for d in range(D))
    X = np.meshgrid(*[np.linspace(0.0, 1.0, m) for m in shape], indexing="ij")
    s = X[axis] if end == "high" else 1.0 - X[axis]
    b = np.zeros(shape + (D,))
    b[..., axis] = (b0 + g * s) * (1.0 if end == "high" else -1.0)
    A = np.ascontiguousarray(np.broadcast_to(a * np.eye(D).ravel(), shape + (D * D,)))
    cls = AnisotropicShiftND2 if D == 2 else AnisotropicShiftND3
    h = cls(*shape, *([0.0, 1.0] * D), A, b_values=b, boundary="linear")
    h.set_state(U0(s))
    return h, shape, s


AXES = [(2, 0), (2, 1), (3, 0), (3, 2)]
DRIFTS = [(1.0, 0.3), (1.0, -0.3), (2.0, -1.5)]


@pytest.mark.parametrize("D, axis", AXES, ids=[f"{D}-D axis {a}" for D, a in AXES])
@pytest.mark.parametrize("end", ["low", "high"])
@pytest.mark.parametrize("b0, g", DRIFTS, ids=["grows", "falls", "falls to a rest point 1/3 out"])
def test_steps_of_every_size_follow_the_continued_characteristics(D, axis, end, b0, g):
    # tau |b'| = z, 10 and 100 steps, data entering at `end` of `axis`.  Measured (of the
    # solution's size): from z = 0.1 on at most 7e-6 beside 1 -+ 0.3 x and 8.1e-5 beside
    # 2 - 1.5 x (at z = 0.1, 10 steps); at z = 0.03, where the edge node moves a fraction of a
    # cell a step, the edge's own error, up to 7e-4 beside 2 - 1.5 x (100 steps).  The foot
    # x + tau b would err by 0.074 and 0.55 at z = 0.1 and 0.45 (10 steps) beside the growing
    # drift, 0.05 and 0.38 beside the falling ones, 0.024 at z = 0.03 beside the rest point.
    n = 65
    for z in (0.03, 0.1, 0.45, 1.5, 5.0):
        for steps in (10, 100):
            t = z / abs(g) * steps
            h, shape, s = state(D, axis, end, b0, g, n)
            h.evolve(t, steps)
            v = np.asarray(h.values()).reshape(shape, order="F")
            line = np.moveaxis(v, axis, 0).reshape(n, -1)
            s_line = np.moveaxis(s, axis, 0).reshape(n, -1)[:, 0]
            order = np.argsort(s_line)  # the reference's nodes from s = 0 to 1
            want = characteristics(b0, g, s_line[order], t)
            err = np.abs(line[order] - want[:, None]).max() / np.abs(want).max()
            assert err <= (1e-3 if z < 0.1 else 1e-4), (z, steps, err)


@pytest.mark.parametrize("D, axis", AXES, ids=[f"{D}-D axis {a}" for D, a in AXES])
@pytest.mark.parametrize("t", [0.3, 1.0])
def test_each_line_takes_the_feet_of_its_own_curved_drift(D, axis, t):
    # Along `axis` b = k f(x), f = 0.5 + 0.2 cos 2 pi x, k = 1 + y (y the next axis): each line
    # its own curved drift, A = 1e-12 I, one step (tau |b'| up to 2.5).  With no diffusion a node
    # takes the data at its foot, the forward flow of its line's drift over t (scipy), read
    # between the two nodes around it: within the linear reading's own error h^2 max|U0''| / 8
    # of U0 at the exact foot (measured 0.99 and 1.00 times it at t = 0.3 and 1), where the
    # feet stay inside (x <= 0.9).  The feet of the first line's drift taken for every line err
    # by 0.37 to 0.50.
    n = 65
    shape = tuple(n if d == axis else 5 for d in range(D))
    X = np.meshgrid(*[np.linspace(0.0, 1.0, m) for m in shape], indexing="ij")
    x, k = X[axis], 1.0 + X[(axis + 1) % D]
    f = lambda y: 0.5 + 0.2 * np.cos(2.0 * np.pi * y)  # noqa: E731
    b = np.zeros(shape + (D,))
    b[..., axis] = k * f(x)
    cls = AnisotropicShiftND2 if D == 2 else AnisotropicShiftND3
    A = np.ascontiguousarray(np.broadcast_to(1e-12 * np.eye(D).ravel(), shape + (D * D,)))
    h = cls(*shape, *([0.0, 1.0] * D), A, b_values=b, boundary="linear")
    h.set_state(U0(x))
    h.evolve(t, 1)
    v = np.asarray(h.values()).reshape(shape, order="F")
    flow = solve_ivp(lambda _, y: k.ravel() * f(y), (0.0, t), x.ravel(), rtol=1e-12, atol=1e-14)
    foot = flow.y[:, -1].reshape(shape)
    inside = foot <= 0.9
    bound = (1.0 / (n - 1)) ** 2 * np.pi**2 / 8.0
    assert np.abs(v[inside] - U0(foot[inside])).max() <= 1.02 * bound


ROOM = 2.0**52 * (1.0 - 2.0**-10)  # cells from the first node a foot may reach


@pytest.mark.parametrize("D, axis", AXES, ids=[f"{D}-D axis {a}" for D, a in AXES])
@pytest.mark.parametrize("end", ["low", "high"])
@pytest.mark.parametrize("b0, g", DRIFTS[:2], ids=["grows", "falls"])
def test_a_refusal_names_the_largest_step_that_passes_and_its_limit(D, axis, end, b0, g):
    # One step beside b0 + g s along `axis`, data entering at `end`: refused at once, the state
    # kept, from the smaller of tau |g| = 204.8 (the integrated foot's reach) and, beside the
    # drift that grows, the step whose feet move the cells left beyond that end (the line's flow
    # (b0 + g)(e^{g tau} - 1)/g: tau = 101.3 where 204.8 gives 682.7); the named step is taken.
    n = 65
    reach = 204.8 / abs(g)
    room = ROOM - (n - 1) if end == "high" else ROOM
    limit, why = reach, "204.8"
    if g > 0:
        limit, why = np.log1p(g * room / (n - 1) / (b0 + g)) / g, "representable grid range"
    h, shape, _ = state(D, axis, end, b0, g, n)
    h.evolve(limit * (1.0 - 1e-9), 1)
    assert np.isfinite(h.values()).all()
    h, shape, _ = state(D, axis, end, b0, g, n)
    before = h.values()
    with pytest.raises(QuorvaneError, match=r"^\[CflViolated\].*tau <= (\S+) passes") as info:
        h.evolve(limit * (1.0 + 1e-9), 1)
    assert why in str(info.value)
    np.testing.assert_array_equal(h.values(), before)
    passing = named_step(info.value)
    assert 0.999 * limit <= passing <= limit
    h.evolve(passing, 1)
    assert np.isfinite(h.values()).all()


@pytest.mark.parametrize("s", [1e-290, 1e300])
@pytest.mark.parametrize("b0, g", DRIFTS[:2], ids=["grows", "falls"])
def test_the_rule_is_free_of_the_drifts_scale(b0, g, s):
    # 2-D, the drift along x and the diffusion (1e-12 I) times s, the steps over s: the same
    # states to 1e-9 (tau |g| from 0.3 to 30, 10 steps) and the same refusal of one step at 300
    # (CflViolated) naming the step over s.  Ten steps of 300 beside the growing drift grow the
    # entering data by e^900: refused as NanInf alike.  (s = 1e-290: the diffusion 1e-302 I is
    # still a normal double.)
    for z, steps in ((0.3, 10), (3.0, 10), (30.0, 10), (300.0, 1), (300.0, 10)):
        tau = z / abs(g)
        one, shape, _ = state(2, 0, "high", b0, g)
        scaled, _, _ = state(2, 0, "high", b0 * s, g * s, a=1e-12 * s)
        try:
            one.evolve(steps * tau, steps)
        except QuorvaneError as e:
            kind = str(e).split("]")[0] + "]"
            with pytest.raises(QuorvaneError) as info:
                scaled.evolve(steps * tau / s, steps)
            assert str(info.value).startswith(kind), (z, steps, str(info.value))
            if kind == "[CflViolated]":
                want = named_step(e)
                passing = named_step(info.value)
                assert passing * s == pytest.approx(want, rel=1e-3)
            else:
                assert g > 0 and steps == 10 and kind == "[NanInf]", (z, steps, str(e))
            continue
        assert z < 300.0
        scaled.evolve(steps * tau / s, steps)
        v, w = np.asarray(scaled.values()), np.asarray(one.values())
        assert np.abs(v - w).max() <= 1e-9 * np.abs(w).max(), z


# ---- the integrated feet of a call: found once, polled per stride ------------------------------
#
# A 257 x 65 grid whose drift along x, sin(pi (0.5 - x)) / pi, holds every foot inside the grid
# (its rest point is x = 0.5): the feet reach the cells beside the rest point, where the drift is
# too slow for its crossing times, and take the Runge-Kutta substeps there for the time left, so
# that at tau |b'| = 180 they cost thousands of drift reads a node: a pass of many strides.  (A
# drift that is one line, as 0.5 - x, takes the line's flow in closed form at any step.)  The
# polls are counted in a child held to one processor, where every fan-out runs its tickets on the
# calling thread and polls between them.

FEET_GRID = r"""
import numpy as np

import quorvane as qv

nx, ny = 257, 65
x = np.linspace(0.0, 1.0, nx)
b = np.zeros((nx, ny, 2))
b[..., 0] = (np.sin(np.pi * (0.5 - x)) / np.pi)[:, None]


def make():
    h = qv.AnisotropicShiftND2(nx, ny, 0.0, 1.0, 0.0, 1.0, np.tile([1e-3, 0.0, 0.0, 1e-3], nx * ny),
                               b_values=b, boundary="linear")
    h.set_state(np.tile(np.sin(np.pi * x), ny))
    return h
"""

FEET_CHILD = r"""
import json
import os

os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})
""" + FEET_GRID + r"""
from polls import polls_during


def polls(tau, steps, calls=1):
    h = make()

    def run():
        for _ in range(calls):
            h.evolve(tau * steps, steps)

    return polls_during(run)[0].released


print(json.dumps({"short": polls(0.01, 1), "long": polls(180.0, 1), "long4": polls(180.0, 4),
                  "calls4": polls(180.0, 1, 4)}))
"""


def test_a_calls_integrated_feet_are_found_once_polling_per_stride():
    # A step at tau |b'| = 0.01 finds its feet in one stride (a substep each); at 180 the feet's
    # pass polls per stride of drift reads, twenty times more or so.  Four steps at 180 in one
    # call poll no more than the long call of one step and three short steps: the feet are not
    # found again (found at every step, the call would poll four times the long one), and neither do
    # four calls of one step each: the feet of a step size are kept across calls.
    from ctrl_c import run_json
    c = run_json(FEET_CHILD, timeout=100)
    assert c["long"] - c["short"] >= 20, c
    assert c["long4"] <= c["long"] + 3 * c["short"], c
    assert c["calls4"] <= c["long"] + 3 * c["short"], c


def test_ctrl_c_within_the_feet_pass_keeps_the_state():
    from ctrl_c import assert_prompt_interrupt
    scope = {}
    exec(FEET_GRID, scope)
    h = scope["make"]()
    before = h.values()
    # tau |b'| = 180: the feet's pass is most of the call, its third poll within it.
    assert_prompt_interrupt(lambda: h.evolve(180.0, 1))
    np.testing.assert_array_equal(h.values(), before)


PHASES_CHILD = r"""
import json
import os

os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})
import numpy as np
import quorvane as qv
from polls import polls_during

n = 257
x = np.linspace(0.0, 1.0, n)
X = np.meshgrid(x, x, indexing="ij")[0]


def polls(b, tau):
    kw = {} if b is None else {"b_values": np.stack([b, 0.0 * X], -1)}
    h = qv.AnisotropicShiftND2(n, n, 0.0, 1.0, 0.0, 1.0, np.tile([1e-3, 0.0, 0.0, 1e-3], n * n),
                               boundary="linear", **kw)
    h.set_state(np.tile(np.sin(np.pi * x), n))
    return polls_during(lambda: h.evolve(tau, 1))[0].released


curved = np.sin(np.pi * (0.5 - X)) / np.pi
print(json.dumps({"quadrature": polls(None, 0.01), "transport and lattice": polls(curved, 0.01),
                  "feet": polls(curved, 190.0)}))
"""


def test_every_pass_of_a_long_step_polls_per_stride_of_its_work():
    # One step on 257^2 nodes, one thread.  Each pass polls between tickets of a stride of work,
    # so Ctrl-C is seen within that stride in every phase: at least once per 2^20 reads (a tap of
    # the quadrature, 25 samples of 16 taps a node; a transport row's tap and a lattice row's, up
    # to 100 and 108 a node; a drift read of an integrated foot, 4 per substep, 1900 substeps at
    # tau |b'| = 190, beside the curved drift's rest point, whose cells the feet reach).  Tickets of
    # 2^22 reads polled 10, 10 and 126 times.
    from ctrl_c import run_json
    c = run_json(PHASES_CHILD, timeout=200)
    nodes = 257 * 257
    reads = {"quadrature": nodes * 400, "transport and lattice": nodes * (100 + 108), "feet": nodes * (4 * 1900 + 1)}
    for phase, count in reads.items():
        assert c[phase] >= count / 2**20, (phase, c[phase], count / 2**20)


# ---- entering lines that grow apart: a drift and data random node to node ----------------------
#
# Beside an edge where data enter, a step's transport carries the entering lines as the far-field
# problem grows them, e^{b' tau}, before its diffusion and its moves along the edge act on them.
# Where the diffusion across the edge would tie a growing line to the data beside it, or the lines
# beside each other grow at different rates and the diffusion or the drift along the edge mixes
# them, a long step's answer leaves the one that more steps converge to: beside a drift random
# node to node (|b| <= 0.1 on 13 x 17 nodes, A = diag(0.02, 0.03) U(0.5, 1.5), u0 random in
# [0, 1], t = 3.31) one to ten steps gave 1e3 to 1e9 times the answer of 3,000.  Such a step is
# refused, naming the largest that passes (tau R <= 0.25, R the class docstring's rate).

RANDOM_T = 3.31


def random_node_case(seed, a):
    """13 x 17 nodes, b uniform in [-0.1, 0.1] per node and component, A = diag(a, 1.5 a) times
    U(0.5, 1.5) per node, u0 uniform in [0, 1]."""
    rng = np.random.default_rng(seed)
    nodes = 13 * 17
    b = rng.uniform(-0.1, 0.1, (nodes, 2))
    f = rng.uniform(0.5, 1.5, nodes)
    A = np.zeros((nodes, 2, 2))
    A[:, 0, 0], A[:, 1, 1] = a * f, 1.5 * a * f
    u0 = rng.uniform(0.0, 1.0, nodes)
    return lambda: AnisotropicShiftND2(13, 17, 0.0, 1.0, 0.0, 1.0, A.ravel(), b_values=b.ravel(),
                                       boundary="linear"), u0


@pytest.mark.parametrize("seed, a", [(0, 0.02), (3, 0.02), (5, 1e-3)])
def test_beside_a_drift_and_data_random_node_to_node_a_long_step_is_refused_naming_one_near_the_converged(seed, a):
    # One step refused as CflViolated, the state kept; the step count of the step it names (114, 157
    # and 38 steps) is taken and lies within a factor 2 of 3,000 steps' answer (measured 1.00, 1.06
    # and 0.86 times it; in 39 of 40 draws, A from 1e-12 to 0.1 I, every step count from the named
    # one up within 0.82 to 1.97 times).  Taken, the one step gave 7.2e6, 4.2e8 and 82 times that
    # answer.
    make, u0 = random_node_case(seed, a)
    h = make()
    h.set_state(u0)
    with pytest.raises(QuorvaneError, match=r"^\[CflViolated\].*data enter") as info:
        h.evolve(RANDOM_T, 1)
    np.testing.assert_array_equal(h.values(), u0)
    steps = int(np.ceil(RANDOM_T / named_step(info.value)))
    h.evolve(RANDOM_T, steps)
    fine = make()
    fine.set_state(u0)
    fine.evolve(RANDOM_T, 3000)
    ratio = np.abs(h.values()).max() / np.abs(fine.values()).max()
    assert 0.5 <= ratio <= 2.0, (steps, ratio)


def test_entering_lines_that_grow_alike_take_a_step_of_any_size():
    # No refusal where no line grows apart from the data or from the lines beside it: beside a drift
    # random node to node along x only (0 along y) and A = 1e-12 I each entering line grows alone,
    # and one step of 3.31 is taken, its largest value that of 300 steps to 1e-6 (measured 4e-8;
    # the entering lines grow to 6.2e3 in both); beside b = (1 + 2x, 0), A = 0.1 I the drift is
    # straight where data enter and one step of 1 is taken.
    rng = np.random.default_rng(7)
    b = np.zeros((13 * 17, 2))
    b[:, 0] = rng.uniform(-0.1, 0.1, 13 * 17)
    u0 = rng.uniform(0.0, 1.0, 13 * 17)
    largest = []
    for steps in (1, 300):
        h = AnisotropicShiftND2(13, 17, 0.0, 1.0, 0.0, 1.0, np.tile([1e-12, 0.0, 0.0, 1e-12], 13 * 17),
                                b_values=b.ravel(), boundary="linear")
        h.set_state(u0)
        h.evolve(RANDOM_T, steps)
        largest.append(np.abs(h.values()).max())
    assert abs(largest[0] - largest[1]) <= 1e-6 * largest[1], largest
    x = np.linspace(0.0, 1.0, 33)
    X = np.meshgrid(x, x, indexing="ij")[0]
    h = AnisotropicShiftND2(33, 33, 0.0, 1.0, 0.0, 1.0, np.tile([0.1, 0.0, 0.0, 0.1], 33 * 33),
                            b_values=np.stack([1.0 + 2.0 * X, 0.0 * X], -1), boundary="linear")
    h.set_state(np.sin(np.pi * X) + X / 2)
    h.evolve(1.0, 1)
    assert np.isfinite(h.values()).all()
