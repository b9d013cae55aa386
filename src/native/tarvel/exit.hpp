// Threads the interpreter ends at exit: the one way every module survives them.
//
// CPython before 3.14 ends a daemon thread that asks for the interpreter
// after finalisation began by unwinding the thread's stack (pthread_exit, a
// forced unwind in C++).  Every object a C++ frame frees on the way down is
// freed without the interpreter's lock while the main thread takes the
// interpreter apart, and a handler or destructor that calls back into the
// interpreter meets a second unwind, which ends the process (std::terminate).
// CPython 3.14 parks such threads itself, and there all of this compiles away.
//
// The tools, all but the pause asking the one reliable question, `thread_ending()`:
// - reference releases: every Py_DECREF / Py_XDECREF below this header,
//   pybind11's owners included, leaves the object alone on such a thread
//   (the process is ending, and what is not released is never missed);
// - `parked(call)`: a call into the interpreter whose thread, if ended there,
//   stays there until the process ends, so that nothing on its stack unwinds
//   (used where unwinding would call back in: a catch block, a destructor
//   that calls into the interpreter, an exception of pybind11 whose
//   destruction takes the interpreter's lock again);
// - `park_until_exit()`, what `parked` does, for a handler of the unwind;
// - `pause_released(pause)`, a pause with the interpreter let go, taken back
//   outside any destructor, so that such a thread unwinds from a plain call.
//
// Every translation unit includes this header first, ahead of Python's own
// headers and pybind11's, which is what lets its releases replace Python's;
// the shared headers refuse to build without it.
#pragma once

#ifdef Py_PYTHON_H
#error "tarvel/exit.hpp must be the first include of the unit: Python.h came before it, so its reference releases would not survive a thread ended at exit"
#endif

#include <Python.h>

#include <cxxabi.h>

#include <chrono>
#include <thread>

#define TARVEL_EXIT_HANDLING 1

#if PY_VERSION_HEX < 0x030E0000
// This interpreter ends daemon threads at exit by unwinding them.
#define TARVEL_EXIT_UNWINDS_THREADS 1
#include <atomic>
#include <unistd.h>
#endif

namespace tarvel {

#ifdef TARVEL_EXIT_UNWINDS_THREADS

namespace exit_detail {

// True from the module's load (see `watch_for_exit`) until the interpreter
// starts to finalise (its atexit callbacks run before it ends any thread).
// Only a shortcut for the releases, which run by the million: while it is
// set no thread can be one the interpreter is ending, and the release asks
// nothing more.  Once it is cleared, or in a module that never set it, each
// release asks the thread state.  Each module has its own copy.
inline std::atomic<bool> interpreter_running{false};

// The release as Python defines it.
inline void release(PyObject *op) { Py_DECREF(op); }

}  // namespace exit_detail

// Whether this thread holds the interpreter: the thread state that holds it
// (3.11) or that this thread has attached (3.12 and later) is this
// thread's.  PyGILState_Check() is no answer: once any subinterpreter has
// been created it answers 1 for good, on every thread.
inline bool holds_interpreter() {
#if PY_VERSION_HEX >= 0x030D0000
    PyThreadState *current = PyThreadState_GetUnchecked();
#else
    PyThreadState *current = _PyThreadState_UncheckedGet();
#endif
    return current && current->thread_id == PyThread_get_thread_ident();
}

// Whether the interpreter is ending this thread: it finalises, and this
// thread does not hold it (a thread it ends never gets it back).
inline bool thread_ending() {
#if PY_VERSION_HEX >= 0x030D0000
    bool finalizing = Py_IsFinalizing();
#else
    bool finalizing = _Py_IsFinalizing();
#endif
    return finalizing && !holds_interpreter();
}

// Called once by every module at load, under the interpreter's lock; see
// exit_detail::interpreter_running.  Defined in pyhelpers.cpp.
void watch_for_exit();

[[noreturn]] inline void park_until_exit() {
    for (;;) pause();
}

// `call()`, one call into the interpreter answering a new reference (null
// with an error set): a thread ended inside it stays there.  Whatever the
// call uses is owned outside it, so that nothing is freed on the way out.
template <typename Call>
auto parked(Call &&call) -> decltype(call()) {
    try {
        return call();
    } catch (abi::__forced_unwind &) {
        park_until_exit();
    }
}

namespace exit_detail {

[[gnu::noinline, gnu::cold]] inline void release_late(PyObject *op) {
    if (thread_ending()) return;
    release(op);
}

[[gnu::always_inline]] inline void release_checked(PyObject *op) {
    if (__builtin_expect(!interpreter_running.load(std::memory_order_acquire), 0)) {
        release_late(op);
        return;
    }
    release(op);
}

[[gnu::always_inline]] inline void release_checked_x(PyObject *op) {
    if (op) release_checked(op);
}

}  // namespace exit_detail

#else  // The interpreter parks the threads it ends: nothing to do.

constexpr bool thread_ending() { return false; }

inline void watch_for_exit() {}

template <typename Call>
auto parked(Call &&call) -> decltype(call()) {
    return call();
}

#endif

// A pause with the interpreter let go, taken back outside any destructor
// (pybind11's gil_scoped_release takes it back in its own): a thread that
// the interpreter ends at exit unwinds from where it takes it back, and an
// unwind out of a destructor ends the process.
inline void pause_released(std::chrono::milliseconds pause) {
    PyThreadState *saved = PyEval_SaveThread();
    std::this_thread::sleep_for(pause);
    PyEval_RestoreThread(saved);
}

}  // namespace tarvel

#ifdef TARVEL_EXIT_UNWINDS_THREADS
#undef Py_DECREF
#undef Py_XDECREF
#define Py_DECREF(op) ::tarvel::exit_detail::release_checked(_PyObject_CAST(op))
#define Py_XDECREF(op) ::tarvel::exit_detail::release_checked_x(_PyObject_CAST(op))
#endif
