// What the two sources of the capture module share: the objects and names
// looked up once at import, and the records the replacements build.
#pragma once

#include "tarvel/capi.hpp"
#include "tarvel/pyhelpers.hpp"

#include <utility>
#include <vector>

namespace tarvel::capture {

namespace py = pybind11;

// Whether this thread holds the interpreter lock: the thread state that
// holds it (3.11) or that this thread has attached (3.12 and later) is this
// thread's.  No thread-local of our own: reading one from a loaded module
// costs a call on every write.
inline bool holds_interpreter_lock() {
#if PY_VERSION_HEX >= 0x030D0000
    PyThreadState *current = PyThreadState_GetUnchecked();
#else
    PyThreadState *current = _PyThreadState_UncheckedGet();
#endif
    return current && current->thread_id == PyThread_get_thread_ident();
}

// An owned reference for code that runs on whatever thread writes.  CPython
// ends a daemon thread at exit by unwinding it from inside the call that
// waits for the interpreter, without the interpreter's lock, while the main
// thread is tearing the interpreter down.  A reference held across a call on
// that path is then left alone, as CPython's own C code leaves its references,
// instead of being released into an interpreter that is going away.
class Ref : public py::object {
  public:
    Ref() = default;
    Ref(py::object &&o) noexcept : py::object(std::move(o)) {}
    Ref(const Ref &) = default;
    Ref(Ref &&) = default;
    Ref &operator=(const Ref &) = default;
    Ref &operator=(Ref &&) = default;
    ~Ref() {
        if (ptr() && !holds_interpreter_lock()) release();
    }
};

// How a "stream" record is laid out, learnt from a validated one, so that the
// records built on the fast path equal validated ones field for field.
struct StreamRecordLayout {
    // False when the model class is not plain enough for records to be built
    // directly; every record is then validated.
    bool direct = false;
    std::vector<std::pair<PyObject *, PyObject *>> fields;  // (name, default), in field order
    PyObject *fields_set = nullptr;                         // frozen __pydantic_fields_set__
    // Data descriptors of __pydantic_fields_set__, __pydantic_extra__ and
    // __pydantic_private__ on the model class.
    PyObject *slots[3] = {};
};

// Objects the replacements use on every call, looked up once at import.  Held
// for the life of the process (never released): a replacement can run on any
// thread up to and during the interpreter's shutdown.
struct State {
    PyObject *module_name;
    PyObject *captured_model;  // TarvelCapturedModel
    PyObject *text_io_wrapper;
    PyObject *out_stream;
    PyObject *zmq_shell;
    PyObject *get_ipython;
    PyObject *lock_type;
    PyObject *empty_tuple;
    PyObject *timer_type;   // threading.Timer
    double flush_interval;  // ipykernel's OutStream.flush_interval, in seconds
    StreamRecordLayout stream_layout;

    // Attribute names and texts.
    PyObject *s_outputs_list, *s_send_to_front_list, *s_verbose_list, *s_installed_on, *s_untracked;
    PyObject *s_metadata, *s_logger, *s_info, *s_write, *s_publish, *s_clear_output;
    PyObject *s_logging_info_orig, *s_stdout_write_orig, *s_stderr_write_orig;
    PyObject *s_publish_orig, *s_clear_output_orig, *s_ipython_shell, *s_display_pub, *s_lock;
    PyObject *s_name, *s_text, *s_type, *s_data, *s_transient, *s_update, *s_wait;
    PyObject *s_dict, *s_fields_set, *s_extra, *s_private;
    PyObject *s_stdout, *s_stderr, *s_mime_stdout, *s_mime_stderr;
    PyObject *s_stream, *s_display_data, *s_clear_output_type, *s_component_id, *s_newline;
    PyObject *s_events, *s_pre_execute, *s_register, *s_unregister, *s_get, *s_none_text;
    PyObject *s_held, *s_daemon, *s_start, *s_cancel, *s_join, *s_empty;
    PyObject *publish_kwnames;  // ("data", "metadata", "transient", "update")
    PyObject *wait_kwnames;     // ("wait",)
    PyObject *display_kwnames;  // ("transient", "update")

    // Parameter names of the replacements.
    PyObject *write_params[2];
    PyObject *publish_params[5];
    PyObject *clear_output_params[2];
    PyObject *logging_info_params[2];
};

// The module's state; built by the module's initialisation.
const State &state();

// --- records (capture_records.cpp)

// What the fast path needs to know of the model class.
StreamRecordLayout learn_stream_record_layout(const State &s);

// A record validated by the model class, for values that come from outside.
Ref validated_record(const State &s, py::handle fields);

// A "stream" record of an exact text and one of the model's stream names,
// made outside the cyclic collector: the caller keeps it in `pending` until
// track_records hands it (and every other record there) back.
Ref stream_record(const State &s, PyObject *name, PyObject *text);
void track_records(const State &s, py::handle pending);

}  // namespace tarvel::capture
