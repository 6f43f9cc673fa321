"""Scenarios of the resilience tests that run in child interpreters
(``python -c "from support import drivers; drivers.<name>(...)"``) and
print one JSON document, so that a crash fails a test instead of the run:
allocation-failure sweeps of calls and of the import, interrupts, and
transcripts under tracing. The in-process tests use the same cases.
"""

import gc
import json
import logging
import os
import re
import shutil
import sys
import tempfile
import types

from support import fake, hosts, table, tools
from support.fake import WRONG, Field, FieldError, Raise
from support.tools import describe, refcounts, changed_refcounts, routine_lines
from support.versions import expected as interpreter

LINES = {r.name: frozenset(r.lines()) for r in table.ROUTINES}


def make_field(name, variant="plain"):
    """A quiet passing field for routine `name`: plain, with a long sample,
    or with a list as sample (unpacked through a tuple made on the way)."""
    if variant == "long-sample":
        return fake.long_sample_field()
    if variant == "list-sample":
        return fake.list_sample_field()
    return Field(table.BY_NAME[name], record=False)


# --------------------------------------------------------------------------
# Failing calls of both routines, one or two per step.

class Raising:
    """An object whose truth value raises FieldError."""

    def __bool__(self):
        raise FieldError("truth value")


class FirstNextRaises:
    """Iterable whose iterator raises FieldError at the first request."""

    def __iter__(self):
        return self

    def __next__(self):
        raise FieldError("next")


class IterRaisesAt(list):
    """A list whose every k-th __iter__ raises: the k-th loop over it fails."""

    def __init__(self, items, k):
        super().__init__(items)
        self.k = k
        self.count = 0

    def __iter__(self):
        self.count += 1
        if self.count % self.k == 0:
            raise FieldError("iter")
        return list.__iter__(self)


class Case:
    """One way to end a call of a routine at `line` with `exc`: `build()`
    gives (routine name, field, positional arguments after cls)."""

    def __init__(self, routine, line, exc, label, build):
        self.routine = routine
        self.line = line
        self.exc = exc
        self.label = label
        self.build = build

    def __repr__(self):
        return "%s:%d:%s" % (self.routine[:-11], self.line, self.label)


def _builder(r, tweak):
    def build():
        field = Field(r, record=False)
        args = list(field.args())
        tweak(field, args)
        return r.name, field, tuple(args)
    return build


def _cases(r):
    cases = []
    loops = 0
    displays = r.params.index("display_values") - 2 if "display_values" in r.params else None
    for row in r.rows:
        line = row.line
        node = r.exprs.get(line)
        if row.kind == table.FOR:
            loops += 1
            k = loops

            def tweak(f, args, k=k):
                args[displays] = FirstNextRaises() if k == 1 else IterRaisesAt(args[displays], k)
            cases.append(Case(r.name, line, FieldError, "iter", _builder(r, tweak)))
        elif row.kind == table.IF:
            form = row.text.split(".")[1]
            cases.append(Case(r.name, line, FieldError, "truth", _builder(
                r, lambda f, a, form=form: setattr(f, form, Raising()))))
        elif row.kind == table.CHECK and row.text.startswith("isinstance"):
            cases.append(Case(r.name, line, AssertionError, "type",
                              _builder(r, lambda f, a, line=line: f.fail_at(line))))
        elif node is not None and row.kind in (table.CHECK, table.CALL):
            if row.kind == table.CHECK:
                cases.append(Case(r.name, line, AssertionError, "wrong",
                                  _builder(r, lambda f, a, line=line: f.fail_at(line, WRONG))))
            cases.append(Case(r.name, line, FieldError, "raise", _builder(
                r, lambda f, a, line=line: f.fail_at(line, Raise(FieldError)))))
    return cases


def failure_cases():
    """A failing call for every step of both routines: a check that does
    not hold (AssertionError) and an exception from the field or from an
    object it hands over."""
    return [c for r in table.ROUTINES for c in _cases(r)]


def passing_cases():
    return [Case(r.name, 0, None, "pass", _builder(r, lambda f, a: None))
            for r in table.ROUTINES]


def binding_cases():
    """Calls that fail in argument binding (TypeError before the body)."""
    def missing():
        f = Field(table.RUNTIME, record=False)
        return table.RUNTIME.name, f, f.args()[:2]

    def too_many():
        f = Field(table.SIMPLE, record=False)
        return table.SIMPLE.name, f, f.args() + (1,)
    return [Case(table.RUNTIME.name, 0, TypeError, "missing", missing),
            Case(table.SIMPLE.name, 0, TypeError, "too-many", too_many)]


def idle_frames(name):
    """Frames of routine `name` that the routine object keeps for reuse."""
    r = tools.routine(name)
    return [o for o in gc.get_referents(r)
            if isinstance(o, types.FrameType) and o.f_code is r.__code__]


# --------------------------------------------------------------------------
# Allocation-failure sweeps.

ROUTINE_NAMES = tuple(r.name for r in table.ROUTINES) + ("<module field_test>",)


def _interpreter_system_error(info):
    """Whether a SystemError is one the interpreter itself raises when its
    own allocation fails (see versions: interpreter_system_errors)."""
    message = info["message"]
    patterns = interpreter.interpreter_system_errors
    if not patterns:
        return False
    if re.fullmatch(patterns[0], message):
        innermost = info["entries"][-1][0] if info["entries"] else None
        return innermost not in ROUTINE_NAMES
    return any(re.fullmatch(p, message) for p in patterns[1:])


def _classify(info, routine_name, allowed=(MemoryError,)):
    """None when the exception is a clean answer to the failed allocation,
    else the reason it is a fault."""
    if info is None:
        return None
    names = {cls.__name__ for cls in allowed}
    if info["type"] == "SystemError":
        if _interpreter_system_error(info):
            return None
        return "SystemError not known to come from the interpreter"
    if info["type"] not in names:
        return "unexpected %s" % info["type"]
    if routine_name is not None:
        bad = [line for name, line in info["entries"]
               if name == routine_name and line not in LINES[routine_name]]
        if bad:
            return "traceback entry at lines %s, which hold no step" % bad
    return None


def plain_field_test():
    """The plain-Python FieldTest: the module's own rendered source compiled
    and run as Python, under the module's file name, so that its routines
    report the same file, names and lines as the module's."""
    import field_test
    source = field_test.__loader__.get_source(field_test.__name__)
    namespace = {"__name__": "field_test", "__file__": field_test.__file__}
    exec(compile(source, field_test.__file__, "exec"), namespace)
    return namespace["FieldTest"]


def _call_for(style, name, field, args, cls=None):
    """A no-argument callable that makes one call of routine `name` of
    `cls` (field_test.FieldTest unless given); the positional and keyword
    forms build no tuple or dict of their own."""
    import field_test
    cls = cls or field_test.FieldTest
    fn = getattr(cls, name)
    if style == "positional":
        if len(args) == 3:
            d, i, v = args
            return lambda: fn(field, d, i, v)
        d, i, r, v, t = args
        return lambda: fn(field, d, i, r, v, t)
    if style == "keywords":
        if len(args) == 3:
            d, i, v = args
            return lambda: fn(display_values=v, internal_value=i, db_value=d, field=field)
        d, i, r, v, t = args
        return lambda: fn(field, detail_value=t, display_value=v, runtime_value=r,
                          internal_value=i, db_value=d, none_value=None)
    if style == "call_slot":
        r = cls.__dict__[name].__func__  # the routine object, or the plain function
        slot = type(r).__call__
        return lambda: slot(r, cls, field, *args)
    raise ValueError(style)


def _points(name, call, watched, expected, frame, start, limit):
    """Fails the n-th allocation of `call()` for n = start, start + 1, ...
    up to the number of allocations it makes (found when the failure is
    still armed after it) or `limit`; yields a report of each point."""
    n = start
    while n < limit:
        held = idle_frames(name) if frame == "cold" else None  # forces a new frame
        before = refcounts(watched)
        err = None
        with tools.failing_allocation(n) as armed:
            try:
                call()
            except BaseException as e:  # noqa: B902 - every outcome is looked at
                err = e
        reached = armed.reached
        held = None  # noqa: F841
        info = describe(err, text=False)
        err = None
        if not reached:
            return
        problems, system_error = [], None
        if expected is not None and info is not None and info["type"] == expected[0].__name__:
            key = "expected"
            lines = [ln for fn, ln in info["entries"] if fn == name]
            if lines != [expected[1]]:
                problems.append("%s reports lines %s, not [%d]"
                                % (info["type"], lines, expected[1]))
        elif info is None:
            key = "ok"
            if expected is not None:
                problems.append("the call passed")
        else:
            key = info["type"] + (" (entry)" if any(e[0] == name for e in info["entries"])
                                  else " (no entry)")
            reason = _classify(info, name)
            if reason:
                problems.append(reason)
            if info["type"] == "SystemError":
                system_error = info["message"]
        moved = changed_refcounts(watched, before)
        if moved:
            problems.append("reference counts moved: %s" % moved)
        try:
            call()  # the module must still work, and no error may be left pending
            if expected is not None:
                problems.append("the next call passed")
        except BaseException as e:  # noqa: B902
            if expected is None or not isinstance(e, expected[0]):
                problems.append("next call failed: %s" % describe(e)["text"])
        if problems and info is not None:
            info["text"] = info.get("text") or ""
        yield {"n": n, "key": key, "problems": problems, "exception": info,
               "system_error": system_error}
        n += 1


def _abort_evidence(text):
    """What a child that died wrote to its standard error: the interpreter's
    failed assertion or fatal error, and the Python stack (file name, line,
    function; innermost first) that faulthandler or the fatal error dumped."""
    message = None
    for line in text.splitlines():
        found = re.search(r"(\S+:\d+: \w+: Assertion .* failed\.)$", line) or \
            re.match(r"Fatal Python error: (.*)$", line)
        if found:
            message = found[1]
            break
    stack = []
    for block in re.split(r"\n\s*\n", text):
        if "most recent call first" in block:
            stack = [[os.path.basename(f), int(ln) if ln.isdigit() else None, fn]
                     for f, ln, fn in re.findall(r'File "([^"]+)", line (\S+) in (\S+)', block)]
            break
    return message, stack


def abort_site(crash):
    """Where a sweep's child died, to compare with the plain-Python
    rendering's sweep: the assertion or fatal error, and the Python stack
    from the innermost frame out to the sweep's own call, without the
    routines' lines (faulthandler cannot read the line of the module's
    frames: it shows "???")."""
    site = []
    for file, line, function in crash["stack"]:
        site.append((file, None if function in LINES else line, function))
        if file == "drivers.py":
            break
    return json.dumps([crash["message"], site])


def _resumed(points_from):
    """Runs `points_from(start)` (an iterator of point reports) in a forked
    child that sends each report up a pipe. A child that dies during point
    n (an interpreter assertion, a fatal error, a crash) gives a report
    {"n": n, "crash": ...} with what it wrote to standard error, and a new
    child, forked from the same warm state, goes on from n + 1."""
    import faulthandler
    start = 0
    while True:
        rfd, wfd = os.pipe()
        err = tempfile.TemporaryFile()
        pid = os.fork()
        if pid == 0:  # the child reports through the pipe and never returns
            code = 0
            try:
                os.close(rfd)
                os.dup2(err.fileno(), 2)  # where C's assert() writes
                faulthandler.enable(err)
                for report in points_from(start):
                    os.write(wfd, (json.dumps(report) + "\n").encode())
                os.write(wfd, b'{"end": true}\n')
            except BaseException:  # noqa: B902
                import traceback
                os.write(wfd, (json.dumps({"error": traceback.format_exc()}) + "\n").encode())
                code = 3
            os._exit(code)
        os.close(wfd)
        n, ended = start, False
        with os.fdopen(rfd) as inp:
            for line in inp:
                report = json.loads(line)
                if "error" in report:
                    raise RuntimeError("sweep child failed:\n" + report["error"])
                if report.get("end"):
                    ended = True
                    break
                n = report["n"] + 1
                yield report
        _, status = os.waitpid(pid, 0)
        if ended and status == 0:
            err.close()
            return
        err.seek(0)
        text = err.read().decode(errors="replace")
        err.close()
        message, stack = _abort_evidence(text)
        yield {"n": n, "crash": {"status": status,
                                 "signal": os.WTERMSIG(status) if os.WIFSIGNALED(status) else 0,
                                 "message": message, "stack": stack, "stderr": text[-3000:]}}
        start = n + 1


def _sweep(name, call, watched, expected=None, frame="warm", limit=4000):
    """Fails the n-th allocation of `call()` for every n up to the number of
    allocations it makes. `expected` is (exception type, line) for a call
    that fails anyway. Returns (points, outcome counts, faults, crashes)."""
    faults, outcomes, crashes, points = [], {}, [], 0
    for report in _resumed(lambda start: _points(name, call, watched, expected, frame,
                                                 start, limit)):
        points = report["n"] + 1
        if "crash" in report:
            crashes.append(dict(report["crash"], n=report["n"]))
            continue
        key = report["key"]
        outcomes[key] = outcomes.get(key, 0) + 1
        if report["system_error"] is not None:
            outcomes.setdefault("system_errors", []).append(report["system_error"])
        if report["problems"]:
            faults.append({"n": report["n"], "problems": report["problems"],
                           "exception": report["exception"]})
    return points, outcomes, faults, crashes


def _sweep_target(plain):
    """(the FieldTest class to sweep, the file its routines must come from)."""
    import field_test
    if plain:
        return plain_field_test(), None
    return field_test.FieldTest, field_test.__file__


def call_sweep(name, style="positional", frame="warm", variant="plain", plain=False):
    """Sweeps one passing call of routine `name` (of the plain-Python
    FieldTest with `plain`); prints a JSON summary."""
    cls, file = _sweep_target(plain)
    field = make_field(name, variant)
    args = field.args()
    call = _call_for(style, name, field, args, cls)
    with tools.capture_logs(logging.WARNING):
        call()
        call()
        points, outcomes, faults, crashes = _sweep(
            name, call, [field, *args, *field.returned()], frame=frame)
    print(json.dumps({"routine": name, "style": style, "frame": frame, "variant": variant,
                      "points": points,
                      "outcomes": outcomes, "faults": faults[:20], "nfaults": len(faults),
                      "crashes": crashes, "file": file}))


def failure_sweep(name, plain=False):
    """Sweeps every failing call of `failure_cases()` for routine `name` (of
    the plain-Python FieldTest with `plain`); prints a JSON summary."""
    cls, file = _sweep_target(plain)
    total, outcomes, faults, crashes, per_case = 0, {}, [], [], {}
    with tools.capture_logs(logging.WARNING):
        for case in failure_cases():
            if case.routine != name:
                continue
            _name, field, args = case.build()
            call = _call_for("positional", name, field, args, cls)
            watched = [field, *args, *field.returned(), WRONG]
            for _ in range(2):
                try:
                    call()
                except case.exc:
                    pass
            points, got, bad, died = _sweep(name, call, watched, expected=(case.exc, case.line))
            total += points
            per_case[repr(case)] = points
            for key, value in got.items():
                if key == "system_errors":
                    outcomes.setdefault(key, []).extend(value)
                else:
                    outcomes[key] = outcomes.get(key, 0) + value
            faults += [dict(f, case=repr(case)) for f in bad]
            crashes += [dict(c, case=repr(case)) for c in died]
    print(json.dumps({"routine": name, "cases": len(per_case), "points": total,
                      "min_points": min(per_case.values()), "outcomes": outcomes,
                      "faults": faults[:20], "nfaults": len(faults), "crashes": crashes,
                      "file": file}))


def health(loader_file=None):
    """Problems of an imported field_test, [] when it works in full.
    `loader_file`: the __file__ the loader gave a module the entry point
    did not make (see _import_once), else None."""
    import field_test
    problems = []
    if loader_file is not None:
        if field_test.__file__ != loader_file:
            problems.append("__file__ is %r, not the loader's %r" % (field_test.__file__,
                                                                    loader_file))
    elif not field_test.__file__.endswith(os.sep + "field_test.py"):
        problems.append("__file__ is %r" % field_test.__file__)
    if field_test.logging is not sys.modules.get("logging"):
        problems.append("field_test.logging is not the logging module")
    with tools.capture_logs() as records:
        for case in passing_cases():
            name, field, args = case.build()
            try:
                getattr(field_test.FieldTest, name)(field, *args)
            except BaseException as e:  # noqa: B902
                problems.append("%s failed: %s" % (name, describe(e)["text"]))
    got = tools.log_view(records)
    # the records name the routines' own file, beside the binary
    path = os.path.join(os.path.dirname(loader_file), "field_test.py") if loader_file else None
    want = [entry for r in table.ROUTINES for entry in tools.expected_log(r, path=path)]
    if got != want:
        problems.append("log records %s" % got)
    r = table.SIMPLE
    line = r.lines(table.CHECK)[0]
    field = Field(r, record=False)
    field.fail_at(line)
    try:
        field_test.FieldTest.simple_field_test(field, *field.args())
        problems.append("a failing check passed")
    except AssertionError as e:
        if routine_lines(e, r) != [line]:
            problems.append("failed check reports lines %s" % routine_lines(e, r))
    return problems


# Imports that fail anyway, at line 1 or line 4 of the module body, so that
# the sweep fails allocations inside the failure path too:
# (exception, body line, break, mend)
_BROKEN = {"on": False}


def _break_logging():
    sys.modules["logging"] = None


def _mend_logging():
    sys.modules["logging"] = logging


def _break_classmethod():
    import builtins
    real = builtins.classmethod

    def classmethod(function):  # noqa: A001 - stands in for the builtin
        if _BROKEN["on"]:
            raise FieldError("classmethod refused")
        return real(function)
    # The module keeps the first classmethod it finds: a wrapper that only
    # refuses while the break is on leaves it working afterwards.
    builtins.classmethod = classmethod
    _BROKEN["on"] = True


def _mend_classmethod():
    _BROKEN["on"] = False


BROKEN_IMPORTS = {
    None: None,
    "logging": ("ModuleNotFoundError", table.IMPORT_LINE, _break_logging, _mend_logging),
    "classmethod": ("FieldError", table.CLASS_LINE, _break_classmethod, _mend_classmethod),
}


def _import_once(n, package, broken=None):
    """In a forked child: import with the n-th allocation failing, then
    look at what is left. Returns the child's findings."""
    import importlib.util
    target = package + ".field_test" if package else "field_test"
    origin = importlib.util.find_spec(target).origin
    expected = BROKEN_IMPORTS[broken]
    if expected:
        expected[2]()
    err = None
    with tools.failing_allocation(n) as armed:
        try:
            __import__(target)
        except BaseException as e:  # noqa: B902
            err = e
    reached = armed.reached
    if expected:
        # Before anything else runs: describing the exception can import
        # modules (linecache imports tokenize on first use from 3.13 on)
        # that need what was broken.
        expected[3]()
    info = describe(err)
    err = None
    result = {"n": n, "reached": reached, "exception": info, "problems": []}
    if expected and info is not None and info["type"] == expected[0]:
        result["expected"] = True
        body = [ln for fn, ln in info["entries"] if fn == "<module field_test>"]
        if body != [expected[1]]:
            result["problems"].append("%s with module body entries %s" % (info["type"], body))
    elif expected and info is None:
        result["problems"].append("the broken import passed")
    else:
        reason = _classify(info, None)
        if info is not None and any(
                info["type"] == kind and re.fullmatch(message, info["message"])
                and info["context"] == context
                for kind, message, context in interpreter.import_system_errors):
            reason = None
        if reason:
            result["problems"].append(reason)
    result["left_in_sys_modules"] = target in sys.modules
    if info is not None:
        body = [ln for fn, ln in info["entries"] if fn == "<module field_test>"]
        result["body_lines"] = body
        if any(ln not in (table.IMPORT_LINE, table.CLASS_LINE) for ln in body) \
                or len(body) > 1:
            result["problems"].append("module body entries at lines %s" % body)
    if expected and result["left_in_sys_modules"]:
        result["problems"].append("a failed import left the module in sys.modules")
    if info is not None:
        # The import failed: a second import in the same process must work.
        try:
            __import__(target)
        except BaseException as e:  # noqa: B902
            result["problems"].append("import after the failure raised: %s" % describe(e)["text"])
            return result
    module = sys.modules["field_test"] = sys.modules[target]
    if info is not None and result["left_in_sys_modules"] and module.__file__ == origin:
        # The entry point had returned: the loader failed afterwards (in
        # _PyImport_FixupExtensionObject) and, as for any extension, left the
        # module in sys.modules. The loader's __file__ stays until the first
        # attribute assignment, which the module's guard answers by putting
        # back its own.
        result["file_left_to_guard"] = True
        module.settle = None
        del module.settle
    try:
        copied = info is not None and not result["left_in_sys_modules"] and \
            tools.routine(table.SIMPLE).__globals__ is not module.__dict__
        if copied:
            # The failed import had got past the entry point, and the
            # interpreter keeps a copy of a single-phase module's dictionary:
            # the second import is a new module filled from that copy, the
            # entry point is not called, so the guard never sees it and
            # __file__ stays the loader's (the binary's path). The routines
            # keep the first module's dictionary as their globals.
            result["served_from_copy"] = True
        result["problems"] += health(loader_file=origin if copied else None)
    except BaseException as e:  # noqa: B902
        result["problems"].append("health check raised: %s" % describe(e)["text"])
    return result


def _package_dir(package):
    """A package in a new temporary directory holding a copy of the binary."""
    import importlib.util
    origin = importlib.util.find_spec("field_test").origin
    root = tempfile.mkdtemp(prefix="ft_pkg_")
    os.mkdir(os.path.join(root, package))
    open(os.path.join(root, package, "__init__.py"), "w").close()
    shutil.copy(origin, os.path.join(root, package, os.path.basename(origin)))
    return root


class CoreCatcher:
    """Lets the children forked after it dump core into a directory of its
    own, made the current directory (so, with the usual core_pattern
    "core", that is where a crashed child's core lands), and reads the C
    stack of a crashed child from its core with gdb. Use it as a context
    manager around the warm-up as well as the sweep, so that the changed
    current directory is warm too."""

    SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "gdb_stack.py")

    def __enter__(self):
        import resource
        soft, hard = resource.getrlimit(resource.RLIMIT_CORE)
        self.limit = soft, hard
        if hosts.EMULATED:
            # The kernel's core is the emulator's own process, whose stack
            # says nothing of the interpreter's; no dump at all, which under
            # emulation is slow.
            resource.setrlimit(resource.RLIMIT_CORE, (0, hard))
        elif hard != 0:
            resource.setrlimit(resource.RLIMIT_CORE, (hard, hard))
        self.gdb = shutil.which("gdb")
        try:
            with open("/proc/sys/kernel/core_pattern") as f:
                pattern = f.read().strip()
        except OSError:
            pattern = "core"
        self.problem = core_problem(self.gdb, hard, pattern)
        if hosts.EMULATED:
            self.problem = "the interpreter runs emulated (%s)" % hosts.EMULATED
        self.executable = _main_executable()
        self.old_cwd = os.getcwd()
        self.dir = tempfile.mkdtemp(prefix="ft_cores_")
        os.chdir(self.dir)
        return self

    def __exit__(self, *exc):
        import resource
        resource.setrlimit(resource.RLIMIT_CORE, self.limit)
        os.chdir(self.old_cwd)
        shutil.rmtree(self.dir, ignore_errors=True)
        return False

    def crash(self, n, status):
        """What is known of the child of point n that ended with `status`:
        its signal and the frames of its C stack ([object file, offset,
        function], innermost first), or why they are not known."""
        out = {"n": n, "status": status, "signal": status & 0x7F if os.WIFSIGNALED(status) else 0,
               "frames": None, "stack_problem": None, "stack_unreadable": False}
        cores = [os.path.join(self.dir, f) for f in os.listdir(self.dir)
                 if f == "core" or f.startswith("core.")]
        if not os.WIFSIGNALED(status):
            out["stack_problem"] = "the child exited with status %d" % os.WEXITSTATUS(status)
        elif self.problem or not cores:
            # This machine cannot show the stack: the crash is neither
            # explained nor blamed (stack_unreadable). A child that exited,
            # or a core gdb could not read, is no such case.
            out["stack_problem"] = self.problem or (
                "no core file in the current directory (see /proc/sys/kernel/core_pattern)")
            out["stack_unreadable"] = True
        else:
            import subprocess
            # Separate debug symbols of a stripped interpreter (Debian's
            # python3.X-dbg carries those of python3.X too): the stack then
            # names its functions. The sites compare by offset either way.
            symbols = os.environ.get("FIELD_TEST_DEBUG_FILE_DIRECTORY")
            run = subprocess.run([self.gdb, "-batch", "-nx",
                                  *(["-iex", "set debug-file-directory " + symbols]
                                    if symbols else []),
                                  "-x", self.SCRIPT, self.executable, cores[0]],
                                 stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                 timeout=120)
            lines = [ln for ln in run.stdout.splitlines() if ln.startswith("STACK ")]
            if lines:
                out["frames"] = [[os.path.basename(f or "?"), o, fn]
                                 for f, o, fn in json.loads(lines[-1][6:])]
            else:
                out["stack_problem"] = "gdb read no stack: " + run.stdout[-2000:]
        for core in cores:
            os.remove(core)
        return out


def core_problem(gdb, hard_limit, pattern):
    """Why no crashed child's stack can be read, or None: `gdb` is its path
    (None when not installed), `hard_limit` the hard RLIMIT_CORE, `pattern`
    the kernel's core_pattern, which must leave the core in the crashed
    process's current directory."""
    if gdb is None:
        return "gdb is not installed"
    if hard_limit == 0:
        return "core dumps are disabled (hard limit 0)"
    if pattern.startswith("|"):
        return "core_pattern pipes cores to a handler (%s)" % pattern
    if "/" in pattern:
        return "core_pattern writes cores elsewhere (%s)" % pattern
    return None


def _main_executable():
    """The file of the program's lowest mapping: the interpreter's ELF file,
    also where it runs through another loader (sys.executable may then be a
    script, and /proc/self/exe the loader)."""
    try:
        with open("/proc/self/maps") as maps:
            for line in maps:
                parts = line.split()
                if len(parts) >= 6 and parts[5].startswith("/"):
                    return parts[5]
    except OSError:  # no /proc: not Linux
        pass
    return sys.executable


# The functions that take a process down on a failed assertion or a fatal
# error of the interpreter (debug builds name them): the same in every
# abort, so the site of one starts below them.
ABORT_FUNCTIONS = frozenset({
    "__pthread_kill_implementation", "__pthread_kill_internal", "__GI_raise", "raise",
    "__GI_abort", "abort", "__assert_fail_base", "__GI___assert_fail", "__assert_fail",
    "fatal_error_exit", "fatal_error", "_Py_FatalErrorFormat", "_Py_FatalErrorFunc",
    "Py_FatalError",
})


def crash_site(frames, depth=5):
    """The innermost frames of a crash stack as [object file, offset],
    below the abort machinery: the same instruction in two processes gives
    the same site. None when one of them is in an extension module's binary
    (field_test's or another's): then the crash is that module's to answer
    for."""
    while frames and frames[0][2] in ABORT_FUNCTIONS:
        frames = frames[1:]
    site = [[obj, offset] for obj, offset, _ in frames[:depth]]
    if len(site) < depth or any(".cpython-" in obj for obj, _ in site):
        return None
    return site


# The interpreter's code that finishes a single-phase extension import
# after the module's entry point has returned (3.13 and later; gdb names
# them with suffixes such as ".isra.0" that function_name drops), out to
# import_run_extension, which called the entry point.
FINISHING_PATH = frozenset({
    "hashtable_hash_str", "_Py_hashtable_set", "_extensions_cache_set",
    "update_global_state_for_extension", "finish_singlephase_extension",
    "import_run_extension",
})


def function_name(frame):
    return frame[2].split(".")[0] if frame[2] else None


def finishing_crash(frames):
    """Whether a crash stack (a fault, not an abort) lies in the
    interpreter's single-phase finishing code: below any unnamed C library
    frames (strlen of a freed key), named interpreter functions of
    FINISHING_PATH only, out to import_run_extension; and no frame of
    field_test's binary anywhere on the stack (its entry point is no longer
    running). Function names only: the same path crashes at different
    instructions as the heap's state varies."""
    if any(os.path.basename(obj or "").split(".")[0] == "field_test" for obj, _, _ in frames):
        return False
    if any(function in ABORT_FUNCTIONS for _, _, function in frames):
        # a failed assertion or fatal error names its own condition (one
        # is an entry point that returned with an exception set): only the
        # very same site explains it
        return False
    while frames and frames[0][0].startswith("libc.") and function_name(frames[0]) is None:
        frames = frames[1:]
    for frame in frames:
        if ".cpython-" in frame[0] or frame[0].startswith("libc.") \
                or function_name(frame) not in FINISHING_PATH:
            return False
        if function_name(frame) == "import_run_extension":
            return True
    return False


# Where a stripped interpreter runs without its debug symbols, only its
# exported functions have names. The finishing code stores the module in
# the extensions cache with this one: exported, so named in every stack.
CACHE_FUNCTION = "_Py_hashtable_set"
# The frames out from CACHE_FUNCTION to import_run_extension:
# _extensions_cache_set < import_run_extension, into which Debian's 3.13,
# 3.14 and 3.15 builds inline update_global_state_for_extension (a build
# that does not counts a crash directly in import_run_extension as the
# module's).
CACHE_CALLERS = 2


def _outside_extensions(frames):
    """Whether every frame lies in a known file that is no extension
    module's binary (and none is field_test's, wherever it was copied)."""
    return all(obj not in (None, "?") and ".cpython-" not in obj
               and os.path.basename(obj).split(".")[0] != "field_test" for obj, _, _ in frames)


def _chain(frames):
    """A stack as [object file, offset] pairs, the frames gdb shows for
    functions inlined at one instruction merged (so that stacks read with
    and without debug symbols give the same chain); and the names given to
    each pair."""
    chain, names = [], []
    for obj, offset, function in frames:
        if not chain or chain[-1] != [obj, offset]:
            chain.append([obj, offset])
            names.append(set())
        if function:
            names[-1].add(function.split(".")[0])
    return chain, names


def _fault(frames):
    return _outside_extensions(frames) and not any(f[2] in ABORT_FUNCTIONS for f in frames)


def finishing_tails(frames):
    """For a reference crash in the finishing code (a fault that ran
    through CACHE_FUNCTION, with no extension module's binary on its
    stack): its chain (_chain) past each of its frames from the innermost
    out to CACHE_CALLERS frames beyond CACHE_FUNCTION, as JSON keys. []
    for any other crash."""
    if not _fault(frames):
        return []
    chain, names = _chain(frames)
    anchor = next((i for i, found in enumerate(names) if CACHE_FUNCTION in found), None)
    if anchor is None:
        return []
    last = min(anchor + CACHE_CALLERS, len(chain) - 2)
    return [json.dumps(chain[j + 1:]) for j in range(last + 1)]


def crash_tail(frames):
    """A crash's chain past its innermost frame as a JSON key, or None for
    an abort or a stack with an extension module's binary on it. Where it
    is one of a reference crash's finishing_tails, the crash happened in a
    function that the reference crash ran through in the finishing code,
    called from the same instruction, with the same callers out to the
    program's start: the function-level comparison of finishing_crash,
    made with offsets only."""
    if not _fault(frames):
        return None
    chain, _ = _chain(frames)
    return json.dumps(chain[1:]) if len(chain) >= 2 else None


def _fork_sweep(once, limit, catcher, dense=None, step=1, tail=0):
    """Runs once(n) in a forked child for n = 0, 1, ... until a child
    reports that it made no more than n allocations ("reached" False).
    Past point `dense` only every `step`-th point runs, and then the last
    `tail` points before the end (or the limit), all of them. Returns (points, the reports
    of the children, their crashes, each described by `catcher`, a
    CoreCatcher)."""
    reports, crashes, done = [], [], set()
    end = _fork_points(once, range(0, limit), catcher, reports, crashes, done,
                       dense=dense, step=step)
    if step > 1 and dense is not None and end > dense:
        # the true end lies between the last two points run
        end = _fork_points(once, range(max(dense, end - step - tail), end), catcher, reports,
                           crashes, done)
        reports.sort(key=lambda r: r["n"])
        crashes.sort(key=lambda c: c["n"])
    return end, reports, crashes


def _fork_points(once, points, catcher, reports, crashes, done, dense=None, step=1):
    """The loop of _fork_sweep over `points` (skipping those in `done`);
    returns the point where the allocations ran out, or the end of
    `points`."""
    n = points.start
    while n < points.stop:
        if n in done:
            n += 1
            continue
        done.add(n)
        rfd, wfd = os.pipe()
        pid = os.fork()
        if pid == 0:  # the child reports through the pipe and never returns
            code = 0
            try:
                os.close(rfd)
                with os.fdopen(wfd, "w") as out:
                    out.write(json.dumps(once(n)))
            except BaseException:  # noqa: B902
                code = 3
            os._exit(code)
        os.close(wfd)
        with os.fdopen(rfd) as inp:
            data = inp.read()
        _, status = os.waitpid(pid, 0)
        if status != 0 or not data:
            crashes.append(catcher.crash(n, status))
        else:
            report = json.loads(data)
            if not report["reached"]:
                break
            reports.append(report)
        n += step if dense is not None and n >= dense else 1
    return min(n, points.stop)


def import_sweep(package=None, broken=None, limit=20000):
    """Fails the n-th allocation of `import field_test` (or of
    `import <package>.field_test`) in a forked child per n, for every n up
    to the number of allocations the import makes. Prints a JSON summary;
    a child that crashed is listed under "crashes" with its C stack."""
    import importlib.util
    root = None
    with CoreCatcher() as catcher:
        try:
            if package:
                root = _package_dir(package)
                sys.path.insert(0, root)
                importlib.import_module(package)
            # Everything but the module's own import is warm in the parent:
            # the logging package, importlib's bootstrap and the finder caches.
            importlib.util.find_spec(package + ".field_test" if package else "field_test")
            import _testcapi  # noqa: F401 - warm, like everything but the import itself
            n, reports, crashes = _fork_sweep(lambda n: _import_once(n, package, broken), limit,
                                                catcher)
        finally:
            if root:
                shutil.rmtree(root, ignore_errors=True)
    faults, outcomes, silent, left, guarded, copied, body_lines = [], {}, [], [], [], [], {}
    entry_failed_last = None
    for result in reports:
        info = result["exception"]
        key = "ok" if info is None else "expected" if result.get("expected") else info["type"]
        outcomes[key] = outcomes.get(key, 0) + 1
        if info is not None and info["type"] == "SystemError":
            outcomes.setdefault("system_errors", []).append(info["message"])
        if info is None:
            silent.append(result["n"])
        elif result["left_in_sys_modules"]:
            left.append(result["n"])
        if result.get("file_left_to_guard"):
            guarded.append(result["n"])
        if result.get("served_from_copy"):
            copied.append(result["n"])
        for line in result.get("body_lines", ()):
            body_lines[line] = body_lines.get(line, 0) + 1
        if info is not None and not result["left_in_sys_modules"] \
                and not result.get("served_from_copy"):
            # The import failed and left no module behind: the entry point
            # failed (it takes its module out of sys.modules), or the
            # import failed before calling it. Every later point fails after
            # the entry point has returned: up to the failing allocation,
            # a child makes the same allocations as one that fails later.
            entry_failed_last = result["n"]
        if result["problems"]:
            faults.append(result)
    print(json.dumps({"package": package, "broken": broken, "points": n, "outcomes": outcomes,
                      "silent_successes": len(silent), "left_in_sys_modules": left[:50],
                      "file_left_to_guard": guarded, "served_from_copy": copied,
                      "body_lines": body_lines, "entry_failed_last": entry_failed_last,
                      "faults": faults[:20], "nfaults": len(faults), "crashes": crashes}))


def _reference_once(n, name, broken=None):
    """In a forked child: import module `name` with the n-th allocation
    failing (and what `broken` names broken, see BROKEN_IMPORTS), then look
    at the exception and import again, as _import_once does for
    field_test."""
    expected = BROKEN_IMPORTS[broken]
    if expected:
        expected[2]()
    err = None
    with tools.failing_allocation(n) as armed:
        try:
            __import__(name)
        except BaseException as e:  # noqa: B902
            err = e
    reached = armed.reached
    if expected:
        expected[3]()
    info = describe(err)
    err = None
    if info is not None:
        __import__(name)
    return {"n": n, "reached": reached, "exception": info}


# The name under which reference_import_sweep imports the module's rendered
# source as a plain Python module.
PLAIN_MODULE = "field_test_plain"


def _plain_module_dir(package):
    """A new temporary directory on sys.path holding the module's rendered
    source as PLAIN_MODULE (in `package` if given) with its bytecode
    cached, imported once so that its package is imported too; returns
    (the directory, the name to import)."""
    import field_test
    import py_compile
    root = tempfile.mkdtemp(prefix="ft_plain_")
    where, target = root, PLAIN_MODULE
    if package:
        where, target = os.path.join(root, package), package + "." + PLAIN_MODULE
        os.mkdir(where)
        open(os.path.join(where, "__init__.py"), "w").close()
    path = os.path.join(where, PLAIN_MODULE + ".py")
    with open(path, "w") as out:
        out.write(field_test.__loader__.get_source(field_test.__name__))
    # Written also where the import would not write it (-B,
    # PYTHONDONTWRITEBYTECODE): compiling the source at every point takes
    # thousands of allocations, and a sampled sweep then never reaches the
    # import's end, where the interpreter's own aborts are.
    py_compile.compile(path, doraise=True)
    sys.path.insert(0, root)
    __import__(target)
    del sys.modules[target]
    return root, target


# The points of a debug build's sweep over PLAIN_MODULE (see
# reference_import_sweep).
PLAIN_DENSE, PLAIN_STEP, PLAIN_TAIL = 1000, 10, 300


def interpreter_debug_build():
    return hasattr(sys, "gettotalrefcount")


def _variant_dir(name):
    """A new temporary directory where variant `name` of the interpreter's
    _testsinglephase (a module of its own in the same binary, with its own
    PyInit_<name>) is importable by its name: a link to the binary."""
    import importlib.machinery
    import importlib.util
    root = tempfile.mkdtemp(prefix="ft_variant_")
    os.symlink(importlib.util.find_spec("_testsinglephase").origin,
               os.path.join(root, name + importlib.machinery.EXTENSION_SUFFIXES[0]))
    return root


def reference_import_sweep(name, limit=1000, package=None, broken=None):
    """The import sweep run over another module, for its first `limit`
    allocations: one of the interpreter's own, or PLAIN_MODULE, the module's
    rendered source as plain Python, swept to its end as import_sweep sweeps
    field_test (in `package`, with what `broken` names broken). Prints the
    points and the crashes with their C stacks."""
    import importlib.util
    root = None
    sampled = {}
    if name == PLAIN_MODULE:
        (root, name), limit = _plain_module_dir(package), 20000
        if interpreter_debug_build():
            # A debug build makes each point several times slower, and the
            # module's body as plain Python makes thousands of allocations.
            # Every point up to PLAIN_DENSE runs (importlib's finding and
            # loading, which field_test's import goes through too), then
            # every PLAIN_STEP-th point of the body, then the last
            # PLAIN_TAIL points before the import's end (the end of the body
            # and of the import) or before the limit (Debian's 3.15 debug
            # build makes more than 20000 allocations: 3179 points run).
            sampled = dict(dense=PLAIN_DENSE, step=PLAIN_STEP, tail=PLAIN_TAIL)
    elif name.startswith("_testsinglephase_"):
        root = _variant_dir(name)
        sys.path.insert(0, root)
    try:
        with CoreCatcher() as catcher:
            importlib.util.find_spec(name)
            import _testcapi  # noqa: F401
            n, reports, crashes = _fork_sweep(lambda n: _reference_once(n, name, broken),
                                              limit, catcher, **sampled)
    finally:
        if root:
            shutil.rmtree(root, ignore_errors=True)
    outcomes = {}
    for report in reports:
        key = report["exception"]["type"] if report["exception"] else "ok"
        outcomes[key] = outcomes.get(key, 0) + 1
    print(json.dumps({"module": name, "points": n, "swept": len(reports) + len(crashes),
                      "outcomes": outcomes, "crashes": crashes}))


# --------------------------------------------------------------------------
# Interrupts (run inside a child interpreter).

class Interrupted(Exception):
    """Posted to a thread with PyThreadState_SetAsyncExc."""


def _async_setter():
    import ctypes
    set_async = ctypes.pythonapi.PyThreadState_SetAsyncExc
    set_async.argtypes = [ctypes.c_ulong, ctypes.py_object]
    set_async.restype = ctypes.c_int
    return set_async


def _async_poster(ident, exc):
    """A ready-made call that posts `exc` to thread `ident`. Made before a
    helper thread starts watching, so that nothing between seeing the loop
    and posting (such as the first import of ctypes) hands the lock back to
    the routine, which could meanwhile finish the loop it was seen in."""
    set_async = _async_setter()
    return lambda: set_async(ident, exc)


def _post_async(ident, exc):
    return _async_setter()(ident, exc)


# The body lines of simple_field_test's loops: while one is current the
# routine runs a loop, where another thread only gets the lock when the
# routine hands it over.
LOOP_BODIES = [row.line for i, row in enumerate(table.SIMPLE.rows)
               if row.depth and table.SIMPLE.rows[i - 1].kind == table.FOR]


def _when_in_loop(main_ident, action, line):
    """Thread body: waits until the main thread's current frame is
    simple_field_test at `line` (a loop body's), then acts."""
    import time
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        frame = sys._current_frames().get(main_ident)
        if frame is not None and frame.f_code.co_name == table.SIMPLE.name \
                and frame.f_lineno == line:
            frame = None
            action()
            return
        frame = None
        time.sleep(0.0005)


def interrupt_scenario(kind, length=3_000_000):
    """Interrupts a call while it runs; prints what came out, the lines of
    the routine's traceback entries, moved reference counts and what a
    health check of the interpreter found afterwards."""
    import signal
    import threading
    import field_test
    from field_test import FieldTest

    # A process started in the background by a shell without job control
    # inherits SIGINT ignored, and the interpreter then leaves it so.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    main = threading.get_ident()
    routine_name = table.SIMPLE.name
    field = fake.loop_field(length)
    expected = KeyboardInterrupt
    helper = None
    old_alarm = signal.getsignal(signal.SIGALRM)

    def start(action, line=LOOP_BODIES[0]):
        nonlocal helper
        helper = threading.Thread(target=_when_in_loop, args=(main, action, line))
        helper.start()

    def kill():
        os.kill(os.getpid(), signal.SIGINT)

    def every(k, action):
        """A Python stand-in for a loop member that acts at its k-th call."""
        calls = [0]
        plain = field.from_display

        def member(value):
            calls[0] += 1
            if calls[0] == k:
                action()
            return plain(value)
        return member

    if kind == "itimer":
        def on_alarm(signum, frame):
            raise KeyboardInterrupt
        signal.signal(signal.SIGALRM, on_alarm)
        field.validate = lambda value: signal.setitimer(signal.ITIMER_REAL, 0.02)
    elif kind == "kill-from-thread":
        field.validate = lambda value: start(kill)
    elif kind == "async-from-thread":
        expected = Interrupted
        post = _async_poster(main, Interrupted)
        field.validate = lambda value: start(post)
    elif kind == "async-in-second-loop":
        expected = Interrupted
        post = _async_poster(main, Interrupted)
        field.validate = lambda value: start(post, LOOP_BODIES[1])
    elif kind == "pending-call":
        import _testcapi
        expected = Interrupted

        def pending():
            raise Interrupted("from a pending call")
        field.validate = lambda value: start(lambda: _testcapi._pending_threadfunc(pending))
    elif kind == "kill-from-member":
        field.from_display = every(1000, kill)
    elif kind == "async-from-member":
        expected = Interrupted
        field.from_display = every(1000, lambda: _post_async(main, Interrupted))
    elif kind == "kill-in-runtime":
        routine_name = table.RUNTIME.name
        field = Field(table.RUNTIME, record=False)
        line = [n for n, text in table.RUNTIME.checks.items() if "from_runtime" in text][0]
        key = field.fail_at(line)
        field.fail_args[key] = fake.Call(lambda *args: (kill(), field.answer(*key))[1])
    else:
        raise ValueError(kind)

    args = field.args()
    watched = [field, *args]
    before = refcounts(watched)
    err = None
    try:
        with tools.capture_logs(logging.WARNING):
            getattr(FieldTest, routine_name)(field, *args)
    except BaseException as e:  # noqa: B902
        err = e
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, old_alarm)
        if helper is not None:
            helper.join(30)
    info = describe(err)
    lines = routine_lines(err, routine_name) if err is not None else []
    err = None
    gc.collect()
    moved = changed_refcounts(watched, before)

    problems = []
    if info is None or info["type"] != expected.__name__:
        problems.append("expected %s, got %s" % (expected.__name__, info and info["text"]))
    # The interpreter must be healthy: no error or signal left pending,
    # calls, threads and Python loops work.
    try:
        if sys.exc_info() != (None, None, None):
            problems.append("an exception is still being handled")
        total = 0
        for k in range(200_000):
            total += k
        t = threading.Thread(target=lambda: None)
        t.start()
        t.join(10)
        problems += health()
        small = fake.loop_field(10)
        with tools.capture_logs(logging.WARNING):
            FieldTest.simple_field_test(small, *small.args())
    except BaseException as e:  # noqa: B902
        problems.append("after the interrupt: %s" % describe(e)["text"])
    print(json.dumps({"kind": kind, "exception": info and info["type"], "lines": lines,
                      "innermost": info and info["entries"][-1][0], "moved": moved,
                      "problems": problems, "file": field_test.__file__}))


# --------------------------------------------------------------------------
# Transcripts: what every case logs and raises, to compare under tracing,
# profiling and development mode.

class Tracer:
    """A trace and profile function that looks at the routine frame below
    every Python call it sees: its name, current line and locals."""

    def __init__(self):
        self.problems = []
        self.seen = 0

    def __call__(self, frame, event, arg):
        back = frame.f_back
        if event == "call" and back is not None and back.f_code.co_name in LINES:
            self.seen += 1
            name = back.f_code.co_name
            if back.f_lineno not in LINES[name]:
                self.problems.append("%s at line %s" % (name, back.f_lineno))
            if dict(back.f_locals) != {}:
                self.problems.append("running frame has locals %r" % dict(back.f_locals))
            if back.f_back is None or back.f_back.f_code.co_name != "_run_case":
                self.problems.append("routine frame's caller is %r" % (back.f_back,))
        return self


def _run_case(case, built):
    import field_test
    name, field, args = built
    err = None
    with tools.capture_logs() as records:
        try:
            getattr(field_test.FieldTest, name)(field, *args)
        except BaseException as e:  # noqa: B902
            err = e
    out = {"case": repr(case), "records": [list(r) for r in tools.log_view(records)]}
    if err is not None:
        out["exception"] = [type(err).__name__, [repr(a) for a in err.args]]
        out["lines"] = routine_lines(err, name)
        frames = [tb.tb_frame for tb in tools.entries(err.__traceback__)
                  if tb.tb_frame.f_code.co_name == name]
        out["locals"] = [sorted(f.f_locals) for f in frames]
    return out


def transcript(mode="plain"):
    """Runs every passing, failing and binding case; `mode` is plain,
    trace, profile or both. Returns (records of every case, tracer)."""
    tracer = Tracer()
    # the fields are made first: only the calls run traced
    cases = [(case, case.build()) for case in passing_cases() + failure_cases() + binding_cases()]
    old_trace, old_profile = sys.gettrace(), sys.getprofile()
    out = []
    try:
        if mode in ("trace", "both"):
            sys.settrace(tracer)
        if mode in ("profile", "both"):
            sys.setprofile(tracer)
        for case, built in cases:
            out.append(_run_case(case, built))
    finally:
        sys.settrace(old_trace)
        sys.setprofile(old_profile)
    return out, tracer


def transcript_main(mode="plain"):
    import field_test
    out, tracer = transcript(mode)
    print(json.dumps({"transcript": out, "problems": tracer.problems, "seen": tracer.seen,
                      "file": field_test.__file__, "dev_mode": sys.flags.dev_mode,
                      "warnings": sys.warnoptions}))
