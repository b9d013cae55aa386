// The record of the names a component's run received, produced and
// imported, as the component and its disk cache make it.
#pragma once

#include "tarvel/capi.hpp"

namespace tarvel {

namespace py = pybind11;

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
