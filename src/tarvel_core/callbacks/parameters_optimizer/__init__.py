"""Optimisation callbacks."""
