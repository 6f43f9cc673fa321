#!/usr/bin/env bash
# Builds the extension with AddressSanitizer and UndefinedBehaviorSanitizer
# into build-sanitize/ (out of tree; never installed) and runs the whole test
# suite against that binary. Any sanitizer report, from the test process or
# from any interpreter it starts, fails the run.
#
# Self-contained: cmake, ninja and a C++ compiler on PATH; the Python headers
# are those of the running python3. Safe to run again: it reconfigures and
# rebuilds in place and starts with an empty report directory.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=$root/build-sanitize
reports=$build/reports
python=$(command -v python3)
cxx=${CXX:-g++}
started=$(date +%s)

# The compiler that builds the module also provides the runtimes preloaded
# below, so the two always match. Optimised as the wheels are (Release, with
# link-time optimisation): some faults show only once the compiler can see
# across the files (an index outside a caller's array), and a lower level
# would hide them. -g changes no code; it gives the reports their lines.
cmake -S "$root" -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_C_FLAGS=-g -DCMAKE_CXX_FLAGS=-g \
  -DCMAKE_CXX_COMPILER="$(command -v "$cxx")" \
  -DFIELD_TEST_SANITIZE=ON \
  -DFIELD_TEST_WERROR=ON \
  -DPython_EXECUTABLE="$python" >/dev/null
cmake --build "$build"

shopt -s nullglob
binaries=("$build"/field_test*.so)
if [ "${#binaries[@]}" -ne 1 ]; then
  echo "sanitize: expected one field_test binary in $build, found ${#binaries[@]}" >&2
  exit 1
fi
if ! nm -D --undefined-only "${binaries[0]}" | grep __asan_ >/dev/null; then
  echo "sanitize: ${binaries[0]} is not instrumented" >&2
  exit 1
fi

# The type stub beside the binary, where an install puts it: the stub tests
# look for it next to whichever field_test is imported.
mkdir -p "$build/field_test-stubs"
cp stubs/field_test-stubs/__init__.pyi "$build/field_test-stubs/__init__.pyi"

asan=$("$cxx" -print-file-name=libasan.so)
ubsan=$("$cxx" -print-file-name=libubsan.so)
for lib in "$asan" "$ubsan"; do
  if [ ! -e "$lib" ]; then
    echo "sanitize: sanitizer runtime $lib not found" >&2
    exit 1
  fi
done

rm -rf "$reports"
mkdir -p "$reports"

# Everything below runs with the instrumented module first on the path, the
# runtimes preloaded (the interpreter itself is not instrumented), the
# interpreter's own allocator off so ASan sees every object, and reports
# written to files so that a report from a child interpreter is not lost in
# a test's captured output. Leak detection stays off: the interpreter keeps
# memory until exit by design.
run_sanitized() {
  env PYTHONPATH="$build${PYTHONPATH:+:$PYTHONPATH}" \
    LD_PRELOAD="$asan $ubsan" \
    PYTHONMALLOC=malloc \
    ASAN_OPTIONS="detect_leaks=0:halt_on_error=1:log_path=$reports/asan" \
    UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$reports/ubsan" \
    FIELD_TEST_SANITIZED=1 \
    "$@"
}

# The suite must test this binary, not the installed one.
run_sanitized "$python" - "$build" <<'PY'
import os, sys
import field_test
here = os.path.realpath(os.path.dirname(field_test.__file__))
if here != os.path.realpath(sys.argv[1]):
    sys.exit("sanitize: field_test comes from %s, not %s" % (here, sys.argv[1]))
print("sanitize: testing", field_test.__file__)
PY

# UBSan, sharing the process with ASan, writes its reports to the standard
# error whatever log_path says, and stops the process there: pytest would
# hold them in its capture of the descriptor and lose them with the
# process. So the suite captures Python's streams only, and the descriptor
# goes to a file that is searched for reports and then shown.
status=0
run_sanitized "$python" -m pytest -q -p no:cacheprovider --capture=sys tests \
  2>"$build/stderr.log" || status=$?
cat "$build/stderr.log" >&2
if grep -q -e "runtime error:" -e "ERROR: AddressSanitizer" "$build/stderr.log"; then
  echo "sanitize: a sanitizer report on the standard error (above)" >&2
  status=1
fi

# shellcheck source=.ci/reports.sh
. "$root/.ci/reports.sh"
show_reports sanitize "$reports"/* || status=1
echo "sanitize: finished in $(( $(date +%s) - started ))s with status $status"
exit "$status"
