"""The executor that runs a component in this process's shell."""
from tarvel_core._optional import reexport

reexport(globals(), __name__, "executor", "TarvelRunwright")
