// What a component run says in words, shared by the component and its
// executors: the system's own notes among a run's captured output, the cell
// lines that replay the module statements a run received, and the record of
// the names a run received and produced.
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

// A new record of the names a run received, produced and imported (a
// TarvelComponentInOutModel: `in_out_model` and `summary_model` as the
// caller's module binds them), from `fields`; its summary is made here when
// `fields` gives none.  The record's own default for the summary is a model
// class, which pydantic's compiled validator would call under its own
// frames: a daemon thread the interpreter ends there at exit is unwound
// through those frames, and they release objects without the interpreter
// (plain Python building the record on such a thread crashes the same way).
// Made here, the summary reaches the validator finished, and the thread
// never runs Python code beneath compiled frames we do not own.
inline py::object in_out_record(py::handle in_out_model, py::handle summary_model,
                                py::dict fields = py::dict()) {
    if (!fields.contains("summary")) fields["summary"] = summary_model();
    return in_out_model(**fields);
}

}  // namespace tarvel
