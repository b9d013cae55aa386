"""API-server connector and optimisation callbacks."""
from tarvel_core.callbacks.flowbrief import TarvelFlowhook

__all__ = ["TarvelFlowhook"]
