// Removal of a component's disk-cache directory: only what the component's
// stores put there goes.
#include "notelet_diskremove.hpp"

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

}  // namespace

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

}  // namespace tarvel::notelet::disk
