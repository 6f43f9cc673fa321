"""Small field classes for the benchmark.

Their conversions are cheap on purpose (no regular expressions, no Decimal
formatting), as in a typical application field, so that what the check
routines themselves cost is not buried under the field's own work. Both
implementations of the checks run against the very same objects.
"""

from dataclasses import dataclass


class CountField:
    """A whole number, for simple_field_test.

    internal  42
    db        "42"
    display   "42"; from_display also takes " 42", "42 ", "+42", "042", "4_2"
    """

    internal_form = int
    sample = 7

    def validate(self, value):
        if value is not None and not isinstance(value, int):
            raise ValueError(f"not a whole number: {value!r}")

    def to_db(self, value):
        if value is None or isinstance(value, str):
            return value
        return str(value)

    def from_db(self, value):
        if value is None or isinstance(value, int):
            return value
        return int(value)

    def to_display(self, value):
        if value is None:
            return None
        if isinstance(value, str):
            value = int(value)
        return str(value)

    def from_display(self, value):
        if value is None or isinstance(value, int):
            return value
        return int(value)

    def guess_value(self, value):
        if isinstance(value, str):
            return int(value)
        return value

    def get_value(self, value):
        return value


COUNT_VARIANTS = ("42", " 42", "42 ", "+42", "042", "4_2")


def count_displays(n):
    """n display texts of 42, the canonical one first (cycling the variants).

    to_display always gives the canonical text, so the membership checks
    find it at the front and the cost per element stays constant.
    """
    return [COUNT_VARIANTS[i % len(COUNT_VARIANTS)] for i in range(n)]


@dataclass(frozen=True)
class Weight:
    """The runtime form of a weight."""

    grams: int


def weight_detail(weight):
    return f"{weight.grams // 1000}.{weight.grams % 1000:03d} kg"


def parse_weight_detail(text):
    # "1.250 kg" -> 1250 g; the detail always has three decimals.
    return Weight(int(text[:-3].replace(".", "")))


class WeightField:
    """A non-negative weight in whole grams, for runtime_field_test.

    internal  1250
    db        "1250"
    display   "1250 g"
    runtime   Weight(1250)
    detail    "1.250 kg"
    """

    internal_form = int
    runtime_form = Weight
    sample = (1250, Weight(1250))

    def to_db(self, value, runtime=None):
        if value is None or isinstance(value, str):
            return value
        return str(value)

    def from_db(self, value):
        if value is None or isinstance(value, int):
            return value
        return int(value)

    def to_display(self, value, detail=None):
        """(display, detail); detail may be a Weight or a detail text."""
        if value is None:
            return None, None
        if not isinstance(value, str):
            value = f"{value} g"
        if isinstance(detail, Weight):
            detail = weight_detail(detail)
        return value, detail

    def from_display(self, value, detail=None):
        """(internal, runtime); detail may be a detail text or a Weight."""
        if value is None:
            return None, None
        if isinstance(value, str):
            value = int(value[:-2])
        if isinstance(detail, str):
            detail = parse_weight_detail(detail)
        return value, detail

    def get_value(self, value, runtime=None):
        if value is None:
            return None, None
        return value, Weight(value) if runtime is None else runtime

    def from_runtime(self, runtime):
        return None if runtime is None else runtime.grams

    def guess_value(self, value):
        if value is None:
            return None, None
        if isinstance(value, Weight):
            return value.grams, value
        if isinstance(value, str):
            if value.endswith(" kg"):
                runtime = parse_weight_detail(value)
                return runtime.grams, runtime
            return int(value[:-2]), None
        return value, None


# The values that WeightField passes with, in runtime_field_test's order
# (db, internal, runtime, display, detail).
WEIGHT_VALUES = ("1250", 1250, Weight(1250), "1250 g", "1.250 kg")
# The same with an internal value that the db value does not stand for: the
# first check fails.
WEIGHT_WRONG_VALUES = ("1250", 1251, Weight(1251), "1251 g", "1.251 kg")


class LookupCountField:
    """CountField's conversions as dictionary lookups.

    Every member is a C callable, so no Python code runs inside the field:
    what a check routine costs around the field's work shows on its own.
    """

    internal_form = int
    sample = 7
    validate = bool
    to_db = {42: "42", "42": "42", 7: "7", "7": "7"}.get
    from_db = {"42": 42, 42: 42, "7": 7, 7: 7}.get
    from_display = (dict.fromkeys(COUNT_VARIANTS + (42,), 42) | {"7": 7, 7: 7}).get
    to_display = (dict.fromkeys(COUNT_VARIANTS + (42,), "42") | {"7": "7", 7: "7"}).get
    guess_value = {42: 42}.get
    get_value = {}.get
