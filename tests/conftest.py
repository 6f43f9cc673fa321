import pytest

from support import tools


_started = []


def pytest_collection_finish(session):
    """Lets a test module start slow child processes before the first test
    runs (its start_early()), when one of its tests is going to run; its
    stop_early() ends what is left at the end of the session."""
    for item in session.items:
        module = getattr(item, "module", None)
        start = getattr(module, "start_early", None)
        if start is not None and module not in _started:
            _started.append(module)
            start()


def pytest_sessionfinish(session):
    for module in _started:
        module.stop_early()


@pytest.fixture
def log_records():
    """Every record that reaches the root logger at INFO or above, in order."""
    with tools.capture_logs() as records:
        yield records
