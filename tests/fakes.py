"""Table-driven field objects for the check routines.

A fake answers every call from a table built out of the sample values it was
given, so by default it passes every check.  It can be told to misbehave at a
single call (keyed by the call's arguments or by the n-th call of a member),
and it records every call, every member fetch and every read of the data
attributes together with the caller's function name and current line, which
is how the tests see the routine's frame.
"""

import builtins
import sys
import traceback

METHODS = (
    "validate", "to_db", "from_db", "to_display", "from_display",
    "guess_value", "get_value", "from_runtime",
)
DATA = ("sample", "internal_form", "runtime_form")
_MEMBERS = frozenset(METHODS + DATA)


class _Marker:
    def __init__(self, name):
        self._name = name

    def __repr__(self):
        return self._name


#: A result that equals nothing but itself.
WRONG = _Marker("WRONG")


class Raise:
    """Override: raise ``exc`` instead of returning."""

    def __init__(self, exc):
        self.exc = exc


class Call:
    """Override: return ``fn(*args)``."""

    def __init__(self, fn):
        self.fn = fn


class Wrapped:
    """Intermediate form of a sample value on its round trip."""

    def __init__(self, tag, payload):
        self.tag = tag
        self.payload = payload

    def __eq__(self, other):
        if type(other) is not Wrapped:
            return NotImplemented
        return self.tag == other.tag and self.payload == other.payload

    __hash__ = None

    def __repr__(self):
        return f"Wrapped({self.tag!r}, {self.payload!r})"


class BoolError(Exception):
    pass


class Truthiness:
    """Comparison result with its own truth value."""

    def __init__(self, value):
        self.value = value

    def __bool__(self):
        if isinstance(self.value, BaseException):
            raise self.value
        return self.value

    def __repr__(self):
        return f"Truthiness({self.value!r})"


class EqResult:
    """A conversion result whose ``==`` returns a fixed object."""

    def __init__(self, outcome):
        self.outcome = outcome

    def __eq__(self, other):
        return self.outcome

    __hash__ = None

    def __repr__(self):
        return f"EqResult({self.outcome!r})"


class AlwaysEqual:
    def __eq__(self, other):
        return True

    __hash__ = None


class EqualsNone:
    """Compares equal to None without being None; logs every comparison."""

    def __init__(self):
        self.compared = []

    def __eq__(self, other):
        self.compared.append(other)
        return other is None

    __hash__ = None


class RecordingPair(tuple):
    """A tuple that logs item access (``sample[0]``) into ``sink``."""

    sink = None

    def __getitem__(self, index):
        if self.sink is not None:
            f = sys._getframe(1)
            self.sink.append(("item", index, None, f.f_code.co_name, f.f_lineno))
        return tuple.__getitem__(self, index)


class LogRecorder:
    """Stand-in for the ``logging`` module: records what ``info`` receives."""

    def __init__(self, fail_at=None, exc=None):
        self.calls = []
        self._fail_at = fail_at
        self._exc = exc

    def info(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        if self._fail_at is not None and len(self.calls) == self._fail_at:
            raise self._exc


def _same(a, b):
    # The type test first keeps the fake from consulting odd equality methods.
    return a is b or (type(a) is type(b) and a == b)


def _args_match(a, b):
    return len(a) == len(b) and all(_same(x, y) for x, y in zip(a, b))


class UnexpectedCall(LookupError):
    pass


def _make_method(owner, name):
    def method(self, *args):
        return self._call(name, args, sys._getframe(1))

    method.__name__ = name
    method.__qualname__ = f"{owner}.{name}"
    return method


_NOTHING = _Marker("NOTHING")


class _FakeField:
    # Runtime fields receive the sample's items unpacked; simple fields get it whole.
    UNPACK = False

    def __init_subclass__(cls, **kwargs):
        super().__init_subclass__(**kwargs)
        for name in METHODS:
            setattr(cls, name, _make_method(cls.__qualname__, name))

    def __init__(self, table, *, sample, internal_form, runtime_form=None,
                 sample_reads=None, fail=None, raise_on_read=None, missing=()):
        self.table = table
        self.fail = dict(fail or {})
        self.raise_on_read = dict(raise_on_read or {})
        self.missing = frozenset(missing)
        self.calls = []
        self.reads = []
        self.events = []
        self.counts = {}
        self.handed_out = []
        self._sample = sample
        self._sample_reads = list(sample_reads) if sample_reads is not None else None
        self._forms = {"internal_form": internal_form, "runtime_form": runtime_form}
        if isinstance(sample, RecordingPair):
            sample.sink = self.events

    def __getattribute__(self, name):
        if name in _MEMBERS:
            get = object.__getattribute__
            f = sys._getframe(1)
            get(self, "events").append(("get", name, None, f.f_code.co_name, f.f_lineno))
            if name in get(self, "missing"):
                raise AttributeError(f"{type(self).__name__!r} object has no attribute {name!r}")
            if name in DATA:
                get(self, "reads").append(name)
                exc = get(self, "raise_on_read").get(name)
                if exc is not None:
                    raise exc
                return get(self, "_read")(name)
        return object.__getattribute__(self, name)

    def _read(self, name):
        if name != "sample":
            return self._forms[name]
        if self._sample_reads is not None:
            n = len(self.handed_out)
            value = self._sample_reads[min(n, len(self._sample_reads) - 1)]
        elif callable(self._sample):
            value = self._sample()
        else:
            value = self._sample
        self.handed_out.append(value)
        return value

    def calls_of(self, member):
        return [args for m, args in self.calls if m == member]

    def lines(self, kinds=("call", "get", "item")):
        """(kind, name, args, line) for events made by a routine frame."""
        return [(k, n, a, line) for k, n, a, who, line in self.events
                if k in kinds and who.endswith("field_test")]

    def _call(self, member, args, caller):
        self.calls.append((member, args))
        self.events.append(("call", member, args, caller.f_code.co_name, caller.f_lineno))
        n = self.counts[member] = self.counts.get(member, 0) + 1
        result = self._override(member, args, n)
        if result is _NOTHING:
            result = self._sample_trip(member, args)
        if result is _NOTHING:
            for m, a, r in self.table:
                if m == member and _args_match(a, args):
                    result = r
                    break
            else:
                raise UnexpectedCall(f"{member}{args!r}")
        if isinstance(result, Raise):
            raise result.exc
        if isinstance(result, Call):
            return result.fn(*args)
        return result

    def _override(self, member, args, n):
        for (m, key), value in self.fail.items():
            if m != member:
                continue
            if (key == n) if isinstance(key, int) else _args_match(key, args):
                return value
        return _NOTHING

    def _is_sample(self, args):
        for s in self.handed_out:
            if not self.UNPACK:
                if len(args) == 1 and args[0] is s:
                    return True
                continue
            try:
                items = tuple(iter(s))
            except TypeError:
                continue
            if len(items) == len(args) and all(a is b for a, b in zip(args, items)):
                return True
        return False

    def _sample_trip(self, member, args):
        # Round trip of the sample: to_* wraps what it gets, from_* unwraps.
        if member in ("to_db", "to_display") and self._is_sample(args):
            if not self.UNPACK:
                return Wrapped(member, args[0])
            if member == "to_db":
                return Wrapped("to_db", args)
            return (Wrapped("to_display", args), Wrapped("detail", args))
        if args and type(args[0]) is Wrapped:
            w = args[0]
            if member == "from_db" and w.tag == "to_db" and len(args) == 1:
                return w.payload[0] if self.UNPACK else w.payload
            if member == "from_display" and w.tag == "to_display":
                if not self.UNPACK:
                    return w.payload if len(args) == 1 else _NOTHING
                if len(args) == 2 and type(args[1]) is Wrapped and args[1].tag == "detail":
                    items = w.payload
                    return list(items) if isinstance(self.handed_out[0], list) else tuple(items)
        return _NOTHING


class SimpleFake(_FakeField):
    """Field for ``simple_field_test`` with db "D", internal "I", displays "a", "b"."""

    def __init__(self, db="D", internal="I", display=("a", "b"), *,
                 sample=5, internal_form=int, **kwargs):
        table = [("validate", (None,), None),
                 ("to_db", (internal,), db),
                 ("from_db", (db,), internal)]
        for v in display:
            table += [("from_display", (v,), internal), ("to_display", (v,), v)]
        table += [("to_display", (internal,), display[0] if display else WRONG),
                  ("guess_value", (internal,), internal),
                  ("to_db", (db,), db),
                  ("from_db", (internal,), internal),
                  ("from_display", (internal,), internal)]
        table += [(m, (None,), None)
                  for m in ("to_db", "from_db", "get_value", "from_display", "to_display")]
        super().__init__(table, sample=sample, internal_form=internal_form, **kwargs)


class RuntimeFake(_FakeField):
    """Field for ``runtime_field_test``; values db "D", internal "I",
    runtime "R", display "V", detail "T" and the given ``none``."""

    UNPACK = True

    def __init__(self, db="D", internal="I", runtime="R", display="V", detail="T",
                 none=None, *, sample=_NOTHING, internal_form=int, runtime_form=str,
                 **kwargs):
        d, i, r, v, t, n = db, internal, runtime, display, detail, none
        table = [
            ("from_db", (d,), i),
            ("to_db", (i,), d),
            ("to_display", (i,), (v, n)),
            ("get_value", (i,), (i, r)),
            ("from_display", (v, t), (i, r)),
            ("from_runtime", (r,), i),
            ("from_display", (v, n), (i, n)),
            ("guess_value", (i,), (i, n)),
            ("guess_value", (v,), (i, n)),
            ("guess_value", (t,), (i, r)),
            ("from_db", (i,), i),
            ("to_db", (d,), d),
            ("to_display", (v,), (v, n)),
            ("to_display", (v, t), (v, t)),
            ("get_value", (i, r), (i, r)),
            ("from_display", (i, r), (i, r)),
            ("from_display", (i,), (i, n)),
            ("to_db", (None,), None),
            ("from_db", (None,), None),
            ("get_value", (None,), (None, None)),
            ("from_display", (None,), (None, None)),
            ("to_display", (None,), (None, None)),
        ]
        if sample is _NOTHING:
            sample = RecordingPair((7, "seven"))
        super().__init__(table, sample=sample, internal_form=internal_form,
                         runtime_form=runtime_form, **kwargs)


def routine_entries(exc, name):
    """Traceback entries (FrameSummary) of ``exc`` that belong to routine ``name``."""
    import field_test
    return [e for e in traceback.extract_tb(exc.__traceback__)
            if e.name == name and e.filename == field_test.__file__]


def last_frame(exc):
    tb = exc.__traceback__
    while tb.tb_next is not None:
        tb = tb.tb_next
    return tb.tb_frame


def log_lines(records):
    """What the tests compare: message, function name, line and path of each record."""
    return [(r.getMessage(), r.funcName, r.lineno, r.pathname) for r in records]


def check_logging_replacement(where, monkeypatch, log_records, run_passing, messages):
    """A replacement for `logging`, as the module attribute or as a builtin,
    receives every message as one positional str, and logging gets none."""
    import field_test
    recorder = LogRecorder()
    if where == "module":
        monkeypatch.setattr(field_test, "logging", recorder)
    else:
        monkeypatch.delattr(field_test, "logging")
        monkeypatch.setattr(builtins, "logging", recorder, raising=False)
    assert run_passing() is None
    assert recorder.calls == [((m,), {}) for m in messages]
    assert all(type(args[0]) is str for args, _ in recorder.calls)
    assert log_records == []
