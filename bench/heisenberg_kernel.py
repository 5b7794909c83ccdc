"""heisenberg_heat_kernel against its closed form on the vertical axis and against scipy's adaptive
quadrature of the full integral.

Run: ./scripts/bench.sh heisenberg_kernel [--points N] [--quad-points M]

The kernel is p_h(x, y, tc) = 1/(4 pi^2) * integral over the real line of
lambda / sinh(lambda h / 2) * exp(-(lambda / 4) coth(lambda h / 2) (x^2 + y^2)) * cos(lambda tc);
heisenberg_heat_kernel evaluates it by a 32-point Gauss-Legendre rule on [-16/h, 16/h].  On the
vertical axis (x = y = 0) the integral has the closed form sech^2(pi tc / h) / (2 h^2).

Points: N (default 10^4) pairs (h, tc) with h log-uniform in [0.05, 5] and tc/h uniform in [0, 2]; for
the quadrature comparison also (x, y) with (x^2 + y^2)/h uniform in [0, 2] (general points).
Printed, all measured in this run:
  1. time per value of heisenberg_heat_kernel (one Python call per value, best of 3 passes) on the
     axis points and on the general points;
  2. time per value of the vectorised closed form (NumPy, best of 5) and the ratio;
  3. time per value of scipy.integrate.quad of the untruncated integral (epsrel 1e-12) on the first
     M general points (default all N) and the ratio (target: at least 20x);
  4. relative errors of the kernel against the closed form (at tc = 0, the median and the maximum
     over all axis points, and the maximum per tc/h band) and against quad at the general points;
     also quad against the closed form on the axis, which checks the reference.
"""
import argparse
import math
import time
import warnings

import numpy as np
from scipy import integrate

from quorvane import heisenberg_heat_kernel

INV_4PI2 = 1.0 / (4.0 * math.pi**2)


def best_of(reps, fn):
    best, out = float("inf"), None
    for _ in range(reps):
        t0 = time.perf_counter()
        out = fn()
        best = min(best, time.perf_counter() - t0)
    return best, out


def closed_form_axis(h, tc):
    return 1.0 / np.cosh(np.pi * tc / h) ** 2 / (2.0 * h * h)


def integrand(lam, h, r2, tc):
    """The even integrand on lambda >= 0, overflow-free: lambda/sinh(a) = 2 lambda e^-a / (1 - e^-2a),
    coth(a) = (1 + e^-2a) / (1 - e^-2a), a = lambda h / 2."""
    if lam == 0.0:
        return (2.0 / h) * math.exp(-r2 / (2.0 * h)) * math.cos(0.0)
    a = 0.5 * lam * h
    e2 = math.exp(-2.0 * a)
    one_minus = -math.expm1(-2.0 * a)
    ratio = 2.0 * lam * math.exp(-a) / one_minus
    coth = (1.0 + e2) / one_minus
    return ratio * math.exp(-0.25 * lam * coth * r2) * math.cos(lam * tc)


def quad_kernel(h, x, y, tc):
    r2 = x * x + y * y
    # lambda / sinh(lambda h / 2) < 4 lambda e^(-lambda h / 2): beyond 90/h the rest is below 1e-16
    # of the value at the origin.
    val, _ = integrate.quad(integrand, 0.0, 90.0 / h, args=(h, r2, tc), epsabs=0.0, epsrel=1e-12, limit=400)
    return 2.0 * val * INV_4PI2


def main(n, m):
    rng = np.random.default_rng(20261214)
    h = np.exp(rng.uniform(np.log(0.05), np.log(5.0), n))
    rho = rng.uniform(0.0, 2.0, n)
    rho[0] = 0.0
    tc = rho * h
    r2 = rng.uniform(0.0, 2.0, n) * h
    phi = rng.uniform(0.0, 2.0 * np.pi, n)
    x, y = np.sqrt(r2) * np.cos(phi), np.sqrt(r2) * np.sin(phi)
    hl, tl, xl, yl = h.tolist(), tc.tolist(), x.tolist(), y.tolist()

    t_axis, ours_axis = best_of(3, lambda: [heisenberg_heat_kernel(a, 0.0, 0.0, b) for a, b in zip(hl, tl)])
    t_gen, ours_gen = best_of(3, lambda: [heisenberg_heat_kernel(*p) for p in zip(hl, xl, yl, tl)])
    ours_axis, ours_gen = np.array(ours_axis), np.array(ours_gen)
    t_closed, closed = best_of(5, lambda: closed_form_axis(h, tc))

    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always", integrate.IntegrationWarning)
        t0 = time.perf_counter()
        quad_gen = np.array([quad_kernel(hl[i], xl[i], yl[i], tl[i]) for i in range(m)])
        t_quad = time.perf_counter() - t0
        quad_axis_check = np.array([quad_kernel(hl[i], 0.0, 0.0, tl[i]) for i in range(min(m, 1000))])
    quad_warnings = sum(issubclass(w.category, integrate.IntegrationWarning) for w in caught)

    us = 1e6
    print(f"== {n} points (h, tc): h in [0.05, 5] log-uniform, tc/h in [0, 2] ==")
    print(f"heisenberg_heat_kernel, axis points     {t_axis / n * us:9.3f} us/value")
    print(f"heisenberg_heat_kernel, general points  {t_gen / n * us:9.3f} us/value")
    print(f"closed form sech^2 (NumPy, vectorised)  {t_closed / n * us:9.3f} us/value   "
          f"kernel/closed-form time {t_axis / t_closed:8.1f}x")
    print(f"scipy.integrate.quad, general points    {t_quad / m * us:9.3f} us/value ({m} points)   "
          f"quad/kernel time {(t_quad / m) / (t_gen / n):8.1f}x (target >= 20x)")

    rel_axis = np.abs(ours_axis - closed) / closed
    print("\n== relative error of the kernel against the closed form on the axis (x = y = 0) ==")
    print(f"at tc = 0 (h = {h[0]:.3f})          {rel_axis[0]:.4e}  (value {ours_axis[0]:.6e}, "
          f"exact {closed[0]:.6e})")
    print(f"median / max over all points    {np.median(rel_axis):.4e} / {rel_axis.max():.4e}")
    for lo, hi in [(0.0, 0.25), (0.25, 0.5), (0.5, 1.0), (1.0, 1.5), (1.5, 2.0)]:
        band = (rho >= lo) & (rho < hi)
        print(f"  tc/h in [{lo:4.2f}, {hi:4.2f}): max {rel_axis[band].max():.4e}  median "
              f"{np.median(rel_axis[band]):.4e}  ({band.sum()} points)")

    rel_gen = np.abs(ours_gen[:m] - quad_gen) / np.abs(quad_gen)
    print(f"\n== relative error of the kernel against quad at general points ({m} points) ==")
    print(f"median / max                    {np.median(rel_gen):.4e} / {rel_gen.max():.4e}")
    check = np.abs(quad_axis_check - closed[: len(quad_axis_check)]) / closed[: len(quad_axis_check)]
    print(f"quad against the closed form on the axis ({len(check)} points): max rel diff {check.max():.3e}")
    print(f"quad calls that reported roundoff short of epsrel 1e-12: {quad_warnings} of {m + len(check)}")


if __name__ == "__main__":
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--points", type=int, default=10_000)
    ap.add_argument("--quad-points", type=int, default=None, help="points given to quad (default: all)")
    args = ap.parse_args()
    main(args.points, args.points if args.quad_points is None else min(args.quad_points, args.points))
