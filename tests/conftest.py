import logging

import pytest


class _ListHandler(logging.Handler):
    def __init__(self, records):
        super().__init__(level=logging.INFO)
        self.records = records

    def emit(self, record):
        self.records.append(record)


@pytest.fixture
def log_records():
    """Every record that reaches the root logger at INFO or above, in order."""
    records = []
    root = logging.getLogger()
    handler = _ListHandler(records)
    old_level = root.level
    old_disable = logging.root.manager.disable
    logging.disable(logging.NOTSET)
    root.addHandler(handler)
    root.setLevel(logging.INFO)
    try:
        yield records
    finally:
        root.removeHandler(handler)
        root.setLevel(old_level)
        logging.disable(old_disable)
