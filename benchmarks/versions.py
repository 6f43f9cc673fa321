"""Runs run.py with the interpreter of each environment given, one after the
other, and prints one table per version.

    python benchmarks/versions.py VENV [VENV ...] [-- RUN_OPTIONS]
    python benchmarks/versions.py /work/venv-bench3* -- --quick --markdown

A VENV is a virtual environment (its bin/python is used) or an interpreter.
field_test must be installed in each; one where it is not is reported and
skipped. The runs are one at a time, so that they do not time each other.
"""

import os
import subprocess
import sys

RUN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "run.py")


def interpreter(path):
    for candidate in (os.path.join(path, "bin", "python"), path):
        if os.path.isfile(candidate) and os.access(candidate, os.X_OK):
            # Absolute: the probe runs in the benchmarks' folder. Not
            # resolved: a venv's python is a link whose own path matters.
            return os.path.abspath(candidate)
    return None


def main(argv):
    if "--" in argv:
        at = argv.index("--")
        envs, options = argv[:at], argv[at + 1:]
    else:
        envs, options = argv, []
    if not envs or any(e in ("-h", "--help") for e in envs):
        sys.exit(__doc__)
    failed = False
    for env in envs:
        python = interpreter(env)
        if python is None:
            print(f"{env}: no interpreter found (neither {env}/bin/python nor an executable)\n", flush=True)
            failed = True
            continue
        probe = subprocess.run([python, "-c", "import sys, field_test; print(sys.version.split()[0])"],
                               capture_output=True, text=True, cwd=os.path.dirname(RUN))
        if probe.returncode != 0:
            last = (probe.stderr.strip().splitlines() or ["?"])[-1]
            print(f"{env}: skipped, field_test does not import there ({last})\n", flush=True)
            failed = True
            continue
        print(f"{env}: CPython {probe.stdout.strip()}", file=sys.stderr, flush=True)
        # The table comes on stdout; run.py's progress passes through on stderr.
        done = subprocess.run([python, RUN, *options], stdout=subprocess.PIPE, text=True)
        print(done.stdout, flush=True)
        if done.returncode != 0:
            print(f"{env}: run.py ended with status {done.returncode}\n", flush=True)
            failed = True
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
