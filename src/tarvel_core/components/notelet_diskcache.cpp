// The disk cache of a notelet component.
//
// A component whose disk-cache switch is on keeps the results of its last
// successful run in a directory of two diskcache stores: the main store (the
// state under "status", identity, code and results) and, in the
// sub-directory "non_module_outputs", the outputs store with one entry per
// output variable.  The directory is written in line or by a writer process,
// read back by the component's result properties while it reads CACHED, and
// adopted by another component of the same id and code in a later session.
//
// Writers and clears exclude each other with lock records: an entry under
// the component id inside the store it guards, the same entry diskcache's
// own Lock recipe makes.  The record carries its holder (host, boot, process
// and the process's start time), so a record whose holder died (a writer
// killed outright) is recognised and taken away instead of blocking every
// later write and clear; and every wait here ends after a bound, with an
// error that says what it waited for.
#include "notelet_diskcache.hpp"

#include "tarvel/capi.hpp"
#include "tarvel/pyhelpers.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace tarvel::notelet {

namespace {

namespace fs = std::filesystem;
using namespace pybind11::literals;

constexpr const char *kOutputsDir = "non_module_outputs";

constexpr const char *kMessageLead =
    "Error: The cache can't be written to disk because there are non-serializable objects ";
constexpr const char *kMessageMiddle = " in the component '";
constexpr const char *kMessageTail = "'. Remove those objects from the component and try again.";

// Bounds of the waits, in seconds: module attributes read at every use, so a
// caller (or a test) can shorten them.  A join bound that runs out leaves the
// writer running and the component waiting for it; the others give up.
constexpr const char *kJoinTimeout = "_DISKCACHE_JOIN_TIMEOUT";
constexpr const char *kLockTimeout = "_DISKCACHE_LOCK_TIMEOUT";
constexpr const char *kStopTimeout = "_DISKCACHE_STOP_TIMEOUT";
constexpr double kJoinTimeoutDefault = 600.0;
constexpr double kLockTimeoutDefault = 120.0;
constexpr double kStopTimeoutDefault = 10.0;

// What the operations need from the module: its namespace (the names the
// component module imported, looked up at each use) and the multiprocessing
// module, which tells whether this process is a writer.
struct Env {
    ModuleNames names;
    py::object multiprocessing;
    py::object writer_disk;  // the Disk class the writer's stores use
    // Main stores an in-line write has open, by thread and directory, for
    // its writer to use instead of opening its own (opening a store costs
    // more than a small write).
    struct Lent {
        unsigned long thread;
        py::object directory, store;
    };
    std::shared_ptr<std::vector<Lent>> lent_stores = std::make_shared<std::vector<Lent>>();

    py::object operator[](const char *name) const { return names[name]; }

    py::object spoolmark(const char *member) const {
        return names["TarvelSpoolmark"].attr(member);
    }

    double seconds(const char *name) const {
        double value = PyFloat_AsDouble(names[name].ptr());
        if (value == -1.0 && PyErr_Occurred()) throw py::error_already_set();
        return std::max(value, 0.0);
    }
};
using EnvPtr = std::shared_ptr<const Env>;

[[noreturn]] void raise(PyObject *type, py::handle message) {
    PyErr_SetObject(type, message.ptr());
    throw py::error_already_set();
}

bool is_one_of(const py::error_already_set &e, std::initializer_list<py::handle> types) {
    for (py::handle type : types)
        if (e.matches(type)) return true;
    return false;
}

// ------------------------------------------------------------ the directory

py::object outputs_path(const Env &env, py::handle cache_dir) {
    return env["os"].attr("path").attr("join")(cache_dir, kOutputsDir);
}

bool is_dir(const Env &env, py::handle path) {
    return truthy(env["os"].attr("path").attr("isdir")(path));
}

// A store as readers open it: with whatever settings the directory holds.
py::object open_store(const Env &env, py::handle directory) {
    return env["diskcache"].attr("Cache")("directory"_a = directory);
}

// A store as the writer opens it.  The library's default policy evicts the
// oldest entries once a store passes a gigabyte, which would leave a
// directory reading CACHED without the keys written first; stores written
// here never evict, and so need no culling pass on every write either.  The
// settings stay with the directory; readers open it with their defaults.
py::object open_store_for_writing(const Env &env, py::handle directory) {
    return env["diskcache"].attr("Cache")("directory"_a = directory, "disk"_a = env.writer_disk,
                                          "eviction_policy"_a = "none", "cull_limit"_a = 0);
}

// Where a pickle goes while it is made: kept in memory while it may still
// fit in the entry's row (under the Disk's `min_file_size`), into the value
// file from the byte that makes it too large for the row on.
struct PickleSink {
    Py_ssize_t limit = 0;
    Py_ssize_t size = 0;
    std::string head;
    py::object file = py::none();
    py::object filename = py::none();
    std::function<void(PickleSink &)> open;

    void write(py::handle data) {
        Py_buffer view;
        if (PyObject_GetBuffer(data.ptr(), &view, PyBUF_SIMPLE) != 0) throw py::error_already_set();
        Py_ssize_t length = view.len;
        if (file.is_none() && size + length < limit) {
            head.append(static_cast<const char *>(view.buf), static_cast<size_t>(length));
            PyBuffer_Release(&view);
            size += length;
            return;
        }
        PyBuffer_Release(&view);
        if (file.is_none()) {
            open(*this);
            if (!head.empty()) file.attr("write")(py::bytes(head));
            std::string().swap(head);
        }
        // The pickler's own chunk: large buffers reach the file uncopied.
        file.attr("write")(data);
        size += length;
    }
};

// The sink of the store under way on this thread: the file the pickler
// writes to is shared, and a thread may store while another one's pickler
// waits on its value file (a pickle made while another is being stored
// has a sink of its own).
thread_local PickleSink *current_sink = nullptr;

// The names the writer's Disk uses, looked up once; `writer` is the file the
// pickler writes to, which hands each chunk to the current sink.
struct StoreTools {
    py::object store, pickler, mode_pickle, binary, makedirs, split, open, writer;
};

py::object store_pickled(StoreTools &tools, py::object self, py::object value, py::object key) {
    static PyObject *const kMinFileSize = intern("min_file_size");
    static PyObject *const kProtocol = intern("pickle_protocol");
    static PyObject *const kDump = intern("dump");
    PickleSink sink;
    sink.limit = get(self, kMinFileSize).cast<Py_ssize_t>();
    sink.open = [&](PickleSink &into) {
        py::tuple names = self.attr("filename")(key, value);
        py::object directory = py::tuple(tools.split(names[1]))[0];
        // As the library does: another store may remove the sub-directory
        // between its creation and the file's.
        for (int attempt = 1;; ++attempt) {
            tools.makedirs(directory, "exist_ok"_a = true);
            try {
                into.file = tools.open(names[1], "xb");
                break;
            } catch (py::error_already_set &e) {
                if (!e.matches(PyExc_FileNotFoundError) || attempt == 10) throw;
            }
        }
        into.filename = names[0];
    };
    struct Current {
        PickleSink *outer = current_sink;
        explicit Current(PickleSink *sink) { current_sink = sink; }
        ~Current() { current_sink = outer; }
    };
    try {
        {
            Current current(&sink);
            py::object protocol = get(self, kProtocol);
            PyObject *args[] = {tools.writer.ptr(), protocol.ptr()};
            py::object pickler = steal(PyObject_Vectorcall(tools.pickler.ptr(), args, 2, nullptr));
            steal(PyObject_CallMethodOneArg(pickler.ptr(), kDump, value.ptr()));
        }
        if (!sink.file.is_none()) sink.file.attr("close")();
    } catch (py::error_already_set &) {
        if (!sink.file.is_none()) {
            try {
                sink.file.attr("close")();
                self.attr("remove")(sink.filename);
            } catch (py::error_already_set &cleanup) {
                cleanup.discard_as_unraisable("removing a partly written value file");
            }
        }
        throw;
    }
    if (sink.file.is_none())
        return py::make_tuple(0, tools.mode_pickle, py::none(), tools.binary(py::bytes(sink.head)));
    return py::make_tuple(sink.size, tools.mode_pickle, sink.filename, py::none());
}

// The Disk of the writer's stores.  The library writes a large text or
// bytes value to its file by iterating the in-memory copy line by line,
// which for binary data means hundreds of thousands of small writes: this
// Disk hands the whole copy over as one chunk.  A value the library pickles
// goes to its value file while it is pickled (above).  The files and the
// stored entries are what the library's own Disk makes, so any reader
// opens them as usual.
py::object define_writer_disk(py::module_ &m) {
    py::object disk = m.attr("diskcache").attr("Disk");
    py::object io = py::module_::import("io");
    py::object bytes_io = io.attr("BytesIO");
    py::object string_io = io.attr("StringIO");
    py::object cls = new_class(m, "_TarvelWriterDisk", py::make_tuple(disk),
                               "Disk of the stores a component writes: values go to their "
                               "files as they are made.");
    def_method(
        cls, "_write",
        [disk, bytes_io, string_io](py::object self, py::object full_path, py::object iterator,
                                    py::object mode, py::object encoding) {
            // getvalue hands back the very bytes the stream was made from;
            // a view of the stream would first copy them.
            if (Py_IS_TYPE(iterator.ptr(), reinterpret_cast<PyTypeObject *>(bytes_io.ptr())) ||
                Py_IS_TYPE(iterator.ptr(), reinterpret_cast<PyTypeObject *>(string_io.ptr())))
                iterator = py::make_tuple(iterator.attr("getvalue")());
            return disk.attr("_write")(self, full_path, iterator, mode, encoding);
        },
        py::arg("full_path"), py::arg("iterator"), py::arg("mode"), py::arg("encoding") = py::none());
    py::object core = py::module_::import("diskcache.core");
    auto tools = std::make_shared<StoreTools>();
    tools->store = disk.attr("store");
    tools->pickler = core.attr("pickle").attr("Pickler");
    tools->mode_pickle = core.attr("MODE_PICKLE");
    tools->binary = core.attr("sqlite3").attr("Binary");
    tools->makedirs = py::module_::import("os").attr("makedirs");
    tools->split = py::module_::import("os").attr("path").attr("split");
    tools->open = io.attr("open");
    tools->writer = py::module_::import("types").attr("SimpleNamespace")(
        "write"_a = py::cpp_function([](py::handle data) {
            if (!current_sink) raise(PyExc_RuntimeError, py::str("no value is being stored"));
            current_sink->write(data);
        }));
    def_method(
        cls, "store",
        [tools](py::object self, py::object value, py::object read, py::object key) {
            // Text, bytes and numbers are not pickled (or only when tiny).
            PyTypeObject *type = Py_TYPE(value.ptr());
            if (truthy(read) || type == &PyUnicode_Type || type == &PyBytes_Type ||
                type == &PyLong_Type || type == &PyFloat_Type)
                return tools->store(self, value, read, "key"_a = key);
            return store_pickled(*tools, self, value, key);
        },
        py::arg("value"), py::arg("read"), py::arg("key") = core.attr("UNKNOWN"));
    return cls;
}

// The library checks a store's write-ahead log back into its database, and
// waits for both to reach the disk, whenever the last connection to the
// database closes: once while a store is opened (the connection it was set
// up with) and again when it is closed, per store and per operation, though
// an opening only rewrites the store's settings.  One more connection, read
// only, held across an operation keeps those closes from being the last;
// being read only, it leaves the log to be checked back by the library's
// own bound on the log's length.  Committed entries stay in the log, whole:
// a reader sees them as usual, and a crash loses no more than the library's
// setting of the synchronous mode lets it.  The store stays the library's,
// written through it alone.  Best effort: a database this connection
// cannot join is left to the library's own ways.
class LogKeeper {
public:
    LogKeeper(const Env &env, py::handle directory)
        : env_(env), file_(env["os"].attr("path").attr("join")(directory, "cache.db")) {
        join();
    }

    LogKeeper(const LogKeeper &) = delete;
    LogKeeper &operator=(const LogKeeper &) = delete;

    // Only a database that is there is joined (connecting would create an
    // empty one); called again once the store has created it.
    void join() {
        if (!connection_.is_none()) return;
        if (!truthy(env_["os"].attr("path").attr("isfile")(file_))) return;
        py::object sqlite3 = env_["sqlite3"];
        try {
            py::object uri = format("file:%S?mode=ro", env_["urllib_parse"].attr("quote")(file_).ptr());
            py::object connection =
                sqlite3.attr("connect")(uri, "isolation_level"_a = py::none(), "uri"_a = true);
            connection_ = connection;
            // A connection takes part in the log from its first read on.
            connection.attr("execute")("SELECT count(*) FROM sqlite_master").attr("fetchall")();
        } catch (py::error_already_set &e) {
            if (!e.matches(sqlite3.attr("Error"))) throw;
            leave();
        }
    }

    // Close the connection.
    void leave() {
        py::object connection = std::move(connection_);
        connection_ = py::none();
        if (connection.is_none()) return;
        try {
            connection.attr("close")();
        } catch (py::error_already_set &e) {
            if (!e.matches(env_["sqlite3"].attr("Error"))) throw;
        }
    }

    ~LogKeeper() {
        // Without the interpreter (a thread unwound at exit) the process ends
        // and the database goes with it.
        if (!PyGILState_Check()) {
            connection_.release();
            file_.release();
            return;
        }
        if (connection_.is_none()) return;
        py::error_scope keep_pending;
        try {
            leave();
        } catch (py::error_already_set &e) {
            e.discard_as_unraisable("closing a disk-cache connection");
        }
    }

private:
    const Env &env_;
    py::object file_;
    py::object connection_ = py::none();
};

// `body(store)` with `store` opened by `open` on `directory`, closed after,
// and the write-ahead log checked back once, at the end.
template <typename Open, typename F>
void with_store(const Env &env, py::handle directory, Open &&open, F &&body) {
    LogKeeper keeper(env, directory);
    py::object store = open();
    keeper.join();
    closing(store, std::forward<F>(body));
    keeper.leave();
}

// `with cm: body()`.  An error of the body is handed to __exit__ (a
// transaction rolls back) and goes on.
template <typename F>
void within(py::object cm, F &&body) {
    py::object exit = cm.attr("__exit__");
    cm.attr("__enter__")();
    try {
        body();
    } catch (py::error_already_set &e) {
        exit(e.type(), e.value(), e.trace());
        throw;
    }
    exit(py::none(), py::none(), py::none());
}

// ------------------------------------------------------------ lock records

std::string first_line(const char *path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

std::string host_name() {
    char buffer[HOST_NAME_MAX + 1] = {};
    if (gethostname(buffer, sizeof buffer - 1) != 0) return "";
    return buffer;
}

const std::string &boot_id() {
    static const std::string id = first_line("/proc/sys/kernel/random/boot_id");
    return id;
}

// The state letter and start time (clock ticks after boot) of a process, from
// /proc/<pid>/stat; the command name may hold blanks and parentheses, so the
// fields are counted from the last ')'.
struct ProcStat {
    bool found = false;
    char state = '?';
    std::string start;
};

ProcStat proc_stat(long pid) {
    ProcStat stat;
    std::string line = first_line(("/proc/" + std::to_string(pid) + "/stat").c_str());
    auto close = line.rfind(')');
    if (close == std::string::npos) return stat;
    std::istringstream fields(line.substr(close + 1));
    std::string field;
    // Field 3 is the state, field 22 the start time.
    for (int number = 3; number <= 22 && fields >> field; ++number) {
        if (number == 3) stat.state = field.empty() ? '?' : field[0];
        if (number == 22) {
            stat.start = field;
            stat.found = true;
        }
    }
    return stat;
}

constexpr const char *kHolderMark = "tarvel-holder";

// Who holds a record taken by this process: mark|host|boot|pid|start.
std::string holder_tag() {
    long pid = static_cast<long>(getpid());
    return std::string(kHolderMark) + "|" + host_name() + "|" + boot_id() + "|" +
           std::to_string(pid) + "|" + proc_stat(pid).start;
}

struct Holder {
    std::string host, boot, start;
    long pid = -1;
};

bool parse_holder(const std::string &tag, Holder &holder) {
    std::vector<std::string> parts;
    std::string::size_type from = 0;
    for (;;) {
        auto bar = tag.find('|', from);
        parts.push_back(tag.substr(from, bar == std::string::npos ? bar : bar - from));
        if (bar == std::string::npos) break;
        from = bar + 1;
    }
    if (parts.size() != 5 || parts[0] != kHolderMark) return false;
    holder.host = parts[1];
    holder.boot = parts[2];
    holder.start = parts[4];
    try {
        holder.pid = std::stol(parts[3]);
    } catch (const std::logic_error &) {  // not a number
        return false;
    }
    return holder.pid > 0;
}

// A holder is known dead when it ran on this host and the machine rebooted
// since, or its process is gone, a zombie, or a newer process with its pid.
// A holder on another host, or a record made by anyone else, cannot be
// judged and is waited for (within the bound).
bool holder_is_dead(const std::string &tag) {
    Holder holder;
    if (!parse_holder(tag, holder)) return false;
    if (holder.host != host_name()) return false;
    if (!holder.boot.empty() && !boot_id().empty() && holder.boot != boot_id()) return true;
    ProcStat stat = proc_stat(holder.pid);
    if (!stat.found) return true;
    if (stat.state == 'Z' || stat.state == 'X') return true;
    return stat.start != holder.start;
}

std::string describe_holder(const std::string &tag) {
    Holder holder;
    if (!parse_holder(tag, holder)) return "a holder this component cannot identify";
    return "process " + std::to_string(holder.pid) + " on host '" + holder.host + "'";
}

// One lock record: the entry `key` -> None of `store`, tagged with its
// holder.  Taken with the store's atomic `add`, as diskcache's Lock recipe
// does, but with a bounded wait that takes away records of dead holders.
class LockRecord {
public:
    LockRecord(py::object store, py::object key, py::object where)
        : store_(std::move(store)), key_(std::move(key)), where_(std::move(where)),
          tag_(py::str(holder_tag())) {}

    LockRecord(const LockRecord &) = delete;
    LockRecord &operator=(const LockRecord &) = delete;

    ~LockRecord() {
        // Only with the interpreter in hand: a thread ended at interpreter
        // exit unwinds without it, and its record dies with the process.
        if (!held_ || !PyGILState_Check()) return;
        py::error_scope keep_pending;
        try {
            release();
        } catch (py::error_already_set &e) {
            e.discard_as_unraisable("releasing a disk-cache lock record");
        }
    }

    void acquire(double timeout) {
        using clock = std::chrono::steady_clock;
        auto deadline = clock::now() + std::chrono::duration<double>(timeout);
        auto pause = std::chrono::milliseconds(1);
        std::string last_holder;
        for (;;) {
            if (truthy(store_.attr("add")(key_, py::none(), "tag"_a = tag_, "retry"_a = true))) {
                held_ = true;
                return;
            }
            if (take_away_dead_record(last_holder)) continue;
            if (clock::now() >= deadline) {
                raise(PyExc_TimeoutError,
                      format("the disk cache '%S' stayed locked by %s for %d seconds", where_.ptr(),
                             describe_holder(last_holder).c_str(), static_cast<int>(timeout)));
            }
            {
                py::gil_scoped_release idle;
                std::this_thread::sleep_for(pause);
            }
            if (PyErr_CheckSignals() < 0) throw py::error_already_set();
            pause = std::min(pause * 2, std::chrono::milliseconds(50));
        }
    }

    // Empty the store but keep this record in it, in one transaction, so no
    // other process sees the store unlocked in between.
    void clear_store() {
        within(store_.attr("transact")("retry"_a = true), [&] {
            store_.attr("clear")("retry"_a = true);
            store_.attr("add")(key_, py::none(), "tag"_a = tag_, "retry"_a = true);
        });
    }

    // Remove the record, provided it is still this holder's.
    void release() {
        held_ = false;
        within(store_.attr("transact")("retry"_a = true), [&] {
            if (tag_.equal(record_tag())) store_.attr("delete")(key_, "retry"_a = true);
        });
    }

private:
    // The tag of the record now in the store (None when there is none).
    py::object record_tag() {
        py::object entry = store_.attr("get")(key_, "default"_a = py::none(), "tag"_a = true,
                                              "retry"_a = true);
        return py::reinterpret_borrow<py::tuple>(entry)[1];
    }

    // The holder named by a record's tag, as text ("" when the tag is none
    // of ours to read).
    static std::string tag_text(py::handle tag) {
        if (!PyUnicode_Check(tag.ptr())) return "";
        Py_ssize_t size = 0;
        const char *text = PyUnicode_AsUTF8AndSize(tag.ptr(), &size);
        if (!text) {
            PyErr_Clear();  // not ours: it cannot be judged
            return "";
        }
        return std::string(text, static_cast<size_t>(size));
    }

    // Judged outside any transaction, so a live writer being waited for is
    // not slowed; a dead holder's record goes in a transaction that checks
    // it is still the same record.
    bool take_away_dead_record(std::string &holder) {
        py::object tag = record_tag();
        holder = tag_text(tag);
        if (holder.empty() || !holder_is_dead(holder)) return false;
        bool taken = false;
        within(store_.attr("transact")("retry"_a = true), [&] {
            if (!record_tag().equal(tag)) return;
            store_.attr("delete")(key_, "retry"_a = true);
            taken = true;
        });
        return taken;
    }

    py::object store_, key_, where_;
    py::str tag_;
    bool held_ = false;
};

// ------------------------------------------------------------ the component

py::str failure_message(py::handle self) {
    return format("%s%s%S%s", kMessageLead, kMessageMiddle, py::str(self.attr("_name")).ptr(),
                  kMessageTail);
}

py::str writer_name(py::handle self) {
    return format("TarvelComponentNotelet-%S-diskcache", py::str(self.attr("_id")).ptr());
}

// One standard-error item, replayed to the front end tagged with the
// component id (or written to standard error outside a kernel).
void show_message(const Env &env, py::handle self, py::handle message) {
    py::object item = env["TarvelCapturedModel"]("type"_a = "stream", "name"_a = "stderr",
                                                  "text"_a = message);
    py::list items;
    items.append(item);
    env["TarvelCapturedIO"]("outputs"_a = items).attr("show")("component_id"_a = self.attr("id"));
}

// The writer's copy of a component lives in the writer process, which must
// never empty or remove the directory it writes when that copy is dropped.
bool in_own_writer(const Env &env, py::handle self) {
    py::object name = env.multiprocessing.attr("current_process")().attr("name");
    return name.equal(writer_name(self));
}

// Take over the state the main store records: `_spoolmark` = its "status".
// Returns the stored failure message to show, or None.
py::object take_over_from(const Env &env, py::handle self, py::handle store,
                          py::handle default_status, bool with_message) {
    py::object message = py::none();
    py::object status = store.attr("get")("status", "default"_a = default_status);
    self.attr("_spoolmark") = status;
    if (with_message && status.equal(env.spoolmark("FAILED"))) {
        message = store.attr("get")("_error_msg", "default"_a = py::none());
        require_exact_value(message, &PyUnicode_Type, "the stored '_error_msg'", true);
    }
    return message;
}

py::object take_over_status(const Env &env, py::handle self, py::handle default_status,
                            bool with_message) {
    py::object message;
    py::object directory = self.attr("_diskcache_dir");
    with_store(env, directory, [&] { return open_store(env, directory); }, [&](py::object store) {
        message = take_over_from(env, self, store, default_status, with_message);
    });
    return message;
}

// A writer that ended without reaching its end left "status" UPDATING (its
// record, if any, is a dead holder's).  Under the main record an UPDATING
// store has no live writer, so it is recorded as the failed write it was.
void settle_interrupted_write(const Env &env, py::handle self, py::handle store,
                              py::handle directory) {
    py::object updating = env.spoolmark("UPDATING");
    if (!store.attr("get")("status", "default"_a = py::none()).equal(updating)) return;
    LockRecord record(py::reinterpret_borrow<py::object>(store), self.attr("_id"),
                      py::reinterpret_borrow<py::object>(directory));
    record.acquire(env.seconds(kLockTimeout));
    if (store.attr("get")("status", "default"_a = py::none()).equal(updating)) {
        record.clear_store();
        store.attr("set")("key"_a = "status", "value"_a = env.spoolmark("FAILED"));
    }
    record.release();
}

// After the writer process ended: settle an interrupted write, then take
// over the stored state, on one opening of the main store.
py::object settle_and_take_over(const Env &env, py::handle self, py::handle default_status,
                                bool with_message) {
    py::object directory = self.attr("_diskcache_dir");
    if (directory.is_none() || !is_dir(env, directory))
        return take_over_status(env, self, default_status, with_message);
    py::object message;
    auto open = [&] { return open_store_for_writing(env, directory); };
    with_store(env, directory, open, [&](py::object store) {
        settle_interrupted_write(env, self, store, directory);
        message = take_over_from(env, self, store, default_status, with_message);
    });
    return message;
}

// Wait for the writer process to end within `timeout`; false if it did not.
bool wait_for(py::handle process, double timeout) {
    process.attr("join")(timeout);
    return !truthy(process.attr("is_alive")());
}

// Interrupt the writer (SIGINT: its failure handling records FAILED), and
// kill it when it does not end within the stop bound.
void interrupt_and_reap(const Env &env, py::handle process) {
    if (!truthy(process.attr("is_alive")())) return;
    double bound = env.seconds(kStopTimeout);
    env["os"].attr("kill")(process.attr("pid"), env["signal"].attr("SIGINT"));
    if (wait_for(process, bound)) return;
    process.attr("kill")();
    if (wait_for(process, bound)) return;
    raise(PyExc_TimeoutError,
          format("the disk-cache writer '%S' (process %S) did not end within %d seconds of being "
                 "killed",
                 process.attr("name").ptr(), py::str(process.attr("pid")).ptr(),
                 static_cast<int>(bound)));
}

// Before a new write or a clear: a writer of this component still running
// would otherwise go on and could mark a newer state CACHED.
void stop_running_writer(const Env &env, py::handle self) {
    py::object process = self.attr("_diskcache_task");
    if (process.is_none()) return;
    interrupt_and_reap(env, process);
    process.attr("close")();
    self.attr("_diskcache_task") = py::none();
}

// ------------------------------------------------------------ the writer

// Steps of a write, all under the main store's record.  The outputs store is
// emptied first, so the directory never offers a variable this run did not
// have, and is filled in one transaction.
void write_results(const Env &env, py::handle self, py::handle store, py::handle cache_dir) {
    py::object set = store.attr("set");
    py::object pickle = env["pickle"];
    py::object pickle_error = pickle.attr("PickleError");
    py::object pickling_error = pickle.attr("PicklingError");

    // One transaction per key: a transaction held while a value is pickled
    // would hold off every other process's lock record, whose wait must
    // stay bounded.
    set("key"_a = "status", "value"_a = env.spoolmark("UPDATING"));
    set("key"_a = "identifier", "value"_a = self.attr("_id"));
    set("key"_a = "code", "value"_a = self.attr("_cell_code"));
    set("key"_a = "module_statements", "value"_a = self.attr("_module_statements"));
    try {
        set("key"_a = "last_output", "value"_a = self.attr("_last_output"));
    } catch (py::error_already_set &e) {
        if (!is_one_of(e, {pickle_error, pickling_error})) throw;
        set("key"_a = "last_output", "value"_a = py::none());
    }

    py::list unstorable;
    py::object outputs_dir = outputs_path(env, cache_dir);
    auto open = [&] { return open_store_for_writing(env, outputs_dir); };
    with_store(env, outputs_dir, open, [&](py::object outputs) {
        LockRecord record(outputs, self.attr("_id"), outputs_dir);
        record.acquire(env.seconds(kLockTimeout));
        // Emptied and filled in one transaction: an interrupted fill leaves
        // the store as it was, beside a main store that reads FAILED.
        within(outputs.attr("transact")("retry"_a = true), [&] {
            record.clear_store();
            py::object variables = self.attr("_non_module_outputs");
            if (variables.is_none()) return;
            py::object put = outputs.attr("set");
            py::object items = steal(PyObject_CallMethod(variables.ptr(), "items", nullptr));
            for (py::handle item : items) {
                py::tuple pair = py::reinterpret_borrow<py::object>(item);
                if (pair.size() != 2)
                    raise(PyExc_ValueError, py::str("an item of the outputs is not a pair"));
                // Positional: a call with keywords costs a dictionary per variable.
                PyObject *args[] = {PyTuple_GET_ITEM(pair.ptr(), 0),
                                    PyTuple_GET_ITEM(pair.ptr(), 1)};
                PyObject *done = PyObject_Vectorcall(put.ptr(), args, 2, nullptr);
                if (done) {
                    Py_DECREF(done);
                    continue;
                }
                py::error_already_set e;
                if (!is_one_of(e, {pickle_error, pickling_error})) throw e;
                unstorable.append(args[0]);
            }
        });
        record.release();
    });
    if (!unstorable.empty()) raise(PyExc_TypeError, failure_message(self));

    set("key"_a = "captured", "value"_a = self.attr("_captured"));
    set("key"_a = "outputs_summary", "value"_a = self.attr("_outputs_summary"));
    set("key"_a = "status", "value"_a = env.spoolmark("CACHED"));
}

// The main store lent to this thread for `directory`, or None.
py::object lent_store(const Env &env, py::handle directory) {
    const auto &lent = *env.lent_stores;
    unsigned long thread = PyThread_get_thread_ident();
    for (auto it = lent.rbegin(); it != lent.rend(); ++it)
        if (it->thread == thread && it->directory.equal(directory)) return it->store;
    return py::none();
}

// Lends `store` for `directory` to this thread while it lives.
class LentStore {
public:
    LentStore(const Env &env, py::handle directory, py::handle store)
        : lent_(*env.lent_stores), store_(store.ptr()) {
        lent_.push_back({PyThread_get_thread_ident(), py::reinterpret_borrow<py::object>(directory),
                         py::reinterpret_borrow<py::object>(store)});
    }
    LentStore(const LentStore &) = delete;
    LentStore &operator=(const LentStore &) = delete;
    ~LentStore() {
        // Other threads lend and return theirs in between: this entry is
        // found by its store.
        for (auto it = lent_.rbegin(); it != lent_.rend(); ++it) {
            if (it->store.ptr() != store_) continue;
            if (!PyGILState_Check()) {  // a thread unwound at exit: leave the references
                it->directory.release();
                it->store.release();
            }
            lent_.erase(std::next(it).base());
            return;
        }
    }

private:
    std::vector<Env::Lent> &lent_;
    PyObject *store_;
};

void write_to_disk(const Env &env, py::handle self, py::handle cache_dir) {
    auto write = [&](py::object store) {
        LockRecord record(store, self.attr("_id"), py::reinterpret_borrow<py::object>(cache_dir));
        record.acquire(env.seconds(kLockTimeout));
        try {
            write_results(env, self, store, cache_dir);
        } catch (py::error_already_set &e) {
            if (!is_one_of(e, {PyExc_Exception, PyExc_KeyboardInterrupt, PyExc_SystemExit})) throw;
            // The failure is recorded before the record is left, so no
            // clear can interleave with it.
            record.clear_store();
            store.attr("set")("key"_a = "status", "value"_a = env.spoolmark("FAILED"));
            if (e.matches(PyExc_TypeError))
                store.attr("set")("key"_a = "_error_msg", "value"_a = failure_message(self));
            throw;
        }
        record.release();
    };
    // A lent store is its lender's to close.
    py::object lent = lent_store(env, cache_dir);
    if (!lent.is_none()) return write(lent);
    with_store(env, cache_dir, [&] { return open_store_for_writing(env, cache_dir); }, write);
}

// A writer process that could not be started: the directory records why.
void record_failed_start(const Env &env, py::handle self, py::handle message) {
    py::object directory = self.attr("_diskcache_dir");
    auto open = [&] { return open_store_for_writing(env, directory); };
    with_store(env, directory, open, [&](py::object store) {
        LockRecord record(store, self.attr("_id"), directory);
        record.acquire(env.seconds(kLockTimeout));
        record.clear_store();
        store.attr("set")("key"_a = "status", "value"_a = env.spoolmark("FAILED"));
        store.attr("set")("key"_a = "_error_msg", "value"_a = message);
        record.release();
    });
}

// ------------------------------------------------------------ removal

bool is_store_file(const std::string &name) {
    return name == "cache.db" || name == "cache.db-wal" || name == "cache.db-shm" ||
           name == "cache.db-journal";
}

bool is_hex_pair(const std::string &name) {
    return name.size() == 2 && std::all_of(name.begin(), name.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

bool is_real_dir(const fs::directory_entry &entry) {
    std::error_code ec;
    return entry.symlink_status(ec).type() == fs::file_type::directory;
}

bool is_real_file(const fs::directory_entry &entry) {
    std::error_code ec;
    return entry.symlink_status(ec).type() == fs::file_type::regular;
}

// The value files of a store: <hex pair>/<hex pair>/<name>.val.
bool holds_only_values(const fs::path &dir, int depth) {
    std::error_code ec;
    for (const auto &entry : fs::directory_iterator(dir, ec)) {
        std::string name = entry.path().filename().string();
        if (depth < 2) {
            if (!is_real_dir(entry) || !is_hex_pair(name) || !holds_only_values(entry.path(), depth + 1))
                return false;
        } else if (!is_real_file(entry) || entry.path().extension() != ".val") {
            return false;
        }
    }
    return !ec;
}

bool belongs_to_stores(const fs::directory_entry &entry, bool top);

bool holds_only_stores(const fs::path &dir, bool top) {
    std::error_code ec;
    for (const auto &entry : fs::directory_iterator(dir, ec))
        if (!belongs_to_stores(entry, top)) return false;
    return !ec;
}

bool belongs_to_stores(const fs::directory_entry &entry, bool top) {
    std::string name = entry.path().filename().string();
    if (is_real_file(entry)) return is_store_file(name);
    if (!is_real_dir(entry)) return false;
    if (top && name == kOutputsDir) return holds_only_stores(entry.path(), false);
    return is_hex_pair(name) && holds_only_values(entry.path(), 1);
}

// Remove the directory when it holds nothing but the component's stores;
// otherwise remove only the stores' files and keep whatever else a caller
// keeps there.  Errors of removal are ignored.
void remove_directory(const Env &env, py::handle directory) {
    py::bytes encoded = env["os"].attr("fsencode")(directory);
    fs::path path(static_cast<std::string>(encoded));
    std::error_code ec;
    if (fs::symlink_status(path, ec).type() != fs::file_type::directory) return;
    if (holds_only_stores(path, true)) {
        env["shutil"].attr("rmtree")("path"_a = directory, "ignore_errors"_a = true);
        return;
    }
    std::vector<fs::path> ours;
    for (const auto &entry : fs::directory_iterator(path, ec))
        if (belongs_to_stores(entry, true)) ours.push_back(entry.path());
    for (const auto &p : ours) fs::remove_all(p, ec);
}

// ------------------------------------------------------------ operations

py::object clear_diskcache(const Env &env, py::object self, py::object rmtree) {
    if (in_own_writer(env, self)) return py::none();
    if (!truthy(self.attr("use_diskcache"))) return py::none();
    py::object directory = self.attr("diskcache_dir");
    if (directory.is_none()) return py::none();
    stop_running_writer(env, self);
    // A directory that is not there holds nothing to empty; opening its
    // stores would only create it again.
    if (is_dir(env, directory)) {
        with_store(env, directory, [&] { return open_store(env, directory); }, [&](py::object store) {
            // The main store goes first and its record is held throughout, so
            // a reader never meets CACHED beside an emptied outputs store and
            // no writer fills the outputs store while it is emptied.
            LockRecord record(store, self.attr("_id"), directory);
            record.acquire(env.seconds(kLockTimeout));
            record.clear_store();
            py::object outputs_dir = outputs_path(env, directory);
            if (is_dir(env, outputs_dir)) {
                auto open = [&] { return open_store(env, outputs_dir); };
                with_store(env, outputs_dir, open, [&](py::object outputs) {
                    LockRecord outputs_record(outputs, self.attr("_id"), outputs_dir);
                    outputs_record.acquire(env.seconds(kLockTimeout));
                    outputs_record.clear_store();
                    outputs_record.release();
                });
            }
            record.release();
        });
    }
    self.attr("_spoolmark") = env.spoolmark("UNCACHED");
    if (truthy(rmtree)) remove_directory(env, directory);
    return py::none();
}

py::object write_diskcache(const Env &env, py::object self, py::object cache_dir,
                           py::object async_true) {
    require_str(cache_dir, "cache_dir");
    if (!truthy(self.attr("use_diskcache"))) return py::none();
    if (self.attr("status").not_equal(env["TarvelStepmark"].attr("SUCCESSFUL")))
        return py::none();
    stop_running_writer(env, self);
    self.attr("_diskcache_dir") = cache_dir;
    self.attr("_spoolmark") = env.spoolmark("UPDATING");

    if (!truthy(async_true)) {
        // The main store is opened once, for the write and the read-back.
        LogKeeper keeper(env, cache_dir);
        py::object store;
        try {
            store = open_store_for_writing(env, cache_dir);
        } catch (py::error_already_set &) {
            self.attr("_spoolmark") = env.spoolmark("FAILED");
            throw;
        }
        keeper.join();
        py::object message;
        closing(store, [&](py::object) {
            {
                LentStore lent(env, cache_dir, store);
                try {
                    self.attr("_write_diskcache")("cache_dir"_a = cache_dir);
                } catch (py::error_already_set &) {
                    self.attr("_spoolmark") = env.spoolmark("FAILED");
                    throw;
                }
            }
            message = take_over_from(env, self, store, env.spoolmark("UNCACHED"), true);
        });
        keeper.leave();
        if (!message.is_none()) show_message(env, self, message);
        return py::none();
    }

    py::object process = env["Process"]("name"_a = writer_name(self),
                                        "target"_a = self.attr("_write_diskcache"),
                                        "args"_a = py::make_tuple(cache_dir));
    self.attr("_diskcache_task") = process;
    bool started = true;
    try {
        process.attr("start")();
    } catch (py::error_already_set &e) {
        py::object pickle = env["pickle"];
        if (!is_one_of(e, {PyExc_TypeError, pickle.attr("PickleError"),
                           pickle.attr("PicklingError")}))
            throw;
        started = false;
    }
    if (!started) {
        process.attr("close")();
        self.attr("_diskcache_task") = py::none();
        py::str message = failure_message(self);
        record_failed_start(env, self, message);
        self.attr("_spoolmark") = env.spoolmark("FAILED");
        show_message(env, self, message);
    }
    return self.attr("_diskcache_task");
}

py::object write_to_disk_method(const Env &env, py::object self, py::object cache_dir) {
    require_str(cache_dir, "cache_dir");
    write_to_disk(env, self, cache_dir);
    return py::none();
}

py::object join_diskcache_task(const Env &env, py::object self, py::object timeout) {
    py::object process = self.attr("_diskcache_task");
    if (process.is_none()) return py::none();
    if (truthy(process.attr("is_alive")())) {
        double bound = env.seconds(kJoinTimeout);
        if (!timeout.is_none()) {
            bound = PyFloat_AsDouble(timeout.ptr());
            if (bound == -1.0 && PyErr_Occurred()) throw py::error_already_set();
            bound = std::max(bound, 0.0);
        }
        if (!wait_for(process, bound)) {
            raise(PyExc_TimeoutError,
                  format("the disk-cache writer '%S' (process %S) is still running after %S "
                         "seconds; join it again or cancel it",
                         process.attr("name").ptr(), py::str(process.attr("pid")).ptr(),
                         py::str(py::float_(bound)).ptr()));
        }
    }
    process.attr("close")();
    self.attr("_diskcache_task") = py::none();
    py::object message = settle_and_take_over(env, self, env.spoolmark("UNCACHED"), true);
    if (!message.is_none()) show_message(env, self, message);
    return py::none();
}

py::object cancel_diskcache_task(const Env &env, py::object self) {
    py::object process = self.attr("_diskcache_task");
    if (process.is_none()) return py::none();
    interrupt_and_reap(env, process);
    process.attr("close")();
    self.attr("_diskcache_task") = py::none();
    settle_and_take_over(env, self, env.spoolmark("FAILED"), false);
    return py::none();
}

py::object load_diskcache(const Env &env, py::object self, py::object cache_dir) {
    require_str(cache_dir, "cache_dir");
    if (!truthy(self.attr("use_diskcache"))) return py::bool_(false);
    py::object path = env["os"].attr("path");
    if (!truthy(path.attr("exists")(cache_dir))) return py::bool_(false);
    if (!truthy(path.attr("isdir")(cache_dir))) return py::bool_(false);

    bool accepted = false;
    py::object summary;
    with_store(env, cache_dir, [&] { return open_store(env, cache_dir); }, [&](py::object store) {
        py::object get = store.attr("get");
        py::object status = get("status", "default"_a = env.spoolmark("UNCACHED"));
        if (status.not_equal(env.spoolmark("CACHED"))) return;
        py::object identifier = get("identifier", "default"_a = py::none());
        require_exact_value(identifier, &PyUnicode_Type, "the stored 'identifier'", true);
        if (identifier.not_equal(self.attr("_id"))) return;
        py::object code = get("code", "default"_a = py::none());
        require_exact_value(code, &PyUnicode_Type, "the stored 'code'", true);
        if (code.not_equal(self.attr("_cell_code"))) return;
        summary = get("outputs_summary", "default"_a = env["TarvelComponentOutputsSummaryModel"]());
        accepted = true;
    });
    if (!accepted) return py::bool_(false);

    py::list names;
    py::object outputs_dir = path.attr("join")(cache_dir, kOutputsDir);
    with_store(env, outputs_dir, [&] { return open_store(env, outputs_dir); }, [&](py::object outputs) {
        for (py::handle name : outputs.attr("iterkeys")()) names.append(name);
    });

    if (self.attr("_in_and_out").is_none())
        self.attr("_in_and_out") = env["TarvelComponentInOutModel"]();
    py::object in_and_out = self.attr("_in_and_out");
    in_and_out.attr("outputs") = names;
    in_and_out.attr("summary") = summary;
    self.attr("_spoolmark") = env.spoolmark("CACHED");
    self.attr("_diskcache_dir") = cache_dir;
    self.attr("status") = env["TarvelStepmark"].attr("SUCCESSFUL");

    py::object shell = env["get_ipython"]();
    if (!shell.is_none()) {
        py::object variables = self.attr("outputs");
        require_exact_value(variables, &PyDict_Type, "the component's outputs", true);
        if (!variables.is_none()) shell.attr("push")(variables);
    }
    self.attr("clear_memory_cache")();
    return py::bool_(true);
}

// Names the operations use from the component module, bound there when the
// module did not import them itself.
void import_missing(py::module_ &m, const char *module, std::initializer_list<const char *> names) {
    for (const char *name : names) {
        if (!py::hasattr(m, name)) m.attr(name) = import_from(module, name);
    }
}

void import_module_if_missing(py::module_ &m, const char *module) {
    if (!py::hasattr(m, module)) m.attr(module) = py::module_::import(module);
}

void set_default(py::module_ &m, const char *name, double value) {
    if (!py::hasattr(m, name)) m.attr(name) = py::float_(value);
}

}  // namespace

void define_diskcache(py::module_ &m, py::handle cls) {
    for (const char *module : {"os", "pickle", "shutil", "signal", "sqlite3"})
        import_module_if_missing(m, module);
    import_missing(m, "multiprocessing", {"Process"});
    if (!py::hasattr(m, "urllib_parse")) m.attr("urllib_parse") = py::module_::import("urllib.parse");
    import_missing(m, "IPython", {"get_ipython"});
    import_missing(m, "tarvel_core.capture", {"TarvelCapturedIO"});
    import_missing(m, "tarvel_core.contrib", {"diskcache"});
    import_missing(m, "tarvel_core.misc", {"TarvelStepmark", "TarvelSpoolmark"});
    import_missing(m, "tarvel_core.misc.models",
                   {"TarvelCapturedModel", "TarvelComponentInOutModel",
                    "TarvelComponentOutputsSummaryModel"});
    set_default(m, kJoinTimeout, kJoinTimeoutDefault);
    set_default(m, kLockTimeout, kLockTimeoutDefault);
    set_default(m, kStopTimeout, kStopTimeoutDefault);

    auto env = std::make_shared<Env>();
    env->names = ModuleNames(m);
    env->multiprocessing = py::module_::import("multiprocessing");
    env->writer_disk = define_writer_disk(m);
    EnvPtr shared = env;

    def_method(
        cls, "clear_diskcache",
        [shared](py::object self, py::object rmtree) { return clear_diskcache(*shared, self, rmtree); },
        py::arg("rmtree") = false,
        py::doc("Disconnect diskcache database and delete diskcache directory."));
    def_method(
        cls, "write_diskcache",
        [shared](py::object self, py::object cache_dir, py::object async_true) {
            return write_diskcache(*shared, self, cache_dir, async_true);
        },
        py::arg("cache_dir"), py::arg("async_true") = false, py::doc("Write cache from disk."));
    def_method(
        cls, "join_diskcache_task",
        [shared](py::object self, py::object timeout) {
            return join_diskcache_task(*shared, self, timeout);
        },
        py::kw_only(), py::arg("timeout") = py::none(),
        py::doc("Wait until the diskcache task terminates."));
    def_method(
        cls, "cancel_diskcache_task",
        [shared](py::object self) { return cancel_diskcache_task(*shared, self); },
        py::doc("Cancel the diskcache task."));
    def_method(
        cls, "load_diskcache",
        [shared](py::object self, py::object cache_dir) {
            return load_diskcache(*shared, self, cache_dir);
        },
        py::arg("cache_dir"));
    def_method(
        cls, "_write_diskcache",
        [shared](py::object self, py::object cache_dir) {
            return write_to_disk_method(*shared, self, cache_dir);
        },
        py::arg("cache_dir"), py::doc("Write cache to disk."));
}

}  // namespace tarvel::notelet
