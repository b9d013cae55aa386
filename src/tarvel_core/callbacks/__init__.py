"""API-server connector and optimisation callbacks."""
from tarvel_core._optional import reexport

reexport(globals(), __name__, "flowbrief", "TarvelFlowhook")
