// Methods of the callback classes that carry what a Python function would:
// a name, a qualified name, a docstring and annotations (as text), and, for
// the abstract call of an interface, the mark that abc.ABCMeta looks for.
//
// A C++ function object takes no attributes of its own, so it stands in a
// method object (tarvel/method.hpp), which does.  The result may go into a
// class namespace before the class exists, as ABCMeta needs.
#pragma once

#include "tarvel/capi.hpp"
#include "tarvel/pyhelpers.hpp"

#include <initializer_list>
#include <memory>
#include <string>
#include <utility>

namespace tarvel {

namespace py = pybind11;

using Annotations = std::initializer_list<std::pair<const char *, const char *>>;

// The method object standing for `fn`, with its annotations; new_class
// gives it its qualified name.
inline py::object described(const char *owner, const char *name, py::handle fn,
                            Annotations annotations) {
    sign(fn);
    py::object made = method(fn, name);
    py::dict texts;
    for (const auto &[arg, text] : annotations) texts[arg] = text;
    made.attr("__qualname__") = std::string(owner) + "." + name;
    made.attr("__annotations__") = texts;
    return made;
}

// An instance method with annotations.
inline py::object annotated_method(const char *owner, const char *name, py::cpp_function fn,
                                   Annotations annotations) {
    return described(owner, name, fn, annotations);
}

// The same, marked abstract by abc.abstractmethod.
inline py::object abstract_method(const char *owner, const char *name, py::cpp_function fn,
                                  Annotations annotations) {
    return py::module_::import("abc").attr("abstractmethod")(
        described(owner, name, fn, annotations));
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

}  // namespace tarvel
