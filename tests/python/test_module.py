import quorvane


def test_version():
    assert quorvane.version() == "0.13.1-beta"
