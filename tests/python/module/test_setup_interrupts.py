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

# The work of a call whose largest pass walks more than its N input items: the entries of the
# product (three per row of tridiag(-1, 2, -1)).
WORK = {"GeneralOperator.apply_transpose": 3 * N}

# Passes that do not poll yet: marked so that the day they do, the mark goes.  GraphKrylov makes
# no poll at all, so neither the lock at its polls nor Ctrl-C tripped at one can be seen.
UNPOLLED = {"GraphKrylov": "the empty edge graph and the spectral floor are built without a poll",
            "GeneralOperator.apply_transpose": "the transposed product walks its entries without a poll"}
NO_POLL = {"GraphKrylov"}


def cases(marked):
    return [pytest.param(name, prepare, id=name, marks=[pytest.mark.xfail(strict=True, reason=UNPOLLED[name])]
                         if name in marked else []) for name, (prepare, _) in SETUP_CALLS.items()]


@pytest.mark.parametrize("name, prepare", cases(NO_POLL))
def test_the_work_polls_with_the_lock_released(name, prepare):
    call, check = prepare(N)
    counts, result = polls_during(call)
    check(result)
    assert counts.released > 0 and counts.held == 0, counts


@pytest.mark.parametrize("name, prepare", cases(UNPOLLED))
def test_the_work_polls_at_every_stride(name, prepare):
    call, _ = prepare(N)
    counts, _ = polls_during(call)
    assert counts.work >= WORK.get(name, N) // (2 * WORK_UNITS_PER_POLL), counts


@pytest.mark.parametrize("name, prepare", cases(NO_POLL))
def test_ctrl_c_at_a_poll_stops_the_call_and_the_next_call_completes(name, prepare):
    call, check = prepare(N)
    assert_prompt_interrupt(call)
    # Nothing of the stopped call is left behind (a borrowed array, a half-built result).
    check(call())
