"""Type stubs of tarvel_core.callbacks.parameters_optimizer.tallyfeed (a C++ extension module)."""
from typing import Optional
import tarvel_core.callbacks.parameters_optimizer.hookframe
import optuna
from tarvel_core.callbacks.flowbrief import TarvelFlowhook

class TarvelHPOTallyfeedCallback(tarvel_core.callbacks.parameters_optimizer.hookframe.ITarvelHPOCallback):
    def __init__(self, flowhook: Optional[TarvelFlowhook]) -> None: ...
    def __call__(self, study: optuna.Study, trial: optuna.trial.FrozenTrial) -> None: ...
