"""assemble_conservative_csr_1d and ConservativeDiffusionChernoff: the finite-volume operator
A = -d/dx (k d/dx .) with zero-flux ends, checked through its exponential against a dense
reference of harmonic faces in series with contact resistances, its Gershgorin bound and its
constants; then the argument checks in their order and the boundary keyword."""
import numpy as np
import pytest
import scipy.linalg

from quorvane import ConservativeDiffusionChernoff, QuorvaneError, SymmetricOperator, assemble_conservative_csr_1d

NAN, INF = float("nan"), float("inf")


def dense_reference(n, x_lo, x_hi, k, r=None):
    """The matrix from the face rule: G = 1/(dx/h + r) with h the harmonic mean when both
    conductivities are positive, else 0; -G/dx off the diagonal, row sums zero."""
    dx = (x_hi - x_lo) / (n - 1)
    a = np.zeros((n, n))
    for f in range(n - 1):
        ka, kb = k[f], k[f + 1]
        if ka > 0 and kb > 0:
            h = 2 * ka * kb / (ka + kb)
            g = 1.0 / (dx / h + (0.0 if r is None else r[f]))
        else:
            g = 0.0
        a[f, f] += g / dx
        a[f + 1, f + 1] += g / dx
        a[f, f + 1] -= g / dx
        a[f + 1, f] -= g / dx
    return a


def via_function(n, x_lo, x_hi, k, r=None):
    return assemble_conservative_csr_1d(n, x_lo, x_hi, k, r)


def via_class(n, x_lo, x_hi, k, r=None):
    return ConservativeDiffusionChernoff.from_k_array(n, x_lo, x_hi, k, r).to_symmetric_operator()


ENTRIES = [via_function, via_class]

rng = np.random.default_rng(23)
CASES = {
    "harmonic": (12, -1.0, 2.0, rng.uniform(0.2, 5.0, 12), None),
    "contact": (10, 0.0, 1.0, rng.uniform(0.5, 2.0, 10), rng.uniform(0.0, 0.3, 9)),
    "cut_faces": (9, 0.0, 4.0, np.array([1.0, 2.0, 0.0, 3.0, 1.0, 1.0, 0.0, 0.0, 2.0]), None),
    "negative_zero": (7, 0.0, 3.0, np.array([1.0, -0.0, 2.0, 2.0, -0.0, 1.0, 4.0]), np.full(6, 0.1)),
}


@pytest.mark.parametrize("entry", ENTRIES)
@pytest.mark.parametrize("case", CASES.values(), ids=CASES.keys())
def test_exponential_matches_the_dense_reference(entry, case):
    n, lo, hi, k, r = case
    op = entry(n, lo, hi, k, r)
    assert isinstance(op, SymmetricOperator) and op.n() == n
    a = dense_reference(n, lo, hi, k, r)
    # The bound is the largest absolute row sum, up to the rounding of the entries.
    assert op.lambda_max_bound() == pytest.approx(np.abs(a).sum(axis=1).max(), rel=1e-14)
    t = 1.5 / np.abs(a).sum(axis=1).max()  # a decay of order one in the stiffest mode
    got = op.evolve_batched(t, np.eye(n))
    # The Chebyshev degree is chosen for tol = 1e-10 of the exact exponential.
    np.testing.assert_allclose(got, scipy.linalg.expm(-t * a), rtol=0, atol=1e-9)
    ones = op.evolve_batched(3 * t, np.ones((n, 1)))
    np.testing.assert_allclose(ones[:, 0], 1.0, rtol=0, atol=1e-10)


def test_both_entry_points_give_the_same_operator():
    n, lo, hi, k, r = CASES["contact"]
    x = np.random.default_rng(1).uniform(size=(n, 3))
    np.testing.assert_allclose(via_function(n, lo, hi, k, r).evolve_batched(0.01, x),
                               via_class(n, lo, hi, k, r).evolve_batched(0.01, x), rtol=0, atol=1e-13)


@pytest.mark.parametrize("entry", ENTRIES)
@pytest.mark.parametrize("n, lo, hi, k, r, bound", [
    (4, 0.0, 3.0, np.ones(4), None, 4.0),           # rows (1, -1), (-1, 2, -1), ..., dx = 1
    (5, 0.0, 2.0, np.ones(5), None, 16.0),          # dx = 0.5: every face 2, off-diagonals -4
    (4, 0.0, 3.0, np.ones(4), np.ones(3), 2.0),     # r = 1 halves every face
    (4, 0.0, 3.0, np.array([1.0, 3.0, 1.0, 1.0]), None, 6.0),  # h = 2*1*3/4 = 1.5 on faces 0, 1: row 1 is 4h
], ids=["n4", "dx_half", "contact_halves", "harmonic_1_3"])
def test_worked_examples(entry, n, lo, hi, k, r, bound):
    assert entry(n, lo, hi, k, r).lambda_max_bound() == bound


@pytest.mark.parametrize("entry", ENTRIES)
def test_a_zero_node_cuts_both_its_faces(entry):
    op = entry(4, 0.0, 3.0, np.array([1.0, 0.0, 1.0, 1.0]))
    got = op.evolve_batched(0.7, np.eye(4))
    # Rows and columns 0 and 1 of A are zero: those nodes do not move (to the Chebyshev
    # tolerance 1e-10).
    np.testing.assert_allclose(got[:, :2], np.eye(4)[:, :2], rtol=0, atol=1e-10)
    np.testing.assert_allclose(got[2:, 2:], scipy.linalg.expm(-0.7 * np.array([[1.0, -1.0], [-1.0, 1.0]])),
                               rtol=0, atol=1e-9)


@pytest.mark.parametrize("entry", ENTRIES)
def test_an_overflowing_harmonic_mean_is_refused_not_cut(entry):
    with pytest.raises(QuorvaneError) as e:
        entry(4, 0.0, 3.0, np.array([1e308, 1e308, 1.0, 1.0]))
    assert str(e.value) == ("[NanInf] an entry of the assembled operator is NaN: the face conductances of k_nodes "
                            "overflow")


def test_an_overflowing_instance_is_built_and_refused_at_the_operator():
    c = ConservativeDiffusionChernoff.from_k_array(4, 0.0, 3.0, np.array([1.0, 1.0, 1e308, 1e308]))
    with pytest.raises(QuorvaneError) as e:
        c.to_symmetric_operator()
    # Row 1's diagonal is the first entry holding the infinite face of nodes 1 and 2.
    assert str(e.value) == ("[NanInf] an entry of the assembled operator is inf: the face conductances of k_nodes "
                            "overflow")


# ---- the class --------------------------------------------------------------------------------


def test_n_dx_and_a_new_operator_per_call():
    c = ConservativeDiffusionChernoff.from_k_array(5, 0.0, 1.0, np.ones(5))
    assert c.n() == 5 and c.dx() == 0.25
    assert c.to_symmetric_operator() is not c.to_symmetric_operator()
    c4 = ConservativeDiffusionChernoff.from_k_array(n=4, x_lo=0.0, x_hi=3.0, k_nodes=np.ones(4))
    assert c4.dx() == 1.0 and c4.to_symmetric_operator().lambda_max_bound() == 4.0


def test_the_class_is_not_instantiable():
    with pytest.raises(TypeError):
        ConservativeDiffusionChernoff()


BOUNDARIES_ACCEPTED = ["neumann", "NEUMANN", "Neumann", "Dirichlet:1.5", "dirichlet:-2e3", "dirichlet:inf",
                       "dirichlet:+4", "DIRICHLET:.5", "dirichlet:3.", "dirichlet:nan", "dirichlet:-Infinity"]


@pytest.mark.parametrize("boundary", BOUNDARIES_ACCEPTED)
def test_accepted_boundaries(boundary):
    c = ConservativeDiffusionChernoff.from_k_array(4, 0.0, 3.0, np.ones(4), boundary=boundary)
    if boundary.lower() == "neumann":
        assert c.to_symmetric_operator().lambda_max_bound() == 4.0
    else:
        # A non-zero Dirichlet value would make the operator affine.
        with pytest.raises(QuorvaneError) as e:
            c.to_symmetric_operator()
        assert str(e.value) == ("[Unsupported] to_symmetric_operator: a Dirichlet value other than 0 makes the "
                                'operator affine; evolve u - value on an instance built with "dirichlet:0" and '
                                "add value back")


@pytest.mark.parametrize("boundary", ["dirichlet:", "dirichlet: 1", "Dirichlet:1 ", "dirichlet:1e", "dirichlet:nan(1)",
                                      "dirichlet:1,5", "DIRICHLET:x"])
def test_invalid_dirichlet_values(boundary):
    with pytest.raises(QuorvaneError) as e:
        ConservativeDiffusionChernoff.from_k_array(4, 0.0, 3.0, np.ones(4), boundary=boundary)
    assert str(e.value) == f"[OutOfDomain] invalid Dirichlet value in '{boundary}'"


@pytest.mark.parametrize("boundary", ["robin", " neumann", "neumann ", "dirichlet", "Dirichlet=1", ""])
def test_unknown_boundaries(boundary):
    with pytest.raises(QuorvaneError) as e:
        ConservativeDiffusionChernoff.from_k_array(4, 0.0, 3.0, np.ones(4), boundary=boundary)
    assert str(e.value) == f"[OutOfDomain] unknown conservative boundary '{boundary}'; " \
                           'valid: "neumann", "dirichlet:<value>"'


# ---- argument checks, in order ---------------------------------------------------------------------

ONES4 = np.ones(4)
K_TEXT = "k_nodes must be non-negative and finite"
R_TEXT = "r_contact entries must be finite and >= 0"


def r_length(n):
    return f"[OutOfDomain] r_contact has {n} values; the 4 nodes have 3 faces between them, one value each"


COMMON_ERRORS = [
    ("n=1", (1, 0.0, 1.0, ONES4), "[GridMismatch] n = 1; the grid needs at least 4 nodes"),
    ("n=0 before x", (0, 1.0, 0.0, ONES4), "[GridMismatch] n = 0; the grid needs at least 4 nodes"),
    ("x_lo=x_hi", (4, 1.0, 1.0, ONES4), "[OutOfDomain] need finite x_lo < x_hi"),
    ("x_hi inf", (4, 0.0, INF, ONES4), "[OutOfDomain] need finite x_lo < x_hi"),
    ("x_lo nan", (4, NAN, 1.0, ONES4), "[OutOfDomain] need finite x_lo < x_hi"),
    ("n=2", (2, 0.0, 1.0, np.ones(2)), "[GridMismatch] n = 2; the grid needs at least 4 nodes"),
    ("n=3 before contiguity", (3, 0.0, 1.0, np.ones(6)[::2]), "[GridMismatch] n = 3; the grid needs at least 4 nodes"),
    ("k strided", (4, 0.0, 3.0, np.ones(8)[::2]), "[GridMismatch] k_nodes must be contiguous"),
    ("r strided", (4, 0.0, 3.0, ONES4, np.ones(6)[::2]), "[GridMismatch] r_contact must be contiguous"),
    ("k negative", (4, 0.0, 3.0, np.array([1.0, -1.0, 1.0, 1.0])), f"[OutOfDomain] {K_TEXT}"),
    ("k negative subnormal", (4, 0.0, 3.0, np.array([1.0, 1.0, -1e-310, 1.0])), f"[OutOfDomain] {K_TEXT}"),
    ("k nan", (4, 0.0, 3.0, np.array([1.0, NAN, 1.0, 1.0])), f"[NanInf] {K_TEXT}: NaN"),
    ("k -inf", (4, 0.0, 3.0, np.array([1.0, 1.0, 1.0, -INF])), f"[NanInf] {K_TEXT}: -inf"),
    ("k before r length", (4, 0.0, 3.0, np.array([-1.0, 1.0, 1.0, 1.0]), np.ones(9)), f"[OutOfDomain] {K_TEXT}"),
    ("r length n", (4, 0.0, 3.0, ONES4, ONES4), r_length(4)),
    ("r empty", (4, 0.0, 3.0, ONES4, np.ones(0)), r_length(0)),
    ("r negative", (4, 0.0, 3.0, ONES4, np.array([0.0, -0.5, 1.0])), f"[OutOfDomain] {R_TEXT}"),
    ("r inf", (4, 0.0, 3.0, ONES4, np.array([INF, 0.0, 0.0])), f"[NanInf] {R_TEXT}: inf"),
]


@pytest.mark.parametrize("entry", ENTRIES)
@pytest.mark.parametrize("args, message", [c[1:] for c in COMMON_ERRORS], ids=[c[0] for c in COMMON_ERRORS])
def test_common_errors(entry, args, message):
    with pytest.raises(QuorvaneError) as e:
        entry(*args)
    assert str(e.value) == message


@pytest.mark.parametrize("entry", [assemble_conservative_csr_1d, ConservativeDiffusionChernoff.from_k_array],
                         ids=["assemble", "from_k_array"])
@pytest.mark.parametrize("k", [np.ones(5), np.ones(3)], ids=["n+1", "n-1"])
def test_a_wrong_k_length_is_reported_before_its_values(entry, k):
    k = k.copy()
    k[0] = -1.0
    with pytest.raises(QuorvaneError) as e:
        entry(4, 0.0, 3.0, k)
    assert str(e.value) == f"[GridMismatch] k_nodes has {len(k)} values; the grid has n = 4 nodes"


def test_boundary_errors_come_before_the_k_length():
    with pytest.raises(QuorvaneError, match="unknown conservative boundary"):
        ConservativeDiffusionChernoff.from_k_array(4, 0.0, 3.0, np.ones(7), boundary="robin")
    # ... and after the contiguity of the arrays.
    with pytest.raises(QuorvaneError, match=r"^\[GridMismatch\] k_nodes must be contiguous$"):
        ConservativeDiffusionChernoff.from_k_array(4, 0.0, 3.0, np.ones(8)[::2], boundary="robin")


@pytest.mark.parametrize("entry", [assemble_conservative_csr_1d, ConservativeDiffusionChernoff.from_k_array])
@pytest.mark.parametrize("kw, name", [
    ({"k_nodes": [1.0, 1.0, 1.0, 1.0]}, "k_nodes"),
    ({"k_nodes": np.ones(4, dtype=np.int64)}, "k_nodes"),
    ({"k_nodes": np.ones((4, 1))}, "k_nodes"),
    ({"r_contact": [1.0, 1.0, 1.0]}, "r_contact"),
    ({"n": "4"}, "n"),
    ({"x_lo": "0"}, "x_lo"),
], ids=["k list", "k int64", "k 2-D", "r list", "n str", "x_lo str"])
def test_arguments_that_do_not_convert_are_named(entry, kw, name):
    args = {"n": 4, "x_lo": 0.0, "x_hi": 3.0, "k_nodes": ONES4}
    args.update(kw)
    with pytest.raises(TypeError, match=f"argument '{name}'"):
        entry(**args)


def test_a_non_str_boundary_is_an_argument_error_before_any_check():
    with pytest.raises(TypeError, match="argument 'boundary'"):
        ConservativeDiffusionChernoff.from_k_array(1, 0.0, 3.0, ONES4, boundary=3)


def test_r_contact_none_is_no_contact():
    a = assemble_conservative_csr_1d(4, 0.0, 3.0, ONES4, None)
    b = ConservativeDiffusionChernoff.from_k_array(4, 0.0, 3.0, ONES4, r_contact=None).to_symmetric_operator()
    assert a.lambda_max_bound() == b.lambda_max_bound() == 4.0


# ---- where the walls are: order 1 on [x_lo, x_hi], order 2 on the cell-centred domain ----------


def neumann_mode(kind, x, a, b, t):
    """The slowest non-constant mode of d/dx (k du/dx) with zero flux at a and b, at time t:
    cos(pi (x - a)/(b - a)) for k = 1; for k = x^2, x^(-1/2) (cos(mu s) + sin(mu s)/(2 mu)) with
    s = ln(x/a) and mu = pi / ln(b/a), decaying at mu^2 + 1/4."""
    if kind == "k=1":
        return np.cos(np.pi * (x - a) / (b - a)) * np.exp(-((np.pi / (b - a)) ** 2) * t)
    mu = np.pi / np.log(b / a)
    s = np.log(x / a)
    return x**-0.5 * (np.cos(mu * s) + np.sin(mu * s) / (2 * mu)) * np.exp(-(mu * mu + 0.25) * t)


@pytest.mark.parametrize("entry", ENTRIES)
@pytest.mark.parametrize("kind, lo, hi", [("k=1", 0.0, 1.0), ("k=x^2", 1.0, 4.0)])
def test_the_walls_lie_half_a_spacing_outside_the_end_nodes(entry, kind, lo, hi):
    # exp(-tA) of the sampled mode against the exact flow with walls at [lo, hi] and at
    # [lo - dx/2, hi + dx/2]: halving dx halves the first error and quarters the second.
    t = 0.1
    errors = {"ends": [], "cells": []}
    for n in (33, 65, 129):
        x = np.linspace(lo, hi, n)
        dx = x[1] - x[0]
        op = entry(n, lo, hi, np.ones(n) if kind == "k=1" else x**2)
        for name, (a, b) in {"ends": (lo, hi), "cells": (lo - dx / 2, hi + dx / 2)}.items():
            got = op.evolve_batched(t, neumann_mode(kind, x, a, b, 0.0)[:, None], tol=1e-14)[:, 0]
            exact = neumann_mode(kind, x, a, b, t)
            errors[name].append(np.abs(got - exact).max() / np.abs(exact).max())
    order = {name: np.log2(e[-2] / e[-1]) for name, e in errors.items()}
    assert 0.85 < order["ends"] < 1.15 and 1.85 < order["cells"] < 2.15, errors
    assert errors["cells"][-1] < errors["ends"][-1] / 30


@pytest.mark.parametrize("doc", [ConservativeDiffusionChernoff.__doc__, assemble_conservative_csr_1d.__doc__],
                         ids=["class", "function"])
def test_the_docstrings_state_where_the_walls_are(doc):
    flat = " ".join(doc.split())
    assert "walls half a spacing outside the end nodes" in flat
    assert "only first order against the equation on [x_lo, x_hi]" in flat


# ---- homogeneous Dirichlet ends --------------------------------------------------------


def _dirichlet_operator(x, k, r_contact=None, boundary="dirichlet:0"):
    c = ConservativeDiffusionChernoff.from_k_array(len(x), x[0], x[-1], k, r_contact, boundary=boundary)
    return c.to_symmetric_operator()


@pytest.mark.parametrize("boundary", ["dirichlet:0", "DIRICHLET:-0", "dirichlet:0.0", "dirichlet:+0e5"])
def test_dirichlet_zero_mode_decays_at_its_exact_rate_with_second_order(boundary):
    t, errors = 0.1, []
    for n in (33, 65, 129):
        x = np.linspace(0.0, 1.0, n)
        u0 = np.sin(np.pi * x)
        u0[[0, -1]] = 0.0
        got = _dirichlet_operator(x, np.ones(n), boundary=boundary).evolve_batched(t, u0[:, None])[:, 0]
        exact = np.exp(-np.pi ** 2 * t) * np.sin(np.pi * x)
        assert got[0] == 0.0 and got[-1] == 0.0
        errors.append(np.abs(got - exact).max() / np.abs(exact).max())
    assert errors[0] < 1e-3
    for coarse, fine in zip(errors, errors[1:]):
        assert 3.6 < coarse / fine < 4.4, errors


def _dense_dirichlet(x, k, r_contact):
    # Faces: harmonic mean over one spacing in series with the contact; end nodes decoupled.
    dx = x[1] - x[0]
    a, b = k[:-1], k[1:]
    g = 1.0 / (dx / (2 * a * b / (a + b)) + r_contact) / dx
    n = len(x)
    m = np.zeros((n, n))
    for f in range(n - 1):
        m[f, f] += g[f]
        m[f + 1, f + 1] += g[f]
        m[f, f + 1] = m[f + 1, f] = -g[f]
    m[[0, -1], :] = 0.0
    m[:, [0, -1]] = 0.0
    return m


@pytest.mark.parametrize("with_contact", [False, True], ids=["plain", "contact"])
def test_dirichlet_zero_with_variable_k_matches_dense_expm(with_contact):
    from scipy.linalg import expm

    n, t = 41, 0.03
    x = np.linspace(1.0, 4.0, n)
    k = 0.5 + x ** 2
    r = 0.01 * (1 + np.cos(np.arange(n - 1))) if with_contact else np.zeros(n - 1)
    u0 = np.exp(-((x - 2.2) ** 2) * 4) * (x - 1.0) * (4.0 - x)
    v = np.stack([u0, np.sin(np.pi * (x - 1.0) / 3.0)], axis=1)
    v[[0, -1], :] = 0.0
    op = _dirichlet_operator(x, k, r if with_contact else None)
    want = expm(-t * _dense_dirichlet(x, k, r)) @ v
    for path, kw in (("chebyshev", {"tol": 1e-13}), ("lanczos", {})):
        got = op.evolve_batched(t, v, path=path, **kw)
        np.testing.assert_allclose(got, want, rtol=0, atol=1e-11 * np.abs(v).max(), err_msg=path)
    assert np.abs(got - v).max() > 1e-2  # the state moved


def test_dirichlet_end_nodes_keep_their_initial_value():
    # An inconsistent state keeps its end values (to the path's accuracy: exp(0) = 1 is
    # approximated like every eigenvalue); the interior never sees them.
    n = 17
    x = np.linspace(0.0, 1.0, n)
    op = _dirichlet_operator(x, 1.0 + x)
    u0 = np.zeros(n)
    u0[[0, -1]] = [3.0, -2.0]
    for path in ("chebyshev", "lanczos"):
        got = op.evolve_batched(0.05, u0[:, None], path=path)[:, 0]
        np.testing.assert_allclose(got[[0, -1]], [3.0, -2.0], rtol=1e-9, err_msg=path)
        np.testing.assert_array_equal(got[1:-1], 0.0)
