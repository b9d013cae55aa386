"""The package is layered: a module loads only the package modules beneath it.

The C++ modules import each other by dotted name at load, which no picture of
the source's imports shows; importing each module alone in a fresh
interpreter and looking at what else of the package came along does.  Their
sources follow the same rule in what they include, and the helper layer
beneath them all (src/native/tarvel) holds glue that knows no module.
"""
import importlib.machinery
import importlib.util
import json
import pathlib
import re
import sys
from concurrent.futures import ThreadPoolExecutor

import pytest

from tests.harness import run_checked

# Bottom first.  A module may load the modules of its own part and of the
# parts of every earlier layer (and the package's top initialiser); parts of
# one layer know nothing of each other.
LAYERS = [
    ["tarvel_core.common", "tarvel_core.contrib"],
    ["tarvel_core.misc"],
    ["tarvel_core.capture", "tarvel_core.callbacks"],
    ["tarvel_core.executors"],
    ["tarvel_core.components"],
    ["tarvel_core.pipeline"],
]

PART_RANK = {part: rank for rank, parts in enumerate(LAYERS) for part in parts}

# A child prints the package modules loaded once the named one is imported.
LOADED = (
    "import importlib, json, sys; importlib.import_module(sys.argv[1]); "
    "print(json.dumps(sorted(m for m in sys.modules if m.split('.')[0] == 'tarvel_core')))"
)


def part_of(module):
    """The part (a key of PART_RANK) a module belongs to; None for the top."""
    for part in PART_RANK:
        if module == part or module.startswith(part + "."):
            return part
    return None


def package_modules():
    """Every module of the installed (or in-place built) package, by name."""
    top = pathlib.Path(importlib.util.find_spec("tarvel_core").origin).parent
    suffixes = tuple(importlib.machinery.EXTENSION_SUFFIXES) + (".py",)
    names = set()
    for path in top.rglob("*"):
        if path.suffix not in (".py", ".so") or not path.name.endswith(suffixes):
            continue
        stem = path.name[: -len(next(s for s in suffixes if path.name.endswith(s)))]
        if "." in stem:  # built for another interpreter
            continue
        parts = list(path.relative_to(top.parent).parent.parts)
        if stem != "__init__":
            parts.append(stem)
        names.add(".".join(parts))
    return sorted(names)


def beneath(module, loaded):
    """The loaded modules that are not beneath `module`."""
    own = part_of(module)
    rank = PART_RANK[own] if own else -1
    above = []
    for name in loaded:
        part = part_of(name)
        if part is None or part == own or PART_RANK[part] < rank:
            continue
        above.append(name)
    return above


@pytest.fixture(scope="module")
def loaded_by_module():
    modules = package_modules()

    def load(module):
        done = run_checked([sys.executable, "-c", LOADED, module])
        assert done.returncode == 0, f"importing {module} failed:\n{done.stderr}"
        return module, json.loads(done.stdout.splitlines()[-1])

    with ThreadPoolExecutor(max_workers=4) as pool:
        return dict(pool.map(load, modules))


def test_every_part_of_the_package_has_a_layer(loaded_by_module):
    assert [m for m in loaded_by_module if m != "tarvel_core" and part_of(m) is None] == []
    # The extension modules are there too, not only the initialisers.
    assert "tarvel_core.pipeline._dag" in loaded_by_module


def test_each_module_loads_only_what_is_beneath_it(loaded_by_module):
    wrong = {m: beneath(m, loaded) for m, loaded in loaded_by_module.items()}
    assert {m: above for m, above in wrong.items() if above} == {}


@pytest.mark.parametrize(
    "module, loaded, above",
    [
        ("tarvel_core.misc.relaytap", ["tarvel_core.common.info"], []),
        ("tarvel_core.misc.relaytap", ["tarvel_core.capture.capture"], ["tarvel_core.capture.capture"]),
        ("tarvel_core.capture.capture", ["tarvel_core.callbacks"], ["tarvel_core.callbacks"]),
        ("tarvel_core.pipeline._dag", ["tarvel_core.components.notelet", "tarvel_core"], []),
    ],
    ids=["below", "above", "same layer, other part", "top initialiser"],
)
def test_the_rule_itself(module, loaded, above):
    assert beneath(module, loaded) == above


SOURCES = pathlib.Path(__file__).resolve().parents[1] / "src"
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
# What only a module of the package knows: its classes, its records.
MODULE_KNOWLEDGE = re.compile(r"\bTarvel[A-Z]\w*|tarvel_core[./]")


def as_module(path):
    """The dotted name a source or header under src/ stands for."""
    return ".".join(path.relative_to(SOURCES).with_suffix("").parts)


def test_each_source_includes_only_headers_beneath_it():
    wrong = {}
    for path in sorted((SOURCES / "tarvel_core").rglob("*.[ch]pp")):
        headers = [SOURCES / name for name in INCLUDE.findall(path.read_text())
                   if name.startswith("tarvel_core/")]
        assert all(h.is_file() for h in headers), path
        above = beneath(as_module(path), [as_module(h) for h in headers])
        if above:
            wrong[as_module(path)] = above
    assert wrong == {}


def test_the_helper_layer_knows_no_module():
    layer = SOURCES / "native" / "tarvel"
    told = {path.name: sorted(set(MODULE_KNOWLEDGE.findall(path.read_text())))
            for path in sorted(layer.iterdir())}
    assert {name: found for name, found in told.items() if found} == {}
