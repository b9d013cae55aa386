"""Optimisation callbacks."""
from tarvel_core._optional import reexport

reexport(globals(), __name__, "hookframe", "ITarvelHPOCallback")
reexport(globals(), __name__, "haltwise", "TarvelHPOHaltwiseCallback")
reexport(globals(), __name__, "tallyfeed", "TarvelHPOTallyfeedCallback")
