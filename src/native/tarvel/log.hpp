// Log records made from C++.
//
// logging fills a record's funcName, lineno and pathname from the innermost
// Python frame; an operation written in C++ has none, so a plain
// `logger.info(...)` would name whatever Python function called it (the
// user's own pipeline step, `<module>`).  The record names the operation
// that logged instead.
#pragma once

#include <pybind11/pybind11.h>

namespace tarvel {

namespace py = pybind11;

// logging's own level numbers, which its API fixes.
enum LogLevel : int { kDebug = 10, kInfo = 20, kWarning = 30, kError = 40 };

// `logger.log(level, message, *args)`, attributed to `operation`.  Goes
// through the logger's own level test, filters and handlers, as logging
// does; `where` (the module's dotted name) stands where Python code would
// leave its file name.
inline void log_from(py::handle logger, int level, const char *operation, const char *where,
                     py::handle message, py::tuple args = py::tuple()) {
    if (!py::bool_(logger.attr("isEnabledFor")(level))) return;
    py::object record = logger.attr("makeRecord")(
        logger.attr("name"), level, where, 0, message, args, py::none(),
        py::arg("func") = operation);
    logger.attr("handle")(record);
}

}  // namespace tarvel
