"""The method-of-lines reference of unit heat flow with a dynamic Wentzell boundary at the left
end, shared by the WentzellV8 tests and the documentation's figures."""
import numpy as np
import scipy.sparse as sp
from scipy.integrate import solve_ivp


def wentzell_reference(gamma, c, t, u0, n_fine=2001):
    """Method of lines for u_t = u_xx on [0, 1], u_x(1) = 0 and u_t = gamma(t) u_x - c u at x = 0
    (second-order one-sided u_x there) on n_fine nodes, solved by BDF to rtol 1e-10.  Returns the
    fine nodes and u(t)."""
    x = np.linspace(0.0, 1.0, n_fine)
    h = x[1] - x[0]
    lap = sp.diags([np.ones(n_fine - 1), -2.0 * np.ones(n_fine), np.ones(n_fine - 1)], [-1, 0, 1]).tolil() / h**2
    lap[n_fine - 1, n_fine - 2] = 2.0 / h**2  # mirror ghost: zero flux at x = 1
    lap[0, :] = 0.0
    flux = sp.lil_matrix((n_fine, n_fine))
    flux[0, 0:3] = np.array([-3.0, 4.0, -1.0]) / (2.0 * h)
    react = sp.lil_matrix((n_fine, n_fine))
    react[0, 0] = -c
    lap, flux, react = lap.tocsr(), flux.tocsr(), react.tocsr()

    def a(s):
        return (lap + gamma(s) * flux + react).tocsc()

    sol = solve_ivp(lambda s, u: a(s) @ u, (0.0, t), u0(x), method="BDF", rtol=1e-10, atol=1e-13,
                    jac=lambda s, u: a(s))
    assert sol.success, sol.message
    return x, sol.y[:, -1]
