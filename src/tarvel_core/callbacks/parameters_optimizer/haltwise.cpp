// The early-stopping callback: stops an optuna study once its best value has
// not strictly improved for a given number of trials in a row, and tells the
// API server each time it stops the study.
//
// A stop does not reset the count: every later trial without improvement
// stops the study again, until an improvement sets the count back to zero.
// With zero rounds the study stops after every trial.
#include "tarvel/exit.hpp"  // first of all: it replaces Python's reference releases

#include "trial_callback.hpp"
#include "tarvel/capi.hpp"
#include "tarvel/pyhelpers.hpp"
#include "tarvel/state.hpp"

#include <limits>

namespace py = pybind11;

namespace {

constexpr const char *kEarlyStopMessage = "The optimizing iteration was early stopped";

struct Haltwise {
    tarvel::ModuleNames ns;
    py::object cls;  // the callback class, once built
    tarvel::Name flowhook{"_flowhook"};
    tarvel::Name rounds{"_haltwise_rounds"};
    tarvel::Name iter{"_iter"};
    tarvel::Name op{"_operator"};
    tarvel::Name score{"_score"};
    tarvel::Name best_value{"best_value"};
    tarvel::Name stop{"stop"};
    tarvel::Name minimize{"minimize"};
    tarvel::Name maximize{"maximize"};
};

PYBIND11_CONSTINIT tarvel::ModuleState<Haltwise> module_state;

// The direction decides the comparison and the starting score.
void apply_direction(const Haltwise &hw, py::handle self, py::handle direction) {
    py::object lowered = direction.attr("lower")();
    double inf = std::numeric_limits<double>::infinity();
    py::object op_module = hw.ns["operator"];
    if (lowered.equal(hw.minimize)) {
        tarvel::set(self, hw.op.ptr(), op_module.attr("lt"));
        tarvel::set(self, hw.score.ptr(), py::float_(inf));
    } else {
        tarvel::set(self, hw.op.ptr(), op_module.attr("gt"));
        tarvel::set(self, hw.score.ptr(), py::float_(-inf));
    }
}

// Only the two directions optuna knows are accepted (in any letter case): a
// misspelt one would otherwise optimise the wrong way without a word.  All is
// checked before anything is stored.
void check_arguments(const Haltwise &hw, py::handle haltwise_rounds, py::handle direction) {
    tarvel::require_int(haltwise_rounds, "haltwise_rounds");
    tarvel::require_str(direction, "direction");
    if (tarvel::compare(haltwise_rounds, py::int_(0), Py_LT))
        tarvel::raise(PyExc_ValueError, "argument 'haltwise_rounds' must not be negative");
    py::object lowered = direction.attr("lower")();
    if (!lowered.equal(hw.minimize) && !lowered.equal(hw.maximize))
        tarvel::raise(PyExc_ValueError, "argument 'direction' must be 'minimize' or 'maximize'");
}

// The study's best value, or an empty handle while the study has no completed
// trial (optuna answers that with ValueError): such a call is no improvement.
py::object best_value_or_none(const Haltwise &hw, py::handle study) {
    try {
        return study.attr(hw.best_value);
    } catch (py::error_already_set &e) {
        if (e.matches(PyExc_ValueError)) return py::object();
        throw;
    }
}

// Whether the study improved on the recorded score; an improvement records
// the new best value and clears the count, anything else adds one to it.
// The best value is read once, and the decision and the update happen without
// a call back into Python between them, so that calls from parallel trials
// each count exactly once.
void count_round(const Haltwise &hw, py::handle self, py::handle study) {
    py::object best = best_value_or_none(hw, study);
    bool improved =
        best && tarvel::truthy(tarvel::get(self, hw.op.ptr())(best, tarvel::get(self, hw.score.ptr())));
    if (improved) {
        tarvel::set(self, hw.iter.ptr(), py::int_(0));
        tarvel::set(self, hw.score.ptr(), best);
    } else {
        py::object count = tarvel::get(self, hw.iter.ptr());
        tarvel::set(self, hw.iter.ptr(), tarvel::steal(PyNumber_Add(count.ptr(), py::int_(1).ptr())));
    }
}

void early_stop(const Haltwise &hw, py::handle self, py::handle study) {
    count_round(hw, self, study);
    py::object count = tarvel::get(self, hw.iter.ptr());
    py::object rounds = tarvel::get(self, hw.rounds.ptr());
    if (!tarvel::compare(count, rounds, Py_GE)) return;
    study.attr(hw.stop)();
    tarvel::tell_flowhook(self, hw.flowhook.ptr(), [&] {
        return tarvel::progress_record(hw.ns, "HPO_EARLY_STOPPED", py::str(kEarlyStopMessage));
    });
}

}  // namespace

PYBIND11_MODULE(haltwise, m) {
    tarvel::warn_on_interpreter_mismatch("tarvel_core.callbacks.parameters_optimizer.haltwise");
    tarvel::import_module_into(m, "operator");
    tarvel::import_into(m, "typing", {"Optional"});
    tarvel::import_trial_callback_names(m);

    // The module state, which the methods reach through this pointer.
    Haltwise *hw = &module_state.make([&] {
        Haltwise made;
        made.ns = tarvel::ModuleNames(m);
        return made;
    });
    tarvel::TrialCallbackClass cls{"TarvelHPOHaltwiseCallback", &hw->cls};
    cls.build(
        m, "Stops a study whose best value has stopped improving.",
        tarvel::annotated_method(
            cls.name, "__init__",
            py::cpp_function(
                [hw](py::object self, py::object flowhook,
                                     py::object haltwise_rounds, py::object direction) {
                    check_arguments(*hw, haltwise_rounds, direction);
                    tarvel::init_next_with_flowhook(hw->cls, self, flowhook);
                    tarvel::set(self, hw->rounds.ptr(), haltwise_rounds);
                    tarvel::set(self, hw->iter.ptr(), py::int_(0));
                    apply_direction(*hw, self, direction);
                },
                py::name("_tarvel_init"), py::arg("self"), py::arg("flowhook"),
                py::arg("haltwise_rounds"), py::arg("direction")),
            {{"flowhook", "Optional[TarvelFlowhook]"},
             {"haltwise_rounds", "int"},
             {"direction", "str"},
             {"return", "None"}}),
        tarvel::trial_call(
            cls.name, [hw](py::object self, py::object study) { early_stop(*hw, self, study); },
            "Stop the study after the configured number of trials without improvement."),
        "A callback that stops the study after haltwise_rounds trials without a better value "
        "in direction ('minimize' or 'maximize'), reporting through flowhook when given.");
}
