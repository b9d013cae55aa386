// The interface of the callbacks that optuna calls after every trial: a
// genuine abstract base class, so a callback that forgets its call operation
// fails when it is built, not in the middle of a study.
#include "tarvel/capi.hpp"
#include "tarvel/pyhelpers.hpp"

namespace py = pybind11;

namespace {

// ABCMeta finds the abstract methods in the namespace it is given, by their
// `__isabstractmethod__` mark, which a C++ function cannot carry itself.  A
// partial of it can: marked by abc.abstractmethod, then wrapped so that it
// binds `self` like a function stored on a class (the wrapper passes the mark
// on), so subclasses that leave `__call__` undefined stay abstract too.
py::object abstract_method(py::module_ &m, const char *name, py::cpp_function fn) {
    py::object partial = py::module_::import("functools").attr("partial")(fn);
    partial.attr("__name__") = name;
    partial.attr("__qualname__") = tarvel::format("ITarvelHPOCallback.%s", name);
    partial.attr("__doc__") = fn.attr("__doc__");
    py::object marked = m.attr("abstractmethod")(partial);
    return tarvel::steal(PyInstanceMethod_New(marked.ptr()));
}

}  // namespace

PYBIND11_MODULE(hookframe, m) {
    tarvel::warn_on_interpreter_mismatch("tarvel_core.callbacks.parameters_optimizer.hookframe");
    // Docstrings are the ones written here, without generated signatures.
    py::options options;
    options.disable_function_signatures();
    tarvel::import_into(m, "abc", {"ABCMeta", "abstractmethod"});
    tarvel::import_into(m, "typing", {"Optional"});
    tarvel::import_module_into(m, "optuna");
    tarvel::import_into(m, "tarvel_core.callbacks.flowbrief", {"TarvelFlowhook"});

    py::dict ns;
    ns["__init__"] = tarvel::unbound_method(
        "__init__",
        [](py::object self, py::object flowhook) { self.attr("_flowhook") = flowhook; },
        py::arg("self"), py::arg("flowhook") = py::none());
    ns["__call__"] = abstract_method(
        m, "__call__",
        py::cpp_function([](py::object, py::object, py::object) {}, py::name("__call__"),
                         py::arg("self"), py::arg("study"), py::arg("trial"),
                         py::doc("Called by optuna with the study and the finished trial.")));

    tarvel::new_class(m, "ITarvelHPOCallback", py::tuple(),
                      "Interface of the callbacks optuna calls after every trial.", ns,
                      m.attr("ABCMeta"));
}
