// Functions on the vectorcall path: argument parsing, the error exit and the
// binding of functions whose per-call cost must stay below that of a
// pybind11 function (no argument tuple, no keyword dictionary, no overload
// dispatch).  Used where a function runs once per print, per node or per
// edge; everything else is a pybind11 function.
#pragma once

#include "tarvel/capi.hpp"
#include "tarvel/method.hpp"

#include <cxxabi.h>

#include <array>
#include <cstddef>
#include <exception>

namespace tarvel::fastcall {

namespace py = pybind11;

// A METH_FASTCALL | METH_KEYWORDS function.  `self` is the object the
// function was made for (see `function`), or null for one that becomes a
// method (see `def_method`): then `self` is the first argument.
using Function = PyObject *(*)(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                               PyObject *kwnames);

inline PyCFunction as_cfunction(Function f) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

// The parameters of a function whose parameters are all positional-or-keyword.
template <std::size_t N>
struct Parameters {
    const char *function;               // the name the errors give
    std::array<const char *, N> names;  // in order
};

// `values` enters holding each parameter's default (null for a required
// one) and leaves holding the argument given.  Errors are raised as the
// interpreter words them for a Python function.
template <std::size_t N>
void parse(const Parameters<N> &params, PyObject *const *args, Py_ssize_t nargs,
           PyObject *kwnames, std::array<PyObject *, N> &values) {
    if (nargs > static_cast<Py_ssize_t>(N))
        raise(PyExc_TypeError, "%s() takes %zd positional arguments but %zd were given",
              params.function, static_cast<Py_ssize_t>(N), nargs);
    std::array<bool, N> given{};
    for (Py_ssize_t i = 0; i < nargs; ++i) {
        values[static_cast<std::size_t>(i)] = args[i];
        given[static_cast<std::size_t>(i)] = true;
    }
    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject *key = PyTuple_GET_ITEM(kwnames, k);
        std::size_t j = 0;
        while (j < N && PyUnicode_CompareWithASCIIString(key, params.names[j]) != 0) ++j;
        if (j == N)
            raise(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'",
                  params.function, key);
        if (given[j])
            raise(PyExc_TypeError, "%s() got multiple values for argument '%s'",
                  params.function, params.names[j]);
        values[j] = args[nargs + k];
        given[j] = true;
    }
    for (std::size_t j = 0; j < N; ++j) {
        if (!values[j])
            raise(PyExc_TypeError, "%s() missing required argument '%s'", params.function,
                  params.names[j]);
    }
}

// The one error exit of a fast function: runs `body` (which returns the
// result as a py::object) and turns what it throws into the raised Python
// error, as pybind11 translates it for its own functions.  CPython ends a
// daemon thread at exit by a forced unwind, which may pass through here: it
// is let through, never swallowed.
template <typename F>
PyObject *guarded(F &&body) {
    try {
        return body().release().ptr();
    } catch (abi::__forced_unwind &) {
        throw;
    } catch (const std::exception &) {
        py::detail::try_translate_exceptions();
        return nullptr;
    }
}

// A builtin function of `def` bound to `self` (a null handle: none), whose
// __module__ is `module_name`.  `def` must live as long as the function: a
// static.
inline py::object function(PyMethodDef &def, py::handle self, py::handle module_name) {
    return steal(PyCFunction_NewEx(&def, self.ptr(), module_name.ptr()));
}

// Installs `def` on `cls` as an instance method: `self` arrives as the first
// argument, as for a Python function stored on the class.
inline void def_method(py::handle cls, PyMethodDef &def) {
    py::object module_name = steal(PyObject_GetAttrString(cls.ptr(), "__module__"));
    py::object member = tarvel::method(function(def, py::handle(), module_name), def.ml_name);
    if (PyObject_SetAttrString(cls.ptr(), def.ml_name, member.ptr()) < 0)
        throw py::error_already_set();
    tarvel::adopt(cls, py::str(def.ml_name), member);
}

// An operation with parameters `Op::params` (all required) and a body
// `Op::call(values)`, as a fast function.
template <class Op>
PyObject *entry(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    return guarded([&] {
        std::array<PyObject *, Op::params.names.size()> values{};
        parse(Op::params, args, nargs, kwnames, values);
        return Op::call(values);
    });
}

// Installs `Op` on `cls` as an instance method; its first parameter is self.
// `Op::doc` carries the text signature.
template <class Op>
void def_method(py::handle cls) {
    static PyMethodDef def{Op::params.function, as_cfunction(&entry<Op>),
                           METH_FASTCALL | METH_KEYWORDS, Op::doc};
    def_method(cls, def);
}

}  // namespace tarvel::fastcall
