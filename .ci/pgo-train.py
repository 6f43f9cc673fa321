"""The training run of a profile-guided build: drives field_test (built
with FIELD_TEST_PGO=GENERATE and installed in this interpreter's
environment) through the shapes of field an application has, so that the
profile written at exit says which code is hot.

    python .ci/pgo-train.py [SECONDS]

The fields are the examples' (a date, money with a runtime object) and a few
more shapes made here: methods with defaults, *args, C callables, a tuple of
display values, logging at its default level and replaced. None of them is a
benchmark field, so the benchmarks do not measure the training set. Passing
calls dominate, as in a test suite; a few fail or are called wrongly, so that
those paths are seen but stay cold. Takes about SECONDS (default 2).
"""

import datetime
import logging
import os
import sys
import time
import types
from decimal import Decimal

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "examples"))

from field_test import FieldTest  # noqa: E402

from broken_fields import PaddedDateField  # noqa: E402
from fields import DateField, Money, MoneyField  # noqa: E402

DATE = datetime.date(2024, 3, 1)
DATE_DISPLAYS = ["01/03/2024", "1/3/2024", "01.03.2024", "1 Mar 2024"]


class PercentField:
    """A fraction shown as a percentage; every method takes an optional
    second argument it does not need, and the display values are a tuple."""

    internal_form = float
    sample = 0.5

    def validate(self, value, strict=False):
        if value is not None and not isinstance(value, float):
            raise ValueError(value)

    def to_db(self, value, places=4):
        return value if value is None or isinstance(value, str) else f"{value:.{places}f}"

    def from_db(self, value, default=None):
        return value if value is None or isinstance(value, float) else float(value)

    def to_display(self, value, suffix="%"):
        if value is None or isinstance(value, str):
            return value
        return f"{value * 100:g}{suffix}"

    def from_display(self, value, suffix="%"):
        if value is None or isinstance(value, float):
            return value
        return float(value.strip().rstrip(suffix).strip()) / 100

    def guess_value(self, value, *hints):
        return self.from_display(value) if isinstance(value, str) else value

    def get_value(self, *args):
        return args[0]


PERCENT_DISPLAYS = tuple(f"{pad}25{space}%" for pad in ("", " ") for space in ("", " ")) + ("25%",) * 12


class CodeField:
    """Upper-case codes; the conversions are C callables (str methods and
    dictionary look-ups), so no Python code runs in the field."""

    internal_form = str
    sample = "XY"
    validate = staticmethod(bool)
    to_db = {"AB": "ab", "ab": "ab", "XY": "xy", "xy": "xy", None: None}.get
    from_db = {"ab": "AB", "AB": "AB", "xy": "XY", "XY": "XY", None: None}.get
    to_display = {"AB": "Ab", "Ab": "Ab", "ab": "Ab", "XY": "Xy", "Xy": "Xy", None: None}.get
    from_display = {"Ab": "AB", "ab": "AB", "AB": "AB", "Xy": "XY", "XY": "XY", None: None}.get
    guess_value = {"AB": "AB"}.get
    get_value = {None: None}.get


class Quiet:
    """logging replaced by an object with its own info."""

    def __init__(self):
        self.count = 0

    def info(self, message, *args):
        self.count += 1


def loggers():
    """logging at its default level (the records are dropped), a namespace
    with a plain function, and an object with a method."""
    return [logging, types.SimpleNamespace(info=lambda message: None), Quiet()]


def passing_calls(displays):
    amount = Decimal("1234.50")
    money = Money(amount, "EUR")
    date_displays = DATE_DISPLAYS + [f"{d}/3/2024" for d in ("1", "01")] * (displays // 2)
    return [
        lambda: FieldTest.simple_field_test(DateField(), "2024-03-01", DATE, date_displays),
        lambda: FieldTest.simple_field_test(PercentField(), "0.2500", 0.25, PERCENT_DISPLAYS),
        lambda: FieldTest.simple_field_test(CodeField(), "ab", "AB", ["Ab", "ab", "AB"] * displays),
        lambda: FieldTest.runtime_field_test(MoneyField("EUR"), 123450, amount, money, "1,234.50",
                                             "1,234.50 EUR"),
        lambda: FieldTest.runtime_field_test(MoneyField("USD", places=2), 99, Decimal("0.99"),
                                             Money(Decimal("0.99"), "USD"), "0.99", "0.99 USD"),
    ]


def failing_calls():
    def broken():
        FieldTest.simple_field_test(PaddedDateField(), "2024-03-01", DATE, DATE_DISPLAYS)

    def wrong_value():
        FieldTest.runtime_field_test(MoneyField("EUR"), 123450, Decimal("1"), None, "1.00", "1.00 EUR")

    def wrong_call():
        FieldTest.runtime_field_test(MoneyField("EUR"), 123450)

    return [broken, wrong_value, wrong_call]


def main(seconds):
    import field_test

    deadline = time.perf_counter() + seconds
    rounds = 0
    while time.perf_counter() < deadline:
        for log in loggers():
            field_test.logging = log
            for call in passing_calls(displays=1 + rounds % 40):
                for _ in range(20):
                    call()
            if rounds % 5 == 0:
                for call in failing_calls():
                    try:
                        call()
                    except (AssertionError, TypeError):
                        pass
                    else:
                        sys.exit(f"pgo-train: {call.__name__} did not fail")
        rounds += 1
    field_test.logging = logging
    print(f"pgo-train: {rounds} rounds in {seconds:g}s on CPython {sys.version.split()[0]}")


if __name__ == "__main__":
    main(float(sys.argv[1]) if len(sys.argv) > 1 else 2.0)
