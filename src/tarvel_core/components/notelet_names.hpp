// The attribute names the component module's sources use, interned once and
// kept in the module's state: one spelling for all of them.
#pragma once

#include "tarvel/state.hpp"

namespace tarvel::notelet {

// Each member interns its text once, when the Names is built with the module's state at load. Code
// should use the one Names that names() returns by reference; building another Names would intern
// every text a second time. Two members with the same identifier do not compile, so every text
// gets its own member.
struct Names {
    // The instance fields of a component.
    tarvel::Name _id{"_id"};
    // From _id above down to _diskcache_holder below, each text must match the constant of the
    // same name in tarvel::notelet::field; both give "_id" for the id field, for instance. If one
    // side is renamed and the other is not, code that writes the attribute through one spelling
    // and reads it through the other sees two different attributes.
    tarvel::Name _name{"_name"};
    tarvel::Name _cell_code{"_cell_code"};
    tarvel::Name _module_statements{"_module_statements"};
    tarvel::Name _non_module_outputs{"_non_module_outputs"};
    tarvel::Name _last_output{"_last_output"};
    tarvel::Name _captured{"_captured"};
    tarvel::Name _exception_msg{"_exception_msg"};
    tarvel::Name _outputs_summary{"_outputs_summary"};
    tarvel::Name _in_and_out{"_in_and_out"};
    tarvel::Name _spoolmark{"_spoolmark"};
    // "_diskcache_dir" and "diskcache_dir" further down are different texts, so they name
    // different attributes; one cannot stand in for the other.
    tarvel::Name _diskcache_dir{"_diskcache_dir"};
    tarvel::Name _diskcache_task{"_diskcache_task"};
    // The stamp of the write whose entries the component answers from its
    // directory (none before its first write or adoption).
    tarvel::Name _diskcache_stamp{"_diskcache_stamp"};
    // The process that holds the component's directory: the one that wrote or
    // adopted it (a copy taken elsewhere does not).
    tarvel::Name _diskcache_holder{"_diskcache_holder"};

    // Every other attribute name.  A text that is a C++ keyword or a C macro
    // takes a trailing underscore; "__x__" is dunder_x.
    tarvel::Name dunder_code{"__code__"};
    // The dunder names come first, sorted by the text inside the underscores.
    tarvel::Name dunder_dict{"__dict__"};
    tarvel::Name dunder_enter{"__enter__"};
    tarvel::Name dunder_exit{"__exit__"};
    tarvel::Name dunder_float{"__float__"};
    tarvel::Name dunder_mul{"__mul__"};
    tarvel::Name dunder_name{"__name__"};
    tarvel::Name dunder_qualname{"__qualname__"};
    tarvel::Name dunder_version{"__version__"};
    // After the dunder names come the names with one leading underscore, kept exactly as spelled,
    // and then every other name. That last group is sorted by text without regard to case:
    // backend, Binary, broker. A new name goes in its sorted place.
    tarvel::Name _async_token{"_async_token"};
    tarvel::Name _con{"_con"};
    tarvel::Name _current_frames{"_current_frames"};
    tarvel::Name _launch{"_launch"};
    tarvel::Name _metadata{"_metadata"};
    tarvel::Name _owner{"_owner"};
    tarvel::Name _path{"_path"};
    tarvel::Name _start_method{"_start_method"};
    tarvel::Name _status{"_status"};
    tarvel::Name _txn_id{"_txn_id"};
    tarvel::Name _worker_note{"_worker_note"};
    tarvel::Name _write{"_write"};
    tarvel::Name _write_diskcache{"_write_diskcache"};
    tarvel::Name add{"add"};
    tarvel::Name apply_async{"apply_async"};
    tarvel::Name backend{"backend"};
    tarvel::Name Binary{"Binary"};
    tarvel::Name broker{"broker"};
    tarvel::Name BytesIO{"BytesIO"};
    // "Cache" and "CACHED" differ only in case, so they are two separate names and need two
    // members.
    tarvel::Name Cache{"Cache"};
    tarvel::Name CACHED{"CACHED"};
    // This plain name and the instance field "_captured" are distinct attributes; the same holds
    // for cell_code, exception_msg, in_and_out, last_output, module_statements,
    // non_module_outputs, outputs_summary and spoolmark.
    tarvel::Name captured{"captured"};
    tarvel::Name cell_code{"cell_code"};
    tarvel::Name ChainMap{"ChainMap"};
    tarvel::Name clear{"clear"};
    tarvel::Name clear_cache{"clear_cache"};
    tarvel::Name clear_diskcache{"clear_diskcache"};
    tarvel::Name clear_memory_cache{"clear_memory_cache"};
    tarvel::Name close{"close"};
    tarvel::Name code{"code"};
    tarvel::Name CodeType{"CodeType"};
    tarvel::Name componentType{"componentType"};
    tarvel::Name connect{"connect"};
    tarvel::Name copy{"copy"};
    tarvel::Name current_process{"current_process"};
    // "delete" is a C++ keyword, so the member takes a trailing underscore while its text stays
    // "delete".
    tarvel::Name delete_{"delete"};
    tarvel::Name directory{"directory"};
    tarvel::Name Disk{"Disk"};
    tarvel::Name disk{"disk"};
    tarvel::Name diskcache{"diskcache"};
    tarvel::Name diskcache_dir{"diskcache_dir"};
    tarvel::Name dispatch_table{"dispatch_table"};
    tarvel::Name display_formatter{"display_formatter"};
    tarvel::Name displayhook{"displayhook"};
    tarvel::Name dump{"dump"};
    tarvel::Name dumps{"dumps"};
    tarvel::Name Error{"Error"};
    tarvel::Name eval{"eval"};
    tarvel::Name EXC_LINE_LENGTH{"EXC_LINE_LENGTH"};
    tarvel::Name EXC_TRACEBACK{"EXC_TRACEBACK"};
    tarvel::Name exception_msg{"exception_msg"};
    tarvel::Name execute{"execute"};
    tarvel::Name execute_with_serialized{"execute_with_serialized"};
    tarvel::Name exists{"exists"};
    tarvel::Name exitcode{"exitcode"};
    tarvel::Name f_back{"f_back"};
    tarvel::Name f_code{"f_code"};
    tarvel::Name f_locals{"f_locals"};
    tarvel::Name FAILED{"FAILED"};
    tarvel::Name fetchall{"fetchall"};
    tarvel::Name fetchone{"fetchone"};
    tarvel::Name filename{"filename"};
    tarvel::Name flags{"flags"};
    tarvel::Name ForkingPickler{"ForkingPickler"};
    tarvel::Name format{"format"};
    tarvel::Name format_exception{"format_exception"};
    tarvel::Name get{"get"};
    tarvel::Name get_ident{"get_ident"};
    tarvel::Name get_start_method{"get_start_method"};
    tarvel::Name getcwd{"getcwd"};
    tarvel::Name getsourcelines{"getsourcelines"};
    tarvel::Name getvalue{"getvalue"};
    tarvel::Name handle_error{"handle_error"};
    tarvel::Name hex{"hex"};
    tarvel::Name HIGHEST_PROTOCOL{"HIGHEST_PROTOCOL"};
    tarvel::Name id{"id"};
    tarvel::Name implementation{"implementation"};
    tarvel::Name imports{"imports"};
    tarvel::Name in_and_out{"in_and_out"};
    tarvel::Name in_transaction{"in_transaction"};
    tarvel::Name inputs{"inputs"};
    tarvel::Name INVALID{"INVALID"};
    tarvel::Name is_alive{"is_alive"};
    tarvel::Name isabs{"isabs"};
    tarvel::Name isdir{"isdir"};
    tarvel::Name isfile{"isfile"};
    tarvel::Name islink{"islink"};
    tarvel::Name items{"items"};
    tarvel::Name iterkeys{"iterkeys"};
    tarvel::Name join{"join"};
    tarvel::Name keys{"keys"};
    tarvel::Name kill{"kill"};
    tarvel::Name last_output{"last_output"};
    tarvel::Name load_memory_cache{"load_memory_cache"};
    tarvel::Name loads{"loads"};
    tarvel::Name logger{"logger"};
    // The <sys/sysmacros.h> header defines major and minor as macros, which would rewrite a member
    // of that name; so the text stays "major" while the member gains an underscore.
    tarvel::Name major_{"major"};
    tarvel::Name makedirs{"makedirs"};
    tarvel::Name maps{"maps"};
    tarvel::Name metadata{"metadata"};
    tarvel::Name min_file_size{"min_file_size"};
    tarvel::Name minor_{"minor"};
    tarvel::Name MODE_PICKLE{"MODE_PICKLE"};
    tarvel::Name module_statements{"module_statements"};
    tarvel::Name name{"name"};
    tarvel::Name non_module_outputs{"non_module_outputs"};
    tarvel::Name object{"object"};
    tarvel::Name open{"open"};
    tarvel::Name OperationalError{"OperationalError"};
    tarvel::Name optimize{"optimize"};
    tarvel::Name outputs{"outputs"};
    tarvel::Name outputs_summary{"outputs_summary"};
    tarvel::Name parent_header{"parent_header"};
    tarvel::Name path{"path"};
    tarvel::Name pickle_protocol{"pickle_protocol"};
    tarvel::Name PickleError{"PickleError"};
    tarvel::Name Pickler{"Pickler"};
    tarvel::Name PicklingError{"PicklingError"};
    tarvel::Name pid{"pid"};
    tarvel::Name ping{"ping"};
    tarvel::Name Popen{"Popen"};
    tarvel::Name pub_socket{"pub_socket"};
    tarvel::Name push{"push"};
    tarvel::Name quote{"quote"};
    tarvel::Name ready{"ready"};
    tarvel::Name realpath{"realpath"};
    tarvel::Name ref{"ref"};
    // "register" is a reserved C++ keyword, so the member takes a trailing underscore.
    tarvel::Name register_{"register"};
    tarvel::Name remote_config{"remote_config"};
    tarvel::Name remoteExecution{"remoteExecution"};
    tarvel::Name remove{"remove"};
    tarvel::Name result{"result"};
    tarvel::Name rjust{"rjust"};
    tarvel::Name RUNNING{"RUNNING"};
    tarvel::Name rmtree{"rmtree"};
    tarvel::Name send{"send"};
    tarvel::Name session{"session"};
    tarvel::Name set{"set"};
    tarvel::Name show{"show"};
    tarvel::Name show_captured{"show_captured"};
    tarvel::Name show_exception_msg{"show_exception_msg"};
    tarvel::Name show_last_output{"show_last_output"};
    // SIGINT is a macro from <signal.h>; without the underscore the preprocessor would replace the
    // member's name with a number.
    tarvel::Name SIGINT_{"SIGINT"};
    tarvel::Name SimpleNamespace{"SimpleNamespace"};
    tarvel::Name split{"split"};
    tarvel::Name spoolmark{"spoolmark"};
    tarvel::Name sqlite3{"sqlite3"};
    tarvel::Name start{"start"};
    tarvel::Name startswith{"startswith"};
    tarvel::Name status{"status"};
    // stdout is a macro from <stdio.h>, so this member takes a trailing underscore too; its text
    // is still "stdout".
    tarvel::Name stdout_{"stdout"};
    tarvel::Name store{"store"};
    tarvel::Name StringIO{"StringIO"};
    tarvel::Name SUCCESSFUL{"SUCCESSFUL"};
    tarvel::Name summary{"summary"};
    tarvel::Name Thread{"Thread"};
    tarvel::Name Timeout{"Timeout"};
    tarvel::Name TIMEOUT_MAX{"TIMEOUT_MAX"};
    tarvel::Name transact{"transact"};
    tarvel::Name UNCACHED{"UNCACHED"};
    tarvel::Name UNKNOWN{"UNKNOWN"};
    tarvel::Name update{"update"};
    tarvel::Name UPDATING{"UPDATING"};
    tarvel::Name urandom{"urandom"};
    // The text itself has an underscore and no dot, so this is one attribute name and not a dotted
    // path; it follows the same rule that the member is named after its text.
    tarvel::Name urllib_parse{"urllib_parse"};
    tarvel::Name use_diskcache{"use_diskcache"};
    tarvel::Name version_info{"version_info"};
    tarvel::Name wait{"wait"};
    tarvel::Name write{"write"};
};

// The names, from the state the module made at load.
const Names &names();

}  // namespace tarvel::notelet
