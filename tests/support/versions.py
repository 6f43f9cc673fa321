"""What the interpreter itself does differently from one version to the
next, as far as the tests rely on it. The module's own behaviour is the
same everywhere; these are the interpreter's wording and rules that the
module copies or that the tests run into.

Keyed by sys.version_info[:2]. None means "not known yet": reading it
fails with a message naming the entry, so a new interpreter shows up as
a list of entries to fill in rather than as puzzling assertion failures.
"""

import sys

# Binding errors: the module words them as the interpreter words a Python
# function's, so both change together.
_BINDING = {
    "missing": "{qualname}() missing {count} required positional argument{s}: {names}",
    "too_many": "{qualname}() takes {count} positional argument{s} but {given} were given",
    "too_many_range": ("{qualname}() takes from {low} to {high} positional argument{s} "
                       "but {given} were given"),
    "multiple": "{qualname}() got multiple values for argument '{name}'",
    "unexpected": "{qualname}() got an unexpected keyword argument '{name}'",
    "keywords_not_str": "keywords must be strings",
}

# Messages of operations the routines run as Python would, and which pass
# through unchanged.
_OPERATIONS = {
    "star_not_iterable": "{callee}() argument after * must be an iterable, not {type}",
    "not_iterable": "'{type}' object is not iterable",
    "iter_non_iterator": "iter() returned non-iterator of type '{type}'",
    "name_not_defined": "name '{name}' is not defined",
    "import_halted": "import of {name} halted; None in sys.modules",
}

_311 = dict(
    _BINDING, **_OPERATIONS,
    # The routines' code objects: co_stacksize as the interpreter requires it.
    code_stacksize=0,
    # An exception from __set_name__ during class creation: wrapped in
    # RuntimeError (with the original as __cause__) or passed on as it is.
    set_name_error_wrapped=True,
    # classmethod.__get__ calls the wrapped object's own __get__ (True) or
    # builds the method itself (False). Reading FieldTest.<routine> gives the
    # same bound routine either way, so no test needs it today.
    classmethod_get_chains=True,
    # Reading a missing attribute of a module whose spec is initialising.
    partial_module_attribute="partially initialized module '{module}' has no attribute '{name}'",
    # SystemErrors the interpreter itself raises when one of its own
    # allocations fails (Python/frame.c take_ownership() clears the
    # propagating exception when it cannot make the caller's frame object):
    # in a Python frame, and for the outermost frame of a call from C,
    # naming a Python function. A routine losing its exception would be
    # named "<routine ...>", which neither pattern accepts.
    interpreter_system_errors=(
        r"error return without exception set",
        r"<function [\w.<>]+ at 0x[0-9a-f]+> returned NULL without setting an exception",
    ),
    # Errors the import system raises before it reaches the module when an
    # allocation fails: importlib's module lock comes from
    # _thread.allocate_lock(), which answers a failed lock allocation so.
    import_system_errors=(("RuntimeError", "can't allocate lock"),),
)

_EXPECTED = {
    (3, 11): _311,
    # Checked with plain Python 3.12.1: the same wording; __set_name__
    # errors are no longer wrapped. The allocation-failure errors need the
    # module itself and stay unknown.
    (3, 12): dict(_311, set_name_error_wrapped=False,
                  interpreter_system_errors=None, import_system_errors=None),
    # Checked with plain Python 3.13.0: the same wording except for the
    # partially initialised module, which now names the shadowing file;
    # classmethod no longer calls the wrapped object's __get__. The code
    # objects' stack size of 1 is what the module is built to give there.
    (3, 13): dict(_311, set_name_error_wrapped=False, code_stacksize=1,
                  classmethod_get_chains=False,
                  partial_module_attribute="module '{module}' has no attribute '{name}'",
                  interpreter_system_errors=None, import_system_errors=None),
    # Not available here yet: only what is known to change from 3.13 on.
    (3, 14): dict(code_stacksize=1, set_name_error_wrapped=False,
                  classmethod_get_chains=False),
}


class _Expected:
    def __init__(self, version):
        self._version = version
        self._values = _EXPECTED.get(version, {})

    def __getattr__(self, key):
        value = self._values.get(key)
        if value is None:
            raise LookupError("tests/support/versions.py has no %r for Python %d.%d"
                              % ((key,) + self._version))
        return value


#: The expectations of the running interpreter.
expected = _Expected(sys.version_info[:2])
