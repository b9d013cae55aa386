"""The live-logger callback on real optuna studies."""
import math
import threading

import optuna
import pytest

from tarvel_core.callbacks import TarvelFlowhook
from tarvel_core.callbacks.parameters_optimizer import (
    TarvelHPOHaltwiseCallback,
    TarvelHPOTallyfeedCallback,
)

from .conftest import FAIL, PRUNE, ScriptedStudy

INF = math.inf
DIVERGED = {"procedure": "HPO:error", "status": "successful",
            "msg": "Optimization failed because the target value diverged", "successful": {}}
BARRIER_TIMEOUT = 10


def entry(number, values):
    return {"trials": number, "parameters": {"x": number}, "values": values}


def executed(number, values):
    return {"procedure": "HPO:trial_executed", "status": "successful", "msg": "",
            "successful": entry(number, values)}


@pytest.fixture(params=[True, False], ids=["connector", "no-connector"])
def flowhook(request, api_server):
    return TarvelFlowhook(api_server.url("/ok"), cookie="_xsrf=t") if request.param else None


# (directions, script, trials run, records sent, live log at the end)
LOGGING_CASES = {
    "every-trial": (1, [1.0, 2.0, 0.5], 3,
                    [executed(0, [1.0]), executed(1, [2.0]), executed(2, [0.5])], entry(2, [0.5])),
    "inf-stops": (1, [1.0, INF, 2.0], 2, [executed(0, [1.0]), DIVERGED], entry(0, [1.0])),
    "minus-inf-first": (1, [-INF, 1.0], 1, [DIVERGED], {}),
    "no-values-passed-over": (1, [1.0, FAIL, PRUNE, math.nan, 2.0], 5,
                              [executed(0, [1.0]), executed(4, [2.0])], entry(4, [2.0])),
    "second-objective-diverges": (2, [(1.0, 2.0), (1.0, INF), (0.0, 0.0)], 2,
                                  [executed(0, [1.0, 2.0]), DIVERGED], entry(0, [1.0, 2.0])),
    "first-of-two-diverges": (2, [(-INF, 1.0)], 1, [DIVERGED], {}),
}


@pytest.mark.parametrize("case", LOGGING_CASES.values(), ids=LOGGING_CASES.keys())
def test_reports_and_divergence(case, flowhook, api_server):
    objectives, script, trials, records, live_log = case
    callback = TarvelHPOTallyfeedCallback(flowhook)
    scripted = ScriptedStudy(script, ["minimize"] * objectives)
    study = scripted.optimize([callback], n_trials=len(script))
    assert sum(t.state.is_finished() for t in study.trials) == trials
    assert callback._live_log == live_log
    assert api_server.records() == (records if flowhook else [])


def test_the_studys_last_trial_is_reported(api_server):
    scripted = ScriptedStudy([3.0, 4.0])
    scripted.optimize([])
    callback = TarvelHPOTallyfeedCallback(flowhook=TarvelFlowhook(api_server.url("/ok")))
    assert callback(scripted.study, scripted.study.trials[0]) is None
    assert callback._live_log == entry(1, [4.0])
    assert api_server.records() == [executed(1, [4.0])]


def test_the_live_log_does_not_reach_into_the_study():
    scripted = ScriptedStudy([3.0])
    callback = TarvelHPOTallyfeedCallback(None)
    scripted.optimize([callback])
    callback._live_log["parameters"]["x"] = 99
    callback._live_log["values"].append(1.0)
    (trial,) = scripted.study.get_trials(deepcopy=False)
    assert (trial.params, trial.values) == ({"x": 0}, [3.0])


@pytest.mark.parametrize("last", ["running", "waiting"])
def test_a_last_trial_without_values_gives_way_to_the_finished_one(last, api_server):
    scripted = ScriptedStudy([3.0, 4.0])
    scripted.optimize([], n_trials=1)
    if last == "running":
        scripted.study.ask()
    else:
        scripted.study.enqueue_trial({"x": 1})
    callback = TarvelHPOTallyfeedCallback(TarvelFlowhook(api_server.url("/ok")))
    finished = scripted.study.trials[0]
    callback(scripted.study, finished)
    assert callback._live_log == entry(0, [3.0])
    assert api_server.records() == [executed(0, [3.0])]
    # A finished trial without values has nothing to report either.
    failed = scripted.study.ask()
    scripted.study.tell(failed, state=optuna.trial.TrialState.FAIL)
    scripted.study.ask()
    callback(scripted.study, scripted.study.trials[failed.number])
    assert api_server.records() == [executed(0, [3.0])]


def test_a_study_without_trials_is_an_error():
    scripted = ScriptedStudy([])
    with pytest.raises(IndexError):
        TarvelHPOTallyfeedCallback(None)(scripted.study, None)


@pytest.mark.parametrize("answer", ["closed-port", "status-500"])
def test_a_failing_server_never_ends_the_study(answer, api_server, closed_port_url):
    hook = TarvelFlowhook(closed_port_url if answer == "closed-port" else api_server.url("/error"))
    callbacks = [TarvelHPOTallyfeedCallback(hook), TarvelHPOHaltwiseCallback(hook, 1, "minimize")]
    scripted = ScriptedStudy([3.0, 2.0, 2.0, 1.0])
    scripted.optimize(callbacks)
    assert scripted.trials_run() == 3
    procedures = [r["procedure"] for r in api_server.records()]
    sent = ["HPO:trial_executed"] * 3 + ["HPO:early_stopped"]
    assert procedures == (sent if answer == "status-500" else [])


def test_parallel_trials(api_server):
    """Two trials at a time: whichever trial stands last when a callback runs
    is reported if it has finished, and every report describes a real trial."""
    hook = TarvelFlowhook(api_server.url("/ok"))
    live = TarvelHPOTallyfeedCallback(hook)
    halt = TarvelHPOHaltwiseCallback(hook, 4, "minimize")
    overlap = threading.Barrier(2, timeout=BARRIER_TIMEOUT)

    def before(step):
        if step < 2:  # the first two trials certainly run side by side
            overlap.wait()

    scripted = ScriptedStudy([1.0] * 20)
    study = scripted.optimize([live, halt], n_jobs=2, before=before)
    finished = scripted.trials_run()
    assert finished in (5, 6)
    records = api_server.records()
    reports = [r["successful"] for r in records if r["procedure"] == "HPO:trial_executed"]
    stops = [r for r in records if r["procedure"] == "HPO:early_stopped"]
    assert len(stops) == finished - 4
    assert 1 <= len(reports) <= finished
    by_number = {t.number: t for t in study.trials}
    for report in reports:
        trial = by_number[report["trials"]]
        assert (report["parameters"], report["values"]) == (trial.params, trial.values)


@pytest.mark.parametrize("n_jobs", [4, 8])
class TestParallelTrials:
    """A wave of `n_jobs` trials, all started before any ends: while one
    ends, a later trial still runs and stands last in the study."""

    @staticmethod
    def wave(n_jobs, hold):
        started = threading.Barrier(n_jobs, timeout=BARRIER_TIMEOUT)
        released = threading.Event()

        def before(step):
            started.wait()
            if hold(step):
                assert released.wait(BARRIER_TIMEOUT), "never released"

        return before, released

    def test_every_finished_trial_is_reported(self, n_jobs, api_server):
        # The trial that stands last ends after every other has been reported.
        reported = []
        last = n_jobs - 1
        before, released = self.wave(n_jobs, hold=lambda step: step == last)

        def count(study, trial):
            reported.append(trial.number)
            if len(reported) == last:
                released.set()

        callback = TarvelHPOTallyfeedCallback(TarvelFlowhook(api_server.url("/ok")))
        scripted = ScriptedStudy([float(i) for i in range(n_jobs)])
        scripted.optimize([callback, count], n_jobs=n_jobs, before=before)
        records = api_server.records()
        assert sorted(r["successful"]["trials"] for r in records) == list(range(n_jobs))
        for r in records:
            number = r["successful"]["trials"]
            assert r == executed(number, [float(number)])

    def test_an_infinite_value_stops_the_study(self, n_jobs, api_server):
        # Trial 1 diverges while every other trial of the wave still runs.
        before, released = self.wave(n_jobs, hold=lambda step: step != 1)

        def release(study, trial):
            released.set()

        callback = TarvelHPOTallyfeedCallback(TarvelFlowhook(api_server.url("/ok")))
        scripted = ScriptedStudy([1.0, INF] + [1.0] * (4 * n_jobs))
        scripted.optimize([callback, release], n_jobs=n_jobs, before=before)
        assert DIVERGED in api_server.records()
        assert scripted.trials_run() < len(scripted.script)


@pytest.mark.parametrize("script, trials, records", [
    ([INF, 1.0, 2.0, 3.0], 1, [DIVERGED]),
    ([1.0, 2.0, 3.0, 4.0], 4, [executed(i, [float(i + 1)]) for i in range(4)]),
], ids=["diverges", "finite"])
def test_enqueued_trials_waiting_behind_the_finished_one(script, trials, records, api_server):
    """A warm start: the enqueued trials wait in the study while the first one runs."""
    scripted = ScriptedStudy(script)
    for number in range(3):
        scripted.study.enqueue_trial({"x": number})
    callback = TarvelHPOTallyfeedCallback(TarvelFlowhook(api_server.url("/ok")))
    study = scripted.optimize([callback], n_trials=len(script))
    assert sum(t.state.is_finished() for t in study.trials) == trials
    assert api_server.records() == records
