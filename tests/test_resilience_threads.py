"""Both routines called from many threads at once, with the interpreter
switching threads as often as it can: every thread's records and field
calls must name its own routine frame and lines."""

import logging
import sys
import threading
import time

import pytest

import field_test
import resilience_support as rs
from field_test import FieldTest

THREADS = 8
ROUNDS = 40


class SpyMixin:
    """Routes every member result through _faulty, which notes the calling
    thread and the routine frame's name and current line, and now and then
    lets the lock go so that another thread runs mid-call."""

    fault = True

    def _faulty(self, member, result):
        caller = sys._getframe(2)
        self.seen.append((threading.get_ident(), member, caller.f_code.co_name,
                          caller.f_lineno))
        if len(self.seen) % 7 == 0:
            time.sleep(0)
        return result


class SpySimple(SpyMixin, rs.SimpleField):
    pass


class SpyRuntime(SpyMixin, rs.RuntimeField):
    pass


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
    shared = [SpySimple(), SpyRuntime()]
    for f in shared:
        f.seen = seen
    barrier = threading.Barrier(THREADS)
    failures = []

    def worker():
        private = [SpySimple(), SpyRuntime()]
        for f in private:
            f.seen = seen
        try:
            barrier.wait()
            for _ in range(ROUNDS):
                for f in (shared[0], private[0]):
                    assert FieldTest.simple_field_test(f, *f.args()) is None
                for f in (shared[1], private[1]):
                    assert FieldTest.runtime_field_test(f, *f.args()) is None
        except BaseException as e:  # noqa: B902 - reported below
            failures.append(rs.describe(e)["text"])

    handler = rs.ListHandler()
    with rs.root_logging(logging.INFO, handler):
        threads = [threading.Thread(target=worker) for _ in range(THREADS)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(120)
        assert not any(t.is_alive() for t in threads)
    assert failures == []

    one_round = ([(m, "simple_field_test", ln) for m, ln in rs.SIMPLE_CALLS] * 2
                 + [(m, "runtime_field_test", ln) for m, ln in rs.RUNTIME_CALLS] * 2)
    log_round = ([("simple_field_test", ln) for ln in rs.SIMPLE_LOG_LINES] * 2
                 + [("runtime_field_test", ln) for ln in rs.RUNTIME_LOG_LINES] * 2)
    idents = {t.ident for t in threads}
    calls, records = {}, {}
    for ident, member, name, line in seen:
        calls.setdefault(ident, []).append((member, name, line))
    for _msg, name, line, ident, path in handler.records:
        assert path == field_test.__file__
        records.setdefault(ident, []).append((name, line))
    assert set(calls) == idents and set(records) == idents
    for ident in idents:
        assert calls[ident] == one_round * ROUNDS
        assert records[ident] == log_round * ROUNDS


def test_loop_lets_other_threads_run(fast_switching):
    """While a loop pass runs no Python code, the routine itself must hand
    the lock over between passes: another thread then sees the routine's
    frame, at the loop body's line, as the calling thread's current frame."""
    field = rs.LoopField(3_000_000)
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
        with rs.root_logging(logging.WARNING):
            FieldTest.simple_field_test(field, *field.args())
    finally:
        done.set()
        t.join(60)
    # The body's line is current from the second pass of a loop on. (The
    # watcher may read f_lineno a little after it found the frame, so other
    # lines of the routine show up too.)
    assert set(sightings) <= rs.SIMPLE_LINES, set(sightings)
    assert {15, 29} <= set(sightings), "the other thread never ran during the loops"
