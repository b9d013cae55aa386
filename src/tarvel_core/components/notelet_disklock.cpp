// Lock records of the disk cache.
//
// Writers and clears exclude each other with lock records: an entry under
// the component id inside the store it guards, the same entry diskcache's
// own Lock recipe makes.  The record carries its holder (host, boot, process
// and the process's start time), so a record whose holder died (a writer
// killed outright) is recognised and taken away instead of blocking every
// later write and clear; and every wait here ends after a bound, with an
// error that says what it waited for.
#include "notelet_disklock.hpp"

#include "notelet_diskstore.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace tarvel::notelet::disk {

using namespace pybind11::literals;

namespace {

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

}  // namespace

LockRecord::LockRecord(py::object store, py::object key, py::object where)
    : store_(std::move(store)), key_(std::move(key)), where_(std::move(where)),
      tag_(py::str(holder_tag())) {}

LockRecord::~LockRecord() {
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

void LockRecord::acquire(double timeout) {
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
void LockRecord::clear_store() {
    within(store_.attr("transact")("retry"_a = true), [&] {
        store_.attr("clear")("retry"_a = true);
        store_.attr("add")(key_, py::none(), "tag"_a = tag_, "retry"_a = true);
    });
}

// Remove the record, provided it is still this holder's.
void LockRecord::release() {
    held_ = false;
    within(store_.attr("transact")("retry"_a = true), [&] {
        if (tag_.equal(record_tag())) store_.attr("delete")(key_, "retry"_a = true);
    });
}

// The tag of the record now in the store (None when there is none).
py::object LockRecord::record_tag() {
    py::object entry = store_.attr("get")(key_, "default"_a = py::none(), "tag"_a = true,
                                          "retry"_a = true);
    return py::reinterpret_borrow<py::tuple>(entry)[1];
}

// The holder named by a record's tag, as text ("" when the tag is none
// of ours to read).
std::string LockRecord::tag_text(py::handle tag) {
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
bool LockRecord::take_away_dead_record(std::string &holder) {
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

}  // namespace tarvel::notelet::disk
