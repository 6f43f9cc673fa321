"""Run both field_test routines on the example fields, then show a failure.

    python3 examples/run_example.py

Exits 0 when the good fields pass and the broken one fails as it should.
"""

import datetime
import logging
import sys
import traceback
from decimal import Decimal

from field_test import FieldTest

from broken_fields import PaddedDateField
from fields import DateField, Money, MoneyField

# funcName and lineno name the routine and the step that wrote each message;
# a failed check is reported at the line of the check after its message.
logging.basicConfig(
    level=logging.INFO,
    format="%(levelname)s %(funcName)s:%(lineno)d %(message)s",
    stream=sys.stdout,
)

# One internal value with its database text and every display text that
# stands for it; to_display must produce one of them.
DATE = datetime.date(2024, 3, 1)
DATE_DB = "2024-03-01"
DATE_DISPLAYS = ["01/03/2024", "1/3/2024", "01.03.2024", "1 Mar 2024"]


def run_simple():
    print("== simple_field_test on DateField")
    FieldTest.simple_field_test(DateField(), DATE_DB, DATE, DATE_DISPLAYS)
    print("simple_field_test passed for DateField")


def run_runtime():
    print("== runtime_field_test on MoneyField")
    amount = Decimal("1234.50")
    FieldTest.runtime_field_test(
        MoneyField("EUR"),
        123450,                   # db: cents
        amount,                   # internal
        Money(amount, "EUR"),     # runtime
        "1,234.50",               # display
        "1,234.50 EUR",           # detail
    )
    print("runtime_field_test passed for MoneyField")


def run_broken():
    print("== simple_field_test on PaddedDateField (expected to fail)")
    try:
        FieldTest.simple_field_test(PaddedDateField(), DATE_DB, DATE, DATE_DISPLAYS)
    except AssertionError as exc:
        traceback.print_exc(file=sys.stdout)
        where = traceback.extract_tb(exc.__traceback__)[-1]
        print(
            f"PaddedDateField failed as expected: {where.name}, line {where.lineno}"
            f" of {where.filename}"
        )
        return True
    print("PaddedDateField passed, but it should have failed")
    return False


def main():
    run_simple()
    run_runtime()
    return 0 if run_broken() else 1


if __name__ == "__main__":
    sys.exit(main())
