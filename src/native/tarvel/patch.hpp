// Temporary patches with undo: an attribute set on an object for a while,
// and what stood there of the object's own before, so that lifting the patch
// gives the object back as it was (its own value again, or none of its own,
// so that the class attribute shows through once more).
#pragma once

#include "tarvel/capi.hpp"

#include <utility>
#include <vector>

namespace tarvel {

namespace py = pybind11;

// The value `target` holds of its own under `name` (in its instance
// dictionary), or a null object when it holds none or has no dictionary.
inline py::object own_attribute(py::handle target, py::handle name) {
    PyObject *own = PyObject_GenericGetDict(target.ptr(), nullptr);
    if (!own) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();  // no instance dictionary: nothing of its own
        return py::object();
    }
    py::object held = steal(own);
    if (!PyDict_Check(own)) return py::object();
    py::handle found = dict_find(held, name);
    return found ? borrow(found.ptr()) : py::object();
}

// One attribute of one object.
class Patch {
  public:
    // Remembers what the object holds of its own now, without changing it:
    // `lift` then puts that back over whatever was set in between.
    void note(py::handle target, py::handle name) {
        target_ = borrow(target.ptr());
        name_ = borrow(name.ptr());
        previous_ = own_attribute(target, name);
    }

    // Sets `value`, remembering what it replaces.
    void put(py::handle target, py::handle name, py::handle value) {
        note(target, name);
        if (PyObject_SetAttr(target.ptr(), name.ptr(), value.ptr()) < 0)
            throw py::error_already_set();
    }

    void put(py::handle target, const char *name, py::handle value) {
        put(target, steal(PyUnicode_InternFromString(name)), value);
    }
    void note(py::handle target, const char *name) {
        note(target, steal(PyUnicode_InternFromString(name)));
    }

    // Gives the object back its own value, or none of its own when it had
    // none (also when something else deleted it meanwhile).  Once only.
    void lift() {
        if (!target_) return;
        py::object target = std::exchange(target_, py::object());
        py::object previous = std::exchange(previous_, py::object());
        py::object now = own_attribute(target, name_);
        if (previous) {
            if (now.ptr() != previous.ptr() &&
                PyObject_SetAttr(target.ptr(), name_.ptr(), previous.ptr()) < 0)
                throw py::error_already_set();
        } else if (now && PyObject_DelAttr(target.ptr(), name_.ptr()) < 0) {
            throw py::error_already_set();
        }
    }

    bool active() const { return static_cast<bool>(target_); }
    const py::object &target() const { return target_; }
    const py::object &name() const { return name_; }

  private:
    py::object target_, name_, previous_;
};

// Several patches made as one step: when a later one fails, `undo` lifts the
// ones made before it, newest first.
class Patches {
  public:
    void put(py::handle target, py::handle name, py::handle value) {
        Patch patch;
        patch.put(target, name, value);
        done_.push_back(std::move(patch));
    }

    // Best effort: the exception that made the caller undo is the one it
    // must see, so errors here are dropped.
    void undo() {
        py::error_scope held;
        for (auto it = done_.rbegin(); it != done_.rend(); ++it) {
            try {
                it->lift();
            } catch (py::error_already_set &) {
                // dropped: fetched and released by the exception itself
            }
        }
        done_.clear();
    }

  private:
    std::vector<Patch> done_;
};

}  // namespace tarvel
