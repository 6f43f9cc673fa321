import pytest

from support import tools


@pytest.fixture
def log_records():
    """Every record that reaches the root logger at INFO or above, in order."""
    with tools.capture_logs() as records:
        yield records
