// The keys of the loopback display channel.
//
// Any local process can connect to a loopback port, and any local process
// can bind a port that a subscriber has given up while workers still send
// to it.  So the channel is encrypted with ZeroMQ's CURVE, the subscriber
// being the server: only the holder of its secret key, which never leaves
// the subscriber's process, can read what a kernel host sends.  On top of
// that a subscriber relays only messages signed as Jupyter signs its own
// (HMAC-SHA256 over the message frames, jupyter_client's Session) with a
// key of its own, since CURVE lets in any client that knows the server's
// public key.
//
// Both keys a kernel host needs travel through the file system, the one
// place a worker of the same user can reach whatever the order in which the
// owner made its pool and its subscriber: one file per port in the user's
// Jupyter runtime directory, readable by the user alone, written by the
// subscriber when it binds and removed when it stops.  The file holds JSON:
// {"key": signing key, "server_key": the subscriber's public CURVE key}.
#pragma once

#include "tarvel/capi.hpp"

#include <pybind11/pybind11.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

namespace tarvel::display_key {

namespace py = pybind11;

constexpr const char *kSignatureScheme = "hmac-sha256";
// 32 random bytes, as hex text: the strength of Jupyter's own keys and more.
constexpr int kKeyBytes = 32;
constexpr std::size_t kMaxKeyFileBytes = 1024;
constexpr const char *kFilePrefix = "tarvel-display-";
constexpr const char *kFileSuffix = ".key";

// What a kernel host needs to send on the channel of one port.
struct PeerKeys {
    py::bytes key;         // signs every message
    py::bytes server_key;  // the subscriber's public CURVE key (Z85 text)
};

// What a subscriber holds for its port.
struct ServerKeys {
    py::bytes key;
    py::bytes public_key;
    py::bytes secret_key;  // never written anywhere
    std::string path;      // the key file, as the file system's bytes
};

// A jupyter_client Session (`session_type`, as the caller's namespace binds
// it) that signs and checks messages with `key` as the channel does.
inline py::object session(py::handle session_type, py::handle key) {
    return session_type(py::arg("key") = key, py::arg("signature_scheme") = kSignatureScheme);
}

// The folder as the file system's bytes: its name may hold a byte that is no
// UTF-8 (a locale or a user name of another encoding).
inline std::string runtime_dir() {
    return fs_bytes(py::module_::import("jupyter_core.paths").attr("jupyter_runtime_dir")());
}

// Where the key of the channel on `port` is kept.
inline std::string key_file(const std::string &folder, long port) {
    return folder + "/" + kFilePrefix + std::to_string(port) + kFileSuffix;
}
inline std::string key_file(long port) { return key_file(runtime_dir(), port); }

// A folder another user can write lets that user take a key file away (the
// displays then silently go nowhere) or put a file or a link of their own in
// its place; the keys are kept only in a folder that is the user's alone.
inline void require_private_folder(const std::string &folder) {
    struct stat st;
    // The path as given first: a link its owner can repoint is no folder of
    // this user's alone, whatever it points at now.
    if (lstat(folder.c_str(), &st) != 0) raise_from_errno(folder.c_str());
    if (S_ISLNK(st.st_mode) && st.st_uid != geteuid()) {
        PyErr_Format(PyExc_PermissionError,
                     "the Jupyter runtime folder %s is a symbolic link of another user (owner "
                     "uid %ld), who can point it elsewhere: the display channel keeps its keys "
                     "only in a folder that is this user's alone; point JUPYTER_RUNTIME_DIR at "
                     "such a folder",
                     folder.c_str(), static_cast<long>(st.st_uid));
        throw py::error_already_set();
    }
    if (stat(folder.c_str(), &st) != 0) raise_from_errno(folder.c_str());
    if (!S_ISDIR(st.st_mode)) {
        errno = ENOTDIR;
        raise_from_errno(folder.c_str());
    }
    if (st.st_uid != geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        raise(PyExc_PermissionError,
              "the Jupyter runtime folder %U can be written by other users (mode %04o, "
              "owner uid %ld): the display channel keeps its keys only in a folder that "
              "is this user's alone; make it so (chmod 700) or point JUPYTER_RUNTIME_DIR "
              "at another folder",
              fs_text(folder).ptr(), static_cast<unsigned>(st.st_mode & 07777),
              static_cast<long>(st.st_uid));
    }
}

// Whether some process still listens on the loopback `port`: a subscriber
// holds its port bound for as long as its key file is meant to exist.  The
// probe binds the way ZeroMQ does (address reuse on), so a port that only
// holds connections winding down counts as free.
inline bool port_is_held(long port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return true;  // cannot tell: leave the file alone
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool held = bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 &&
                errno == EADDRINUSE;
    close(fd);
    return held;
}

// Key files of subscribers whose process died (killed, crashed) stay
// behind; one whose port nobody holds any more is this user's litter and
// goes.  Files of other users, and names that are not key files, are left.
inline void clear_stale(const std::string &folder) {
    DIR *dir = opendir(folder.c_str());
    if (dir == nullptr) return;
    std::vector<std::pair<std::string, long>> candidates;
    const std::string prefix = kFilePrefix, suffix = kFileSuffix;
    while (dirent *entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name.size() <= prefix.size() + suffix.size() || name.compare(0, prefix.size(), prefix) != 0 ||
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
            continue;
        std::string digits = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
        if (digits.find_first_not_of("0123456789") != std::string::npos || digits.size() > 5) continue;
        long port = std::strtol(digits.c_str(), nullptr, 10);
        if (port <= 0 || port > 65535) continue;
        candidates.emplace_back(folder + "/" + name, port);
    }
    closedir(dir);
    for (const auto &[path, port] : candidates) {
        struct stat st;
        if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) continue;
        if (!port_is_held(port)) unlink(path.c_str());
    }
}

// Write `text` to a new file at `path`, mode 0600.  A file already there (a
// subscriber that died on this port) is replaced, never written through.
inline void write_private(const std::string &path, const std::string &text) {
    if (unlink(path.c_str()) != 0 && errno != ENOENT) raise_from_errno(path.c_str());
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) raise_from_errno(path.c_str());
    // The creation mode passes through the umask, which may only have taken
    // bits away; this gives exactly what is meant.
    bool written = fchmod(fd, 0600) == 0 &&
                   write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    int saved_errno = errno;
    close(fd);
    if (!written) {
        unlink(path.c_str());
        errno = saved_errno;
        raise_from_errno(path.c_str());
    }
}

// The runtime folder where key files go, made 0700 when it has to be made
// and refused when others can write it; stale key files of dead subscribers
// are cleared on the way.
inline std::string prepare_folder() {
    std::string folder = runtime_dir();
    py::module_::import("os").attr("makedirs")(fs_text(folder), py::arg("mode") = 0700,
                                               py::arg("exist_ok") = true);
    require_private_folder(folder);
    clear_stale(folder);
    return folder;
}

// New keys for a subscriber; nothing is written yet.
inline ServerKeys generate() {
    ServerKeys keys;
    keys.key = py::bytes(
        py::module_::import("secrets").attr("token_hex")(kKeyBytes).cast<std::string>());
    py::tuple pair = py::module_::import("zmq").attr("curve_keypair")();
    keys.public_key = pair[0];
    keys.secret_key = pair[1];
    return keys;
}

// Writes the shareable keys for the channel on `port` to its key file in
// `folder`, and notes the file in `keys`.
inline void write_file(const std::string &folder, long port, ServerKeys &keys) {
    py::dict shared;
    shared["key"] = keys.key.attr("decode")("ascii");
    shared["server_key"] = keys.public_key.attr("decode")("ascii");
    std::string path = key_file(folder, port);
    write_private(path, py::module_::import("json").attr("dumps")(shared).cast<std::string>());
    keys.path = path;
}

// The text of the key file at `path`, or nothing when there is none.  A key
// file that someone else owns or may read is not a key anyone can trust:
// PermissionError.
inline bool read_text(const std::string &path, std::string &text) {
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return false;
        raise_from_errno(path.c_str());
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        int saved_errno = errno;
        close(fd);
        errno = saved_errno;
        raise_from_errno(path.c_str());
    }
    if (st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
        close(fd);
        raise(PyExc_PermissionError,
              "display key file %U must belong to this user and be readable by this user alone",
              fs_text(path).ptr());
    }
    char buffer[kMaxKeyFileBytes];
    ssize_t size = ::read(fd, buffer, sizeof buffer);
    int saved_errno = errno;
    close(fd);
    if (size < 0) {
        errno = saved_errno;
        raise_from_errno(path.c_str());
    }
    text.assign(buffer, static_cast<std::size_t>(size));
    return true;
}

// The keys of the channel on `port`; false when no subscriber of this user
// holds that port.  A file that does not hold both keys is refused with a
// ValueError naming it.
inline bool read(long port, PeerKeys &out) {
    std::string path = key_file(port);
    std::string text;
    if (!read_text(path, text)) return false;
    py::object shared;
    try {
        shared = py::module_::import("json").attr("loads")(py::bytes(text));
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ValueError)) throw;
        shared = py::none();
    }
    auto field = [&](const char *name) -> py::object {
        if (!PyDict_Check(shared.ptr())) return py::none();
        PyObject *value = PyDict_GetItemString(shared.ptr(), name);
        if (value == nullptr || !PyUnicode_Check(value) || PyUnicode_GET_LENGTH(value) == 0)
            return py::none();
        return py::reinterpret_borrow<py::str>(value).attr("encode")("ascii");
    };
    py::object key = field("key"), server_key = field("server_key");
    if (key.is_none() || server_key.is_none())
        raise(PyExc_ValueError, "display key file %U does not hold the channel's keys",
              fs_text(path).ptr());
    out.key = key;
    out.server_key = server_key;
    return true;
}

// Remove the key file at `path`; one already gone is fine.
inline void remove(const std::string &path) {
    if (unlink(path.c_str()) != 0 && errno != ENOENT) raise_from_errno(path.c_str());
}

}  // namespace tarvel::display_key
