"""Both routines called from many threads at once while other threads change
what the calls read: the field classes, the fields' own dictionaries, the
module's `logging` global and the routines' own attributes. With the GIL off
(a free-threaded build) this is where a cache read half-refilled, a frame
taken by two calls or a value freed under a reader would show; with the GIL
on it checks the same outcomes under the interpreter's fastest switching.

Every outcome must be one that some serial order of the same calls and
changes gives. A change that alters nothing must leave every call exactly
as it is alone: passing, with its own log records and nothing else.

FIELD_TEST_STRESS_SECONDS sets how long each case runs (default 2)."""

import collections
import re
import logging
import os
import sys
import threading
import time
import types

import pytest

import field_test
from field_test import FieldTest
from support import fake, table, tools

CALLERS = 6
SECONDS = float(os.environ.get("FIELD_TEST_STRESS_SECONDS", "2"))


def routine_object(r):
    return FieldTest.__dict__[r.name].__func__


def call(field, r):
    return getattr(FieldTest, r.name)(field, *field.args())


class Stress:
    """Callers and changers, run side by side until the time is up; each
    caller tallies its calls' outcomes by routine."""

    def __init__(self):
        self.stop = threading.Event()
        self.errors = []  # anything a thread did not expect: the test fails
        self.outcomes = collections.Counter()  # (routine, outcome)
        self.lock = threading.Lock()

    def caller(self, shared, barrier):
        own = [self.variant_field(r) for r in table.ROUTINES]
        seen = collections.Counter()
        try:
            barrier.wait()
            while not self.stop.is_set():
                for field in (shared[0], own[0], shared[1], own[1]):
                    r = field.routine
                    try:
                        result = call(field, r)
                        seen[r.name, "passed" if result is None else repr(result)] += 1
                    except TypeError as e:
                        seen[r.name, "TypeError: %s" % e] += 1
        except BaseException as e:  # noqa: B902 - reported by the test
            self.errors.append(tools.describe(e)["text"])
        with self.lock:
            self.outcomes.update(seen)

    def changer(self, change, barrier):
        i = 0
        try:
            barrier.wait()
            while not self.stop.is_set():
                change(i)
                i += 1
                if i % 64 == 0:
                    time.sleep(0)
        except BaseException as e:  # noqa: B902 - reported by the test
            self.errors.append(tools.describe(e)["text"])

    # Two classes that differ from the field's in nothing: a field's class
    # flips between them, and they gain and lose attributes, one of them a
    # member that is the inherited one again.
    variants = None

    def variant_field(self, r):
        field = fake.Field(r, record=False)
        field.__class__ = self.variants[0]
        return field

    def run(self, changes):
        base = type(fake.Field(table.SIMPLE, record=False))
        Stress.variants = [type("FieldA", (base,), {}), type("FieldB", (base,), {})]
        shared = [self.variant_field(r) for r in table.ROUTINES]
        self.shared = shared
        barrier = threading.Barrier(CALLERS + len(changes))
        threads = [threading.Thread(target=self.caller, args=(shared, barrier))
                   for _ in range(CALLERS)]
        threads += [threading.Thread(target=self.changer, args=(c, barrier)) for c in changes]
        old = sys.getswitchinterval()
        sys.setswitchinterval(1e-6)
        try:
            with tools.capture_logs() as records:
                for t in threads:
                    t.start()
                time.sleep(SECONDS)
                self.stop.set()
                for t in threads:
                    t.join(120)
        finally:
            sys.setswitchinterval(old)
        assert not any(t.is_alive() for t in threads)
        # Shown with pytest -rP: how many calls the case made.
        print("calls by outcome:", dict(self.outcomes))
        return records


# --- The changes ---------------------------------------------------------------

def flip_classes(stress):
    def change(i):
        a, b = stress.variants
        for field in stress.shared:
            field.__class__ = stress.variants[i % 2]
        a.unrelated = i
        setattr(b, "to_db", getattr(fake.Field, "to_db"))
        del a.unrelated
        delattr(b, "to_db")
    return change


def instance_dicts(stress):
    def change(i):
        for field in stress.shared:
            field.unrelated = i
            field.__dict__["also_unrelated"] = i
            del field.unrelated
            del field.also_unrelated
    return change


def relay(msg, level=logging.INFO):
    logging.log(level, msg, stacklevel=2)


RELAY_CODES = [relay.__code__, relay.__code__.replace()]


def logging_global(stress):
    # Each replacement frees the one before it: the logging module, or a
    # namespace whose info is logging.info or a function that logs the same
    # record for the routine's frame. Meanwhile that function's defaults and
    # code are replaced by equal ones, freeing the old, while the routines
    # call it.
    def change(i):
        info = relay if i % 3 == 2 else logging.info
        field_test.logging = types.SimpleNamespace(info=info) if i % 3 else logging
        relay.__defaults__ = (logging.INFO,) if i % 2 else tuple([logging.INFO])
        relay.__code__ = RELAY_CODES[i % 2]
    return change


def routine_attributes(stress):
    routines = [routine_object(r) for r in table.ROUTINES]

    def change(i):
        for f in routines:
            # A new tuple and dictionary each time, equal to the old: the old
            # ones are freed while other threads bind with them.
            f.__defaults__ = None if f.__defaults__ is None else tuple(list(f.__defaults__))
            f.__kwdefaults__ = {} if i % 2 else None
            # An equal new str: the old one is freed while others read it.
            f.__module__ = "field_" + "test"[: 4 + i % 2]
            try:
                f.__code__ = f.__code__
            except RuntimeError:
                pass
            else:
                raise AssertionError("a routine's __code__ was replaced")
        # Each assignment stops every other thread for a moment, as the
        # interpreter's own function attributes do: fewer, so that the
        # callers get on.
        time.sleep(0.001)
    return change


def attribute_reads(stress):
    # Reads what routine_attributes rebinds, and the module's globals, from
    # another thread: each read holds its own reference.
    routines = [routine_object(r) for r in table.ROUTINES]

    def change(i):
        for f in routines:
            assert f.__module__ == "field_test", f.__module__
            assert f.__builtins__ is builtins_dict
            assert f.__wrapped__ is f.__code__
    builtins_dict = vars(__import__("builtins"))
    return change


UNCHANGING = [flip_classes, instance_dicts, logging_global, routine_attributes, attribute_reads]


@pytest.fixture
def restored():
    routines = [routine_object(r) for r in table.ROUTINES]
    saved = [(f.__defaults__, f.__kwdefaults__) for f in routines]
    yield
    field_test.logging = logging
    for f, (defaults, kwdefaults) in zip(routines, saved):
        f.__defaults__, f.__kwdefaults__ = defaults, kwdefaults
        f.__dict__.pop("__module__", None)


def expected_records(outcomes):
    """The records that the passing calls log, each routine's own lines."""
    expected = collections.Counter()
    for (name, outcome), n in outcomes.items():
        if outcome == "passed":
            for line, _ in table.BY_NAME[name].log_steps():
                expected[name, line] += n
    return expected


def test_changes_that_alter_nothing_leave_every_call_as_it_is_alone(restored):
    stress = Stress()
    records = stress.run([make(stress) for make in UNCHANGING])
    assert stress.errors == []
    assert {outcome for _, outcome in stress.outcomes} == {"passed"}, stress.outcomes
    assert {name for name, _ in stress.outcomes} == {r.name for r in table.ROUTINES}
    seen = collections.Counter((rec.funcName, rec.lineno) for rec in records)
    assert seen == expected_records(stress.outcomes)
    assert all(rec.pathname == field_test.__file__ for rec in records)


def test_defaults_taken_away_and_given_back(restored):
    """The one default comes and goes while the calls rely on it: each
    call either binds it or raises what the same call raises without it,
    never anything in between."""
    r = table.RUNTIME
    f = routine_object(r)
    defaults = f.__defaults__
    assert defaults is not None
    f.__defaults__ = None
    with pytest.raises(TypeError) as without:
        call(fake.Field(r, record=False), r)
    f.__defaults__ = defaults

    stress = Stress()

    def change(i):
        f.__defaults__ = None if i % 2 else tuple(list(defaults))
        # Each state for a moment: with the GIL the switches could otherwise
        # fall on the same one every time. The defaults stay longer, so that
        # a slow build (ThreadSanitizer) still binds them now and then.
        time.sleep(0.0002 if i % 2 else 0.002)

    records = stress.run([change] + [make(stress) for make in UNCHANGING[:3]])
    assert stress.errors == []
    allowed = {(r.name, "passed"), (r.name, "TypeError: %s" % without.value),
               (table.SIMPLE.name, "passed")}
    assert set(stress.outcomes) <= allowed, stress.outcomes
    assert stress.outcomes[r.name, "passed"] > 0
    seen = collections.Counter((rec.funcName, rec.lineno) for rec in records)
    assert seen == expected_records(stress.outcomes)


# --- Failure notes of containers that other threads change -----------------------
#
# The note of a failed == walks the returned and expected dicts and lists item
# by item. Here other threads keep changing them while the notes are made:
# values replaced by equal new ones (the old freed at once), keys and items
# added and taken away. The two never become equal (the returned value holds
# 'extra' and ends in WRONG where the expected one ends in 'end'), so every
# call fails, and its note reads as the note of some state the two passed
# through, or at least as a note: the insides are dropped when an iterator
# saw its dict or set change size.

R = table.RUNTIME
FIRST = R.lines(table.CHECK)[0]
SUBJECT_TEXT, EXPECTED_TEXT = R.checks[FIRST].split(" == ")
ITEMS = 60


def fresh(k):
    return "v%d" % k  # a new str each time, equal to the last


def changing_containers():
    """(returned, expected, changers): two dicts holding a list each, two
    lists, and one changer per container."""
    got_list = [fresh(k) for k in range(ITEMS)] + [fake.WRONG]
    want_list = [fresh(k) for k in range(ITEMS)] + ["end"]
    got = {"extra": 0, **{"k%d" % k: fresh(k) for k in range(ITEMS)}, "nested": got_list}
    want = {**{"k%d" % k: fresh(k) for k in range(ITEMS)}, "nested": want_list}

    def dict_changer(d, temporary):
        def change(i):
            k = i % ITEMS
            d["k%d" % k] = fresh(k)
            d[temporary % (i % 3)] = fresh(i)
            if i % 2:
                del d[temporary % (i % 3)]
        return change

    def list_changer(seq):
        def change(i):
            k = i % ITEMS
            seq[k] = fresh(k)
            seq.insert(-1, fresh(i))  # the item array grows and is moved
            del seq[-2]
        return change

    changers = [dict_changer(got, "g%d"), dict_changer(want, "w%d"),
                list_changer(got_list), list_changer(want_list)]
    return [(got, want), (got_list, want_list)], changers


INSIDE_LINES = [
    r"(missing|extra) keys: .*",
    r"(\['nested'\])?\[\d+\]: ('v\d+'|<WRONG>) returned, ('v\d+'|'end') expected",
    r"(\['nested'\] )?\d+ items? returned, \d+ expected; first (missing|extra) \[\d+\]: .*",
    r"first difference at index \d+: returned .*",
    r" +expected .*",
    r"the reprs agree in their first \d+ characters",
    r"\(more differences not shown\)",
]


def note_problems(exc, got, want):
    """What is wrong with the note of `exc`, a failure of got == want."""
    (note,) = exc.__notes__
    head, returned, against, *inside = note.split("\n")
    problems = []
    if head != "%s, line %d: %s" % (R.name, FIRST, R.checks[FIRST]):
        problems.append(head)
    opening = "[" if isinstance(got, list) else "{"
    if not returned.startswith("  %s returned %s" % (SUBJECT_TEXT, opening)):
        problems.append(returned)
    if not against.startswith("  %s is %s" % (EXPECTED_TEXT, opening)):
        problems.append(against)
    problems += [line for line in inside
                 if not any(re.fullmatch("  " + p, line) for p in INSIDE_LINES)]
    if isinstance(got, dict) and any("keys: " in line for line in inside):
        # 'extra' comes first in the returned dict and never in the other.
        if not any(line.startswith("  extra keys: 'extra'") for line in inside):
            problems.append(note)
    return problems


def test_notes_of_containers_changed_by_other_threads():
    pairs, changers = changing_containers()
    stop = threading.Event()
    errors, outcomes = [], collections.Counter()
    barrier = threading.Barrier(CALLERS + len(changers))

    def caller(n):
        got, want = pairs[n % len(pairs)]
        seen = collections.Counter()
        try:
            barrier.wait()
            while not stop.is_set():
                field = fake.Field(R, record=False)
                field.fail_at(FIRST, got)
                try:
                    tools.run(R, field, internal_value=want)
                    seen["passed"] += 1
                except AssertionError as e:
                    problems = note_problems(e, got, want)
                    errors.extend(problems[:3])
                    seen["inside" if len(e.__notes__[0].split("\n")) > 3 else "plain"] += 1
        except BaseException as e:  # noqa: B902 - reported by the test
            errors.append(tools.describe(e)["text"])
        outcomes.update(seen)

    def changer(change):
        i = 0
        try:
            barrier.wait()
            while not stop.is_set():
                change(i)
                i += 1
        except BaseException as e:  # noqa: B902 - reported by the test
            errors.append(tools.describe(e)["text"])

    threads = [threading.Thread(target=caller, args=(n,)) for n in range(CALLERS)]
    threads += [threading.Thread(target=changer, args=(c,)) for c in changers]
    old = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    try:
        with tools.capture_logs(logging.WARNING):
            for t in threads:
                t.start()
            time.sleep(SECONDS)
            stop.set()
            for t in threads:
                t.join(120)
    finally:
        sys.setswitchinterval(old)
    assert not any(t.is_alive() for t in threads)
    print("notes by outcome:", dict(outcomes))
    assert errors == []
    assert "passed" not in outcomes
    assert outcomes["inside"] > 0


def test_routine_attributes_read_while_rebound():
    """__module__ (kept in the routine's attribute dictionary) rebound to
    equal new strs in a tight loop, each freeing the one before, while other
    threads read it and the globals-backed attributes: every read holds the
    value it returns."""
    f = routine_object(table.SIMPLE)
    stop = threading.Event()
    errors, reads = [], collections.Counter()
    barrier = threading.Barrier(4)

    def writer():
        barrier.wait()
        i = 0
        while not stop.is_set():
            f.__module__ = "field_" + "test"[: 4 + i % 2]
            i += 1

    def reader():
        builtins_dict = vars(__import__("builtins"))
        barrier.wait()
        n = 0
        try:
            while not stop.is_set():
                assert f.__module__ == "field_test"
                assert f.__builtins__ is builtins_dict
                n += 1
        except BaseException as e:  # noqa: B902 - reported by the test
            errors.append(tools.describe(e)["text"])
        reads["reads"] += n

    threads = [threading.Thread(target=writer)]
    threads += [threading.Thread(target=reader) for _ in range(3)]
    try:
        for t in threads:
            t.start()
        time.sleep(min(SECONDS, 2.0))
    finally:
        stop.set()
        for t in threads:
            t.join(60)
        f.__dict__.pop("__module__", None)
    assert errors == []
    assert reads["reads"] > 0
