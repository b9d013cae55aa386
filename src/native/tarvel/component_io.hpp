// What a component run says in words, shared by the component and its
// executors: the system's own notes among a run's captured output, and the
// cell lines that replay the module statements a run received.
#pragma once

#include "tarvel/capi.hpp"

namespace tarvel {

namespace py = pybind11;

// A note of the system's own for the user, as one captured item of standard
// error (a TarvelCapturedModel: `captured_model` as the caller's module binds
// it), shown and stored among the run's output.
inline py::object stderr_item(py::handle captured_model, py::handle text) {
    return captured_model(py::arg("type") = "stream", py::arg("name") = "stderr",
                          py::arg("text") = text);
}

// The line that replays one module statement: "name = statement" binds a
// variable, while the statement of a dotted name runs bare (it only loads
// the submodule, which its parent package then holds).
inline py::str module_statement_line(py::handle name, py::handle statement) {
    py::str dot(".");
    if (contains(name, dot)) return py::str(statement);
    return format("%S = %S", name.ptr(), statement.ptr());
}

}  // namespace tarvel
