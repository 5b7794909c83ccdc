"""Reference compositions of 1-D steps over the lines of a 2-D or 3-D array."""
import numpy as np

from quorvane import Heat1D


def along_lines(arr, axis, step):
    """step(line, idx) applied to every line of `arr` along `axis`; idx indexes the other axes
    (in their order, with `axis` removed)."""
    moved = np.moveaxis(arr, axis, -1)
    out = np.empty_like(moved)
    for idx in np.ndindex(moved.shape[:-1]):
        out[idx] = step(moved[idx].copy(), idx)
    return np.moveaxis(out, -1, axis)


def table(samples, lo, hi):
    """The piecewise-linear axis table as a Python function (constant beyond the ends)."""
    nodes = np.linspace(lo, hi, len(samples))
    return lambda x: float(np.interp(x, nodes, samples))


def zero(_x):
    return 0.0


def step_1d(values, lo, hi, samples, t, steps, boundary):
    """Heat1D with the frozen-coefficient kernel of `samples`: a = the table, a' = a'' = 0."""
    h = Heat1D.with_a_function(lo, hi, len(values), table(samples, lo, hi), zero, zero, max(samples),
                               values.copy(), boundary=boundary)
    h.evolve(t, steps)
    return h.values()


def lines(arr, axis, lo, hi, samples_of, t, steps, boundary):
    """step_1d on every line of arr along axis; samples_of(index of the line) gives its table."""
    return along_lines(arr, axis, lambda line, idx: step_1d(line, lo, hi, samples_of(idx), t, steps, boundary))


# The 1-D steps of the reference see the same samples and rule; np.interp and the core's table
# round the node values differently by at most an ulp, and the step orders differ in rounding only.
TOL = 1e-12
