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
// ends the study that reports to it.
//
// A setting is installed only when the whole new value was read: a string
// with a bad piece raises and leaves the connector as it was, so a typo never
// costs the later posts their session headers.
#include "tarvel/callbacks.hpp"
#include "tarvel/capi.hpp"
#include "tarvel/pyhelpers.hpp"
#include "tarvel/state.hpp"

#include <memory>
#include <string>

namespace py = pybind11;

namespace {

// Seconds a post waits for the connection and for each read.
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
};

struct Flowbrief {
    tarvel::ModuleNames names;
    Names n;
};

PYBIND11_CONSTINIT tarvel::ModuleState<Flowbrief> module_state;

bool text_empty(py::handle text) { return PyUnicode_GET_LENGTH(text.ptr()) == 0; }

// ------------------------------------------------------ name-value strings

// Reads "name=value; name=value" into a new dictionary.  Pieces are cut at
// every ";" and lose surrounding spaces (spaces only: a tab is part of the
// name); empty pieces are skipped.  A value that holds "=" is kept between
// double quotes, as the API server reads it.  A recurring name keeps its
// first place and its last value.  A piece without "=" raises ValueError that
// says where, never what: the text is a secret.
py::dict read_pairs(const Names &n, py::handle text, const char *what) {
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
            throw py::value_error(std::string("piece ") + std::to_string(number) + " of the " +
                                  what + " string has no '='");
        py::object name = tarvel::steal(PyUnicode_Substring(piece.ptr(), 0, eq));
        py::object value = tarvel::steal(PyUnicode_Substring(piece.ptr(), eq + 1, length));
        Py_ssize_t value_length = PyUnicode_GET_LENGTH(value.ptr());
        Py_ssize_t inner_eq = PyUnicode_FindChar(value.ptr(), '=', 0, value_length, 1);
        if (inner_eq == -2) throw py::error_already_set();
        if (inner_eq >= 0) value = tarvel::format("\"%U\"", value.ptr());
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
py::dict read_setting(const Names &n, py::handle text, const char *what) {
    if (text.is_none() || text_empty(text)) return py::dict();
    return read_pairs(n, text, what);
}

// ------------------------------------------------------------ installing

// The endpoint is split before anything is stored, so a URL the split refuses
// leaves the old endpoint and base URL together.
void install_endpoint(const Flowbrief &fb, py::handle self, py::handle endpoint) {
    py::object split = fb.names["urlsplit"](py::arg("url") = endpoint);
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
    install_headers(fb, self, read_setting(fb.n, header, "header"));
}

void set_cookie(const Flowbrief &fb, py::handle self, py::handle cookie) {
    tarvel::require_str(cookie, "cookie", true);
    install_cookies(fb, self, read_setting(fb.n, cookie, "cookie"));
}

// --------------------------------------------------------------- the post

// One record, one request.  The answer is not examined; a transport failure
// of any kind (no server, a refused or silent connection, a refused URL or
// header) and a record or URL refused as a ValueError end the call quietly.
// Interruptions and other errors go on to the caller.
void post(const Flowbrief &fb, py::handle self, py::handle data) {
    const Names &n = fb.n;
    py::object requests = fb.names["requests"];
    try {
        py::object url = self.attr(n.endpoint);
        py::object body = data.attr("json")();
        py::object response = requests.attr("post")(
            py::arg("url") = url, py::arg("data") = body,
            py::arg("headers") = tarvel::get(self, n.headers_field.ptr()),
            py::arg("cookies") = tarvel::get(self, n.cookies_field.ptr()),
            py::arg("timeout") = kPostTimeout, py::arg("allow_redirects") = false);
        response.attr("close")();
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
    if (new_endpoint) fb.names["urlsplit"](py::arg("url") = endpoint);
    if (new_header) read_setting(n, header, "header");
    if (new_cookie) read_setting(n, cookie, "cookie");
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
    // Docstrings are the ones written here, without generated signatures.
    py::options options;
    options.disable_function_signatures();
    tarvel::import_module_into(m, "requests");
    tarvel::import_into(m, "jupyter_server.utils", {"SplitResult", "urlsplit"});
    tarvel::import_into(m, "tarvel_core.common.mixins", {"LoggingMixin"});
    tarvel::import_into(m, "tarvel_core.misc.models", {"TarvelFlowhookDataModel"});
    tarvel::import_into(m, "typing", {"Dict", "Optional"});

    // The module state, which the methods reach through this pointer.
    const Flowbrief *fb = &module_state.make([&] {
        Flowbrief made;
        made.names = tarvel::ModuleNames(m);
        return made;
    });
    // The class, once built: its constructor hands on to the next one in the
    // class order.
    auto cls = std::make_shared<py::object>();

    py::dict ns;
    ns["__init__"] = tarvel::annotated_method(
        kClass, "__init__",
        py::cpp_function(
            [fb, cls](py::object self, py::object endpoint, py::object header, py::object cookie) {
                construct(*fb, *cls, self, endpoint, header, cookie);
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

    *cls = tarvel::new_class(m, kClass, py::make_tuple(m.attr("LoggingMixin")),
                             "Connector for communicating from Python kernel to API server.", ns);
}
