// Lock records: how writers and clears of one directory exclude each other.
#pragma once

#include "notelet_diskstore.hpp"
#include "tarvel/pyhelpers.hpp"

#include <cstdint>
#include <string>

namespace tarvel::notelet::disk {

// One lock record: an entry of `store` that names the component `id`,
// valued None and tagged with its holder.  Its key is a pair, never text, so
// it never shares a key with a value, whatever the id: the stores' keys are
// texts (the main store's fixed names, the outputs' variable names), and
// readers pass over the keys that are not.  Taken with the store's atomic `add`, as diskcache's Lock recipe
// does, but with a bounded wait that takes away records of dead holders.
// `where` names the store in the error of a wait that ran out.
//
// Every record carries a number of its own besides its holder's identity:
// a record this process left behind (an interrupt struck between the
// library's commit and the caller learning of it) is told apart from one
// that a live record of this process holds, and is taken away by the next
// operation that meets it.
class LockRecord {
public:
    LockRecord(py::object store, py::handle id, py::object where);

    LockRecord(const LockRecord &) = delete;
    LockRecord &operator=(const LockRecord &) = delete;

    ~LockRecord();

    // Wait at most `timeout` seconds for the record; the same bound holds
    // for every later step of this record.
    void acquire(double timeout);

    // Empty the store but keep this record in it, in one transaction, so no
    // other process sees the store unlocked in between.
    void clear_store();

    // Remove the record, provided it is still this holder's.
    void release();

    // `body()` while holding the record, taken within `timeout` seconds and
    // left after the body, also when it throws.  An interrupt while leaving
    // after an error goes on in place of that error (it is never lost), and
    // the record then stays, recognisably this process's.
    template <typename F>
    void hold(double timeout, F &&body) {
        acquire(timeout);
        tarvel::on_failure(body, [&] { leave_after_error(); });
        release();
    }

    // `body()` inside one transaction of the store, begun within `timeout`
    // seconds (the record's bound by default).
    template <typename F>
    void transaction(F &&body, double timeout = -1);

private:
    py::object record_tag();
    bool take_away_dead_record(std::string &holder, double timeout);
    [[noreturn]] void timed_out(const std::string &holder);
    void leave_after_error();

    py::object store_, key_, where_;
    py::str tag_;
    std::uint64_t serial_;
    double timeout_ = 0;
    // True from the moment the record may be in the store (the `add` has
    // been called) until its removal has been seen to finish.
    bool may_hold_ = false;
};

// `body()` inside one transaction of `store`, begun within `timeout`
// seconds.  The library begins a transaction by retrying without end while
// another process holds the database; here each attempt is short and the
// whole wait ends with a TimeoutError naming `where` and the process that
// holds the database, when it can be found.  A connection that an interrupt
// left inside a transaction is rolled back first.
class StoreTransaction {
public:
    StoreTransaction(py::object store, py::object where, double timeout);
    StoreTransaction(const StoreTransaction &) = delete;
    StoreTransaction &operator=(const StoreTransaction &) = delete;
    ~StoreTransaction();

    template <typename F>
    void run(F &&body) {
        enter();
        // An error raised from C++ rolls back as well, as the Python error
        // it stands for.
        tarvel::Failure failed =
            tarvel::Failure::of([&] { tarvel::as_python_error([&] { body(); }); });
        leave(failed);
        if (failed) failed.rethrow();
    }

private:
    void enter();
    void leave(const tarvel::Failure &failed);

    py::object store_, where_, cm_;
    double timeout_;
    bool entered_ = false;
};

template <typename F>
void LockRecord::transaction(F &&body, double timeout) {
    StoreTransaction(store_, where_, timeout < 0 ? timeout_ : timeout).run(std::forward<F>(body));
}

// Wait, at most `timeout` seconds, until no other process holds the write
// lock of the database of the store in `directory` (when there is one).
// Opening a store writes its settings, and the library waits a fixed minute
// for a database that a process stopped inside a transaction keeps locked;
// the TimeoutError names the directory and that process.
void wait_for_database(const Env &env, py::handle directory, double timeout);

// Roll back a transaction that an interrupt left open on this thread's
// connection to `store` (the library had already let go of it).
void roll_back_abandoned(py::handle store);

// This thread's connection to `store` (the library keeps one per thread and
// publishes none; see the lock records' source).
py::object connection(py::handle store);

}  // namespace tarvel::notelet::disk
