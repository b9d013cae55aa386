// The notebook kernel's end of the loopback display channel: a thread that
// receives what kernel hosts in worker processes publish and shows their
// displays in this process, through the notebook shell's display publisher
// or, without a kernel shell, as text on this process's standard streams.
//
// The channel carries the Jupyter wire format: the first frame is the topic,
// then the identities up to "<IDS|MSG>", the signature, and the header,
// parent header, metadata and content frames as JSON text.  Only messages
// signed with the key this subscriber wrote for its port are shown: any
// local process can connect to a loopback port.
#include "tarvel/pyhelpers.hpp"

#include "tarvel/capi.hpp"
#include "tarvel/display_channel.hpp"
#include "tarvel/display_key.hpp"

#include "tarvel/state.hpp"

#include <cxxabi.h>

#include <cerrno>

#include <string>

namespace py = pybind11;
namespace channel = tarvel::display_channel;

namespace {

// How long one wait for a message lasts before the stop request is looked
// at again: the longest an owner's join() waits after stop() on an idle
// channel.
constexpr int kStopPollMs = 100;

// How long the process's exit waits for one running subscriber to end; it
// ends within one stop poll unless a relay is stuck in a caller's stream.
constexpr double kExitJoinSeconds = 5.0;

// The frames of a signed message after the delimiter: signature, header,
// parent header, metadata, content.
constexpr const char *kDelimiter = "<IDS|MSG>";
constexpr py::ssize_t kSignedFrames = 5;

// What the module keeps for the life of the process: the names it imported,
// looked up at every use as a Python module's globals are, and the
// subscribers alive now, which the process's exit stops.
struct ModuleState {
    tarvel::ModuleNames names;
    py::object live;    // weakref.WeakSet of subscribers
    py::object logger;  // where dropped messages and channel failures are told
};
PYBIND11_CONSTINIT tarvel::ModuleState<ModuleState> module_state;

const ModuleState &state() { return module_state.get(); }
const tarvel::ModuleNames &names() { return state().names; }

// ------------------------------------------------------------ operations

void subscriber_init(py::object self, py::object ipython_shell);
py::object subscriber_port(py::object self);
void subscriber_stop(py::object self);
bool subscriber_stopped(py::object self);
void subscriber_run(py::object self);
void stop_all_at_exit();
void forget_subscribers_after_fork();

ModuleState make_state(py::module_ &m);

}  // namespace

PYBIND11_MODULE(relaytap, m) {
    // Docstrings read as written, without pybind11's signature line.
    py::options options;
    options.disable_function_signatures();
    tarvel::warn_on_interpreter_mismatch("tarvel_core.misc.relaytap");
    tarvel::import_module_into(m, "ast");
    tarvel::import_module_into(m, "hmac");
    tarvel::import_module_into(m, "json");
    tarvel::import_module_into(m, "logging");
    tarvel::import_module_into(m, "sys");
    tarvel::import_module_into(m, "threading");
    tarvel::import_module_into(m, "weakref");
    tarvel::import_module_into(m, "zmq");
    tarvel::import_into(m, "typing", {"Optional"});
    tarvel::import_into(m, "ipykernel.zmqshell", {"ZMQInteractiveShell"});
    tarvel::import_into(m, "IPython.core.interactiveshell", {"InteractiveShell"});
    tarvel::import_into(m, "jupyter_client.session", {"Session"});
    tarvel::import_into(m, "tarvel_core.common.info", {"APP_NAME"});
    module_state.make([&m] { return make_state(m); });

    py::object cls = tarvel::new_class(
        m, "TarvelZMQDisplaySubscriber", py::make_tuple(names()["threading"].attr("Thread")),
        "Thread relaying display messages of kernel hosts to this process's shell.");
    tarvel::def_method(cls, "__init__", &subscriber_init, py::arg("ipython_shell") = py::none());
    tarvel::def_property(cls, "port", &subscriber_port);
    tarvel::def_method(cls, "stop", &subscriber_stop);
    tarvel::def_method(cls, "stopped", &subscriber_stopped);
    tarvel::def_method(cls, "run", &subscriber_run);

    // A subscriber is an ordinary (non-daemon) thread, which the interpreter
    // joins before its atexit handlers run: one left running would keep the
    // process from ever exiting.  Hooks of this kind run before that join.
    names()["threading"].attr("_register_atexit")(
        py::cpp_function(&stop_all_at_exit, py::name("_stop_all_at_exit")));
    // A forked child (a pool worker) holds copies of its parent's
    // subscribers; their port, key file and thread stay the parent's.
    py::module_::import("os").attr("register_at_fork")(py::arg("after_in_child") = py::cpp_function(
        &forget_subscribers_after_fork, py::name("_forget_subscribers_after_fork")));
}

namespace {

// ------------------------------------------------------------- machinery

enum class Ending { kStopped, kTerminated, kFailed };

Ending relay_until_stopped(py::handle self);
void relay(py::handle self, const py::list &frames);
void remove_key_file(const std::string &path);
void release_channel(py::handle self, bool terminate_context);

ModuleState make_state(py::module_ &m) {
    ModuleState s;
    s.names = tarvel::ModuleNames(m);
    s.live = s.names["weakref"].attr("WeakSet")();
    s.logger = s.names["logging"].attr("getLogger")(
        tarvel::format("%S.TarvelZMQDisplaySubscriber", s.names["APP_NAME"].ptr()));
    return s;
}

void subscriber_init(py::object self, py::object ipython_shell) {
    const tarvel::ModuleNames &g = names();
    tarvel::call_next_init(g["TarvelZMQDisplaySubscriber"], self);
    self.attr("_ipython_shell") = ipython_shell;
    self.attr("_stop_event") = g["threading"].attr("Event")();
    py::object zmq = g["zmq"];
    // The socket keeps its context alive; nothing else refers to it.
    py::object ctx = zmq.attr("Context")();
    py::object socket = ctx.attr("socket")(zmq.attr("SUB"));
    self.attr("_display_sub_socket") = socket;
    self.attr("_display_key_file") = py::none();
    self.attr("_display_key_release") = py::none();
    try {
        // A SUB socket sends nothing worth waiting for at its close.
        socket.attr("linger") = 0;
        py::object port = socket.attr("bind_to_random_port")(channel::kLoopback);
        self.attr("_display_sub_port") = port;
        socket.attr("setsockopt_string")(zmq.attr("SUBSCRIBE"), "");

        std::string key_file;
        py::bytes key = tarvel::display_key::create(port.cast<long>(), key_file);
        self.attr("_display_key_file") = py::str(key_file);
        // Also removed when a subscriber that never ran is dropped, or at
        // exit; called once, by whichever comes first.
        self.attr("_display_key_release") = g["weakref"].attr("finalize")(
            self, py::cpp_function(&remove_key_file), key_file);
        self.attr("_display_session") = tarvel::display_key::session(g["Session"], key);
    } catch (py::error_already_set &) {
        release_channel(self, true);
        throw;
    }
    state().live.attr("add")(self);
}

py::object subscriber_port(py::object self) { return self.attr("_display_sub_port"); }

void subscriber_stop(py::object self) { self.attr("_stop_event").attr("set")(); }

bool subscriber_stopped(py::object self) {
    return tarvel::truthy(self.attr("_stop_event").attr("is_set")()) ||
           self.attr("_display_sub_port").is_none();
}

// Whatever ends the loop, the channel is released: the key file goes, then
// the socket and its context.
void subscriber_run(py::object self) {
    self.attr("_stop_event").attr("clear")();
    Ending ending;
    try {
        ending = relay_until_stopped(self);
    } catch (abi::__forced_unwind &) {
        throw;
    } catch (py::error_already_set &) {
        try {
            release_channel(self, true);
        } catch (py::error_already_set &release_error) {
            release_error.discard_as_unraisable("releasing a display subscriber's channel");
        }
        throw;
    }
    // A terminated context means someone else is terminating it and waits
    // for this socket to close; the context is theirs to finish.
    release_channel(self, ending != Ending::kTerminated);
}

long zmq_errno(py::handle error) { return error.attr("errno").cast<long>(); }

// The loop names each ZeroMQ error it meets on purpose: an interrupted or
// empty receive is tried again, a terminated context ends the loop quietly,
// anything else ends it with a log line.  A message that cannot be shown is
// told and skipped; it never ends relaying for every other worker.
Ending relay_until_stopped(py::handle self) {
    const tarvel::ModuleNames &g = names();
    py::object zmq = g["zmq"];
    // pyzmq reports the system's own numbers for the system's errors.
    const long eintr = EINTR;
    const long eagain = EAGAIN;
    const long eterm = zmq.attr("ETERM").cast<long>();
    py::object socket = self.attr("_display_sub_socket");
    while (!tarvel::truthy(self.attr("stopped")())) {
        py::list frames;
        try {
            // A bounded wait instead of a bare blocking receive, so that a
            // stop request ends an idle thread without a further message.
            // The poll and the receive release the GIL.
            if (!tarvel::truthy(socket.attr("poll")(kStopPollMs))) continue;
            frames = socket.attr("recv_multipart")();
        } catch (py::error_already_set &e) {
            if (!e.matches(zmq.attr("ZMQError"))) throw;
            long error = zmq_errno(e.value());
            if (error == eintr || error == eagain) continue;
            if (error == eterm) return Ending::kTerminated;
            state().logger.attr("error")("display channel failed, relaying ends: %s", e.value());
            return Ending::kFailed;
        }
        relay(self, frames);
    }
    return Ending::kStopped;
}

// The content of a display message signed with this subscriber's key, or
// None (told in the log) for one that is not.
py::object signed_content(py::handle self, const py::list &frames) {
    py::object delimiter = py::bytes(kDelimiter);
    std::size_t at = 0;
    while (at < frames.size() && !delimiter.equal(py::object(frames[at]))) ++at;
    if (static_cast<py::ssize_t>(frames.size() - at) < 1 + kSignedFrames) {
        state().logger.attr("warning")("dropped an unsigned display message");
        return py::none();
    }
    auto first = static_cast<py::ssize_t>(at);
    py::list signed_part = frames[py::slice(first + 2, first + 1 + kSignedFrames, 1)];
    py::object signature = frames[at + 1];
    py::object expected = self.attr("_display_session").attr("sign")(signed_part);
    if (!tarvel::truthy(names()["hmac"].attr("compare_digest")(signature, expected))) {
        state().logger.attr("warning")(
            py::len(signature) == 0
                ? "dropped an unsigned display message"
                : "dropped a display message with a wrong signature");
        return py::none();
    }
    // The content is JSON: a literal parser would fail on true, false, null.
    py::object content = names()["json"].attr("loads")(frames[at + kSignedFrames]);
    if (!PyDict_Check(content.ptr())) {
        PyErr_Format(PyExc_TypeError, "display content must be a dict, not %s",
                     Py_TYPE(content.ptr())->tp_name);
        throw py::error_already_set();
    }
    return content;
}

// Write `text` to the stream that sys names `stream` at this moment, then
// flush it: a stream replaced since the last message is the one used.
void write_to(const char *stream, py::handle text) {
    py::object sys = names()["sys"];
    sys.attr(stream).attr("write")(text);
    sys.attr(stream).attr("flush")();
}

void show(py::handle self, const py::dict &content) {
    py::object shell = self.attr("_ipython_shell");
    if (!shell.is_none() && tarvel::is_instance(shell, names()["ZMQInteractiveShell"])) {
        // Looked up per message: while output capture runs here, `publish`
        // is its recording replacement and must see the relayed display too.
        shell.attr("display_pub").attr("publish")(**content);
        return;
    }
    py::object data = content[py::str("data")];
    if (tarvel::contains(data, py::str(channel::kStdoutMime)))
        write_to("stdout", data[py::str(channel::kStdoutMime)]);
    else if (tarvel::contains(data, py::str(channel::kStderrMime)))
        write_to("stderr", data[py::str(channel::kStderrMime)]);
}

// One message off the wire, shown here.  Only display messages are shown;
// the kernel hosts' other IOPub traffic (status, execute results, streams)
// is dropped unread.
void relay(py::handle self, const py::list &frames) {
    if (frames.size() == 0 || !py::object(py::bytes(channel::kTopic)).equal(py::object(frames[0])))
        return;
    try {
        py::object content = signed_content(self, frames);
        if (!content.is_none()) show(self, py::reinterpret_borrow<py::dict>(content));
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        state().logger.attr("warning")("dropped a display message that could not be shown: %r",
                                       e.value());
    }
}

void remove_key_file(const std::string &path) { tarvel::display_key::remove(path); }

// Idempotent: the key file, the socket, and (unless someone else is
// terminating it) the socket's context.
void release_channel(py::handle self, bool terminate_context) {
    py::object release_key = py::getattr(self, "_display_key_release", py::none());
    if (!release_key.is_none()) tarvel::call0(release_key);
    py::object socket = self.attr("_display_sub_socket");
    py::object ctx = socket.attr("context");
    if (!tarvel::truthy(socket.attr("closed"))) socket.attr("close")(py::arg("linger") = 0);
    if (terminate_context && !tarvel::truthy(ctx.attr("closed"))) ctx.attr("term")();
}

void forget_subscribers_after_fork() {
    for (py::handle subscriber : py::list(state().live)) {
        py::object release_key = py::getattr(subscriber, "_display_key_release", py::none());
        if (!release_key.is_none()) release_key.attr("detach")();
    }
    state().live.attr("clear")();
}

// Every subscriber still alive is asked to stop; a running one is waited for
// (a bounded wait) and releases its channel as its loop ends, one never
// started releases it here.
void stop_all_at_exit() {
    for (py::handle subscriber : py::list(state().live)) {
        try {
            subscriber.attr("stop")();
            if (subscriber.attr("ident").is_none())
                release_channel(subscriber, true);
            else
                subscriber.attr("join")(kExitJoinSeconds);
        } catch (py::error_already_set &e) {
            e.discard_as_unraisable("stopping a display subscriber at exit");
        }
    }
}

}  // namespace
