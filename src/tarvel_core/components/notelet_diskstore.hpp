// The stores of a component's disk cache as the component's sources share
// them: what the operations need from the module, how a store is opened for
// reading and for writing, and how an operation holds a store open.
#pragma once

#include "notelet_names.hpp"

#include "tarvel/capi.hpp"
#include "tarvel/pyhelpers.hpp"
#include "tarvel/reentry.hpp"

#include <algorithm>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tarvel::notelet::disk {

inline constexpr const char *kOutputsDir = "non_module_outputs";

// A path as the file system names it, for the checks made in C++.
inline std::filesystem::path fs_path(py::handle path) {
    return std::filesystem::path(fs_bytes(path));
}

// Bounds of the waits, in seconds: module attributes read at every use, so a
// caller (or a test) can shorten them.  A join bound that runs out leaves the
// writer running and the component waiting for it; the others give up.
inline constexpr const char *kJoinTimeout = "_DISKCACHE_JOIN_TIMEOUT";
inline constexpr const char *kLockTimeout = "_DISKCACHE_LOCK_TIMEOUT";
inline constexpr const char *kStopTimeout = "_DISKCACHE_STOP_TIMEOUT";
inline constexpr double kJoinTimeoutDefault = 600.0;
inline constexpr double kLockTimeoutDefault = 120.0;
inline constexpr double kStopTimeoutDefault = 10.0;

// What the operations need from the module: its namespace (the names the
// component module imported, looked up at each use) and the multiprocessing
// module, which tells whether this process is a writer.
struct Env {
    ModuleNames ns;
    py::object multiprocessing;
    py::object writer_disk;  // the Disk class the writer's stores use
    // The longest wait the platform allows (threading.TIMEOUT_MAX).
    double longest_wait = 0;
    // The components that wrote, adopted or copied a directory, as weak
    // references; the process's own for its whole life.
    mutable py::list holders;
    // What this process's holders record, made again in a forked process.
    mutable py::object holder_token;
    mutable long holder_pid = -1;
    // The main store an in-line write has open, lent to the write it calls
    // through Python for the same directory, instead of that one opening
    // its own (opening a store costs more than a small write).
    struct Loan {
        py::handle directory, store;
    };
    mutable Lent<Loan> lent_stores;
    // Writer handles left open at the exit (see `close_handle`).
    py::list kept_at_exit;

    py::object operator[](const char *name) const { return ns[name]; }

    py::object spoolmark(py::handle member) const {
        return ns["TarvelSpoolmark"].attr(member);
    }

    double seconds(const char *name) const {
        double value = PyFloat_AsDouble(ns[name].ptr());
        if (value == -1.0 && PyErr_Occurred()) throw py::error_already_set();
        return std::max(value, 0.0);
    }
};

// The state the disk cache's sources share, made when the component module
// loads.
const Env &state();

inline bool is_one_of(const py::error_already_set &e, std::initializer_list<py::handle> types) {
    for (py::handle type : types)
        if (e.matches(type)) return true;
    return false;
}

// ------------------------------------------------------------ the directory

// `open()`, which opens a store in `directory`.  The database's own errors
// (another user's file, no free file descriptor, a damaged database) and
// those of the file system reach the caller as one OSError that names the
// directory, with the cause chained; a bounded wait that ran out stays the
// TimeoutError it is, and an interrupt goes on unchanged.
template <typename Open>
py::object opening(const Env &env, py::handle directory, Open &&open) {
    try {
        return open();
    } catch (py::error_already_set &e) {
        if (e.matches(PyExc_TimeoutError) ||
            !is_one_of(e, {env["sqlite3"].attr(names().Error), PyExc_OSError}))
            throw;
        raise_from(e, PyExc_OSError, "the disk cache '%S' cannot be opened: %S", directory.ptr(),
                   py::str(e.value()).ptr());
    }
}

py::object outputs_path(const Env &env, py::handle cache_dir);
bool is_dir(const Env &env, py::handle path);

// A store as readers open it: with whatever settings the directory holds.
py::object open_store(const Env &env, py::handle directory);

// A store as the writer opens it (with the Disk `define_writer_disk` made).
py::object open_store_for_writing(const Env &env, py::handle directory);

// Builds the Disk class of the writer's stores on the component module `m`.
py::object define_writer_disk(py::module_ &m);

// Removes every value file of the store in `directory` (not those of a
// store in a sub-directory).  Called on a store just emptied under its lock
// record, where no row names a file: the library removes a value file before
// the transaction that drops its row commits, and keeps the files of a
// transaction that rolls back, so files can outlive their rows.
void remove_value_files(const Env &env, py::handle directory);

// Removes the value files of the store in `directory` that no row names:
// left by a write cut short between a file and its row.  Under the store's
// lock record.
void remove_unnamed_value_files(const Env &env, py::handle directory);

// Whether the store in `directory` is there (looked at without opening it:
// opening creates one).
bool has_store(const Env &env, py::handle directory);

// ------------------------------------------------------------ what a write holds

// Every entry a write stores is tagged with the write's stamp, a text of its
// own that no other write has: a reader that keeps the stamp of the write it
// made or adopted knows that write's entries from those of any later one,
// without a read of its own.  The tag of an entry whose value went to a file
// adds a digest of the file's first and last bytes (the row records its
// size), so a damaged file is told before it is read.  Plain diskcache
// readers ignore tags.
py::str new_stamp();

// The stamp part of an entry's tag; None when the tag holds none.
py::object stamp_of(py::handle tag);

// Adds the digest of its file to the tag of every row of `store` (in
// `directory`) that names a value file and is tagged `stamp`.
void seal_value_files(py::handle store, py::handle directory, py::handle stamp);

// What is wrong with the value file `filename` (relative to `directory`)
// that a row records with `size` and `tag`; empty when nothing is.
std::string value_file_fault(py::handle directory, py::handle filename, py::handle size,
                             py::handle tag);

// The first row of the store in `directory` whose value file is missing or
// damaged, read through `connection` (a connection to its database, or None
// for one of its own): its key, with what is wrong in `fault`; None when
// every value file holds what was written.
py::object damaged_entry(const Env &env, py::handle directory, py::handle connection,
                         std::string &fault);

// Whether the last write of this thread pickled code (a function or class
// of the notebook, which travels by value); `reset` starts a new count.
bool pickled_code(bool reset = false);

// The component id that the main store in `directory` records, read from
// its database without opening the store; None when it records none.  Sets
// `readable` false when the stored value is not plain text.
py::object stored_identifier(const Env &env, py::handle directory, bool &readable);

// The library checks a store's write-ahead log back into its database, and
// waits for both to reach the disk, whenever the last connection to the
// database closes: once while a store is opened (the connection it was set
// up with) and again when it is closed, per store and per operation, though
// an opening only rewrites the store's settings.  One more connection, read
// only, held across an operation keeps those closes from being the last,
// and leaves just before the operation's final close, which then folds the
// log back once (a read-only connection closing last could not).  Until
// then committed entries stay in the log, whole: a reader sees them as
// usual, and a crash loses no more than the library's setting of the
// synchronous mode lets it.  The store stays the library's,
// written through it alone.  Best effort: a database this connection
// cannot join is left to the library's own ways.
class LogKeeper {
public:
    LogKeeper(const Env &env, py::handle directory);

    LogKeeper(const LogKeeper &) = delete;
    LogKeeper &operator=(const LogKeeper &) = delete;

    // Only a database that is there is joined (connecting would create an
    // empty one); called again once the store has created it.
    void join();

    // Close the connection.
    void leave();

    // Close the connection on the way out of an error, which goes on: an
    // error of closing is reported, not raised.
    void leave_after_error();

    // The read-only connection to the database, or None.
    py::handle connection() const { return connection_; }

    ~LogKeeper();

private:
    const Env &env_;
    py::object file_;
    py::object connection_ = py::none();
};

// Ready `store` for its last close, which folds the log back: without the
// syncs a checkpoint makes at the library's synchronous setting.  A commit
// at that setting is not synced either, so the entries are as safe as they
// were in the log: a process that dies loses nothing, and what only a crash
// of the machine could cost is a directory no later session reads.
void fold_without_sync(py::handle store);

// `body(store, keeper)` with `store` opened by `open` on `directory`,
// closed after, and the write-ahead log checked back once, at the end: the
// keeper leaves first, so the store's own connection is the last to close
// and folds the log back into the database (a read-only one cannot), which
// leaves the directory its databases and value files, of the size their
// content takes, and a copy of the databases alone whole.
template <typename Open, typename F>
void with_kept_store(const Env &env, py::handle directory, Open &&open, F &&body) {
    LogKeeper keeper(env, directory);
    py::object store = open();
    keeper.join();
    closing(store, [&](py::object opened) {
        tarvel::on_failure([&] { body(opened, keeper); }, [&] { keeper.leave_after_error(); });
        fold_without_sync(opened);
        keeper.leave();
    });
}

// `body(store)` with `store` opened by `open` on `directory`, closed after,
// and the write-ahead log checked back once, at the end.
template <typename Open, typename F>
void with_store(const Env &env, py::handle directory, Open &&open, F &&body) {
    with_kept_store(env, directory, std::forward<Open>(open),
                    [&](py::object store, LogKeeper &) { body(std::move(store)); });
}

// `cm.__exit__` for how its body ended: with the failure's error (its
// traceback None for an error raised from C++ with no Python frame in
// between), or with none.
inline void exit_context(py::handle cm, const tarvel::Failure &failed) {
    py::object exit = cm.attr(names().dunder_exit);
    py::handle error = failed.value();
    if (!error) {
        exit(py::none(), py::none(), py::none());
        return;
    }
    py::object trace = py::reinterpret_steal<py::object>(PyException_GetTraceback(error.ptr()));
    exit(py::handle(reinterpret_cast<PyObject *>(Py_TYPE(error.ptr()))), error,
         trace ? trace : py::none());
}

// `with cm: body()`.  An error of the body (one raised from C++ as the
// Python error it stands for) is handed to __exit__ (a transaction rolls
// back) and goes on.
template <typename F>
void within(py::object cm, F &&body) {
    cm.attr(names().dunder_enter)();
    tarvel::Failure failed = tarvel::Failure::of([&] { tarvel::as_python_error([&] { body(); }); });
    exit_context(cm, failed);
    if (failed) failed.rethrow();
}

}  // namespace tarvel::notelet::disk
