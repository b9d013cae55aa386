// The facts of the loopback display channel: a kernel host in a worker
// publishes its displays there, the display subscriber in the notebook kernel
// receives them, and output capture writes stream text in the same bundles.
#pragma once

namespace tarvel::display_channel {

// The channel never leaves this machine.
constexpr const char *kLoopback = "tcp://127.0.0.1";
constexpr const char *kTopic = "display_data";

// The bundle keys under which captured stream text travels as display data.
constexpr const char *kStdoutMime = "application/vnd.jupyter.stdout";
constexpr const char *kStderrMime = "application/vnd.jupyter.stderr";

}  // namespace tarvel::display_channel
