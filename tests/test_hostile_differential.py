"""Hostile mutations, drawn at random, must do to field_test's routines what
they do to the same routines as plain Python.

Each example is a scenario (support.scenarios): a field whose members are
functions, static and class methods, properties, callable objects,
descriptors, C functions or instance attributes, on its class, its base or
its instance dictionary; a colliding instance-dictionary key; a `logging`
of some shape; then calls of one routine, with mutations between them and
at moments inside them (in a member, in the colliding key's __eq__, in a
finalizer run by a collection). The scenario is built twice in one child
interpreter, around field_test.FieldTest and around the FieldTest compiled
from the module's own rendered source, and everything each world saw must
be the same: member calls in order with the member version that answered,
descriptor reads, key comparisons, log records (message, funcName, lineno),
and each call's return value or exception (type, message, the routine's
traceback lines, the exception's context).

Scenarios run in one long-lived child, so a crash ends the child, not the
run; the crashing scenario is then run alone in a fresh child and reported
with a command that reproduces it.

The same scenarios run again under each tool that watches running code
(sys.settrace, sys.setprofile and, where native code can fire its events,
sys.monitoring), whose events for the routine's code must be the same in
both worlds too, in the same order among the rest.

FIELD_TEST_HOSTILE_EXAMPLES sets the number of examples (default 1000, 300
under the sanitizer or on a debug build), FIELD_TEST_OBSERVED_EXAMPLES
those per tool (default 100, 30 there);
FIELD_TEST_HOSTILE_SEED draws them at random from that seed instead of the
fixed, derandomized sequence CI runs.
"""

import functools
import json
import os
import selectors
import subprocess
import sys
import tempfile

import pytest
from hypothesis import HealthCheck, given, seed, settings, strategies as st

from support import scenarios, tools
from support.versions import expected

# About 16 ms an example on 3.11, 50 ms on a debug build (sys.gettotalrefcount);
# the sanitizer build is several times slower.
SLOW = tools.SANITIZED or hasattr(sys, "gettotalrefcount")
EXAMPLES = int(os.environ.get("FIELD_TEST_HOSTILE_EXAMPLES", "300" if SLOW else "1000"))
OBSERVED_EXAMPLES = int(os.environ.get("FIELD_TEST_OBSERVED_EXAMPLES", "30" if SLOW else "100"))
SEED = os.environ.get("FIELD_TEST_HOSTILE_SEED")
TIMEOUT = 120 if SLOW else 60


# --------------------------------------------------------------------------
# The child that runs the scenarios.

CHILD = "from support import scenarios; scenarios.serve()"


def reproducer(scenario):
    """A shell command that runs `scenario` alone and prints both worlds."""
    return ("cd %s && PYTHONHASHSEED=0 %s -X faulthandler -c "
            "'from support import scenarios; scenarios.run_one(%s)'"
            % (tools.TESTS_DIR, sys.executable, json.dumps(json.dumps(scenario))))


class Worker:
    """A child interpreter that runs scenarios one at a time."""

    def __init__(self):
        self.proc = None
        self.stderr = None
        self.history = []   # scenarios the current child has run
        self.examples = 0   # scenarios run in all
        self.first_failure = None

    def start(self):
        self.stop()
        self.stderr = tempfile.TemporaryFile()
        self.proc = subprocess.Popen(
            [sys.executable, "-X", "faulthandler", "-c", CHILD],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.stderr, text=True,
            env=tools.child_env({"PYTHONHASHSEED": "0"}), cwd=tools.TESTS_DIR)
        self.history = []

    def end(self):
        """Ends the child and closes its pipes: its exit status. Its stderr
        stays readable until the next start."""
        proc, self.proc = self.proc, None
        proc.kill()
        status = proc.wait()
        for pipe in (proc.stdin, proc.stdout):
            try:
                pipe.close()
            except OSError:  # a dead child's stdin may not take what is left
                pass
        return status

    def stop(self):
        if self.proc is not None:
            self.end()
        if self.stderr is not None:
            self.stderr.close()
            self.stderr = None

    def stderr_tail(self):
        self.stderr.seek(0)
        return self.stderr.read().decode(errors="replace")[-4000:]

    def run(self, scenario):
        """The child's answer: {"plain": ..., "native": ...}, or {"crash":
        status, "stderr": tail} when the child died or hung."""
        if self.proc is None or self.proc.poll() is not None:
            self.start()
        self.examples += 1
        self.history.append(scenario)
        self.proc.stdin.write(json.dumps(scenario) + "\n")
        self.proc.stdin.flush()
        with selectors.DefaultSelector() as sel:
            sel.register(self.proc.stdout, selectors.EVENT_READ)
            ready = sel.select(TIMEOUT)
        line = self.proc.stdout.readline() if ready else ""
        if line:
            return json.loads(line)
        hung = not ready
        status = self.end()
        return {"crash": "hung for %ds" % TIMEOUT if hung else status,
                "stderr": self.stderr_tail(), "earlier": self.history[:-1]}


def run_alone(batch):
    """Runs the scenarios of `batch` in a fresh child: the crash, if any."""
    worker = Worker()
    try:
        for scenario in batch:
            out = worker.run(scenario)
            if "crash" in out:
                return out
        return None
    finally:
        worker.stop()


@pytest.fixture(scope="module")
def worker():
    w = Worker()
    yield w
    w.stop()


# --------------------------------------------------------------------------
# Scenarios.

SIMPLE, RUNTIME = scenarios.SIMPLE, scenarios.RUNTIME
ANY_KIND = st.sampled_from(scenarios.METHOD_KINDS + scenarios.DATA_KINDS)


def weighted(*pairs):
    """sampled_from with weights: (value, weight) pairs."""
    return st.sampled_from([v for v, w in pairs for _ in range(w)])


METHOD_KIND = weighted(("function", 1), ("defaults", 2), ("static", 2), ("classmethod", 2),
                       ("property", 2), ("callable", 3), ("nondata", 3), ("data", 3),
                       ("builtin", 1), ("none", 1))
DATA_KIND = weighted(("value", 2), ("property", 1), ("nondata", 2), ("data", 2), ("form", 2))
PLACE = weighted(("class", 4), ("base", 2), ("instance", 1), ("instance_dict", 1))


def mutations(names, focus, *, internals_only=False):
    """A mutation of the field's class, base, instance, a member's own
    class, the logging global or logging.info, or a function's code,
    defaults or vectorcall. Targets lean towards the focus member."""
    target = weighted(*[(focus, 3 * len(names))] + [(n, 2) for n in names])
    function = st.one_of(target, target, st.just("info"))
    internals = [
        st.tuples(st.just("code"), function, st.sampled_from(scenarios.CODES)),
        st.tuples(st.just("defaults"), function, st.sampled_from(("none", "other"))),
        st.tuples(st.just("vectorcall"), function),
    ]
    if internals_only:
        return st.one_of(internals)
    type_change = st.tuples(st.just("type"), target, st.sampled_from(scenarios.TYPE_CHANGES))
    rebind = st.tuples(PLACE, target, st.one_of(METHOD_KIND, DATA_KIND),
                       weighted(("ok", 3), ("wrong", 1), ("raise", 1)))
    return st.one_of(
        type_change, type_change, type_change, type_change, rebind, rebind, rebind,
        st.tuples(st.sampled_from(("del_class", "del_base", "del_instance")), target),
        st.tuples(st.just("logging"), st.sampled_from(scenarios.LOGGERS)),
        st.tuples(st.just("logging_info"), st.sampled_from(("function", "delete", "c_function"))),
        *internals, *internals,
        st.tuples(st.just("field_class")),
        st.tuples(st.just("bases"), target, st.one_of(METHOD_KIND, DATA_KIND)),
        st.tuples(st.just("collide"), target, st.sampled_from(("false", "true", "raise"))),
        st.tuples(st.just("dict_clear")),
        st.tuples(st.just("reenter")),
    )


@st.composite
def drawn_scenarios(draw):
    routine = draw(st.sampled_from((SIMPLE, RUNTIME)))
    methods, data = scenarios.METHODS[routine], scenarios.DATA[routine]
    names = methods + data
    # The focus: the member most mutations go for, mostly a method.
    focus = draw(st.one_of(st.sampled_from(methods), st.sampled_from(methods),
                           st.sampled_from(methods), st.sampled_from(data)))
    featured = [focus] + draw(st.lists(st.sampled_from(names), max_size=2, unique=True))
    members = {}
    for name in featured:
        kind = METHOD_KIND if name in methods else DATA_KIND
        members[name] = [draw(kind), draw(PLACE)]
    logger = draw(weighted(*[("module", 8)] + [(v, 1) for v in scenarios.LOGGERS]))
    collide = draw(st.one_of(
        st.none(), st.none(),
        st.tuples(st.just(focus), weighted(("false", 3), ("true", 1), ("raise", 1)),
                  st.sampled_from(("before", "after")))))
    mutation = mutations(names, focus)
    # The first call mostly runs as built: later calls meet what it left.
    calls = [draw(st.lists(mutation, max_size=2 if k else 1)) if k or draw(st.booleans())
             else [] for k in range(draw(st.integers(1, 4)))]
    moment = weighted(("member", 3), ("eq", 2 if collide else 0), ("gc", 1), ("alloc", 2))
    triggers = []
    for when in draw(st.lists(moment, max_size=2)):
        n = draw(st.integers(1, 8) if when == "eq" else st.integers(1, 70))
        # At an allocation the moment is the interpreter's to choose (the
        # next allocation of a tracked object, or the next check of the eval
        # breaker from 3.12 on): only a change whose effect waits for the
        # function's next call is the same wherever it lands.
        triggers.append([when, n, draw(mutations(names, focus,
                                                 internals_only=when == "alloc"))])
    scenario = {"routine": routine, "members": members, "logging": logger,
                "collide": collide, "calls": calls, "triggers": triggers}
    return json.loads(json.dumps(scenario))  # as the child reads it


# --------------------------------------------------------------------------
# Comparing.

def first_difference(a, b, context=4):
    """The two event lists around their first difference, side by side."""
    k = next((i for i, (x, y) in enumerate(zip(a, b)) if x != y), min(len(a), len(b)))
    lo = max(0, k - context)
    rows = ["first difference at event %d (plain has %d, native %d):" % (k, len(a), len(b))]
    for i in range(lo, k + context + 1):
        x = a[i] if i < len(a) else "-"
        y = b[i] if i < len(b) else "-"
        rows.append("%s %3d plain  %s" % ("*" if i == k else " ", i, x))
        rows.append("%s %3d native %s" % ("*" if i == k else " ", i, y))
    return "\n".join(rows)


def comparable(scenario, plain, native):
    """The parts of the two worlds' events that must agree. A finalizer left
    for the next collection ("alloc") runs where the interpreter's own
    allocations put it: plain Python builds a tuple to compare a pair where
    field_test compares the items, so the collection may come one step
    earlier or later, and a new __code__ or __defaults__ may meet the next
    call or the one after it. Up to the first world's finalizer everything
    must agree; past it only that neither world crashed (nor, under the
    sanitizer, misused memory)."""
    if not any(moment == "alloc" for moment, _n, _m in scenario["triggers"]):
        return plain, native
    cuts = [next((i for i, e in enumerate(events) if e[0] == "finalizer"), len(events))
            for events in (plain, native)]
    k = min(cuts)
    return plain[:k], native[:k]


def check(worker, scenario):
    out = worker.run(scenario)
    if "error" in out:
        raise AssertionError("the scenario itself failed:\n" + out["error"])
    if "crash" in out:
        if worker.first_failure is None:
            worker.first_failure = worker.examples
        alone = run_alone([scenario])
        if alone is not None:
            where = "it crashes alone too"
        else:
            again = run_alone(out["earlier"] + [scenario])
            where = ("alone it does not; after the %d scenarios before it in the same child "
                     "it %s" % (len(out["earlier"]),
                                "crashes again" if again else "did not crash again"))
        pytest.fail("the child crashed (status %s) in example %d (first failure: example %d): "
                    "%s\nscenario: %s\nreproduce: %s\nstderr:\n%s"
                    % (out["crash"], worker.examples, worker.first_failure, where,
                       json.dumps(scenario), reproducer(scenario), out["stderr"]))
    plain, native = comparable(scenario, out["plain"], out["native"])
    if native != plain:
        if worker.first_failure is None:
            worker.first_failure = worker.examples
        pytest.fail("field_test and plain Python differ in example %d (first failure: "
                    "example %d)\nscenario: %s\nreproduce: %s\n%s"
                    % (worker.examples, worker.first_failure, json.dumps(scenario),
                       reproducer(scenario), first_difference(plain, native)))


def _settings(f, examples=EXAMPLES):
    f = settings(max_examples=examples, deadline=None, database=None,
                 derandomize=SEED is None, print_blob=False,
                 suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large,
                                        HealthCheck.function_scoped_fixture])(f)
    return seed(int(SEED))(f) if SEED is not None else f


@_settings
@given(scenario=drawn_scenarios())
def test_hostile_scenarios_match_plain_python(worker, scenario):
    check(worker, scenario)


# --------------------------------------------------------------------------
# Under the tools that watch running code.

def observed(observer):
    if observer == "monitor" and not hasattr(sys, "monitoring"):
        pytest.skip("sys.monitoring is 3.12+")
    if observer == "monitor" and not expected.native_monitoring_events:
        # 3.12 fires monitoring events only from its evaluation loop, never
        # from native code: its tools do not hear of a routine.
        pytest.skip("native code cannot fire monitoring events on 3.12")
    return observer


@pytest.mark.parametrize("observer", scenarios.OBSERVERS)
@functools.partial(_settings, examples=OBSERVED_EXAMPLES)
@given(scenario=drawn_scenarios())
def test_hostile_scenarios_match_plain_python_under_observers(worker, observer, scenario):
    check(worker, dict(scenario, observer=observed(observer)))


# --------------------------------------------------------------------------
# Hostile cases written out: each mutation the routines once got wrong, as a
# scenario of the same kind, so that every run checks them whatever the
# draw. Each runs as drawn scenarios do, in the child, against plain Python.

def known(label, members, calls, *, routine=SIMPLE, collide=None, triggers=(),
          logger="module"):
    scenario = {"routine": routine, "members": members, "logging": logger,
                "collide": collide, "calls": calls, "triggers": list(triggers)}
    return pytest.param(json.loads(json.dumps(scenario)), id=label)


WARM = [[], []]   # two calls that fill whatever the routine remembers

KNOWN = [
    # The descriptor's own class loses __get__, or the descriptor its class.
    known("del-get", {"to_db": ["nondata", "class"]}, WARM + [[["type", "to_db", "del_get"]]]),
    known("del-get-data", {"to_db": ["data", "class"]}, WARM + [[["type", "to_db", "del_get"]]]),
    known("class-without-get", {"from_db": ["nondata", "base"]},
          WARM + [[["type", "from_db", "swap_plain"]]], routine=RUNTIME),
    # The other way: a kind gained, or a data descriptor that stops being one
    # while the instance holds a value of its own.
    known("callable-gains-get", {"to_db": ["callable", "class"]},
          WARM + [[["type", "to_db", "add_get"]]]),
    known("data-loses-set", {"to_db": ["data", "class"]},
          [[["instance_dict", "to_db", "function", "ok"]], []]
          + [[["type", "to_db", "del_set"]]]),
    known("nondata-gains-set", {"to_db": ["nondata", "class"]},
          [[["instance_dict", "to_db", "function", "ok"]], []]
          + [[["type", "to_db", "add_set"]]]),
    known("form-gains-get", {"internal_form": ["form", "class"]},
          WARM + [[["type", "internal_form", "add_get"]]]),
    # A colliding key's __eq__ rebinds the member during its first read; the
    # next call must read it as it is now.
    *[known("eq-rebinds-to-" + kind, {}, [[], []], collide=["to_db", "false", "before"],
            triggers=[["eq", 1, ["class", "to_db", kind, "ok"]]])
      for kind in ("static", "classmethod", "property", "callable")],
    # A warm read of a name the instance dictionary holds compares the
    # colliding key once per read.
    known("instance-name-warm", {"to_db": ["function", "instance_dict"]}, [[], [], []],
          collide=["to_db", "false", "before"]),
    # A collection while a direct call sets up its frame: a finalizer gives the
    # function being called new code or no defaults.
    known("gc-in-call-code", {"to_db": ["function", "class"]}, WARM,
          logger="c_function", triggers=[["alloc", 1, ["code", "to_db", "wrong"]]]),
    known("gc-in-call-defaults", {}, WARM, logger="namespace_defaults",
          triggers=[["alloc", 1, ["defaults", "info", "none"]]]),
    known("gc-in-call-info-code", {}, WARM, logger="namespace",
          triggers=[["alloc", 1, ["code", "info", "narrow"]]]),
    # The same while the **kwargs dictionary of info(msg, *args, **kwargs) is
    # made (the instance dictionary cleared first moves the collection
    # there): the call runs the code it began with, from that code's first
    # instruction.
    known("gc-in-kwargs-info-code", {}, [[]], logger="namespace",
          triggers=[["member", 1, ["dict_clear"]], ["alloc", 1, ["code", "info", "ok"]]]),
    # A function whose vectorcall was replaced is called through it.
    known("vectorcall", {}, [[], [["vectorcall", "to_db"]]]),
    known("vectorcall-info", {}, [[], [["vectorcall", "info"]]], logger="namespace"),
    # Between and inside calls: logging replaced, its info gone.
    known("logging-info-deleted-mid-call", {}, [[]],
          triggers=[["member", 3, ["logging_info", "delete"]]]),
    known("logging-global-swapped", {}, [[], [["logging", "instance_method"]],
                                         [["logging", "class_static"]]]),
]


@pytest.mark.parametrize("scenario", KNOWN)
def test_known_hostile_cases_match_plain_python(worker, scenario):
    check(worker, scenario)


@pytest.mark.parametrize("observer", scenarios.OBSERVERS)
@pytest.mark.parametrize("scenario", KNOWN)
def test_known_hostile_cases_match_plain_python_under_observers(worker, scenario, observer):
    check(worker, dict(scenario, observer=observed(observer)))


def test_plain_world_is_the_same_at_every_run():
    """The plain routine's code object is shared by every plain world of the
    child, and with it the counters that choose when the interpreter tries
    to specialize an instruction. Each try reads the attribute once more (a
    colliding key compares once more), with a backoff: traced but not kept
    from specializing, this scenario's plain world compared twice at its
    2nd, 5th and 12th run on 3.12 and 3.13, once otherwise. In a child of
    its own, whose counters no earlier scenario moved, every run must see
    what the first saw, and field_test."""
    scenario = json.loads(json.dumps({
        "routine": SIMPLE, "members": {}, "logging": "module",
        "collide": ["to_db", "false", "before"], "calls": [[["del_class", "to_db"]]],
        "triggers": []}))
    worker = Worker()
    try:
        outs = [worker.run(scenario) for _ in range(14)]
    finally:
        worker.stop()
    for k, out in enumerate(outs):
        assert "crash" not in out and "error" not in out, out
        assert out["plain"] == outs[0]["plain"], "run %d" % (k + 1)
        assert out["native"] == out["plain"], "run %d" % (k + 1)
