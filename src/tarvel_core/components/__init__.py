"""Pipeline components."""
from tarvel_core._optional import reexport

reexport(globals(), __name__, "notelet", "TarvelComponentNotelet")
