"""Type stubs of tarvel_core.callbacks.parameters_optimizer.haltwise (a C++ extension module)."""
from typing import Optional
import tarvel_core.callbacks.parameters_optimizer.hookframe
import optuna
from tarvel_core.callbacks.flowbrief import TarvelFlowhook

class TarvelHPOHaltwiseCallback(tarvel_core.callbacks.parameters_optimizer.hookframe.ITarvelHPOCallback):
    def __init__(self, flowhook: Optional[TarvelFlowhook], haltwise_rounds: int, direction: str) -> None: ...
    def __call__(self, study: optuna.Study, trial: optuna.trial.FrozenTrial) -> None: ...
