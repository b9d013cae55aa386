"""Re-export support for package initialisers.

Some modules a package initialiser re-exports arrive later than the package
itself; an initialiser imports only what is present, so the package never
fails to load because a sibling is not built yet.
"""
from importlib import import_module
from importlib.util import find_spec


def reexport(namespace, package, module, *names):
    """Bind ``names`` from ``package.module`` in ``namespace`` when that module exists."""
    dotted = f"{package}.{module}"
    if find_spec(dotted) is None:
        return
    source = import_module(dotted)
    for name in names:
        namespace[name] = getattr(source, name)
