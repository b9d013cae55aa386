"""Output capture of running components."""
from tarvel_core._optional import reexport

reexport(globals(), __name__, "capture", "TarvelCapturedIO", "TarvelCaptureManager")
