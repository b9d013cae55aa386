// The key that signs the loopback display channel.
//
// Any local process can connect to a loopback port, so a display subscriber
// relays only messages signed as Jupyter signs its own (HMAC-SHA256 over the
// message frames, jupyter_client's Session).  The key travels through the
// file system, the one place a worker of the same user can reach whatever
// the order in which the owner made its pool and its subscriber: one file per
// port in the user's Jupyter runtime directory, readable by the user alone,
// written by the subscriber when it binds and removed when it stops.
#pragma once

#include "tarvel/capi.hpp"

#include <pybind11/pybind11.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace tarvel::display_key {

namespace py = pybind11;

constexpr const char *kSignatureScheme = "hmac-sha256";
// 32 random bytes, as hex text: the strength of Jupyter's own keys and more.
constexpr int kKeyBytes = 32;
constexpr std::size_t kMaxKeyFileBytes = 1024;

// A jupyter_client Session (`session_type`, as the caller's namespace binds
// it) that signs and checks messages with `key` as the channel does.
inline py::object session(py::handle session_type, py::handle key) {
    return session_type(py::arg("key") = key, py::arg("signature_scheme") = kSignatureScheme);
}

// Where the key of the channel on `port` is kept.
inline std::string key_file(long port) {
    py::object runtime_dir =
        py::module_::import("jupyter_core.paths").attr("jupyter_runtime_dir")();
    py::object path = py::module_::import("os").attr("path").attr("join")(
        runtime_dir, "tarvel-display-" + std::to_string(port) + ".key");
    return path.cast<std::string>();
}

// A new random key for the channel on `port`, written to its key file (mode
// 0600, in a directory made 0700 when it has to be made).  A file left there
// by a subscriber that died is replaced, never written through.
inline py::bytes create(long port, std::string &path_out) {
    std::string path = key_file(port);
    py::object os = py::module_::import("os");
    os.attr("makedirs")(os.attr("path").attr("dirname")(path), py::arg("mode") = 0700,
                        py::arg("exist_ok") = true);
    std::string key = py::module_::import("secrets").attr("token_hex")(kKeyBytes).cast<std::string>();

    if (unlink(path.c_str()) != 0 && errno != ENOENT) raise_from_errno(path.c_str());
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) raise_from_errno(path.c_str());
    // The creation mode passes through the umask, which may only have taken
    // bits away; this gives exactly what is meant.
    bool written = fchmod(fd, 0600) == 0 &&
                   write(fd, key.data(), key.size()) == static_cast<ssize_t>(key.size());
    int saved_errno = errno;
    close(fd);
    if (!written) {
        unlink(path.c_str());
        errno = saved_errno;
        raise_from_errno(path.c_str());
    }
    path_out = path;
    return py::bytes(key);
}

// The key of the channel on `port`, or None when no subscriber of this user
// holds that port.  A key file that someone else owns or may read is not a
// key anyone can trust: PermissionError.
inline py::object read(long port) {
    std::string path = key_file(port);
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return py::none();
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
        PyErr_Format(PyExc_PermissionError,
                     "display key file %s must belong to this user and be readable by "
                     "this user alone",
                     path.c_str());
        throw py::error_already_set();
    }
    char buffer[kMaxKeyFileBytes];
    ssize_t size = ::read(fd, buffer, sizeof buffer);
    int saved_errno = errno;
    close(fd);
    if (size < 0) {
        errno = saved_errno;
        raise_from_errno(path.c_str());
    }
    std::string key(buffer, static_cast<std::size_t>(size));
    while (!key.empty() && (key.back() == '\n' || key.back() == '\r' || key.back() == ' '))
        key.pop_back();
    if (key.empty()) return py::none();
    return py::bytes(key);
}

// Remove the key file at `path`; one already gone is fine.
inline void remove(const std::string &path) {
    if (unlink(path.c_str()) != 0 && errno != ENOENT) raise_from_errno(path.c_str());
}

}  // namespace tarvel::display_key
