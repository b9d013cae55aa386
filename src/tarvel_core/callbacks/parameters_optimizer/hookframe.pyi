"""Type stubs of tarvel_core.callbacks.parameters_optimizer.hookframe (a C++ extension module)."""
import abc
from typing import Optional
import optuna
from tarvel_core.callbacks.flowbrief import TarvelFlowhook

class ITarvelHPOCallback(metaclass=abc.ABCMeta):
    def __init__(self, flowhook: Optional[TarvelFlowhook] = None) -> None: ...
    @abc.abstractmethod
    def __call__(self, study: optuna.Study, trial: optuna.trial.FrozenTrial) -> None: ...
