"""What the tests need to know of the machine they run on: the system,
whether the interpreter runs under user-mode emulation (an aarch64
interpreter under qemu on an x86_64 host), and the compiler that builds
code for the interpreter's own machine."""

import functools
import platform
import shutil
import subprocess
import sys

LINUX = sys.platform.startswith("linux")
WINDOWS = sys.platform == "win32"

#: The machine the interpreter runs as (x86_64, aarch64).
MACHINE = platform.machine()


def _kernel_machine():
    # An emulator answers uname() as the emulated machine; this file is the
    # kernel's own.
    try:
        with open("/proc/sys/kernel/arch") as f:
            return f.read().strip() or None
    except OSError:
        return None


KERNEL_MACHINE = _kernel_machine() if LINUX else None

#: Set when the interpreter runs under user-mode emulation: what it is.
EMULATED = (f"{MACHINE} emulated on {KERNEL_MACHINE}"
            if KERNEL_MACHINE and KERNEL_MACHINE != MACHINE else None)


@functools.cache
def target_cxx():
    """A C++ compiler that builds for the interpreter's machine (the cross
    compiler named after it, or the plain one if it builds for this
    machine), or None."""
    for name in (f"{MACHINE}-linux-gnu-g++", "g++"):
        path = shutil.which(name)
        if path is None:
            continue
        made_for = subprocess.run([path, "-dumpmachine"], capture_output=True,
                                  text=True).stdout.strip()
        if made_for.split("-")[0] == MACHINE:
            return path
    return None

