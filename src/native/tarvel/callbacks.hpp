// Methods of the callback classes that carry what a Python function would:
// a name, a qualified name, a docstring and annotations (as text), and, for
// the abstract call of an interface, the mark that abc.ABCMeta looks for.
//
// A C++ function object takes no attributes of its own, so it is wrapped in
// a functools.partial (which calls it unchanged and does take them) and that
// in an instance-method object, which binds `self` like a function stored on
// a class and passes every attribute lookup on to the partial.  The result
// may go into a class namespace before the class exists, as ABCMeta needs.
#pragma once

#include "tarvel/capi.hpp"
#include "tarvel/pyhelpers.hpp"

#include <initializer_list>
#include <string>
#include <utility>

namespace tarvel {

namespace py = pybind11;

using Annotations = std::initializer_list<std::pair<const char *, const char *>>;

// The partial standing for `fn`, with its Python-visible attributes set.
inline py::object described(const char *owner, const char *name, py::handle fn,
                            Annotations annotations) {
    py::object partial = py::module_::import("functools").attr("partial")(fn);
    py::dict texts;
    for (const auto &[arg, text] : annotations) texts[arg] = text;
    partial.attr("__name__") = name;
    partial.attr("__qualname__") = std::string(owner) + "." + name;
    partial.attr("__doc__") = fn.attr("__doc__");
    partial.attr("__annotations__") = texts;
    return partial;
}

inline py::object bind_as_method(py::handle callable) {
    return steal(PyInstanceMethod_New(callable.ptr()));
}

// An instance method with annotations.
inline py::object annotated_method(const char *owner, const char *name, py::cpp_function fn,
                                   Annotations annotations) {
    return bind_as_method(described(owner, name, fn, annotations));
}

// The same, marked abstract by abc.abstractmethod.
inline py::object abstract_method(const char *owner, const char *name, py::cpp_function fn,
                                  Annotations annotations) {
    py::object marked = py::module_::import("abc").attr("abstractmethod")(
        described(owner, name, fn, annotations));
    return bind_as_method(marked);
}

// A property whose getter (and setter) carry annotations; the property's
// docstring is `doc`.
inline py::object annotated_property(const char *owner, const char *name, py::cpp_function fget,
                                     Annotations get_annotations, py::object fset,
                                     Annotations set_annotations, const char *doc) {
    py::object getter = described(owner, name, fget, get_annotations);
    py::object setter =
        fset.is_none() ? py::object(py::none()) : described(owner, name, fset, set_annotations);
    py::object property = py::module_::import("builtins").attr("property");
    return property(getter, setter, py::none(), py::str(doc));
}

// ------------------------------------------------- optuna trial callbacks

// The call operation optuna makes after every trial, `on_trial(self, study)`
// (the finished trial is the study's last one); `abstract` marks the
// interface's own.
template <typename OnTrial>
py::object trial_call(const char *owner, OnTrial on_trial, const char *doc, bool abstract = false) {
    py::cpp_function fn(
        [on_trial](py::object self, py::object study, py::object) { on_trial(self, study); },
        py::name("__call__"), py::arg("self"), py::arg("study"), py::arg("trial"), py::doc(doc));
    Annotations annotations{
        {"study", "optuna.Study"}, {"trial", "optuna.trial.FrozenTrial"}, {"return", "None"}};
    if (abstract) return abstract_method(owner, "__call__", std::move(fn), annotations);
    return annotated_method(owner, "__call__", std::move(fn), annotations);
}

// A trial callback's constructor hands the flowhook on to the next one in the
// class order of `cls`, as a subclass with several bases expects.
inline void init_next_with_flowhook(py::handle cls, py::handle self, py::handle flowhook) {
    py::kwargs kwargs;
    kwargs["flowhook"] = flowhook;
    call_next_init(cls, self, py::args(), kwargs);
}

}  // namespace tarvel
