"""The objects the benchmark drives: fields, the values they pass with, and
stand-ins for `logging`.

Three kinds of field, each for both routines:

* realistic (CountField, WeightField): real conversions between numbers,
  texts and a runtime object, as an application field makes them;
* trivial (TrivialCountField, TrivialWeightField): every method is one line
  that returns its precomputed answer, so the cost of calling a Python
  method dominates;
* C (LookupCountField, LookupWeightField): every member is a C callable
  (a bound dict.get), so no Python code runs inside the field at all and
  what the routine itself costs stands alone.

Both implementations of the checks run against the very same objects.
"""

import logging
from dataclasses import dataclass

# -- stand-ins for the logging module -----------------------------------------


class ClassLog:
    """(b) Installed as the class itself: info is a staticmethod that does nothing."""

    @staticmethod
    def info(message):
        pass


class InstanceLog:
    """(c) Installed as an instance: info is a method that does nothing."""

    __slots__ = ()

    def info(self, message):
        pass


class CLog:
    """(d) info is a C function of one argument: no Python code runs in a log step."""

    __slots__ = ()
    info = len  # a builtin function is no descriptor: the instance hands it out as it is


# What each variant installs as `logging` in both implementations.
LOGGING = {
    "a": logging,  # the real module, left at its default level (WARNING), so info is filtered
    "b": ClassLog,
    "c": InstanceLog(),
    "d": CLog(),
}
LOGGING_LABELS = {
    "a": "logging at WARNING",
    "b": "class stub, staticmethod info",
    "c": "instance stub, info method",
    "d": "C stub, info = len",
}

# -- simple_field_test: a whole number ----------------------------------------

COUNT_VARIANTS = ("42", " 42", "42 ", "+42", "042", "4_2")


def count_displays(n):
    """n display texts of 42, the canonical one first (cycling the variants).

    to_display always gives the canonical text, so the membership checks
    find it at the front and the cost per element stays constant.
    """
    return [COUNT_VARIANTS[i % len(COUNT_VARIANTS)] for i in range(n)]


# (db, internal) of the count fields; the display values come from count_displays.
COUNT_VALUES = ("42", 42)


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


# CountField's answers for every argument the routine passes, as tables. The
# trivial field indexes them in Python, the C field calls their bound get.
COUNT_TO_DB = {42: "42", "42": "42", 7: "7", "7": "7", None: None}
COUNT_FROM_DB = {"42": 42, 42: 42, "7": 7, 7: 7, None: None}
COUNT_FROM_DISPLAY = dict.fromkeys(COUNT_VARIANTS + (42,), 42) | {"7": 7, 7: 7, None: None}
COUNT_TO_DISPLAY = dict.fromkeys(COUNT_VARIANTS + (42,), "42") | {"7": "7", 7: "7", None: None}
COUNT_GUESS = {42: 42}
COUNT_GET = {None: None}


class TrivialCountField:
    """CountField's answers, each method one line that looks its answer up."""

    internal_form = int
    sample = 7

    def validate(self, value):
        return None

    def to_db(self, value):
        return COUNT_TO_DB[value]

    def from_db(self, value):
        return COUNT_FROM_DB[value]

    def to_display(self, value):
        return COUNT_TO_DISPLAY[value]

    def from_display(self, value):
        return COUNT_FROM_DISPLAY[value]

    def guess_value(self, value):
        return COUNT_GUESS[value]

    def get_value(self, value):
        return COUNT_GET[value]


class LookupCountField:
    """CountField's answers with every member a C callable."""

    internal_form = int
    sample = 7
    validate = bool
    to_db = COUNT_TO_DB.get
    from_db = COUNT_FROM_DB.get
    from_display = COUNT_FROM_DISPLAY.get
    to_display = COUNT_TO_DISPLAY.get
    guess_value = COUNT_GUESS.get
    get_value = COUNT_GET.get


class MisdisplayedLookupCountField(LookupCountField):
    """Its display text of 42 is none of the display values: simple_field_test
    fails at line 17, after both loops' first one has run over all of them."""

    to_display = (COUNT_TO_DISPLAY | {42: "42!"}).get


# -- runtime_field_test: a weight -----------------------------------------------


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
# first check (line 56) fails.
WEIGHT_WRONG_VALUES = ("1250", 1251, Weight(1251), "1251 g", "1.251 kg")


class Token:
    """A runtime value that equals only itself and hashes by identity, so
    that looking it up runs no Python code."""

    __slots__ = ("name",)

    def __init__(self, name):
        self.name = name

    def __repr__(self):
        return f"Token({self.name!r})"


GRAMS = Token("1250 g")
# (db, internal, runtime, display, detail) of TrivialWeightField.
TRIVIAL_WEIGHT_VALUES = ("1250", 1250, GRAMS, "1250 g", "1.250 kg")
_db, _int, _run, _disp, _det = TRIVIAL_WEIGHT_VALUES

# Keyed by the whole argument list, so that each answer is one lookup.
WEIGHT_TO_DB = {_int: _db, _db: _db, None: None}
WEIGHT_FROM_DB = {_db: _int, _int: _int, None: None}
WEIGHT_TO_DISPLAY = {
    (_int, None): (_disp, None), (_disp, None): (_disp, None), (_disp, _det): (_disp, _det),
    (None, None): (None, None), (_int, _run): (_disp, _det),
}
WEIGHT_FROM_DISPLAY = {
    (_disp, _det): (_int, _run), (_disp, None): (_int, None), (_int, _run): (_int, _run),
    (_int, None): (_int, None), (None, None): (None, None),
}
WEIGHT_GET_VALUE = {(_int, None): (_int, _run), (_int, _run): (_int, _run), (None, None): (None, None)}
WEIGHT_GUESS = {_int: (_int, None), _disp: (_int, None), _det: (_int, _run)}
WEIGHT_FROM_RUNTIME = {_run: _int}


class TrivialWeightField:
    """WeightField's checks passed with one-line lookups; the runtime value
    is a Token, so no lookup runs Python code."""

    internal_form = int
    runtime_form = Token
    sample = (_int, _run)

    def to_db(self, value, runtime=None):
        return WEIGHT_TO_DB[value]

    def from_db(self, value):
        return WEIGHT_FROM_DB[value]

    def to_display(self, value, detail=None):
        return WEIGHT_TO_DISPLAY[value, detail]

    def from_display(self, value, detail=None):
        return WEIGHT_FROM_DISPLAY[value, detail]

    def get_value(self, value, runtime=None):
        return WEIGHT_GET_VALUE[value, runtime]

    def guess_value(self, value):
        return WEIGHT_GUESS[value]

    def from_runtime(self, runtime):
        return WEIGHT_FROM_RUNTIME[runtime]


# (db, internal, runtime, display, detail) of LookupWeightField. dict.get
# answers from its first argument alone (the second is only a default), and
# from_display(display, detail) and from_display(display, none_value) must
# differ unless detail and none_value are the same: runtime, detail and
# none_value are all None, and every key the routine looks up is present.
LOOKUP_WEIGHT_VALUES = ("1250", 1250, None, "1250 g", None)


class LookupWeightField:
    """A weight with no runtime value, every member a C callable."""

    internal_form = int
    runtime_form = type(None)
    sample = (1250, None)
    to_db = {1250: "1250", "1250": "1250"}.get
    from_db = {"1250": 1250, 1250: 1250}.get
    to_display = {1250: ("1250 g", None), "1250 g": ("1250 g", None), None: (None, None)}.get
    from_display = {"1250 g": (1250, None), 1250: (1250, None), None: (None, None)}.get
    get_value = {1250: (1250, None), None: (None, None)}.get
    guess_value = {1250: (1250, None), "1250 g": (1250, None), None: (1250, None)}.get
    from_runtime = {None: 1250}.get


# Per kind: the field and its values for runtime_field_test, and the
# field for simple_field_test (which takes COUNT_VALUES and count_displays).
RUNTIME_FIELDS = {
    "realistic": (WeightField, WEIGHT_VALUES),
    "trivial": (TrivialWeightField, TRIVIAL_WEIGHT_VALUES),
    "cfield": (LookupWeightField, LOOKUP_WEIGHT_VALUES),
}
SIMPLE_FIELDS = {
    "realistic": CountField,
    "trivial": TrivialCountField,
    "cfield": LookupCountField,
}
