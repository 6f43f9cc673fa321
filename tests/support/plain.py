"""The module as plain Python: the source its loader gives, compiled and
run as an ordinary module. Where a routine fails as an operation of the
interpreter fails (a loop over something that is not iterable, an unknown
name, a starred argument, argument binding), the tests read the expected
message from the same call made here, at test time, rather than from a
table of each version's wording.

The plain routines log to a LogRecorder of their own, so that they add no
records to what a test captures."""

import os
import sys
import types

from support import tools

_UNSET = object()
FILENAME = "<plain field_test>"

#: In a table of cases, in place of a message: the test reads it from the
#: same call run as plain Python.
AS_PLAIN = "the message of the same call run as plain Python"


def source():
    import field_test
    return field_test.__loader__.get_source(field_test.__name__)


def _run_body(namespace):
    # optimize=0: the asserts are the checks, whatever -O the tests run under
    exec(compile(source(), FILENAME, "exec", optimize=0, dont_inherit=True),
         namespace)


def module(without=()):
    """A fresh namespace of the plain module, its `logging` a LogRecorder;
    the names in `without` deleted after the body ran, as a test deletes a
    global of field_test."""
    namespace = {"__name__": "plain_field_test"}
    _run_body(namespace)
    namespace["logging"] = tools.LogRecorder()
    for name in without:
        del namespace[name]
    return namespace


def on_disk(directory, name="plain_field_test"):
    """The plain module as a real module: its source written to a file in
    `directory` and run from there, registered in sys.modules, so that
    inspect, faulthandler and tracemalloc find it as they find any module.
    Its `logging` is the real one."""
    path = os.path.join(directory, name + ".py")
    with open(path, "w", encoding="utf-8") as f:
        f.write(source())
    mod = types.ModuleType(name)
    mod.__file__ = path
    sys.modules[name] = mod
    exec(compile(source(), path, "exec", optimize=0, dont_inherit=True), mod.__dict__)
    return mod


def FieldTest(without=()):  # noqa: N802 - stands for the class
    """The plain FieldTest of a fresh module() (see there)."""
    return module(without)["FieldTest"]


def failure(r, field, args=None, *, without=(), **replaced):
    """The exception that routine `r`, run as plain Python on `field` (a
    fresh one, made as the module's was) with the same arguments
    (tools.run), raises. A plain call that passes fails the test."""
    try:
        tools.run(r, field, args, cls=FieldTest(without), **replaced)
    except BaseException as exc:  # noqa: B902 - whatever the interpreter raises
        return exc
    raise AssertionError("the plain-Python %s passed" % getattr(r, "name", r))


def message(r, field, args=None, *, without=(), **replaced):
    """str() of failure(...)."""
    return str(failure(r, field, args, without=without, **replaced))


def routine(r, **attributes):
    """The plain function of routine `r` (a table.Routine or a name; cls
    first, as the routine object takes it) from a fresh module(), with
    `attributes` (__qualname__, __defaults__) set as a test sets them on
    the routine object."""
    fn = module()["FieldTest"].__dict__[getattr(r, "name", r)].__func__
    for name, value in attributes.items():
        setattr(fn, name, value)
    return fn


def binding_error(call):
    """The message of the TypeError that `call()` raises in binding the
    arguments of a plain routine. An error from a routine's body, another
    exception or none fails the test."""
    try:
        call()
    except TypeError as exc:
        if any(tb.tb_frame.f_code.co_filename == FILENAME
               for tb in tools.entries(exc.__traceback__)):
            raise AssertionError("TypeError raised past binding") from exc
        return str(exc)
    except BaseException as exc:  # noqa: B902
        raise AssertionError("the plain routine bound its arguments: %r" % exc) from exc
    raise AssertionError("the plain routine bound its arguments and returned")


def body_error(blocked="logging"):
    """The exception the plain module body raises when
    sys.modules[`blocked`] is None (the import at line 1 halts)."""
    saved = sys.modules.get(blocked, _UNSET)
    sys.modules[blocked] = None
    try:
        _run_body({"__name__": "plain_field_test"})
    except BaseException as exc:  # noqa: B902
        return exc
    finally:
        if saved is _UNSET:
            del sys.modules[blocked]
        else:
            sys.modules[blocked] = saved
    raise AssertionError("the plain module body ran with %s blocked" % blocked)
