// The four run states shared by a component's and a pipeline's status.
#pragma once

#include "tarvel/pyhelpers.hpp"

namespace tarvel {

inline py::list run_states() {
    return enum_members({{"INVALID", "invalid"},
                         {"RUNNING", "running"},
                         {"SUCCESSFUL", "successful"},
                         {"FAILED", "failed"}});
}

}  // namespace tarvel
