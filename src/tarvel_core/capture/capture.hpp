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

// The attribute names and texts the operations use, interned once.  A name
// that is also a C or C++ keyword or macro takes a trailing underscore.
struct Names {
    tarvel::Name dunder_dict{"__dict__"};
    tarvel::Name dunder_pydantic_extra{"__pydantic_extra__"};
    tarvel::Name dunder_pydantic_fields_set{"__pydantic_fields_set__"};
    tarvel::Name dunder_pydantic_private{"__pydantic_private__"};
    tarvel::Name _capture_manager{"_capture_manager"};
    tarvel::Name _clear_output_orig{"_clear_output_orig"};
    tarvel::Name _exc{"_exc"};
    tarvel::Name _held_output{"_held_output"};
    tarvel::Name _installed_on{"_installed_on"};
    tarvel::Name _ipython_shell{"_ipython_shell"};
    tarvel::Name _lock{"_lock"};
    tarvel::Name _logging_info_orig{"_logging_info_orig"};
    tarvel::Name _outputs{"_outputs"};
    tarvel::Name _outputs_list{"_outputs_list"};
    tarvel::Name _publish_orig{"_publish_orig"};
    tarvel::Name _send_to_front{"_send_to_front"};
    tarvel::Name _send_to_front_list{"_send_to_front_list"};
    tarvel::Name _stderr_write_orig{"_stderr_write_orig"};
    tarvel::Name _stdout_write_orig{"_stdout_write_orig"};
    tarvel::Name _untracked_records{"_untracked_records"};
    tarvel::Name _verbose_list{"_verbose_list"};
    tarvel::Name acquire{"acquire"};
    tarvel::Name append{"append"};
    tarvel::Name cancel{"cancel"};
    tarvel::Name clear_output{"clear_output"};  // also the type of its record
    tarvel::Name component_id{"component_id"};
    tarvel::Name daemon{"daemon"};
    tarvel::Name data{"data"};
    tarvel::Name display_data{"display_data"};
    tarvel::Name display_pub{"display_pub"};
    tarvel::Name events{"events"};
    tarvel::Name flush{"flush"};
    tarvel::Name get{"get"};
    tarvel::Name has_remaining_context{"has_remaining_context"};
    tarvel::Name info{"info"};
    tarvel::Name is_alive{"is_alive"};
    tarvel::Name is_unwrapped{"is_unwrapped"};
    tarvel::Name join{"join"};
    tarvel::Name logger{"logger"};
    tarvel::Name metadata{"metadata"};
    tarvel::Name model_copy{"model_copy"};
    tarvel::Name name{"name"};
    tarvel::Name None{"None"};
    tarvel::Name pop{"pop"};
    tarvel::Name pre_execute{"pre_execute"};
    tarvel::Name publish{"publish"};
    tarvel::Name register_{"register"};
    tarvel::Name release{"release"};
    tarvel::Name remove_context{"remove_context"};
    tarvel::Name start{"start"};
    tarvel::Name stderr_{"stderr"};
    tarvel::Name stdout_{"stdout"};
    tarvel::Name store_context{"store_context"};
    tarvel::Name stream{"stream"};
    tarvel::Name text{"text"};
    tarvel::Name transient{"transient"};
    tarvel::Name type{"type"};
    tarvel::Name unregister{"unregister"};
    tarvel::Name unwrap_methods{"unwrap_methods"};
    tarvel::Name update{"update"};
    tarvel::Name wait{"wait"};
    tarvel::Name wrap_methods{"wrap_methods"};
    tarvel::Name write{"write"};
    // Texts that are not names.
    tarvel::Name empty{""};
    tarvel::Name newline{"\n"};
    tarvel::Name mime_stdout{display_channel::kStdoutMime};
    tarvel::Name mime_stderr{display_channel::kStderrMime};
    // Keyword names of the forwarding calls; interned, so the same text
    // objects as the names above.
    tarvel::KwNames kw_publish{"data", "metadata", "transient", "update"};
    tarvel::KwNames kw_wait{"wait"};
    tarvel::KwNames kw_display{"transient", "update"};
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
    Names n;  // the attribute names and texts, interned
};

// The module's state; built by the module's initialisation.
const State &state();

// --- records (capture_records.cpp)

// What the fast path needs to know of the model class.
StreamRecordLayout learn_stream_record_layout(const State &s);

// A record validated by the model class, for values that come from outside.
py::object validated_record(const State &s, py::handle fields);

// A "stream" record of an exact text and one of the model's stream names,
// made outside the cyclic collector: the caller keeps it in `pending` until
// track_records hands it (and every other record there) back.
py::object stream_record(const State &s, PyObject *name, PyObject *text);
void track_records(const State &s, py::handle pending);

}  // namespace tarvel::capture
