"""Hostile scenarios run twice in one interpreter: once around field_test's
FieldTest, once around the plain-Python FieldTest compiled from the module's
own source. A scenario is plain data (lists, dicts, strings and ints, as the
property test draws it); `run_scenario` builds a world from it for each
FieldTest, runs the routine calls it asks for, performs its mutations at
their moments and returns what each world saw, in order: every member call
(with the version of the member that answered), descriptor read, colliding
key comparison, log record, finalizer and mutation, and each call's outcome.

`serve()` is the child's side of the property test: it reads one scenario
per line on stdin and answers one JSON line per scenario, so that a crash
ends one child, not the test run.

Scenario keys:

``routine``   "simple_field_test" or "runtime_field_test"
``members``   {name: [kind, where]}: how a method or a data attribute of the
              field is provided (the rest are plain functions on F)
``logging``   the module global ``logging`` at the start (LOGGERS)
``collide``   None or [name, result, position]: an instance-dictionary key
              whose hash is hash(name) and whose __eq__ returns `result`
              ("false", "true" or "raise"), put in before or after the
              field's own instance attributes
``calls``     one list of mutations per routine call, done before it
``observer``  absent, or a tool watching both worlds run (OBSERVERS: "trace",
              "profile" or "monitor"), whose events for the routine's code
              are among the world's events
``triggers``  [[moment, n, mutation], ...]: a mutation done at the n-th
              member call ("member"), at the n-th comparison of the
              colliding key ("eq"), by a finalizer that a gc.collect() in
              the n-th member call runs ("gc"), or by a finalizer left for
              the next collection, which the n-th member call makes due at
              the next allocation ("alloc")

A mutation is a list: [op, target, *args] (see World.mutate).
"""

import gc
import json
import logging
import re
import sys
import types

from support import fake, table, tools

SIMPLE, RUNTIME = table.SIMPLE.name, table.RUNTIME.name

# The members each routine reads: methods and data attributes.
METHODS = {
    SIMPLE: ("validate", "to_db", "from_db", "to_display", "from_display", "guess_value",
             "get_value"),
    RUNTIME: ("to_db", "from_db", "to_display", "from_display", "guess_value", "get_value",
              "from_runtime"),
}
DATA = {SIMPLE: ("sample", "internal_form"), RUNTIME: ("sample", "internal_form", "runtime_form")}

# How a method is provided.
METHOD_KINDS = ("function", "defaults", "static", "classmethod", "property", "callable",
                "nondata", "data", "builtin", "none")
# How a data attribute is provided.
DATA_KINDS = ("value", "property", "nondata", "data", "form")
# Where a member lives: the field's class, its base, the instance (set as an
# attribute), or the instance dictionary (stored directly, past descriptors).
WHERE = ("class", "base", "instance", "instance_dict")
# What a member answers.
MODES = ("ok", "wrong", "raise")
# What the module global `logging` may be.
LOGGERS = ("module", "namespace", "namespace_defaults", "class_static", "instance_method",
           "c_function", "no_info", "number", "delete")
# Changes to a descriptor's or callable's own class.
TYPE_CHANGES = ("del_get", "add_get", "del_set", "add_set", "del_call", "add_call",
                "swap_plain", "swap_nondata", "swap_data", "swap_callable")
# Replacement code for a function.
CODES = ("ok", "wrong", "raise", "narrow")

_ADDRESS = re.compile(r"0x[0-9a-fA-F]+")


def show(obj):
    """repr() without addresses: the two worlds' objects differ in those only."""
    try:
        text = repr(obj)
    except Exception as e:  # noqa: BLE001 - a hostile repr is part of the outcome
        text = "<repr raised %s>" % type(e).__name__
    return _ADDRESS.sub("0x?", text)


def _message(exc):
    try:
        return _ADDRESS.sub("0x?", str(exc))
    except Exception as e:  # noqa: BLE001
        return "<str raised %s>" % type(e).__name__


# --------------------------------------------------------------------------
# Function templates. Every function a world makes is one of these code
# objects with globals of its own, so that a __code__ replacement keeps the
# function's globals (its tag, its name and the world it reports to).

_TEMPLATES = """
def method(self, *args):
    return _hit(_tag, _name, args, _mode)

def plain(*args):
    return _hit(_tag, _name, args, _mode)

def classfn(cls, *args):
    return _hit(_tag, _name, args, _mode)

def defaults(self, a, b=None):
    return _hit(_tag, _name, (a,) if b is _MISSING else (a, b), _mode)

def replacement(*args):
    return _hit(_tag + "'", _name, args[_lead:], _mode2)

def narrow(a):
    return _hit(_tag + "'", _name, (), _mode2)

def info(msg, *args, **kwargs):
    return _info(_tag, msg, args, kwargs)

def info_defaults(msg, level=None, *args, **kwargs):
    return _info(_tag, msg, (level,) + args, kwargs)

def info_replacement(*args, **kwargs):
    return _info(_tag + "'", args[_lead] if len(args) > _lead else None, args, kwargs)

def info_narrow():
    return _info(_tag + "'", None, (), {})

def info_method(self, msg, *args, **kwargs):
    return _info(_tag, msg, args, kwargs)

def getter(self, obj, owner=None):
    return _get(_tag, _name, self)

def prop(self):
    return _prop(_tag, _name, _held)

def setter(self, obj, value):
    return _set(_tag, _name)

def call(self, *args):
    return _hit(_tag, _name, args, _mode)

def instancecheck(self, instance):
    return _check(_tag, _name, instance)
"""

CODE = {c.co_name: c for c in compile(_TEMPLATES, "<hostile>", "exec").co_consts
        if isinstance(c, types.CodeType)}

# Leading arguments a template takes before the routine's: self or cls.
LEAD = {"method": 1, "plain": 0, "classfn": 1, "defaults": 1, "call": 1, "replacement": 0,
        "narrow": 0, "info": 0, "info_defaults": 0, "info_method": 1, "info_replacement": 0,
        "info_narrow": 0}


class Missing:
    def __repr__(self):
        return "<missing>"


MISSING = Missing()


class Made:
    """Base of every class a world makes: a label for repr, and `held`, what
    a __get__ added to its class later hands out."""

    def __init__(self, label, held=None):
        self.label = label
        self.held = held

    def __repr__(self):
        return "<%s>" % self.label


class Finalizer:
    """Runs a mutation from __del__; made unreachable in a reference cycle,
    so only a collection finds it."""

    def __init__(self, world, mutation):
        self.world = world
        self.mutation = mutation
        self.cycle = self

    def __del__(self):
        world = self.world
        gc.set_threshold(*world.threshold)
        world.note("finalizer", show(self.mutation))
        world.mutate(self.mutation)


class Collide:
    """An instance-dictionary key with the hash of a member's name, whose
    __eq__ answers as told and runs the mutations of the "eq" triggers."""

    def __init__(self, world, name, result):
        self.world = world
        self.name = name
        self.result = result
        self.hash = hash(name)

    def __hash__(self):
        return self.hash

    def __eq__(self, other):
        world = self.world
        world.eqs += 1
        world.note("eq", self.name, show(other))
        world.fire("eq", world.eqs)
        if self.result == "raise":
            raise fake.FieldError("eq " + self.name)
        return self.result == "true"

    def __repr__(self):
        return "<collide %s>" % self.name


# --------------------------------------------------------------------------
# The two FieldTests.

_PLAIN_CODE = None


def _plain_code():
    global _PLAIN_CODE
    if _PLAIN_CODE is None:
        import field_test
        source = field_test.__loader__.get_source(field_test.__name__)
        _PLAIN_CODE = compile(source, "<rendered field_test>", "exec", optimize=0)
    return _PLAIN_CODE


def flavour_parts(flavour, routine):
    """(FieldTest, the globals its routines read, the routine's code)."""
    if flavour == "native":
        import field_test
        return (field_test.FieldTest, field_test.__dict__,
                tools.routine(routine).__code__)
    namespace = {"__name__": "field_test_plain"}
    exec(_plain_code(), namespace)
    cls = namespace["FieldTest"]
    return cls, namespace, cls.__dict__[routine].__func__.__code__


# --------------------------------------------------------------------------
# A world: the field, its classes and every object a scenario puts in place.

class World:
    def __init__(self, flavour, scenario):
        self.scenario = scenario
        self.name = scenario["routine"]
        self.routine = table.BY_NAME[self.name]
        self.FieldTest, self.globals, self.code = flavour_parts(flavour, self.name)
        self.events = []
        self.hits = 0
        self.eqs = 0
        self.serial = 0
        self.threshold = gc.get_threshold()
        self.arm = False
        self.triggers = {}
        for moment, n, mutation in scenario.get("triggers", ()):
            self.triggers.setdefault((moment, n), []).append(mutation)

    # -- what the world saw ---------------------------------------------------

    def note(self, *event):
        self.events.append(list(event))

    def fire(self, moment, n):
        for mutation in self.triggers.get((moment, n), ()):
            if moment == "gc":
                # Noted first: an automatic collection may come at the note's
                # allocation, and the worlds need not have made the same
                # number of tracked objects before it (under a tracer plain
                # Python makes its routine's frame object, field_test has
                # its own).
                self.note("collect")
                Finalizer(self, mutation)
                gc.collect()
            elif moment == "alloc":
                Finalizer(self, mutation)
                self.note("armed")
                self.arm = True
            else:
                self.mutate(mutation)

    def _hit(self, tag, name, args, mode):
        self.hits += 1
        self.note("call", tag, name, show(args))
        self.arm = False
        self.fire("member", self.hits)
        self.fire("gc", self.hits)
        self.fire("alloc", self.hits)
        if mode == "wrong":
            result = fake.WRONG
        elif mode == "raise":
            raise fake.FieldError(tag)
        else:
            result = self.oracle.answer(name, args)
        if self.arm:
            # The collection is due at the next allocation of a tracked
            # object, which the caller makes after this return.
            gc.set_threshold(1)
        return result

    def _info(self, tag, msg, args, kwargs):
        self.note("info", tag, show(msg), show(args), sorted(kwargs))

    def _get(self, tag, name, obj):
        self.note("get", tag, name)
        return obj.held if isinstance(obj, Made) else obj

    def _prop(self, tag, name, held):
        self.note("get", tag, name)
        return held

    def _set(self, tag, name):
        self.note("set", tag, name)
        raise AttributeError("%s is read-only" % name)

    def _check(self, tag, name, instance):
        self.note("instancecheck", tag, name, show(instance))
        return isinstance(instance, self.item_classes[name])

    # -- making things ------------------------------------------------------------

    def tag(self, what, name):
        self.serial += 1
        return "%s%d:%s" % (what, self.serial, name)

    def function(self, template, name, tag, mode="ok", **extra):
        namespace = {"_hit": self._hit, "_info": self._info, "_get": self._get,
                     "_prop": self._prop, "_set": self._set, "_check": self._check, "_tag": tag, "_name": name,
                     "_mode": mode, "_mode2": mode, "_MISSING": MISSING,
                     "_lead": LEAD.get(template, 0), "__builtins__": __builtins__}
        namespace.update(extra)
        argdefs = (MISSING,) if template in ("defaults", "info_defaults") else None
        # A code object of its own, so that replacing it frees it.
        fn = types.FunctionType(CODE[template].replace(co_name=name), namespace, name, argdefs)
        fn.__qualname__ = name
        return fn

    def made_class(self, label, name, mode="ok", **methods):
        """A class of its own for one object: `methods` maps a special
        method to its template; they report as member `name`."""
        return type(label, (Made,), {k: self.function(t, name, self.tag(t, label), mode)
                                     for k, t in methods.items()})

    def method(self, kind, name, mode="ok"):
        """A method member of the given kind."""
        tag = self.tag(kind, name)
        if kind == "function":
            return self.function("method", name, tag, mode)
        if kind == "defaults":
            return self.function("defaults", name, tag, mode)
        if kind == "static":
            return staticmethod(self.function("plain", name, tag, mode))
        if kind == "classmethod":
            return classmethod(self.function("classfn", name, tag, mode))
        if kind == "property":
            return property(self.function("prop", name, tag,
                                          _held=self.function("plain", name, tag, mode)))
        if kind == "callable":
            cls = self.made_class("C", name, mode, __call__="call")
            return cls(tag, self.function("plain", name, tag + "~", mode))
        if kind in ("nondata", "data"):
            cls = self.made_class("G", name, __get__="getter", **(
                {"__set__": "setter"} if kind == "data" else {}))
            return cls(tag, self.function("plain", name, tag, mode))
        if kind == "builtin":  # a C function: no self, no record
            return {args[0]: result for (m, args), result in self.oracle._answers.items()
                    if m == name and len(args) == 1}.get
        if kind == "none":
            return None
        raise ValueError(kind)

    def data_value(self, name, variant="ok"):
        if variant == "false":
            return None
        if name == "sample":
            return self.sample if variant == "ok" else self.items["internal_form"]("other")
        if variant == "wrong":
            return int
        return self.item_classes[name]

    def data(self, kind, name, variant="ok"):
        """A data member of the given kind."""
        value = self.data_value(name, variant)
        tag = self.tag(kind, name)
        if kind == "value":
            return value
        if kind == "property":
            return property(self.function("prop", name, tag, _held=value))
        if kind in ("nondata", "data"):
            cls = self.made_class("G", name, __get__="getter", **(
                {"__set__": "setter"} if kind == "data" else {}))
            return cls(tag, value)
        if kind == "form":  # an instance-check object instead of a class
            if name == "sample" or value is None or value is int:
                return value
            cls = self.made_class("Form", name, __instancecheck__="instancecheck")
            form = cls(tag)
            form.held = form
            return form
        raise ValueError(kind)

    def member(self, kind, name, mode="ok"):
        if name in METHODS[self.name]:
            if kind not in METHOD_KINDS:
                kind = "function"
            return self.method(kind, name, mode)
        if kind not in DATA_KINDS:
            kind = "value"
        return self.data(kind, name, {"ok": "ok", "wrong": "wrong", "raise": "false"}[mode])

    def logger(self, variant):
        tag = self.tag("logging", variant)
        if variant == "module":
            return logging
        if variant in ("namespace", "namespace_defaults", "no_info", "c_function"):
            module = types.ModuleType("logrec")
            if variant == "namespace":
                module.info = self.function("info", "info", tag)
            elif variant == "namespace_defaults":
                module.info = self.function("info_defaults", "info", tag)
            elif variant == "c_function":
                module.info = self.events.append
            return module
        if variant == "class_static":
            return type("LogClass", (Made,), {"info": staticmethod(self.function(
                "info", "info", tag))})
        if variant == "instance_method":
            cls = type("LogInstance", (Made,), {"info": self.function("info_method", "info",
                                                                      tag)})
            return cls(tag)
        if variant == "number":
            return 5
        raise ValueError(variant)

    # -- building -------------------------------------------------------------------

    def build(self):
        s = self.scenario
        self.item_classes = {
            "internal_form": type("Item", (Made,), {}),
            "runtime_form": type("RuntimeItem", (Made,), {}),
        }
        self.items = self.item_classes
        if self.name == SIMPLE:
            self.sample = self.items["internal_form"]("sample")
            self.sample.held = self.sample  # what a __get__ given to Item hands out
        else:
            self.sample = (self.items["internal_form"]("sample0"),
                           self.items["runtime_form"]("sample1"))
        self.oracle = fake.Field(self.routine, record=False, sample=self.sample)
        self.args = self.oracle.args()
        self.B = type("B", (), {})
        self.F = type("F", (self.B,), {})
        for name in METHODS[self.name]:
            setattr(self.F, name, self.method("function", name))
        for name in DATA[self.name]:
            setattr(self.F, name, self.data("value", name))
        self.field = self.F()
        collide = s.get("collide")
        if collide and collide[2] == "before":
            self.mutate(["collide", collide[0], collide[1]])
        for name, (kind, where) in sorted(s.get("members", {}).items()):
            if where == "base":  # else the class's own default hides it
                delattr(self.F, name)
            self.mutate([where, name, kind, "ok"])
        if collide and collide[2] != "before":
            self.mutate(["collide", collide[0], collide[1]])
        self.mutate(["logging", s.get("logging", "module")])

    # -- mutations ---------------------------------------------------------------------

    def mutate(self, mutation):
        """Does one mutation; one that fails is noted with its exception, as
        the two worlds must fail it alike."""
        try:
            self._mutate(*mutation)
        except Exception as e:  # noqa: BLE001 - noted and compared
            self.note("mutation failed", mutation[0], type(e).__name__, _message(e))

    def owner(self, where):
        return {"class": self.F, "base": self.B}[where]

    def raw(self, name):
        """The object behind `name` as an attribute read finds it first: on
        the class chain, else in the instance dictionary."""
        for klass in type(self.field).__mro__:
            if name in klass.__dict__:
                return klass.__dict__[name]
        try:
            return self.field.__dict__[name]
        except (KeyError, AttributeError):
            return None

    def function_of(self, target):
        """The Python function behind a member or the logger's info."""
        if target == "info":
            logger = self.globals.get("logging")
            if logger is logging:
                obj = logging.__dict__.get("info")
                # only a function this world put there: the real one stays
                return obj if getattr(obj, "__globals__", {}).get("_tag") else None
            obj = getattr(type(logger), "__dict__", {}).get("info") \
                if isinstance(logger, Made) else getattr(logger, "__dict__", {}).get("info")
        else:
            obj = self.raw(target)
        if isinstance(obj, (staticmethod, classmethod)):
            obj = obj.__func__
        elif isinstance(obj, property):
            obj = obj.fget
        elif isinstance(obj, Made):
            obj = obj.held if isinstance(obj.held, types.FunctionType) else \
                type(obj).__dict__.get("__call__")
        return obj if isinstance(obj, types.FunctionType) else None

    def _mutate(self, op, target=None, *args):
        if op in ("class", "base"):
            setattr(self.owner(op), target, self.member(args[0], target, args[1]))
        elif op == "instance":
            setattr(self.field, target, self.member(args[0], target, args[1]))
        elif op == "instance_dict":
            self.field.__dict__[target] = self.member(args[0], target, args[1])
        elif op in ("del_class", "del_base"):
            delattr(self.owner(op[4:]), target)
        elif op == "del_instance":
            del self.field.__dict__[target]
        elif op == "type":
            self.change_type(target, args[0])
        elif op == "field_class":
            other = type("F2", (self.B,), {})
            for name in METHODS[self.name]:
                setattr(other, name, self.method("function", name))
            for name in DATA[self.name]:
                setattr(other, name, self.data("value", name))
            self.field.__class__ = other
        elif op == "bases":
            base = type("B2", (), {})
            setattr(base, target, self.member(args[0], target, "ok"))
            self.F.__bases__ = (base,)
            self.B = base
        elif op == "collide":
            key = Collide(self, target, args[0])
            self.field.__dict__[key] = self.method("function", target)
        elif op == "dict_clear":
            self.field.__dict__.clear()
        elif op == "logging":
            if target == "delete":
                del self.globals["logging"]
            else:
                self.globals["logging"] = self.logger(target)
        elif op == "logging_info":
            if target == "delete":
                del logging.info
            elif target == "c_function":
                logging.info = self.events.append
            else:
                logging.info = self.function("info", "info", self.tag("info", "logging"))
        elif op == "code":
            fn = self.function_of(target)
            if fn is None:
                self.note("no function", target)
                return
            info = target == "info"
            template = {"narrow": "narrow"}.get(args[0], "replacement")
            if info:
                template = "info_" + template
            fn.__globals__["_mode2"] = args[0] if args[0] in MODES else "ok"
            fn.__code__ = CODE[template]
        elif op == "defaults":
            fn = self.function_of(target)
            if fn is None:
                self.note("no function", target)
                return
            fn.__defaults__ = None if args[0] == "none" else (Made("default"),)
        elif op == "vectorcall":
            fn = self.function_of(target)
            try:
                import _testcapi
                setter = _testcapi.function_setvectorcall
            except (ImportError, AttributeError):
                setter = None
            if fn is None or setter is None:
                self.note("no vectorcall", target)
                return
            setter(fn)
        elif op == "reenter":
            self.note("reenter")
            self.call(self.field, "nested")
        else:
            raise ValueError(op)

    def change_type(self, name, change):
        obj = self.raw(name)
        if not isinstance(obj, Made):
            self.note("not changed", name, type(obj).__name__)
            return
        cls = type(obj)
        label = cls.__name__
        if change == "del_get":
            del cls.__get__
        elif change == "add_get":
            cls.__get__ = self.function("getter", "__get__", self.tag("getter", name))
            if not isinstance(obj.held, types.FunctionType) and name in METHODS[self.name]:
                obj.held = self.function("plain", name, self.tag("held", name))
        elif change == "del_set":
            del cls.__set__
        elif change == "add_set":
            cls.__set__ = self.function("setter", "__set__", self.tag("setter", name))
        elif change == "del_call":
            del cls.__call__
        elif change == "add_call":
            cls.__call__ = self.function("call", name, self.tag("call", name))
        elif change.startswith("swap_"):
            kind = change[5:]
            methods = {"plain": {}, "nondata": {"__get__": "getter"},
                       "data": {"__get__": "getter", "__set__": "setter"},
                       "callable": {"__call__": "call"}}[kind]
            other = self.made_class(label + "_" + kind, name, **methods)
            if kind != "plain" and not isinstance(obj.held, types.FunctionType) \
                    and name in METHODS[self.name]:
                obj.held = self.function("plain", name, self.tag("held", name))
            obj.__class__ = other
        else:
            raise ValueError(change)

    # -- running ---------------------------------------------------------------------------

    def call(self, field, label):
        """One call of the routine; its outcome goes into the events."""
        err = None
        try:
            result = getattr(self.FieldTest, self.name)(field, *self.args)
        except Exception as e:  # noqa: BLE001 - the outcome compared
            err = e
        if err is None:
            self.note("returned", label, show(result))
            return
        lines = [tb.tb_lineno for tb in tools.entries(err.__traceback__)
                 if tb.tb_frame.f_code is self.code]
        context = type(err.__context__).__name__ if err.__context__ is not None else None
        self.note("raised", label, type(err).__name__, _message(err), lines, context)
        err = None

    def run(self):
        records = self.events
        with tools.capture_logs(records=records):
            self.build()
            for k, mutations in enumerate(self.scenario["calls"]):
                for mutation in mutations:
                    self.mutate(mutation)
                self.call(self.field, k)
        out = []
        for event in records:
            if isinstance(event, logging.LogRecord):
                out.append(["record", event.getMessage(), event.funcName, event.lineno])
            elif isinstance(event, str):  # a C function as info: the message itself
                out.append(["message", event])
            else:
                out.append(event)
        return out


def _no_trace(frame, event, arg):
    return None


def _no_event(code, offset):
    return None


def _codes(code):
    """`code` and every code object nested in it."""
    yield code
    for const in code.co_consts:
        if isinstance(const, types.CodeType):
            yield from _codes(const)


_TOOL = None


def _unspecialized(on):
    """Keeps the interpreter from specializing the rendered module's code
    while a plain world runs (`on`), or lets it again.

    A specialization attempt looks an attribute up once more (a colliding
    instance-dictionary key sees one comparison more), and a specialized read
    skips the dictionary's comparisons, each at a moment the instruction's
    counters choose: they live in the code object, which every plain world
    shares, so the count would depend on the scenarios run before. Up to
    3.11 a trace function turns specialization off. From 3.12 on it does
    not: tracing instruments only the first instruction of each line. An
    instruction event on every instruction does, as an instrumented
    instruction holds its counter where it is; and nothing there ever
    specializes, as the code is instrumented before its first run."""
    global _TOOL
    if not hasattr(sys, "monitoring"):
        sys.settrace(_no_trace if on else None)
        return
    mon = sys.monitoring
    if _TOOL is None:
        _TOOL = next(t for t in range(6) if mon.get_tool(t) is None)
        mon.use_tool_id(_TOOL, "field_test scenarios")
        mon.register_callback(_TOOL, mon.events.INSTRUCTION, _no_event)
    events = mon.events.INSTRUCTION if on else mon.events.NO_EVENTS
    for code in _codes(_plain_code()):
        mon.set_local_events(_TOOL, code, events)


# --------------------------------------------------------------------------
# Observers: a scenario's "observer" key runs both worlds under a tool that
# watches running code, whose events for the routine's code go into the
# world's events among the rest. The 'call' event and PY_START carry no
# line: the routine's code starts at its def line, the plain function's at
# its decorator. Profile events of C calls are left out: the routine's
# operations (isinstance, the comparisons) are no calls, and it calls the
# field's C members and a C `logging.info` without telling the profiler, as
# a C function calling them would.

OBSERVERS = ("trace", "profile", "monitor")
_OBSERVER_TOOL = None


def _observe(world, observer):
    """Starts `observer` for `world`; the function that stops it."""
    code = world.code

    def note(*event):
        world.note(observer, *event)

    if observer == "trace":
        def local(frame, what, arg):
            if what == "exception":
                note(what, frame.f_lineno, arg[0].__name__)
            elif what == "return":
                note(what, frame.f_lineno, show(arg))
            else:
                note(what, frame.f_lineno)
            return local

        def global_(frame, what, arg):
            if frame.f_code is not code:
                return None
            note(what)
            return local
        sys.settrace(global_)
        return lambda: sys.settrace(None)
    if observer == "profile":
        def profile(frame, what, arg):
            if frame.f_code is code and what in ("call", "return"):
                note(what, *(() if what == "call" else (frame.f_lineno, show(arg))))
        sys.setprofile(profile)
        return lambda: sys.setprofile(None)
    if observer != "monitor":
        raise ValueError(observer)
    global _OBSERVER_TOOL
    mon = sys.monitoring
    e = mon.events
    if _OBSERVER_TOOL is None:
        _OBSERVER_TOOL = next(t for t in range(6) if mon.get_tool(t) is None and t != _TOOL)
        mon.use_tool_id(_OBSERVER_TOOL, "field_test observed scenarios")

    def on(event, name):
        def seen(code_, *args):
            if code_ is not code:
                return None
            if event == e.LINE:
                note(name, args[0])
            elif event == e.PY_START:
                note(name)
            elif event == e.PY_RETURN:
                note(name, sys._getframe(1).f_lineno, show(args[1]))
            else:  # RAISE, PY_UNWIND
                note(name, sys._getframe(1).f_lineno, type(args[1]).__name__)
            return None
        mon.register_callback(_OBSERVER_TOOL, event, seen)

    events = {e.PY_START: "PY_START", e.PY_RETURN: "PY_RETURN", e.PY_UNWIND: "PY_UNWIND",
              e.LINE: "LINE", e.RAISE: "RAISE"}
    for event, name in events.items():
        on(event, name)
    mon.set_events(_OBSERVER_TOOL, sum(events))

    def stop():
        mon.set_events(_OBSERVER_TOOL, mon.events.NO_EVENTS)
        for event in events:
            mon.register_callback(_OBSERVER_TOOL, event, None)
    return stop


def run_world(flavour, scenario):
    """What one world saw; every global change undone afterwards."""
    gc.collect()  # no earlier garbage's finalizer at a moment of this run
    if flavour == "plain":
        # Unspecialized, every read is the plain read, the same in every run.
        # (On 3.11 a trace function of the scenario's own replaces the one
        # that does this, and does the same.)
        _unspecialized(True)
    world = World(flavour, scenario)
    saved_logging = world.globals.get("logging", MISSING)
    saved_info = logging.__dict__.get("info", MISSING)
    threshold = gc.get_threshold()
    observer = scenario.get("observer")
    stop = _observe(world, observer) if observer else None
    try:
        return world.run()
    finally:
        if stop is not None:
            stop()
        if flavour == "plain":
            _unspecialized(False)
        gc.set_threshold(*threshold)
        if saved_logging is MISSING:
            world.globals.pop("logging", None)
        else:
            world.globals["logging"] = saved_logging
        if saved_info is MISSING:
            logging.__dict__.pop("info", None)
        else:
            logging.info = saved_info
        world = None
        gc.collect()  # the world's cycles, and any finalizer armed late, go now


def run_scenario(scenario):
    """{"native": events, "plain": events}: plain Python first, so that a
    crash of the native world is the last thing the child does."""
    return {"plain": run_world("plain", scenario), "native": run_world("native", scenario)}


def serve():
    """The child's loop: a scenario per input line, a result per output line."""
    for line in sys.stdin:
        if not line.strip():
            continue
        scenario = json.loads(line)
        try:
            out = run_scenario(scenario)
        except BaseException as e:  # noqa: B902 - the harness's own failure, reported
            out = {"error": "".join(__import__("traceback").format_exception(e))}
        sys.stdout.write(json.dumps(out) + "\n")
        sys.stdout.flush()


def run_one(scenario):
    """Reproducer entry point: runs one scenario and prints both worlds."""
    if isinstance(scenario, str):
        scenario = json.loads(scenario)
    out = run_scenario(scenario)
    for flavour in ("plain", "native"):
        print("==", flavour)
        for event in out[flavour]:
            print("  ", event)
    print("same" if out["plain"] == out["native"] else "DIFFERENT")
