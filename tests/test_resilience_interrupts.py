"""Interrupts while a routine runs: signal handlers (a timer, SIGINT from
a thread or from a field member), pending calls and exceptions posted
asynchronously by another thread. Between two passes of its loops
simple_field_test itself must let them in; each scenario runs in a child
interpreter (drivers.interrupt_scenario) and checks the interpreter afterwards.
"""

import pytest

import field_test
from support import marks, table, tools
from support.drivers import LOOP_BODIES

S = table.SIMPLE
FIRST_LOOP, SECOND_LOOP = S.lines(table.FOR)
FROM_RUNTIME = [n for n, text in table.RUNTIME.checks.items() if "from_runtime" in text][0]

SCENARIOS = [
    # kind, exception, lines of the routine's entry, innermost entry
    # Raised by the routine's own servicing: the loop's line.
    ("itimer", "KeyboardInterrupt", [FIRST_LOOP], "on_alarm"),
    ("kill-from-thread", "KeyboardInterrupt", [FIRST_LOOP], S.name),
    ("async-from-thread", "Interrupted", [FIRST_LOOP], S.name),
    ("async-in-second-loop", "Interrupted", [SECOND_LOOP], S.name),
    ("pending-call", "Interrupted", [FIRST_LOOP], "pending"),
    # Raised inside a field call: the body's line, the member's own entries after.
    ("kill-from-member", "KeyboardInterrupt", [LOOP_BODIES[0]], "kill"),
    ("async-from-member", "Interrupted", [LOOP_BODIES[0]], "_post_async"),
    ("kill-in-runtime", "KeyboardInterrupt", [FROM_RUNTIME], "kill"),
]


@marks.posix_only
@pytest.mark.parametrize("kind,exception,lines,innermost", SCENARIOS,
                         ids=[s[0] for s in SCENARIOS])
def test_interrupt_comes_out_at_the_right_line_and_leaves_nothing(kind, exception, lines,
                                                                   innermost):
    result = tools.run_python(tools.driver("interrupt_scenario(%r)" % kind), timeout=120)
    assert result["file"] == field_test.__file__
    assert result["problems"] == []
    assert (result["exception"], result["lines"], result["innermost"]) == (
        exception, lines, innermost)
    assert result["moved"] == []
