"""Shared test support.

table     the routines' rows, written once, and what derives from them
fake      the one fake field, answering from the table
tools     traceback walker, log capture, subprocess runner, allocation
          failures, reference counts
drivers   scenarios that run in child interpreters (sweeps, interrupts,
          transcripts)
versions  what the interpreter does differently from version to version
"""
