"""The Schrödinger classes keep their state behind a plain lock: after a C++ exception escaped
while it was held, every access fails with kind Panic and the class's text."""
import pytest

hooks = pytest.importorskip("_quorvane_schrodinger_hooks")


@pytest.mark.parametrize("text", ["Schrodinger1D mutex poisoned", "SchrodingerComplex1D mutex poisoned"])
def test_escape_under_the_lock_poisons_every_later_access(text):
    assert hooks.locked_state_read(text, False) == 7
    with pytest.raises(hooks.QuorvaneError) as info:
        hooks.locked_state_read(text, True)
    assert str(info.value) == f"[Panic] {text}"
