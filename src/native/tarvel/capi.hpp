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
#include <string>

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

// The same key given as text; for names that are not worth interning.
inline py::handle dict_find(py::handle d, const char *key) {
    py::object text = steal(PyUnicode_FromString(key));
    return dict_find(d, text);
}

// `a <op> b` (op: Py_EQ, Py_NE, Py_LT, ...) as Python's truth of it, with
// the containers' identity shortcut: an object is equal to itself.
inline bool compare(py::handle a, py::handle b, int op) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// Equality as `in`, dict lookups and list.index decide it: the same object
// is equal to itself, anything else is asked with ==.  This is also what
// pybind11's object.equal means; it is the equality every module uses.
inline bool equal(py::handle a, py::handle b) { return compare(a, b, Py_EQ); }

// The truth of `a == b` itself, without the identity shortcut: a NaN is not
// equal even to itself, and an object whose == answers False for itself is
// taken at its word.  For the few places that must ask the operator.
inline bool compares_equal(py::handle a, py::handle b) {
    py::object result = steal(PyObject_RichCompare(a.ptr(), b.ptr(), Py_EQ));
    int r = PyObject_IsTrue(result.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// ---------------------------------------------------------------- raising

// The one way a module raises: the Python error is set, then thrown on as
// py::error_already_set.  A message is made by the interpreter's own
// formatting (PyUnicode_FromFormat: %U a str object as it is, %S its str(),
// %R its repr(), %s UTF-8 text, %d, %ld, %zd numbers), never through a C++
// string: a path with a byte that is not UTF-8 (held as a lone surrogate) or
// an id holding a lone surrogate cannot be converted to one, and reaches the
// message intact this way.  A literal '%' in a message is written '%%'.

// `raise exc_type()`: its args stay empty.
[[noreturn]] inline void raise(py::handle exc_type) {
    PyErr_SetNone(exc_type.ptr());
    throw py::error_already_set();
}

// `raise exc_type(value)`, for a value that is no text or a text made already.
[[noreturn]] inline void raise(py::handle exc_type, py::handle value) {
    PyErr_SetObject(exc_type.ptr(), value.ptr());
    throw py::error_already_set();
}

// `raise exc_type(message)`, the message formatted from `fmt` as above.
[[noreturn]] inline void raise(py::handle exc_type, const char *fmt, ...) {
    va_list args;
    va_start(args, fmt);
    PyErr_FormatV(exc_type.ptr(), fmt, args);
    va_end(args);
    throw py::error_already_set();
}

// `raise exc_type(message) from cause`, the message formatted as above.
[[noreturn]] inline void raise_from(py::error_already_set &cause, py::handle exc_type,
                                    const char *fmt, ...) {
    va_list args;
    va_start(args, fmt);
    PyObject *made = PyUnicode_FromFormatV(fmt, args);
    va_end(args);
    py::object message = steal(made);
    py::object error = steal(PyObject_CallOneArg(exc_type.ptr(), message.ptr()));
    // Both links steal a reference to the cause.
    PyException_SetCause(error.ptr(), cause.value().inc_ref().ptr());
    PyException_SetContext(error.ptr(), cause.value().inc_ref().ptr());
    PyErr_SetObject(exc_type.ptr(), error.ptr());
    throw py::error_already_set();
}

// The TypeError of a value of the wrong type: "<what> must be <expected>,
// not <the value's type>"; `what` is a text made by format() when it names
// something given (a node id, a path).
[[noreturn]] inline void raise_must_be(py::handle what, const char *expected, py::handle value) {
    raise(PyExc_TypeError, "%U must be %s, not %s", what.ptr(), expected,
          Py_TYPE(value.ptr())->tp_name);
}

[[noreturn]] inline void raise_must_be(const char *what, const char *expected, py::handle value) {
    raise(PyExc_TypeError, "%s must be %s, not %s", what, expected, Py_TYPE(value.ptr())->tp_name);
}

// `raise OSError(errno, strerror, path)` for the errno of a failed system
// call on `path`, given as the file system's bytes; the path is shown as
// os.fsdecode shows it, so the bytes come back whole.
[[noreturn]] inline void raise_from_errno(const char *path) {
    PyErr_SetFromErrnoWithFilename(PyExc_OSError, path);
    throw py::error_already_set();
}

// ------------------------------------------------------------------ paths

// A path (str, bytes or os.PathLike) as the file system's bytes, for the C
// library: os.fsencode, whose surrogateescape gives back a byte that is not
// UTF-8 as it was.  A py::str's own conversion to a C++ string refuses such
// a path.
inline std::string fs_bytes(py::handle path) {
    py::object fspath = steal(PyOS_FSPath(path.ptr()));
    if (PyBytes_Check(fspath.ptr()))
        return std::string(PyBytes_AS_STRING(fspath.ptr()),
                           static_cast<std::size_t>(PyBytes_GET_SIZE(fspath.ptr())));
    py::object encoded = steal(PyUnicode_EncodeFSDefault(fspath.ptr()));
    return std::string(PyBytes_AS_STRING(encoded.ptr()),
                       static_cast<std::size_t>(PyBytes_GET_SIZE(encoded.ptr())));
}

// The file system's bytes of a path as Python shows it (os.fsdecode).
inline py::str fs_text(const std::string &path) {
    return py::reinterpret_steal<py::str>(steal(PyUnicode_DecodeFSDefaultAndSize(
        path.data(), static_cast<Py_ssize_t>(path.size()))).release());
}

// ----------------------------------------------------------- binding self

// A callable that binds `self` when stored on a class, as a Python function
// does (an instance-method object).
inline py::object as_method(py::handle callable) {
    return steal(PyInstanceMethod_New(callable.ptr()));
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
