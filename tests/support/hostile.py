"""Objects whose special methods raise, as a field may hand them to the
routines or to the note of a failed check."""


class ReprRaises:
    """repr() raises `exc`, the very same instance at every call: what
    becomes of that exception can be followed by identity. Each raise adds
    to its traceback, so where reference counts are checked use
    ReprRaisesFresh."""

    def __init__(self, exc):
        self.exc = exc

    def __repr__(self):
        raise self.exc


class ReprRaisesFresh:
    """repr() raises a new exception made by `make()` at every call (an
    exception class will do): one instance raised again would keep the
    earlier tracebacks, and their frames, alive."""

    def __init__(self, make):
        self.make = make

    def __repr__(self):
        raise self.make()


class EqRaises:
    """== raises a new exception made by `make()`; unhashable, like any
    class that defines __eq__ alone."""

    def __init__(self, make):
        self.make = make

    def __eq__(self, other):
        raise self.make()

    __hash__ = None
