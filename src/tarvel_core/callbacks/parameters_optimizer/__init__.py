"""Optimisation callbacks."""
from tarvel_core.callbacks.parameters_optimizer.hookframe import ITarvelHPOCallback
from tarvel_core.callbacks.parameters_optimizer.haltwise import TarvelHPOHaltwiseCallback
from tarvel_core.callbacks.parameters_optimizer.tallyfeed import TarvelHPOTallyfeedCallback

__all__ = ["ITarvelHPOCallback", "TarvelHPOHaltwiseCallback", "TarvelHPOTallyfeedCallback"]
