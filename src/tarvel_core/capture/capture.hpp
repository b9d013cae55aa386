// What the two sources of the capture module share: the objects and names
// looked up once at import, and the records the replacements build.
#pragma once

#include "tarvel/capi.hpp"
#include "tarvel_core/misc/display_channel.hpp"
#include "tarvel/pyhelpers.hpp"
#include "tarvel/state.hpp"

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
    tarvel::Name s_outputs_list{"_outputs_list"};
    tarvel::Name s_send_to_front_list{"_send_to_front_list"};
    tarvel::Name s_verbose_list{"_verbose_list"};
    tarvel::Name s_installed_on{"_installed_on"};
    tarvel::Name s_untracked{"_untracked_records"};
    tarvel::Name s_metadata{"metadata"};
    tarvel::Name s_logger{"logger"};
    tarvel::Name s_info{"info"};
    tarvel::Name s_write{"write"};
    tarvel::Name s_publish{"publish"};
    tarvel::Name s_clear_output{"clear_output"};
    tarvel::Name s_logging_info_orig{"_logging_info_orig"};
    tarvel::Name s_stdout_write_orig{"_stdout_write_orig"};
    tarvel::Name s_stderr_write_orig{"_stderr_write_orig"};
    tarvel::Name s_publish_orig{"_publish_orig"};
    tarvel::Name s_clear_output_orig{"_clear_output_orig"};
    tarvel::Name s_ipython_shell{"_ipython_shell"};
    tarvel::Name s_display_pub{"display_pub"};
    tarvel::Name s_lock{"_lock"};
    tarvel::Name s_name{"name"};
    tarvel::Name s_text{"text"};
    tarvel::Name s_type{"type"};
    tarvel::Name s_data{"data"};
    tarvel::Name s_transient{"transient"};
    tarvel::Name s_update{"update"};
    tarvel::Name s_wait{"wait"};
    tarvel::Name s_dict{"__dict__"};
    tarvel::Name s_fields_set{"__pydantic_fields_set__"};
    tarvel::Name s_extra{"__pydantic_extra__"};
    tarvel::Name s_private{"__pydantic_private__"};
    tarvel::Name s_stdout{"stdout"};
    tarvel::Name s_stderr{"stderr"};
    tarvel::Name s_mime_stdout{display_channel::kStdoutMime};
    tarvel::Name s_mime_stderr{display_channel::kStderrMime};
    tarvel::Name s_stream{"stream"};
    tarvel::Name s_display_data{"display_data"};
    tarvel::Name s_clear_output_type = s_clear_output;  // the record type is the operation's name
    tarvel::Name s_component_id{"component_id"};
    tarvel::Name s_newline{"\n"};
    tarvel::Name s_events{"events"};
    tarvel::Name s_pre_execute{"pre_execute"};
    tarvel::Name s_register{"register"};
    tarvel::Name s_unregister{"unregister"};
    tarvel::Name s_get{"get"};
    tarvel::Name s_none_text{"None"};
    tarvel::Name s_held{"_held_output"};
    tarvel::Name s_daemon{"daemon"};
    tarvel::Name s_start{"start"};
    tarvel::Name s_cancel{"cancel"};
    tarvel::Name s_join{"join"};
    tarvel::Name s_is_alive{"is_alive"};
    tarvel::Name s_empty{""};
    // Interned, so the same text objects as the names above.
    tarvel::KwNames publish_kwnames{"data", "metadata", "transient", "update"};
    tarvel::KwNames wait_kwnames{"wait"};
    tarvel::KwNames display_kwnames{"transient", "update"};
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
