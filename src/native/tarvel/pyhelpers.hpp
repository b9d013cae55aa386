// The one internal layer every extension module of tarvel_core builds on.
//
// Our classes must be genuine Python classes (subclassable, picklable by
// reference, derived from library classes), so they are created by calling
// their metaclass at import time and receive C++ functions as methods and
// properties.  Instance state lives in ordinary instance attributes.
#pragma once

#include "tarvel/capi.hpp"
#include "tarvel/exit.hpp"
#include "tarvel/method.hpp"

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <exception>
#include <new>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace tarvel {

namespace py = pybind11;

// ---------------------------------------------------------------- imports

// Import `module` and return its attribute `name` (the "from m import n" form).
py::object import_from(const char *module, const char *name);

// Bind the names as module attributes of `m`, imported from `module`, so that
// the module's namespace shows what it imported (pydantic resolves string
// annotations there, callers patch names there).
void import_into(py::module_ &m, const char *module,
                 std::initializer_list<const char *> names);

// Bind `module` itself under `alias` (or its own name) in `m`.
py::module_ import_module_into(py::module_ &m, const char *module,
                               const char *alias = nullptr);

// The first step of every module's entry: it starts watching for the
// interpreter's exit (tarvel/exit.hpp), and emits a RuntimeWarning when the
// interpreter that loads `module_name` is not the one the extension was
// compiled for.
void warn_on_interpreter_mismatch(const char *module_name);

// ------------------------------------------------------- argument checks

// The exact-type check of public entry points: `value` must be of exactly
// `type` (a subclass is refused, so a bool is no int); None passes only when
// `none_ok`.  The TypeError names the argument.
void require_exact(py::handle value, PyTypeObject *type, const char *arg,
                   bool none_ok);

// The same check for a value that is not itself an argument (a field of an
// argument, what a callee returned): the TypeError names `what` as given.
void require_exact_value(py::handle value, PyTypeObject *type, const char *what,
                         bool none_ok);

inline void require_str(py::handle v, const char *arg, bool none_ok = false) {
    require_exact(v, &PyUnicode_Type, arg, none_ok);
}
inline void require_int(py::handle v, const char *arg, bool none_ok = false) {
    require_exact(v, &PyLong_Type, arg, none_ok);
}
inline void require_dict(py::handle v, const char *arg, bool none_ok = false) {
    require_exact(v, &PyDict_Type, arg, none_ok);
}
inline void require_list(py::handle v, const char *arg, bool none_ok = false) {
    require_exact(v, &PyList_Type, arg, none_ok);
}
inline void require_bytes(py::handle v, const char *arg, bool none_ok = false) {
    require_exact(v, &PyBytes_Type, arg, none_ok);
}

// Python's truth test of `value`; its failure raised.
inline bool truthy(py::handle value) {
    int r = PyObject_IsTrue(value.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// What a step threw, held outside the handler that caught it.  Whatever
// follows an error (undoing, recording, reporting it) calls into the
// interpreter, which can end a daemon thread there at exit; inside a catch
// block that ends the process (std::terminate), outside one the thread goes
// the way tarvel/exit.hpp describes.  So the handler only takes the error:
//
//     tarvel::Failure failed = tarvel::Failure::of([&] { step(); });
//     if (failed) { undo(); failed.rethrow(); }
//
// A Python error is held as its exception object, any other exception as
// it was thrown; a forced unwind is never held.
class Failure {
  public:
    template <typename Step>
    static Failure of(Step &&step) {
        Failure failed;
        try {
            step();
        } catch (abi::__forced_unwind &) {
            throw;
        } catch (py::error_already_set &e) {
            failed.error_ = e.value();
        } catch (...) {
            failed.other_ = std::current_exception();
        }
        return failed;
    }

    explicit operator bool() const { return error_ || other_; }

    // Whether the held error is a Python error of `type` (or a subclass).
    bool matches(py::handle type) const {
        return error_ && PyErr_GivenExceptionMatches(error_.ptr(), type.ptr());
    }

    // The Python error: its exception object (null for another exception).
    py::handle value() const { return error_; }

    // Throws the held exception again, a Python error with its traceback.
    [[noreturn]] void rethrow() {
        if (!error_) std::rethrow_exception(other_);
        restore();
        throw py::error_already_set();
    }

    // Reports a held Python error as unraisable, in `where`, as pybind11's
    // error_already_set::discard_as_unraisable does; another exception goes on.
    void discard_as_unraisable(const char *where) {
        if (!error_) std::rethrow_exception(other_);
        py::object context = py::str(where);
        restore();
        PyErr_WriteUnraisable(context.ptr());
    }

  private:
    void restore() {
        PyObject *value = error_.release().ptr();
        PyErr_Restore(Py_NewRef(reinterpret_cast<PyObject *>(Py_TYPE(value))), value,
                      PyException_GetTraceback(value));
    }

    py::object error_;
    std::exception_ptr other_;
};

// `step()`, whose C++ exceptions come out as the Python errors they stand
// for (a check of ours as its TypeError or ValueError, anything else as a
// RuntimeError with its text), so that whoever records the failure has one
// Python exception to record.  Only sets the error: no Python code runs.
template <typename Step>
auto as_python_error(Step &&step) -> decltype(step()) {
    try {
        return step();
    } catch (py::error_already_set &) {
        throw;
    } catch (py::builtin_exception &e) {
        e.set_error();
    } catch (std::bad_alloc &) {
        PyErr_NoMemory();
    } catch (std::exception &e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    }
    throw py::error_already_set();
}

// `body()`; when it fails, `undo()` runs and the failure goes on.  `undo`
// runs outside the handler (see Failure), so it may call into the
// interpreter on any thread.
template <typename Body, typename Undo>
auto on_failure(Body &&body, Undo &&undo) -> decltype(body()) {
    using Result = decltype(body());
    if constexpr (std::is_void_v<Result>) {
        Failure failed = Failure::of([&] { body(); });
        if (!failed) return;
        undo();
        failed.rethrow();
    } else {
        std::optional<Result> result;
        Failure failed = Failure::of([&] { result.emplace(body()); });
        if (!failed) return std::move(*result);
        undo();
        failed.rethrow();
    }
}

// `with contextlib.closing(obj): return body(obj)`: obj.close() is called
// after body, also when body throws, whose exception then goes on.
template <typename F>
auto closing(py::object obj, F &&body) -> decltype(body(obj)) {
    using Result = decltype(body(obj));
    if constexpr (std::is_void_v<Result>) {
        Failure failed = Failure::of([&] { body(obj); });
        obj.attr("close")();
        if (failed) failed.rethrow();
    } else {
        std::optional<Result> result;
        Failure failed = Failure::of([&] { result.emplace(body(obj)); });
        obj.attr("close")();
        if (failed) failed.rethrow();
        return std::move(*result);
    }
}

// ----------------------------------------------------------- class building

// Gives a function made by pybind11 the documented text as its docstring,
// exactly, and its parameters as a text signature (names and defaults), which
// inspect.signature and help() read: `name(self, a, b=None)` then the text.
// A function whose default has no literal form keeps the docstring alone.
void sign(py::handle fn);

// A pybind11 function, signed.  Every function of ours is made this way.
template <typename F, typename... Extra>
py::cpp_function function(F &&f, const Extra &...extra) {
    py::options quiet;  // the generated signature line is not part of the docstring
    quiet.disable_function_signatures();
    py::cpp_function fn(std::forward<F>(f), extra...);
    sign(fn);
    return fn;
}

// Create a class by calling `metaclass` (default: type(bases[0]) or `type`)
// with a namespace that already carries __module__, __qualname__ and __doc__.
// `ns` may hold entries that must be present at creation (annotations,
// abstract methods); `kwargs` go to the metaclass call.
py::object new_class(py::module_ &m, const char *name, py::tuple bases,
                     const char *doc, py::dict ns = py::dict(),
                     py::object metaclass = py::none(),
                     py::dict kwargs = py::dict());

// pybind11 treats a function named __init__/__setstate__ as the constructor
// of a pybind11 class; ours are plain classes, so those are bound under a
// private name and only then installed under the dunder.
inline const char *binding_name(const char *name) {
    std::string n(name);
    if (n == "__init__") return "_tarvel_init";
    if (n == "__setstate__") return "_tarvel_setstate";
    return name;
}

// A constructor `fn` (a signed function taking self first) as the class's
// __init__, a method object: inspect reads a class's signature from its
// __init__ only when that is no builtin function.
py::object constructor(py::handle cls_name, py::handle fn);

// An instance method: `self` arrives as the first argument, as for a Python
// function stored on the class.
template <typename F, typename... Extra>
void def_method(py::handle cls, const char *name, F &&f, const Extra &...extra) {
    py::cpp_function fn =
        function(std::forward<F>(f), py::name(binding_name(name)), py::is_method(cls), extra...);
    py::object member = method(fn, name);
    py::setattr(cls, name, member);
    adopt(cls, py::str(name), member);
}

// A free function that becomes an instance method only when stored on a
// class (needed where the class does not exist yet: ABC namespaces);
// new_class gives it its qualified name.
template <typename F, typename... Extra>
py::object unbound_method(const char *name, F &&f, const Extra &...extra) {
    py::cpp_function fn = function(std::forward<F>(f), py::name(binding_name(name)), extra...);
    return method(fn, name);
}

// The same for the constructor of the class named `cls_name`.
template <typename F, typename... Extra>
py::object unbound_constructor(const char *cls_name, F &&f, const Extra &...extra) {
    py::cpp_function fn = function(std::forward<F>(f), py::name(binding_name("__init__")), extra...);
    return constructor(py::str(cls_name), fn);
}

template <typename F, typename... Extra>
void def_classmethod(py::handle cls, const char *name, F &&f, const Extra &...extra) {
    py::cpp_function fn = function(std::forward<F>(f), py::name(name), extra...);
    py::object member = py::reinterpret_borrow<py::object>(
        reinterpret_cast<PyObject *>(&PyClassMethod_Type))(method(fn, name));
    py::setattr(cls, name, member);
    adopt(cls, py::str(name), member);
}

template <typename F, typename... Extra>
void def_staticmethod(py::handle cls, const char *name, F &&f, const Extra &...extra) {
    py::cpp_function fn = function(std::forward<F>(f), py::name(name), extra...);
    py::object member = py::reinterpret_borrow<py::object>(
        reinterpret_cast<PyObject *>(&PyStaticMethod_Type))(method(fn, name));
    py::setattr(cls, name, member);
    adopt(cls, py::str(name), member);
}

// A read-only (or, with a setter, read-write) property.
template <typename G>
void def_property(py::handle cls, const char *name, G &&getter, const char *doc = nullptr) {
    py::cpp_function fget = function(std::forward<G>(getter), py::name(name), py::is_method(cls));
    py::object property = py::module_::import("builtins").attr("property");
    py::setattr(cls, name,
                property(fget, py::none(), py::none(),
                         doc ? py::object(py::str(doc)) : py::object(py::none())));
}

template <typename G, typename S>
void def_property_rw(py::handle cls, const char *name, G &&getter, S &&setter,
                     const char *doc = nullptr) {
    py::cpp_function fget = function(std::forward<G>(getter), py::name(name), py::is_method(cls));
    py::cpp_function fset = function(std::forward<S>(setter), py::name(name), py::is_method(cls));
    py::object property = py::module_::import("builtins").attr("property");
    py::setattr(cls, name,
                property(fget, fset, py::none(),
                         doc ? py::object(py::str(doc)) : py::object(py::none())));
}

// A pydantic model field: name, annotation text, default (kRequired: none).
struct Field {
    const char *name;
    const char *annotation;
    py::object default_value;
};
extern const py::object kRequired;

// A pydantic BaseModel subclass with the given fields, in order.  The module
// must already hold BaseModel and every name the annotation texts use.
py::object new_model(py::module_ &m, const char *name, const char *doc,
                     std::initializer_list<Field> fields);

// Member lists for new_enum, in declaration order.
py::list enum_members(std::initializer_list<std::pair<const char *, const char *>> members);
py::list enum_int_members(std::initializer_list<std::pair<const char *, long>> members);

// A text-valued (str, Enum) or integer-valued (int, Enum) enumeration.
py::object new_enum(py::module_ &m, const char *name, py::handle mixin_type,
                    py::list members, const char *doc);

// super(cls, self).__init__(*args, **kwargs): cooperative construction.
void call_next_init(py::handle cls, py::handle self, py::args args = py::args(),
                    py::kwargs kwargs = py::kwargs());

}  // namespace tarvel
