"""Helpers shared by the executors and the pipeline component."""
import ast
import sys
import types


def parse_last_expr_from_code(code):
    """Split a formatted cell into its last expression and what precedes it.

    Returns ``(last_expression_text, preceding_text)``; the first item is None
    when the cell does not end with an expression statement (or does not parse).
    """
    if code is not None and type(code) is not str:
        raise TypeError(f"argument 'code' must be str or None, not {type(code).__name__}")
    if not code:
        return None, code
    try:
        tree = ast.parse(code)
    except SyntaxError:
        return None, code
    if not tree.body or not isinstance(tree.body[-1], ast.Expr):
        return None, code
    last = tree.body[-1]
    lines = code.split("\n")
    # Multi-statement lines ("a = 1; a") need the column as well as the line.
    head = lines[: last.lineno - 1] + [lines[last.lineno - 1][: last.col_offset]]
    return ast.get_source_segment(code, last), "\n".join(head).rstrip().rstrip(";").rstrip()


def _importable_name(module):
    """The name under which ``module`` itself is found in ``sys.modules``."""
    for candidate in (getattr(module, "__name__", None),
                      getattr(getattr(module, "__spec__", None), "name", None)):
        if isinstance(candidate, str) and sys.modules.get(candidate) is module:
            return candidate
    for key, value in list(sys.modules.items()):
        if value is module:
            return key
    # Not registered (built on the fly): its own name is the best we have.
    return module.__name__


def convert_modules_to_statements(modules):
    """Map each name bound to a module to an expression that re-imports it.

    The expression gives that very module in a fresh interpreter: submodules
    come back as themselves (not their top package), and aliases or modules
    registered under a name other than their ``__name__`` are found by the
    name the import system knows them by.
    """
    if type(modules) is not dict:
        raise TypeError(f"argument 'modules' must be dict, not {type(modules).__name__}")
    statements = {}
    for name, module in modules.items():
        if not isinstance(module, types.ModuleType):
            raise TypeError(
                f"argument 'modules': {name!r} is bound to {type(module).__name__}, not a module"
            )
        statements[name] = f'__import__("importlib").import_module("{_importable_name(module)}")'
    return statements
