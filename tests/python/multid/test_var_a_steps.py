"""Every coefficient and every step size of the variable-coefficient classes: lines whose
coefficient is exactly constant, steps whose samples reach far beyond a short axis, the memory
of a call on a large grid, and an interrupted call."""
import json
import subprocess
import sys

import numpy as np
import pytest

from ctrl_c import assert_sigint_stops
from grid_lines import TOL, along_lines, lines
from quorvane import Heat1D, Heat2D, Heat2DVarA

BOUNDARIES = ("reflect", "zero", "periodic", "linear")


def product_coefficient(nx, ny):
    """a = 1 + x y on [0, 1]^2, a[j, i] at node (x_i, y_j): exactly 1 on the lines x = 0, y = 0."""
    x, y = np.linspace(0.0, 1.0, nx), np.linspace(0.0, 1.0, ny)
    return 1.0 + y[:, None] * x[None, :]


@pytest.mark.parametrize("boundary", BOUNDARIES)
@pytest.mark.parametrize("ratio", [1.0, 12.0, 48.0], ids=lambda r: f"sqrt(tau)/h={r:g}")
def test_per_line_form_with_constant_lines_and_long_steps_is_the_line_by_line_composition(boundary, ratio):
    nx, ny, n = 9, 7, 2
    h = 1.0 / (nx - 1)
    tau = (ratio * h) ** 2
    a_x = product_coefficient(nx, ny)
    a_y = 2.0 - product_coefficient(nx, ny) / 2.0  # 1.5 on x = 0 and y = 0
    u = np.random.default_rng(11).uniform(-1.0, 1.0, (ny, nx))
    got = Heat2DVarA.with_grid_arrays(0.0, 1.0, nx, 0.0, 1.0, ny, a_x.ravel(), a_y.ravel(),
                                      boundary=boundary).evolve(u.ravel(), tau, n)
    ref = u
    for _ in range(n):
        ref = lines(ref, 1, 0.0, 1.0, lambda idx: a_x[idx[0]], tau / 2, 1, boundary)
        ref = lines(ref, 0, 0.0, 1.0, lambda idx: a_y[:, idx[0]], tau, 1, boundary)
        ref = lines(ref, 1, 0.0, 1.0, lambda idx: a_x[idx[0]], tau / 2, 1, boundary)
    # Relative to the largest value: the linear policy's extrapolation beyond the ends makes
    # long steps' values grow.
    np.testing.assert_allclose(got, ref.ravel(), rtol=0, atol=TOL * max(1.0, np.abs(ref).max()))


@pytest.mark.parametrize("boundary", BOUNDARIES)
@pytest.mark.parametrize("ratio", [12.0, 48.0], ids=lambda r: f"sqrt(tau)/h={r:g}")
def test_per_axis_form_with_long_steps_is_the_tensor_product_of_frozen_coefficient_steps(boundary, ratio):
    nx, ny, n = 9, 33, 1
    h = 3.0 / (nx - 1)
    tau = (ratio * h) ** 2
    rng = np.random.default_rng(int(ratio))
    a_x, a_y = rng.uniform(0.5, 2.0, nx), rng.uniform(0.5, 2.0, ny)
    u0 = rng.uniform(-1.0, 1.0, nx * ny)
    got = Heat2DVarA(-1.0, 2.0, nx, 0.0, 1.5, ny, a_x, a_y, boundary=boundary).evolve(u0, tau, n)
    ref = lines(u0.reshape(ny, nx), 1, -1.0, 2.0, lambda _: a_x, n * tau, 2 * n, boundary)
    ref = lines(ref, 0, 0.0, 1.5, lambda _: a_y, n * tau, n, boundary)
    np.testing.assert_allclose(got, ref.ravel(), rtol=0, atol=TOL * max(1.0, np.abs(ref).max()))


@pytest.mark.parametrize("boundary", BOUNDARIES)
def test_heat2d_with_a_step_beyond_the_short_axis_is_the_product_of_heat1d_steps(boundary):
    # sqrt(tau)/h = 10 on 17 x 12 nodes: the samples reach twice the x axis's length out.
    nx, ny = 17, 12
    h = 1.0 / (nx - 1)
    tau = (10.0 * h) ** 2
    u = np.random.default_rng(3).uniform(-1.0, 1.0, (ny, nx))
    got = Heat2D(0.0, 1.0, nx, 0.0, 2.0, ny, boundary=boundary).evolve(u.ravel(), tau, 1)

    def heat1d(line, lo, hi, t, steps):
        s = Heat1D(lo, hi, len(line), line.copy(), boundary=boundary)
        s.evolve(t, steps)
        return s.values()

    ref = along_lines(u, 1, lambda line, _: heat1d(line, 0.0, 1.0, tau, 2))
    ref = along_lines(ref, 0, lambda line, _: heat1d(line, 0.0, 2.0, tau, 1))
    np.testing.assert_allclose(got, ref.ravel(), rtol=0, atol=1e-13 * max(1.0, np.abs(ref).max()))


MEMORY_CHILD = r"""
import json, sys
import numpy as np
import quorvane as q
import _quorvane_kept_memory_hooks as hooks

n, ratio, cap = int(sys.argv[1]), float(sys.argv[2]), int(sys.argv[3])
# The store's cap (the budget of kept tables), reached through a result array's memory handler.
hooks.set_store_cap(q.Heat2D(0, 1, 4, 0, 1, 4).evolve(np.zeros(16), 1e-3, 1), cap)
x = np.linspace(0.0, 1.0, n)
a = ((1.0 + 0.5 * np.sin(6.0 * x[None, :])) * (1.0 + 0.25 * np.cos(5.0 * x[:, None]))).ravel()
h = q.Heat2DVarA.with_grid_arrays(0.0, 1.0, n, 0.0, 1.0, n, a, 2.0 - a / 2.0)
u0 = np.random.default_rng(0).uniform(size=n * n)
del a

def status(field):
    # The kernel's counters of this process's memory, in bytes: VmRSS (resident now) and VmHWM
    # (its high-water mark since the process started or the mark was reset).
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    raise KeyError(field)

try:
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")  # the high-water mark starts again from the resident memory now
except OSError:
    pass  # the mark then also holds the construction's
before = status("VmRSS")
out = h.evolve(u0, (ratio / (n - 1)) ** 2, 2)
peak = status("VmHWM")
print(json.dumps({"before": before, "peak": peak, "finite": bool(np.isfinite(out).all())}))
"""


@pytest.mark.timeout(600)
@pytest.mark.parametrize("ratio", [1.0, 4.0, 12.0], ids=lambda r: f"tau={r * r:g}h^2")
def test_a_call_on_a_large_grid_holds_at_most_the_budget_and_a_few_grid_arrays(ratio):
    # The kernel's high-water mark of the child's resident memory (VmHWM; not ru_maxrss, which
    # also holds the forking parent's), against what it held before the call: the tables kept or
    # built (at most the store's cap, here lowered to 256 MiB, below the tables of every step
    # size tried), the state arrays of the call (32 MiB each at 2048^2), and the workers' chunk
    # buffers.
    pytest.importorskip("_quorvane_kept_memory_hooks")
    n = 2048
    r = subprocess.run([sys.executable, "-c", MEMORY_CHILD, str(n), str(ratio), str(256 << 20)],
                       capture_output=True, text=True, timeout=550)
    assert r.returncode == 0, r.stderr
    m = json.loads(r.stdout)
    assert m["finite"]
    grid_array = n * n * 8
    growth = m["peak"] - m["before"]
    assert growth <= (256 << 20) + 6 * grid_array, f"{growth / 2**20:.0f} MiB"


def test_an_interrupted_call_stops_and_the_instance_steps_as_before():
    # A grid whose tables exceed the budget (the store's cap lowered to 64 MiB): every sweep
    # builds its taps chunk by chunk, and polls between the chunks.
    hooks = pytest.importorskip("_quorvane_kept_memory_hooks")
    probe = Heat2D(0, 1, 4, 0, 1, 4).evolve(np.zeros(16), 1e-3, 1)
    cap = hooks.set_store_cap(probe, 64 << 20)
    try:
        interrupted_call_stops()
    finally:
        hooks.set_store_cap(probe, cap)


def interrupted_call_stops():
    n = 1025
    x = np.linspace(0.0, 1.0, n)
    a = (1.0 + x[None, :] * x[:, None]).ravel()
    h = Heat2DVarA.with_grid_arrays(0.0, 1.0, n, 0.0, 1.0, n, a, a)
    tau = (24.0 / (n - 1)) ** 2
    u0 = np.random.default_rng(1).uniform(size=n * n)
    # SIGINT sent to the process once the call polls (minutes of work when not interrupted).
    assert_sigint_stops(lambda: h.evolve(u0, tau, 10_000))
    small = (slice(None, None, 64),)
    want = Heat2DVarA.with_grid_arrays(0.0, 1.0, n, 0.0, 1.0, n, a, a).evolve(u0, tau, 1)
    np.testing.assert_array_equal(h.evolve(u0, tau, 1)[small], want[small])
