import re

import numpy as np
import pytest

from quorvane import QuorvaneError


@pytest.fixture
def assert_evolve_refusals_keep_state():
    """The evolve argument checks of the chart classes: n_steps = 0 first, then a bad t; the state
    is left as it was."""

    def check(obj):
        before = obj.values()
        for kwargs, message in [
            (dict(t=-1.0, n_steps=0), "[OutOfDomain] n_steps must be >= 1"),
            (dict(t=-0.5), "[OutOfDomain] t must be finite and >= 0"),
            (dict(t=np.nan), "[OutOfDomain] t must be finite and >= 0"),
            (dict(t=np.inf), "[OutOfDomain] t must be finite and >= 0"),
        ]:
            with pytest.raises(QuorvaneError, match="^" + re.escape(message) + "$"):
                obj.evolve(**kwargs)
        with pytest.raises(OverflowError):
            obj.evolve(1.0, n_steps=-1)
        np.testing.assert_array_equal(obj.values(), before)

    return check
