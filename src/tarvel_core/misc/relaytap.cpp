// The notebook kernel's end of the loopback display channel: a thread that
// receives what kernel hosts in worker processes publish and shows their
// displays in this process, through the notebook shell's display publisher
// or, without a kernel shell, as text on this process's standard streams.
//
// The channel carries the Jupyter wire format: the first frame is the topic,
// the last one the message content as JSON text.
#include "tarvel/pyhelpers.hpp"

namespace py = pybind11;

namespace {

// How long one wait for a message lasts before the stop request is looked
// at again: the longest an owner's join() waits after stop() on an idle
// channel.
constexpr int kStopPollMs = 100;

constexpr const char *kLoopback = "tcp://127.0.0.1";
constexpr const char *kDisplayTopic = "display_data";
constexpr const char *kStdoutMime = "application/vnd.jupyter.stdout";
constexpr const char *kStderrMime = "application/vnd.jupyter.stderr";

struct Globals {
    py::dict ns;
    py::object operator[](const char *name) const { return ns[name]; }
};

// Write `text` to the stream that sys names `stream` at this moment, then
// flush it: a stream replaced since the last message is the one used.
void write_to(const Globals &g, const char *stream, py::handle text) {
    py::object sys = g["sys"];
    sys.attr(stream).attr("write")(text);
    sys.attr(stream).attr("flush")();
}

// One message off the wire, shown here.  Errors other than ZeroMQ's leave
// the thread: a channel that carries something unreadable is not relayed
// any further.
void relay(const Globals &g, py::handle self, const py::list &frames) {
    py::str topic = frames[0].attr("decode")("utf-8");
    if (!topic.equal(py::str(kDisplayTopic))) return;

    // The content is JSON: a literal parser would fail on true, false, null.
    py::str text = frames[frames.size() - 1].attr("decode")("utf-8");
    py::object content = g["json"].attr("loads")(text);
    if (!PyDict_Check(content.ptr()))
        throw py::type_error(std::string("display content must be a dict, not ") +
                             Py_TYPE(content.ptr())->tp_name);

    py::object shell = self.attr("_ipython_shell");
    if (!shell.is_none() && py::isinstance(shell, g["ZMQInteractiveShell"])) {
        // Looked up per message: while output capture runs here, `publish`
        // is its recording replacement and must see the relayed display too.
        shell.attr("display_pub").attr("publish")(**py::reinterpret_borrow<py::dict>(content));
        return;
    }
    py::object data = content[py::str("data")];
    if (data.contains(kStdoutMime))
        write_to(g, "stdout", data[py::str(kStdoutMime)]);
    else if (data.contains(kStderrMime))
        write_to(g, "stderr", data[py::str(kStderrMime)]);
}

}  // namespace

PYBIND11_MODULE(relaytap, m) {
    // Docstrings read as written, without pybind11's signature line.
    py::options options;
    options.disable_function_signatures();
    tarvel::warn_on_interpreter_mismatch("tarvel_core.misc.relaytap");
    tarvel::import_module_into(m, "ast");
    tarvel::import_module_into(m, "json");
    tarvel::import_module_into(m, "sys");
    tarvel::import_module_into(m, "threading");
    tarvel::import_module_into(m, "zmq");
    tarvel::import_into(m, "typing", {"Optional"});
    tarvel::import_into(m, "ipykernel.zmqshell", {"ZMQInteractiveShell"});
    tarvel::import_into(m, "IPython.core.interactiveshell", {"InteractiveShell"});

    const Globals g{m.attr("__dict__")};

    py::object cls = tarvel::new_class(
        m, "TarvelZMQDisplaySubscriber", py::make_tuple(g["threading"].attr("Thread")),
        "Thread relaying display messages of kernel hosts to this process's shell.");

    tarvel::def_method(
        cls, "__init__",
        [g, cls](py::object self, py::object ipython_shell) {
            tarvel::call_next_init(cls, self);
            self.attr("_ipython_shell") = ipython_shell;
            self.attr("_stop_event") = g["threading"].attr("Event")();
            py::object zmq = g["zmq"];
            // The socket keeps its context alive; nothing else refers to it.
            py::object ctx = zmq.attr("Context")();
            py::object socket = ctx.attr("socket")(zmq.attr("SUB"));
            self.attr("_display_sub_socket") = socket;
            self.attr("_display_sub_port") = socket.attr("bind_to_random_port")(kLoopback);
            socket.attr("setsockopt_string")(zmq.attr("SUBSCRIBE"), "");
        },
        py::arg("ipython_shell") = py::none());

    tarvel::def_property(cls, "port",
                         [](py::object self) { return self.attr("_display_sub_port"); });

    tarvel::def_method(cls, "stop",
                       [](py::object self) { self.attr("_stop_event").attr("set")(); });

    tarvel::def_method(cls, "stopped", [](py::object self) {
        return self.attr("_stop_event").attr("is_set")().cast<bool>() ||
               self.attr("_display_sub_port").is_none();
    });

    tarvel::def_method(cls, "run", [g](py::object self) {
        self.attr("_stop_event").attr("clear")();
        py::object zmq = g["zmq"];
        const long eterm = zmq.attr("ETERM").cast<long>();
        py::object socket = self.attr("_display_sub_socket");
        while (!self.attr("stopped")().cast<bool>()) {
            try {
                // A bounded wait instead of a bare blocking receive, so that
                // a stop request ends an idle thread without a further
                // message.  The poll and the receive release the GIL.
                if (!py::bool_(socket.attr("poll")(kStopPollMs))) continue;
                relay(g, self, socket.attr("recv_multipart")());
            } catch (py::error_already_set &e) {
                if (!e.matches(zmq.attr("ZMQError"))) throw;
                // The context was terminated: the channel is gone for good.
                if (e.value().attr("errno").cast<long>() == eterm) return;
            }
        }
    });
}
