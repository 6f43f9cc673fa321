"""Hostile mutations, drawn at random, must do to field_test's routines what
they do to the same routines as plain Python.

Each example is a scenario (support.hostile): a field whose members are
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

FIELD_TEST_HOSTILE_EXAMPLES sets the number of examples (default 300);
FIELD_TEST_HOSTILE_SEED draws them at random from that seed instead of the
fixed, derandomized sequence CI runs.
"""

import json
import os
import selectors
import subprocess
import sys
import tempfile

import pytest
from hypothesis import HealthCheck, given, seed, settings, strategies as st

from support import hostile, tools

EXAMPLES = int(os.environ.get("FIELD_TEST_HOSTILE_EXAMPLES", "300"))
SEED = os.environ.get("FIELD_TEST_HOSTILE_SEED")
TIMEOUT = 120 if tools.SANITIZED else 60


# --------------------------------------------------------------------------
# The child that runs the scenarios.

CHILD = "from support import hostile; hostile.serve()"


def reproducer(scenario):
    """A shell command that runs `scenario` alone and prints both worlds."""
    return ("cd %s && PYTHONHASHSEED=0 %s -X faulthandler -c "
            "'from support import hostile; hostile.run_one(%s)'"
            % (tools.TESTS_DIR, sys.executable, json.dumps(json.dumps(scenario))))


class Worker:
    """A child interpreter that runs scenarios one at a time."""

    def __init__(self):
        self.proc = None
        self.history = []   # scenarios the current child has run
        self.examples = 0   # scenarios run in all
        self.first_failure = None

    def start(self):
        self.stderr = tempfile.TemporaryFile()
        self.proc = subprocess.Popen(
            [sys.executable, "-X", "faulthandler", "-c", CHILD],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.stderr, text=True,
            env=tools.child_env({"PYTHONHASHSEED": "0"}), cwd=tools.TESTS_DIR)
        self.history = []

    def stop(self):
        if self.proc is not None:
            self.proc.kill()
            self.proc.wait()
            self.proc = None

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
        self.proc.kill()
        status = self.proc.wait()
        out = {"crash": "hung for %ds" % TIMEOUT if hung else status,
               "stderr": self.stderr_tail(), "earlier": self.history[:-1]}
        self.proc = None
        return out


def run_alone(scenarios):
    """Runs `scenarios` in a fresh child: its exit status and stderr tail."""
    worker = Worker()
    try:
        for scenario in scenarios:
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

SIMPLE, RUNTIME = hostile.SIMPLE, hostile.RUNTIME
ANY_KIND = st.sampled_from(hostile.METHOD_KINDS + hostile.DATA_KINDS)


def mutations(names, featured, *, internals_only=False):
    """A mutation of the field's class, base, instance, a member's own
    class, the logging global or logging.info, or a function's code,
    defaults or vectorcall. Targets lean towards the featured members,
    whose kinds the scenario chose."""
    target = st.one_of(st.sampled_from(featured), st.sampled_from(featured),
                       st.sampled_from(names))
    function = st.one_of(target, st.just("info"))
    internals = [
        st.tuples(st.just("code"), function, st.sampled_from(hostile.CODES)),
        st.tuples(st.just("defaults"), function, st.sampled_from(("none", "other"))),
        st.tuples(st.just("vectorcall"), function),
    ]
    if internals_only:
        return st.one_of(internals)
    type_change = st.tuples(st.just("type"), target, st.sampled_from(hostile.TYPE_CHANGES))
    return st.one_of(
        type_change, type_change, type_change,
        st.tuples(st.sampled_from(hostile.WHERE), target, ANY_KIND,
                  st.sampled_from(hostile.MODES)),
        st.tuples(st.sampled_from(("del_class", "del_base", "del_instance")), target),
        st.tuples(st.just("logging"), st.sampled_from(hostile.LOGGERS)),
        st.tuples(st.just("logging_info"), st.sampled_from(("function", "delete", "c_function"))),
        *internals,
        st.tuples(st.just("field_class")),
        st.tuples(st.just("bases"), target, ANY_KIND),
        st.tuples(st.just("collide"), target, st.sampled_from(("false", "true", "raise"))),
        st.tuples(st.just("dict_clear")),
        st.tuples(st.just("reenter")),
    )


@st.composite
def scenarios(draw):
    routine = draw(st.sampled_from((SIMPLE, RUNTIME)))
    methods, data = hostile.METHODS[routine], hostile.DATA[routine]
    names = methods + data
    featured = draw(st.lists(st.sampled_from(names), min_size=1, max_size=3, unique=True))
    members = {}
    for name in featured:
        kinds = hostile.METHOD_KINDS if name in methods else hostile.DATA_KINDS
        members[name] = [draw(st.sampled_from(kinds)), draw(st.sampled_from(hostile.WHERE))]
    logger = draw(st.one_of(st.just("module"), st.sampled_from(hostile.LOGGERS)))
    collide = draw(st.one_of(
        st.none(),
        st.tuples(st.sampled_from(featured), st.sampled_from(("false", "true", "raise")),
                  st.sampled_from(("before", "after")))))
    mutation = mutations(names, featured)
    calls = [draw(st.lists(mutation, max_size=2 if k else 1))
             for k in range(draw(st.integers(1, 4)))]
    moment = st.sampled_from(("member", "member", "eq", "gc", "alloc"))
    triggers = []
    for when in draw(st.lists(moment, max_size=2)):
        n = draw(st.integers(1, 24) if when == "eq" else st.integers(1, 70))
        # At an allocation the moment is the interpreter's to choose (the
        # next allocation of a tracked object, or the next check of the eval
        # breaker from 3.12 on): only a change whose effect waits for the
        # function's next call is the same wherever it lands.
        triggers.append([when, n, draw(mutations(names, featured,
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
    if out["native"] != out["plain"]:
        if worker.first_failure is None:
            worker.first_failure = worker.examples
        pytest.fail("field_test and plain Python differ in example %d (first failure: "
                    "example %d)\nscenario: %s\nreproduce: %s\n%s"
                    % (worker.examples, worker.first_failure, json.dumps(scenario),
                       reproducer(scenario), first_difference(out["plain"], out["native"])))


def _settings(f):
    f = settings(max_examples=EXAMPLES, deadline=None, database=None,
                 derandomize=SEED is None, print_blob=False,
                 suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large,
                                        HealthCheck.function_scoped_fixture])(f)
    return seed(int(SEED))(f) if SEED is not None else f


@_settings
@given(scenario=scenarios())
def test_hostile_scenarios_match_plain_python(worker, scenario):
    check(worker, scenario)
