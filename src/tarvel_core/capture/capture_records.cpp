// Captured-output records, and the fast path for the one record every print
// makes.
//
// A "stream" record of a text we already know to be exactly str, under a name
// that is one of the model's literals, is known in advance to pass
// validation, so it is built directly, the way BaseModel.model_construct
// does: object.__new__, then the fields and pydantic's slots set with
// object.__setattr__ (BaseModel.__setattr__ would treat them as field
// assignments).  The fields are set one by one rather than as a whole
// __dict__: the interpreter then keeps them in the compact per-instance table
// it shares keys for, a record takes two thirds of the memory, and fresh
// memory is most of what a record costs.  The record's __dict__ reads the
// same, in the same order.
#include "tarvel/exit.hpp"  // first of all: it replaces Python's reference releases

#include "capture.hpp"

namespace tarvel::capture {

py::object validated_record(const State &s, py::handle fields) {
    return steal(PyObject_Call(s.captured_model, s.empty_tuple, fields.ptr()));
}

py::object stream_record(const State &s, PyObject *name, PyObject *text) {
    const StreamRecordLayout &layout = s.stream_layout;
    if (!layout.direct) {
        py::object fields = steal(PyDict_New());
        if (PyDict_SetItem(fields.ptr(), s.n.type, s.n.stream) < 0 ||
            PyDict_SetItem(fields.ptr(), s.n.name, name) < 0 || PyDict_SetItem(fields.ptr(), s.n.text, text) < 0)
            throw py::error_already_set();
        return validated_record(s, fields);
    }
    auto *type = reinterpret_cast<PyTypeObject *>(s.captured_model);
    py::object record = steal(type->tp_new(type, s.empty_tuple, nullptr));
    for (const auto &[field, default_value] : layout.fields) {
        PyObject *value = field == s.n.name ? name : field == s.n.text ? text : default_value;
        if (PyObject_GenericSetAttr(record.ptr(), field, value) < 0) throw py::error_already_set();
    }
    py::object fields_set = steal(PySet_New(layout.fields_set));
    PyObject *slot_values[] = {fields_set.ptr(), Py_None, Py_None};
    for (int i = 0; i < 3; ++i) {
        PyObject *descr = layout.slots[i];
        if (Py_TYPE(descr)->tp_descr_set(descr, record.ptr(), slot_values[i]) < 0)
            throw py::error_already_set();
    }
    // Left out of the cyclic collector while its context is open (see
    // track_records): the collector's full passes would otherwise walk every
    // record of a long capture again and again.
    PyObject_GC_UnTrack(fields_set.ptr());
    PyObject_GC_UnTrack(record.ptr());
    return record;
}

// A fresh stream record refers only to texts, booleans and None, but its
// fields can be assigned later (the replay does, and so may its owner), and a
// record whose metadata refers back to it must be freed as a validated one
// is: every record built untracked is handed back to the collector when a
// context of its manager closes.
void track_records(const State &s, py::handle pending) {
    auto *model = reinterpret_cast<PyTypeObject *>(s.captured_model);
    for (py::handle record : pending) {
        if (Py_TYPE(record.ptr()) != model) continue;
        if (s.stream_layout.direct) {
            PyObject *descr = s.stream_layout.slots[0];
            py::object fields_set = steal(Py_TYPE(descr)->tp_descr_get(descr, record.ptr(), s.captured_model));
            if (PyObject_IS_GC(fields_set.ptr()) && !PyObject_GC_IsTracked(fields_set.ptr()))
                PyObject_GC_Track(fields_set.ptr());
        }
        if (!PyObject_GC_IsTracked(record.ptr())) PyObject_GC_Track(record.ptr());
    }
    if (PyList_SetSlice(pending.ptr(), 0, PY_SSIZE_T_MAX, nullptr) < 0) throw py::error_already_set();
}

// Building records directly is what model_construct does; it equals
// validation only for a plain model: no post-init hook or private
// attributes, no extra fields kept, object.__new__ as constructor.
StreamRecordLayout learn_stream_record_layout(const State &s) {
    StreamRecordLayout layout;
    py::object model = borrow(s.captured_model);
    py::object config = model.attr("model_config");
    auto *type = reinterpret_cast<PyTypeObject *>(s.captured_model);
    bool plain = model.attr("__pydantic_post_init__").is_none() &&
                 !truthy(model.attr("__pydantic_root_model__")) &&
                 !config.attr("get")("extra").equal(py::str("allow")) &&
                 type->tp_new == PyBaseObject_Type.tp_new && !PyType_HasFeature(type, Py_TPFLAGS_IS_ABSTRACT);
    PyObject *slot_names[] = {s.n.dunder_pydantic_fields_set, s.n.dunder_pydantic_extra, s.n.dunder_pydantic_private};
    for (int i = 0; i < 3; ++i) {
        PyObject *descr = _PyType_Lookup(type, slot_names[i]);
        if (!descr || !Py_TYPE(descr)->tp_descr_set) {
            plain = false;
            break;
        }
        layout.slots[i] = keep(descr);
    }
    py::dict fields;
    fields[s.n.type] = borrow(s.n.stream);
    fields[s.n.name] = borrow(s.n.stdout_);
    fields[s.n.text] = py::str("");
    py::object sample = validated_record(s, fields);
    for (auto item : py::reinterpret_borrow<py::dict>(get(sample, s.n.dunder_dict))) {
        // Our own interned copy of each field name, so that name and text
        // are recognised by identity.
        PyObject *field = intern(py::str(item.first).cast<std::string>().c_str());
        // A field that is a data descriptor of the class would not land in
        // the instance's attributes when set.
        PyObject *descr = _PyType_Lookup(type, field);
        if (descr && Py_TYPE(descr)->tp_descr_set) plain = false;
        layout.fields.emplace_back(field, keep(item.second));
    }
    layout.fields_set = PyFrozenSet_New(get(sample, s.n.dunder_pydantic_fields_set).ptr());
    if (!layout.fields_set) throw py::error_already_set();
    layout.direct = plain;
    return layout;
}

}  // namespace tarvel::capture
