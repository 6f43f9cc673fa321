"""Interrupts while a routine runs: signal handlers (a timer, SIGINT from
a thread or from a field member), pending calls and exceptions posted
asynchronously by another thread. Between two passes of its loops
simple_field_test itself must let them in; each scenario runs in a child
interpreter (rs.interrupt_scenario) and checks the interpreter afterwards.
"""

import pytest

import field_test
import resilience_support as rs

SCENARIOS = [
    # kind, exception, lines of the routine's entry, innermost entry
    # Raised by the routine's own servicing: the loop's line.
    ("itimer", "KeyboardInterrupt", [14], "on_alarm"),
    ("kill-from-thread", "KeyboardInterrupt", [14], "simple_field_test"),
    ("async-from-thread", "Interrupted", [14], "simple_field_test"),
    ("async-in-second-loop", "Interrupted", [28], "simple_field_test"),
    ("pending-call", "Interrupted", [14], "pending"),
    # Raised inside a field call: the body's line, the member's own entries after.
    ("kill-from-member", "KeyboardInterrupt", [15], "kill"),
    ("async-from-member", "Interrupted", [15], "_post_async"),
    ("kill-in-runtime", "KeyboardInterrupt", [66], "kill"),
]


@pytest.mark.parametrize("kind,exception,lines,innermost", SCENARIOS,
                         ids=[s[0] for s in SCENARIOS])
def test_interrupt_comes_out_at_the_right_line_and_leaves_nothing(kind, exception, lines,
                                                                   innermost):
    result = rs.run_driver("interrupt_scenario(%r)" % kind, timeout=120)
    assert result["file"] == field_test.__file__
    assert result["problems"] == []
    assert (result["exception"], result["lines"], result["innermost"]) == (
        exception, lines, innermost)
    assert result["moved"] == []
