// The instance fields of a notelet component that more than one of the
// component's sources reads or writes: one spelling for all of them.
#pragma once

namespace tarvel::notelet::field {

inline constexpr const char *id = "_id";
inline constexpr const char *name = "_name";
inline constexpr const char *cell_code = "_cell_code";
inline constexpr const char *module_statements = "_module_statements";
inline constexpr const char *non_module_outputs = "_non_module_outputs";
inline constexpr const char *last_output = "_last_output";
inline constexpr const char *captured = "_captured";
inline constexpr const char *exception_msg = "_exception_msg";
inline constexpr const char *outputs_summary = "_outputs_summary";
inline constexpr const char *in_and_out = "_in_and_out";
inline constexpr const char *spoolmark = "_spoolmark";
inline constexpr const char *diskcache_dir = "_diskcache_dir";
inline constexpr const char *diskcache_task = "_diskcache_task";
// The stamp of the write whose entries the component answers from its
// directory (none before its first write or adoption).
inline constexpr const char *diskcache_stamp = "_diskcache_stamp";
// The process that holds the component's directory: the one that wrote or
// adopted it (a copy taken elsewhere does not).
inline constexpr const char *diskcache_holder = "_diskcache_holder";

}  // namespace tarvel::notelet::field
