// The facts of the loopback display channel: a kernel host in a worker
// publishes its displays there, the display subscriber in the notebook kernel
// receives them, and output capture writes stream text in the same bundles.
#pragma once

#include <pybind11/pybind11.h>

namespace tarvel::display_channel {

namespace py = pybind11;

// The channel never leaves this machine.
constexpr const char *kLoopback = "tcp://127.0.0.1";
constexpr const char *kTopic = "display_data";

// The bundle keys under which captured stream text travels as display data.
constexpr const char *kStdoutMime = "application/vnd.jupyter.stdout";
constexpr const char *kStderrMime = "application/vnd.jupyter.stderr";

// Where a display's metadata names the component that made it.
constexpr const char *kComponentKey = "component_id";

// The last message of a component's run on a kernel host, sent after all of
// its output on the same connection, so that the subscriber knows when the
// run's output has all been shown.  Its content is {"component_id": id}.
constexpr const char *kRunEndTopic = "tarvel_run_end";

// The largest message a subscriber takes in, far above any real display (an
// image, a plot's data); a larger one is dropped by ZeroMQ before it is
// held in memory.
constexpr long long kMaxMessageBytes = 256LL * 1024 * 1024;

}  // namespace tarvel::display_channel
