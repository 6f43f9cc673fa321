"""Shared test support: the routines' table, the fake field, helpers and
the drivers that run in child interpreters."""
