"""The fake field: one class for both routines and every test.

A ``Field`` answers every member call from answers worked out of the
routine's rows (support.table), so by default it passes every check. It can
be told to misbehave at one call, keyed by ``(member, args)`` or by
``(member, n)`` for the n-th call of a member: return a given value,
``Raise(exc)`` or ``Call(fn)``. With ``record=True`` (the default) it notes
every call, member fetch, data read and item read of the sample, with the
calling frame's function name and current line.

With ``record=False`` and nothing to misbehave, a passing call allocates
nothing in the field: values are Tokens made in advance and answers are
looked up, never built. The allocation and reference tests rely on that.
"""

import ast
import sys

from support import table

METHODS = ("validate", "to_db", "from_db", "to_display", "from_display",
           "guess_value", "get_value", "from_runtime")
DATA = ("sample", "internal_form", "runtime_form")
_MEMBERS = frozenset(METHODS + DATA)


class Token:
    """A value that equals only itself and that nothing else refers to."""

    __slots__ = ("label",)

    def __init__(self, label):
        self.label = label

    def __repr__(self):
        return "<%s>" % self.label


class InternalItem(Token):
    """Class of the sample's internal value (the default internal_form)."""

    __slots__ = ()


class RuntimeItem(Token):
    """Class of the sample's runtime value (the default runtime_form)."""

    __slots__ = ()


#: A result that equals nothing but itself.
WRONG = Token("WRONG")


class FieldError(Exception):
    """What a field told to fail raises."""


class Raise:
    """Outcome: raise ``exc`` (a class makes a new instance each time)."""

    def __init__(self, exc):
        self.exc = exc


class Call:
    """Outcome: return ``fn(*args)``."""

    def __init__(self, fn):
        self.fn = fn


class UnexpectedCall(LookupError):
    """The field was called with arguments no step of the routine uses."""


class RecordingPair(tuple):
    """A tuple sample that notes item reads (``field.sample[0]``)."""

    sink = None

    def __getitem__(self, index):
        if self.sink is not None:
            f = sys._getframe(1)
            self.sink.append(("item", index, None, f.f_code.co_name, f.f_lineno))
        return tuple.__getitem__(self, index)


_NOTHING = Token("nothing")


def _same(a, b):
    # The type test first keeps the fake from consulting odd equality methods.
    return a is b or (type(a) is type(b) and a == b)


def _args_match(a, b):
    return len(a) == len(b) and all(_same(x, y) for x, y in zip(a, b))


def _outcome(outcome, args):
    if isinstance(outcome, Raise):
        raise outcome.exc
    if isinstance(outcome, Call):
        return outcome.fn(*args)
    return outcome


def _member(name):
    def member(self, *args):
        fail = self._fail
        if fail is not None:
            if fail is True:  # recording, hooks or counting: the full path
                return self._watched_call(name, args)
            try:
                outcome = fail.get((name, args), _NOTHING)
            except TypeError:
                outcome = _NOTHING
            if outcome is not _NOTHING:
                return _outcome(outcome, args)
        try:
            return self._answers[name, args]
        except (KeyError, TypeError):
            return self.answer(name, args)

    member.__name__ = name
    member.__qualname__ = "Field." + name
    return member


def default_values(routine):
    """The call's values for a field of `routine`, by parameter name."""
    values = {p: Token(p.replace("_value", "")) for p in routine.params[2:]}
    if "display_values" in values:
        values["display_values"] = [Token("display0"), Token("display1")]
    if "none_value" in values:
        values["none_value"] = None
    return values


def default_sample(routine):
    if routine is table.SIMPLE:
        return InternalItem("sample")
    return (InternalItem("sample0"), RuntimeItem("sample1"))


class Field:
    """A field for `routine` (table.SIMPLE or table.RUNTIME).

    Values are given by parameter name (db_value=..., display_values=...);
    the rest default to Tokens. ``sample_reads`` hands out one sample per
    read (the last one again once used up); ``members`` puts callables in
    place of members, ``builtin_members`` makes the named one-argument
    members a C-level ``dict.get`` over their answers; ``hooks`` maps a
    member to ``fn(field, args, calling_frame)``, run before it answers;
    ``missing`` members raise AttributeError; ``raise_on_read`` maps a data
    attribute to the exception its read raises."""

    def __init__(self, routine, *, sample=_NOTHING, internal_form=_NOTHING,
                 runtime_form=_NOTHING, sample_reads=None, fail=None, hooks=None,
                 missing=(), raise_on_read=None, members=None, builtin_members=(),
                 record=True, **values):
        self.routine = routine
        self.values = default_values(routine)
        unknown = set(values) - set(self.values)
        if unknown:
            raise TypeError("no such values: %s" % sorted(unknown))
        self.values.update(values)
        if sample is _NOTHING:
            sample = default_sample(routine)
        if internal_form is _NOTHING:
            internal_form = InternalItem
        if runtime_form is _NOTHING:
            runtime_form = RuntimeItem
        self._samples = list(sample_reads) if sample_reads is not None else None
        self._sample = sample
        self._forms = {"internal_form": internal_form, "runtime_form": runtime_form}
        self.fail_args, self.fail_nth = {}, {}
        for (member, key), outcome in (fail or {}).items():
            (self.fail_nth if isinstance(key, int) else self.fail_args)[member, key] = outcome
        self.hooks = dict(hooks or {})
        self.missing = frozenset(missing)
        self.raise_on_read = dict(raise_on_read or {})
        self.record = record or bool(missing or raise_on_read or sample_reads is not None
                                     or callable(sample))
        # None: answer; a dict: answer unless (member, args) is in it; True: _watched_call
        self._fail = True if (self.record or self.fail_nth or self.hooks) else (
            self.fail_args or None)
        self.calls, self.reads, self.events, self.counts = [], [], [], {}
        self.handed_out = []
        self._answers, self._unhashable = {}, []
        for s in (self._samples or [sample if not callable(sample) else sample()]):
            self._solve(s)
        if self.record:
            if type(sample) is tuple:
                sample = self._sample = RecordingPair(sample)
            if isinstance(sample, RecordingPair):
                sample.sink = self.events
            self.__class__ = _Recording
        else:
            self.sample = sample
            self.internal_form = internal_form
            self.runtime_form = runtime_form
        for name, fn in (members or {}).items():
            self.__dict__[name] = fn
        for name in builtin_members:
            self.__dict__[name] = {args[0]: result for (m, args), result in self._answers.items()
                                   if m == name and len(args) == 1}.get

    # -- what the tests use ---------------------------------------------------

    def args(self, none=False):
        """The call's arguments after the field; with none_value if `none`."""
        names = self.routine.required + (("none_value",) if none else ())
        return tuple(self.values[p] for p in names)

    def returned(self):
        """Every object the field hands out on a passing call."""
        out = [v for v in self.values.values() if v is not None]
        for result in list(self._answers.values()) + [self._sample]:
            out.append(result)
            if isinstance(result, (tuple, list)):
                out.extend(result)
        return [o for o in out if o is not None]

    def calls_of(self, member):
        return [args for m, args in self.calls if m == member]

    def lines(self, kinds=("call", "get", "item")):
        """(kind, name, args, line) of the events a routine frame made."""
        return [(k, n, a, line) for k, n, a, who, line in self.events
                if k in kinds and who == self.routine.name]

    def model(self, args=None, kinds=("call", "get", "item")):
        """What lines() gives after a passing call with `args`."""
        return [(e.kind, e.name, e.args, e.line) for e in self.routine.model(self, args)
                if e.kind in kinds]

    def fail_at(self, line, outcome=WRONG, which=-1):
        """Makes the check of row `line` fail: its call (the last one of the
        row, or `which`) gives `outcome`; an instance check gets a class
        its value is not of. Returns the (member, args) it keyed, or the
        form it replaced."""
        node = self.routine.exprs[line]
        if isinstance(node, ast.Call) and isinstance(node.func, ast.Name):  # isinstance
            form = node.args[1].attr
            self._forms[form] = str
            if not self.record:
                self.__dict__[form] = str
            return form
        event = [e for e in self.routine.model(self) if e.kind == "call" and e.row == line][which]
        self.fail_args[event.name, event.args] = outcome
        if self._fail is not True:
            self._fail = self.fail_args
        return event.name, event.args

    # -- answers ----------------------------------------------------------------

    def answer(self, member, args):
        """What the field answers on a passing call, without side effects."""
        try:
            return self._answers[member, args]
        except KeyError:
            pass
        except TypeError:
            for m, a, result in self._unhashable:
                if m == member and _args_match(a, args):
                    return result
        raise UnexpectedCall("%s%r" % (member, args))

    def peek(self, name):
        return self._forms[name]

    def peek_sample(self, n):
        if self._samples is not None:
            return self._samples[min(n, len(self._samples) - 1)]
        return self._sample() if callable(self._sample) else self._sample

    def _set(self, member, args, result):
        try:
            self._answers.setdefault((member, args), result)
        except TypeError:
            self._unhashable.append((member, args, result))

    def _solve(self, sample):
        """Works out, row by row, the answers that make every check hold."""
        env = dict(self.values)
        env["field.sample"] = sample
        rows = self.routine.rows
        for i, row in enumerate(rows):
            node = self.routine.exprs.get(row.line)
            if row.kind == table.CALL:
                self._produce(node, None, env)
            elif row.kind == table.CHECK and isinstance(node, ast.Compare):
                loop = rows[i - 1] if row.depth and rows[i - 1].kind == table.FOR else None
                # each distinct value once: a loop field has millions of one value
                items = {id(v): v for v in env[loop.text.split()[2]]} if loop else {0: None}
                for item in items.values():
                    env["value"] = item
                    self._check(node, env)

    def _check(self, node, env):
        expected = self._value(node.comparators[0], env)
        if isinstance(node.ops[0], ast.In):
            arg = self._value(node.left.args[0], env)
            want = arg if arg in expected else (expected[0] if expected else WRONG)
        else:  # == and "is None"
            want = expected
        self._produce(node.left, want, env)

    def _args(self, call, env):
        args = []
        for a in call.args:
            if isinstance(a, ast.Starred):
                args.extend(self._value(a.value, env))
            else:
                args.append(self._value(a, env))
        return tuple(args)

    def _produce(self, call, want, env):
        """Makes `call` answer `want`; a nested call answers new Tokens (as
        many as it gets arguments when its result is unpacked)."""
        args = []
        for a in call.args:
            star = isinstance(a, ast.Starred)
            node = a.value if star else a
            if isinstance(node, ast.Call):
                label = "%s of %r" % (node.func.attr, env["field.sample"])
                if star:
                    count = len(self._args(node, env))
                    value = tuple(Token("%s[%d]" % (label, k)) for k in range(count))
                else:
                    value = Token(label)
                self._produce(node, value, env)
            else:
                value = self._value(node, env)
            if star:
                args.extend(value)
            else:
                args.append(value)
        self._set(call.func.attr, tuple(args), want)

    def _value(self, node, env):
        if isinstance(node, ast.Constant):
            return node.value
        if isinstance(node, ast.Name):
            return env[node.id]
        if isinstance(node, ast.Tuple):
            return tuple(self._value(e, env) for e in node.elts)
        if isinstance(node, ast.Attribute):
            return env["field.sample"]
        if isinstance(node, ast.Subscript):
            return self._value(node.value, env)[node.slice.value]
        raise TypeError(ast.dump(node))

    # -- the watched path ---------------------------------------------------------

    def _watched_call(self, member, args):
        caller = sys._getframe(2) if (self.record or self.hooks) else None
        if self.record:
            self.calls.append((member, args))
            self.events.append(("call", member, args, caller.f_code.co_name, caller.f_lineno))
        outcome = _NOTHING
        if self.fail_nth:
            n = self.counts[member] = self.counts.get(member, 0) + 1
            outcome = self.fail_nth.get((member, n), _NOTHING)
        if outcome is _NOTHING and self.fail_args:
            try:
                outcome = self.fail_args.get((member, args), _NOTHING)
            except TypeError:
                pass
        hook = self.hooks.get(member)
        if hook is not None:
            hook(self, args, caller)
        if outcome is _NOTHING:
            return self.answer(member, args)
        return _outcome(outcome, args)


for _name in METHODS:
    setattr(Field, _name, _member(_name))


class _Recording(Field):
    """A recording Field: data attributes and member fetches go through
    here, so that each is noted with the caller's line."""

    def __getattribute__(self, name):
        if name in _MEMBERS:
            get = object.__getattribute__
            f = sys._getframe(1)
            get(self, "events").append(("get", name, None, f.f_code.co_name, f.f_lineno))
            if name in get(self, "missing"):
                raise AttributeError("'Field' object has no attribute %r" % name)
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
        value = self.peek_sample(len(self.handed_out))
        self.handed_out.append(value)
        return value


# -- thin configurations ---------------------------------------------------------

def loop_field(length):
    """A quiet simple field for `length` display values whose loop members
    are C callables (dict.get), so that a loop pass runs no Python code and
    only the routine's own servicing between passes lets signals, other
    threads and asynchronous exceptions in."""
    value = Token("internal")
    field = Field(table.SIMPLE, record=False, internal_value=value, display_values=[value],
                  builtin_members=("from_display", "to_display"))
    # every element the same: the answers for one are the answers for all
    field.values["display_values"] = [value] * length
    return field


def long_sample_field(extra=8):
    """A quiet runtime field whose sample has `extra` items beyond the two
    the checks look at: the round trips pass many unpacked arguments."""
    sample = default_sample(table.RUNTIME)
    return Field(table.RUNTIME, record=False,
                 sample=sample + tuple(Token("extra%d" % k) for k in range(extra)))


def list_sample_field():
    """A quiet runtime field whose sample is a list."""
    return Field(table.RUNTIME, record=False, sample=list(default_sample(table.RUNTIME)))
