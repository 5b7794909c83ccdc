"""Reference solutions of u_t = a u_xx + b(x) u_x + c(x) u on [0, 1] under boundary="linear",
computed from the mathematics of the far-field problem with NumPy and SciPy, for
bench/linear_boundary_sweep.py.

The far-field problem: beyond each end the data continue by the line of their end value and
one-sided second-order slope, (3 f[n-1] - 4 f[n-2] + f[n-3]) / (2h) at x = 1 (mirrored at 0), and
the coefficients are read at the nodes.  Data enter where the drift points into the interval
(b(1) > 0 at x = 1, b(0) < 0 at x = 0).

  characteristics   a = 0, c constant: u0 continued by its end lines, carried along
                    dX/ds = b(X) with b continued beyond each end by the line of its three end
                    nodes (solve_ivp, DOP853), times e^(c t).
  far_field         a = 0, c varying: each node's characteristic integrated with its reaction
                    until it leaves through an end where data enter, at s_e; from there the end's
                    value and slope (U, P) carried over t - s_e by
                    d/ds (U, P) = [[c, b], [c', b' + c]] (U, P), the coefficients' end values and
                    one-sided slopes (scipy.linalg.expm).  With c = 0 it is the characteristics.
  method_of_lines   a > 0: second-order central differences, each end row reading the ghost
                    v[-1] = 2.5 v[0] - 2 v[1] + 0.5 v[2] (the end line one cell out; mirrored at
                    the other end), integrated by solve_ivp (BDF, the sparse Jacobian given), on
                    1025, 2049 and 4097 nodes and extrapolated twice in h: the end rows are first
                    order (0.5 a times the second difference one node in, where the limit has
                    u_xx = 0), so on 1025 nodes alone the answer at t = 24 beside
                    0.5 + 0.2 cos 2πx with a = 1e-3 lies 9 % from the limit.

check() compares each with a closed form (a constant and a linear drift; the paths and reaction
integrals of a linear drift and reaction; two solutions with u_xx = 0 at the ends, one with a
drift) and the far-field solution with the characteristics where c is 0 or constant, and returns
the discrepancies."""
import numpy as np
from scipy.integrate import solve_ivp
from scipy.linalg import expm
from scipy.optimize import brentq
from scipy.sparse import diags

RTOL, ATOL = 1e-12, 1e-14


def end_slopes(v, h):
    """The linear policy's one-sided second-order slopes of node values at the low and high end."""
    return (-3 * v[0] + 4 * v[1] - v[2]) / (2 * h), (3 * v[-1] - 4 * v[-2] + v[-3]) / (2 * h)


def continued(f, x):
    """f (a function on [0, 1]) continued beyond either end by the line of its three end nodes
    on the grid x."""
    v = f(x)
    h = x[1] - x[0]
    lo, hi = end_slopes(v, h)

    def g(y):
        y = np.asarray(y, dtype=float)
        inside = f(np.clip(y, 0.0, 1.0))
        return np.where(y > 1.0, v[-1] + hi * (y - 1.0), np.where(y < 0.0, v[0] + lo * y, inside))
    return g


def characteristics(b, u0, x, t, c=0.0):
    """u0 continued by its end lines at the feet X_t(x) of dX/ds = b(X), b continued by its end
    lines, times e^(c t) for a constant reaction c."""
    drift, data = continued(b, x), continued(u0, x)
    X = solve_ivp(lambda s, y: drift(y), (0.0, t), x.astype(float), method="DOP853", rtol=RTOL,
                  atol=ATOL).y[:, -1]
    return data(X) * np.exp(c * t)


def end_matrices(b, c, x):
    """The matrix of d/ds (U, P) = [[c, b], [c', b' + c]] (U, P) at the low and the high end, from
    the coefficients' node values and one-sided slopes."""
    h = x[1] - x[0]
    bv, cv = b(x), c(x)
    blo, bhi = end_slopes(bv, h)
    clo, chi = end_slopes(cv, h)
    return (np.array([[cv[0], bv[0]], [clo, blo + cv[0]]]),
            np.array([[cv[-1], bv[-1]], [chi, bhi + cv[-1]]]))


class Paths:
    """Every node's characteristic of b (continued by its end lines) and the integral of c
    along it up to T, by one vectorised solve_ivp with dense output, and for each node the
    time s_e it leaves through an end where data enter (inf if not before T)."""

    def __init__(self, b, c, x, T):
        self.x, self.T, self.M = x, T, end_matrices(b, c, x)
        # The reaction is integrated along the path continued by its end lines too, so that the
        # right-hand side stays continuous with its slope where a path leaves (only its value up
        # to there is read): the solver's steps do not shrink at each node's exit.
        drift, reaction = continued(b, x), continued(c, x)
        n = x.size

        def rhs(s, y):
            X = y[:n]
            return np.concatenate([drift(X), reaction(X)])
        self.sol = solve_ivp(rhs, (0.0, T), np.concatenate([x.astype(float), np.zeros(n)]), method="DOP853",
                             rtol=RTOL, atol=ATOL, dense_output=True)
        bv = b(x)
        enter_hi, enter_lo = bv[-1] > 0.0, bv[0] < 0.0
        ts, Xs = self.sol.t, self.sol.y[:n]
        self.exit = np.full(n, np.inf)
        self.end = np.zeros(n, dtype=int)  # 0 low, 1 high
        for i in range(n):
            for end, enters, beyond in ((1, enter_hi, Xs[i] > 1.0), (0, enter_lo, Xs[i] < 0.0)):
                if not enters:
                    continue
                if (end == 1 and x[i] >= 1.0) or (end == 0 and x[i] <= 0.0):
                    self.exit[i], self.end[i] = 0.0, end
                    break
                k = np.argmax(beyond)
                if beyond[k]:
                    edge = 1.0 if end == 1 else 0.0
                    self.exit[i] = brentq(lambda s: self.sol.sol(s)[i] - edge, ts[k - 1], ts[k], xtol=1e-15,
                                          rtol=1e-15)
                    self.end[i] = end
                    break
        # the reaction's integral along each path up to where it leaves
        self.inside = np.array([self.sol.sol(s)[n + i] if np.isfinite(s) else 0.0 for i, s in enumerate(self.exit)])

    def far_field(self, u0, t):
        """The far-field solution at t <= T from u0."""
        x = self.x
        n = x.size
        h = x[1] - x[0]
        uv = u0(x)
        lines = (np.array([uv[0], end_slopes(uv, h)[0]]), np.array([uv[-1], end_slopes(uv, h)[1]]))
        state = self.sol.sol(t)
        with np.errstate(over="ignore", invalid="ignore"):  # paths that left are replaced below
            out = u0(np.clip(state[:n], 0.0, 1.0)) * np.exp(state[n:])
        for e in (0, 1):
            left = np.flatnonzero((self.exit <= t) & (self.end == e))
            if left.size:
                carried = expm(self.M[e][None] * (t - self.exit[left])[:, None, None]) @ lines[e]
                out[left] = np.exp(self.inside[left]) * carried[:, 0]
        return out


def far_field(b, c, u0, x, t):
    return Paths(b, c, x, t).far_field(u0, t)


def ghost_operator(m):
    """Second and first central differences (times h^2 and 2h) on m nodes, the end rows reading
    the policy's ghost 2.5 v0 - 2 v1 + 0.5 v2 one cell out."""
    off = np.ones(m - 1)
    D2 = diags([off, -2 * np.ones(m), off], [-1, 0, 1]).tolil()
    D1 = diags([-off, off], [-1, 1]).tolil()
    for end, in1, in2, sign in ((0, 1, 2, -1.0), (m - 1, m - 2, m - 3, 1.0)):
        for j, w in ((end, 2.5), (in1, -2.0), (in2, 0.5)):
            D2[end, j] += w
            D1[end, j] += sign * w
    return D2.tocsr(), D1.tocsr()


def method_of_lines(a, b, c, u0, m, times, rtol=1e-9):
    """u_t = a u_xx + b u_x + c u (a a number) on m nodes, the policy's ghost lines: t -> values."""
    x = np.linspace(0.0, 1.0, m)
    h = x[1] - x[0]
    D2, D1 = ghost_operator(m)
    L = (a * D2 / h**2 + diags(b(x)) @ D1 / (2 * h) + diags(c(x))).tocsc()
    v0 = u0(x)
    sol = solve_ivp(lambda s, y: L @ y, (0.0, max(times)), v0, method="BDF", jac=L, t_eval=sorted(times),
                    rtol=rtol, atol=rtol * 1e-2 * np.abs(v0).max())
    return {t: sol.y[:, k] for k, t in enumerate(sorted(times))}


def method_of_lines_extrapolated(a, b, c, u0, times, m=1025):
    """The method of lines on m, 2m - 1 and 4m - 3 nodes, extrapolated twice in h (its end rows
    are first order, its interior second): t -> values on the m nodes.  A diffusion a >= 1e-3
    beside |b| <= 2 keeps the cell Peclet number below 2 from m = 1025 on."""
    runs = [method_of_lines(a, b, c, u0, (m - 1) * k + 1, times) for k in (1, 2, 4)]
    out = {}
    for t in times:
        v1, v2, v3 = (r[t][::k] for r, k in zip(runs, (1, 2, 4)))
        r1, r2 = 2 * v2 - v1, 2 * v3 - v2
        out[t] = (4 * r2 - r1) / 3
    return out


def check():
    """Each reference against a closed form: name -> max discrepancy over the solution's size."""
    out = {}
    quad = lambda y: 1.0 + y - 0.7 * y * y  # noqa: E731  (its end lines are its tangents)
    quad_line = lambda y: np.where(y > 1.0, 1.3 - 0.4 * (y - 1.0), np.where(y < 0.0, 1.0 + y, quad(y)))  # noqa: E731
    x = np.linspace(0.0, 1.0, 65)

    def rel(v, w):
        return float(np.abs(v - w).max() / np.abs(w).max())
    one = lambda y: 1.0 + 0.0 * y  # noqa: E731
    out["characteristics, b = 1: u0(x + t)"] = rel(characteristics(one, quad, x, 3.0), quad_line(x + 3.0))
    out["characteristics, b = -1: u0(x - t)"] = rel(characteristics(lambda y: -one(y), quad, x, 3.0),
                                                    quad_line(x - 3.0))
    for g in (0.3, -0.3):
        out[f"characteristics, b = {g}x: u0(x e^(gt))"] = rel(
            characteristics(lambda y: g * y, quad, x, 4.0), quad_line(x * np.exp(g * 4.0)))
    zero = lambda y: 0.0 * y  # noqa: E731
    for name, b in (("1 - 0.3x", lambda y: 1.0 - 0.3 * y),
                    ("0.5 + 0.2 cos 2 pi x", lambda y: 0.5 + 0.2 * np.cos(2 * np.pi * y)),
                    ("-0.5 cos pi x", lambda y: -0.5 * np.cos(np.pi * y))):
        out[f"far field with c = 0 against characteristics, b = {name}"] = rel(
            far_field(b, zero, quad, x, 6.0), characteristics(b, quad, x, 6.0))
    out["far field with c = -0.4 against e^(ct) characteristics, b = 1 + 0.3x"] = rel(
        far_field(lambda y: 1.0 + 0.3 * y, lambda y: -0.4 + 0.0 * y, quad, x, 3.0),
        characteristics(lambda y: 1.0 + 0.3 * y, quad, x, 3.0, c=-0.4))
    # b = 1 + g x, c = c0 + c1 x: the characteristics and the reaction's integral in closed form.
    g, c0, c1, t = -0.3, -5.0, 10.0, 2.0
    M = np.array([[c0 + c1, 1.0 + g], [c1, g + c0 + c1]])
    want = np.empty_like(x)
    for i, xi in enumerate(x):
        reach = np.log((1.0 + 1.0 / g) / (xi + 1.0 / g)) / g
        s = min(reach, t)
        integral = c0 * s + c1 * ((xi + 1.0 / g) * np.expm1(g * s) / g - s / g)
        if reach >= t:
            want[i] = quad((xi + 1.0 / g) * np.exp(g * t) - 1.0 / g) * np.exp(integral)
        else:
            want[i] = (expm(M * (t - reach)) @ [1.3, -0.4])[0] * np.exp(integral)
    b, c = (lambda y: 1.0 + g * y), (lambda y: c0 + c1 * y)
    out["far field, b = 1 - 0.3x, c = -5 + 10x: closed-form paths"] = rel(far_field(b, c, quad, x, t), want)
    out["far field, the same mirrored (data entering at x = 0)"] = rel(
        far_field(lambda y: -b(1.0 - y), lambda y: c(1.0 - y), lambda y: quad(1.0 - y), x, t), want[::-1])
    # With diffusion: u_xx = 0 at the ends holds for e^(-a pi^2 t) sin(pi x) + x/2 under
    # u_t = a u_xx (the end rows are first order there, the rest second).
    a = 0.1
    out["method of lines a = 0.1, b = 0: e^(-a pi^2 t) sin pi x + x/2"] = rel(
        method_of_lines_extrapolated(a, zero, zero, lambda y: np.sin(np.pi * y) + 0.5 * y, [1.0])[1.0][::16],
        np.exp(-a * np.pi**2) * np.sin(np.pi * x) + 0.5 * x)
    # With a drift: g = e^(-x/(2a)) sin pi x solves a g'' + g' = -lam g, lam = a pi^2 + 1/(4a),
    # and vanishes at both ends; F = -(a g - (a g' + g)/lam)/lam has F'' = g, so
    # u = F e^(-lam t) + x + t solves u_t = a u_xx + u_x with u_xx = 0 at the ends.
    a, t = 0.1, 0.3
    lam = a * np.pi**2 + 0.25 / a
    g = lambda y: np.exp(-y / (2 * a)) * np.sin(np.pi * y)  # noqa: E731
    dg = lambda y: np.exp(-y / (2 * a)) * (np.pi * np.cos(np.pi * y) - np.sin(np.pi * y) / (2 * a))  # noqa: E731
    F = lambda y: -(a * g(y) - (a * dg(y) + g(y)) / lam) / lam  # noqa: E731
    out["method of lines a = 0.1, b = 1: F(x) e^(-lam t) + x + t with F'' = e^(-5x) sin pi x"] = rel(
        method_of_lines_extrapolated(a, one, zero, lambda y: F(y) + y, [t])[t][::16],
        F(x) * np.exp(-lam * t) + x + t)
    # A line is kept by the ghost lines: 1 + 2x under u_t = a u_xx + u_x is 1 + 2x + 2t.
    out["method of lines a = 1e-3, b = 1: 1 + 2x + 2t"] = rel(
        method_of_lines(1e-3, one, zero, lambda y: 1.0 + 2.0 * y, 65, [5.0])[5.0], 1.0 + 2.0 * x + 10.0)
    return out


if __name__ == "__main__":
    for k, v in check().items():
        print(f"{v:9.2e}  {k}")
