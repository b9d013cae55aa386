"""Output capture of running components."""
from tarvel_core.capture.capture import TarvelCapturedIO, TarvelCaptureManager

__all__ = ["TarvelCaptureManager", "TarvelCapturedIO"]
