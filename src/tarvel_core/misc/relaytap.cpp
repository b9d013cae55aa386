// The notebook kernel's end of the loopback display channel: a thread that
// receives what kernel hosts in worker processes publish and shows their
// displays in this process, through the notebook shell's display publisher
// or, without a kernel shell, as text on this process's standard streams.
//
// The channel carries the Jupyter wire format: the first frame is the topic,
// then the identities up to "<IDS|MSG>", the signature, and the header,
// parent header, metadata and content frames as JSON text.  The channel is
// encrypted for this subscriber alone, and only messages signed with the key
// it wrote for its port, and not seen before, are shown.
//
// A component run in a worker is announced here by the cell that submits it
// (see `_expect_run`): its displays are filed under that cell, whenever they
// arrive, and its result is delivered once the end of its run has come
// through, behind all of its output.
#include "tarvel/exit.hpp"  // first of all: it replaces Python's reference releases

#include "tarvel/pyhelpers.hpp"

#include "tarvel/capi.hpp"
#include "tarvel_core/misc/display_channel.hpp"
#include "tarvel_core/misc/display_key.hpp"

#include "tarvel/state.hpp"

#include <cxxabi.h>

#include <cerrno>

#include <chrono>
#include <deque>
#include <string>
#include <unordered_map>
#include <unordered_set>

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

// Signatures of the messages already shown, to drop one sent again; as
// many as jupyter_client's Session remembers.
constexpr std::size_t kSignatureHistory = 1 << 16;

// Senders whose messages are being counted, at most: a sender is forgotten
// at the end of its run, and one that never ends (a killed worker) gives way
// to newer ones beyond this many.
constexpr std::size_t kSenderHistory = 1 << 12;

// A flood of bad messages must not flood the log (and, through it, the
// notebook): each cause is told at once, then at most once per interval,
// with the number dropped meanwhile.
constexpr double kWarnIntervalSeconds = 10.0;

// A result waits for the end of its run while the channel keeps bringing
// messages; once nothing has arrived for this long, the end is taken as
// lost.
constexpr double kRunEndStallSeconds = 5.0;
constexpr double kRunEndPollSeconds = 0.25;

// The attribute names the operations use, interned once.  A name that is
// also a C or C++ keyword or macro takes a trailing underscore.
struct Names {
    tarvel::Name _display_key_file{"_display_key_file"};
    tarvel::Name _display_key_release{"_display_key_release"};
    tarvel::Name _display_session{"_display_session"};
    tarvel::Name _display_sub_port{"_display_sub_port"};
    tarvel::Name _display_sub_socket{"_display_sub_socket"};
    tarvel::Name _ipython_shell{"_ipython_shell"};
    tarvel::Name _received{"_received"};
    tarvel::Name _relay_hooked{"_relay_hooked"};
    tarvel::Name _relay_parent{"_relay_parent"};
    tarvel::Name _runs{"_runs"};
    tarvel::Name _stop_event{"_stop_event"};
    tarvel::Name add{"add"};
    tarvel::Name append{"append"};
    tarvel::Name bind_to_random_port{"bind_to_random_port"};
    tarvel::Name clear{"clear"};
    tarvel::Name close{"close"};
    tarvel::Name closed{"closed"};
    tarvel::Name compare_digest{"compare_digest"};
    tarvel::Name context{"context"};
    tarvel::Name Context{"Context"};
    tarvel::Name curve_secretkey{"curve_secretkey"};
    tarvel::Name curve_server{"curve_server"};
    tarvel::Name detach{"detach"};
    tarvel::Name display_pub{"display_pub"};
    tarvel::Name errno_{"errno"};
    tarvel::Name error{"error"};
    tarvel::Name ETERM{"ETERM"};
    tarvel::Name Event{"Event"};
    tarvel::Name finalize{"finalize"};
    tarvel::Name flush{"flush"};
    tarvel::Name ident{"ident"};
    tarvel::Name is_alive{"is_alive"};
    tarvel::Name is_set{"is_set"};
    tarvel::Name join{"join"};
    tarvel::Name linger{"linger"};
    tarvel::Name loads{"loads"};
    tarvel::Name maxmsgsize{"maxmsgsize"};
    tarvel::Name parent_header{"parent_header"};
    tarvel::Name poll{"poll"};
    tarvel::Name pop{"pop"};
    tarvel::Name pub_socket{"pub_socket"};
    tarvel::Name publish{"publish"};
    tarvel::Name rcvhwm{"rcvhwm"};
    tarvel::Name recv_multipart{"recv_multipart"};
    tarvel::Name ref{"ref"};
    tarvel::Name register_hook{"register_hook"};
    tarvel::Name send{"send"};
    tarvel::Name session{"session"};
    tarvel::Name set{"set"};
    tarvel::Name setdefault{"setdefault"};
    tarvel::Name setsockopt_string{"setsockopt_string"};
    tarvel::Name sign{"sign"};
    tarvel::Name socket{"socket"};
    tarvel::Name stderr_{"stderr"};
    tarvel::Name stdout_{"stdout"};
    tarvel::Name stop{"stop"};
    tarvel::Name stopped{"stopped"};
    tarvel::Name SUB{"SUB"};
    tarvel::Name SUBSCRIBE{"SUBSCRIBE"};
    tarvel::Name term{"term"};
    tarvel::Name wait{"wait"};
    tarvel::Name warning{"warning"};
    tarvel::Name write{"write"};
    tarvel::Name ZMQError{"ZMQError"};
};

// What the module keeps for the life of the process: the names it imported,
// looked up at every use as a Python module's globals are, the attribute
// names, interned, and the subscribers alive now, which the process's exit
// stops.
struct State {
    tarvel::ModuleNames ns;
    Names n;
    py::object live;    // weakref.WeakSet of subscribers
    py::object logger;  // where dropped messages and channel failures are told
};
PYBIND11_CONSTINIT tarvel::ModuleState<State> module_state;

const State &state() { return module_state.get(); }
const Names &names() { return state().n; }

// ------------------------------------------------------------ operations

void subscriber_init(py::object self, py::object ipython_shell);
py::object subscriber_port(py::object self);
void subscriber_stop(py::object self);
bool subscriber_stopped(py::object self);
void subscriber_run(py::object self);
void stop_all_at_exit();
void forget_subscribers_after_fork();
py::object expect_run(py::object port, py::object component_id);

State make_state(py::module_ &m);

// ------------------------------------------------------------- machinery

enum class Ending { kStopped, kTerminated, kFailed };

double monotonic() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Why a message was dropped; each cause is told on its own schedule.
enum Cause { kUnsigned, kWrongSignature, kRepeated, kUnshowable, kCauses };

constexpr const char *kCauseText[kCauses] = {
    "unsigned display messages", "display messages with a wrong signature",
    "display messages sent again", "display messages that could not be shown"};

// What one relaying loop keeps while it runs: the signatures already seen
// and how loudly it has complained.
struct Relay {
    std::unordered_set<std::string> seen;
    std::deque<std::string> seen_order;
    double told_at[kCauses] = {};
    bool told_ever[kCauses] = {};
    long untold[kCauses] = {};

    // Tells `text` (with `arg`, a %-argument, when given) for the first
    // drop of its cause in an interval; counts the others.
    void drop(Cause cause, const char *text, py::handle arg = py::handle()) {
        double now = monotonic();
        if (told_ever[cause] && now - told_at[cause] < kWarnIntervalSeconds) {
            ++untold[cause];
            return;
        }
        tell_untold(cause, now);
        told_ever[cause] = true;
        told_at[cause] = now;
        if (arg)
            state().logger.attr(names().warning)(text, arg);
        else
            state().logger.attr(names().warning)(text);
    }

    void tell_untold(int cause, double now) {
        if (untold[cause] == 0) return;
        state().logger.attr(names().warning)("dropped %d more %s in the last %.0f s", untold[cause],
                                       kCauseText[cause], now - told_at[cause]);
        untold[cause] = 0;
        told_at[cause] = now;
    }

    // Counts whose interval is over are told; at the end all of them.
    void tell_due(bool all) {
        double now = monotonic();
        for (int cause = 0; cause < kCauses; ++cause) {
            if (all || now - told_at[cause] >= kWarnIntervalSeconds) tell_untold(cause, now);
        }
    }

    // What each sender (a kernel host's session) got through so far.  A
    // session numbers every message it makes, from 0, in its message id; the
    // end of a run, the last message of its host, thus says how many the
    // host sent, and the difference is what the channel lost.
    std::unordered_map<std::string, long> received_from;
    std::deque<std::string> senders;

    void count(const std::string &sender) {
        auto [entry, added] = received_from.try_emplace(sender, 0);
        ++entry->second;
        if (!added) return;
        senders.push_back(sender);
        if (senders.size() > kSenderHistory) {
            received_from.erase(senders.front());
            senders.pop_front();
        }
    }

    // How many messages of `sender` never arrived, the last of which was
    // number `last`; the sender is forgotten.
    long lost(const std::string &sender, long last) {
        auto found = received_from.find(sender);
        long received = found == received_from.end() ? 0 : found->second;
        if (found != received_from.end()) {
            received_from.erase(found);
            for (auto at = senders.begin(); at != senders.end(); ++at) {
                if (*at == sender) {
                    senders.erase(at);
                    break;
                }
            }
        }
        return last + 1 - received;
    }

    // Whether `signature` was seen before; it is remembered either way.
    bool repeated(const std::string &signature) {
        if (!seen.insert(signature).second) return true;
        seen_order.push_back(signature);
        if (seen_order.size() > kSignatureHistory) {
            seen.erase(seen_order.front());
            seen_order.pop_front();
        }
        return false;
    }
};

Ending relay_until_stopped(py::handle self, Relay &relay);
void relay_one(py::handle self, Relay &relay, const py::list &frames);
void remove_key_file(py::handle path);
void release_channel(py::handle self, bool terminate_context);

State make_state(py::module_ &m) {
    State s;
    s.ns = tarvel::ModuleNames(m);
    s.live = s.ns["weakref"].attr("WeakSet")();
    s.logger = s.ns["logging"].attr("getLogger")(
        tarvel::format("%S.TarvelZMQDisplaySubscriber", s.ns["APP_NAME"].ptr()));
    return s;
}

void subscriber_init(py::object self, py::object ipython_shell) {
    const tarvel::ModuleNames &g = state().ns;
    tarvel::call_next_init(g["TarvelZMQDisplaySubscriber"], self);
    self.attr(names()._ipython_shell) = ipython_shell;
    self.attr(names()._stop_event) = g["threading"].attr(names().Event)();
    // Runs announced by the cells that submitted them, by component id: a
    // list of [parent header, end event] in the order of submission.
    self.attr(names()._runs) = py::dict();
    // Messages received so far: what a result waiting for its run's end
    // sees moving.
    self.attr(names()._received) = 0;
    // The parent header the display being relayed is filed under.
    self.attr(names()._relay_parent) = py::none();
    self.attr(names()._relay_hooked) = py::none();
    // Refused before anything is made.
    std::string folder = tarvel::display_key::prepare_folder();
    py::object zmq = g["zmq"];
    // The socket keeps its context alive; nothing else refers to it.
    py::object ctx = zmq.attr(names().Context)();
    py::object socket = ctx.attr(names().socket)(zmq.attr(names().SUB));
    self.attr(names()._display_sub_socket) = socket;
    self.attr(names()._display_key_file) = py::none();
    self.attr(names()._display_key_release) = py::none();
    tarvel::on_failure([&] {
        // A SUB socket sends nothing worth waiting for at its close.
        socket.attr(names().linger) = 0;
        socket.attr(names().maxmsgsize) = channel::kMaxMessageBytes;
        // ZeroMQ drops silently what arrives beyond a SUB socket's queue
        // bound: the queue holds whatever the relay has not caught up with.
        socket.attr(names().rcvhwm) = 0;
        tarvel::display_key::ServerKeys keys = tarvel::display_key::generate();
        socket.attr(names().curve_server) = true;
        socket.attr(names().curve_secretkey) = keys.secret_key;
        py::object port = socket.attr(names().bind_to_random_port)(channel::kLoopback);
        self.attr(names()._display_sub_port) = port;
        socket.attr(names().setsockopt_string)(zmq.attr(names().SUBSCRIBE), "");

        tarvel::display_key::write_file(folder, port.cast<long>(), keys);
        py::str key_path = tarvel::fs_text(keys.path);
        self.attr(names()._display_key_file) = key_path;
        // Also removed when a subscriber that never ran is dropped, or at
        // exit; called once, by whichever comes first.
        self.attr(names()._display_key_release) = g["weakref"].attr(names().finalize)(
            self, py::cpp_function(&remove_key_file), key_path);
        self.attr(names()._display_session) = tarvel::display_key::session(g["Session"], keys.key);
    }, [&] { release_channel(self, true); });
    state().live.attr(names().add)(self);
}

py::object subscriber_port(py::object self) { return self.attr(names()._display_sub_port); }

void subscriber_stop(py::object self) { self.attr(names()._stop_event).attr(names().set)(); }

bool subscriber_stopped(py::object self) {
    return tarvel::truthy(self.attr(names()._stop_event).attr(names().is_set)()) ||
           self.attr(names()._display_sub_port).is_none();
}

// Whatever ends the loop, the channel is released: the key file goes, then
// the socket and its context.
void subscriber_run(py::object self) {
    self.attr(names()._stop_event).attr(names().clear)();
    Ending ending = Ending::kStopped;
    Relay relay;
    // Each error is dealt with outside its handler (see tarvel::Failure).
    tarvel::Failure failed = tarvel::Failure::of([&] {
        ending = relay_until_stopped(self, relay);
        relay.tell_due(true);
    });
    if (failed) {
        if (!failed.value()) failed.rethrow();
        tarvel::Failure release_failed = tarvel::Failure::of([&] { release_channel(self, true); });
        if (release_failed) release_failed.discard_as_unraisable("releasing a display subscriber's channel");
        failed.rethrow();
    }
    // A terminated context means someone else is terminating it and waits
    // for this socket to close; the context is theirs to finish.
    release_channel(self, ending != Ending::kTerminated);
}

long zmq_errno(py::handle error) { return error.attr(names().errno_).cast<long>(); }

// The loop names each ZeroMQ error it meets on purpose: an interrupted or
// empty receive is tried again, a terminated context ends the loop quietly,
// anything else ends it with a log line.  A message that cannot be shown is
// told and skipped; it never ends relaying for every other worker.
Ending relay_until_stopped(py::handle self, Relay &relay) {
    const tarvel::ModuleNames &g = state().ns;
    py::object zmq = g["zmq"];
    // pyzmq reports the system's own numbers for the system's errors.
    const long eintr = EINTR;
    const long eagain = EAGAIN;
    const long eterm = zmq.attr(names().ETERM).cast<long>();
    py::object socket = self.attr(names()._display_sub_socket);
    long received = 0;
    while (!tarvel::truthy(self.attr(names().stopped)())) {
        py::list frames;
        bool idle = false;
        tarvel::Failure failed = tarvel::Failure::of([&] {
            // A bounded wait instead of a bare blocking receive, so that a
            // stop request ends an idle thread without a further message.
            // The poll and the receive release the GIL.
            idle = !tarvel::truthy(socket.attr(names().poll)(kStopPollMs));
            if (!idle) frames = socket.attr(names().recv_multipart)();
        });
        if (failed) {
            if (!failed.matches(zmq.attr(names().ZMQError))) failed.rethrow();
            long error = zmq_errno(failed.value());
            if (error == eintr || error == eagain) continue;
            if (error == eterm) return Ending::kTerminated;
            state().logger.attr(names().error)("display channel failed, relaying ends: %s",
                                               failed.value());
            return Ending::kFailed;
        }
        if (idle) {
            relay.tell_due(false);
            continue;
        }
        self.attr(names()._received) = ++received;
        relay_one(self, relay, frames);
    }
    return Ending::kStopped;
}

// A JSON frame that must hold an object.
py::dict json_object(py::handle frame, const char *what) {
    // JSON: a literal parser would fail on true, false, null.
    py::object parsed = state().ns["json"].attr(names().loads)(frame);
    if (!PyDict_Check(parsed.ptr()))
        tarvel::raise_must_be(std::string("display ").append(what).c_str(), "a dict", parsed);
    return py::reinterpret_steal<py::dict>(parsed.release());
}

// The text under `key` of a header, or "" when there is none.
std::string header_text(const py::dict &header, const char *key) {
    PyObject *value = PyDict_GetItemString(header.ptr(), key);
    if (value == nullptr || !PyUnicode_Check(value)) return std::string();
    Py_ssize_t size = 0;
    const char *text = PyUnicode_AsUTF8AndSize(value, &size);
    if (text == nullptr) throw py::error_already_set();
    return std::string(text, static_cast<std::size_t>(size));
}

// The sender of a message (its session) and the number its session gave it,
// read from the header: jupyter_client's sessions make message ids of the
// session, the process id and the message's number.  False for a header
// that says neither.
bool numbered(const py::dict &header, std::string &sender, long &number) {
    sender = header_text(header, "session");
    std::string id = header_text(header, "msg_id");
    if (sender.empty() || id.size() <= sender.size() + 1 || id.compare(0, sender.size(), sender) != 0 ||
        id[sender.size()] != '_')
        return false;
    std::size_t digits = id.rfind('_') + 1;
    if (digits == id.size() || id.size() - digits > 18) return false;
    number = 0;
    for (std::size_t at = digits; at < id.size(); ++at) {
        if (id[at] < '0' || id[at] > '9') return false;
        number = number * 10 + (id[at] - '0');
    }
    return true;
}

// The content of a message signed with this subscriber's key and not seen
// before, or None (told in the log) for one that is not.  The message is
// counted for its sender.
py::object signed_content(py::handle self, Relay &relay, const py::list &frames,
                          std::string &sender, long &number) {
    py::object delimiter = py::bytes(kDelimiter);
    std::size_t at = 0;
    while (at < frames.size() && !delimiter.equal(py::object(frames[at]))) ++at;
    if (static_cast<py::ssize_t>(frames.size() - at) < 1 + kSignedFrames) {
        relay.drop(kUnsigned, "dropped an unsigned display message");
        return py::none();
    }
    auto first = static_cast<py::ssize_t>(at);
    py::list signed_part = frames[py::slice(first + 2, first + 1 + kSignedFrames, 1)];
    py::object signature = frames[at + 1];
    py::object expected = self.attr(names()._display_session).attr(names().sign)(signed_part);
    if (!tarvel::truthy(state().ns["hmac"].attr(names().compare_digest)(signature, expected))) {
        if (py::len(signature) == 0)
            relay.drop(kUnsigned, "dropped an unsigned display message");
        else
            relay.drop(kWrongSignature, "dropped a display message with a wrong signature");
        return py::none();
    }
    // Only a verified signature is remembered: others cannot push the
    // genuine ones out of the history.
    if (relay.repeated(signature.cast<std::string>())) {
        relay.drop(kRepeated, "dropped a display message sent again");
        return py::none();
    }
    if (numbered(json_object(frames[at + 2], "header"), sender, number))
        relay.count(sender);
    else
        sender.clear();
    return json_object(frames[at + kSignedFrames], "content");
}

// Write `text` to the stream that sys names `stream` at this moment, then
// flush it: a stream replaced since the last message is the one used.
void write_to(py::handle stream, py::handle text) {
    py::object sys = state().ns["sys"];
    sys.attr(stream).attr(names().write)(text);
    sys.attr(stream).attr(names().flush)();
}

// The component a display's metadata names, or None.
py::object component_of(const py::dict &content) {
    PyObject *metadata = PyDict_GetItemString(content.ptr(), "metadata");
    if (metadata == nullptr || !PyDict_Check(metadata)) return py::none();
    PyObject *id = PyDict_GetItemString(metadata, channel::kComponentKey);
    if (id == nullptr || !PyUnicode_Check(id)) return py::none();
    return py::reinterpret_borrow<py::object>(id);
}

// The announced runs of `component_id` still waiting for their end, or None.
py::object runs_of(py::handle self, py::handle component_id) {
    if (component_id.is_none()) return py::none();
    py::dict runs = self.attr(names()._runs);
    PyObject *entries = PyDict_GetItemWithError(runs.ptr(), component_id.ptr());
    if (entries == nullptr) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return py::none();
    }
    return py::reinterpret_borrow<py::object>(entries);
}

// The display publisher's transform hook, on this thread only: a relayed
// display is filed under the cell that submitted its run, not under
// whichever cell runs when it arrives.
py::object file_under_submitting_cell(py::handle self) {
    py::object weak_self = py::module_::import("weakref").attr(names().ref)(self);
    return py::cpp_function(
        [weak_self](py::object msg) -> py::object {
            py::object subscriber = weak_self();
            if (subscriber.is_none()) return msg;
            py::object parent = subscriber.attr(names()._relay_parent);
            if (!parent.is_none()) msg[py::str("parent_header")] = parent;
            return msg;
        },
        py::name("_file_under_submitting_cell"));
}

// Stream text a run wrote goes to a notebook twice, as a kernel's own run
// sends it: the display tagged with the component, then the plain stream
// text, both under the cell that started the run (the worker writes no copy
// of its own).  The copy leaves on the kernel's IOPub socket, behind the
// display.
void send_plain_copy(py::handle display_pub, py::handle parent, const py::dict &content) {
    PyObject *data = PyDict_GetItemString(content.ptr(), "data");
    if (data == nullptr || !PyDict_Check(data)) return;
    const char *name = "stdout";
    PyObject *text = PyDict_GetItemString(data, channel::kStdoutMime);
    if (text == nullptr) {
        name = "stderr";
        text = PyDict_GetItemString(data, channel::kStderrMime);
    }
    if (text == nullptr || !PyUnicode_Check(text)) return;
    py::dict stream;
    stream["name"] = name;
    stream["text"] = py::handle(text);
    py::object header = parent.is_none() ? py::object(display_pub.attr(names().parent_header))
                                         : py::reinterpret_borrow<py::object>(parent);
    display_pub.attr(names().session).attr(names().send)(
        display_pub.attr(names().pub_socket), "stream", stream, py::arg("parent") = header,
        py::arg("ident") = py::bytes(std::string("stream.") + name));
}

void publish_filed(py::handle self, py::handle display_pub, const py::dict &content) {
    // The hook list is per thread, and so is its registration.
    if (py::object(self.attr(names()._relay_hooked)).ptr() != display_pub.ptr()) {
        display_pub.attr(names().register_hook)(file_under_submitting_cell(self));
        self.attr(names()._relay_hooked) = display_pub;
    }
    py::object parent = py::none();
    py::object entries = runs_of(self, component_of(content));
    if (!entries.is_none() && py::len(entries) > 0)
        parent = py::reinterpret_borrow<py::list>(entries)[0].cast<py::list>()[0];
    // Set for this one publish; a publish that fails takes it back too (a
    // thread ended by the interpreter's exit has no later publish to mind).
    self.attr(names()._relay_parent) = parent;
    // Looked up per message: while output capture runs here, `publish` is
    // its recording replacement and must see the relayed display too.
    tarvel::on_failure([&] { display_pub.attr(names().publish)(**content); },
                       [&] { self.attr(names()._relay_parent) = py::none(); });
    self.attr(names()._relay_parent) = py::none();
    send_plain_copy(display_pub, parent, content);
}

void show(py::handle self, const py::dict &content) {
    py::object shell = self.attr(names()._ipython_shell);
    if (!shell.is_none() && tarvel::is_instance(shell, state().ns["ZMQInteractiveShell"])) {
        publish_filed(self, shell.attr(names().display_pub), content);
        return;
    }
    py::object data = content[py::str("data")];
    if (tarvel::contains(data, py::str(channel::kStdoutMime)))
        write_to(names().stdout_, data[py::str(channel::kStdoutMime)]);
    else if (tarvel::contains(data, py::str(channel::kStderrMime)))
        write_to(names().stderr_, data[py::str(channel::kStderrMime)]);
}

// Everything the run of `component_id` sent has been shown: the oldest run
// of it still waiting ends.
void end_run(py::handle self, py::handle component_id) {
    py::object entries = runs_of(self, component_id);
    if (entries.is_none()) return;
    py::list list = py::reinterpret_borrow<py::list>(entries);
    if (py::len(list) > 0) {
        py::list entry = list.attr(names().pop)(0);
        entry[1].attr(names().set)();
    }
    if (py::len(list) == 0) self.attr(names()._runs).attr(names().pop)(component_id, py::none());
}

// Whatever a run's host sent that never arrived is told, naming the
// component; then the run has ended.
void account_for(py::handle self, Relay &relay, py::handle component_id, const std::string &sender,
                 long number) {
    if (!sender.empty()) {
        long lost = relay.lost(sender, number);
        if (lost > 0)
            state().logger.attr(names().warning)(
                "the output of component %r is incomplete: %d of the %d messages of its run "
                "never reached the display subscriber on port %s (a message over the "
                "channel's %d MiB limit is dropped, and the connection with it)",
                component_id, lost, number + 1, self.attr(names()._display_sub_port),
                channel::kMaxMessageBytes >> 20);
    }
    end_run(self, component_id);
}

// One message off the wire, shown here.  Only display messages are shown,
// and ends of runs taken note of; the kernel hosts' other IOPub traffic
// (status, execute results, streams) is only counted.
void relay_one(py::handle self, Relay &relay, const py::list &frames) {
    if (frames.size() == 0) return;
    py::object topic = frames[0];
    bool display = py::object(py::bytes(channel::kTopic)).equal(topic);
    bool run_end = !display && py::object(py::bytes(channel::kRunEndTopic)).equal(topic);
    std::string sender;
    long number = 0;
    tarvel::Failure failed = tarvel::Failure::of([&] {
        py::object content = signed_content(self, relay, frames, sender, number);
        if (content.is_none()) return;
        py::dict dict = py::reinterpret_borrow<py::dict>(content);
        if (display) {
            show(self, dict);
        } else if (run_end) {
            PyObject *id = PyDict_GetItemString(dict.ptr(), channel::kComponentKey);
            if (id != nullptr && PyUnicode_Check(id)) account_for(self, relay, id, sender, number);
        }
    });
    if (failed) {
        if (!failed.matches(PyExc_Exception)) failed.rethrow();
        relay.drop(kUnshowable, "dropped a display message that could not be shown: %r", failed.value());
    }
}

void remove_key_file(py::handle path) { tarvel::display_key::remove(tarvel::fs_bytes(path)); }

// Idempotent: the key file, the socket, and (unless someone else is
// terminating it) the socket's context.
void release_channel(py::handle self, bool terminate_context) {
    py::object release_key = py::getattr(self, names()._display_key_release, py::none());
    if (!release_key.is_none()) tarvel::call0(release_key);
    py::object socket = self.attr(names()._display_sub_socket);
    py::object ctx = socket.attr(names().context);
    if (!tarvel::truthy(socket.attr(names().closed)))
        socket.attr(names().close)(py::arg("linger") = 0);
    if (terminate_context && !tarvel::truthy(ctx.attr(names().closed))) ctx.attr(names().term)();
}

void forget_subscribers_after_fork() {
    for (py::handle subscriber : py::list(state().live)) {
        py::object release_key = py::getattr(subscriber, names()._display_key_release, py::none());
        if (!release_key.is_none()) release_key.attr(names().detach)();
    }
    state().live.attr(names().clear)();
}

// Every subscriber still alive is asked to stop; a running one is waited for
// (a bounded wait) and releases its channel as its loop ends, one never
// started releases it here.
void stop_all_at_exit() {
    for (py::handle subscriber : py::list(state().live)) {
        tarvel::Failure failed = tarvel::Failure::of([&] {
            subscriber.attr(names().stop)();
            if (subscriber.attr(names().ident).is_none())
                release_channel(subscriber, true);
            else
                subscriber.attr(names().join)(kExitJoinSeconds);
        });
        if (failed) failed.discard_as_unraisable("stopping a display subscriber at exit");
    }
}

// ------------------------------------------------------ announced runs

// The parent header under which the calling cell's displays go, or None
// outside a notebook kernel's shell.
py::object calling_cell(py::handle subscriber) {
    py::object shell = subscriber.attr(names()._ipython_shell);
    if (shell.is_none() || !tarvel::is_instance(shell, state().ns["ZMQInteractiveShell"]))
        return py::none();
    py::object header = shell.attr(names().display_pub).attr(names().parent_header);
    if (!PyDict_Check(header.ptr()) || PyDict_Size(header.ptr()) == 0) return py::none();
    return py::dict(header);
}

void withdraw(py::handle subscriber, py::handle component_id, py::handle entry) {
    py::object entries = runs_of(subscriber, component_id);
    if (entries.is_none()) return;
    py::list list = py::reinterpret_borrow<py::list>(entries);
    for (py::ssize_t i = 0; i < static_cast<py::ssize_t>(py::len(list)); ++i) {
        if (py::object(list[i]).ptr() == entry.ptr()) {
            list.attr(names().pop)(i);
            break;
        }
    }
    if (py::len(list) == 0)
        subscriber.attr(names()._runs).attr(names().pop)(component_id, py::none());
}

// Waits (on the pool's result-handler thread) until the run's end has been
// relayed.  The wait goes on while the channel brings messages, however long
// the backlog; it gives up once the subscriber has ended or nothing has
// arrived for a while, and says so.
bool wait_for_end(py::handle subscriber, py::handle component_id, py::handle entry) {
    py::object ended = py::reinterpret_borrow<py::list>(entry)[1];
    long seen = subscriber.attr(names()._received).cast<long>();
    double progress_at = monotonic();
    while (!tarvel::truthy(ended.attr(names().wait)(kRunEndPollSeconds))) {
        if (!tarvel::truthy(subscriber.attr(names().is_alive)())) break;
        long now_seen = subscriber.attr(names()._received).cast<long>();
        double now = monotonic();
        if (now_seen != seen) {
            seen = now_seen;
            progress_at = now;
        } else if (now - progress_at >= kRunEndStallSeconds) {
            break;
        }
    }
    if (tarvel::truthy(ended.attr(names().is_set)())) return true;
    withdraw(subscriber, component_id, entry);
    state().logger.attr(names().warning)(
        "the output of component %r may be incomplete: the end of its run never reached "
        "the display subscriber on port %s",
        component_id, subscriber.attr(names()._display_sub_port));
    return false;
}

py::object expect_run(py::object port, py::object component_id) {
    tarvel::require_int(port, "port");
    tarvel::require_str(component_id, "component_id");
    py::object subscriber = py::none();
    for (py::handle candidate : py::list(state().live)) {
        if (py::object(candidate.attr(names()._display_sub_port)).equal(port) &&
            !tarvel::truthy(candidate.attr(names().stopped)())) {
            subscriber = py::reinterpret_borrow<py::object>(candidate);
            break;
        }
    }
    if (subscriber.is_none()) return py::none();
    py::list entry;
    entry.append(calling_cell(subscriber));
    entry.append(state().ns["threading"].attr(names().Event)());
    py::dict runs = subscriber.attr(names()._runs);
    runs.attr(names().setdefault)(component_id, py::list()).attr(names().append)(entry);
    py::object wait = py::cpp_function(
        [subscriber, component_id, entry]() {
            return wait_for_end(subscriber, component_id, entry);
        },
        py::name("wait"));
    py::object cancel = py::cpp_function(
        [subscriber, component_id, entry]() { withdraw(subscriber, component_id, entry); },
        py::name("cancel"));
    return py::make_tuple(wait, cancel);
}

}  // namespace

PYBIND11_MODULE(relaytap, m) {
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
        m, "TarvelZMQDisplaySubscriber", py::make_tuple(state().ns["threading"].attr("Thread")),
        "Thread relaying display messages of kernel hosts to this process's shell.");
    tarvel::def_method(cls, "__init__", &subscriber_init, py::arg("ipython_shell") = py::none());
    tarvel::def_property(cls, "port", &subscriber_port);
    tarvel::def_method(cls, "stop", &subscriber_stop);
    tarvel::def_method(cls, "stopped", &subscriber_stopped);
    tarvel::def_method(cls, "run", &subscriber_run);
    tarvel::document(cls, {
        {"__init__", "Bind the subscriber's socket to a free port on 127.0.0.1; displays go to "
                     "ipython_shell, or to the running shell when None."},
        {"port", "The loopback port kernel hosts publish their displays to."},
        {"stop", "Ask the thread to stop and wait for it; the socket is closed."},
        {"stopped", "Whether a stop was asked."},
        {"run", "The thread's loop: receive display messages and republish them until "
                "stopped."},
    });
    m.attr("_expect_run") = tarvel::function(
        &expect_run, py::name("_expect_run"), py::scope(m), py::arg("port"), py::arg("component_id"),
        "Announce a component run whose output comes to the subscriber on `port` from the "
        "calling cell.\n\nReturns None when no running subscriber of this process holds "
        "the port, else (wait, cancel): wait() returns once the run's output has been "
        "shown (True) or taken as lost (False, with a warning); cancel() withdraws a run "
        "that was never submitted.");

    // A subscriber is an ordinary (non-daemon) thread, which the interpreter
    // joins before its atexit handlers run: one left running would keep the
    // process from ever exiting.  Hooks of this kind run before that join.
    state().ns["threading"].attr("_register_atexit")(
        py::cpp_function(&stop_all_at_exit, py::name("_stop_all_at_exit")));
    // A forked child (a pool worker) holds copies of its parent's
    // subscribers; their port, key file and thread stay the parent's.
    py::module_::import("os").attr("register_at_fork")(py::arg("after_in_child") = py::cpp_function(
        &forget_subscribers_after_fork, py::name("_forget_subscribers_after_fork")));
}
