// What the optuna trial callbacks share (the interface and the two
// callbacks of this package): the call optuna makes after every trial, the
// names their modules show, their construction and their progress records.
#pragma once

#include "tarvel/callbacks.hpp"
#include "tarvel/capi.hpp"
#include "tarvel/pyhelpers.hpp"

#include <memory>
#include <type_traits>

namespace tarvel {

namespace py = pybind11;

// The call operation optuna makes after every trial: `on_trial(self, study)`,
// or `on_trial(self, study, trial)` for a callback that looks at the trial
// that just finished; `abstract` marks the interface's own.
template <typename OnTrial>
py::object trial_call(const char *owner, OnTrial on_trial, const char *doc, bool abstract = false) {
    py::cpp_function fn(
        [on_trial](py::object self, py::object study, py::object trial) {
            if constexpr (std::is_invocable_v<OnTrial, py::object, py::object, py::object>)
                on_trial(self, study, trial);
            else
                on_trial(self, study);
        },
        py::name("__call__"), py::arg("self"), py::arg("study"), py::arg("trial"), py::doc(doc));
    Annotations annotations{
        {"study", "optuna.Study"}, {"trial", "optuna.trial.FrozenTrial"}, {"return", "None"}};
    if (abstract) return abstract_method(owner, "__call__", std::move(fn), annotations);
    return annotated_method(owner, "__call__", std::move(fn), annotations);
}

// The names a trial callback's module shows: optuna (its annotations name
// it), the progress record and its parts, the connector, and the interface.
inline void import_trial_callback_names(py::module_ &m) {
    import_module_into(m, "optuna");
    import_into(m, "tarvel_core.misc", {"TarvelFlowhookProcedure", "TarvelFlowhookStatus"});
    import_into(m, "tarvel_core.misc.models", {"TarvelFlowhookDataModel"});
    import_into(m, "tarvel_core.callbacks.flowbrief", {"TarvelFlowhook"});
    import_into(m, "tarvel_core.callbacks.parameters_optimizer.hookframe", {"ITarvelHPOCallback"});
}

// A class derived from the module's ITarvelHPOCallback.  Its constructor is
// made before the class and hands on to the next constructor in the class
// order, as a subclass with several bases expects: it reaches the class
// through `*cls`, a field of the module's state that `build` fills.
struct TrialCallbackClass {
    const char *name;
    py::object *cls;

    // `__call__` is in the namespace ABCMeta builds the class from, or the
    // class would inherit the abstract one and refuse instances.
    py::object build(py::module_ &m, const char *doc, py::object init, py::object call,
                     const char *init_doc) const {
        py::dict ns;
        ns["__init__"] = init;
        ns["__call__"] = call;
        *cls = new_class(m, name, py::make_tuple(m.attr("ITarvelHPOCallback")), doc, ns);
        set_doc(*cls, "__init__", init_doc);
        return *cls;
    }
};

// A progress record for the API server: `procedure` names a member of
// TarvelFlowhookProcedure, the status is SUCCESSFUL, and `successful` is
// given only when there is one.  The record types are those bound in the
// callback module's namespace.
inline py::object progress_record(const ModuleNames &names, const char *procedure,
                                  py::handle msg, py::handle successful = py::handle()) {
    py::kwargs fields;
    fields["procedure"] = names["TarvelFlowhookProcedure"].attr(procedure);
    fields["status"] = names["TarvelFlowhookStatus"].attr("SUCCESSFUL");
    fields["msg"] = msg;
    if (successful) fields["successful"] = successful;
    return names["TarvelFlowhookDataModel"](**fields);
}

// Hands `make_record()` to the callback's flowhook (the attribute
// `flowhook_name` of `self`) when it has one; the record is made only then.
template <typename MakeRecord>
void tell_flowhook(py::handle self, PyObject *flowhook_name, MakeRecord &&make_record) {
    py::object flowhook = get(self, flowhook_name);
    if (!truthy(flowhook)) return;
    call1(flowhook, make_record());
}

// A trial callback's constructor hands the flowhook on to the next one in the
// class order of `cls`.
inline void init_next_with_flowhook(py::handle cls, py::handle self, py::handle flowhook) {
    py::kwargs kwargs;
    kwargs["flowhook"] = flowhook;
    call_next_init(cls, self, py::args(), kwargs);
}

}  // namespace tarvel
