#!/usr/bin/env bash
# Builds the extension with ThreadSanitizer against a free-threaded CPython
# built with it (.ci/free-threaded-python --tsan, cached) into build-tsan/
# (out of tree; never installed), and runs the thread tests against that
# binary with the GIL off. Any report left after the suppressions in
# .ci/tsan-suppressions.txt (the interpreter's own, each with its reason)
# fails the run; a report with a frame of the module can never be
# suppressed there.
#
# Cost: the interpreter's build, once (about 6 minutes on 6 processors, 20
# on 2; then cached); the module's build and the tests, about 2 minutes.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=$root/build-tsan
reports=$build/reports
started=$(date +%s)
python=$(.ci/free-threaded-python --tsan | tail -n 1)

"$python" -m venv "$build/venv"
venv=$build/venv/bin/python
# Only what the thread tests need: the rest of the test dependencies take
# minutes to install under ThreadSanitizer.
"$venv" -m pip install -q cmake ninja "$("$venv" -c 'import tomllib; print([d for d in tomllib.load(open("pyproject.toml", "rb"))["project"]["optional-dependencies"]["test"] if d.startswith("pytest")][0])')"
PATH="$build/venv/bin:$PATH" cmake -S "$root" -B "$build/cmake" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFIELD_TEST_TSAN=ON -DFIELD_TEST_WERROR=ON \
  -DPython_EXECUTABLE="$venv" >/dev/null
PATH="$build/venv/bin:$PATH" cmake --build "$build/cmake"
binary=$(ls "$build"/cmake/field_test*.so)
if ! nm -D --undefined-only "$binary" | grep -q __tsan_; then
  echo "tsan: $binary is not instrumented" >&2
  exit 1
fi

rm -rf "$reports"
mkdir -p "$reports"
status=0
env PYTHONPATH="$build/cmake" PYTHON_GIL=0 \
  TSAN_OPTIONS="suppressions=$root/.ci/tsan-suppressions.txt:log_path=$reports/tsan:halt_on_error=0:exitcode=0" \
  FIELD_TEST_STRESS_SECONDS="${FIELD_TEST_STRESS_SECONDS:-5}" \
  "$venv" -m pytest -q -p no:cacheprovider -p no:logging \
  tests/test_resilience_thread_stress.py tests/test_resilience_threads.py || status=$?

shopt -s nullglob
# shellcheck source=.ci/reports.sh
. "$root/.ci/reports.sh"
show_reports tsan "$reports"/tsan* || status=1
echo "tsan: finished in $(($(date +%s) - started))s with status $status"
exit "$status"
