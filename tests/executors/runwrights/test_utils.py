"""Last-expression parsing and module re-import statements, on real cells."""
import collections
import json
import sys
import types

import pytest

from tarvel_core.executors.runwrights.utils import (
    convert_modules_to_statements,
    parse_last_expr_from_code,
)


@pytest.mark.parametrize(
    "cell, expression, value",
    [
        ("x = 1\nx", "x", 1),
        ("a = 2; a + 1", "a + 1", 3),
        ("v = 3\n(v +\n 4)", "(v +\n 4)", 7),
        ("items = [5,\n 6]\nitems[\n 1\n]", "items[\n 1\n]", 6),
        ("import os.path\nos.path.join('a', 'b')  # trailing comment", "os.path.join('a', 'b')", "a/b"),
        ("def f():\n    return 'r'\nf()", "f()", "r"),
        ("'just a literal'", "'just a literal'", "just a literal"),
    ],
)
def test_last_expression_of_a_cell(cell, expression, value):
    result = parse_last_expr_from_code(cell)
    assert isinstance(result, tuple) and len(result) == 2
    assert result[0] == expression
    # The text is the cell's real last expression: run what precedes it in a
    # namespace of its own, then evaluate the text there.
    namespace = {}
    exec(compile(cell, "<cell>", "exec"), namespace)
    assert eval(result[0], namespace) == value


@pytest.mark.parametrize(
    "cell",
    [
        "",
        None,
        "x = 1",
        "for i in range(3):\n    i",
        "if True:\n    3\nelse:\n    4",
        "x = 1\n# a comment last",
        "def broken(:\n    pass",
        "%timeit 1",
    ],
)
def test_cells_without_a_last_expression(cell):
    result = parse_last_expr_from_code(cell)
    assert isinstance(result, tuple) and len(result) == 2
    assert result[0] is None


@pytest.mark.parametrize("bad", [5, b"x = 1", ["x"]])
def test_parse_refuses_non_text(bad):
    with pytest.raises(TypeError, match="'code'"):
        parse_last_expr_from_code(bad)


RENAMED_MODULE = '''
# A module that calls itself by another name than the one it is imported by.
__name__ = "called_something_else"
MARK = "renamed"
'''

REPLACING_MODULE = '''
# A module that puts another module in its own place on import.
import sys, json
sys.modules[__name__] = json
'''

CELLS = [
    "import os",
    "import os.path",
    "import os.path as osp",
    "from os import path",
    "import xml.etree.ElementTree as ET",
    "from xml.etree import ElementTree",
    "import xml.etree.ElementTree",
    "import collections.abc as cabc",
    "import json as j, sys as system",
    "import numpy as np\nimport numpy.linalg as la\nfrom numpy import random as rnd",
    "import renamed_inside as ri",
    "import replaced_on_import as rep",
    "import email.mime.text\nfrom email.mime import text as mime_text",
]


def _identity(module):
    return [module.__name__, getattr(module, "__file__", None)]


@pytest.fixture
def module_dir(tmp_path, monkeypatch):
    folder = tmp_path / "mods"
    folder.mkdir()
    (folder / "renamed_inside.py").write_text(RENAMED_MODULE)
    (folder / "replaced_on_import.py").write_text(REPLACING_MODULE)
    monkeypatch.syspath_prepend(str(folder))
    try:
        yield folder
    finally:
        for name in ("renamed_inside", "replaced_on_import"):
            sys.modules.pop(name, None)


def test_statements_reimport_the_same_modules_in_a_fresh_interpreter(module_dir, fresh_interpreter):
    expected = {}
    statements = {}
    for number, cell in enumerate(CELLS):
        namespace = {}
        exec(compile(cell, f"<cell {number}>", "exec"), namespace)
        modules = {k: v for k, v in namespace.items() if isinstance(v, types.ModuleType)}
        assert modules, cell
        converted = convert_modules_to_statements(modules)
        assert set(converted) == set(modules)
        for name, module in modules.items():
            key = f"{number}:{name}"
            statements[key] = converted[name]
            expected[key] = _identity(module)

    child = fresh_interpreter(path=[module_dir])
    found = child.run(
        f"""
        import json
        statements = json.loads({json.dumps(json.dumps(statements))})
        result = {{}}
        for key, text in statements.items():
            module = eval(text, {{}})
            result[key] = [module.__name__, getattr(module, "__file__", None)]
        """
    )
    assert found == expected
    # Spot checks that the identity compared above tells these apart.
    assert expected["1:os"][0] == "os"
    assert expected["2:osp"][0] == "posixpath"
    assert expected["4:ET"][0] == "xml.etree.ElementTree"
    assert expected["6:xml"][0] == "xml"
    assert expected["10:ri"][0] == "called_something_else"
    assert expected["11:rep"][0] == "json"


def test_statements_replay_as_assignment_lines(module_dir):
    """A child run replays each entry as the line `name = text`."""
    namespace = {}
    exec("import os.path as osp\nimport renamed_inside as ri", namespace)
    converted = convert_modules_to_statements(
        {k: v for k, v in namespace.items() if isinstance(v, types.ModuleType)}
    )
    replayed = {}
    exec("\n".join(f"{name} = {text}" for name, text in converted.items()), replayed)
    assert replayed["osp"] is namespace["osp"]
    assert replayed["ri"] is namespace["ri"] and replayed["ri"].MARK == "renamed"


def test_empty_map_gives_a_new_empty_map():
    given = {}
    result = convert_modules_to_statements(given)
    assert result == {} and result is not given


@pytest.mark.parametrize(
    "bad",
    [None, [("os", json)], collections.OrderedDict(os=json), {"j": json, "n": 3}],
)
def test_convert_refuses_bad_input_and_changes_nothing(bad):
    snapshot = dict(bad) if isinstance(bad, dict) else bad
    with pytest.raises(TypeError, match="'modules'"):
        convert_modules_to_statements(bad)
    if isinstance(bad, dict):
        assert dict(bad) == snapshot
