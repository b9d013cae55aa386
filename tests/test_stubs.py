"""The type stubs shipped beside every extension module say what the module
holds: the same classes and functions, the same members, the same
parameters (names, kinds and defaults).
"""
import ast
import enum
import importlib
import inspect
import os
import pathlib
import subprocess
import sys

import pydantic
import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
EXTENSION_MODULES = [
    line.strip() for line in (ROOT / "modules.txt").read_text().splitlines()
    if line.strip() and not line.startswith("#")
]

# What type() or the class machinery puts in a class namespace (copyreg
# adds __slotnames__ the first time an instance is pickled).
CLASS_MACHINERY = {
    "__module__", "__qualname__", "__doc__", "__dict__", "__weakref__", "__abstractmethods__",
    "_abc_impl", "__annotations__", "__parameters__", "__orig_bases__", "__slots__",
    "__slotnames__",
}


def stub_of(module):
    path = pathlib.Path(module.__file__)
    return path.with_name(path.name.split(".")[0] + ".pyi")


def defined_in(module):
    """The classes and functions the module defines itself (not what it imported)."""
    return {
        name: value for name, value in vars(module).items()
        if getattr(value, "__module__", None) == module.__name__
        and (isinstance(value, type) or callable(value))
    }


def stub_parameters(node):
    """(name, kind, default) of a stub function's parameters; defaults as text."""
    args = node.args
    out = []
    positional = args.posonlyargs + args.args
    defaults = [None] * (len(positional) - len(args.defaults)) + list(args.defaults)
    for i, (arg, default) in enumerate(zip(positional, defaults)):
        kind = "POSITIONAL_ONLY" if i < len(args.posonlyargs) else "POSITIONAL_OR_KEYWORD"
        out.append((arg.arg, kind, None if default is None else ast.literal_eval(default)))
    if args.vararg:
        out.append((args.vararg.arg, "VAR_POSITIONAL", None))
    for arg, default in zip(args.kwonlyargs, args.kw_defaults):
        out.append((arg.arg, "KEYWORD_ONLY", None if default is None else ast.literal_eval(default)))
    if args.kwarg:
        out.append((args.kwarg.arg, "VAR_KEYWORD", None))
    return out


# A method whose default has no literal form carries no signature; its stub
# says so by taking anything.
ANYTHING = [("self", "POSITIONAL_OR_KEYWORD", None), ("args", "VAR_POSITIONAL", None),
            ("kwargs", "VAR_KEYWORD", None)]


def real_parameters(fn):
    try:
        signature = inspect.signature(fn)
    except ValueError:
        return ANYTHING
    return [
        (p.name, p.kind.name, None if p.default is p.empty else p.default)
        for p in signature.parameters.values()
    ]


def decorators(node):
    return {d.id if isinstance(d, ast.Name) else d.attr for d in node.decorator_list}


def class_members(node):
    """Members a stub class declares: name -> list of definitions."""
    members = {}
    for item in node.body:
        if isinstance(item, ast.FunctionDef):
            members.setdefault(item.name, []).append(item)
        elif isinstance(item, ast.AnnAssign):
            members.setdefault(item.target.id, []).append(item)
        elif isinstance(item, ast.Assign):
            for target in item.targets:
                members.setdefault(target.id, []).append(item)
    return members


def check_class(cls, node):
    members = class_members(node)
    if issubclass(cls, enum.Enum):
        assert list(members) == [m.name for m in cls]
        return
    if issubclass(cls, pydantic.BaseModel):
        assert list(members) == list(cls.model_fields)
        return
    own = {k: v for k, v in vars(cls).items() if k not in CLASS_MACHINERY}
    assert set(members) == set(own), cls.__name__
    for name, value in own.items():
        definitions = members[name]
        first = definitions[0]
        if isinstance(value, property):
            assert "property" in decorators(first), name
            assert (len(definitions) == 2) == (value.fset is not None), name
            continue
        if not callable(value) and not isinstance(value, (classmethod, staticmethod)):
            assert isinstance(first, ast.AnnAssign), name
            continue
        assert isinstance(first, ast.FunctionDef), name
        stub = stub_parameters(first)
        if isinstance(value, classmethod):
            assert "classmethod" in decorators(first), name
            stub = stub[1:]  # cls, which the bound method hides
        if isinstance(value, staticmethod) or inspect.isbuiltin(value):
            assert "staticmethod" in decorators(first), name
        assert stub == real_parameters(getattr(cls, name)), f"{cls.__name__}.{name}"


@pytest.mark.parametrize("name", EXTENSION_MODULES)
def test_the_stub_matches_the_module(name):
    module = importlib.import_module(name)
    stub = stub_of(module)
    assert stub.is_file(), f"no stub beside {module.__file__}"
    tree = ast.parse(stub.read_text())
    top = {n.name: n for n in tree.body if isinstance(n, (ast.ClassDef, ast.FunctionDef))}
    defined = defined_in(module)
    assert set(top) == set(defined)
    for item_name, value in defined.items():
        node = top[item_name]
        if isinstance(value, type):
            assert isinstance(node, ast.ClassDef), item_name
            check_class(value, node)
        else:
            assert isinstance(node, ast.FunctionDef), item_name
            assert stub_parameters(node) == real_parameters(value), item_name
    # Anything else the stub declares at the top exists in the module.
    for n in tree.body:
        if isinstance(n, ast.AnnAssign):
            assert hasattr(module, n.target.id), n.target.id


def test_the_package_says_it_is_typed():
    package = importlib.import_module("tarvel_core")
    assert (pathlib.Path(package.__file__).parent / "py.typed").is_file()


def test_the_comparison_sees_a_wrong_parameter():
    """A stub that names one parameter differently does not pass."""
    node = ast.parse("class C:\n    def m(self, a, b=None): ...\n").body[0]

    class C:
        def m(self, a, c=None):
            pass

    with pytest.raises(AssertionError):
        check_class(C, node)


# What help() and inspect show: the constructor's parameters on the class,
# and the documented text alone as a docstring (no generated signature line).
SHOWN = [
    ("tarvel_core.callbacks.flowbrief", "TarvelFlowhook", None,
     "(endpoint, header=None, cookie=None)",
     "Connector for communicating from Python kernel to API server."),
    ("tarvel_core.callbacks.parameters_optimizer.haltwise", "TarvelHPOHaltwiseCallback", None,
     "(flowhook, haltwise_rounds, direction)",
     "Stops a study whose best value has stopped improving."),
    ("tarvel_core.pipeline._dag", "TarvelDagBase", None, "(identifier=None, graph=None)",
     "A DAG data structure that manages the connectivity of TarvelComponentNotelet."),
    ("tarvel_core.pipeline._dag", "TarvelDagBase", "add_node", "(self, new_component)",
     "Add a node to DAG or update the node."),
    ("tarvel_core.misc.relaytap", "TarvelZMQDisplaySubscriber", None, "(ipython_shell=None)",
     "Thread relaying display messages of kernel hosts to this process's shell."),
    ("tarvel_core.capture.capture", "TarvelCaptureManager", "wrap_methods",
     "(self, outputs, send_to_front=True, verbose=True)",
     "Open a capture context; install the capturing replacements when none is in force."),
    ("tarvel_core.executors.ipython_kernel.kernel", None, "_enable_gui",
     "(ipython_shell, gui, kernel)", "Override InteractiveShell.enable_gui() method."),
    ("tarvel_core.components.notelet", "TarvelComponentNotelet", None, "(component)", None),
]


@pytest.mark.parametrize("module, cls, member, signature, doc", SHOWN,
                         ids=[f"{c or m}.{f or '__init__'}" for m, c, f, _, _ in SHOWN])
def test_signatures_and_docstrings_show(module, cls, member, signature, doc):
    obj = importlib.import_module(module)
    if cls:
        obj = getattr(obj, cls)
    if member:
        obj = getattr(obj, member)
    assert str(inspect.signature(obj)) == signature
    if doc is not None:
        assert obj.__doc__ == doc


# ------------------------------------------------------------ type checkers

# What mypy.stubtest reports although stub and module agree: typeshed gives
# str and int enumerations the __new__ of str and int, which no enumeration
# has at run time (a class written in Python gets the same report; newer
# releases of either may not, hence unused entries are no error).
STUBTEST_ALLOWLIST = r"""
tarvel_core\.misc\.enums\.[a-z]+\.Tarvel[A-Za-z]+\.__new__
"""


def mypy_cache(request):
    return str(request.config.cache.mkdir("mypy"))


def test_stubtest_finds_every_stub_matching_its_module(request, tmp_path):
    """mypy's own comparison of stub and module: the stubs load (every name
    they use is imported) and agree with the modules in names, kinds,
    parameters, defaults, properties and abstract methods."""
    allowlist = tmp_path / "allowlist.txt"
    allowlist.write_text(STUBTEST_ALLOWLIST)
    done = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", "--mypy-config-file", str(ROOT / "pyproject.toml"),
         "--allowlist", str(allowlist), "--ignore-unused-allowlist", "--concise",
         *EXTENSION_MODULES],
        capture_output=True, text=True, timeout=600, cwd=tmp_path,
        env=dict(os.environ, MYPY_CACHE_DIR=mypy_cache(request)),
    )
    assert done.returncode == 0, done.stdout + done.stderr


# Uses of the public classes, and what a type checker says of each line that
# does not type-check (None: nothing).
CHECKED_USES = """\
from tarvel_core.callbacks.parameters_optimizer.hookframe import ITarvelHPOCallback
from tarvel_core.callbacks.parameters_optimizer.tallyfeed import TarvelHPOTallyfeedCallback
from tarvel_core.components.notelet import TarvelComponentNotelet
from tarvel_core.misc.models import TarvelComponentModel
from tarvel_core.pipeline import TarvelDagBase

ITarvelHPOCallback()  # error: Cannot instantiate abstract class "ITarvelHPOCallback"
TarvelHPOTallyfeedCallback(None)
comp = TarvelComponentNotelet(TarvelComponentModel(id="c", name="n", code="x = 1"))
reveal_type(comp.diskcache_dir)  # note: Revealed type is "str | None"
comp.name = None  # error: Incompatible types in assignment
reveal_type(comp.write_diskcache("/tmp"))  # note: Revealed type is "multiprocessing.context.Process | None"
dag = TarvelDagBase()
dag.add_edge("a", 1)  # error: Argument 2 to "add_edge" of "TarvelDagBase" has incompatible type "int"
reveal_type(list(dag.nodes))  # note: Revealed type is "list[str]"
"""


def test_a_type_checker_reads_the_stubs(request, tmp_path):
    """What a user's type checker makes of the stubs: the interface refuses
    instances, every annotation is there to be checked against."""
    from mypy import api

    source = tmp_path / "uses.py"
    source.write_text(CHECKED_USES)
    out, err, _ = api.run(["--config-file", str(ROOT / "pyproject.toml"), "--no-pretty",
                           "--cache-dir", mypy_cache(request),
                           "--no-error-summary", "--hide-error-context", str(source)])
    assert not err
    said = {}
    for line in out.splitlines():
        where, _, text = line.partition(": ")
        said.setdefault(int(where.split(":")[1]), []).append(text)
    for number, line in enumerate(CHECKED_USES.splitlines(), start=1):
        expected = line.partition("  # ")[2]
        got = said.pop(number, [])
        if expected:
            assert any(text.startswith(expected) for text in got), (line, got)
        else:
            assert not got, (line, got)
    assert not said


def unannotated(tree):
    """Public parameters and results a stub leaves without a type."""
    missing = []

    def visit(node, owner):
        for item in node.body:
            if isinstance(item, ast.ClassDef):
                visit(item, item.name + ".")
            elif isinstance(item, ast.FunctionDef):
                name = owner + item.name
                args = item.args
                params = args.posonlyargs + args.args + args.kwonlyargs
                params += [a for a in (args.vararg, args.kwarg) if a]
                if owner and params and params[0].arg in ("self", "cls") and \
                        "staticmethod" not in decorators(item):
                    params = params[1:]
                missing.extend(f"{name}({p.arg})" for p in params if p.annotation is None)
                if item.returns is None:
                    missing.append(f"{name} -> ?")

    visit(tree, "")
    return missing


@pytest.mark.parametrize("name", EXTENSION_MODULES)
def test_every_parameter_and_result_is_annotated(name):
    stub = stub_of(importlib.import_module(name))
    assert unannotated(ast.parse(stub.read_text())) == []


# ------------------------------------------------------------ help()

def own_classes():
    for name in EXTENSION_MODULES:
        module = importlib.import_module(name)
        for value in defined_in(module).values():
            if isinstance(value, type) and not issubclass(value, (enum.Enum, pydantic.BaseModel)):
                yield value


def public(name):
    return not name.startswith("_") or name in ("__init__", "__call__")


def help_text(cls):
    """What help() shows of the class; of a Celery task only its own methods
    (help() reads every attribute, which binds the task class to Celery's
    default application)."""
    import celery
    import pydoc

    if not issubclass(cls, celery.Task):
        return pydoc.render_doc(cls, renderer=pydoc.plaintext)
    return "".join(pydoc.render_doc(getattr(cls, name), renderer=pydoc.plaintext)
                   for name, raw in vars(cls).items() if callable(raw))


@pytest.mark.parametrize("cls", list(own_classes()), ids=lambda c: c.__qualname__)
def test_help_shows_each_member_as_a_member_of_its_class(cls):
    text = help_text(cls)
    assert "pybind11" not in text and "_tarvel_" not in text
    for name, raw in vars(cls).items():
        if name in CLASS_MACHINERY:
            continue
        member = getattr(cls, name)
        doc = raw.__doc__ if isinstance(raw, property) else getattr(member, "__doc__", None)
        if public(name) and public(cls.__name__):
            assert doc, f"{cls.__qualname__}.{name} has no docstring"
        if isinstance(raw, property) or not callable(member):
            continue
        if not getattr(member, "__module__", "").startswith("tarvel_core"):
            continue  # a library's function the class hands on (pickle.loads)
        # An alias (TarvelCapturedIO.__call__ is show) names the member it is.
        assert member.__module__ == cls.__module__, name
        owner, _, own_name = member.__qualname__.rpartition(".")
        assert owner == cls.__qualname__ and own_name in vars(cls), member.__qualname__
        if own_name == name:
            assert member.__name__ == name


def test_help_shows_the_parameters_of_every_operation():
    from tarvel_core.components.notelet import TarvelComponentNotelet
    from tarvel_core.executors.runwrights.remote_executor.tasks import (
        TarvelRemoteComponentExecuteTask,
    )

    task = TarvelRemoteComponentExecuteTask()
    assert str(inspect.signature(task.run)) == (
        "(identifier, name, request, display_sub_port=None, send_to_front=True, verbose=False)")
    assert str(inspect.signature(TarvelComponentNotelet.__setstate__)) == "(self, state)"
    assert TarvelComponentNotelet.write_diskcache.__doc__.startswith("Write cache to disk")
