"""The routines' steps, written once.

Each routine is a list of rows: the line, the nesting depth and the
statement (a log message, an asserted expression, a plain call, a loop or a
branch). Everything the tests expect about lines, messages, member calls and
the rendered source derives from these rows:

* ``render()`` is the module as its loader must give it;
* ``Routine.model(field)`` walks the rows for one passing call and gives
  every event the module makes on the field, with the line current at each:
  a member is fetched while the previous step's line is current, a call
  with plain arguments makes its row's line current just before it runs, a
  call with unpacked arguments leaves the line as it was, and so does an
  ``if``, a ``for`` or an instance check;
* the fake field (support.fake) answers what the asserted expressions need.

No imports of field_test here, so child interpreters can use it early.
"""

import ast
import collections

IMPORT_LINE = 1
CLASS_LINE = 4

LOG, CHECK, CALL, FOR, IF = "log", "assert", "call", "for", "if"

Row = collections.namedtuple("Row", "line depth kind text")
# kind: get, call, item or log; line: the line current when it happens;
# row: the line of the step that made it.
Event = collections.namedtuple("Event", "kind name args line row")


def _rows(*rows):
    return tuple(Row(line, depth, kind, text) for line, depth, kind, text in rows)


SIMPLE_ROWS = _rows(
    (7, 0, CALL, "field.validate(None)"),
    (9, 0, LOG, "Testing internal value to db value"),
    (10, 0, CHECK, "field.to_db(internal_value) == db_value"),
    (11, 0, LOG, "Testing db value to internal value"),
    (12, 0, CHECK, "field.from_db(db_value) == internal_value"),
    (13, 0, LOG, "Testing display value to internal value"),
    (14, 0, FOR, "value in display_values"),
    (15, 1, CHECK, "field.from_display(value) == internal_value"),
    (16, 0, LOG, "Testing internal value to display value"),
    (17, 0, CHECK, "field.to_display(internal_value) in display_values"),
    (18, 0, LOG, "Testing guess internal value"),
    (19, 0, CHECK, "field.guess_value(internal_value) == internal_value"),
    (21, 0, LOG, "Testing passthrough to db value"),
    (22, 0, CHECK, "field.to_db(db_value) == db_value"),
    (23, 0, LOG, "Testing passthrough from db value"),
    (24, 0, CHECK, "field.from_db(internal_value) == internal_value"),
    (25, 0, LOG, "Testing passthrough from display value"),
    (26, 0, CHECK, "field.from_display(internal_value) == internal_value"),
    (27, 0, LOG, "Testing passthrough to display value"),
    (28, 0, FOR, "value in display_values"),
    (29, 1, CHECK, "field.to_display(value) in display_values"),
    (31, 0, LOG, "Testing None to db value"),
    (32, 0, CHECK, "field.to_db(None) is None"),
    (33, 0, LOG, "Testing None from db value"),
    (34, 0, CHECK, "field.from_db(None) is None"),
    (35, 0, LOG, "Testing None get value"),
    (36, 0, CHECK, "field.get_value(None) is None"),
    (37, 0, LOG, "Testing None from display value"),
    (38, 0, CHECK, "field.from_display(None) is None"),
    (39, 0, LOG, "Testing None to display value"),
    (40, 0, CHECK, "field.to_display(None) is None"),
    (42, 0, LOG, "Testing Sample value generation"),
    (43, 0, IF, "field.internal_form"),
    (44, 1, LOG, "Testing Sample value infernal value type"),
    (45, 1, CHECK, "isinstance(field.sample, field.internal_form)"),
    (46, 0, LOG, "Testing Sample value to_db from_db routine"),
    (47, 0, CHECK, "field.from_db(field.to_db(field.sample)) == field.sample"),
    (48, 0, LOG, "Testing Sample value to_display from_display routine"),
    (49, 0, CHECK, "field.from_display(field.to_display(field.sample)) == field.sample"),
)

RUNTIME_ROWS = _rows(
    (55, 0, LOG, "Testing db value to internal value"),
    (56, 0, CHECK, "field.from_db(db_value) == internal_value"),
    (57, 0, LOG, "Testing internal value to db value"),
    (58, 0, CHECK, "field.to_db(internal_value) == db_value"),
    (59, 0, LOG, "Testing internal value to display value"),
    (60, 0, CHECK, "field.to_display(internal_value) == (display_value, none_value)"),
    (61, 0, LOG, "Testing internal value to get runtime value"),
    (62, 0, CHECK, "field.get_value(internal_value) == (internal_value, runtime_value)"),
    (63, 0, LOG, "Testing display value to internal value"),
    (64, 0, CHECK, "field.from_display(display_value, detail_value)"
                   " == (internal_value, runtime_value)"),
    (65, 0, LOG, "Testing runtime value to internal value"),
    (66, 0, CHECK, "field.from_runtime(runtime_value) == internal_value"),
    (67, 0, LOG, "Testing display value to internal value"),
    (68, 0, CHECK, "field.from_display(display_value, none_value)"
                   " == (internal_value, none_value)"),
    (69, 0, LOG, "Testing guess internal value"),
    (70, 0, CHECK, "field.guess_value(internal_value) == (internal_value, none_value)"),
    (71, 0, LOG, "Testing guess internal value"),
    (72, 0, CHECK, "field.guess_value(display_value) == (internal_value, none_value)"),
    (73, 0, LOG, "Testing guess detail value"),
    (74, 0, CHECK, "field.guess_value(detail_value) == (internal_value, runtime_value)"),
    (76, 0, LOG, "Testing passthrough from db value"),
    (77, 0, CHECK, "field.from_db(internal_value) == internal_value"),
    (78, 0, LOG, "Testing passthrough to db value"),
    (79, 0, CHECK, "field.to_db(db_value) == db_value"),
    (80, 0, LOG, "Testing passthrough to display value"),
    (81, 0, CHECK, "field.to_display(display_value) == (display_value, none_value)"),
    (82, 0, LOG, "Testing passthrough to display value with detail value"),
    (83, 0, CHECK, "field.to_display(display_value, detail_value)"
                   " == (display_value, detail_value)"),
    (84, 0, LOG, "Testing passthrough get value with runtime value"),
    (85, 0, CHECK, "field.get_value(internal_value, runtime_value)"
                   " == (internal_value, runtime_value)"),
    (86, 0, LOG, "Testing passthrough from display value with runtime"),
    (87, 0, CHECK, "field.from_display(internal_value, runtime_value)"
                   " == (internal_value, runtime_value)"),
    (88, 0, LOG, "Testing passthrough from display value without runtime"),
    (89, 0, CHECK, "field.from_display(internal_value) == (internal_value, none_value)"),
    (91, 0, LOG, "Testing None to db value"),
    (92, 0, CHECK, "field.to_db(None) is None"),
    (93, 0, LOG, "Testing None from db value"),
    (94, 0, CHECK, "field.from_db(None) is None"),
    (95, 0, LOG, "Testing None get value"),
    (96, 0, CHECK, "field.get_value(None) == (None, None)"),
    (97, 0, LOG, "Testing None from display value"),
    (98, 0, CHECK, "field.from_display(None) == (None, None)"),
    (99, 0, LOG, "Testing None to display value"),
    (100, 0, CHECK, "field.to_display(None) == (None, None)"),
    (102, 0, LOG, "Testing Sample value generation"),
    (103, 0, IF, "field.internal_form"),
    (104, 1, LOG, "Testing Sample value infernal value type"),
    (105, 1, CHECK, "isinstance(field.sample[0], field.internal_form)"),
    (106, 0, IF, "field.runtime_form"),
    (107, 1, LOG, "Testing Sample value runtime value type"),
    (108, 1, CHECK, "isinstance(field.sample[1], field.runtime_form)"),
    (109, 0, LOG, "Testing Sample value to_db from_db routine"),
    (110, 0, CHECK, "field.from_db(field.to_db(*field.sample)) == field.sample[0]"),
    (111, 0, LOG, "Testing Sample value to_display from_display routine"),
    (112, 0, CHECK, "field.from_display(*field.to_display(*field.sample)) == field.sample"),
)


def statement(row):
    """The row as the rendered source shows it, without its indentation."""
    if row.kind == LOG:
        return "logging.info(%r)" % row.text
    if row.kind == CHECK:
        return "assert " + row.text
    if row.kind in (FOR, IF):
        return "%s %s:" % (row.kind, row.text)
    return row.text


class Routine:
    """One check routine: its signature, its rows and what derives from them."""

    def __init__(self, name, def_line, params, defaults, rows):
        self.name = name
        self.def_line = def_line
        self.params = params          # cls first, as the code object has them
        self.defaults = defaults      # the routine's __defaults__
        self.rows = rows
        self.row = {r.line: r for r in rows}
        self.exprs = {r.line: ast.parse(r.text, mode="eval").body
                      for r in rows if r.kind in (CHECK, CALL, IF)}
        self.varnames = params + tuple(sorted({r.text.split()[0] for r in rows if r.kind == FOR}))

    def __repr__(self):
        return self.name

    @property
    def id(self):
        return self.name.split("_")[0]

    # -- the signature -------------------------------------------------------

    @property
    def required(self):
        """Parameters after cls and field that a call must pass."""
        return self.params[2:len(self.params) - len(self.defaults or ())]

    def signature_text(self, bound=False):
        params = self.params[1:] if bound else self.params
        defaults = dict(zip(self.params[len(self.params) - len(self.defaults or ()):],
                            self.defaults or ()))
        return "(%s)" % ", ".join(p + ("=%r" % defaults[p] if p in defaults else "")
                                  for p in params)

    # -- views of the rows -------------------------------------------------------

    def lines(self, *kinds):
        return [r.line for r in self.rows if not kinds or r.kind in kinds]

    @property
    def checks(self):
        """line -> asserted expression."""
        return {r.line: r.text for r in self.rows if r.kind == CHECK}

    def check_line(self, text):
        """The line of the check written `text`."""
        (line,) = [n for n, t in self.checks.items() if t == text]
        return line

    @property
    def messages(self):
        """line -> logged message."""
        return {r.line: r.text for r in self.rows if r.kind == LOG}

    def branch_of(self, line):
        """The IF row a row depends on, or None."""
        owner = None
        for r in self.rows:
            if r.depth == 0:
                owner = r if r.kind == IF else None
            if r.line == line:
                return owner if r.depth else None
        raise KeyError(line)

    def log_steps(self, before=None, skip_forms=()):
        """(line, message) of the log steps a call makes, up to `before`;
        `skip_forms` names the forms that are false."""
        out = []
        for r in self.rows:
            if r.kind != LOG or (before is not None and r.line >= before):
                continue
            branch = self.branch_of(r.line)
            if branch is not None and branch.text.split(".")[1] in skip_forms:
                continue
            out.append((r.line, r.text))
        return out

    # -- the model of a passing call -------------------------------------------

    def model(self, field, args=None):
        """The events of a passing call on `field` (support.fake.Field):
        what the module fetches, calls and logs, in order, with the line
        current at each. `args` are the call's arguments after the field
        (default: the field's own values)."""
        if args is None:
            values = dict(field.values)
        else:
            values = dict(zip(self.params[2:], args))
            for p, d in zip(self.params[len(self.params) - len(self.defaults or ()):],
                            self.defaults or ()):
                values.setdefault(p, d)
        return _Model(self, field, values).run()


class _Model:
    def __init__(self, routine, field, values):
        self.routine = routine
        self.field = field
        self.env = values
        self.current = routine.def_line
        self.events = []
        self.reads = 0

    def run(self):
        rows = list(self.routine.rows)
        self._block(rows)
        return self.events

    def _block(self, rows):
        i = 0
        while i < len(rows):
            row = rows[i]
            body = []
            while i + 1 < len(rows) and rows[i + 1].depth > row.depth:
                i += 1
                body.append(rows[i])
            self._step(row, body)
            i += 1

    def _step(self, row, body):
        self.row = row.line
        if row.kind == LOG:
            self.current = row.line
            self._event("log", row.text, ())
        elif row.kind == FOR:
            target, _, iterable = row.text.split()
            for item in self.env[iterable]:
                self.env[target] = item
                self._block(body)
        elif row.kind == IF:
            if self._eval(self.routine.exprs[row.line]):
                self._block(body)
        else:
            # the model goes on past a check the field fails: tests that break
            # a field on purpose still find every row's calls here
            self._eval(self.routine.exprs[row.line])

    def _event(self, kind, name, args):
        self.events.append(Event(kind, name, args, self.current, self.row))

    def _eval(self, node):
        if isinstance(node, ast.Constant):
            return node.value
        if isinstance(node, ast.Name):
            return self.env[node.id]
        if isinstance(node, ast.Tuple):
            return tuple(self._eval(e) for e in node.elts)
        if isinstance(node, ast.Attribute):  # field.<name>
            self._event("get", node.attr, None)
            if node.attr == "sample":
                value = self.field.peek_sample(self.reads)
                self.reads += 1
                return value
            return self.field.peek(node.attr)
        if isinstance(node, ast.Subscript):
            value = self._eval(node.value)
            self._event("item", node.slice.value, None)
            # past a recording sample's own __getitem__: the model reads quietly
            return (tuple.__getitem__ if isinstance(value, tuple) else list.__getitem__)(
                value, node.slice.value)
        if isinstance(node, ast.Compare):
            left = self._eval(node.left)
            right = self._eval(node.comparators[0])
            op = type(node.ops[0])
            return {ast.Eq: lambda: left == right, ast.Is: lambda: left is right,
                    ast.In: lambda: left in right}[op]()
        if isinstance(node, ast.Call):
            if isinstance(node.func, ast.Name):  # isinstance
                args = [self._eval(a) for a in node.args]
                return isinstance(*args)
            member = node.func.attr
            self._event("get", member, None)
            args, star = [], False
            for a in node.args:
                if isinstance(a, ast.Starred):
                    star = True
                    args.extend(self._eval(a.value))
                else:
                    args.append(self._eval(a))
            if not star:
                self.current = self.row
            self._event("call", member, tuple(args))
            return self.field.answer(member, tuple(args))
        raise TypeError(ast.dump(node))


SIMPLE = Routine(
    "simple_field_test", 6,
    ("cls", "field", "db_value", "internal_value", "display_values"), None, SIMPLE_ROWS)
RUNTIME = Routine(
    "runtime_field_test", 52,
    ("cls", "field", "db_value", "internal_value", "runtime_value", "display_value",
     "detail_value", "none_value"), (None,), RUNTIME_ROWS)
ROUTINES = (SIMPLE, RUNTIME)
BY_NAME = {r.name: r for r in ROUTINES}
LAST_LINE = RUNTIME_ROWS[-1].line


def render():
    """The module's source as its loader must give it."""
    lines = {IMPORT_LINE: "import logging", CLASS_LINE: "class FieldTest:"}
    for r in ROUTINES:
        lines[r.def_line - 1] = "    @classmethod"
        lines[r.def_line] = "    def %s%s:" % (r.name, r.signature_text())
        for row in r.rows:
            lines[row.line] = " " * (8 + 4 * row.depth) + statement(row)
    return "".join(lines.get(n, "") + "\n" for n in range(1, LAST_LINE + 1))
