"""Shared test support.

table     the routines' rows, written once, and what derives from them
fake      the one fake field, answering from the table
tools     run(), traceback walker, log capture and LogRecorder, subprocess
          runner, allocation failures, reference counts
plain     the module's own source run as plain Python: the interpreter's
          wording of the errors the routines copy
marks     parametrize marks that run a test once per routine
hostile   objects whose repr() or == raises
scenarios hostile mutations of a field, run around field_test and around its
          rendered source as plain Python, and what each saw
drivers   scenarios that run in child interpreters (sweeps, interrupts,
          transcripts)
gdb_stack run by gdb on a crashed sweep child's core: its C stack
versions  what the interpreter does differently from version to version
hosts     the system, emulation, the compiler for the interpreter's machine
"""
