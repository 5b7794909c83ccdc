"""Set-up calls whose work grows with the size of their input (graph factories, Laplacian and
operator assembly, coefficient tables), and the queries that walk a whole array given to them
(Gamma of a value field, moments of a measure, a transposed product), run that work with the
interpreter lock released and poll for Ctrl-C as the steps do: every poll of the call comes
with the lock released, at least one per two strides of work (WORK_UNITS_PER_POLL units; a
pass that counts a row at a time may overrun a stride by up to a row), and a Ctrl-C seen at a
poll stops the call there.  The arguments are converted with the lock held, so the arrays are
built before the call.

The calls and their checks are those of setup_calls.py, each prepared at N = 2^18 items
(nodes, entries, values): 16 strides of work, so at least 8 polls, where a call that walked its
input without polling would make none."""
import pytest

from ctrl_c import assert_prompt_interrupt
from polls import WORK_UNITS_PER_POLL, polls_during
from setup_calls import SETUP_CALLS


N = 2**18

# Calls whose set-up work does not poll yet: marked so that the day they do, the mark goes.
NOT_POLLED = {"GraphKrylov": "the empty edge graph and the spectral floor are built without a poll"}

CASES = [pytest.param(prepare, id=name, marks=[pytest.mark.xfail(strict=True, reason=NOT_POLLED[name])]
                      if name in NOT_POLLED else []) for name, (prepare, _) in SETUP_CALLS.items()]


@pytest.mark.parametrize("prepare", CASES)
def test_the_work_polls_at_every_stride_with_the_lock_released(prepare):
    call, check = prepare(N)
    counts, result = polls_during(call)
    check(result)
    assert counts.held == 0, counts
    assert counts.released >= N // (2 * WORK_UNITS_PER_POLL), counts


@pytest.mark.parametrize("prepare", CASES)
def test_ctrl_c_at_a_poll_stops_the_call_and_the_next_call_completes(prepare):
    call, check = prepare(N)
    assert_prompt_interrupt(call)
    # Nothing of the stopped call is left behind (a borrowed array, a half-built result).
    check(call())
