"""In-process IPython kernel host."""
from tarvel_core._optional import reexport

reexport(globals(), __name__, "kernel", "TarvelIPythonKernel")
