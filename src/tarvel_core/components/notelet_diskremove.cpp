// Which directory a component's disk cache is, and its removal.
//
// A component reaches only its own directory: the path is made absolute when
// the directory is written or adopted; a link inside it is never followed by
// a clear or a removal; and a directory goes only with the last component of
// the process that holds it, since a copy of a component, or another
// component that adopted the same directory, still reads it.  Only what the
// component's stores put there is removed.
#include "tarvel/exit.hpp"  // first of all: it replaces Python's reference releases

#include "notelet_diskremove.hpp"

#include "notelet_names.hpp"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace tarvel::notelet::disk {

using namespace pybind11::literals;

namespace {

namespace fs = std::filesystem;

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

bool same_directory(py::handle a, py::handle b) {
    if (py::reinterpret_borrow<py::object>(a).equal(b)) return true;
    std::error_code ec;
    return fs::equivalent(fs_path(a), fs_path(b), ec) && !ec;
}

}  // namespace

py::object absolute_directory(const Env &env, py::handle cache_dir) {
    py::object path = env["os"].attr(names().path);
    if (truthy(path.attr(names().isabs)(cache_dir)))
        return py::reinterpret_borrow<py::object>(cache_dir);
    return path.attr(names().join)(env["os"].attr(names().getcwd)(), cache_dir);
}

bool is_own_subdirectory(py::handle path) {
    std::error_code ec;
    return fs::symlink_status(fs_path(path), ec).type() == fs::file_type::directory;
}

py::object holder_token() {
    const Env &env = state();
    long now = static_cast<long>(getpid());
    if (env.holder_pid != now || !env.holder_token) {
        py::bytes random = py::module_::import("os").attr(names().urandom)(8);
        env.holder_token = format("%ld-%S", now, random.attr(names().hex)().ptr());
        env.holder_pid = now;
    }
    return env.holder_token;
}

bool holds_here(py::handle self) {
    py::object holder = py::getattr(self, names()._diskcache_holder, py::none());
    return holder.is_none() || holder.equal(holder_token());
}

void hold_directory(py::handle self) {
    self.attr(names()._diskcache_holder) = holder_token();
    const Env &env = state();
    py::list current = env.holders, kept;
    bool known = false;
    for (py::handle ref : current) {
        py::object holder = ref();
        if (holder.is_none()) continue;
        known = known || holder.is(self);
        kept.append(ref);
    }
    if (!known) kept.append(py::module_::import("weakref").attr(names().ref)(self));
    env.holders = std::move(kept);
}

bool held_by_another(py::handle self, py::handle directory) {
    // Held through the loop: a finaliser that runs meanwhile may replace it.
    py::list holders = state().holders;
    for (py::handle ref : holders) {
        py::object holder = ref();
        if (holder.is_none() || holder.is(self)) continue;
        py::object held;
        try {
            held = holder.attr(names().diskcache_dir);
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_Exception)) throw;
            continue;  // a component in no state to read its directory
        }
        if (!held.is_none() && same_directory(held, directory)) return true;
    }
    return false;
}

void define_directory_holding(py::handle cls) {
    def_method(cls, "__setstate__", [](py::object self, py::object state) {
        // What the interpreter does for a class without one, and then the
        // copy holds the directory it names.
        py::object instance_state = state, slot_state = py::none();
        if (PyTuple_Check(state.ptr()) && py::len(state) == 2) {
            instance_state = py::reinterpret_borrow<py::tuple>(state)[0];
            slot_state = py::reinterpret_borrow<py::tuple>(state)[1];
        }
        if (!instance_state.is_none())
            self.attr(names().dunder_dict).attr(names().update)(instance_state);
        if (!slot_state.is_none()) {
            for (auto item : py::reinterpret_borrow<py::dict>(slot_state))
                py::setattr(self, item.first, item.second);
        }
        // A copy taken in another process (pickled there, or inherited by a
        // fork) names the directory but does not hold it: the original's
        // process does.
        py::object directory = py::getattr(self, names()._diskcache_dir, py::none());
        if (!directory.is_none() && holds_here(self)) hold_directory(self);
    }, py::arg("state"));
}

void remove_directory(const Env &env, py::handle directory) {
    fs::path path = fs_path(directory);
    std::error_code ec;
    if (fs::symlink_status(path, ec).type() != fs::file_type::directory) return;
    if (holds_only_stores(path, true)) {
        env["shutil"].attr(names().rmtree)("path"_a = directory, "ignore_errors"_a = true);
        return;
    }
    std::vector<fs::path> ours;
    for (const auto &entry : fs::directory_iterator(path, ec))
        if (belongs_to_stores(entry, true)) ours.push_back(entry.path());
    for (const auto &p : ours) fs::remove_all(p, ec);
}

}  // namespace tarvel::notelet::disk
