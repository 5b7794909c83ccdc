"""u_t = u_xx on [0, 1] with u = 0 at both ends: which class to use.

u0 = sin(pi x) decays as exp(-pi^2 t) sin(pi x).  The boundary policies of the
plain heat classes only say what the state is beyond the ends; the end nodes
themselves keep evolving, so none of them imposes u = 0.  The Dirichlet classes
do.  Prints the max error at t = 0.1 (101 nodes, 100 steps) of each.

With a variable conductivity, u_t = (k u_x)_x, ConservativeDiffusionChernoff with
boundary="dirichlet:0" holds u = 0 at the end nodes; its operator's exponential
(SymmetricOperator.evolve_batched, exact in time to its tolerance) is checked on
k = 1 with the same data and on k = (1 + x)^2, whose eigenmode
(1 + x)^(-1/2) sin(mu log(1 + x)), mu = pi / log 2, decays as
exp(-(mu^2 + 1/4) t).
"""
import numpy as np

import quorvane

n, t, steps = 101, 0.1, 100
x = np.linspace(0.0, 1.0, n)
u0 = np.sin(np.pi * x)
exact = np.exp(-np.pi**2 * t) * u0
LABEL = 44


def report(label, values, reference):
    print(f"{label}:".ljust(LABEL), f"{np.max(np.abs(np.asarray(values) - reference)):.2e}")


def conservative(k, u):
    """exp(-t A) u for A = -(k u_x)_x with u = 0 held at both end nodes."""
    op = quorvane.ConservativeDiffusionChernoff.from_k_array(n, 0.0, 1.0, k, boundary="dirichlet:0")
    return op.to_symmetric_operator().evolve_batched(t, u.reshape(n, 1), tol=1e-12)[:, 0]


for boundary in ("reflect", "zero", "periodic", "linear"):
    s = quorvane.Heat1D(0.0, 1.0, n, u0, boundary=boundary)
    s.evolve(t, steps)
    report(f"Heat1D(boundary={boundary!r})", s.values(), exact)
s = quorvane.DirichletHeat2nd1D(0.0, 1.0, n, u0)
s.evolve(t, steps)
report("DirichletHeat2nd1D", s.values(), exact)
k = quorvane.KilledDirichlet1D(0.0, 1.0, n, u0, steps)
report("KilledDirichlet1D", k.apply(t), exact)
report("ConservativeDiffusionChernoff, k = 1", conservative(np.ones(n), u0), exact)
mu = np.pi / np.log(2.0)
mode = np.sin(mu * np.log1p(x)) / np.sqrt(1.0 + x)
report("ConservativeDiffusionChernoff, k = (1+x)^2", conservative((1.0 + x) ** 2, mode),
       np.exp(-(mu**2 + 0.25) * t) * mode)
