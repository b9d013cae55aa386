// Checked glue over the raw C API, shared by every module.
//
// Each helper takes a reference straight into an owner (a py::object) and
// turns a failed call into the raised Python error (py::error_already_set),
// so a module never holds a bare PyObject* across a call that may fail.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdarg>
#include <cstddef>
#include <initializer_list>

namespace tarvel {

namespace py = pybind11;

// A new reference from a C-API call; null means the call raised.
inline py::object steal(PyObject *p) {
    if (!p) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(p);
}

// A borrowed reference, now owned.
inline py::object borrow(PyObject *p) { return py::reinterpret_borrow<py::object>(p); }

// A reference kept for the whole life of the process (module state that is
// never released, see the modules' State structs).
inline PyObject *keep(py::handle h) { return h.inc_ref().ptr(); }

// An interned text kept for the life of the process.
inline PyObject *intern(const char *text) {
    PyObject *s = PyUnicode_InternFromString(text);
    if (!s) throw py::error_already_set();
    return s;
}

// The keyword names of a vectorcall, as the tuple of interned texts it takes.
inline py::tuple kwnames(std::initializer_list<const char *> names) {
    py::tuple t(names.size());
    std::size_t i = 0;
    for (const char *name : names) t[i++] = py::reinterpret_steal<py::str>(intern(name));
    return t;
}

inline py::object get(py::handle obj, PyObject *name) {
    return steal(PyObject_GetAttr(obj.ptr(), name));
}

inline void set(py::handle obj, PyObject *name, py::handle value) {
    if (PyObject_SetAttr(obj.ptr(), name, value.ptr()) < 0) throw py::error_already_set();
}

// The value under `key` in the dict `d`, borrowed, or a null handle when
// there is none; an error of the key's hash or comparison is raised.
inline py::handle dict_find(py::handle d, py::handle key) {
    PyObject *value = PyDict_GetItemWithError(d.ptr(), key.ptr());
    if (!value && PyErr_Occurred()) throw py::error_already_set();
    return value;
}

// `a <op> b` (op: Py_EQ, Py_NE, Py_LT, ...) as Python's truth of it.
inline bool compare(py::handle a, py::handle b, int op) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

inline bool is_instance(py::handle obj, py::handle cls) {
    int r = PyObject_IsInstance(obj.ptr(), cls.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// `item in container`.
inline bool contains(py::handle container, py::handle item) {
    int r = PySequence_Contains(container.ptr(), item.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

inline py::object call0(py::handle fn) { return steal(PyObject_CallNoArgs(fn.ptr())); }

inline py::object call1(py::handle fn, py::handle arg) {
    PyObject *args[] = {arg.ptr()};
    return steal(PyObject_Vectorcall(fn.ptr(), args, 1, nullptr));
}

// A shallow copy of a dict.
inline py::dict dict_copy(py::handle d) {
    return py::reinterpret_steal<py::dict>(steal(PyDict_Copy(d.ptr())).release());
}

// PyUnicode_FromFormat, with its failure raised.
inline py::str format(const char *fmt, ...) {
    va_list args;
    va_start(args, fmt);
    PyObject *text = PyUnicode_FromFormatV(fmt, args);
    va_end(args);
    if (!text) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(text);
}

// The names a module imported, looked up in the module's own namespace at
// every use, as a Python module's globals are: whatever a caller (or a test)
// binds there is what runs.
struct ModuleNames {
    py::dict ns;

    explicit ModuleNames(py::module_ &m) : ns(m.attr("__dict__")) {}
    ModuleNames() = default;

    py::object operator[](const char *name) const { return ns[name]; }
};

}  // namespace tarvel
