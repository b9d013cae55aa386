/*
 * Wraps a callable in a heap type whose instances carry their own attribute dict, so a builtin or
 * pybind11 function can hold a name, qualified name, docstring and other attributes as a Python
 * function does. A call goes unchanged through vectorcall to the wrapped callable, and access
 * through an instance binds it with PyMethod_New. `method` makes one, `adopt`/`adopt_members`
 * later take the qualified name and module from the class holding it, and `set_doc`/`document`
 * rewrite docstrings, reaching through classmethod and staticmethod wrappers.
 */
#include "tarvel/exit.hpp"  // first of all: it replaces Python's reference releases

#include "tarvel/method.hpp"

#include "tarvel/capi.hpp"
#include "tarvel/state.hpp"

#include <pybind11/gil_safe_call_once.h>

#include <cstddef>

#if PY_VERSION_HEX < 0x030C0000
#include <structmember.h>
// Before 3.12 the member type and flag exist only under their structmember.h names; these aliases
// let method_members use one spelling.
#define Py_T_PYSSIZET T_PYSSIZET
#define Py_READONLY READONLY
#endif

namespace tarvel {

namespace {

// `dict` is named by __dictoffset__, so setting an attribute on an instance stores into it;
// `vectorcall` is found through __vectorcalloffset__.
struct MethodObject {
    PyObject_HEAD
    PyObject *func;  // owned: called with self first
    PyObject *dict;  // owned: __name__, __qualname__, __module__, __doc__, ...
    vectorcallfunc vectorcall;
};

// The arguments, including the offset flag in nargsf, pass through untouched; the method object
// itself is never among them.
PyObject *method_vectorcall(PyObject *self, PyObject *const *args, size_t nargsf,
                            PyObject *kwnames) {
    return PyObject_Vectorcall(reinterpret_cast<MethodObject *>(self)->func, args, nargsf,
                               kwnames);
}

// Through the class: the method itself; through an instance: bound to it.
PyObject *method_get(PyObject *self, PyObject *obj, PyObject *) {
    // A null or None instance means the lookup went through the class, so the unbound method
    // object is returned.
    if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

// A heap type's instances hold a reference to their type, so the type is visited as well.
int method_traverse(PyObject *self, visitproc visit, void *arg) {
    auto *m = reinterpret_cast<MethodObject *>(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(m->func);
    Py_VISIT(m->dict);
    return 0;
}

int method_clear(PyObject *self) {
    auto *m = reinterpret_cast<MethodObject *>(self);
    Py_CLEAR(m->func);
    Py_CLEAR(m->dict);
    return 0;
}

// Untracked first so the collector never meets a half-cleared object; the type is released last,
// after the memory that referred to it is freed.
void method_dealloc(PyObject *self) {
    PyTypeObject *type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    method_clear(self);
    type->tp_free(self);
    Py_DECREF(type);
}

PyObject *method_repr(PyObject *self) {
    PyObject *dict = reinterpret_cast<MethodObject *>(self)->dict;
    // Borrowed lookup; with no __qualname__ the repr reads "<method None>".
    PyObject *qualname = dict ? PyDict_GetItemString(dict, "__qualname__") : nullptr;
    return PyUnicode_FromFormat("<method %R>", qualname ? qualname : Py_None);
}

PyMemberDef method_members[] = {
    {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(MethodObject, vectorcall), Py_READONLY,
     nullptr},
    {"__dictoffset__", Py_T_PYSSIZET, offsetof(MethodObject, dict), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot method_slots[] = {
    {Py_tp_descr_get, reinterpret_cast<void *>(&method_get)},
    {Py_tp_call, reinterpret_cast<void *>(&PyVectorcall_Call)},
    {Py_tp_traverse, reinterpret_cast<void *>(&method_traverse)},
    {Py_tp_clear, reinterpret_cast<void *>(&method_clear)},
    {Py_tp_dealloc, reinterpret_cast<void *>(&method_dealloc)},
    {Py_tp_repr, reinterpret_cast<void *>(&method_repr)},
    {Py_tp_members, method_members},
    {0, nullptr},
};

// METHOD_DESCRIPTOR lets the interpreter call it with self as the first argument without building
// a bound method.
PyType_Spec method_spec = {
    "tarvel.method",
    sizeof(MethodObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
        Py_TPFLAGS_METHOD_DESCRIPTOR,
    method_slots,
};

// One type per extension module (each links its own copy of this layer),
// made on first use and kept for the process.
PyTypeObject *method_type() {
    // Only one thread builds the type, even under a race; the stored owner keeps it alive.
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> storage;
    return reinterpret_cast<PyTypeObject *>(
        storage.call_once_and_store_result([] { return steal(PyType_FromSpec(&method_spec)); })
            .get_stored()
            .ptr());
}

// The method object inside `member`, or a null handle.
py::handle method_in(py::handle member) {
    // A classmethod or staticmethod holding a method object yields the inner one, so its names can
    // still be set.
    if (is_method_object(member)) return member;
    if (PyObject_TypeCheck(member.ptr(), &PyClassMethod_Type) ||
        PyObject_TypeCheck(member.ptr(), &PyStaticMethod_Type)) {
        py::object inner = member.attr("__func__");
        if (is_method_object(inner)) return inner;  // the member holds it
    }
    return py::handle();
}

}  // namespace

bool is_method_object(py::handle obj) { return Py_IS_TYPE(obj.ptr(), method_type()); }

py::object method(py::handle fn, const char *name) {
    py::handle target = fn;
    // An instance-method wrapper is unwrapped, since this object does the binding itself.
    if (PyInstanceMethod_Check(fn.ptr())) target = PyInstanceMethod_GET_FUNCTION(fn.ptr());
    PyTypeObject *type = method_type();
    py::object made = steal(type->tp_alloc(type, 0));
    auto *m = reinterpret_cast<MethodObject *>(made.ptr());
    m->func = Py_NewRef(target.ptr());
    m->vectorcall = &method_vectorcall;
    m->dict = PyDict_New();
    if (!m->dict) throw py::error_already_set();
    py::dict dict = py::reinterpret_borrow<py::dict>(m->dict);
    dict["__name__"] = name;
    dict["__qualname__"] = name;
    dict["__module__"] = py::getattr(target, "__module__", py::none());
    dict["__doc__"] = py::getattr(target, "__doc__", py::none());
    py::object text_signature = py::getattr(target, "__text_signature__", py::none());
    if (!text_signature.is_none()) dict["__text_signature__"] = text_signature;
    return made;
}

void adopt(py::handle cls, py::handle name, py::handle member) {
    py::handle m = method_in(member);
    if (!m) return;
    // For example class `Graph` and name "add" give "Graph.add".
    m.attr("__qualname__") = py::str(cls.attr("__qualname__")) + py::str(".") + py::str(name);
    m.attr("__module__") = cls.attr("__module__");
}

void adopt_members(py::handle cls) {
    // Iterating a copy lets `adopt` set attributes during the loop.
    py::dict own(cls.attr("__dict__"));  // a copy of the class's mapping proxy
    for (auto [name, member] : own) adopt(cls, name, member);
}

void set_doc(py::handle cls, const char *name, const char *doc) {
    // A name absent from the class's own dict raises KeyError here.
    py::object member = py::dict(cls.attr("__dict__"))[name];
    py::handle m = method_in(member);
    if (m) {
        m.attr("__doc__") = doc;
        return;
    }
    // A property's docstring is writable.
    member.attr("__doc__") = doc;
}

void document(py::handle cls, Docs docs) {
    for (const auto &[name, doc] : docs) set_doc(cls, name, doc);
}

}  // namespace tarvel
