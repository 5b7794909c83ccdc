"""Set-up calls whose work grows with the size of their input (graph factories, Laplacian and
operator assembly, coefficient tables), and the queries that walk a whole array given to them
(Gamma of a value field, moments of a measure, a transposed product), run that work with the
interpreter lock released and poll for Ctrl-C as the steps do: every poll of the call comes
with the lock released, one per stride of work (WORK_UNITS_PER_POLL units) in every pass over
the input, and a Ctrl-C seen at a poll stops the call there.  The arguments are converted with
the lock held, so the arrays are built before the call.

The calls and their checks are those of setup_calls.py, each prepared at N = 2^18 items
(nodes, entries, values): 16 strides of work per pass over the items."""
import pytest

from ctrl_c import assert_prompt_interrupt
from polls import WORK_UNITS_PER_POLL, polls_during
from setup_calls import SETUP_CALLS


N = 2**18

# The units of work of each pass of the calls whose passes are counted one by one.  A pass polls
# once per WORK_UNITS_PER_POLL units it has done (a pass that counts a row at a time may run past
# that by a row, a few units here), so the call polls at least sum // WORK_UNITS_PER_POLL minus
# one per pass; a pass over N items that did not poll would leave it N // WORK_UNITS_PER_POLL
# polls short.
PASSES = {
    # Read v, check it finite, mark the nodes above the obstacle, keep whole stencils, Gamma.
    "ObstacleGammaV8.inactive_gamma": [N] * 5,
    # Read the positions, read the weights, pair them into atoms, the sum.
    "AdjointFokkerPlanckV8.second_moment": [N] * 4,
    # Read the positions, read the weights, check them finite, pair them into atoms.
    "MeasureState": [N] * 4,
    # Read v, the result's zeros, the product (a unit per row and per entry of tridiag(-1, 2, -1)).
    "GeneralOperator.apply_transpose": [N, N, 4 * N - 2],
    # Read u0, check it finite with the grid, check it again as the state's values.
    "Heat1D": [N] * 3,
    # The graph of the node count: its row pointers, their sums, its (empty) rows.
    "GraphKrylov": [N + 1, N, N],
    # The same after the spectral floor's walk over the rows of tridiag(-1, 2, -1).
    "GraphKrylov(from_csr)": [4 * N - 2, N + 1, N, N],
}


def fewest_polls(name):
    """The polls the call's work promises: per PASSES, or for a call whose passes are not
    listed, one per two strides of its N items (a row may overrun a stride by up to a row)."""
    if name in PASSES:
        return sum(PASSES[name]) // WORK_UNITS_PER_POLL - len(PASSES[name])
    return N // (2 * WORK_UNITS_PER_POLL)


CASES = [pytest.param(name, prepare, id=name) for name, (prepare, _) in SETUP_CALLS.items()]


@pytest.mark.parametrize("name, prepare", CASES)
def test_the_work_polls_with_the_lock_released(name, prepare):
    call, check = prepare(N)
    counts, result = polls_during(call)
    check(result)
    assert counts.released > 0 and counts.held == 0, counts


@pytest.mark.parametrize("name, prepare", CASES)
def test_the_work_polls_at_every_stride(name, prepare):
    call, _ = prepare(N)
    counts, _ = polls_during(call)
    assert counts.work >= fewest_polls(name), counts


@pytest.mark.parametrize("name, prepare", CASES)
def test_ctrl_c_at_a_poll_stops_the_call_and_the_next_call_completes(name, prepare):
    call, check = prepare(N)
    assert_prompt_interrupt(call)
    # Nothing of the stopped call is left behind (a borrowed array, a half-built result).
    check(call())
