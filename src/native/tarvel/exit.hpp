// Threads the interpreter ends at exit.
//
// CPython before 3.14 ends a daemon thread that asks for the interpreter
// after finalisation began by unwinding the thread's stack (pthread_exit, a
// forced unwind in C++).  Every object a C++ frame frees on the way down is
// freed without the interpreter's lock while the interpreter is taken apart,
// and a handler that calls back into the interpreter meets a second unwind.
// A thread ended inside a call into the interpreter therefore stays where it
// is, with every object it holds untouched, until the process ends (as
// CPython 3.14 does with such threads itself).
#pragma once

#include "tarvel/capi.hpp"

#include <cxxabi.h>
#include <unistd.h>

namespace tarvel {

// Whether this thread is being unwound by the interpreter's end: it runs
// without the interpreter's lock, which every other path into our
// destructors holds.  A destructor that finds so leaves what it owns alone
// (the process is ending and nothing is missed) instead of calling in.
inline bool ended_at_exit() { return !PyGILState_Check(); }

[[noreturn]] inline void park_until_exit() {
    for (;;) pause();
}

// `call()`, one call into the interpreter answering a new reference (null
// with an error set): a thread ended inside it stays there.  Whatever the
// call uses is owned outside it, so that nothing is freed on the way out.
template <typename Call>
py::object parked(Call &&call) {
    PyObject *result;
    try {
        result = call();
    } catch (abi::__forced_unwind &) {
        park_until_exit();
    }
    return steal(result);
}

}  // namespace tarvel
