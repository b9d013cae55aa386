"""The early-stopping callback on real optuna studies."""
import math
import operator

import optuna
import pytest

from tarvel_core.callbacks import TarvelFlowhook
from tarvel_core.callbacks.parameters_optimizer import TarvelHPOHaltwiseCallback

from .conftest import FAIL, PRUNE, ScriptedStudy

INF = math.inf
EARLY_STOP = {"procedure": "HPO:early_stopped", "status": "successful",
              "msg": "The optimizing iteration was early stopped", "successful": {}}


@pytest.fixture(params=[True, False], ids=["connector", "no-connector"])
def flowhook(request, api_server):
    """A connector to the test's API server, or none: the study stops alike."""
    return TarvelFlowhook(api_server.url("/ok"), cookie="_xsrf=t") if request.param else None


# (direction, script, rounds, trials run, stops, _iter and _score at the end)
STOPPING_CASES = {
    "improve-then-plateau": ("minimize", [5, 3, 3, 3, 3], 2, 4, 1, (2, 3.0)),
    "steady-improvement": ("minimize", [5, 4, 3, 2, 1], 1, 5, 0, (0, 1.0)),
    "equal-is-no-improvement": ("maximize", [1, 1, 1, 1], 2, 3, 1, (2, 1.0)),
    "zero-rounds-stop-at-once": ("minimize", [5, 4, 3], 0, 1, 1, (0, 5.0)),
    "inf-never-beats-the-start": ("minimize", [INF, 1], 1, 1, 1, (1, INF)),
    "minus-inf-is-never-beaten": ("minimize", [-INF, 5, 5], 1, 2, 1, (1, -INF)),
    "maximize-inf": ("MAXIMIZE", [INF, 5], 1, 2, 1, (1, INF)),
    "failed-pruned-nan-no-improvement": ("minimize", [5, FAIL, PRUNE, math.nan, 1], 3, 4, 1, (3, 5.0)),
    "nothing-completed-yet": ("Minimize", [FAIL, PRUNE, 1], 2, 2, 1, (2, INF)),
    "improvement-resets-the-count": ("minimize", [5, 5, 4, 4, 3, 3, 3], 2, 7, 1, (2, 3.0)),
}


@pytest.mark.parametrize("case", STOPPING_CASES.values(), ids=STOPPING_CASES.keys())
def test_stops_after_exactly_n_rounds(case, flowhook, api_server):
    direction, script, rounds, trials, stops, (count, score) = case
    callback = TarvelHPOHaltwiseCallback(flowhook, rounds, direction)
    scripted = ScriptedStudy(script, [direction.lower()])
    scripted.optimize([callback])
    assert scripted.trials_run() == trials
    assert (callback._iter, callback._score) == (count, score)
    assert api_server.records() == ([EARLY_STOP] * stops if flowhook else [])


def test_every_round_past_the_limit_stops_again(flowhook, api_server):
    callback = TarvelHPOHaltwiseCallback(flowhook=flowhook, haltwise_rounds=2, direction="minimize")
    scripted = ScriptedStudy([5, 3, 3, 3, 3, 2, 2])
    scripted.optimize([callback])
    assert (scripted.trials_run(), callback._iter) == (4, 2)
    scripted.optimize([callback])  # the same callback goes on counting
    assert (scripted.trials_run(), callback._iter) == (5, 3)
    scripted.optimize([callback], n_trials=2)  # an improvement, then one round
    assert (scripted.trials_run(), callback._iter, callback._score) == (7, 1, 2.0)
    assert api_server.records() == ([EARLY_STOP] * 2 if flowhook else [])


def test_parallel_trials_each_count_once(api_server):
    callback = TarvelHPOHaltwiseCallback(TarvelFlowhook(api_server.url("/ok")), 3, "minimize")
    scripted = ScriptedStudy([1.0] * 20)
    scripted.optimize([callback], n_jobs=2)
    finished = scripted.trials_run()
    # The stop comes at the fourth trial; the one running beside it may finish.
    assert finished in (4, 5)
    assert callback._iter == finished - 1
    assert api_server.records() == [EARLY_STOP] * (finished - 3)


def test_a_failing_stop_reaches_the_caller_before_any_report(api_server):
    scripted = ScriptedStudy([1.0])
    scripted.optimize([])
    callback = TarvelHPOHaltwiseCallback(TarvelFlowhook(api_server.url("/ok")), 0, "minimize")
    # Outside its optimisation loop a study refuses to stop.
    with pytest.raises(RuntimeError, match="Study.stop"):
        callback(scripted.study, scripted.study.trials[-1])
    assert api_server.records() == []


def test_a_multi_objective_study_is_refused():
    scripted = ScriptedStudy([(1.0, 2.0)], ["minimize", "minimize"])
    with pytest.raises(RuntimeError):
        scripted.optimize([TarvelHPOHaltwiseCallback(None, 1, "minimize")])


@pytest.mark.parametrize(
    "direction, op, score",
    [
        ("minimize", operator.lt, INF),
        ("MINIMIZE", operator.lt, INF),
        ("Minimize", operator.lt, INF),
        ("maximize", operator.gt, -INF),
        ("MaXiMiZe", operator.gt, -INF),
    ],
)
def test_direction(direction, op, score):
    callback = TarvelHPOHaltwiseCallback(None, 3, direction)
    assert vars(callback) == {"_flowhook": None, "_haltwise_rounds": 3, "_iter": 0,
                              "_operator": op, "_score": score}


@pytest.mark.parametrize(
    "args, error, message",
    [
        ((None, True, "minimize"), TypeError, "argument 'haltwise_rounds' must be int, not bool"),
        ((None, 3, None), TypeError, "argument 'direction' must be str, not NoneType"),
        ((None, 3.0, 1), TypeError, "argument 'haltwise_rounds' must be int, not float"),
        ((None, -1, "minimize"), ValueError, "'haltwise_rounds' must not be negative"),
        ((None, 1, ""), ValueError, "'direction' must be 'minimize' or 'maximize'"),
        ((None, 1, " minimize"), ValueError, "'direction' must be 'minimize' or 'maximize'"),
        ((None, 1, "minimise"), ValueError, "'direction' must be 'minimize' or 'maximize'"),
        ((None, 1, "max"), ValueError, "'direction' must be 'minimize' or 'maximize'"),
    ],
)
def test_refused_arguments(args, error, message):
    with pytest.raises(error, match=message):
        TarvelHPOHaltwiseCallback(*args)


def test_optuna_calls_it_with_the_finished_trial():
    seen = []

    class Recording(TarvelHPOHaltwiseCallback):
        def __call__(self, study, trial):
            seen.append((trial.number, type(trial)))
            super().__call__(study, trial)

    scripted = ScriptedStudy([3, 2])
    scripted.optimize([Recording(None, 5, "minimize")])
    assert seen == [(0, optuna.trial.FrozenTrial), (1, optuna.trial.FrozenTrial)]
