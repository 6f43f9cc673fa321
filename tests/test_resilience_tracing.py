"""Both routines behave the same under a trace function, a profile
function and the interpreter's development mode with warnings as errors:
the same log records, the same failures at the same lines, the same locals
in the frames the failures leave."""

import pytest

import field_test
from support import drivers, tools


@pytest.fixture(scope="module")
def plain():
    out, tracer = drivers.transcript("plain")
    assert tracer.seen == 0
    return out


@pytest.mark.parametrize("mode", ["trace", "profile", "both"])
def test_same_behaviour_under_trace_and_profile(plain, mode):
    out, tracer = drivers.transcript(mode)
    assert tracer.problems == []
    # The tracer saw the routine frame below the field's members.
    assert tracer.seen > 1000
    assert out == plain


def test_same_behaviour_in_development_mode_with_warnings_as_errors(plain):
    result = tools.run_python(tools.driver("transcript_main('both')"), "-X", "dev", "-W", "error")
    assert result["file"] == field_test.__file__
    assert result["dev_mode"] and result["warnings"][-1] == "error"
    assert result["problems"] == []
    assert result["transcript"] == plain
