"""An independent numpy model of the Gauss-Hermite shift step on tensor grids.

F(tau)u = Q(T u): the transport pass T(u)(x) = u*(X), u* the tensor product of
centred Lagrange interpolants (10 nodes, fewer near the ends so that they stay in the grid;
beyond an end the end value under reflect, 0 under zero, the edge line under linear;
periodic wraps; where the drift along the axis varies, the window read on each axis shrinks
as transport_shape says), then Q(v)(x) = exp(tau c) pi^(-D/2) sum_q w_q v~(x + 2 sqrt(tau) L xi_q),
L the lower Cholesky factor of A (from its lower triangle), v~ the tensor Catmull-Rom
interpolant whose out-of-grid taps are resolved by the boundary policy.  The foot X is x + tau b,
or where the caller gives it (the characteristic of a drift that varies along the axis, integrated
by the test) the caller's.

Where the drift differs between nodes, each axis's window is two nodes in the node's zone
(within three cells of a node whose drift along that axis is 0 or of the other sign, where
|b| h <= 2000 A_dd); and Q is the convex lattice row of lattice_step: covariance
2 tau H^-1 A H^-1 less the two-node rows' spreads t(1 - t) (cells^2; where it keeps 1e-3 of it
off the axes, or under linear off the axis lines of its decomposition), Selling's decomposition,
the tensor product
of the axis lines mixed with the other directions' lines, each line the 5-point Gauss-Hermite
rule with its +- pairs sampled convexly, under linear its taps held within the grid (an axis's
line at both ends, a mixed line where no data enter), an axis's line beyond an end where data
enter read on the policy's line in the part min(1, delta/0.5) of its weight, delta the cells the
end node's foot moves beyond it."""
import itertools

import numpy as np
from scipy.interpolate import BarycentricInterpolator


def catmull_rom(t):
    t2, t3 = t * t, t * t * t
    return np.array([(2 * t2 - t - t3) / 2, (2 - 5 * t2 + 3 * t3) / 2, (4 * t2 + t - 3 * t3) / 2, (t3 - t2) / 2])


def resolve(policy, f, m):
    """Value of tap m along axis 0 of the array f (other axes already interpolated)."""
    n = f.shape[0]
    if 0 <= m < n:
        return f[m]
    if policy == "zero":
        return np.zeros_like(f[0])
    if policy == "periodic":
        return f[m % n]
    if policy == "reflect":
        g = 2 * n - 2
        r = m % g
        return f[r if r < n else g - r]
    if policy == "linear":
        if m < 0:
            d = -m
            return f[0] - d * (4 * f[1] - 3 * f[0] - f[2]) / 2
        d = m - n + 1
        return f[n - 1] + d * (3 * f[n - 1] - 4 * f[n - 2] + f[n - 3]) / 2
    raise ValueError(policy)


def sample(values, los, his, policy, y):
    """values: array indexed [i0, i1, ...]; y: D coordinates."""
    f = values
    # Contract the last axis first (each tap value is a function of the lower axes).
    for d in reversed(range(values.ndim)):
        n = f.shape[-1]
        h = (his[d] - los[d]) / (n - 1)
        p = (y[d] - los[d]) / h
        i = int(np.floor(p))
        w = catmull_rom(p - np.floor(p))
        moved = np.moveaxis(f, -1, 0)
        f = sum(w[k] * resolve(policy, moved, i - 1 + k) for k in range(4))
    return float(f)


def transport_shape(policy, line, i, p, move):
    """(widest half-width, hold the end value beyond an end) of the sample of node i at p cells
    along an axis whose drift at the nodes is `line`; a unit of drift moves a node `move`
    cells.  Beyond an end whose drift does not point out of the grid the end value is held.
    Otherwise the window is 2 nodes unless the node and both neighbours move, the neighbours
    within half a cell of the node; then it is the widest (up to 10 nodes) whose nodes all
    move the node's way, and 2 nodes again if one of those moves a cell more or less."""
    n = len(line)
    if policy != "periodic" and (p < 0 or p > n - 1):
        return 5, (line[0] >= 0) if p < 0 else (line[-1] <= 0)
    bi = line[i]
    if bi == 0:
        return 1, False
    near = [j % n for j in (i - 1, i + 1) if policy == "periodic" or 0 <= j < n]
    if any(abs(line[j] - bi) * move > 0.5 for j in near):
        return 1, False
    cell = int(np.floor(p))
    widest = 5 if policy == "periodic" else min(5, cell + 1, n - 1 - cell)
    half = 0
    for k in range(widest):
        if line[(cell - k) % n] * bi > 0 and line[(cell + 1 + k) % n] * bi > 0:
            half = k + 1
        else:
            break
    window = [(cell + k) % n for k in range(1 - half, half + 1)]
    if any(abs(line[j] - bi) * move > 1 for j in window):
        return 1, False
    return max(half, 1), False


def transport_taps(policy, n, p, half=5, hold=False):
    """(node, weight) pairs of the transport sample at position p (in cells) along an axis,
    with at most 2 half nodes, and the end value beyond an end if hold."""
    if policy == "periodic":
        i = int(np.floor(p))
        offs = np.arange(i - half + 1, i + half + 1)
        w = BarycentricInterpolator(offs, np.eye(2 * half))(p)
        return [(int(o) % n, float(wk)) for o, wk in zip(offs, w)]
    if p < 0 or p > n - 1:
        d, e, e1, e2 = (-p, 0, 1, 2) if p < 0 else (p - (n - 1), n - 1, n - 2, n - 3)
        if policy == "reflect" or hold:
            return [(e, 1.0)]
        if policy == "linear":
            return [(e, 1 + 1.5 * d), (e1, -2 * d), (e2, 0.5 * d)]
        return []
    i = min(int(np.floor(p)), n - 2)
    half = min(half, i + 1, n - 1 - i)
    nodes = np.arange(i - half + 1, i + half + 1)
    w = BarycentricInterpolator(nodes, np.eye(2 * half))(p)
    return [(int(k), float(wk)) for k, wk in zip(nodes, w)]


def in_zone(policy, line, i, a_dd, h):
    """Whether node i of an axis line whose drift at the nodes is `line` lies within three cells
    of a node whose drift is 0 (to 1e-12 of the line's largest) or of the other sign, with
    |b| h <= 2000 a_dd."""
    n = len(line)
    # A drift within 1e-12 of the line's largest counts as 0 (a zero sampled with rounding).
    zero = 1e-12 * np.abs(line).max()
    cls = np.where(line > zero, 1, np.where(line < -zero, -1, 0))
    near = False
    for j in range(n):
        dist = abs(j - i)
        if policy == "periodic":
            dist = min(dist, n - dist)
        if dist <= 3 and (cls[j] == 0 or cls[j] != cls[i]):
            near = True
    return near and abs(line[i]) * h <= 1000.0 * 2.0 * a_dd


def transport(values, los, his, policy, b, tau, A=None, feet=None):
    """The transport pass: every node takes the tensor transport sample at its foot (x + tau b, or
    feet[idx][d], the local coordinate along axis d, where feet is given).  With A (a drift that
    varies) also the spreads of the rows, per node and axis."""
    D = values.ndim
    out = np.empty_like(values)
    spreads = np.zeros(values.shape + (D,))
    for idx in np.ndindex(values.shape):
        taps = []
        for d in range(D):
            n = values.shape[d]
            if b[idx][d] * tau == 0.0:
                taps.append([(idx[d], 1.0)])
                continue
            h = (his[d] - los[d]) / (n - 1)
            p = idx[d] + tau * b[idx][d] / h
            line = np.array([b[idx[:d] + (j,) + idx[d + 1:]][d] for j in range(n)])
            if feet is not None:
                p = feet[idx + (d,)] / h
            half, hold = transport_shape(policy, line, idx[d], p, tau / h)
            inside = policy == "periodic" or 0 <= p <= n - 1
            t = p - np.floor(p)
            if A is not None and inside and half > 1 and in_zone(policy, line, idx[d], A[idx][d, d], h):
                half = 1
            row = transport_taps(policy, n, p, half, hold)
            if A is not None and inside and len(row) == 2:
                spreads[idx + (d,)] = t * (1 - t)
            taps.append(row)
        total = 0.0
        for combo in itertools.product(*taps):
            total += np.prod([wk for _, wk in combo]) * values[tuple(k for k, _ in combo)]
        out[idx] = total
    return out, spreads


def gh5():
    xi, w = np.polynomial.hermite.hermgauss(5)
    return xi, w


def selling(S):
    """Selling's decomposition S = sum mu e e^T (mu >= 0, e integer) of a 2x2 or 3x3 positive
    definite S: the superbase (unit vectors and minus their sum) is reduced until obtuse."""
    D = S.shape[0]
    B = [np.eye(D, dtype=np.int64)[d] for d in range(D)] + [-np.ones(D, dtype=np.int64)]
    for _ in range(256):
        pairs = [(B[i] @ S @ B[j], i, j) for i, j in itertools.combinations(range(D + 1), 2)]
        v, i, j = max(pairs, key=lambda p: p[0])
        if not v > 0:
            break
        bi = B[i].copy()
        B[i] = -bi
        for k in range(D + 1):
            if k not in (i, j):
                B[k] = bi - B[j] if D == 2 else B[k] + bi
    terms = []
    for i, j in itertools.combinations(range(D + 1), 2):
        rest = [k for k in range(D + 1) if k not in (i, j)]
        e = np.array([-B[rest[0]][1], B[rest[0]][0]]) if D == 2 else np.cross(B[rest[0]], B[rest[1]])
        terms.append((max(0.0, -(B[i] @ S @ B[j])), e))
    return terms


def line_rule(var):
    """{offset: weight} of the convex 5-point Gauss-Hermite rule of variance var along a line:
    a pair at +-t is (2 - 2t^2) v0 + t^2 (v-1 + v1) for t <= 1, and per side
    a v0 + (1 - a)((1 - th) v+-m + th v+-(m+1)), t = m + th, a = th(1 - th)/(m^2 + th(2m + 1))."""
    xi, w = gh5()
    w = w / w.sum()
    rule = {0: 0.0}
    if not var > 0:
        return {0: 1.0}
    for x, wq in zip(xi, w):
        t = abs(np.sqrt(2 * var) * x)
        if x < 0:
            continue
        if x == 0:
            rule[0] += wq
            continue
        if t <= 1:
            for m, wm in [(0, 2 * wq * (1 - t * t)), (1, wq * t * t), (-1, wq * t * t)]:
                rule[m] = rule.get(m, 0.0) + wm
            continue
        m = int(np.floor(t))
        th = t - m
        a = th * (1 - th) / (m * m + th * (2 * m + 1))
        for o, wm in [(0, 2 * wq * a), (m, wq * (1 - a) * (1 - th)), (-m, wq * (1 - a) * (1 - th)),
                      (m + 1, wq * (1 - a) * th), (-m - 1, wq * (1 - a) * th)]:
            rule[o] = rule.get(o, 0.0) + wm
    return rule


def psd(S):
    D = len(S)
    for k in range(1, D + 1):
        for rows in itertools.combinations(range(D), k):
            if np.linalg.det(S[np.ix_(rows, rows)]) < 0:
                return False
    return True


def index_value(values, policy, idx):
    """The value at integer node indices idx, each axis beyond its ends resolved by the policy."""
    f = values
    for d in reversed(range(values.ndim)):
        f = resolve(policy, np.moveaxis(f, -1, 0), idx[d])
    return float(f)


def inflow_ends(b):
    """Per node and axis d, whether data enter by the low and by the high end of the node's line
    along d: the drift there points out of the grid (beyond 1e-12 of the line's largest)."""
    D = b.ndim - 1
    out = np.zeros(b.shape[:-1] + (D, 2), bool)
    for d in range(D):
        line = np.moveaxis(b[..., d], d, -1)
        zero = 1e-12 * np.abs(line).max(axis=-1)
        low, high = line[..., 0] < -zero, line[..., -1] > zero
        out[..., d, 0] = np.expand_dims(low, d)
        out[..., d, 1] = np.expand_dims(high, d)
    return out


def held_offset(m, e, idx, shape, ends):
    """Offset m along e held within the grid towards the held ends: sign(m)·min(|m|, r), r the
    steps along e that stay inside towards them on both sides; ends[d] = (low held, high held)."""
    r = np.inf
    for d, ed in enumerate(e):
        if ed == 0:
            continue
        if ends[d][0]:
            r = min(r, idx[d] // abs(ed))
        if ends[d][1]:
            r = min(r, (shape[d] - 1 - idx[d]) // abs(ed))
    return int(np.sign(m) * min(abs(m), r))


def line_read_parts(b, tau, h, inflow):
    """Per node, axis d and end, the part of the node's axis line read on the policy's line beyond
    that end: min(1, delta/0.5) where data enter there (inflow), delta = |b_d| tau / h_d cells at
    the end node of the node's line along d; 0 elsewhere."""
    D = b.ndim - 1
    out = np.zeros(b.shape[:-1] + (D, 2))
    for d in range(D):
        for side, end in ((0, 0), (1, b.shape[d] - 1)):
            cells = np.abs(np.take(b[..., d], [end], axis=d)) * tau / h[d]
            out[..., d, side] = np.where(inflow[..., d, side], np.minimum(1.0, cells / 0.5), 0.0)
    return out


def axis_line(rule, low, high, read_low, read_high):
    """{offset: weight} of an axis line of a node low steps above its axis's low end and high
    below the high end, under linear: each end read on the policy's line in its part read_* and
    held in the rest (a held end clamps the offsets symmetrically to the room towards every held
    end)."""
    out = {}
    for room, part in ((min(low, high), (1 - read_low) * (1 - read_high)), (high, read_low * (1 - read_high)),
                       (low, (1 - read_low) * read_high), (np.inf, read_low * read_high)):
        if part > 0:
            for m, w in rule.items():
                o = int(np.sign(m) * min(abs(m), room))
                out[o] = out.get(o, 0.0) + part * w
    return out


def lattice_step(values, los, his, policy, A, c, tau, spreads, inflow=None, read=None):
    """The convex lattice diffusion of a drift that varies, on the transported values: the
    covariance 2 tau A (cells^2) less the transport rows' spreads, decomposed after they are taken
    off (where what is kept stays >= 1e-3 of it off the axes) or, under linear, taken off the axis
    lines of its own decomposition (at most each axis's weight).  Under linear the taps are held
    within the grid: an axis's own line at both ends (but for the part read beyond an end where
    data enter, read from line_read_parts), a mixed line at the ends where no data enter (inflow,
    from inflow_ends)."""
    D = values.ndim
    out = np.empty_like(values)
    linear = policy == "linear"
    h = np.array([(his[d] - los[d]) / (values.shape[d] - 1) for d in range(D)])
    for idx in np.ndindex(values.shape):
        S = 2 * tau * A[idx] / np.outer(h, h)
        comp = np.minimum(spreads[idx], np.diag(S))
        if not linear:
            kappa = 1.0
            # Off the axes the covariance kept stays >= 1e-3 of the diffusion's.
            if np.count_nonzero(S - np.diag(np.diag(S))) and not psd(0.999 * S - np.diag(comp)):
                lo, hi = 0.0, 1.0
                for _ in range(40):
                    mid = (lo + hi) / 2
                    lo, hi = (mid, hi) if psd(0.999 * S - mid * np.diag(comp)) else (lo, mid)
                kappa = lo
            S = S - kappa * np.diag(comp)
            comp = np.zeros(D)
        terms = [(mu, e) for mu, e in selling(S) if mu > 0]
        total = sum(mu for mu, _ in terms)
        value = values[idx]

        if total > 0:
            axis = np.zeros(D)
            mixed = []
            for mu, e in terms:
                if np.count_nonzero(e) == 1 and abs(e).max() == 1:
                    axis[np.flatnonzero(e)[0]] += mu
                else:
                    mixed.append((mu, e))
            value = 0.0
            mixed_ends = [tuple(not x for x in inflow[idx][d]) for d in range(D)] if linear else None

            def hold(m, e, ends):
                return held_offset(m, e, idx, values.shape, ends) if linear else m

            if axis.sum() > 0:
                # Under linear the spread comes off each axis's own weight (at most all of it).
                lines = [line_rule((axis[d] - min(comp[d], axis[d])) * total / axis.sum()) for d in range(D)]
                if linear:
                    lines = [axis_line(lines[d], idx[d], values.shape[d] - 1 - idx[d], *read[idx][d])
                             for d in range(D)]
                part = 0.0
                for combo in itertools.product(*[list(l.items()) for l in lines]):
                    j = [idx[d] + combo[d][0] for d in range(D)]
                    part += np.prod([wk for _, wk in combo]) * index_value(values, policy, j)
                value += axis.sum() / total * part
            for mu, e in mixed:
                part = sum(wm * index_value(values, policy, [idx[d] + hold(m, e, mixed_ends) * e[d] for d in range(D)])
                           for m, wm in line_rule(total).items())
                value += mu / total * part
        out[idx] = np.exp(tau * c[idx]) * value
    return out


def step(values, los, his, policy, A, b, c, tau, feet=None):
    """One step.  values: [i0, i1, ...]; A: [..., D, D] per node (lower triangle used);
    b: [..., D]; c: [...]; feet: [..., D], the local coordinates of the transport's feet (None:
    x + tau b)."""
    A = np.tril(A) + np.swapaxes(np.tril(A, -1), -1, -2)
    D = values.ndim
    varying = not np.all(b.reshape(-1, D) == b.reshape(-1, D)[0])
    values, spreads = transport(values, los, his, policy, b, tau, A if varying else None, feet)
    if varying:
        h = np.array([(his[d] - los[d]) / (values.shape[d] - 1) for d in range(D)])
        inflow = inflow_ends(b)
        return lattice_step(values, los, his, policy, A, c, tau, spreads, inflow,
                            line_read_parts(b, tau, h, inflow))
    xi, w = gh5()
    L = np.linalg.cholesky(np.tril(A) + np.swapaxes(np.tril(A, -1), -1, -2))
    out = np.empty_like(values)
    axes = [np.linspace(los[d], his[d], values.shape[d]) for d in range(D)]
    s = 2 * np.sqrt(tau)
    for idx in np.ndindex(values.shape):
        x = np.array([axes[d][idx[d]] for d in range(D)])
        total = 0.0
        for q in itertools.product(range(5), repeat=D):
            z = xi[list(q)]
            y = x + s * L[idx] @ z
            total += np.prod(w[list(q)]) * sample(values, los, his, policy, y)
        out[idx] = np.exp(tau * c[idx]) * total / np.pi ** (D / 2)
    return out


def flat_to_grid(flat, shape):
    return np.asarray(flat).reshape(shape, order="F")


def grid_to_flat(grid):
    return np.asarray(grid).ravel(order="F")
