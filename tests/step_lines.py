"""The lines of both routines that tests look for: the log steps, and every
member call of a complete run with the line current while it is called.
No imports here, so that helpers that must import field_test late can use it."""

# Member calls of a complete run, with the line current at each call.
SIMPLE_CALL_LINES = [
    ("validate", 7), ("to_db", 10), ("from_db", 12), ("from_display", 15),
    ("from_display", 15), ("to_display", 17), ("guess_value", 19), ("to_db", 22),
    ("from_db", 24), ("from_display", 26), ("to_display", 29), ("to_display", 29),
    ("to_db", 32), ("from_db", 34), ("get_value", 36), ("from_display", 38),
    ("to_display", 40), ("to_db", 47), ("from_db", 47), ("to_display", 49),
    ("from_display", 49),
]
RUNTIME_CALL_LINES = [
    ("from_db", 56), ("to_db", 58), ("to_display", 60), ("get_value", 62),
    ("from_display", 64), ("from_runtime", 66), ("from_display", 68),
    ("guess_value", 70), ("guess_value", 72), ("guess_value", 74), ("from_db", 77),
    ("to_db", 79), ("to_display", 81), ("to_display", 83), ("get_value", 85),
    ("from_display", 87), ("from_display", 89), ("to_db", 92), ("from_db", 94),
    ("get_value", 96), ("from_display", 98), ("to_display", 100),
    # to_db is called with unpacked arguments, before line 110 becomes current.
    ("to_db", 109), ("from_db", 110), ("to_display", 111), ("from_display", 111),
]
SIMPLE_LOG_LINES = [9, 11, 13, 16, 18, 21, 23, 25, 27, 31, 33, 35, 37, 39, 42, 44, 46, 48]
RUNTIME_LOG_LINES = [55, 57, 59, 61, 63, 65, 67, 69, 71, 73, 76, 78, 80, 82, 84, 86, 88,
                     91, 93, 95, 97, 99, 102, 104, 107, 109, 111]
