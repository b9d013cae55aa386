// Lock records of the disk cache.
//
// Writers and clears exclude each other with lock records: an entry inside
// the store it guards, taken as diskcache's own Lock recipe takes one, under
// a key that pairs a mark with the component id (an id that is also a key of
// the store, "status" or an output variable, must not meet its record).  The record carries its holder (host, boot, PID
// namespace, process and the process's start time, and a number of the
// record's own), so a record whose holder died (a writer killed outright) is
// recognised and taken away instead of blocking every later write and clear,
// and so is a record this very process left behind when an interrupt struck
// in the middle of taking or leaving it.  A holder that cannot be judged
// from here (another host, another PID namespace) is waited for.  Every wait
// ends after a bound, with an error that says what it waited for: for the
// record, and for the store's database, which a process stopped inside a
// transaction keeps locked.
#include "tarvel/exit.hpp"  // first of all: it replaces Python's reference releases

#include "notelet_disklock.hpp"

#include "notelet_diskstore.hpp"
#include "notelet_names.hpp"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace tarvel::notelet::disk {

using namespace pybind11::literals;

namespace {

using Clock = std::chrono::steady_clock;

std::string first_line(const char *path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

std::string link_target(const char *path) {
    char buffer[PATH_MAX + 1] = {};
    ssize_t size = readlink(path, buffer, PATH_MAX);
    return size > 0 ? std::string(buffer, static_cast<size_t>(size)) : std::string();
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

// The PID namespace this process lives in ("pid:[4026531836]"): a process
// number means something only inside its own namespace.
std::string pid_namespace() { return link_target("/proc/self/ns/pid"); }

// Whether /proc shows this process's own PID namespace, so the process
// numbers of this namespace can be looked up in it.
bool proc_shows_own_namespace() {
    return link_target("/proc/self") == std::to_string(static_cast<long>(getpid()));
}

// The state letter and start time (clock ticks after boot) of a process, from
// its stat file; the command name may hold blanks and parentheses, so the
// fields are counted from the last ')'.
struct ProcStat {
    bool found = false;
    char state = '?';
    std::string start;
};

ProcStat proc_stat(const std::string &path) {
    ProcStat stat;
    std::string line = first_line(path.c_str());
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
// The first item of a lock record's key.
constexpr const char *kRecordMark = "tarvel-lock";

// The identity of this process, for the tags of its records: computed
// again after a fork.
struct Self {
    long pid = -1;
    std::string start, ns;
};

const Self &self_identity() {
    static Self self;
    long pid = static_cast<long>(getpid());
    if (self.pid != pid) {
        self.pid = pid;
        self.start = proc_stat("/proc/self/stat").start;
        self.ns = pid_namespace();
    }
    return self;
}

// The numbers of the records this process holds or is taking or leaving
// now.  Touched only with the interpreter held, so a fork (which happens
// with it held) never copies it half changed.
std::set<std::uint64_t> &live_serials() {
    static std::set<std::uint64_t> live;
    return live;
}

std::uint64_t next_serial() {
    static std::uint64_t serial = 0;
    return ++serial;
}

// Who holds a record taken by this process:
// mark|host|boot|pid namespace|pid|start|serial.
std::string holder_tag(std::uint64_t serial) {
    const Self &self = self_identity();
    return std::string(kHolderMark) + "|" + host_name() + "|" + boot_id() + "|" + self.ns + "|" +
           std::to_string(self.pid) + "|" + self.start + "|" + std::to_string(serial);
}

struct Holder {
    std::string host, boot, ns, start;
    long pid = -1;
    std::uint64_t serial = 0;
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
    if (parts.size() != 7 || parts[0] != kHolderMark) return false;
    holder.host = parts[1];
    holder.boot = parts[2];
    holder.ns = parts[3];
    holder.start = parts[5];
    try {
        holder.pid = std::stol(parts[4]);
        holder.serial = std::stoull(parts[6]);
    } catch (const std::logic_error &) {  // not a number
        return false;
    }
    return holder.pid > 0;
}

// A holder is known dead when it ran on this host and the machine rebooted
// since, or, in this PID namespace, its process is gone, a zombie, or a newer
// process with its number; a record of this very process is dead when no
// record of the process holds its number any more.  A holder on another
// host or in another PID namespace, or a record made by anyone else, cannot
// be judged and is waited for (within the bound).
bool holder_is_dead(const std::string &tag) {
    Holder holder;
    if (!parse_holder(tag, holder)) return false;
    if (holder.host != host_name()) return false;
    if (!holder.boot.empty() && !boot_id().empty() && holder.boot != boot_id()) return true;
    const Self &self = self_identity();
    if (holder.ns.empty() || holder.ns != self.ns || !proc_shows_own_namespace()) return false;
    if (holder.pid == self.pid && holder.start == self.start)
        return live_serials().count(holder.serial) == 0;
    ProcStat stat = proc_stat("/proc/" + std::to_string(holder.pid) + "/stat");
    if (!stat.found) return true;
    if (stat.state == 'Z' || stat.state == 'X') return true;
    return stat.start != holder.start;
}

std::string describe_holder(const std::string &tag) {
    Holder holder;
    if (!parse_holder(tag, holder)) return "a holder this component cannot identify";
    std::string text = "process " + std::to_string(holder.pid);
    if (holder.ns != self_identity().ns) text += " of another PID namespace";
    return text + " on host '" + holder.host + "'";
}

// The tag of a record as text ("" when it is none of ours to read).
std::string tag_text(py::handle tag) {
    if (!PyUnicode_Check(tag.ptr())) return "";
    Py_ssize_t size = 0;
    const char *text = PyUnicode_AsUTF8AndSize(tag.ptr(), &size);
    if (!text) {
        PyErr_Clear();  // not ours: it cannot be judged
        return "";
    }
    return std::string(text, static_cast<size_t>(size));
}

// The process that holds the write lock of a store's database, found in
// /proc/locks: SQLite's write-ahead-log mode locks byte 120 of the
// database's "-shm" file while a transaction writes.
std::string database_holder_of(py::handle database) {
    std::string holder = "a process inside a transaction on its database";
    std::string shm;
    try {
        shm = fs_bytes(database) + "-shm";
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        return holder;
    }
    struct stat info;
    if (stat(shm.c_str(), &info) != 0) return holder;
    char device[64];
    std::snprintf(device, sizeof device, "%02x:%02x:%llu", major(info.st_dev), minor(info.st_dev),
                  static_cast<unsigned long long>(info.st_ino));
    std::ifstream locks("/proc/locks");
    std::string line;
    while (std::getline(locks, line)) {
        std::istringstream fields(line);
        std::string number, kind, advisory, mode, pid, file, start, end;
        if (!(fields >> number >> kind)) continue;
        if (kind == "->") fields >> kind;  // a waiter, listed under the holder
        if (!(fields >> advisory >> mode >> pid >> file >> start >> end)) continue;
        if (mode != "WRITE" || file != device) continue;
        try {
            long first = std::stol(start);
            long last = end == "EOF" ? LONG_MAX : std::stol(end);
            if (first > 120 || last < 120) continue;
        } catch (const std::logic_error &) {
            continue;
        }
        if (pid == std::to_string(static_cast<long>(getpid())))
            return "another thread of this process inside a transaction on its database";
        return "process " + pid + " inside a transaction on its database";
    }
    return holder;
}

Clock::time_point deadline_after(double seconds) {
    return Clock::now() + std::chrono::duration_cast<Clock::duration>(
                              std::chrono::duration<double>(std::min(seconds, 1e9)));
}

std::string database_holder(py::handle store) {
    return database_holder_of(py::module_::import("os").attr(names().path).attr(names().join)(
        store.attr(names().directory), "cache.db"));
}

double seconds_left(Clock::time_point deadline) {
    return std::chrono::duration<double>(deadline - Clock::now()).count();
}

}  // namespace

// ------------------------------------------ what diskcache keeps to itself
//
// diskcache publishes neither a store's connection nor the thread whose
// transaction it counts as open, and the lock needs both: the connection to
// bound SQLite's busy wait of a single statement and to see whether a
// transaction is open, the thread to tell a transaction an interrupt cut
// off from one this thread is running.  (Its public `timeout` is fixed when
// the store opens, and `transact` neither reports nor takes over a
// transaction.)  The component reads the store's rows through the same
// connection, and seals and folds its stores through it.  These two
// functions are the only reads of the library's private parts, so a change
// there shows here alone.

// This thread's connection to `store` (the library keeps one per thread).
py::object connection(py::handle store) { return store.attr(names()._con); }

namespace {

// The thread the library counts as holding `store`'s open transaction.
py::object transaction_thread(py::handle store) { return store.attr(names()._txn_id); }

// The busy wait SQLite allows a statement of `connection`, in milliseconds.
long busy_timeout(py::handle connection) {
    py::object row =
        connection.attr(names().execute)("PRAGMA busy_timeout").attr(names().fetchone)();
    return py::reinterpret_borrow<py::tuple>(row)[0].cast<long>();
}

void set_busy_timeout(py::handle connection, long milliseconds) {
    connection.attr(names().execute)(format("PRAGMA busy_timeout = %ld", milliseconds));
}

}  // namespace

void wait_for_database(const Env &env, py::handle directory, double timeout) {
    py::object path = env["os"].attr(names().path).attr(names().join)(directory, "cache.db");
    if (!truthy(env["os"].attr(names().path).attr(names().isfile)(path))) return;
    py::object sqlite3 = env["sqlite3"];
    py::object operational = sqlite3.attr(names().OperationalError);
    auto deadline = deadline_after(timeout);
    for (;;) {
        double slice = std::clamp(seconds_left(deadline), 0.001, 0.1);
        py::object con;
        tarvel::Failure failed = tarvel::Failure::of([&] {
            con = sqlite3.attr(names().connect)(path, "timeout"_a = slice,
                                                "isolation_level"_a = py::none());
            con.attr(names().execute)("BEGIN IMMEDIATE");
            con.attr(names().execute)("ROLLBACK");
            con.attr(names().close)();
        });
        if (!failed) return;
        // A failed connect leaves nothing to close; an interrupt or any
        // error of another kind goes on to the caller.
        if (con) con.attr(names().close)();
        if (!failed.matches(operational)) failed.rethrow();
        std::string text = py::str(failed.value()).cast<std::string>();
        if (text.find("locked") == std::string::npos && text.find("busy") == std::string::npos)
            failed.rethrow();
        if (Clock::now() >= deadline) {
            raise(PyExc_TimeoutError,
                  format("the disk cache '%S' stayed locked by %s for %S seconds", directory.ptr(),
                         database_holder_of(path).c_str(), py::str(py::float_(timeout)).ptr()));
        }
        if (PyErr_CheckSignals() < 0) throw py::error_already_set();
    }
}

void roll_back_abandoned(py::handle store) {
    py::object con = connection(store);
    if (!truthy(con.attr(names().in_transaction))) return;
    // The library marks the thread whose transaction is open before it
    // begins and unmarks it just before it commits or rolls back; a
    // connection of this thread inside a transaction that the library does
    // not count as this thread's is one an interrupt cut off there.
    py::object owner = transaction_thread(store);
    py::object thread = py::module_::import("threading").attr(names().get_ident)();
    if (owner.equal(thread)) return;
    con.attr(names().execute)("ROLLBACK");
}

// ------------------------------------------------------------ transactions

StoreTransaction::StoreTransaction(py::object store, py::object where, double timeout)
    : store_(std::move(store)), where_(std::move(where)), timeout_(timeout) {}

StoreTransaction::~StoreTransaction() = default;

void StoreTransaction::enter() {
    py::object timeout_error = py::module_::import("diskcache").attr(names().Timeout);
    auto deadline = deadline_after(timeout_);
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
        roll_back_abandoned(store_);
        py::object con = connection(store_);
        long wait = busy_timeout(con);
        // Short attempts: the bound is checked between them.
        long slice = static_cast<long>(std::clamp(seconds_left(deadline) * 1000.0, 1.0, 100.0));
        set_busy_timeout(con, std::min(wait, slice));
        py::object cm = store_.attr(names().transact)();
        tarvel::Failure failed = tarvel::Failure::of([&] { cm.attr(names().dunder_enter)(); });
        set_busy_timeout(con, wait);
        if (!failed) {
            cm_ = std::move(cm);
            entered_ = true;
            return;
        }
        if (!failed.matches(timeout_error)) failed.rethrow();
        if (Clock::now() >= deadline) {
            raise(PyExc_TimeoutError,
                  format("the disk cache '%S' stayed locked by %s for %S seconds", where_.ptr(),
                         database_holder(store_).c_str(), py::str(py::float_(timeout_)).ptr()));
        }
        {
            py::gil_scoped_release idle;
            std::this_thread::sleep_for(pause);
        }
        if (PyErr_CheckSignals() < 0) throw py::error_already_set();
        pause = std::min(pause * 2, std::chrono::milliseconds(20));
    }
}

// Commit, or roll back on the way out of an error (which goes on).
void StoreTransaction::leave(const tarvel::Failure &failed) {
    if (!entered_) return;
    entered_ = false;
    exit_context(cm_, failed);
}

// ------------------------------------------------------------ records

LockRecord::LockRecord(py::object store, py::handle id, py::object where)
    : store_(std::move(store)), key_(py::make_tuple(kRecordMark, id)), where_(std::move(where)),
      serial_(next_serial()) {
    tag_ = py::str(holder_tag(serial_));
    live_serials().insert(serial_);
}

LockRecord::~LockRecord() {
    if (tarvel::thread_ending()) return;  // its record dies with the process
    // Held still when something other than a Python error unwinds (`hold`
    // leaves the record on the way out of those).
    if (may_hold_) {
        py::error_scope keep_pending;
        // The record stays, recognisably this process's, for the next
        // operation to take away; a C++ error stands for a Python Exception
        // here.  An interrupt cannot leave a destructor: it is raised again
        // at the next chance.
        tarvel::Failure failed = tarvel::Failure::of([&] { release(); });
        if (failed.matches(PyExc_KeyboardInterrupt))
            PyErr_SetInterruptEx(SIGINT);
        else if (failed.value())
            failed.discard_as_unraisable("releasing a disk-cache lock record");
    }
    live_serials().erase(serial_);
}

void LockRecord::acquire(double timeout) {
    timeout_ = timeout;
    auto deadline = deadline_after(timeout);
    auto pause = std::chrono::milliseconds(1);
    std::string last_holder;
    for (;;) {
        bool added = false;
        tarvel::on_failure(
            [&] {
                StoreTransaction(store_, where_, std::max(seconds_left(deadline), 0.0)).run([&] {
                    may_hold_ = true;
                    added = truthy(store_.attr(names().add)(key_, py::none(), "tag"_a = tag_));
                });
            },
            [&] {
                // Interrupted while taking the record: leave it at once.
                if (may_hold_) leave_after_error();
            });
        if (added) return;
        may_hold_ = false;
        if (take_away_dead_record(last_holder, std::max(seconds_left(deadline), 0.0))) continue;
        if (Clock::now() >= deadline) timed_out(last_holder);
        {
            py::gil_scoped_release idle;
            std::this_thread::sleep_for(pause);
        }
        if (PyErr_CheckSignals() < 0) throw py::error_already_set();
        pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
}

// On the way out of an error: leave the record.  An error of leaving is
// reported and the first goes on; an interrupt goes on in its place.
void LockRecord::leave_after_error() {
    tarvel::Failure second = tarvel::Failure::of([&] { release(); });
    if (!second) return;
    if (!second.matches(PyExc_Exception)) second.rethrow();
    second.discard_as_unraisable("releasing a disk-cache lock record");
}

void LockRecord::timed_out(const std::string &holder) {
    raise(PyExc_TimeoutError,
          format("the disk cache '%S' stayed locked by %s for %S seconds", where_.ptr(),
                 describe_holder(holder).c_str(), py::str(py::float_(timeout_)).ptr()));
}

// Empty the store but keep this record in it, in one transaction, so no
// other process sees the store unlocked in between.
void LockRecord::clear_store() {
    transaction([&] {
        store_.attr(names().clear)();
        store_.attr(names().add)(key_, py::none(), "tag"_a = tag_);
    });
}

// Remove the record, provided it is still this holder's.  The record counts
// as held until its removal has been committed.
void LockRecord::release() {
    if (!may_hold_) return;
    transaction([&] {
        if (tag_.equal(record_tag())) store_.attr(names().delete_)(key_);
    });
    may_hold_ = false;
}

// The tag of the record now in the store (None when there is none).
py::object LockRecord::record_tag() {
    py::object entry = store_.attr(names().get)(key_, "default"_a = py::none(), "tag"_a = true);
    return py::reinterpret_borrow<py::tuple>(entry)[1];
}

// Judged outside any transaction, so a live writer being waited for is
// not slowed; a dead holder's record goes in a transaction that checks
// it is still the same record.
bool LockRecord::take_away_dead_record(std::string &holder, double timeout) {
    py::object tag = record_tag();
    holder = tag_text(tag);
    if (holder.empty() || !holder_is_dead(holder)) return false;
    bool taken = false;
    transaction([&] {
        if (!record_tag().equal(tag)) return;
        store_.attr(names().delete_)(key_);
        taken = true;
    }, timeout);
    return taken;
}

}  // namespace tarvel::notelet::disk
