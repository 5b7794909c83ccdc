"""Sparse operators and exponential integrators against SciPy.

* SymmetricOperator: exp(-t A) v for A the 5-point negative Laplacian of a side x side grid
  (zero flux) assembled by SciPy, against scipy.sparse.linalg.expm_multiply.  from_csr takes
  a SciPy CSR matrix's arrays.
* GeneralOperator: the same for a non-symmetric upwind convection-diffusion matrix.
* phi_action: phi_1(tau A) v = (exp(tau A) - I)(tau A)^-1 v with A = -L, against the closed
  form in L's eigenvectors (the cosines of the zero-flux second difference), summed in extended
  precision by NumPy's own loops: the error printed is the module's, the same on every machine
  (a reference through the BLAS differs in its last bits with the BLAS kernels of the CPU).
* Etdrk4: Allen-Cahn u_t = -L u + u - u^3 with the fixed step h (total time n_steps * h),
  against scipy.integrate.solve_ivp (Radau, rtol 1e-12).
"""
import sys

import numpy as np
from scipy.integrate import solve_ivp
from scipy.sparse import diags, eye, kron
from scipy.sparse.linalg import expm_multiply

import quorvane


def neumann_1d(n, scale):
    """scale * (negative second difference) with zero-flux ends (symmetric form)."""
    off = -np.ones(n - 1)
    main = np.full(n, 2.0)
    main[0] = main[-1] = 1.0
    return scale * diags([off, main, off], [-1, 0, 1], format="csr")


def phi1_neumann(side, scale, tau, v):
    """phi_1(-tau * neumann_1d(side, scale)) v in long double from the matrix's eigenpairs:
    the vectors cos(pi k (j + 1/2) / side) with eigenvalues 4 scale sin^2(pi k / (2 side)),
    k = 0 ... side - 1."""
    ld = np.longdouble
    pi = ld("3.14159265358979323846264338327950288")
    k = np.arange(side, dtype=ld)
    modes = np.cos(pi * k[:, None] * (np.arange(side, dtype=ld)[None, :] + ld(0.5)) / side)
    z = -ld(tau) * 4 * ld(scale) * np.sin(pi * k / (2 * side)) ** 2
    phi = np.ones(side, dtype=ld)
    phi[1:] = np.expm1(z[1:]) / z[1:]
    norms = np.full(side, ld(side) / 2)
    norms[0] = side
    coefficients = (modes * v.astype(ld)[None, :]).sum(axis=1) * phi / norms
    return (coefficients[:, None] * modes).sum(axis=0)


def symmetric(a):
    """A SciPy sparse matrix as a SymmetricOperator: the CSR arrays pass as they are."""
    a = a.tocsr()
    return quorvane.SymmetricOperator.from_csr(a.indptr, a.indices, a.data, a.shape[0])


def main(side=24, n_steps=40):
    rng = np.random.default_rng(3)
    errors = {}

    h1 = neumann_1d(side, (side - 1) ** 2)
    lap2 = (kron(h1, eye(side)) + kron(eye(side), h1)).tocsr()
    v = rng.standard_normal(lap2.shape[0])
    t = 0.01
    got = symmetric(lap2).evolve_batched(t, v.reshape(-1, 1), tol=1e-12)[:, 0]
    errors["SymmetricOperator"] = float(np.max(np.abs(got - expm_multiply(-t * lap2, v))))

    conv = (h1 + diags([-np.full(side - 1, 5.0 * (side - 1)), np.full(side, 5.0 * (side - 1))],
                       [-1, 0])).tocsr()
    gen = quorvane.GeneralOperator.from_csr(side, conv.indptr, conv.indices, conv.data)
    w = rng.standard_normal(side)
    got = gen.evolve_batched(t, w.reshape(-1, 1))[:, 0]
    errors["GeneralOperator"] = float(np.max(np.abs(got - expm_multiply(-t * conv, w))))

    op = symmetric(h1)
    tau = 0.05
    ref = phi1_neumann(side, (side - 1) ** 2, tau, w)
    errors["phi_action"] = float(np.max(np.abs(quorvane.phi_action(op, 1, tau, w) - ref)))

    n_ac = 64
    x = (np.arange(n_ac) + 0.5) / n_ac
    l_ac = neumann_1d(n_ac, 0.01 * n_ac**2)
    u0 = 0.5 * np.cos(2 * np.pi * x) + 0.1 * np.sin(5 * np.pi * x)
    t_end = 2.0
    et = quorvane.Etdrk4.from_symmetric_op(symmetric(l_ac), "allen_cahn", t_end / n_steps)
    got = et.integrate(u0, n_steps)
    dense = l_ac.toarray()
    sol = solve_ivp(lambda _t, u: -dense @ u + u - u**3, (0.0, t_end), u0, method="Radau",
                    jac=lambda _t, u: -dense + np.diag(1.0 - 3.0 * u**2), rtol=1e-12, atol=1e-14)
    errors["Etdrk4"] = float(np.max(np.abs(got - sol.y[:, -1])))

    for name, err in errors.items():
        print(f"{name:18s} max error {err:.2e}")
    return errors


if __name__ == "__main__":
    main(*(int(v) for v in sys.argv[1:]))
