"""Both routines called from many threads at once, with the interpreter
switching threads as often as it can: every thread's records and field
calls must name its own routine frame and lines."""

import logging
import sys
import threading
import time

import pytest

import field_test
from field_test import FieldTest
from support import fake, table, tools
from support.drivers import LOOP_BODIES
from support.fake import Field

THREADS = 8
ROUNDS = 40


def spy(r, seen):
    """A quiet field whose every member call notes the calling thread and the
    routine frame's name and current line, and now and then lets the lock
    go so that another thread runs mid-call."""
    def hook_for(member):
        def hook(field, args, caller):
            seen.append((threading.get_ident(), member, caller.f_code.co_name, caller.f_lineno))
            if len(seen) % 7 == 0:
                time.sleep(0)
        return hook
    return Field(r, record=False, hooks={m: hook_for(m) for m in fake.METHODS})


@pytest.fixture
def fast_switching():
    old = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    try:
        yield
    finally:
        sys.setswitchinterval(old)


def test_threads_see_their_own_frames_and_lines(fast_switching):
    seen = []
    shared = [spy(table.SIMPLE, seen), spy(table.RUNTIME, seen)]
    barrier = threading.Barrier(THREADS)
    failures = []

    def worker():
        private = [spy(table.SIMPLE, seen), spy(table.RUNTIME, seen)]
        try:
            barrier.wait()
            for _ in range(ROUNDS):
                for f in (shared[0], private[0]):
                    assert FieldTest.simple_field_test(f, *f.args()) is None
                for f in (shared[1], private[1]):
                    assert FieldTest.runtime_field_test(f, *f.args()) is None
        except BaseException as e:  # noqa: B902 - reported below
            failures.append(tools.describe(e)["text"])

    with tools.capture_logs() as records:
        threads = [threading.Thread(target=worker) for _ in range(THREADS)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(120)
        assert not any(t.is_alive() for t in threads)
    assert failures == []

    one_round, log_round = [], []
    for f in shared:
        r = f.routine
        one_round += [(e.name, r.name, e.line) for e in r.model(f) if e.kind == "call"] * 2
        log_round += [(r.name, line) for line, _ in r.log_steps()] * 2
    idents = {t.ident for t in threads}
    calls, records_by = {}, {}
    for ident, member, name, line in seen:
        calls.setdefault(ident, []).append((member, name, line))
    for record in records:
        assert record.pathname == field_test.__file__
        records_by.setdefault(record.thread, []).append((record.funcName, record.lineno))
    assert set(calls) == idents and set(records_by) == idents
    for ident in idents:
        assert calls[ident] == one_round * ROUNDS
        assert records_by[ident] == log_round * ROUNDS


def test_loop_lets_other_threads_run(fast_switching):
    """While a loop pass runs no Python code, the routine itself must hand
    the lock over between passes: another thread then sees the routine's
    frame, at the loop body's line, as the calling thread's current frame."""
    field = fake.loop_field(3_000_000)
    main = threading.get_ident()
    sightings = []
    done = threading.Event()

    def watcher():
        while not done.is_set():
            frame = sys._current_frames().get(main)
            if frame is not None and frame.f_code.co_name == "simple_field_test":
                sightings.append(frame.f_lineno)
            frame = None

    t = threading.Thread(target=watcher)
    t.start()
    try:
        with tools.capture_logs(logging.WARNING):
            FieldTest.simple_field_test(field, *field.args())
    finally:
        done.set()
        t.join(60)
    # The body's line is current from the second pass of a loop on. (The
    # watcher may read f_lineno a little after it found the frame, so other
    # lines of the routine show up too.)
    assert set(sightings) <= set(table.SIMPLE.lines()), set(sightings)
    assert set(LOOP_BODIES) <= set(sightings), "the other thread never ran during the loops"
