"""Reference compositions of 1-D steps over the lines of a 2-D or 3-D array."""
import numpy as np


def along_lines(arr, axis, step):
    """step(line, idx) applied to every line of `arr` along `axis`; idx indexes the other axes
    (in their order, with `axis` removed)."""
    moved = np.moveaxis(arr, axis, -1)
    out = np.empty_like(moved)
    for idx in np.ndindex(moved.shape[:-1]):
        out[idx] = step(moved[idx].copy(), idx)
    return np.moveaxis(out, -1, axis)
