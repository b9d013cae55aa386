// The storage engine of the disk cache: how the stores of a component's
// directory are opened, how the writer's stores put values into their files,
// and how an operation keeps a store's write-ahead log from being checked
// back at every opening and closing.
#include "tarvel/exit.hpp"  // first of all: it replaces Python's reference releases

#include "notelet_diskstore.hpp"

#include "notelet_disklock.hpp"

#include "tarvel/capi.hpp"
#include "tarvel/exit.hpp"
#include "tarvel/state.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <system_error>

namespace tarvel::notelet::disk {

using namespace pybind11::literals;

py::object outputs_path(const Env &env, py::handle cache_dir) {
    return env["os"].attr(names().path).attr(names().join)(cache_dir, kOutputsDir);
}

bool is_dir(const Env &env, py::handle path) {
    return truthy(env["os"].attr(names().path).attr(names().isdir)(path));
}

// A store as readers open it: with whatever settings the directory holds.
// Every store here waits for its database at most the lock bound, on
// opening and at every statement after.
py::object open_store(const Env &env, py::handle directory) {
    return opening(env, directory, [&] {
        double bound = env.seconds(kLockTimeout);
        wait_for_database(env, directory, bound);
        return env["diskcache"].attr(names().Cache)("directory"_a = directory, "timeout"_a = bound);
    });
}

// A store as the writer opens it.  The library's default policy evicts the
// oldest entries once a store passes a gigabyte, which would leave a
// directory reading CACHED without the keys written first; stores written
// here never evict, and so need no culling pass on every write either.  The
// settings stay with the directory; readers open it with their defaults.
py::object open_store_for_writing(const Env &env, py::handle directory) {
    return opening(env, directory, [&] {
        double bound = env.seconds(kLockTimeout);
        wait_for_database(env, directory, bound);
        return env["diskcache"].attr(names().Cache)("directory"_a = directory, "timeout"_a = bound,
                                              "disk"_a = env.writer_disk,
                                              "eviction_policy"_a = "none", "cull_limit"_a = 0);
    });
}

namespace {

namespace fs = std::filesystem;

bool is_hex_pair(const std::string &name) {
    return name.size() == 2 && std::all_of(name.begin(), name.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

fs::file_type own_type(const fs::path &path) {
    std::error_code ec;
    return fs::symlink_status(path, ec).type();
}

// <hex pair>/<hex pair>/<name>.val, links never followed; `keep` holds the
// names (relative to the store's directory) of files to leave.
void remove_values_below(const fs::path &dir, const std::string &relative, int depth,
                         const std::set<std::string> &keep) {
    std::error_code ec;
    std::vector<fs::path> entries;
    for (const auto &entry : fs::directory_iterator(dir, ec)) entries.push_back(entry.path());
    for (const auto &path : entries) {
        fs::file_type type = own_type(path);
        std::string name = relative + path.filename().string();
        if (depth < 2) {
            if (type == fs::file_type::directory && is_hex_pair(path.filename().string())) {
                remove_values_below(path, name + "/", depth + 1, keep);
                fs::remove(path, ec);  // only when emptied
            }
        } else if (type == fs::file_type::regular && path.extension() == ".val" &&
                   keep.count(name) == 0) {
            fs::remove(path, ec);
        }
    }
}

thread_local bool code_was_pickled = false;

void pickled_code_now() { code_was_pickled = true; }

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
            if (!head.empty()) file.attr(names().write)(py::bytes(head));
            std::string().swap(head);
        }
        // The pickler's own chunk: large buffers reach the file uncopied.
        file.attr(names().write)(data);
        size += length;
    }
};

// The sink of the store under way on this thread: the file the pickler
// writes to is shared, and a thread may store while another one's pickler
// waits on its value file (a pickle made while another is being stored
// has a sink of its own).
thread_local PickleSink *current_sink = nullptr;

// What the writer's Disk uses, looked up once; `writer` is the file the
// pickler writes to, which hands each chunk to the current sink.
struct StoreTools {
    py::object store, pickler, mode_pickle, binary, makedirs, split, open, writer;
};

py::object store_pickled(StoreTools &tools, py::object self, py::object value, py::object key) {
    PickleSink sink;
    const Names &n = names();
    sink.limit = get(self, n.min_file_size).cast<Py_ssize_t>();
    sink.open = [&](PickleSink &into) {
        py::tuple paths = self.attr(n.filename)(key, value);
        py::object directory = py::tuple(tools.split(paths[1]))[0];
        // As the library does: another store may remove the sub-directory
        // between its creation and the file's.
        for (int attempt = 1;; ++attempt) {
            tools.makedirs(directory, "exist_ok"_a = true);
            try {
                into.file = tools.open(paths[1], "xb");
                break;
            } catch (py::error_already_set &e) {
                if (!e.matches(PyExc_FileNotFoundError) || attempt == 10) throw;
            }
        }
        into.filename = paths[0];
    };
    struct Current {
        PickleSink *outer = current_sink;
        explicit Current(PickleSink *sink) { current_sink = sink; }
        ~Current() { current_sink = outer; }
    };
    tarvel::on_failure(
        [&] {
            {
                Current current(&sink);
                py::object protocol = get(self, n.pickle_protocol);
                PyObject *args[] = {tools.writer.ptr(), protocol.ptr()};
                py::object pickler =
                    steal(PyObject_Vectorcall(tools.pickler.ptr(), args, 2, nullptr));
                steal(PyObject_CallMethodOneArg(pickler.ptr(), n.dump, value.ptr()));
            }
            if (!sink.file.is_none()) sink.file.attr(n.close)();
        },
        [&] {
            if (sink.file.is_none()) return;
            tarvel::Failure cleanup = tarvel::Failure::of([&] {
                sink.file.attr(n.close)();
                self.attr(n.remove)(sink.filename);
            });
            if (cleanup) cleanup.discard_as_unraisable("removing a partly written value file");
        });
    if (sink.file.is_none())
        return py::make_tuple(0, tools.mode_pickle, py::none(), tools.binary(py::bytes(sink.head)));
    return py::make_tuple(sink.size, tools.mode_pickle, sink.filename, py::none());
}

// cloudpickle's Pickler, telling this thread whether it pickled code: the
// code of a function or class of the notebook is stored by value, and its
// bytecode belongs to the interpreter version that wrote it.
py::object define_value_pickler(py::module_ &m) {
    py::object base = py::module_::import("cloudpickle").attr(names().Pickler);
    py::object table = base.attr(names().dispatch_table);
    py::object code_type = py::module_::import("types").attr(names().CodeType);
    py::object reduce_code = table[code_type];
    py::dict own;
    own[code_type] = py::cpp_function([reduce_code](py::handle code) -> py::object {
        pickled_code_now();
        return reduce_code(code);
    });
    py::list maps;
    maps.append(own);
    for (py::handle map : table.attr(names().maps)) maps.append(map);
    py::object cls = new_class(m, "_TarvelValuePickler", py::make_tuple(base),
                               "Pickler of the values a component writes: it notes code "
                               "stored by value.");
    cls.attr(names().dispatch_table) =
        py::module_::import("collections").attr(names().ChainMap)(*maps);
    return cls;
}

}  // namespace

// The Disk of the writer's stores.  The library writes a large text or
// bytes value to its file by iterating the in-memory copy line by line,
// which for binary data means hundreds of thousands of small writes: this
// Disk hands the whole copy over as one chunk.  A value the library pickles
// goes to its value file while it is pickled (above), by cloudpickle: a
// function or class defined in the notebook (in `__main__`) travels by
// value, so a later kernel, which has no such name, can load it; the
// library's plain pickle would store a reference that only this kernel can
// follow.  The files and the stored entries are what the library's own
// Disk makes (cloudpickle's output loads with plain pickle), so any reader
// opens them as usual.
py::object define_writer_disk(py::module_ &m) {
    py::object disk = m.attr(names().diskcache).attr(names().Disk);
    py::object io = py::module_::import("io");
    py::object bytes_io = io.attr(names().BytesIO);
    py::object string_io = io.attr(names().StringIO);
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
                iterator = py::make_tuple(iterator.attr(names().getvalue)());
            return disk.attr(names()._write)(self, full_path, iterator, mode, encoding);
        },
        py::arg("full_path"), py::arg("iterator"), py::arg("mode"), py::arg("encoding") = py::none());
    py::object core = py::module_::import("diskcache.core");
    auto tools = std::make_shared<StoreTools>();
    tools->store = disk.attr(names().store);
    tools->pickler = define_value_pickler(m);
    tools->mode_pickle = core.attr(names().MODE_PICKLE);
    tools->binary = core.attr(names().sqlite3).attr(names().Binary);
    tools->makedirs = py::module_::import("os").attr(names().makedirs);
    tools->split = py::module_::import("os").attr(names().path).attr(names().split);
    tools->open = io.attr(names().open);
    tools->writer = py::module_::import("types").attr(names().SimpleNamespace)(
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
        py::arg("value"), py::arg("read"), py::arg("key") = core.attr(names().UNKNOWN));
    return cls;
}

void remove_value_files(const Env &, py::handle directory) {
    fs::path path = fs_path(directory);
    if (own_type(path) != fs::file_type::directory) return;
    remove_values_below(path, "", 0, {});
}

bool has_store(const Env &, py::handle directory) {
    return own_type(fs_path(directory) / "cache.db") == fs::file_type::regular;
}

namespace {

// `query(connection)` on `connection`, or on a read-only connection of its
// own to the database in `directory` when that is None.
template <typename F>
py::object on_database(const Env &env, py::handle directory, py::handle connection, F &&query) {
    if (!connection.is_none()) return query(connection);
    py::object file = env["os"].attr(names().path).attr(names().join)(directory, "cache.db");
    py::object uri = format("file:%S?mode=ro", env["urllib_parse"].attr(names().quote)(file).ptr());
    py::object own = env["sqlite3"].attr(names().connect)(uri, "uri"_a = true);
    return closing(own, [&](py::object opened) -> py::object { return query(opened); });
}

}  // namespace

void remove_unnamed_value_files(const Env &env, py::handle directory) {
    fs::path path = fs_path(directory);
    if (own_type(path / "cache.db") != fs::file_type::regular) return;
    py::list rows = on_database(env, directory, py::none(), [](py::handle db) -> py::object {
        return db.attr(names().execute)("SELECT filename FROM Cache WHERE filename IS NOT NULL")
            .attr(names().fetchall)();
    });
    std::set<std::string> named;
    for (py::handle row : rows)
        named.insert(py::str(py::reinterpret_borrow<py::tuple>(row)[0]).cast<std::string>());
    remove_values_below(path, "", 0, named);
}

// ------------------------------------------------------------ what a write holds

namespace {

constexpr std::size_t kStampLength = 32;
// How much of each end of a value file its digest covers: a damaged head
// (a pickle's opening, a blob's header) or a cut-off tail, at the cost of
// two short reads whatever the file's size.
constexpr std::size_t kDigestSpan = 64 * 1024;

// A 64-bit multiply-and-shift hash over both ends of the file; empty when it
// cannot be read.
std::string file_digest(const fs::path &path, std::uint64_t size) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return "";
    std::uint64_t hash = 14695981039346656037ULL;
    std::vector<unsigned char> buffer(kDigestSpan);
    auto take = [&](std::uint64_t from, std::uint64_t length) {
        std::uint64_t done = 0;
        while (done < length) {
            std::uint64_t chunk = std::min<std::uint64_t>(length - done, buffer.size());
            ssize_t got = ::pread(fd, buffer.data(), static_cast<size_t>(chunk),
                                  static_cast<off_t>(from + done));
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) return false;
            // Eight bytes a step (a byte at a time costs more than the reads).
            size_t length_read = static_cast<size_t>(got), i = 0;
            for (; i + 8 <= length_read; i += 8) {
                std::uint64_t word;
                std::memcpy(&word, buffer.data() + i, 8);
                hash = (hash ^ word) * 0x9E3779B97F4A7C15ULL;
                hash ^= hash >> 29;
            }
            for (; i < length_read; ++i) hash = (hash ^ buffer[i]) * 1099511628211ULL;
            done += static_cast<std::uint64_t>(got);
        }
        return true;
    };
    bool read = size <= 2 * kDigestSpan ? take(0, size)
                                        : take(0, kDigestSpan) && take(size - kDigestSpan, kDigestSpan);
    ::close(fd);
    if (!read) return "";
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
    return text;
}

// The digest part of a tag ("" when it has none).
std::string digest_of(py::handle tag) {
    if (!PyUnicode_Check(tag.ptr())) return "";
    Py_ssize_t length = 0;
    const char *text = PyUnicode_AsUTF8AndSize(tag.ptr(), &length);
    if (!text) throw py::error_already_set();
    std::string whole(text, static_cast<size_t>(length));
    if (whole.size() <= kStampLength + 1 || whole[kStampLength] != ' ') return "";
    return whole.substr(kStampLength + 1);
}

}  // namespace

py::str new_stamp() {
    py::bytes random = py::module_::import("os").attr(names().urandom)(kStampLength / 2);
    return random.attr(names().hex)();
}

py::object stamp_of(py::handle tag) {
    if (!PyUnicode_Check(tag.ptr()) || PyUnicode_GET_LENGTH(tag.ptr()) < Py_ssize_t(kStampLength))
        return py::none();
    py::object stamp = steal(PyUnicode_Substring(tag.ptr(), 0, kStampLength));
    if (PyUnicode_GET_LENGTH(tag.ptr()) == Py_ssize_t(kStampLength)) return stamp;
    if (PyUnicode_READ_CHAR(tag.ptr(), kStampLength) != ' ') return py::none();
    return stamp;
}

void seal_value_files(py::handle store, py::handle directory, py::handle stamp) {
    py::object execute = connection(store).attr(names().execute);
    py::list rows = execute("SELECT rowid, filename FROM Cache WHERE filename IS NOT NULL "
                            "AND tag = ?",
                            py::make_tuple(stamp))
                        .attr(names().fetchall)();
    fs::path base = fs_path(directory);
    for (py::handle item : rows) {
        py::tuple row = py::reinterpret_borrow<py::tuple>(item);
        fs::path file = base / fs_path(row[1]);
        std::error_code ec;
        std::uintmax_t size = fs::file_size(file, ec);
        if (ec) continue;  // its row is what tells a reader it is gone
        std::string digest = file_digest(file, size);
        if (digest.empty()) continue;
        execute("UPDATE Cache SET tag = ? WHERE rowid = ?",
                py::make_tuple(format("%S %s", stamp.ptr(), digest.c_str()), row[0]));
    }
}

std::string value_file_fault(py::handle directory, py::handle filename, py::handle size,
                             py::handle tag) {
    fs::path file = fs_path(directory) / fs_path(filename);
    if (own_type(file) != fs::file_type::regular) return "its value file is missing";
    std::error_code ec;
    std::uintmax_t held = fs::file_size(file, ec);
    long long written = PyLong_Check(size.ptr()) ? size.cast<long long>() : -1;
    if (ec || (written >= 0 && held != static_cast<std::uintmax_t>(written)))
        return "its value file holds " + std::to_string(held) + " bytes of the " +
               std::to_string(written) + " written";
    std::string digest = digest_of(tag);
    if (!digest.empty() && file_digest(file, held) != digest)
        return "its value file does not hold what was written";
    return "";
}

py::object damaged_entry(const Env &env, py::handle directory, py::handle connection,
                         std::string &fault) {
    py::list rows = on_database(env, directory, connection, [](py::handle db) -> py::object {
        return db.attr(names().execute)("SELECT key, filename, size, tag FROM Cache "
                                  "WHERE filename IS NOT NULL")
            .attr(names().fetchall)();
    });
    for (py::handle item : rows) {
        py::tuple row = py::reinterpret_borrow<py::tuple>(item);
        fault = value_file_fault(directory, row[1], row[2], row[3]);
        if (!fault.empty()) return row[0];
    }
    return py::none();
}

bool pickled_code(bool reset) {
    bool was = code_was_pickled;
    if (reset) code_was_pickled = false;
    return was;
}

py::object stored_identifier(const Env &env, py::handle directory, bool &readable) {
    // Text keys and short text values are stored as they are (raw key,
    // MODE_RAW value).
    constexpr long kModeRaw = 1;
    py::list rows = on_database(env, directory, py::none(), [](py::handle db) -> py::object {
        return db.attr(names().execute)(
                     "SELECT mode, value FROM Cache WHERE key = 'identifier' AND raw = 1")
            .attr(names().fetchall)();
    });
    readable = true;
    if (rows.empty()) return py::none();
    py::tuple row = rows[0];
    readable = PyLong_Check(row[0].ptr()) && row[0].cast<long>() == kModeRaw &&
               PyUnicode_Check(row[1].ptr());
    return row[1];
}

LogKeeper::LogKeeper(const Env &env, py::handle directory)
    : env_(env), file_(env["os"].attr(names().path).attr(names().join)(directory, "cache.db")) {
    join();
}

void LogKeeper::join() {
    if (!connection_.is_none()) return;
    if (!truthy(env_["os"].attr(names().path).attr(names().isfile)(file_))) return;
    py::object sqlite3 = env_["sqlite3"];
    tarvel::Failure failed = tarvel::Failure::of([&] {
        py::object uri =
            format("file:%S?mode=ro", env_["urllib_parse"].attr(names().quote)(file_).ptr());
        py::object connection =
            sqlite3.attr(names().connect)(uri, "isolation_level"_a = py::none(), "uri"_a = true);
        connection_ = connection;
        // A connection takes part in the log from its first read on.
        connection.attr(names().execute)("SELECT count(*) FROM sqlite_master")
            .attr(names().fetchall)();
    });
    if (!failed) return;
    if (!failed.matches(sqlite3.attr(names().Error))) failed.rethrow();
    leave();
}

void LogKeeper::leave() {
    py::object connection = std::move(connection_);
    connection_ = py::none();
    if (connection.is_none()) return;
    try {
        connection.attr(names().close)();
    } catch (py::error_already_set &e) {
        if (!e.matches(env_["sqlite3"].attr(names().Error))) throw;
    }
}

void fold_without_sync(py::handle store) {
    connection(store).attr(names().execute)("PRAGMA synchronous = OFF");
}

void LogKeeper::leave_after_error() {
    if (connection_.is_none()) return;
    py::error_scope keep_pending;
    tarvel::Failure failed = tarvel::Failure::of([&] { leave(); });
    if (failed) failed.discard_as_unraisable("closing a disk-cache connection");
}

LogKeeper::~LogKeeper() {
    if (tarvel::thread_ending()) return;  // the database ends with the process
    leave_after_error();
}

}  // namespace tarvel::notelet::disk
