"""What a successful run harvests: outputs, module statements and the summary."""
import pathlib

import pytest

NP = '__import__("importlib").import_module("numpy")'
OS = '__import__("importlib").import_module("os")'
JSON = '__import__("importlib").import_module("json")'
OS_PATH = '__import__("os.path", fromlist=["path"])'
XML_DOM = '__import__("xml.dom", fromlist=["dom"])'
HERE = pathlib.Path(__file__).resolve().parent
EMPTY = {"classes": [], "functions": [], "objects": [], "modules": []}


def summary(**lists):
    return {**EMPTY, **lists}


# (cell, request fields, module_statements, non-module output names, summary)
HARVEST = {
    "alias": (
        "import numpy as np",
        {},
        {"np": NP},
        [],
        summary(modules=["np"]),
    ),
    "dotted-import": (
        "import os.path",
        {},
        {"os": OS, "os.path": OS_PATH},
        [],
        summary(modules=["os", "os.path"]),
    ),
    "no-dotted-key-for-alias-from-or-plain": (
        "import os.path as p\nfrom os import path\nimport json",
        {},
        {
            "p": '__import__("importlib").import_module("posixpath")',
            "path": '__import__("importlib").import_module("posixpath")',
            "json": JSON,
        },
        [],
        summary(modules=["p", "path", "json"]),
    ),
    "dotted-import-inside-a-function": (
        "def load():\n    import xml.dom\n    return xml",
        {},
        {"xml.dom": XML_DOM},
        ["load"],
        summary(functions=["load"], modules=["xml.dom"]),
    ),
    "dotted-import-that-did-not-happen": (
        "try:\n    import no_such_package.sub\nexcept ImportError:\n    pass\n"
        "try:\n    import json.no_such_module\nexcept ImportError:\n    pass\nimport os.path",
        {},
        {"os": OS, "os.path": OS_PATH},
        [],
        summary(modules=["os", "os.path"]),
    ),
    "dotted-import-twice": (
        "import os.path\nimport os.path",
        {},
        {"os": OS, "os.path": OS_PATH},
        [],
        summary(modules=["os", "os.path"]),
    ),
    "dotted-imports-among-ipython-syntax": (
        "listing = !echo hi\nimport xml.dom, os.path\n%alias_magic t time",
        {},
        {"xml": '__import__("importlib").import_module("xml")', "os": OS,
         "xml.dom": XML_DOM, "os.path": OS_PATH},
        ["listing"],
        summary(objects=["listing"], modules=["xml", "os", "xml.dom", "os.path"]),
    ),
    "parents-statements-are-not-new": (
        "y = np.float64(2.0)",
        {"module_statements": {"np": NP, "xml.dom": XML_DOM}},
        {"np": NP},
        ["y"],
        summary(objects=["y"]),
    ),
    "inputs-unchanged-rebound-and-uncomparable": (
        "import numpy\nchanged = 'new'\narr_changed = numpy.arange(3) + 1",
        {
            "non_module_inputs": {
                "same": "kept",
                "changed": "old",
                "nan": "NAN",
                "arr_same": "ARRAY",
                "arr_changed": "ARRAY",
            }
        },
        {"numpy": '__import__("importlib").import_module("numpy")'},
        ["same", "changed", "nan", "arr_same", "arr_changed"],
        # NaN never equals itself; an array comparison has no truth value.
        summary(objects=["changed", "nan"], modules=["numpy"]),
    ),
    "parameters-and-credentials-are-never-outputs": (
        "p = 'rebound'\nc = 'rebound'\nq = p + c",
        {"parameters": {"p": 1}, "credentials": {"c": 2}},
        {},
        ["q"],
        summary(objects=["q"]),
    ),
    "history-names": (
        "_ = 1\n__ = 2\n_i = 3\n_ii2 = 4\n_7 = 5\n_x = 6\n__init_value = 7",
        {},
        {},
        ["_x", "__init_value"],
        summary(objects=["_x", "__init_value"]),
    ),
    "classes-functions-lambdas-objects": (
        "class K:\n    pass\ndef f():\n    pass\ng = lambda: 1\nln = len\nk = K()",
        {},
        {},
        ["K", "f", "g", "ln", "k"],
        summary(classes=["K"], functions=["f", "g"], objects=["ln", "k"]),
    ),
    "order-is-the-namespace-order": (
        "z = 1\nb = x",
        {"non_module_inputs": {"x": 0}},
        {},
        ["x", "z", "b"],
        summary(objects=["z", "b"]),
    ),
}


@pytest.mark.parametrize("case", list(HARVEST), ids=list(HARVEST))
def test_harvest(terminal, case):
    cell, fields, statements, outputs, expected_summary = HARVEST[case]
    report = terminal.run(
        f"""
        import numpy
        fields = {fields!r}
        inputs = fields.get("non_module_inputs") or {{}}
        for name, value in inputs.items():
            if value == "ARRAY":
                inputs[name] = numpy.arange(3)
            if value == "NAN":
                inputs[name] = float("nan")
        r = probe.run({cell!r}, **fields)
        result = probe.plain(r)
        """
    )
    assert report["status"] == 200, report["message"]
    assert report["module_statements"] == statements
    assert list(report["module_statements"]) == list(statements)
    assert list(report["non_module_outputs"]) == outputs
    assert report["summary"] == expected_summary
    assert report["namespace"] == {"missing": [], "extra": [], "rebound": []}


def test_outputs_are_the_namespace_objects_themselves(terminal):
    same = terminal.run(
        """
        shared = [1, 2]
        r = probe.run("out = received\\nrecord_last = out\\nout", non_module_inputs={"received": shared})
        res = r["response"].result
        result = [res.non_module_outputs["out"] is shared, res.last_output is shared]
        """
    )
    assert same == [True, True]


@pytest.mark.parametrize(
    "cell, captured",
    [
        ("print('x')", [{"type": "stream", "name": "stdout", "text": "x\n"}]),
        ("del _tarvel_captured", None),
    ],
    ids=["kept", "deleted"],
)
def test_captured_items_are_the_capture_list(terminal, cell, captured):
    report = terminal.run(f"result = probe.plain(probe.run({cell!r}))")
    assert report["status"] == 200
    assert report["captured"] == captured


# The harvest needs neither isort nor matplotlib: a worker without them runs
# a component in a kernel host of its own and finds its dotted imports.
WITHOUT = "import sys\nsys.modules['isort'] = sys.modules['matplotlib'] = None\nimport probe\n"


def test_a_worker_without_isort_or_matplotlib_harvests_dotted_imports(fresh_interpreter):
    worker = fresh_interpreter(WITHOUT, path=[HERE])
    report = worker.run(
        "r = probe.run('def later():\\n    import json.decoder\\nimport xml.dom, os.path')\n"
        "result = probe.plain(r)")
    assert report["status"] == 200, report["message"]
    dotted = [key for key in report["module_statements"] if "." in key]
    assert dotted == ["json.decoder", "xml.dom", "os.path"]
    assert report["module_statements"]["xml.dom"] == XML_DOM
