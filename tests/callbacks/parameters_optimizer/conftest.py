"""Real optuna studies whose trials follow a script."""
import optuna
import pytest

FAIL = "fail"  # the trial raises an error that optuna catches
PRUNE = "prune"  # the trial is pruned


class ScriptedFailure(RuntimeError):
    pass


def scripted_objective(script, before=None):
    """Trial number i, whose parameter "x" can only be i, returns script[i]."""

    def objective(trial):
        step = trial.suggest_int("x", trial.number, trial.number)
        if before is not None:
            before(step)
        entry = script[step]
        if entry == FAIL:
            raise ScriptedFailure(f"scripted failure of step {step}")
        if entry == PRUNE:
            raise optuna.TrialPruned()
        return entry

    return objective


class ScriptedStudy:
    """A study that follows its script across successive `optimize` calls."""

    def __init__(self, script, directions=("minimize",)):
        self.script = script
        self.study = optuna.create_study(directions=list(directions))

    def optimize(self, callbacks, n_trials=None, n_jobs=1, before=None):
        self.study.optimize(
            scripted_objective(self.script, before),
            n_trials=len(self.script) - len(self.study.trials) if n_trials is None else n_trials,
            n_jobs=n_jobs,
            catch=(ScriptedFailure,),
            callbacks=callbacks,
        )
        return self.study

    def trials_run(self):
        return len(self.study.trials)


@pytest.fixture(autouse=True)
def quiet_optuna():
    """optuna reports every trial on standard error; the tests read results
    from the study itself."""
    level = optuna.logging.get_verbosity()
    optuna.logging.set_verbosity(optuna.logging.ERROR)
    yield
    optuna.logging.set_verbosity(level)
