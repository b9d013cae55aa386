"""The callback interface is a genuine abstract base class."""
import abc

import pytest

from tarvel_core.callbacks import parameters_optimizer as package
from tarvel_core.callbacks.parameters_optimizer.haltwise import TarvelHPOHaltwiseCallback
from tarvel_core.callbacks.parameters_optimizer.hookframe import ITarvelHPOCallback
from tarvel_core.callbacks.parameters_optimizer.tallyfeed import TarvelHPOTallyfeedCallback


def test_package_reexports():
    assert package.ITarvelHPOCallback is ITarvelHPOCallback
    assert package.TarvelHPOHaltwiseCallback is TarvelHPOHaltwiseCallback
    assert package.TarvelHPOTallyfeedCallback is TarvelHPOTallyfeedCallback


def test_interface_is_abstract():
    assert type(ITarvelHPOCallback) is abc.ABCMeta
    assert ITarvelHPOCallback.__bases__ == (object,)
    assert ITarvelHPOCallback.__abstractmethods__ == frozenset({"__call__"})
    assert ITarvelHPOCallback.__call__.__isabstractmethod__ is True
    with pytest.raises(TypeError, match="abstract method '?__call__"):
        ITarvelHPOCallback()


class Forgetful(ITarvelHPOCallback):
    pass


class Complete(ITarvelHPOCallback):
    def __call__(self, study, trial):
        return ("seen", super().__call__(study=study, trial=trial))


def test_subclasses():
    with pytest.raises(TypeError, match="abstract method '?__call__"):
        Forgetful()
    callback = Complete()
    assert vars(callback) == {"_flowhook": None}
    assert Complete("hook")._flowhook == Complete(flowhook="hook")._flowhook == "hook"
    assert callback(1, 2) == ("seen", None)
    with pytest.raises(TypeError):
        ITarvelHPOCallback.__call__(callback, 1)


@pytest.mark.parametrize(
    "cls, module",
    [(TarvelHPOHaltwiseCallback, "haltwise"), (TarvelHPOTallyfeedCallback, "tallyfeed")],
)
def test_callbacks_are_concrete(cls, module):
    assert cls.__bases__ == (ITarvelHPOCallback,)
    assert type(cls) is abc.ABCMeta
    assert cls.__abstractmethods__ == frozenset()
    assert cls.__module__ == f"tarvel_core.callbacks.parameters_optimizer.{module}"


CALL = {"study": "optuna.Study", "trial": "optuna.trial.FrozenTrial", "return": "None"}


@pytest.mark.parametrize(
    "cls, init",
    [
        (ITarvelHPOCallback, {"flowhook": "Optional[TarvelFlowhook]", "return": "None"}),
        (TarvelHPOHaltwiseCallback, {"flowhook": "Optional[TarvelFlowhook]", "haltwise_rounds": "int",
                                     "direction": "str", "return": "None"}),
        (TarvelHPOTallyfeedCallback, {"flowhook": "Optional[TarvelFlowhook]", "return": "None"}),
    ],
)
def test_annotations_are_text(cls, init):
    assert cls.__init__.__annotations__ == init
    assert cls.__call__.__annotations__ == CALL
    assert cls.__call__.__qualname__ == f"{cls.__name__}.__call__"
