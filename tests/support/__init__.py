"""Shared test support.

table     the routines' rows, written once, and what derives from them
fake      the one fake field, answering from the table
tools     traceback walker, log capture, subprocess runner, allocation
          failures, reference counts
drivers   scenarios that run in child interpreters (sweeps, interrupts,
          transcripts)
gdb_stack run by gdb on a crashed sweep child's core: its C stack
versions  what the interpreter does differently from version to version
"""
