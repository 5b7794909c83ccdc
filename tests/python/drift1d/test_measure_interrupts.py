"""Ctrl-C reaches the measure pushes inside one large step: AdjointFokkerPlanckV8.step and
GridlessEvolver.evolve / apply stop at a poll inside that step and leave the measures as they were.

Each call's last step builds 3.4e7 (adjoint, after three short steps) or 2.5e7 (gridless)
atoms and runs for a second or more, so the poll has to come from inside the step (the
atom pushes and the adjoint step's copy into its result arrays).  Each case runs in a child
process (with a timeout) through the shared Ctrl-C helper, which installs Python's default
SIGINT handler itself, so the outcome does not depend on how the test run was started."""
import json
import textwrap

import pytest

from ctrl_c import run_python

CHILD = textwrap.dedent(
    """
    import json, sys
    import numpy as np
    import quorvane as qv
    from ctrl_c import assert_prompt_interrupt
    from polls import polls_during

    which = sys.argv[1]
    size = 2**17 if which == "adjoint" else 2**23
    x = np.linspace(-1.0, 1.0, size)
    w = np.full(size, 1.0 / size)
    kept = lambda: True
    at_poll = 3
    if which == "adjoint":
        fp = qv.AdjointFokkerPlanckV8(1.0, 0.5, 0.1)
        call = lambda: fp.step(1e-3, x, w, 4)  # 2**17 -> 2**25 atoms
        # Past the polls of the three short steps: the stop lands inside the last one.
        at_poll += polls_during(lambda: fp.step(1e-3, x, w, 3))[0].work
    else:
        state = qv.MeasureState(x, w, 1)
        ev = qv.GridlessEvolver(1.0, 0.5, 0.1, voronoi_cap=1024)  # 3 * 2**23 children, merged
        if which == "gridless-evolve":
            call = lambda: ev.evolve(state, 1e-3, 1)
            target = state
        else:
            target = qv.MeasureState([0.5], [2.0], 1)
            call = lambda: ev.apply(1e-3, state, target)
        before = [a.copy() for a in target.marginal(0)]
        kept = lambda: all(np.array_equal(a, b) for a, b in zip(target.marginal(0), before))
    assert_prompt_interrupt(call, at_poll)
    print(json.dumps({"kept": kept()}))
    """
)


@pytest.mark.parametrize("which", ["adjoint", "gridless-evolve", "gridless-apply"])
def test_sigint_stops_one_large_measure_step(which):
    run = run_python(CHILD, which, timeout=120)
    assert run.returncode == 0, run.stderr
    out = json.loads(run.stdout.strip().splitlines()[-1])
    assert out["kept"], out
