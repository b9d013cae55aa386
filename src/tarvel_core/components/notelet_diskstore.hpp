// The stores of a component's disk cache as the component's sources share
// them: what the operations need from the module, how a store is opened for
// reading and for writing, and how an operation holds a store open.
#pragma once

#include "tarvel/capi.hpp"
#include "tarvel/pyhelpers.hpp"
#include "tarvel/reentry.hpp"

#include <algorithm>
#include <filesystem>
#include <initializer_list>
#include <memory>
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
    ModuleNames names;
    py::object multiprocessing;
    py::object writer_disk;  // the Disk class the writer's stores use
    // The main store an in-line write has open, lent to the write it calls
    // through Python for the same directory, instead of that one opening
    // its own (opening a store costs more than a small write).
    struct Loan {
        py::handle directory, store;
    };
    mutable Lent<Loan> lent_stores;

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

inline bool is_one_of(const py::error_already_set &e, std::initializer_list<py::handle> types) {
    for (py::handle type : types)
        if (e.matches(type)) return true;
    return false;
}

// ------------------------------------------------------------ the directory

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

// Whether every row of the store in `directory` that names a value file has
// its file, read through `connection` (a connection to its database, or
// None for one of its own).
bool rows_have_files(const Env &env, py::handle directory, py::handle connection);

// The component id that the main store in `directory` records, read from
// its database without opening the store; None when it records none.  Sets
// `readable` false when the stored value is not plain text.
py::object stored_identifier(const Env &env, py::handle directory, bool &readable);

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
    LogKeeper(const Env &env, py::handle directory);

    LogKeeper(const LogKeeper &) = delete;
    LogKeeper &operator=(const LogKeeper &) = delete;

    // Only a database that is there is joined (connecting would create an
    // empty one); called again once the store has created it.
    void join();

    // Close the connection.
    void leave();

    // The read-only connection to the database, or None.
    py::handle connection() const { return connection_; }

    ~LogKeeper();

private:
    const Env &env_;
    py::object file_;
    py::object connection_ = py::none();
};

// `body(store, keeper)` with `store` opened by `open` on `directory`,
// closed after, and the write-ahead log checked back once, at the end.
template <typename Open, typename F>
void with_kept_store(const Env &env, py::handle directory, Open &&open, F &&body) {
    LogKeeper keeper(env, directory);
    py::object store = open();
    keeper.join();
    closing(store, [&](py::object opened) { body(std::move(opened), keeper); });
    keeper.leave();
}

// `body(store)` with `store` opened by `open` on `directory`, closed after,
// and the write-ahead log checked back once, at the end.
template <typename Open, typename F>
void with_store(const Env &env, py::handle directory, Open &&open, F &&body) {
    with_kept_store(env, directory, std::forward<Open>(open),
                    [&](py::object store, LogKeeper &) { body(std::move(store)); });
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

}  // namespace tarvel::notelet::disk
