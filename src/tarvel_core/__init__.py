"""Execution core of the Tarvel notebook-pipeline tool."""
