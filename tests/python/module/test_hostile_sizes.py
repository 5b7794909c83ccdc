"""Size arguments are checked before anything scales with them: a huge node count with a short
array fails at once on the length, and a size whose memory exceeds the machine is refused with
a MemoryError naming the bytes asked, before anything is allocated.

The cases run in one child process with a timeout: a check that walks or fills n values would
hang there (or, under the child's address-space cap, fail with a bare MemoryError) instead of
stalling the suite."""
import json
import os
import re
import subprocess
import sys
import textwrap

import pytest

N = 2**50  # a grid size no machine can hold
BIG = 2**31  # arrays of this many nodes take 16 GiB per real part, twice the child's memory cap


def short(name, given, n=N, count="n"):
    # The length refusal names the argument, its length and the grid's node count by its argument.
    return f"[GridMismatch] {name} has {given} values; the grid has {count} = {n} nodes"

# Constructors and calls whose arrays are far shorter than the size argument.
LENGTH_CASES = [
    ("Heat1D", "qv.Heat1D(0, 1, N, u)", short("u0", 8)),
    ("Heat1D f32", "qv.Heat1D(0, 1, N, u, dtype='f32')", short("u0", 8)),
    ("Heat1D.with_a_array", "qv.Heat1D.with_a_array(0, 1, N, u, u)", short("a", 8)),
    ("Heat1D4th", "qv.Heat1D4th(0, 1, N, u)", short("u0", 8)),
    ("Heat1D6th", "qv.Heat1D6th(0, 1, N, u)", short("u0", 8)),
    ("Heat1DZeta4", "qv.Heat1DZeta4(0, 1, N, u)", short("u0", 8)),
    ("Heat1DZeta6", "qv.Heat1DZeta6(0, 1, N, u)", short("u0", 8)),
    ("Heat1DZeta8", "qv.Heat1DZeta8(0, 1, N, u)", short("u0", 8)),
    ("DiffusionExpmv1D", "qv.DiffusionExpmv1D(0, 1, N, u)", short("u0", 8)),
    ("TruncatedExp1D", "qv.TruncatedExp1D(0, 1, N, u)", short("u0", 8)),
    ("TruncatedExp4th1D", "qv.TruncatedExp4th1D(0, 1, N, u)", short("u0", 8)),
    ("DriftReaction1D", "qv.DriftReaction1D(0, 1, N, u)", short("u0", 8)),
    ("DriftReaction4th1D", "qv.DriftReaction4th1D(0, 1, N, u)", short("u0", 8)),
    ("Shift1D", "qv.Shift1D(0, 1, N, u)", short("u0", 8)),
    ("Shift1D.with_arrays", "qv.Shift1D.with_arrays(0, 1, N, u, u, u, 1.0, u)",
     short("a", 8)),
    ("Strang1D", "qv.Strang1D(0, 1, N, u)", short("u0", 8)),
    ("Killing1D", "qv.Killing1D(0, 1, N, u)", short("u0", 8)),
    ("Killing2nd1D", "qv.Killing2nd1D(0, 1, N, u)", short("u0", 8)),
    ("Reflected1D", "qv.Reflected1D(0, 1, N, u)", short("u0", 8)),
    ("Robin1D", "qv.Robin1D(0, 1, N, u)", short("u0", 8)),
    ("DirichletHeat2nd1D", "qv.DirichletHeat2nd1D(0, 1, N, u)", short("u0", 8)),
    ("Subordinated1D", "qv.Subordinated1D(0, 1, N, u)", short("u0", 8)),
    ("Howland1D", "qv.Howland1D(0, 1, N, u)", short("u0", 8)),
    ("Adjoint", "qv.Adjoint(0, 1, N, u)", short("u0", 8)),
    ("AdaptivePI", "qv.AdaptivePI(0, 1, N, u)", short("u0", 8)),
    ("ObstacleChernoff", "qv.ObstacleChernoff(0, 1, N, u)", short("u0", 8)),
    ("ObstacleGammaV8", "qv.ObstacleGammaV8(0, 1, N, obstacle_array=u)",
     f"[GridMismatch] obstacle_array has 8 values; the grid has n_grid = {N} nodes"),
    ("WentzellV8", "qv.WentzellV8(0, 1, N, u, 2, 0.0, [1.0, 1.0])",
     f"[GridMismatch] u0 has 8 values; the grid has n_grid = {N} nodes"),
    ("EvolverHeat1DUnitV3", "qv.EvolverHeat1DUnitV3(0, 1, N, u, 10)", short("u0", 8, count="n_grid")),
    ("EvolverHeat1DGreeksV3", "qv.EvolverHeat1DGreeksV3(0, 1, N, u, 10)", short("u0", 8, count="n_grid")),
    ("KilledDirichlet1D", "qv.KilledDirichlet1D(0, 1, N, u, 10)", short("u0", 8, count="n_grid")),
    ("ReverseHeat1D.value_and_grad", "qv.ReverseHeat1D(1.0, 0, 1, N, 10).value_and_grad(0.1, u, u)",
     "[GridMismatch]"),
    ("Resolvent1D.eval", "qv.Resolvent1D(0, 1, N).eval(1.0, u)", short("g", 8)),
    ("ResolventJumpV8.jump", "qv.ResolventJumpV8(0, 1, N, 8).jump(0.1, u)",
     f"[GridMismatch] g has 8 values; the grid has n_grid = {N} nodes"),
    ("PointEval.eval_at", "qv.PointEval(0, 1, N).eval_at(0.1, u, 0.5)", "[GridMismatch] u0 length 8"),
    ("MatrixDiffusion1D", "qv.MatrixDiffusion1D(0, 1, N, u)",
     f"[GridMismatch] u0 has 8 values; it takes 2 per node, {2 * N} for the grid's {N} nodes"),
    ("shift1d_coeff_grad", "qv.shift1d_coeff_grad(0, 1, N, u, u, u, u, u, 0.1, 10)", "[GridMismatch]"),
    ("assemble_conservative_csr_1d", "qv.assemble_conservative_csr_1d(N, 0, 1, u)", "[GridMismatch]"),
    ("ConservativeDiffusionChernoff.from_k_array", "qv.ConservativeDiffusionChernoff.from_k_array(N, 0, 1, u)",
     "[GridMismatch]"),
    ("Heat2D.evolve", "qv.Heat2D(0, 1, 2**16, 0, 1, 2**16).evolve(u, 0.1, 10)",
     "[GridMismatch] u0 has 8 values; the grid has 65536 x 65536 = 4294967296 nodes"),
    ("Heat2D.evolve_into", "qv.Heat2D(0, 1, 2**16, 0, 1, 2**16).evolve_into(u, 0.1, 10)",
     "[GridMismatch] buf has 8 values; the grid has 65536 x 65536 = 4294967296 nodes"),
    ("Heat3D.evolve", "qv.Heat3D(0, 1, 2**11, 0, 1, 2**11, 0, 1, 2**11).evolve(u, 0.1, 10)",
     "[GridMismatch] u0 has 8 values; the grid has 2048 x 2048 x 2048 = 8589934592 nodes"),
    ("Heat3D.evolve_into", "qv.Heat3D(0, 1, 2**11, 0, 1, 2**11, 0, 1, 2**11).evolve_into(u, 0.1, 10)",
     "[GridMismatch] buf has 8 values; the grid has 2048 x 2048 x 2048 = 8589934592 nodes"),
    ("Heat2DVarA", "qv.Heat2DVarA(0, 1, N, 0, 1, 8, u, u)",
     f"[GridMismatch] a_x has 8 values; the x axis has nx = {N} nodes"),
    ("Heat3DVarA", "qv.Heat3DVarA(0, 1, N, 0, 1, 8, 0, 1, 8, u, u, u)",
     f"[GridMismatch] a_x has 8 values; the x axis has nx = {N} nodes"),
    ("NonSeparable2D", "qv.NonSeparable2D(0, 1, N, 0, 1, 8, u)",
     f"[GridMismatch] u0 has 8 values; the grid has {N} x 8 = {8 * N} nodes"),
    ("NonSeparable2DAniso", "qv.NonSeparable2DAniso(0, 1, N, 0, 1, 8, u, u)", "[GridMismatch]"),
    ("MatrixDiffusion2D", "qv.MatrixDiffusion2D(0, 1, N, 0, 1, 8, u)",
     f"[GridMismatch] u0 has 8 values; it takes 2 per node, {16 * N} for the grid's {N} x 8 = {8 * N} nodes"),
    ("MatrixDiffusion3D", "qv.MatrixDiffusion3D(0, 1, N, 0, 1, 8, 0, 1, 8, u)",
     "[GridMismatch] u0 has 8 values; it takes 2 per node, 1.4411518807585587e17 for the grid's "
     f"{N} x 8 x 8 = {64 * N} nodes"),
    ("AnisotropicShiftND2", "qv.AnisotropicShiftND2(N, 8, 0, 1, 0, 1, u)",
     f"[GridMismatch] a_values has 8 values; it takes 4 per node, {32 * N} for the grid's {N} x 8 = {8 * N} nodes"),
    ("AnisotropicShiftND3", "qv.AnisotropicShiftND3(N, 8, 8, 0, 1, 0, 1, 0, 1, u)",
     "[GridMismatch] a_values has 8 values; it takes 9 per node, 6.4851834634135142e17 for the grid's "
     f"{N} x 8 x 8 = {64 * N} nodes"),
    ("Manifold2D", "qv.Manifold2D(0, 1, N, 0, 1, 8, u)",
     f"[OutOfDomain] u0 has 8 values; the grid has {N} x 8 = {8 * N} nodes"),
    ("HypoellipticChernoffKolmogorov", "qv.HypoellipticChernoffKolmogorov(0, 1, N, 0, 1, 8, u)",
     f"[OutOfDomain] u0 has 8 values; the grid has {N} x 8 = {8 * N} nodes"),
    # N^4 = 2^200, exact to 17 digits.
    ("HypoellipticChernoffEngel", "qv.HypoellipticChernoffEngel(0, 1, N, u)",
     "[OutOfDomain] u0 has 8 values; the grid has n**4 = 1.6069380442589903e60 nodes"),
    ("ResolventJump2DV8", "qv.ResolventJump2DV8(0, 1, N, 0, 1, 8, 8)", "[OutOfDomain]"),
    ("ResolventJump3DV8", "qv.ResolventJump3DV8(0, 1, N, 0, 1, 8, 0, 1, 8, 8)", "[OutOfDomain]"),
    ("ObstacleNDV8.apply", "qv.ObstacleNDV8(0, 1, 2**16, 0, 1, 2**16, 0.0).apply(0.1, u)", "[GridMismatch]"),
    ("SmolyakD6V8.apply", "qv.SmolyakD6V8(0, 1, N).apply(0.1, u)", "[GridMismatch]"),
    ("ComplexTripleJumpV8.apply_real", "qv.ComplexTripleJumpV8(0, 1, 7131).apply_real(0.1, u)", "[GridMismatch]"),
    ("sample_gridfn2d", "qv.sample_gridfn2d(u, 0, 1, N, 0, 1, 8, 0.5, 0.5)", "[GridMismatch]"),
    ("VarCoefMagnusGraph.evolve",
     "qv.VarCoefMagnusGraph(BIG, lap_at_t=lambda t: None, a_at_t=lambda t: None, rho_bar_max=1.0, "
     "a_sup_max=1.0).evolve(0.1, 10, u)", "[GridMismatch] f0 has 8 values; the graph has 2147483648 nodes"),
    # A 16-value wave function for n = 2^31: the lengths are compared before anything of size n.
    ("Schrodinger1D", "qv.Schrodinger1D(-1, 1, BIG, w)", short("psi0", 16, BIG)),
    ("Schrodinger1D.from_parts", "qv.Schrodinger1D.from_parts(-1, 1, BIG, w.real, w.imag)",
     short("psi_re", 16, BIG)),
    ("Schrodinger1D.with_potential", "qv.Schrodinger1D.with_potential(-1, 1, BIG, w.real, w)",
     short("v", 16, BIG)),
    ("Schrodinger1D.with_potential_parts",
     "qv.Schrodinger1D.with_potential_parts(-1, 1, BIG, w.real, w.real, w.imag)",
     short("v", 16, BIG)),
    ("SchrodingerComplex1D", "qv.SchrodingerComplex1D(-1, 1, BIG, w)",
     short("psi0", 16, BIG)),
    ("SchrodingerComplex1D.with_potential", "qv.SchrodingerComplex1D.with_potential(-1, 1, BIG, w.real, w)",
     "[GridMismatch] len(v) = 16"),
    # psi0 and v agree with each other but not with n
    ("Schrodinger1D.with_potential n", "qv.Schrodinger1D.with_potential(-1, 1, 17, w.real, w)",
     short("v", 16, 17)),
]

# Builders whose structure does not fit: (id, call, a lower bound of the bytes it needs).
MEMORY_CASES = [
    ("Graph.path", "qv.Graph.path(2**32 - 1)", 2**36),
    ("GraphPath", "qv.GraphPath(2**32 - 1)", 2**36),
    ("Graph.cycle", "qv.Graph.cycle(2**32 - 1)", 2**36),
    ("Graph.from_edges", "qv.Graph.from_edges(2**32 - 1, [0, 1, 1.0])", 2**32 * 16),
    ("Graph.erdos_renyi", "qv.Graph.erdos_renyi(2**31, 0.5)", 2**61),
    ("QuantumGraph.path", "qv.QuantumGraph.path(2**32 - 2, 1.0)", 2**38),
    ("QuantumGraph.star", "qv.QuantumGraph.star(2**32 - 2, 1.0)", 2**38),
    ("QuantumGraphHeat", "qv.QuantumGraphHeat(qv.QuantumGraph.path(4, 1.0, n_grid=2**34))", 2**39),
]

CHILD = textwrap.dedent(
    """
    import json, os, resource, sys
    # A class that allocates a size instead of refusing it fails here at once (not under
    # the sanitizer's runtime, whose shadow memory needs the address space).
    if "libasan" not in os.environ.get("LD_PRELOAD", ""):
        resource.setrlimit(resource.RLIMIT_AS, (8 << 30, 8 << 30))
    import numpy as np
    import quorvane as qv
    N, BIG = {N}, {BIG}
    u = np.ones(8)
    w = np.ones(16) + 0.5j
    out = {{}}
    for name, code in json.loads(sys.argv[1]):
        try:
            eval(code)
            out[name] = "no error"
        except BaseException as e:
            out[name] = type(e).__name__ + ": " + str(e)
    print(json.dumps(out))
    """
).format(N=N, BIG=BIG)


@pytest.fixture(scope="module")
def outcomes():
    cases = [(c[0], c[1]) for c in LENGTH_CASES + MEMORY_CASES]
    run = subprocess.run([sys.executable, "-c", CHILD, json.dumps(cases)], capture_output=True, text=True,
                         timeout=120, env=dict(os.environ))
    assert run.returncode == 0, run.stderr[-2000:]
    return json.loads(run.stdout)


@pytest.mark.parametrize("name, expected", [(c[0], c[2]) for c in LENGTH_CASES], ids=[c[0] for c in LENGTH_CASES])
def test_a_short_array_for_a_huge_size_fails_on_its_length(outcomes, name, expected):
    assert outcomes[name].startswith("QuorvaneError: " + expected), outcomes[name]


def physical_memory():
    return os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")


@pytest.mark.parametrize("name, least", [(c[0], c[2]) for c in MEMORY_CASES], ids=[c[0] for c in MEMORY_CASES])
def test_a_structure_larger_than_memory_is_refused_with_its_size(outcomes, name, least):
    if physical_memory() >= least:
        pytest.skip("this machine could hold it")
    # Sizes of more than 17 digits are written in exponent form.
    m = re.fullmatch(r"MemoryError: cannot allocate (?:more than )?(\d+|\d\.\d+e\d+) bytes: the machine has (\d+) bytes "
                     r"of memory", outcomes[name])
    assert m, outcomes[name]
    asked, has = int(float(m.group(1))) if "e" in m.group(1) else int(m.group(1)), int(m.group(2))
    assert has == physical_memory()
    assert asked >= least > has
