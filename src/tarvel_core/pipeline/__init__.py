"""The pipeline graph."""
