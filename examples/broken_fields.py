"""A field with one small bug, to show what a failed check looks like."""

from fields import DateField


class PaddedDateField(DateField):
    """DateField whose display text pads the day with a blank, not a zero.

    to_display(date(2024, 3, 1)) gives " 1/03/2024" where the application
    shows "01/03/2024". from_display still reads it back (it strips the
    text), so a round trip alone would not notice; the check that the
    displayed text is one of the field's display texts does.
    """

    def to_display(self, value):
        if self.is_empty(value):
            return None
        if isinstance(value, str):
            value = self.from_display(value)
        # The bug: a width of 2 pads with a blank; the format wants "02".
        return f"{value.day:2}/{value.month:02}/{value.year}"
