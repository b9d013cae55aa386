// Reference releases that a thread ended at interpreter exit cannot crash.
//
// CPython before 3.14 ends a daemon thread that asks for the interpreter
// after finalisation began by unwinding its stack (a forced unwind through
// our C++ frames).  Every owner on the way down releases its object without
// the interpreter's lock while the main thread takes the interpreter apart,
// and a release that frees the object then races finalisation.  This header
// comes before any other of Python's (the build includes it first in every
// translation unit), so each Py_DECREF / Py_XDECREF below it, pybind11's
// own included, leaves the object alone in exactly that case: the process
// is ending, and what is not released is never missed.
#pragma once

#include <Python.h>

namespace tarvel::refs {

// The release as Python defines it.
inline void release(PyObject *op) { Py_DECREF(op); }

#if PY_VERSION_HEX >= 0x030D0000
inline bool finalizing() { return Py_IsFinalizing(); }
#else
inline bool finalizing() { return _Py_IsFinalizing(); }
#endif

[[gnu::noinline, gnu::cold]] inline void release_late(PyObject *op) {
    if (!PyGILState_Check()) return;  // a thread the interpreter is ending
    release(op);
}

inline void release_checked(PyObject *op) {
    if (__builtin_expect(finalizing(), 0)) {
        release_late(op);
        return;
    }
    release(op);
}

inline void release_checked_x(PyObject *op) {
    if (op) release_checked(op);
}

}  // namespace tarvel::refs

#undef Py_DECREF
#undef Py_XDECREF
#define Py_DECREF(op) ::tarvel::refs::release_checked(_PyObject_CAST(op))
#define Py_XDECREF(op) ::tarvel::refs::release_checked_x(_PyObject_CAST(op))
