"""Two field classes of the kind that field_test checks.

A field converts one value between the forms an application meets it in:

* internal: what the application's code works with;
* db: what the database column stores;
* display: the text a user reads in, and types into, a form;
* runtime and detail (MoneyField only): a richer object built from the
  internal value, and a longer text that describes that object.

Every conversion accepts a value that is already in its target form and
hands it back (normalised), and maps "no value" (None, or blank text) to
None. DateField has one display text per value; MoneyField's display
methods work on (display, detail) pairs and its get/guess methods on
(internal, runtime) pairs.
"""

import datetime
import re
from dataclasses import dataclass
from decimal import Decimal, InvalidOperation


class Field:
    """What every field shares: the meaning of "empty" and validation."""

    # The class of the internal value; the checks make sure `sample` has it.
    # None (no class) skips that check.
    internal_form: type | None = None

    @staticmethod
    def is_empty(value):
        # An untouched form input arrives as "" or "   ", not as None.
        return value is None or (isinstance(value, str) and not value.strip())

    def validate(self, value):
        """Raise ValueError when value cannot be stored; None can always be."""
        if self.is_empty(value):
            return
        self.check(self.get_internal(value))

    def check(self, internal):
        """The field's own rules for a converted value; none by default."""

    def get_internal(self, value):
        raise NotImplementedError


class DateField(Field):
    """A calendar date.

    internal  datetime.date(2024, 3, 1)
    db        "2024-03-01"
    display   "01/03/2024"; from_display also takes "1/3/2024",
              "01.03.2024", "1 Mar 2024" and "2024-03-01".
    """

    internal_form = datetime.date
    display_format = "%d/%m/%Y"
    input_formats = ("%d/%m/%Y", "%d.%m.%Y", "%d %b %Y", "%Y-%m-%d")

    def __init__(self, earliest=datetime.date(1900, 1, 1), latest=datetime.date(2099, 12, 31)):
        self.earliest = earliest
        self.latest = latest

    @property
    def sample(self):
        return datetime.date(2000, 2, 29)

    def check(self, internal):
        if not self.earliest <= internal <= self.latest:
            raise ValueError(f"{internal} is outside {self.earliest} .. {self.latest}")

    @staticmethod
    def _as_date(value):
        # datetime is a subclass of date; keep only its date part, since a
        # stray time would make equal dates compare unequal.
        if isinstance(value, datetime.datetime):
            return value.date()
        return value

    def to_db(self, value):
        if self.is_empty(value):
            return None
        if isinstance(value, str):
            # Already db text: parse it so that a malformed one fails here,
            # not in the database.
            value = self.from_db(value)
        return self._as_date(value).isoformat()

    def from_db(self, value):
        if self.is_empty(value):
            return None
        if isinstance(value, datetime.date):
            return self._as_date(value)
        # Fixed-width CHAR columns come back padded with blanks.
        return datetime.date.fromisoformat(value.strip())

    def to_display(self, value):
        if self.is_empty(value):
            return None
        if isinstance(value, str):
            value = self.from_display(value)
        return value.strftime(self.display_format)

    def from_display(self, value):
        if self.is_empty(value):
            return None
        if isinstance(value, datetime.date):
            return self._as_date(value)
        text = value.strip()
        for fmt in self.input_formats:
            try:
                return datetime.datetime.strptime(text, fmt).date()
            except ValueError:
                pass
        raise ValueError(f"not a date: {value!r}")

    def get_internal(self, value):
        return self.from_display(value)

    def get_value(self, value):
        """The value application code reads: a date, or None."""
        return self.from_display(value)

    def guess_value(self, value):
        """Make a date out of whatever form value comes in."""
        if self.is_empty(value):
            return None
        if isinstance(value, str):
            try:
                return self.from_db(value)
            except ValueError:
                return self.from_display(value)
        return self._as_date(value)


@dataclass(frozen=True)
class Money:
    """An amount together with its currency: what application code computes with."""

    amount: Decimal
    currency: str

    def __str__(self):
        return f"{self.amount} {self.currency}"


class MoneyField(Field):
    """An amount of money in one currency, the field's own.

    internal  Decimal("1234.50")
    db        123450 (an integer count of cents, so no rounding in the database)
    display   "1,234.50" (the amount alone, as a form input shows it)
    runtime   Money(Decimal("1234.50"), "EUR")
    detail    "1,234.50 EUR" (the amount with its currency, as a detail page
              shows it; the only text that says which currency is meant)

    The pairs: to_display gives (display, detail) and from_display takes
    them; get_value and guess_value give (internal, runtime). A runtime
    value is only produced where the currency is known: from a detail
    text, a Money, or (get_value) the field's own currency.
    """

    internal_form = Decimal
    runtime_form = Money

    _amount_text = re.compile(r"-?(\d{1,3}(,\d{3})*|\d+)(\.\d+)?")
    _detail_text = re.compile(r"(?P<amount>\S+)\s+(?P<currency>[A-Z]{3})")

    def __init__(self, currency="EUR", places=2):
        self.currency = currency
        self.places = places

    @property
    def sample(self):
        amount = Decimal("19.99")
        return amount, Money(amount, self.currency)

    def check(self, internal):
        self._cents(internal)

    def get_internal(self, value):
        return self.guess_value(value)[0]

    # -- parsing and formatting shared by the conversions below -----------

    def _cents(self, amount):
        cents = amount.scaleb(self.places)
        if cents != cents.to_integral_value():
            raise ValueError(f"{amount} has more than {self.places} decimal places")
        return int(cents)

    def _parse_amount(self, text):
        text = text.strip()
        # Decimal() alone would also take "NaN", "1e3" and "1,2,3".
        if not self._amount_text.fullmatch(text):
            raise ValueError(f"not an amount: {text!r}")
        try:
            return Decimal(text.replace(",", ""))
        except InvalidOperation as exc:
            raise ValueError(f"not an amount: {text!r}") from exc

    def _format_amount(self, amount):
        return f"{amount:,.{self.places}f}"

    def _parse_detail(self, text):
        found = self._detail_text.fullmatch(text.strip())
        if found is None:
            raise ValueError(f"not an amount with a currency: {text!r}")
        return Money(self._parse_amount(found["amount"]), found["currency"])

    def _format_detail(self, money):
        return f"{self._format_amount(money.amount)} {money.currency}"

    def _own(self, money):
        if money.currency != self.currency:
            raise ValueError(f"{money} is not in {self.currency}")
        return money

    # -- the conversions ---------------------------------------------------

    def to_db(self, value, runtime=None):
        if self.is_empty(value):
            return None
        if runtime is not None:
            # The column holds amounts in the field's currency only.
            self._own(runtime)
        if isinstance(value, int):
            return value
        return self._cents(value)

    def from_db(self, value):
        if value is None or isinstance(value, Decimal):
            return value
        return Decimal(value).scaleb(-self.places)

    def to_display(self, value, extra=None):
        """(display, detail); extra is a Money or a detail text."""
        if self.is_empty(value):
            return None, None
        if isinstance(value, str):
            value = self._parse_amount(value)
        display = self._format_amount(value)
        if extra is None:
            return display, None
        if isinstance(extra, str):
            extra = self._parse_detail(extra)
        return display, self._format_detail(extra)

    def from_display(self, value, extra=None):
        """(internal, runtime); extra is a detail text or a Money."""
        if self.is_empty(value):
            return None, None
        amount = self._parse_amount(value) if isinstance(value, str) else value
        if extra is None:
            return amount, None
        money = self._parse_detail(extra) if isinstance(extra, str) else extra
        if money.amount != amount:
            raise ValueError(f"{value!r} and {extra!r} disagree on the amount")
        return amount, money

    def get_value(self, value, runtime=None):
        """(internal, runtime), making the runtime value in the field's currency."""
        if value is None:
            return None, None
        if runtime is None:
            runtime = Money(value, self.currency)
        return value, runtime

    def from_runtime(self, money):
        if money is None:
            return None
        return self._own(money).amount

    def guess_value(self, value):
        """(internal, runtime) from any form; runtime only when the currency is named."""
        if self.is_empty(value):
            return None, None
        if isinstance(value, Money):
            return value.amount, value
        if isinstance(value, str):
            if self._detail_text.fullmatch(value.strip()):
                money = self._parse_detail(value)
                return money.amount, money
            return self._parse_amount(value), None
        return Decimal(value), None
