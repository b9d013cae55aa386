"""Cell formatting keeps what a cell means."""
import pytest

from tarvel_core.common import TarvelForkingPickler, format_code
from tarvel_core.common.pickler import TarvelForkingPickler as delivered


def _run(cell):
    namespace = {}
    exec(compile(cell, "<cell>", "exec"), namespace)
    namespace.pop("__builtins__")
    return namespace


@pytest.mark.parametrize(
    "cell, formatted",
    [
        ("x = 1\n", "x = 1"),
        ("x = 1\r\ny = x + 1\r\n\r\n", "x = 1\ny = x + 1"),
        ("x = 1\ry = 2\r", "x = 1\ny = 2"),
        ('s = """a\r\nb"""\n\n\n', 's = """a\nb"""'),
        ("if True:\n    t = 'tab\\tinside'  \n", "if True:\n    t = 'tab\\tinside'  "),
        ("", ""),
    ],
)
def test_format_keeps_the_meaning(cell, formatted):
    assert format_code(cell) == formatted
    assert _run(format_code(cell)) == _run(cell)


def test_none_passes_and_non_text_is_refused():
    assert format_code(None) is None
    with pytest.raises(TypeError, match="'code'"):
        format_code(b"x = 1")


def test_package_reexports_the_pickler():
    assert TarvelForkingPickler is delivered
