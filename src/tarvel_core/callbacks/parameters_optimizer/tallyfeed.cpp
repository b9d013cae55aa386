// The live-logger callback: after every trial it reports the study's last
// trial (number, parameters, objective values) to the API server, and it
// stops the study as soon as an objective value diverges to infinity.
//
// The record it keeps describes the last reported trial only; the server
// keeps the history.  The study's last trial is the one examined; when it
// has no values yet (it is still running beside this one, or waits as an
// enqueued trial), the trial that just finished, which optuna hands over, is
// examined instead, so that no finished trial goes unreported or unchecked.
// A trial without values (it failed or was pruned) has nothing to report.
#include "tarvel/exit.hpp"  // first of all: it replaces Python's reference releases

#include "trial_callback.hpp"
#include "tarvel/capi.hpp"
#include "tarvel/pyhelpers.hpp"
#include "tarvel/state.hpp"

#include <cmath>

namespace py = pybind11;

namespace {

constexpr const char *kDivergedMessage = "Optimization failed because the target value diverged";

struct Tallyfeed {
    tarvel::ModuleNames ns;
    py::object cls;  // the callback class, once built
    tarvel::Name flowhook{"_flowhook"};
    tarvel::Name live_log{"_live_log"};
    tarvel::Name trials{"trials"};
    tarvel::Name get_trials{"get_trials"};
    tarvel::Name parameters{"parameters"};
    tarvel::Name values{"values"};
    tarvel::Name number{"number"};
    tarvel::Name params{"params"};
    tarvel::Name stop{"stop"};
    tarvel::Name empty{""};
};

PYBIND11_CONSTINIT tarvel::ModuleState<Tallyfeed> module_state;

bool diverged(py::handle values) {
    for (py::handle value : values) {
        double v = PyFloat_AsDouble(value.ptr());
        if (v == -1.0 && PyErr_Occurred()) throw py::error_already_set();
        if (std::isinf(v)) return true;
    }
    return false;
}

// An infinite objective value ends the study: no later trial can say more.
void report_divergence(const Tallyfeed &tf, py::handle self, py::handle study) {
    study.attr(tf.stop)();
    tarvel::tell_flowhook(self, tf.flowhook.ptr(), [&] {
        return tarvel::progress_record(tf.ns, "HPO_ERROR", py::str(kDivergedMessage));
    });
}

// The trial is the study's own record, not a copy: its parameters and values
// are copied into the live log, so that nothing outside reaches the study's
// storage through it.
void report_trial(const Tallyfeed &tf, py::handle self, py::handle trial) {
    py::object live_log = tarvel::get(self, tf.live_log.ptr());
    live_log[tf.trials] = trial.attr(tf.number);
    live_log[tf.parameters] = tarvel::steal(PyObject_CallOneArg(
        reinterpret_cast<PyObject *>(&PyDict_Type), trial.attr(tf.params).ptr()));
    live_log[tf.values] = tarvel::steal(PySequence_List(trial.attr(tf.values).ptr()));
    // The callback's own record goes out, not a copy of it.
    tarvel::tell_flowhook(self, tf.flowhook.ptr(), [&] {
        return tarvel::progress_record(tf.ns, "HPO_TRIAL_EXECUTED", tf.empty, live_log);
    });
}

void live_log(const Tallyfeed &tf, py::handle self, py::handle study, py::handle finished) {
    // The study's `trials` would deep-copy every trial of the study on each
    // call, a cost that grows with the study; the same list uncopied gives
    // the same last trial.
    py::object trial =
        study.attr(tf.get_trials)(py::arg("deepcopy") = false)[py::int_(-1)];
    py::object values = trial.attr(tf.values);
    if (values.is_none() && !finished.is(trial)) {
        trial = py::reinterpret_borrow<py::object>(finished);
        values = trial.attr(tf.values);
    }
    if (values.is_none()) return;
    if (diverged(values)) {
        report_divergence(tf, self, study);
        return;
    }
    report_trial(tf, self, trial);
}

}  // namespace

PYBIND11_MODULE(tallyfeed, m) {
    tarvel::warn_on_interpreter_mismatch("tarvel_core.callbacks.parameters_optimizer.tallyfeed");
    tarvel::import_into(m, "typing", {"Any", "Dict", "Optional"});
    tarvel::import_trial_callback_names(m);

    // The module state, which the methods reach through this pointer.
    Tallyfeed *tf = &module_state.make([&] {
        Tallyfeed made;
        made.ns = tarvel::ModuleNames(m);
        return made;
    });
    tarvel::TrialCallbackClass cls{"TarvelHPOTallyfeedCallback", &tf->cls};
    cls.build(
        m, "Reports every trial of a study and stops it when the value diverges.",
        tarvel::annotated_method(
            cls.name, "__init__",
            py::cpp_function(
                [tf](py::object self, py::object flowhook) {
                    tarvel::init_next_with_flowhook(tf->cls, self, flowhook);
                    tarvel::set(self, tf->live_log.ptr(), py::dict());
                },
                py::name("_tarvel_init"), py::arg("self"), py::arg("flowhook")),
            {{"flowhook", "Optional[TarvelFlowhook]"}, {"return", "None"}}),
        tarvel::trial_call(
            cls.name,
            [tf](py::object self, py::object study, py::object trial) {
                live_log(*tf, self, study, trial);
            },
            "Report the study's last trial, or stop the study when its value diverged."),
        "A live logger of a study that reports through flowhook when given.");
}
