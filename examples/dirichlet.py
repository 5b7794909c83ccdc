"""u_t = u_xx on [0, 1] with u = 0 at both ends: which class to use.

u0 = sin(pi x) decays as exp(-pi^2 t) sin(pi x).  The boundary policies of the
plain heat classes only say what the state is beyond the ends; the end nodes
themselves keep evolving, so none of them imposes u = 0.  The Dirichlet classes
do.  Prints the max error at t = 0.1 (101 nodes, 100 steps) of each.
"""
import numpy as np

import quorvane

n, t, steps = 101, 0.1, 100
x = np.linspace(0.0, 1.0, n)
u0 = np.sin(np.pi * x)
exact = np.exp(-np.pi**2 * t) * u0

for boundary in ("reflect", "zero", "periodic", "linear"):
    s = quorvane.Heat1D(0.0, 1.0, n, u0, boundary=boundary)
    s.evolve(t, steps)
    print(f"Heat1D(boundary={boundary!r}):".ljust(32), f"{np.max(np.abs(s.values() - exact)):.2e}")
s = quorvane.DirichletHeat2nd1D(0.0, 1.0, n, u0)
s.evolve(t, steps)
print("DirichletHeat2nd1D:".ljust(32), f"{np.max(np.abs(s.values() - exact)):.2e}")
k = quorvane.KilledDirichlet1D(0.0, 1.0, n, u0, steps)
print("KilledDirichlet1D:".ljust(32), f"{np.max(np.abs(np.asarray(k.apply(t)) - exact)):.2e}")
