// The connector that reports progress from the Python kernel to the tool's
// API server on the Jupyter server.
//
// A post carries the user's browser session: the extra headers of the header
// string, the cookies of the cookie string, a "Cookie" header in their joined
// form and the "X-XSRFToken" header that the Jupyter server's cross-site
// protection expects to repeat the "_xsrf" cookie.  Since that is a live
// session, nothing of it is ever logged or quoted in an error, and a post
// never follows a redirect: the session must not travel to another host.
//
// Reporting is a side road of an optimisation run: a post that fails in
// transport is dropped without a trace, so a slow or absent API server never
// ends the study that reports to it.  Nor may a server hold the study: a post
// ends at its deadline whatever the server sends (a trickle of header bytes,
// an endless or compressed body), and only the status line and headers of
// the answer are ever read.
//
// What can never be sent is refused where it is given: a header or cookie
// piece that no request could carry, and an endpoint that is not an http or
// https URL, raise ValueError from the setter instead of dropping every post.
//
// A setting is installed only when the whole new value was read: a string
// with a bad piece raises and leaves the connector as it was, so a typo never
// costs the later posts their session headers.
#include "tarvel/exit.hpp"  // first of all: it replaces Python's reference releases

#include "tarvel/callbacks.hpp"
#include "tarvel/capi.hpp"
#include "tarvel/exit.hpp"
#include "tarvel/pyhelpers.hpp"
#include "tarvel/state.hpp"

#include <chrono>
#include <condition_variable>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <netdb.h>
#include <pthread.h>
#include <string>
#include <sys/socket.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

namespace py = pybind11;

namespace {

// Seconds a post waits for the connection and for each read, and the
// deadline of the whole post.
constexpr int kPostTimeout = 3;

// Texts used on every setter call and every post, made once.
struct Names {
    tarvel::Name endpoint_field{"_endpoint"};
    tarvel::Name base_url_field{"_base_url"};
    tarvel::Name headers_field{"_headers"};
    tarvel::Name cookies_field{"_cookies"};
    tarvel::Name endpoint{"endpoint"};
    tarvel::Name header{"header"};
    tarvel::Name cookie{"cookie"};
    tarvel::Name cookie_header{"Cookie"};
    tarvel::Name xsrf_header{"X-XSRFToken"};
    tarvel::Name xsrf_cookie{"_xsrf"};
    tarvel::Name piece_sep{";"};
    tarvel::Name join_sep{"; "};
    tarvel::Name space{" "};
    tarvel::Name strip{"strip"};
    tarvel::Name empty{""};
    tarvel::Name http{"http"};
    tarvel::Name https{"https"};
    tarvel::Name new_conn{"_new_conn"};
    tarvel::Name connection_cls{"ConnectionCls"};
};

struct Flowbrief {
    tarvel::ModuleNames ns;
    Names n;
    // The class, once built: its constructor hands on to the next one in the
    // class order.
    py::object cls;
};

PYBIND11_CONSTINIT tarvel::ModuleState<Flowbrief> module_state;

bool text_empty(py::handle text) { return PyUnicode_GET_LENGTH(text.ptr()) == 0; }

// ------------------------------------------------------ name-value strings

// Which string a piece comes from: its name and value travel differently.
enum class Setting { header, cookie };

const char *setting_name(Setting setting) {
    return setting == Setting::header ? "header" : "cookie";
}

// Why `text`, the name or the value of a piece, can never travel in a
// request, or nullptr when it can.  A line break would end the header line
// (the client refuses it), a ':' would end a header's name, white space at
// the start is refused by the client (or, in the middle of the "Cookie"
// value, is harmless, hence `leading_space`), and the client writes a
// header's name in ASCII and every value in Latin-1.  A cookie's name and
// value both travel inside the value of the "Cookie" header.
const char *unsendable(py::handle text, bool is_name, Py_UCS4 highest, bool leading_space) {
    PyObject *t = text.ptr();
    Py_ssize_t length = PyUnicode_GET_LENGTH(t);
    if (is_name && length == 0) return "has an empty name";
    int kind = PyUnicode_KIND(t);
    const void *data = PyUnicode_DATA(t);
    for (Py_ssize_t i = 0; i < length; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (c == '\r' || c == '\n')
            return is_name ? "has a line break in its name" : "has a line break in its value";
        if (is_name && c == ':') return "has ':' in its name";
        if (c > highest) {
            if (!is_name) return "has a character outside Latin-1 in its value";
            return highest == 0x7F ? "has a character outside ASCII in its name"
                                   : "has a character outside Latin-1 in its name";
        }
    }
    if (length > 0 && !leading_space && Py_UNICODE_ISSPACE(PyUnicode_READ(kind, data, 0)))
        return is_name ? "starts its name with white space" : "starts its value with white space";
    return nullptr;
}

// Refuses the piece `number` of a `setting` string whose name or (stored)
// value can never be sent.  The "_xsrf" cookie's value is sent as the
// "X-XSRFToken" header's value as well.
void require_sendable(const Names &n, Setting setting, Py_ssize_t number, py::handle name,
                      py::handle value) {
    bool header = setting == Setting::header;
    const char *why = unsendable(name, true, header ? 0x7F : 0xFF, false);
    if (!why) {
        bool alone = header || tarvel::compare(name, n.xsrf_cookie, Py_EQ);
        why = unsendable(value, false, 0xFF, !alone);
    }
    if (why)
        tarvel::raise(PyExc_ValueError, "piece %zd of the %s string %s", number,
                      setting_name(setting), why);
}

// Reads "name=value; name=value" into a new dictionary.  Pieces are cut at
// every ";" and lose surrounding spaces (spaces only: a tab is part of the
// name); empty pieces are skipped.  A value that holds "=" is kept between
// double quotes, as the API server reads it.  A recurring name keeps its
// first place and its last value.  A piece without "=", or one that can never
// be sent, raises ValueError that says where and why, never what: the text
// is a secret.
py::dict read_pairs(const Names &n, py::handle text, Setting setting) {
    py::dict pairs;
    py::object pieces = tarvel::steal(PyUnicode_Split(text.ptr(), n.piece_sep.ptr(), -1));
    Py_ssize_t number = 0;
    for (py::handle raw : pieces) {
        ++number;
        py::object piece =
            tarvel::steal(PyObject_CallMethodOneArg(raw.ptr(), n.strip.ptr(), n.space.ptr()));
        Py_ssize_t length = PyUnicode_GET_LENGTH(piece.ptr());
        if (length == 0) continue;
        Py_ssize_t eq = PyUnicode_FindChar(piece.ptr(), '=', 0, length, 1);
        if (eq == -2) throw py::error_already_set();
        if (eq == -1)
            tarvel::raise(PyExc_ValueError, "piece %zd of the %s string has no '='", number,
                          setting_name(setting));
        py::object name = tarvel::steal(PyUnicode_Substring(piece.ptr(), 0, eq));
        py::object value = tarvel::steal(PyUnicode_Substring(piece.ptr(), eq + 1, length));
        Py_ssize_t value_length = PyUnicode_GET_LENGTH(value.ptr());
        Py_ssize_t inner_eq = PyUnicode_FindChar(value.ptr(), '=', 0, value_length, 1);
        if (inner_eq == -2) throw py::error_already_set();
        if (inner_eq >= 0) value = tarvel::format("\"%U\"", value.ptr());
        require_sendable(n, setting, number, name, value);
        if (PyDict_SetItem(pairs.ptr(), name.ptr(), value.ptr()) < 0) throw py::error_already_set();
    }
    return pairs;
}

// The joined form: "name=value" per entry, in order, joined by "; ".
py::str join_pairs(const Names &n, py::handle pairs) {
    py::list parts;
    for (auto item : py::reinterpret_borrow<py::dict>(pairs))
        parts.append(tarvel::format("%S=%S", item.first.ptr(), item.second.ptr()));
    return py::reinterpret_steal<py::str>(
        tarvel::steal(PyUnicode_Join(n.join_sep.ptr(), parts.ptr())).release());
}

// None and the empty text clear a setting; anything else must read whole.
py::dict read_setting(const Names &n, py::handle text, Setting setting) {
    if (text.is_none() || text_empty(text)) return py::dict();
    return read_pairs(n, text, setting);
}

// ------------------------------------------------------------ installing

// The split of an endpoint that a post can reach: an http or https URL that
// names a host ("localhost:8888/api" reads as the scheme "localhost").  The
// empty endpoint stands for one not given yet and is let through; its posts
// send nothing.  The error does not quote the URL: it may carry credentials.
// Whether the endpoint's netloc holds a password ("user:password@host").
bool holds_password(const std::string &url) {
    std::size_t start = url.find("//");
    if (start == std::string::npos) return false;
    start += 2;
    std::string netloc = url.substr(start, url.find_first_of("/?#", start) - start);
    std::size_t at = netloc.rfind('@');
    return at != std::string::npos && netloc.substr(0, at).find(':') != std::string::npos;
}

// urlsplit quotes the whole netloc in its refusals, password included: a
// refusal of ours says what is wrong and shows no password.
py::object urlsplit_quietly(const Flowbrief &fb, py::handle endpoint) {
    std::string reason;
    try {
        return fb.ns["urlsplit"](py::arg("url") = endpoint);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ValueError)) throw;
        reason = py::str(e.value());
    }
    if (reason.find("NFKC") != std::string::npos)
        throw py::value_error(
            "the endpoint's user, password, host or port holds a character that NFKC "
            "normalisation turns into '/', '?', '#', '@' or ':'; percent-encode it");
    if (holds_password(py::str(endpoint))) throw py::value_error("the endpoint is no valid URL");
    throw py::value_error("the endpoint is no valid URL: " + reason);
}

py::object split_endpoint(const Flowbrief &fb, py::handle endpoint) {
    py::object split = urlsplit_quietly(fb, endpoint);
    if (text_empty(endpoint)) return split;
    py::object scheme = split.attr("scheme");
    bool web = tarvel::compare(scheme, fb.n.http, Py_EQ) || tarvel::compare(scheme, fb.n.https, Py_EQ);
    if (!web || !tarvel::truthy(split.attr("netloc")))
        tarvel::raise(PyExc_ValueError,
                      "the endpoint must be a URL that starts with http:// or https:// and a "
                      "host, as in http://localhost:8888/tarvel/api");
    return split;
}

// The endpoint is split before anything is stored, so a URL the split refuses
// leaves the old endpoint and base URL together.
void install_endpoint(const Flowbrief &fb, py::handle self, py::handle endpoint) {
    py::object split = split_endpoint(fb, endpoint);
    py::str base_url = tarvel::format("%S://%S", split.attr("scheme").ptr(),
                                      split.attr("netloc").ptr());
    tarvel::set(self, fb.n.endpoint_field.ptr(), endpoint);
    tarvel::set(self, fb.n.base_url_field.ptr(), base_url);
}

// The value of `name` in `headers`, the empty text when absent.
py::object header_or_empty(const Names &n, py::handle headers, py::handle name) {
    py::handle value = tarvel::dict_find(headers, name);
    if (!value) return tarvel::borrow(n.empty);
    return tarvel::borrow(value.ptr());
}

// del pairs[name], an absent name being no error.
void discard(py::dict &pairs, py::handle name) {
    if (PyDict_DelItem(pairs.ptr(), name.ptr()) == 0) return;
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
    PyErr_Clear();
}

// The session entries belong to the cookie setting: they stay, after the new
// entries, unless the header string names them itself.
void install_headers(const Flowbrief &fb, py::handle self, py::dict parsed) {
    const Names &n = fb.n;
    py::object current = tarvel::get(self, n.headers_field.ptr());
    py::object saved_cookie = header_or_empty(n, current, n.cookie_header);
    py::object saved_xsrf = header_or_empty(n, current, n.xsrf_header);
    if (tarvel::truthy(saved_cookie) && !parsed.contains(n.cookie_header))
        parsed[n.cookie_header] = saved_cookie;
    if (tarvel::truthy(saved_xsrf) && !parsed.contains(n.xsrf_header))
        parsed[n.xsrf_header] = saved_xsrf;
    tarvel::set(self, n.headers_field.ptr(), parsed);
}

// New cookies replace the session entries of the headers: "Cookie" in the
// joined form, "X-XSRFToken" from a non-empty "_xsrf" cookie, both last.
void install_cookies(const Flowbrief &fb, py::handle self, py::dict parsed) {
    const Names &n = fb.n;
    py::dict headers = tarvel::dict_copy(tarvel::get(self, n.headers_field.ptr()));
    discard(headers, n.cookie_header);
    discard(headers, n.xsrf_header);
    py::str joined = join_pairs(n, parsed);
    if (!text_empty(joined)) headers[n.cookie_header] = joined;
    py::handle xsrf = tarvel::dict_find(parsed, n.xsrf_cookie);
    if (xsrf && tarvel::truthy(xsrf)) headers[n.xsrf_header] = tarvel::borrow(xsrf.ptr());
    tarvel::set(self, n.cookies_field.ptr(), parsed);
    tarvel::set(self, n.headers_field.ptr(), headers);
}

// --------------------------------------------------------------- setters

void set_endpoint(const Flowbrief &fb, py::handle self, py::handle endpoint) {
    tarvel::require_str(endpoint, "endpoint");
    install_endpoint(fb, self, endpoint);
}

void set_header(const Flowbrief &fb, py::handle self, py::handle header) {
    tarvel::require_str(header, "header", true);
    install_headers(fb, self, read_setting(fb.n, header, Setting::header));
}

void set_cookie(const Flowbrief &fb, py::handle self, py::handle cookie) {
    tarvel::require_str(cookie, "cookie", true);
    install_cookies(fb, self, read_setting(fb.n, cookie, Setting::cookie));
}

// --------------------------------------------------------------- the post

using Clock = std::chrono::steady_clock;

// The deadline of one post.  The HTTP client bounds each read, not the
// whole answer: a server that trickles its header lines keeps a post for as
// long as it likes.  So every socket the post opens is handed over here as a
// duplicate of its descriptor, and when the deadline passes the watch thread
// shuts them down; the client's blocked read then sees the connection end
// and the post fails like any broken transfer.  Shutting down, adopting and
// closing the duplicates happen under one lock, and the post closes them
// when it ends, so a shutdown never reaches a descriptor number that was
// reused meanwhile.
class Cutoff {
  public:
    explicit Cutoff(Clock::time_point deadline) : deadline_(deadline) {}
    Cutoff(const Cutoff &) = delete;
    Cutoff &operator=(const Cutoff &) = delete;
    ~Cutoff() { close_all(); }

    Clock::time_point deadline() const { return deadline_; }

    // Takes a duplicate of `fd`; false (errno set) when none could be made.
    // A socket that comes after the deadline is cut at once; one that comes
    // after the post ended is not watched (no post waits on it).
    bool adopt(int fd) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (ended_) return true;
        int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (copy < 0) return false;
        sockets_.push_back(copy);
        if (expired_) ::shutdown(copy, SHUT_RDWR);
        return true;
    }

    // The deadline passed (called by the watch thread).
    void expire() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (ended_) return;
        expired_ = true;
        for (int fd : sockets_) ::shutdown(fd, SHUT_RDWR);
    }

    // The post is over: the duplicates are closed at once, so that the
    // connection ends when the client closes its own descriptor.
    void end() {
        std::lock_guard<std::mutex> lock(mutex_);
        ended_ = true;
        close_all();
    }

  private:
    void close_all() {
        for (int fd : sockets_) ::close(fd);
        sockets_.clear();
    }

    const Clock::time_point deadline_;
    std::mutex mutex_;
    std::vector<int> sockets_;
    bool expired_ = false;
    bool ended_ = false;
};

// One thread of the process watches the deadlines of all posts: started by
// a post when none runs, it ends once the last deadline it knows of has
// passed.  A thread per post would cost each post its start and its wake-up,
// a tenth of a loopback post on a busy machine.  The thread touches nothing
// of the interpreter and holds posts only weakly, so it may outlive both; a
// forked child, which has no such thread, starts its own.
class Watcher {
  public:
    static Watcher &instance() {
        // Posts run with the interpreter's lock held: no two threads get here
        // at once.
        static bool registered = [] {
            ::pthread_atfork(nullptr, nullptr, [] { current_ = nullptr; });
            return true;
        }();
        (void)registered;
        // The watcher of a parent (its lock perhaps held at the fork) is left
        // behind, never freed: a forked child may not run its destructor.
        if (!current_) current_ = new Watcher();
        return *current_;
    }

    void watch(const std::shared_ptr<Cutoff> &cutoff) {
        std::lock_guard<std::mutex> lock(mutex_);
        due_.emplace(cutoff->deadline(), cutoff);
        if (!running_) {
            std::thread([this] { run(); }).detach();
            running_ = true;
        } else if (cutoff->deadline() < wakes_) {
            // Every post has the same time-out, so this is rare: the thread
            // sleeps towards an earlier deadline and takes the new one then.
            changed_.notify_one();
        }
    }

  private:
    void run() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            if (due_.empty()) {
                // Nothing due: the thread ends, and the next post starts one.
                running_ = false;
                return;
            }
            auto next = due_.begin();
            if (Clock::now() < next->first) {
                wakes_ = next->first;
                changed_.wait_until(lock, wakes_);
                continue;
            }
            std::weak_ptr<Cutoff> post = std::move(next->second);
            due_.erase(next);
            lock.unlock();
            if (auto cutoff = post.lock()) cutoff->expire();
            lock.lock();
        }
    }

    static inline Watcher *current_ = nullptr;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::multimap<Clock::time_point, std::weak_ptr<Cutoff>> due_;
    Clock::time_point wakes_ = Clock::time_point::max();  // while running
    bool running_ = false;
};

// Watches a post's cutoff for the length of a scope; leaving the scope (an
// error and a thread's forced unwind included) ends it.
class Watch {
  public:
    explicit Watch(std::shared_ptr<Cutoff> cutoff) : cutoff_(std::move(cutoff)) {
        Watcher::instance().watch(cutoff_);
    }
    Watch(const Watch &) = delete;
    Watch &operator=(const Watch &) = delete;
    ~Watch() { cutoff_->end(); }

  private:
    std::shared_ptr<Cutoff> cutoff_;
};

// A name lookup on a thread of its own: the resolver takes as long as its
// configuration says (10 s and more for a server that never answers), and
// the post waits only until its deadline.  The thread touches nothing of the
// interpreter; one the post stopped waiting for ends on its own.
struct Lookup {
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    int error = 0;
    std::vector<std::pair<int, std::string>> addresses;  // family, numeric host
};

// getaddrinfo for a stream connection to `host`, the addresses as numeric
// text; `flags` AI_NUMERICHOST asks no resolver at all.
int resolve(const std::string &host, const std::string &port, int flags,
            std::vector<std::pair<int, std::string>> &addresses) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = flags;
    addrinfo *found = nullptr;
    int error = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
    for (addrinfo *a = error == 0 ? found : nullptr; a; a = a->ai_next) {
        char text[NI_MAXHOST];
        if (::getnameinfo(a->ai_addr, a->ai_addrlen, text, sizeof text, nullptr, 0,
                          NI_NUMERICHOST) == 0)
            addresses.emplace_back(a->ai_family, text);
    }
    if (found) ::freeaddrinfo(found);
    return error;
}

std::shared_ptr<Lookup> start_lookup(const std::string &host, const std::string &port) {
    auto lookup = std::make_shared<Lookup>();
    std::thread([lookup, host, port] {
        std::vector<std::pair<int, std::string>> addresses;
        int error = resolve(host, port, 0, addresses);
        std::lock_guard<std::mutex> lock(lookup->mutex);
        lookup->error = error;
        lookup->addresses = std::move(addresses);
        lookup->done = true;
        lookup->finished.notify_all();
    }).detach();
    return lookup;
}

// What urllib3's own `_new_conn` does (look the host up, try each address
// in turn, with the connection's socket options and source address), except
// that one deadline covers the lookup and every address tried: a host name
// with several addresses whose server takes no connections, or whose
// resolver never answers, costs a post no more than its deadline.  Failures
// are urllib3's, so the client treats them as it treats its own.
// Raises urllib3's error `name` for `connection`, saying `message`.
[[noreturn]] void raise_connection_error(const char *name, py::handle connection,
                                         const py::str &message) {
    py::object type = py::module_::import("urllib3.exceptions").attr(name);
    PyErr_SetObject(type.ptr(), py::make_tuple(connection, message).ptr());
    throw py::error_already_set();
}

py::object connect_within(Clock::time_point deadline, py::handle connection) {
    py::module_ socket = py::module_::import("socket");
    std::string host = py::str(connection.attr("_dns_host"));
    py::object port = connection.attr("port");
    auto seconds_left = [&] {
        return std::chrono::duration<double>(deadline - Clock::now()).count();
    };
    auto time_out = [&](const char *during) {
        raise_connection_error("ConnectTimeoutError", connection,
                               tarvel::format("Connection to %s timed out %s. (connect timeout=%d)",
                                              host.c_str(), during, kPostTimeout));
    };

    std::string port_text = py::str(port);
    std::vector<std::pair<int, std::string>> addresses;
    // An address given as numbers needs no lookup, and no thread for one.
    int error = resolve(host, port_text, AI_NUMERICHOST, addresses);
    if (error != 0) {
        addresses.clear();
        std::shared_ptr<Lookup> lookup;
        try {
            lookup = start_lookup(host, port_text);
        } catch (const std::system_error &e) {
            errno = e.code().value();
            PyErr_SetFromErrno(PyExc_OSError);
            throw py::error_already_set();
        }
        bool done;
        PyThreadState *saved = PyEval_SaveThread();
        {
            std::unique_lock<std::mutex> lock(lookup->mutex);
            done = lookup->finished.wait_until(lock, deadline, [&] { return lookup->done; });
            if (done) {
                error = lookup->error;
                addresses = lookup->addresses;
            }
        }
        PyEval_RestoreThread(saved);
        if (!done) time_out("while its name was looked up");
    }
    if (error != 0)
        raise_connection_error("NewConnectionError", connection,
                               tarvel::format("Failed to resolve '%s' (%s)", host.c_str(),
                                              ::gai_strerror(error)));

    py::object options = py::getattr(connection, "socket_options", py::none());
    py::object source = py::getattr(connection, "source_address", py::none());
    py::object last_error = py::none();
    for (const auto &[family, numeric] : addresses) {
        double left = seconds_left();
        if (left <= 0) break;
        // A numeric address: answered at once, without asking any resolver.
        py::list infos = socket.attr("getaddrinfo")(numeric, port, family,
                                                    socket.attr("SOCK_STREAM"), 0,
                                                    socket.attr("AI_NUMERICHOST"));
        py::tuple info = infos[0];
        py::object sock = socket.attr("socket")(info[0], info[1], info[2]);
        // Closed outside the handler (see tarvel::Failure): closing lets go
        // of the interpreter, and this may be a thread it ends at exit.
        tarvel::Failure failed = tarvel::Failure::of([&] {
            if (!options.is_none())
                for (py::handle option : options) sock.attr("setsockopt")(*option);
            if (tarvel::truthy(source)) sock.attr("bind")(source);
            sock.attr("settimeout")(left);
            sock.attr("connect")(info[4]);
        });
        if (!failed) return sock;
        sock.attr("close")();
        if (!failed.matches(PyExc_OSError)) failed.rethrow();
        last_error = py::reinterpret_borrow<py::object>(failed.value());
    }
    if (seconds_left() <= 0) time_out("while it was being connected");
    raise_connection_error("NewConnectionError", connection,
                           tarvel::format("Failed to establish a new connection: %S",
                                          last_error.ptr()));
}

// The connection class of the post's pool, made to hand each socket it opens
// to the cutoff: a connection opens its socket through its `_new_conn`, which
// is replaced on each new connection by one that passes the socket on.  The
// connections made are kept in `made`, so that the post can take the
// replacement off again (it refers to its connection).
py::object watched_connections(const Flowbrief &fb, const std::shared_ptr<Cutoff> &cutoff,
                               py::object connection_cls, py::list made) {
    tarvel::Name new_conn = fb.n.new_conn;
    py::object open_socket = py::cpp_function([cutoff](py::object connection) {
        py::object sock = connect_within(cutoff->deadline(), connection);
        int fd = sock.attr("fileno")().cast<int>();
        if (!cutoff->adopt(fd)) {
            PyErr_SetFromErrno(PyExc_OSError);
            py::error_already_set error;
            sock.attr("close")();
            throw error;
        }
        return sock;
    });
    py::object method_type = fb.ns["MethodType"];
    return py::cpp_function(
        [connection_cls, open_socket, method_type, made, new_conn](py::args args,
                                                                   py::kwargs kwargs) mutable {
            py::object connection = connection_cls(*args, **kwargs);
            tarvel::set(connection, new_conn.ptr(), method_type(open_socket, connection));
            made.append(connection);
            return connection;
        });
}

// One record, one request, made as requests.post makes it (a session of its
// own, the environment's proxy and certificate settings) with two changes:
// the answer's body is never read (the response is streamed and closed at
// once), and the whole request ends at its deadline.  The answer is not
// examined; a transport failure of any kind (no server, a refused, silent or
// cut connection, a refused URL or header) and a record or URL refused as a
// ValueError end the call quietly.  Interruptions and other errors go on to
// the caller.
void post(const Flowbrief &fb, py::handle self, py::handle data) {
    const Names &n = fb.n;
    auto deadline = Clock::now() + std::chrono::seconds(kPostTimeout);
    py::object requests = fb.ns["requests"];
    try {
        py::object url = self.attr(n.endpoint);
        py::object body = data.attr("json")();
        tarvel::closing(requests.attr("Session")(), [&](py::object session) {
            py::object prepared = session.attr("prepare_request")(requests.attr("Request")(
                py::arg("method") = "POST", py::arg("url") = url, py::arg("data") = body,
                py::arg("headers") = tarvel::get(self, n.headers_field.ptr()),
                py::arg("cookies") = tarvel::get(self, n.cookies_field.ptr())));
            py::dict settings = session.attr("merge_environment_settings")(
                prepared.attr("url"), py::dict(), true, py::none(), py::none());
            // The pool the session will send through, made now so that its
            // connections can be watched.
            py::object pool = session.attr("get_adapter")(prepared.attr("url"))
                                  .attr("get_connection_with_tls_context")(
                                      prepared, settings["verify"],
                                      py::arg("proxies") = settings["proxies"],
                                      py::arg("cert") = settings["cert"]);
            auto cutoff = std::make_shared<Cutoff>(deadline);
            py::list made;
            tarvel::set(pool, n.connection_cls.ptr(),
                        watched_connections(fb, cutoff, pool.attr(n.connection_cls), made));
            // Each replacement refers to its connection: taken off, no cycle
            // is left for the collector.
            auto unwatch = [&] {
                for (py::handle connection : made)
                    if (PyObject_DelAttr(connection.ptr(), n.new_conn.ptr()) < 0)
                        throw py::error_already_set();
            };
            tarvel::Failure failed = tarvel::Failure::of([&] {
                Watch watch(cutoff);
                py::kwargs options;
                options["timeout"] = py::make_tuple(kPostTimeout, kPostTimeout);
                options["allow_redirects"] = false;
                for (auto item : settings) options[item.first] = item.second;
                // The post's long wait: a daemon thread the interpreter ends
                // there at exit stays there (tarvel/exit.hpp), with what the
                // call uses owned here.
                py::object send = session.attr("send");
                py::tuple args = py::make_tuple(prepared);
                py::object response = tarvel::parked(
                    [&] { return tarvel::steal(PyObject_Call(send.ptr(), args.ptr(), options.ptr())); });
                py::object close = response.attr("close");
                tarvel::parked([&] { return tarvel::steal(PyObject_CallNoArgs(close.ptr())); });
            });
            unwatch();
            if (failed) failed.rethrow();
        });
    } catch (py::error_already_set &e) {
        if (e.matches(PyExc_ValueError) || e.matches(requests.attr("RequestException"))) return;
        throw;
    }
}

// Every string is read and the endpoint split before any setting changes, so
// a bad piece anywhere leaves the whole configuration as it was.
void set_config(const Flowbrief &fb, py::handle self, py::handle endpoint, py::handle header,
                py::handle cookie) {
    const Names &n = fb.n;
    tarvel::require_str(endpoint, "endpoint");
    tarvel::require_str(header, "header", true);
    tarvel::require_str(cookie, "cookie", true);
    bool new_endpoint = tarvel::compare(endpoint, self.attr(n.endpoint), Py_NE);
    bool new_header = !header.is_none() && tarvel::compare(header, self.attr(n.header), Py_NE);
    bool new_cookie = !cookie.is_none() && tarvel::compare(cookie, self.attr(n.cookie), Py_NE);
    if (new_endpoint) split_endpoint(fb, endpoint);
    if (new_header) read_setting(n, header, Setting::header);
    if (new_cookie) read_setting(n, cookie, Setting::cookie);
    if (new_endpoint) py::setattr(self, n.endpoint, endpoint);
    if (new_header) py::setattr(self, n.header, header);
    if (new_cookie) py::setattr(self, n.cookie, cookie);
}

// Types first, then the mixin's set-up, the empty state, and the three
// settings through their properties, cookie last: it owns the session headers.
void construct(const Flowbrief &fb, py::handle cls, py::handle self, py::handle endpoint,
               py::handle header, py::handle cookie) {
    const Names &n = fb.n;
    tarvel::require_str(endpoint, "endpoint");
    tarvel::require_str(header, "header", true);
    tarvel::require_str(cookie, "cookie", true);
    tarvel::call_next_init(cls, self);
    tarvel::set(self, n.endpoint_field.ptr(), n.empty);
    tarvel::set(self, n.base_url_field.ptr(), n.empty);
    tarvel::set(self, n.headers_field.ptr(), py::dict());
    tarvel::set(self, n.cookies_field.ptr(), py::dict());
    py::setattr(self, n.endpoint, endpoint);
    py::setattr(self, n.header, header);
    py::setattr(self, n.cookie, cookie);
}

// ------------------------------------------------------------ properties

constexpr const char *kClass = "TarvelFlowhook";
using Setter = void (*)(const Flowbrief &, py::handle, py::handle);

// A name-value setting ("header", "cookie"): read back in the joined form of
// the pairs stored in `field`, written through `setter`.
py::object setting_property(const Flowbrief *fb, const char *name,
                            tarvel::Name Names::*field, Setter setter, const char *doc) {
    return tarvel::annotated_property(
        kClass, name,
        py::cpp_function([fb, field](py::object self) {
            return join_pairs(fb->n, tarvel::get(self, (fb->n.*field).ptr()));
        }),
        {{"return", "str"}},
        py::cpp_function(
            [fb, setter](py::object self, py::object value) { setter(*fb, self, value); }),
        {{name, "Optional[str]"}, {"return", "None"}}, doc);
}

// The pairs stored in `field`, as a copy: changing it changes no setting.
py::object pairs_property(const Flowbrief *fb, const char *name,
                          tarvel::Name Names::*field, const char *doc) {
    return tarvel::annotated_property(
        kClass, name,
        py::cpp_function([fb, field](py::object self) {
            return tarvel::dict_copy(tarvel::get(self, (fb->n.*field).ptr()));
        }),
        {{"return", "Dict[str, str]"}}, py::none(), {}, doc);
}

}  // namespace

PYBIND11_MODULE(flowbrief, m) {
    tarvel::warn_on_interpreter_mismatch("tarvel_core.callbacks.flowbrief");
    tarvel::import_module_into(m, "requests");
    tarvel::import_into(m, "jupyter_server.utils", {"SplitResult", "urlsplit"});
    tarvel::import_into(m, "tarvel_core.common.mixins", {"LoggingMixin"});
    tarvel::import_into(m, "tarvel_core.misc.models", {"TarvelFlowhookDataModel"});
    tarvel::import_into(m, "typing", {"Dict", "Optional"});
    tarvel::import_into(m, "types", {"MethodType"});

    // The module state, which the methods reach through this pointer.
    Flowbrief *fb = &module_state.make([&] {
        Flowbrief made;
        made.ns = tarvel::ModuleNames(m);
        return made;
    });

    py::dict ns;
    ns["__init__"] = tarvel::annotated_method(
        kClass, "__init__",
        py::cpp_function(
            [fb](py::object self, py::object endpoint, py::object header, py::object cookie) {
                construct(*fb, fb->cls, self, endpoint, header, cookie);
            },
            py::name("_tarvel_init"), py::arg("self"), py::arg("endpoint"),
            py::arg("header") = py::none(), py::arg("cookie") = py::none()),
        {{"endpoint", "str"}, {"header", "Optional[str]"}, {"cookie", "Optional[str]"},
         {"return", "None"}});

    ns["__call__"] = tarvel::annotated_method(
        kClass, "__call__",
        py::cpp_function([fb](py::object self, py::object data) { post(*fb, self, data); },
                         py::name("__call__"), py::arg("self"), py::arg("data")),
        {{"data", "TarvelFlowhookDataModel"}, {"return", "None"}});

    ns["endpoint"] = tarvel::annotated_property(
        kClass, "endpoint",
        py::cpp_function([fb](py::object self) { return tarvel::get(self, fb->n.endpoint_field.ptr()); }),
        {{"return", "str"}},
        py::cpp_function([fb](py::object self, py::object endpoint) { set_endpoint(*fb, self, endpoint); }),
        {{"endpoint", "str"}, {"return", "None"}}, "Endpoint of API.");

    ns["header"] = setting_property(fb, "header", &Names::headers_field, &set_header,
                                    "A token to access Jupyter server.");
    ns["cookie"] = setting_property(fb, "cookie", &Names::cookies_field, &set_cookie,
                                    "Cookies to access Jupyter server.");

    ns["base_url"] = tarvel::annotated_property(
        kClass, "base_url",
        py::cpp_function([fb](py::object self) { return tarvel::get(self, fb->n.base_url_field.ptr()); }),
        {{"return", "str"}}, py::none(), {}, "Base url of Jupyter server.");

    ns["cookies"] = pairs_property(fb, "cookies", &Names::cookies_field,
                                   "Cookies to access Jupyter server.");
    ns["headers"] = pairs_property(fb, "headers", &Names::headers_field,
                                   "Headers required for API.");

    ns["set_config"] = tarvel::annotated_method(
        kClass, "set_config",
        py::cpp_function(
            [fb](py::object self, py::object endpoint, py::object header, py::object cookie) {
                set_config(*fb, self, endpoint, header, cookie);
            },
            py::name("set_config"), py::arg("self"), py::arg("endpoint"),
            py::arg("header") = py::none(), py::arg("cookie") = py::none(), py::doc("Set config.")),
        {{"endpoint", "str"}, {"header", "Optional[str]"}, {"cookie", "Optional[str]"},
         {"return", "None"}});

    fb->cls = tarvel::new_class(m, kClass, py::make_tuple(m.attr("LoggingMixin")),
                             "Connector for communicating from Python kernel to API server.", ns);
    tarvel::document(fb->cls, {
        {"__init__", "A connector posting to endpoint with the user's header and cookie texts."},
        {"__call__", "Post data as JSON to the endpoint within about 3 s; the answer is not "
                     "read, and a server that cannot be reached ends the call quietly."},
    });
}
