"""Shared pieces: cell formatting and the forking pickler."""
from tarvel_core.common.pickler import TarvelForkingPickler

__all__ = ["TarvelForkingPickler", "format_code"]


def format_code(code):
    """Normalise a cell's text without changing what it means.

    Line endings become "\\n" and blank lines at the end are dropped; nothing
    inside a line is touched, so string literals keep their exact content.
    ``None`` passes through.
    """
    if code is None:
        return None
    if type(code) is not str:
        raise TypeError(f"argument 'code' must be str or None, not {type(code).__name__}")
    return code.replace("\r\n", "\n").replace("\r", "\n").rstrip("\n")

