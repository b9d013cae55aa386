// The interface of the callbacks that optuna calls after every trial: a
// genuine abstract base class, so a callback that forgets its call operation
// fails when it is built, not in the middle of a study.
#include "tarvel/exit.hpp"  // first of all: it replaces Python's reference releases

#include "trial_callback.hpp"
#include "tarvel/capi.hpp"
#include "tarvel/pyhelpers.hpp"

namespace py = pybind11;

PYBIND11_MODULE(hookframe, m) {
    tarvel::warn_on_interpreter_mismatch("tarvel_core.callbacks.parameters_optimizer.hookframe");
    tarvel::import_into(m, "abc", {"ABCMeta", "abstractmethod"});
    tarvel::import_into(m, "typing", {"Optional"});
    tarvel::import_module_into(m, "optuna");
    tarvel::import_into(m, "tarvel_core.callbacks.flowbrief", {"TarvelFlowhook"});

    // ABCMeta finds the abstract call in the namespace it is given.
    constexpr const char *kClass = "ITarvelHPOCallback";
    py::dict ns;
    ns["__init__"] = tarvel::annotated_method(
        kClass, "__init__",
        py::cpp_function([](py::object self, py::object flowhook) { self.attr("_flowhook") = flowhook; },
                         py::name("_tarvel_init"), py::arg("self"), py::arg("flowhook") = py::none()),
        {{"flowhook", "Optional[TarvelFlowhook]"}, {"return", "None"}});
    ns["__call__"] = tarvel::trial_call(
        kClass, [](py::object, py::object) {},
        "Called by optuna with the study and the finished trial.", true);

    py::object cls = tarvel::new_class(m, kClass, py::tuple(),
                                       "Interface of the callbacks optuna calls after every trial.",
                                       ns, m.attr("ABCMeta"));
    tarvel::set_doc(cls, "__init__", "Keep flowhook, the connector the callback reports through "
                                     "(None: it reports nothing).");
}
