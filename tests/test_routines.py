"""What both routines do alike, step by step, against the table of their
rows: the events of a passing call, every failed check with its traceback
entry, frame and note, exceptions passing through, logging and re-entry."""

import ast
import builtins
import sys

import pytest

import field_test
from field_test import FieldTest
from support import fake, plain, table, tools
from support.fake import WRONG, Call, Field, Raise, Token
from support.marks import each_routine
from support.tools import run


def strict(r, **kwargs):
    """A field whose none_value (runtime) is a Token of its own, so that a
    mix-up with None shows; and the full argument list for it."""
    if "none_value" in r.params:
        kwargs.setdefault("none_value", Token("none"))
    field = Field(r, **kwargs)
    return field, field.args(none="none_value" in r.params)


def false_forms(field):
    # Only plain false values: a form whose truth raises is not asked here.
    return tuple(name for name in ("internal_form", "runtime_form")
                 if any(field.peek(name) is v for v in (None, False, 0)))


class EqResult:
    """A conversion result whose == returns a fixed object."""

    def __init__(self, outcome):
        self.outcome = outcome

    def __eq__(self, other):
        return self.outcome

    __hash__ = None


class Truthiness:
    def __init__(self, value):
        self.value = value

    def __bool__(self):
        if isinstance(self.value, BaseException):
            raise self.value
        return self.value


class BoolError(Exception):
    pass


# ---------------------------------------------------------------- passing calls

PASSING = [(table.SIMPLE, dict(internal_form=f)) for f in
           (fake.InternalItem, (str, fake.InternalItem), None, False, 0)]
PASSING += [(table.RUNTIME, dict(internal_form=i, runtime_form=rf, **none))
            for i, rf in [(fake.InternalItem, fake.RuntimeItem), (None, None),
                          (None, fake.RuntimeItem), (fake.InternalItem, 0),
                          ((bytes, fake.InternalItem), (fake.RuntimeItem,)), (False, 0)]
            for none in ({}, {"none_value": None}, {"none_value": Token("none")})]


def _form_id(form):
    return ("class" if isinstance(form, type) else "tuple" if isinstance(form, tuple)
            else repr(form))


def _passing_id(case):
    r, kwargs = case
    forms = [_form_id(kwargs[k]) for k in ("internal_form", "runtime_form") if k in kwargs]
    if "none_value" in kwargs:
        forms.append("None-passed" if kwargs["none_value"] is None else "own-none")
    return "-".join([r.id] + forms)


@pytest.mark.parametrize("r, kwargs", PASSING, ids=[_passing_id(c) for c in PASSING])
def test_passing_call(r, kwargs, log_records):
    field = Field(r, **kwargs)
    args = field.args(none="none_value" in kwargs)
    assert run(r, field, args) is None
    assert tools.log_view(log_records) == tools.expected_log(r, skip_forms=false_forms(field))
    assert all(rec.args == () for rec in log_records)
    # every fetch, call and item read, with the line current at each
    assert field.lines() == field.model(args)
    assert {who for *_x, who, _line in field.events} == {r.name}


# ---------------------------------------------------------------- failed checks

CHECKS = [(r, line) for r in table.ROUTINES for line in r.checks]
CHECK_IDS = ["%s-%d" % (r.id, line) for r, line in CHECKS]


def wrong_result(r, line):
    """A result that fails the check of `line`: falsy for an identity test
    with None, a list for a pair, WRONG otherwise."""
    node = r.exprs[line]
    right = node.comparators[0] if isinstance(node, ast.Compare) else None
    if isinstance(right, ast.Constant):
        return ""
    if isinstance(right, ast.Tuple):
        return [None, None] if all(isinstance(e, ast.Constant) for e in right.elts) else WRONG
    return WRONG


def round_trip_inner(node):
    """The inner call of a round trip's comparison, or None."""
    if not isinstance(node, ast.Compare) or not isinstance(node.left, ast.Call):
        return None
    arg = node.left.args[0] if node.left.args else None
    arg = arg.value if isinstance(arg, ast.Starred) else arg
    return arg if isinstance(arg, ast.Call) else None


def note_lines(r, field, args, line, result):
    """The lines the note must show under its head for the check of
    `line`, in order: the loop variable, what was judged, what it was held
    against, and what tells the two apart."""
    node = r.exprs[line]
    values = dict(zip(r.params[2:], args))
    env = dict(values)
    if any(row.kind == table.FOR and row.line < line for row in r.rows):
        env["value"] = values["display_values"][-1]
    sample = field.peek_sample(0)

    def value(n):
        if isinstance(n, ast.Attribute):
            return sample if n.attr == "sample" else field.peek(n.attr)
        if isinstance(n, ast.Subscript):
            return value(n.value)[n.slice.value]
        if isinstance(n, ast.Tuple):
            return tuple(value(e) for e in n.elts)
        return ast.literal_eval(n) if isinstance(n, ast.Constant) else env[n.id]

    if isinstance(node, ast.Call):  # isinstance
        item = value(node.args[0])
        return ["%s is %r (type %s)" % (ast.unparse(node.args[0]), item, type(item).__name__),
                "%s is %r" % (ast.unparse(node.args[1]), value(node.args[1]))]
    shown = []
    if "value" in ast.unparse(node.left).replace("_value", ""):
        shown.append("value is %r" % env["value"])
    inner = round_trip_inner(node)
    if inner is not None:
        # the inner call's result first, as the field gave it
        (arg,) = inner.args
        args = tuple(sample) if isinstance(arg, ast.Starred) else (sample,)
        shown.append("%s returned %r" % (ast.unparse(inner), field.answer(inner.func.attr, args)))
    shown.append("%s returned %r" % (ast.unparse(node.left), result))
    right = node.comparators[0]
    if isinstance(right, ast.Constant) and right.value is None:
        shown.append("expected None itself")
    else:
        want = value(right)
        shown.append("%s is %r" % (ast.unparse(right), want))
        if type(result) is list and type(want) is tuple and result == list(want):
            shown.append("types differ: list returned, tuple expected")
    return shown


@pytest.mark.parametrize("r, line", CHECKS, ids=CHECK_IDS)
def test_failed_check(r, line, log_records):
    field, args = strict(r)
    passing = field.model(args, kinds=("call",))
    result = wrong_result(r, line)
    key = field.fail_at(line, result)
    with pytest.raises(AssertionError) as info:
        run(r, field, args)
    exc = info.value
    assert type(exc) is AssertionError and exc.args == () and str(exc) == ""
    assert exc.__context__ is None and exc.__cause__ is None
    last = tools.entries(exc.__traceback__)[-1]
    assert last.tb_frame.f_code is tools.routine(r).__code__
    assert (last.tb_lineno, last.tb_lasti) == (line, -1)
    summary = tools.last_summary(exc)
    assert (summary.filename, summary.name, summary.lineno) == (field_test.__file__, r.name, line)
    assert len(tools.routine_entries(exc, r)) == 1
    assert tools.log_view(log_records) == tools.expected_log(r, before=line)
    # nothing after the failing call ran
    if isinstance(key, tuple):
        upto = [i for i, e in enumerate(passing) if (e[1], e[2]) == key][-1]
        assert field.lines(("call",)) == passing[:upto + 1]
    else:
        assert field.lines(("call",)) == [e for e in passing if e[3] < line]

    # the frame keeps the values its variables had
    frame = last.tb_frame
    assert frame.f_back is None
    want = dict(zip(r.params, (FieldTest, field) + args))
    if any(row.kind == table.FOR and row.line < line for row in r.rows):
        want["value"] = field.values["display_values"][-1]  # failed at the last, or after
    got = dict(frame.f_locals)
    assert set(got) == set(want)
    assert all(got[k] is v for k, v in want.items()), got

    # the note: the check's text, then the values it looked at
    (note,) = exc.__notes__
    head, *body = note.split("\n")
    assert head == "%s, line %d: %s" % (r.name, line, r.checks[line])
    assert all(entry.startswith("  ") for entry in body), body
    assert [entry[2:] for entry in body] == note_lines(r, field, args, line, result)


@pytest.mark.parametrize("r, line", CHECKS, ids=CHECK_IDS)
def test_rendered_source_fails_at_the_same_line(r, line):
    # The Python rendering, run on an equally broken field, must stop at the
    # same assert: the note's text then is the line a reader finds there.
    field, args = strict(r)
    field.fail_at(line, wrong_result(r, line))
    exc = plain.failure(r, field, args)
    assert type(exc) is AssertionError
    assert tools.last_summary(exc).lineno == line


def test_failure_inside_except_block_is_chained():
    field = Field(table.SIMPLE)
    field.fail_at(table.SIMPLE.lines(table.CHECK)[0])
    try:
        raise KeyError("outer")
    except KeyError as exc:
        outer = exc
        with pytest.raises(AssertionError) as info:
            run(table.SIMPLE, field)
    assert info.value.__context__ is outer
    assert info.value.__cause__ is None and info.value.args == ()


def test_notes_do_not_pile_up_across_calls():
    field = Field(table.RUNTIME)
    field.fail_at(table.RUNTIME.lines(table.CHECK)[0])
    notes = []
    for _ in range(2):
        with pytest.raises(AssertionError) as info:
            run(table.RUNTIME, field)
        notes.append(info.value.__notes__)
    assert len(notes[0]) == len(notes[1]) == 1


class EqualsNone:
    """Compares equal to None without being None; notes every comparison."""

    def __init__(self):
        self.compared = []

    def __eq__(self, other):
        self.compared.append(other)
        return other is None

    __hash__ = None


NONE_CHECKS = [(r, line) for r, line in CHECKS if r.checks[line].endswith(" is None")]


@pytest.mark.parametrize("r, line", NONE_CHECKS,
                         ids=["%s-%d" % (r.id, line) for r, line in NONE_CHECKS])
def test_none_checks_use_identity(r, line, log_records):
    lookalike = EqualsNone()
    field = Field(r)
    field.fail_at(line, lookalike)
    with pytest.raises(AssertionError) as info:
        run(r, field)
    assert tools.routine_lines(info.value, r) == [line]
    assert lookalike.compared == []
    assert tools.log_view(log_records) == tools.expected_log(r, before=line)


@each_routine
def test_nan_returned_unchanged_fails_the_first_check_against_it(r, log_records):
    nan = float("nan")
    field = Field(r, internal_value=nan)
    line = [n for n, text in r.checks.items() if text.endswith("== internal_value")][0]
    with pytest.raises(AssertionError) as info:
        run(r, field)
    assert tools.routine_lines(info.value, r) == [line]
    assert tools.log_view(log_records) == tools.expected_log(r, before=line)


class NamedInt(int):
    """An int subclass: compared through its own __eq__, like any class."""

    def __eq__(self, other):
        return True

    __hash__ = int.__hash__


# (expected internal value, what the field returns): ints of one machine word
# and larger ones, strs and floats made afresh, mixed and subclassed types.
# Whether the check holds is what the same comparison gives in Python.
BUILTIN_PAIRS = [
    pytest.param(-5, int("-5"), id="small-int"),
    pytest.param(7, 8, id="small-ints-differ"),
    pytest.param(5, -5, id="ints-differ-in-sign"),
    pytest.param(-(2 ** 40), -int("1099511627776"), id="int-one-word"),
    pytest.param(2 ** 40, 2 ** 40 + 1, id="ints-one-word-differ"),
    pytest.param(10 ** 30, int("1" + "0" * 30), id="big-int"),
    pytest.param(10 ** 30, 10 ** 30 + 1, id="big-ints-differ"),
    pytest.param(0.0, -0.0, id="float-zeros"),
    pytest.param(1.5, 1.25, id="floats-differ"),
    pytest.param("ab" * 20, "".join(["ab"] * 20), id="str"),
    pytest.param("é", "e", id="strs-differ"),
    pytest.param(1, True, id="int-and-bool"),
    pytest.param(1, 1.0, id="int-and-float"),
    pytest.param(3, NamedInt(4), id="int-subclass"),
]


@each_routine
@pytest.mark.parametrize("internal, returned", BUILTIN_PAIRS)
def test_builtin_values_compare_as_in_python(r, internal, returned, log_records):
    field = Field(r, internal_value=internal)
    line = [n for n, text in r.checks.items() if text.endswith("== internal_value")][0]
    field.fail_at(line, returned)
    if returned == internal:
        assert run(r, field) is None
        return
    with pytest.raises(AssertionError) as info:
        run(r, field)
    assert tools.routine_lines(info.value, r) == [line]
    assert tools.log_view(log_records) == tools.expected_log(r, before=line)


def comparison_sites(r):
    """A plain comparison, one in a loop, one with a pair and the round trips."""
    eq = [n for n, text in r.checks.items() if " == " in text]
    picks = [eq[0]]
    picks += [n for n in eq if r.row[n].depth and r.branch_of(n) is None][:1]
    picks += [n for n in eq if isinstance(r.exprs[n].comparators[0], ast.Tuple)][:1]
    picks += [n for n in eq if "field.sample" in r.checks[n]]
    return picks


OUTCOMES = [
    pytest.param(lambda: Truthiness(True), None, id="truthy"),
    pytest.param(lambda: Truthiness(False), AssertionError, id="falsy"),
    pytest.param(lambda: 1, None, id="one"),
    pytest.param(lambda: [], AssertionError, id="empty-list"),
    pytest.param(lambda: NotImplemented, AssertionError, id="not-implemented"),
    pytest.param(lambda: Truthiness(BoolError("truth")), BoolError, id="bool-raises"),
]
SITES = [(r, line) for r in table.ROUTINES for line in comparison_sites(r)]


@pytest.mark.parametrize("r, line", SITES, ids=["%s-%d" % (r.id, n) for r, n in SITES])
@pytest.mark.parametrize("make_outcome, raises", OUTCOMES)
def test_comparison_outcome_truth(r, line, make_outcome, raises, log_records):
    field = Field(r)
    field.fail_at(line, EqResult(make_outcome()), which=0 if r.row[line].depth else -1)
    if raises is None:
        assert run(r, field) is None
        assert tools.log_view(log_records) == tools.expected_log(r)
        return
    with pytest.raises(raises) as info:
        run(r, field)
    assert tools.routine_lines(info.value, r) == [line]
    if raises is BoolError:
        assert str(info.value) == "truth"
    assert tools.log_view(log_records) == tools.expected_log(r, before=line)


# ---------------------------------------------------------------- exceptions pass through

def call_rows(r):
    """Lines of the rows that call a member."""
    return [row.line for row in r.rows if row.kind in (table.CALL, table.CHECK)
            and "field." in row.text and not row.text.startswith("isinstance")]


RAISING_CALLS = [(r, line) for r in table.ROUTINES for line in call_rows(r)]


@pytest.mark.parametrize("r, line", RAISING_CALLS,
                         ids=["%s-%d" % (r.id, n) for r, n in RAISING_CALLS])
def test_member_exception_passes_through(r, line, log_records):
    raised = fake.FieldError("from the field")
    field = Field(r)
    field.fail_at(line, Raise(raised), which=0)   # a round trip's inner call too
    with pytest.raises(fake.FieldError) as info:
        run(r, field)
    exc = info.value
    assert exc is raised and exc.args == ("from the field",)
    assert not hasattr(exc, "__notes__")
    found = tools.entries(exc.__traceback__)
    mine = [i for i, tb in enumerate(found) if tb.tb_frame.f_code is tools.routine(r).__code__]
    assert len(mine) == 1
    assert (found[mine[0]].tb_lineno, found[mine[0]].tb_lasti) == (line, -1)
    # the field's own entries follow the routine's
    assert found[mine[0] + 1].tb_frame.f_code.co_filename == fake.__file__
    assert tools.log_view(log_records) == tools.expected_log(r, before=line)


def read_cases(r):
    """Data reads that raise: (field kwargs, line the exception reports)."""
    cases = []
    for row in r.rows:
        if row.kind == table.IF:
            form = row.text.split(".")[1]
            others = {"internal_form": None} if form == "runtime_form" else {}
            cases.append((lambda e, form=form, o=others: dict(o, **{form: Truthiness(e)}),
                          row.line, "truth-" + form))
            cases.append((lambda e, form=form: dict(raise_on_read={form: e}), row.line,
                          "read-" + form))
    first_sample = [row.line for row in r.rows if "field.sample" in row.text][0]
    cases.append((lambda e: dict(raise_on_read={"sample": e}), first_sample, "read-sample"))
    return cases


READS = [(r, make, line) for r in table.ROUTINES for make, line, _ in read_cases(r)]
READ_IDS = ["%s-%s" % (r.id, label) for r in table.ROUTINES for _, _, label in read_cases(r)]


@pytest.mark.parametrize("r, make, line", READS, ids=READ_IDS)
def test_read_exception_passes_through(r, make, line, log_records):
    raised = fake.FieldError("from the field")
    field = Field(r, **make(raised))
    with pytest.raises(fake.FieldError) as info:
        run(r, field)
    assert info.value is raised and not hasattr(raised, "__notes__")
    assert tools.routine_lines(raised, r) == [line]
    assert tools.log_view(log_records) == tools.expected_log(
        r, before=line, skip_forms=false_forms(field))


@each_routine
def test_missing_member_raises_attribute_error_at_its_row(r, log_records):
    line = call_rows(r)[3]
    member = r.exprs[line].left.func.attr
    field = Field(r, missing={member})
    with pytest.raises(AttributeError) as info:
        run(r, field)
    assert tools.routine_lines(info.value, r) == [line]
    assert tools.log_view(log_records) == tools.expected_log(r, before=line)


# ---------------------------------------------------------------- logging

@each_routine
@pytest.mark.parametrize("where", ["module", "builtins"])
def test_logging_replacement_receives_each_message(r, where, monkeypatch, log_records):
    """A replacement for `logging`, as the module attribute or as a builtin,
    receives every message as one positional str, and logging gets none."""
    recorder = tools.LogRecorder()
    if where == "module":
        monkeypatch.setattr(field_test, "logging", recorder)
    else:
        monkeypatch.delattr(field_test, "logging")
        monkeypatch.setattr(builtins, "logging", recorder, raising=False)
    assert run(r, Field(r)) is None
    assert recorder.calls == [((m,), {}) for _, m in r.log_steps()]
    assert all(type(args[0]) is str for args, _ in recorder.calls)
    assert log_records == []


@each_routine
def test_logging_is_looked_up_at_every_step(r, monkeypatch):
    first, second, third = tools.LogRecorder(), tools.LogRecorder(), tools.LogRecorder()
    monkeypatch.setattr(field_test, "logging", first)
    rows = call_rows(r)
    a, b = rows[1], rows[4]
    field = Field(r)
    key_a = field.fail_at(a, None)
    key_b = field.fail_at(b, None)

    def rebind_module(*args):
        field_test.logging = second
        return field.answer(*key_a)

    def rebind_info(*args):
        second.info = third.info
        return field.answer(*key_b)

    field.fail_args[key_a], field.fail_args[key_b] = Call(rebind_module), Call(rebind_info)
    assert run(r, field) is None
    steps = r.log_steps()
    assert first.messages == [m for n, m in steps if n < a]
    assert second.messages == [m for n, m in steps if a < n < b]
    assert third.messages == [m for n, m in steps if n > b]


@each_routine
def test_missing_logging_fails_at_the_first_log_step(r, monkeypatch, log_records):
    assert not hasattr(builtins, "logging")
    monkeypatch.delattr(field_test, "logging")
    field = Field(r)
    first_log = r.lines(table.LOG)[0]
    with pytest.raises(NameError) as info:
        run(r, field)
    # the interpreter's own message for a global found nowhere
    assert str(info.value) == plain.message(r, Field(r), without=("logging",))
    assert tools.routine_lines(info.value, r) == [first_log]
    assert field.lines() == [e for e in field.model() if e[3] < first_log]
    assert log_records == []


@each_routine
def test_logging_info_error_passes_through(r, monkeypatch):
    raised = RuntimeError("info")
    monkeypatch.setattr(field_test, "logging", tools.LogRecorder(fail_at=3, exc=raised))
    field = Field(r)
    third = r.lines(table.LOG)[2]
    with pytest.raises(RuntimeError) as info:
        run(r, field)
    assert info.value is raised and not hasattr(raised, "__notes__")
    assert tools.routine_lines(raised, r) == [third]
    assert field.lines(("call",)) == [e for e in field.model(kinds=("call",)) if e[3] < third]


# ---------------------------------------------------------------- re-entry

@each_routine
def test_nested_call_from_field_method(r, log_records):
    fail_line = r.lines(table.CHECK)[0]
    inner_fails = Field(r)
    inner_fails.fail_at(fail_line)
    inner = Field(r)
    outer = Field(r)
    nest_line = call_rows(r)[6]
    key = outer.fail_at(nest_line, None)
    caught = []

    def nested(*args):
        try:
            run(r, inner_fails)
        except AssertionError as exc:
            caught.append(exc)
        run(r, inner)
        # the outer call's frame is current again
        f = sys._getframe(1)
        while f.f_code.co_name != r.name:
            f = f.f_back
        caught.append((f.f_code.co_name, f.f_lineno))
        return outer.answer(*key)

    outer.fail_args[key] = Call(nested)
    assert run(r, outer) is None
    exc, outer_line = caught
    assert outer_line == (r.name, nest_line)
    assert tools.routine_lines(exc, r) == [fail_line]
    assert inner.lines() == inner.model()
    assert outer.lines() == outer.model()
    full = tools.expected_log(r)
    assert tools.log_view(log_records) == (
        tools.expected_log(r, before=nest_line) + tools.expected_log(r, before=fail_line)
        + full + [e for e in full if e[2] > nest_line])


# ---------------------------------------------------------------- optimisation

@pytest.mark.parametrize("flag", ["-O", "-OO"])
def test_checks_survive_optimisation(flag):
    cases = [(r.name, line) for r in table.ROUTINES
             for line in (r.lines(table.CHECK)[0], r.lines(table.CHECK)[-2])]
    out = tools.run_python("""
        import json, sys
        from field_test import FieldTest
        from support import table, tools
        from support.fake import Field
        lines = []
        for name, line in %r:
            r = table.BY_NAME[name]
            field = Field(r)
            field.fail_at(line)
            try:
                getattr(FieldTest, name)(field, *field.args())
            except AssertionError as exc:
                lines.append(tools.routine_lines(exc, r))
            else:
                lines.append(None)
        print(json.dumps({"optimize": sys.flags.optimize, "lines": lines}))
    """ % cases, flag)
    assert out == {"optimize": len(flag) - 1, "lines": [[line] for _, line in cases]}
