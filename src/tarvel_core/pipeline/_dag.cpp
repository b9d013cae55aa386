// The pipeline graph.
//
// Components live as the "component" attribute of the nodes of a networkx
// DiGraph keyed by component id; an edge says that the parent's outputs feed
// the child.  The graph keeps three rules of the pipeline: it stays acyclic,
// a component whose result may have gone stale is set INVALID together with
// everything downstream of it, and an edge into a component that uses the
// disk cache switches the disk cache on for everything upstream of it.
//
// Every order a caller can see is networkx's: the node view yields
// networkx's topological sort, and node, parent and child orders are those
// of the DiGraph's own dictionaries.  The graph is changed only through the
// DiGraph's own methods; it is read through its adjacency dictionaries.
//
// Cost.  A new edge closes a cycle exactly when its parent is reachable from
// its child, so an edge costs what is reachable from its child, not a test
// of the whole graph.  A graph record is checked once as a whole before
// anything changes; while it is applied, every walk stops at the nodes an
// earlier walk of the same record already handled (what was set INVALID
// stays INVALID, and so does everything below it), so applying a record is
// linear in its nodes and edges.
#include "tarvel/exit.hpp"  // first of all: it replaces Python's reference releases

#include "tarvel/capi.hpp"
#include "tarvel/exit.hpp"
#include "tarvel/fastcall.hpp"
#include "tarvel/pyhelpers.hpp"
#include "tarvel/state.hpp"

#include <array>
#include <new>
#include <optional>
#include <cstdint>
#include <unordered_map>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace {

using tarvel::borrow;
using tarvel::dict_find;
using tarvel::get;
using tarvel::kwnames;
using tarvel::set;
using tarvel::parked;
using tarvel::steal;

// ------------------------------------------------------------- module state

// Interned attribute names and the module namespace; made once at load and
// kept for the life of the process.  Imported names are looked up in the
// module's namespace at every use, as a Python module's globals are.
struct Names {
    using Name = tarvel::Name;
    Name _id{"_id"}, _nx_graph{"_nx_graph"}, _dag{"_dag"}, _node{"_node"}, _succ{"_succ"},
        _pred{"_pred"};
    Name nx_graph{"nx_graph"}, nodes{"nodes"}, edges{"edges"}, id{"id"}, name{"name"},
        code{"code"}, metadata{"metadata"}, cell_code{"cell_code"};
    Name status{"status"}, use_diskcache{"use_diskcache"}, component{"component"},
        parent{"parent"}, child{"child"}, INVALID{"INVALID"};
    Name add_node{"add_node"}, remove_node{"remove_node"}, add_edge{"add_edge"},
        remove_edge{"remove_edge"}, update_graph{"update_graph"};
    Name info{"info"}, model_dump{"model_dump"}, _produce{"_produce"}, _items{"_items"};
    Name predecessors{"predecessors"}, successors{"successors"}, OrderedDict{"OrderedDict"},
        topological_sort{"topological_sort"};
    Name TarvelStepmark{"TarvelStepmark"}, TarvelComponentNotelet{"TarvelComponentNotelet"},
        nx{"nx"};
    // Keyword-name tuples of the calls the graph makes by keyword.
    tarvel::KwNames kw_component{"component"}, kw_new_component{"new_component"},
        kw_node_id{"node_id"}, kw_edge{"parent_id", "child_id"}, kw_update{"self", "new_graph"};
};

struct Module {
    Names n;
    tarvel::ModuleNames ns;
    py::object dag_cls;
    py::object view_cls;
    // What the generators are made of: the source class, the standard
    // generator function that drives a source, and the sort.
    py::object source_cls, sequence_iter, sorted;
    // What a record's node metadata must be, for the components' setters.
    py::object metadata_cls;
};

PYBIND11_CONSTINIT tarvel::ModuleState<Module> module_state;

Module &state() { return module_state.get(); }
const Names &names() { return state().n; }

// An imported name, looked up in the module namespace by its interned name.
py::object imported(PyObject *name) {
    PyObject *value = PyDict_GetItemWithError(state().ns.ns.ptr(), name);
    if (!value) {
        if (!PyErr_Occurred()) tarvel::raise(PyExc_NameError, name);
        throw py::error_already_set();
    }
    return borrow(value);
}

py::object invalid_status() { return get(imported(names().TarvelStepmark), names().INVALID); }

// obj.method(**{kwnames[i]: args[i]}): the graph calls its own operations
// through the object, by keyword, so that a subclass's overrides are used.
py::object call_method_kw(py::handle obj, PyObject *method, PyObject *kw,
                          std::initializer_list<py::handle> values) {
    PyObject *args[4] = {obj.ptr(), nullptr, nullptr, nullptr};
    size_t i = 1;
    for (py::handle v : values) args[i++] = v.ptr();
    return parked([&] { return steal(PyObject_VectorcallMethod(method, args, 1, kw)); });
}

// obj.method(*positional): networkx's own mutators, by their interned names.
py::object call_method(py::handle obj, PyObject *method, std::initializer_list<py::handle> positional) {
    PyObject *args[3] = {obj.ptr(), nullptr, nullptr};
    size_t i = 1;
    for (py::handle v : positional) args[i++] = v.ptr();
    return parked([&] { return steal(PyObject_VectorcallMethod(method, args, i, nullptr)); });
}

py::object call_kw(py::handle fn, PyObject *kw, std::initializer_list<py::handle> values) {
    PyObject *args[3] = {nullptr, nullptr, nullptr};
    size_t i = 1;
    for (py::handle v : values) args[i++] = v.ptr();
    return parked([&] { return steal(PyObject_Vectorcall(fn.ptr(), args + 1, PY_VECTORCALL_ARGUMENTS_OFFSET, kw)); });
}

using tarvel::equal;

bool set_has(py::handle s, py::handle key) {
    int r = PySet_Contains(s.ptr(), key.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// Adds `key`; false when it was there already.
bool set_insert(py::handle s, py::handle key) {
    Py_ssize_t before = PySet_GET_SIZE(s.ptr());
    if (PySet_Add(s.ptr(), key.ptr()) < 0) throw py::error_already_set();
    return PySet_GET_SIZE(s.ptr()) != before;
}

using tarvel::raise;

// ------------------------------------------------------------ graph access

// The DiGraph of a TarvelDagBase, read through its `nx_graph` property, with
// its node and adjacency dictionaries.
struct Graph {
    py::object g, node, succ, pred;

    explicit Graph(py::handle self) : g(get(self, names().nx_graph)) {
        node = get(g, names()._node);
        succ = get(g, names()._succ);
        pred = get(g, names()._pred);
    }

    bool has_node(py::handle id) const { return static_cast<bool>(dict_find(node, id)); }

    bool has_edge(py::handle parent, py::handle child) const {
        py::handle children = dict_find(succ, parent);
        return children && static_cast<bool>(dict_find(children, child));
    }

    py::object component(py::handle id) const {
        py::handle attrs = dict_find(node, id);
        if (!attrs) raise(PyExc_KeyError, id);
        return steal(PyObject_GetItem(attrs.ptr(), names().component));
    }
};

// ------------------------------------------------------- applying a record

struct Record;
bool has_record_edge(const Record &rec, py::handle parent, py::handle child);

// What one update_graph knows while it applies a checked record.  The base
// operations find it by the graph object; an override that calls them
// through super() therefore still profits from the record's check.
struct Batch {
    explicit Batch(py::handle self) : graph(self) {}

    // The graph, read once for the whole record (it is never replaced).
    Graph graph;
    // The edge update_graph is asking for at the moment; an add_edge that
    // receives these very objects need not look the edge up in the record.
    PyObject *asked_parent = nullptr, *asked_child = nullptr;
    // The record being applied: an edge found there was part of the
    // acyclicity check of the whole record.
    const Record *record = nullptr;
    // True while the graph holds record edges only; then a record edge
    // cannot close a cycle and needs no walk of its own.
    bool only_record_edges = false;
    // What the base operations did to the edges before the record's new
    // edges: how many edges outside the record they removed, and whether
    // they changed any other edge.  When they removed exactly the edges to
    // go and nothing else, the graph holds record edges only.
    size_t foreign_removed = 0;
    bool edges_touched = false;
    // Nodes set INVALID by a walk of this record together with everything
    // below them: a later walk stops there.
    py::set invalid;
    // Nodes switched to the disk cache by a walk of this record together
    // with everything above them: a later walk stops there.
    py::set switched;

    // Another operation changed the graph behind the record's back: nothing
    // the batch concluded about the graph's edges and switches still holds.
    void forget_what_it_knows() {
        only_record_edges = false;
        edges_touched = true;
        PySet_Clear(switched.ptr());
    }
};

// The batch applying a record to a graph, and the thread that applies it.
// Only that thread uses the batch; every access happens under the GIL.
struct Registered {
    Batch *batch;
    unsigned long thread;
};

std::unordered_map<PyObject *, Registered> &batches() {
    static std::unordered_map<PyObject *, Registered> table;
    return table;
}

Batch *batch_of(py::handle self) {
    auto &table = batches();
    if (table.empty()) return nullptr;
    auto it = table.find(self.ptr());
    if (it == table.end()) return nullptr;
    if (it->second.thread == PyThread_get_thread_ident()) return it->second.batch;
    // An edit from another thread while a record is applied is the caller's
    // error; it works on the graph itself, and the batch stops relying on
    // what it knew.
    it->second.batch->forget_what_it_knows();
    return nullptr;
}

// Registers a batch for the life of one update_graph call; a nested call on
// the same graph gets its own and gives the outer one back afterwards.  A
// second thread's update of a graph that one thread is updating is refused
// before it changes anything: the batches would rely on each other's work.
class BatchScope {
public:
    BatchScope(py::handle self, Batch *batch) : self_(self.ptr()) {
        auto &table = batches();
        const unsigned long me = PyThread_get_thread_ident();
        auto it = table.find(self_);
        if (it != table.end()) {
            if (it->second.thread != me)
                tarvel::raise(PyExc_RuntimeError,
                              "Cannot update the DAG: another thread is updating it.");
            outer_ = it->second.batch;
        }
        table[self_] = Registered{batch, me};
    }
    ~BatchScope() {
        auto &table = batches();
        auto it = table.find(self_);
        if (!outer_) {
            table.erase(it);
            return;
        }
        it->second.batch = outer_;
        // The inner record may have added edges the outer one never checked.
        outer_->forget_what_it_knows();
    }
    BatchScope(const BatchScope &) = delete;
    BatchScope &operator=(const BatchScope &) = delete;

private:
    PyObject *self_;
    Batch *outer_ = nullptr;
};

// The graph an operation works on, and the sets its walks share: those of
// the record being applied, or fresh ones.
class Target {
public:
    explicit Target(py::handle self) : batch(batch_of(self)) {
        if (!batch) own_.emplace(self);
    }
    const Graph &graph() const { return batch ? batch->graph : *own_; }
    py::set invalid_seen() const { return batch ? batch->invalid : py::set(); }
    py::set switched_seen() const { return batch ? batch->switched : py::set(); }

    Batch *const batch;

private:
    std::optional<Graph> own_;
};

// -------------------------------------------------------------- the rules

void set_invalid(const Graph &graph, py::handle id, py::handle invalid) {
    set(graph.component(id), names().status, invalid);
}

bool is_invalid(py::handle component) {
    py::object status = get(component, names().status);
    return equal(status, invalid_status());
}

// A depth-first walk from `start` along `adjacency` (the graph's succ or
// pred): every node reached that `seen` does not hold yet is added to it and
// visited, and the walk goes on below it.  A visit that answers false ends
// the walk, and so does the walk's answer.
template <typename Visit>
bool walk(py::handle adjacency, py::handle start, py::set &seen, Visit &&visit) {
    std::vector<py::object> stack{py::reinterpret_borrow<py::object>(start)};
    while (!stack.empty()) {
        py::object id = std::move(stack.back());
        stack.pop_back();
        // Held while the visits run: a component's setter is Python code.
        py::object next = borrow(dict_find(adjacency, id).ptr());
        if (!next) continue;
        PyObject *node, *unused;
        Py_ssize_t pos = 0;
        while (PyDict_Next(next.ptr(), &pos, &node, &unused)) {
            if (!set_insert(seen, node)) continue;
            py::object kept = borrow(node);
            if (!visit(kept)) return false;
            stack.push_back(std::move(kept));
        }
    }
    return true;
}

// Sets INVALID every descendant of `start`, and `start` itself when asked.
// `seen` holds the nodes not to enter again; within a record's application
// it is the record's set of invalidated nodes, which are closed downwards.
void invalidate_downstream(const Graph &graph, py::handle start, bool with_start, py::set seen) {
    if (set_has(seen, start)) return;
    py::object invalid = invalid_status();
    if (with_start) {
        set_insert(seen, start);
        set_invalid(graph, start, invalid);
    }
    walk(graph.succ, start, seen, [&](py::handle child) {
        set_invalid(graph, child, invalid);
        return true;
    });
}

// Switches the disk cache on for every ancestor of `start`.  `seen` holds
// the nodes not to enter again; within a record's application it is the
// record's set of switched nodes, which are closed upwards.  The start is
// always entered: the edge just added leads into it from a new parent.
void switch_upstream_to_diskcache(const Graph &graph, py::handle start, py::set seen) {
    set_insert(seen, start);
    walk(graph.pred, start, seen, [&](py::handle parent) {
        set(graph.component(parent), names().use_diskcache, Py_True);
        return true;
    });
}

// Whether `target` is reachable from `start` (itself included): the edge
// from `target` to `start` would close a cycle exactly then.
bool reachable(const Graph &graph, py::handle start, py::handle target) {
    if (equal(start, target)) return true;
    py::set seen;
    set_insert(seen, start);
    // The start is in `seen` and is not the target, so a target met again
    // would have ended the walk the first time.
    return !walk(graph.succ, start, seen, [&](py::handle child) { return !equal(child, target); });
}

py::str cycle_message(py::handle parent_name, py::handle child_name) {
    return tarvel::format("Cannot add an edge between '%S' and '%S': DAG must remain acyclic.",
                          parent_name.ptr(), child_name.ptr());
}

// ------------------------------------------------------------- TarvelDagBase

void construct(py::handle self, py::handle identifier, py::handle graph) {
    tarvel::require_str(identifier, "identifier", true);
    tarvel::call_next_init(state().dag_cls, self);
    // A fresh id is drawn on every construction, also when a given one
    // replaces it.
    py::object id = py::str(tarvel::call0(state().ns["uuid"].attr("uuid4")));
    if (!identifier.is_none() && PyUnicode_GET_LENGTH(identifier.ptr()) > 0)
        id = py::reinterpret_borrow<py::object>(identifier);
    set(self, names()._id, id);
    set(self, names()._nx_graph, tarvel::call0(imported(names().nx).attr("DiGraph")));
    // The base class's own update_graph, looked up now: a subclass's
    // override is for the subclass's callers, not for construction.
    if (!graph.is_none() && tarvel::truthy(graph))
        call_kw(get(state().dag_cls, names().update_graph), names().kw_update, {self, graph});
}

py::object node_view(py::handle self) { return tarvel::call1(state().view_cls, self); }

py::object add_node(py::handle self, py::handle record) {
    py::object id = get(record, names().id);
    tarvel::require_exact_value(id, &PyUnicode_Type, "new_component.id", false);
    Target target(self);
    const Graph &graph = target.graph();
    if (graph.has_node(id)) {
        py::object component = graph.component(id);
        set(component, names().name, get(record, names().name));
        set(component, names().metadata, get(record, names().metadata));
        set(component, names().cell_code, get(record, names().code));
        // A metadata record may have switched the disk cache off: the
        // record's switched nodes are no longer known to be closed upwards.
        if (target.batch && PySet_GET_SIZE(target.batch->switched.ptr()) > 0)
            PySet_Clear(target.batch->switched.ptr());
        // Stale now, or stale before: either way nothing below it is current.
        if (is_invalid(component)) {
            invalidate_downstream(graph, id, false, target.invalid_seen());
            if (target.batch) set_insert(target.batch->invalid, id);
        }
        return py::none();
    }
    // A new node has no edges yet, so there is nothing below it to invalidate.
    // Its id may have been switched before, as another component's.
    if (target.batch && PySet_GET_SIZE(target.batch->switched.ptr()) > 0 &&
        PySet_Discard(target.batch->switched.ptr(), id.ptr()) < 0)
        throw py::error_already_set();
    py::object component = call_kw(imported(names().TarvelComponentNotelet), names().kw_component, {record});
    PyObject *args[] = {graph.g.ptr(), id.ptr(), component.ptr()};
    steal(PyObject_VectorcallMethod(names().add_node, args, 2, names().kw_component));
    return py::none();
}

py::object remove_node(py::handle self, py::handle node_id) {
    tarvel::require_str(node_id, "node_id");
    Target target(self);
    const Graph &graph = target.graph();
    // networkx's own error for a node it does not have, before any change.
    if (!graph.has_node(node_id)) call_method(graph.g, names().remove_node, {node_id});
    if (target.batch && (PyDict_GET_SIZE(dict_find(graph.succ, node_id).ptr()) > 0 ||
                         PyDict_GET_SIZE(dict_find(graph.pred, node_id).ptr()) > 0))
        target.batch->edges_touched = true;
    invalidate_downstream(graph, node_id, false, target.invalid_seen());
    call_method(graph.g, names().remove_node, {node_id});
    return py::none();
}

[[noreturn]] void refuse_missing_end(py::handle parent_id, py::handle child_id, py::handle missing) {
    raise(imported(names().nx).attr("NodeNotFound"),
          "Cannot add an edge between '%U' and '%U': node '%U' is not in the DAG.",
          parent_id.ptr(), child_id.ptr(), missing.ptr());
}

// Whether the edge is one of the record being applied.
bool in_record(const Batch &batch, py::handle parent_id, py::handle child_id) {
    if (!batch.record) return false;
    if (parent_id.ptr() == batch.asked_parent && child_id.ptr() == batch.asked_child) return true;
    return has_record_edge(*batch.record, parent_id, child_id);
}

py::object add_edge(py::handle self, py::handle parent_id, py::handle child_id) {
    tarvel::require_str(parent_id, "parent_id");
    tarvel::require_str(child_id, "child_id");
    Target target(self);
    const Graph &graph = target.graph();
    py::handle parent_attrs = dict_find(graph.node, parent_id);
    if (!parent_attrs) refuse_missing_end(parent_id, child_id, parent_id);
    py::handle child_attrs = dict_find(graph.node, child_id);
    if (!child_attrs) refuse_missing_end(parent_id, child_id, child_id);
    py::object child = steal(PyObject_GetItem(child_attrs.ptr(), names().component));

    // An edge that exists keeps its place; a new one must not close a cycle.
    if (!graph.has_edge(parent_id, child_id)) {
        Batch *batch = target.batch;
        bool from_record = batch && in_record(*batch, parent_id, child_id);
        bool checked = from_record && batch->only_record_edges;
        if (!checked && reachable(graph, child_id, parent_id)) {
            py::object parent = steal(PyObject_GetItem(parent_attrs.ptr(), names().component));
            raise(PyExc_RuntimeError,
                       cycle_message(get(parent, names().name), get(child, names().name)));
        }
        if (batch) {
            batch->edges_touched = true;
            if (!from_record) batch->only_record_edges = false;
        }
        call_method(graph.g, names().add_edge, {parent_id, child_id});
    }

    if (tarvel::truthy(get(child, names().use_diskcache)))
        switch_upstream_to_diskcache(graph, child_id, target.switched_seen());
    invalidate_downstream(graph, child_id, true, target.invalid_seen());
    return py::none();
}

py::object remove_edge(py::handle self, py::handle parent_id, py::handle child_id) {
    tarvel::require_str(parent_id, "parent_id");
    tarvel::require_str(child_id, "child_id");
    Target target(self);
    const Graph &graph = target.graph();
    // networkx refuses a pair that is no edge before changing anything.
    call_method(graph.g, names().remove_edge, {parent_id, child_id});
    if (Batch *batch = target.batch) {
        if (batch->record && has_record_edge(*batch->record, parent_id, child_id))
            batch->edges_touched = true;
        else
            ++batch->foreign_removed;
    }
    invalidate_downstream(graph, child_id, true, target.invalid_seen());
    return py::none();
}

// ------------------------------------------------------------ update_graph

// A set of edges given as pairs of node numbers: open addressing in one
// flat table, since a record's edges are looked up several times each.
class EdgeSet {
public:
    static uint64_t key(uint32_t parent, uint32_t child) {
        return (static_cast<uint64_t>(parent) << 32) | child;
    }
    bool contains(uint64_t key) const {
        if (slots_.empty()) return false;
        for (size_t i = slot(key);; i = (i + 1) & mask_) {
            if (slots_[i] == 0) return false;
            if (slots_[i] == key + 1) return true;
        }
    }
    // False when the key was there already.
    bool insert(uint64_t key) {
        if (2 * (size_ + 1) > slots_.size()) grow();
        for (size_t i = slot(key);; i = (i + 1) & mask_) {
            if (slots_[i] == key + 1) return false;
            if (slots_[i] == 0) {
                slots_[i] = key + 1;
                ++size_;
                return true;
            }
        }
    }

private:
    size_t slot(uint64_t key) const {
        return static_cast<size_t>((key * 0x9E3779B97F4A7C15ull) >> 17) & mask_;
    }
    void grow() {
        std::vector<uint64_t> old = std::move(slots_);
        slots_.assign(old.empty() ? 64 : old.size() * 2, 0);
        mask_ = slots_.size() - 1;
        size_ = 0;
        for (uint64_t stored : old)
            if (stored) insert(stored - 1);
    }
    // A stored key is kept plus one, so that zero marks an empty slot.
    std::vector<uint64_t> slots_;
    size_t mask_ = 0;
    size_t size_ = 0;
};

// A graph record read as a whole.  Its nodes are numbered in the record's
// order (a later record of an id replaces the earlier one in its place);
// its edges are kept once each, in the record's order, as pairs of numbers.
struct Record {
    py::dict index;                    // id -> number
    std::vector<py::object> ids;       // number -> id
    std::vector<py::object> records;   // number -> component record
    std::vector<std::pair<uint32_t, uint32_t>> edges;
    EdgeSet edge_set;
    // Edges the record lists and the graph holds whose end the record no
    // longer has (the front end sends its old edge list after deleting a
    // node), as (parent, child) tuples: they go with that node.
    py::set stale_edges;

    static uint64_t key(uint32_t parent, uint32_t child) { return EdgeSet::key(parent, child); }
    // The number of `id`, or -1 when the record has no such node.
    long number(py::handle id) const {
        py::handle n = dict_find(index, id);
        return n ? PyLong_AsLong(n.ptr()) : -1;
    }
};

bool has_record_edge(const Record &rec, py::handle parent, py::handle child) {
    long u = rec.number(parent), v = u < 0 ? -1 : rec.number(child);
    return v >= 0 && rec.edge_set.contains(Record::key(static_cast<uint32_t>(u), static_cast<uint32_t>(v)));
}

void require_record_text(py::handle value, const char *what, py::handle id) {
    if (PyUnicode_CheckExact(value.ptr())) return;
    tarvel::raise_must_be(tarvel::format("graph record: %s of node '%U'", what, id.ptr()), "str",
                          value);
}

// The number of an edge's end in the record, -1 when it is no node there.
long edge_end(const Record &rec, py::handle end, const char *field) {
    if (!PyUnicode_CheckExact(end.ptr()))
        tarvel::raise_must_be(tarvel::format("graph record: the %s of an edge", field), "str", end);
    return rec.number(end);
}

// Refuses a record whose edges hold a cycle, naming the edge of one such
// cycle that the record adds and lists last: applied in order, it is the
// one that could not be added.  (The graph is acyclic, so every cycle holds
// an edge the graph does not have.)
void require_acyclic(const Record &rec, const Graph &graph) {
    const size_t n = rec.ids.size();
    std::vector<std::vector<uint32_t>> children(n);
    std::vector<size_t> parents_left(n, 0);
    for (const auto &[u, v] : rec.edges) {
        children[u].push_back(v);
        ++parents_left[v];
    }
    // Peel off nodes without parents; what is left lies on or below a cycle.
    std::vector<uint32_t> free;
    for (size_t i = 0; i < n; ++i)
        if (parents_left[i] == 0) free.push_back(static_cast<uint32_t>(i));
    size_t peeled = 0;
    while (!free.empty()) {
        uint32_t u = free.back();
        free.pop_back();
        ++peeled;
        for (uint32_t v : children[u])
            if (--parents_left[v] == 0) free.push_back(v);
    }
    if (peeled == n) return;

    // The refusal path only: let networkx find a cycle among the rest.
    py::object rest = tarvel::call0(imported(names().nx).attr("DiGraph"));
    py::dict position;
    for (size_t k = 0; k < rec.edges.size(); ++k) {
        auto [u, v] = rec.edges[k];
        if (parents_left[u] > 0 && parents_left[v] > 0) {
            rest.attr("add_edge")(rec.ids[u], rec.ids[v]);
            position[py::make_tuple(rec.ids[u], rec.ids[v])] = py::int_(k);
        }
    }
    py::object last;
    Py_ssize_t last_at = -1;
    for (py::handle edge : imported(names().nx).attr("find_cycle")(rest)) {
        py::tuple pair = py::make_tuple(edge[py::int_(0)], edge[py::int_(1)]);
        if (graph.has_edge(pair[0], pair[1])) continue;
        Py_ssize_t at = position[pair].cast<Py_ssize_t>();
        if (at > last_at) {
            last_at = at;
            last = pair;
        }
    }
    py::object parent_name = get(rec.records[static_cast<size_t>(rec.number(last[py::int_(0)]))], names().name);
    py::object child_name = get(rec.records[static_cast<size_t>(rec.number(last[py::int_(1)]))], names().name);
    raise(PyExc_RuntimeError, cycle_message(parent_name, child_name));
}

// Reads the record and refuses it, before anything changes, when a node's
// id, name or code is not text or its metadata no metadata record, an edge
// end is not text, a new edge names what is not one of its nodes, or its
// edges hold a cycle.
void read_record(py::handle new_graph, const Graph &graph, Record &rec) {
    for (py::handle node : py::iter(get(new_graph, names().nodes))) {
        py::object id = get(node, names().id);
        if (!PyUnicode_CheckExact(id.ptr()))
            tarvel::raise_must_be("graph record: a node id", "str", id);
        // The component's setters would refuse these half-way through.
        require_record_text(get(node, names().name), "the name", id);
        require_record_text(get(node, names().code), "the code", id);
        py::object metadata = get(node, names().metadata);
        if (!metadata.is_none() && !tarvel::is_instance(metadata, state().metadata_cls))
            tarvel::raise_must_be(tarvel::format("graph record: the metadata of node '%U'", id.ptr()),
                                  "TarvelComponentMetadataModel or None", metadata);
        long known = rec.number(id);
        if (known >= 0) {
            rec.records[static_cast<size_t>(known)] = py::reinterpret_borrow<py::object>(node);
            continue;
        }
        if (rec.ids.size() >= UINT32_MAX) raise(PyExc_ValueError, "graph record: too many nodes");
        rec.index[id] = py::int_(rec.ids.size());
        rec.ids.push_back(id);
        rec.records.push_back(py::reinterpret_borrow<py::object>(node));
    }
    for (py::handle edge : py::iter(get(new_graph, names().edges))) {
        py::object parent = get(edge, names().parent);
        py::object child = get(edge, names().child);
        long u = edge_end(rec, parent, "parent");
        long v = edge_end(rec, child, "child");
        if (u < 0 || v < 0) {
            if (graph.has_edge(parent, child)) {
                set_insert(rec.stale_edges, py::make_tuple(parent, child));
                continue;
            }
            tarvel::raise(PyExc_ValueError,
                          "graph record: the edge from '%U' to '%U' names '%U', which is not one "
                          "of its nodes.",
                          parent.ptr(), child.ptr(), (u < 0 ? parent : child).ptr());
        }
        auto key = Record::key(static_cast<uint32_t>(u), static_cast<uint32_t>(v));
        if (rec.edge_set.insert(key)) rec.edges.emplace_back(u, v);
    }
    require_acyclic(rec, graph);
}

// Whether every edge of the graph is one of the record's.
bool graph_holds_record_edges_only(const Graph &graph, const Record &rec) {
    PyObject *parent, *children;
    Py_ssize_t pos = 0;
    while (PyDict_Next(graph.succ.ptr(), &pos, &parent, &children)) {
        if (PyDict_GET_SIZE(children) == 0) continue;
        long u = rec.number(parent);
        if (u < 0) return false;
        PyObject *child, *unused;
        Py_ssize_t cpos = 0;
        while (PyDict_Next(children, &cpos, &child, &unused)) {
            long v = rec.number(child);
            if (v < 0 || !rec.edge_set.contains(Record::key(static_cast<uint32_t>(u), static_cast<uint32_t>(v))))
                return false;
        }
    }
    return true;
}

py::object update_graph(py::handle self, py::handle new_graph) {
    Batch batch(self);
    const Graph &graph = batch.graph;
    // From the check of the record on: the record is checked against the
    // graph as this thread leaves it.
    BatchScope scope(self, &batch);
    Record rec;
    read_record(new_graph, graph, rec);

    // What to change, from the graph as it is now (nothing changes it until
    // the record's application starts, so borrowed entries stay valid).
    std::vector<std::pair<py::object, py::object>> gone_edges;
    std::vector<py::object> gone_nodes;
    std::vector<std::pair<uint32_t, uint32_t>> new_edges;

    // The record's edges the graph lacks, each parent's children looked up once.
    std::vector<PyObject *> children_of(rec.ids.size(), nullptr);
    std::vector<char> looked_up(rec.ids.size(), 0);
    size_t kept = 0;
    for (const auto &edge : rec.edges) {
        if (!looked_up[edge.first]) {
            children_of[edge.first] = dict_find(graph.succ, rec.ids[edge.first]).ptr();
            looked_up[edge.first] = 1;
        }
        PyObject *children = children_of[edge.first];
        if (children && dict_find(children, rec.ids[edge.second]))
            ++kept;
        else
            new_edges.push_back(edge);
    }

    // The graph's edges the record lacks; none when the graph has no more
    // edges than the record edges it holds.  An edge whose end the record
    // no longer has goes with that node, not before it.
    kept += static_cast<size_t>(PySet_GET_SIZE(rec.stale_edges.ptr()));
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    size_t present = 0;
    while (PyDict_Next(graph.succ.ptr(), &pos, &key, &value))
        present += static_cast<size_t>(PyDict_GET_SIZE(value));
    pos = 0;
    while (present != kept && PyDict_Next(graph.succ.ptr(), &pos, &key, &value)) {
        long u = PyDict_GET_SIZE(value) ? rec.number(key) : -1;
        PyObject *child, *unused;
        Py_ssize_t cpos = 0;
        while (PyDict_Next(value, &cpos, &child, &unused)) {
            long v = u < 0 ? -1 : rec.number(child);
            if (v >= 0 && rec.edge_set.contains(Record::key(static_cast<uint32_t>(u), static_cast<uint32_t>(v))))
                continue;
            if (v < 0 && PySet_GET_SIZE(rec.stale_edges.ptr()) > 0 &&
                set_has(rec.stale_edges, py::make_tuple(borrow(key), borrow(child))))
                continue;
            gone_edges.emplace_back(borrow(key), borrow(child));
        }
    }

    pos = 0;
    while (PyDict_Next(graph.node.ptr(), &pos, &key, &value))
        if (rec.number(key) < 0) gone_nodes.push_back(borrow(key));

    // Applied through the object, so that a subclass's overrides take part.
    batch.record = &rec;
    const Names &n = state().n;
    for (const auto &[p, c] : gone_edges) call_method_kw(self, n.remove_edge, n.kw_edge, {p, c});
    for (const auto &id : gone_nodes) call_method_kw(self, n.remove_node, n.kw_node_id, {id});
    for (const auto &record : rec.records) call_method_kw(self, n.add_node, n.kw_new_component, {record});
    batch.only_record_edges =
        (!batch.edges_touched && batch.foreign_removed == gone_edges.size()) ||
        graph_holds_record_edges_only(graph, rec);
    for (const auto &[u, v] : new_edges) {
        const py::object &p = rec.ids[u], &c = rec.ids[v];
        batch.asked_parent = p.ptr();
        batch.asked_child = c.ptr();
        call_method_kw(self, n.add_edge, n.kw_edge, {p, c});
    }
    return py::none();
}

// ------------------------------------------------------------- reading

// The neighbour and node-view iterations are real generators, as their
// callers test and drive them (inspect.isgenerator, send, close).  Only a
// generator function makes a generator; the standard Sequence.__iter__ is
// one that asks its object for item 0, 1, 2, ... until an IndexError.  The
// object it drives here is a source that calls `produce` at the first
// request and then hands out what that answered, item by item: nothing is
// computed before the first item is asked for.
py::object lazily(py::cpp_function produce) {
    py::object source = tarvel::call0(state().source_cls);
    set(source, names()._produce, produce);
    set(source, names()._items, py::none());
    return tarvel::call1(state().sequence_iter, source);
}

// An IndexError out of the iteration's own work would read as its end to the
// generator, and the caller would get a short list without an error.
[[noreturn]] void raise_not_as_end(py::error_already_set &e) {
    if (!e.matches(PyExc_IndexError)) throw e;
    tarvel::raise_from(e, PyExc_RuntimeError, "an IndexError ended the iteration early");
}

// The reading operations run Python code of networkx and of the components
// for most of their time, on whichever thread reads, daemon threads
// included: their calls into the interpreter are parked (tarvel/exit.hpp),
// with what each call uses owned outside it.
py::object attr_of(py::handle obj, PyObject *name) {
    return parked([&] { return steal(PyObject_GetAttr(obj.ptr(), name)); });
}

py::object item_of(py::handle obj, py::handle key) {
    return parked([&] { return steal(PyObject_GetItem(obj.ptr(), key.ptr())); });
}

py::object call_with(py::handle fn, py::handle args, py::handle kwargs) {
    return parked([&] { return steal(PyObject_Call(fn.ptr(), args.ptr(), kwargs.ptr())); });
}

py::object source_item(py::handle source, py::handle) {
    py::object items = attr_of(source, names()._items);
    if (items.is_none()) {
        py::object produce = attr_of(source, names()._produce);
        try {
            py::object produced = parked([&] { return steal(PyObject_CallNoArgs(produce.ptr())); });
            items = parked([&] { return steal(PyObject_GetIter(produced.ptr())); });
        } catch (py::error_already_set &e) {
            raise_not_as_end(e);
        }
        set(source, names()._items, items);
    }
    PyObject *item = parked([&] { return PyIter_Next(items.ptr()); });
    if (item) return steal(item);
    if (PyErr_Occurred()) {
        py::error_already_set e;
        raise_not_as_end(e);
    }
    raise(PyExc_IndexError);  // the end of the items
}

py::object sorted_neighbours(py::handle self, py::handle identifier, py::handle sort_by,
                             bool parents) {
    tarvel::require_str(identifier, "identifier");
    tarvel::require_str(sort_by, "sort_by");
    py::object dag = py::reinterpret_borrow<py::object>(self);
    py::object id = py::reinterpret_borrow<py::object>(identifier);
    py::object attr = py::reinterpret_borrow<py::object>(sort_by);
    return lazily(py::cpp_function([dag, id, attr, parents]() {
        py::object g = attr_of(dag, names().nx_graph);
        py::object method = attr_of(g, parents ? names().predecessors : names().successors);
        py::object found = parked([&] { return steal(PyObject_CallOneArg(method.ptr(), id.ptr())); });
        py::object neighbours = parked([&] { return steal(PySequence_List(found.ptr())); });
        py::object view = attr_of(dag, names().nodes);
        py::dict by_key;
        by_key["key"] = py::cpp_function(
            [view, attr](py::handle node) { return attr_of(item_of(view, node), attr.ptr()); });
        // Stable, with `<` on the keys, each key computed once.
        return call_with(state().sorted, py::make_tuple(neighbours), by_key);
    }));
}

py::object info(py::handle self) {
    py::object view = attr_of(self, names().nodes);
    py::object g = attr_of(self, names().nx_graph);
    py::object pred = attr_of(g, names()._pred);
    py::object entry_cls = state().ns["TarvelDagComponentInfoModel"];
    py::object make_map = attr_of(state().ns["collections"], names().OrderedDict);
    py::object components = parked([&] { return steal(PyObject_CallNoArgs(make_map.ptr())); });
    py::tuple none;
    // The view's order, taken whole before the components' properties run.
    py::object ids = parked([&] { return steal(PySequence_List(view.ptr())); });
    for (py::handle id : py::reinterpret_borrow<py::list>(ids)) {
        py::object component = item_of(view, id);
        py::object record = attr_of(component, names().info);
        py::object dump = attr_of(record, names().model_dump);
        py::object fields = parked([&] { return steal(PyObject_CallNoArgs(dump.ptr())); });
        py::list parent_ids, parent_names;
        py::handle parents = dict_find(pred, id);
        if (parents) parent_ids = py::list(steal(PyDict_Keys(parents.ptr())));
        for (py::handle parent : parent_ids)
            parent_names.append(attr_of(item_of(view, parent), names().name));
        fields["parent_ids"] = parent_ids;
        fields["parent_names"] = parent_names;
        py::object entry = call_with(entry_cls, none, fields);
        parked([&] {
            if (PyObject_SetItem(components.ptr(), id.ptr(), entry.ptr()) < 0) throw py::error_already_set();
        });
    }
    py::dict kwargs;
    kwargs["identifier"] = attr_of(self, names().id);
    kwargs["components"] = components;
    return call_with(state().ns["TarvelDagInfoModel"], none, kwargs);
}

// ------------------------------------------------------------ TarvelNodeView

py::object view_graph(py::handle view) { return get(get(view, names()._dag), names().nx_graph); }

py::object view_getitem(py::handle view, py::handle key) {
    tarvel::require_str(key, "key");
    return Graph(get(view, names()._dag)).component(key);
}

Py_ssize_t view_len(py::handle view) {
    Py_ssize_t size = PyObject_Size(view_graph(view).ptr());
    if (size < 0) throw py::error_already_set();
    return size;
}

py::object view_iter(py::handle view) {
    py::object kept = py::reinterpret_borrow<py::object>(view);
    return lazily(py::cpp_function([kept]() {
        py::object sort = attr_of(imported(names().nx), names().topological_sort);
        py::object graph = attr_of(attr_of(kept, names()._dag), names().nx_graph);
        return parked([&] { return steal(PyObject_CallOneArg(sort.ptr(), graph.ptr())); });
    }));
}

// ---------------------------------------------------------- hot-path binding

// update_graph calls add_node, remove_node, add_edge and remove_edge once per
// node and edge of a record, through the object and by keyword.  They are
// bound as fast-call functions: a general binding's per-call keyword
// dictionary and argument matching would cost more than their own work.
struct AddNodeOp {
    static constexpr tarvel::fastcall::Parameters<2> params{"add_node", {"self", "new_component"}};
    static constexpr const char *doc =
        "add_node(self, new_component)\n--\n\nAdd a node to DAG or update the node.";
    static py::object call(const std::array<PyObject *, 2> &a) { return add_node(a[0], a[1]); }
};
struct RemoveNodeOp {
    static constexpr tarvel::fastcall::Parameters<2> params{"remove_node", {"self", "node_id"}};
    static constexpr const char *doc = "remove_node(self, node_id)\n--\n\nRemove a node from DAG.";
    static py::object call(const std::array<PyObject *, 2> &a) { return remove_node(a[0], a[1]); }
};
struct AddEdgeOp {
    static constexpr tarvel::fastcall::Parameters<3> params{"add_edge",
                                                            {"self", "parent_id", "child_id"}};
    static constexpr const char *doc =
        "add_edge(self, parent_id, child_id)\n--\n\nAdd an edge between nodes.";
    static py::object call(const std::array<PyObject *, 3> &a) { return add_edge(a[0], a[1], a[2]); }
};
struct RemoveEdgeOp {
    static constexpr tarvel::fastcall::Parameters<3> params{"remove_edge",
                                                            {"self", "parent_id", "child_id"}};
    static constexpr const char *doc =
        "remove_edge(self, parent_id, child_id)\n--\n\nRemove an edge from DAG.";
    static py::object call(const std::array<PyObject *, 3> &a) { return remove_edge(a[0], a[1], a[2]); }
};

// ------------------------------------------------------------------ loading

// The class of the generators' sources; private to the module, so it is
// made by calling `type` without binding a module name to it.
py::object make_source_class(py::module_ &m) {
    py::dict ns;
    ns["__module__"] = m.attr("__name__");
    ns["__qualname__"] = "_LazySource";
    ns["__doc__"] = "The items of a generator, made at its first request.";
    ns["__slots__"] = py::make_tuple("_produce", "_items");
    ns["__getitem__"] = tarvel::unbound_method("__getitem__", &source_item, py::arg("self"), py::arg("index"));
    return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyType_Type))(
        "_LazySource", py::tuple(), ns);
}

py::object make_node_view_class(py::module_ &m) {
    // Mapping's metaclass computes the abstract methods at creation, so the
    // three that a mapping needs are in the namespace from the start.
    py::dict ns;
    ns["__init__"] = tarvel::unbound_constructor("TarvelNodeView", [](py::handle self, py::handle dag) {
        tarvel::call_next_init(state().view_cls, self);
        set(self, names()._dag, dag);
    }, py::arg("self"), py::arg("dag"));
    ns["__getitem__"] = tarvel::unbound_method("__getitem__", &view_getitem, py::arg("self"), py::arg("key"));
    ns["__len__"] = tarvel::unbound_method("__len__", &view_len, py::arg("self"));
    ns["__iter__"] = tarvel::unbound_method("__iter__", &view_iter, py::arg("self"));
    return tarvel::new_class(
        m, "TarvelNodeView", py::make_tuple(m.attr("Mapping")),
        "Class to provide MappingView for the topological sorted nodes of TarvelDag.", ns);
}

void document_node_view(py::handle cls) {
    tarvel::document(cls, {
        {"__init__", "A view of dag's nodes in topological order."},
        {"__getitem__", "The component with this id."},
        {"__len__", "The number of nodes."},
        {"__iter__", "The component ids in topological order."},
    });
}

py::object make_dag_class(py::module_ &m) {
    py::object cls = tarvel::new_class(
        m, "TarvelDagBase", py::make_tuple(m.attr("LoggingMixin")),
        "A DAG data structure that manages the connectivity of TarvelComponentNotelet.");
    tarvel::def_method(
        cls, "__init__",
        [](py::handle self, py::handle identifier, py::handle graph) {
            construct(self, identifier, graph);
        },
        py::arg("identifier") = py::none(), py::arg("graph") = py::none());
    tarvel::def_property(cls, "id", [](py::handle self) { return get(self, names()._id); },
                         "A unique identifier of TarvelDag.");
    tarvel::def_property(cls, "nx_graph", [](py::handle self) { return get(self, names()._nx_graph); },
                         "Accessor for the internal networkx directional graph.");
    tarvel::def_property(cls, "nodes", [](py::handle self) { return node_view(self); },
                         "Dictionary view of the topological sorted nodes.");
    tarvel::def_property(cls, "edges",
                         [](py::handle self) { return get(get(self, names()._nx_graph), names().edges); },
                         "List view of the edges.");
    tarvel::def_property(cls, "info", [](py::handle self) { return info(self); },
                         "DAG information, including information on components belonging to the DAG.");
    tarvel::fastcall::def_method<AddNodeOp>(cls);
    tarvel::fastcall::def_method<RemoveNodeOp>(cls);
    tarvel::fastcall::def_method<AddEdgeOp>(cls);
    tarvel::fastcall::def_method<RemoveEdgeOp>(cls);
    tarvel::def_method(cls, "update_graph", &update_graph, py::arg("new_graph"),
                       py::doc("Update DAG."));
    tarvel::def_method(
        cls, "predecessors",
        [](py::handle self, py::handle identifier, py::handle sort_by) {
            return sorted_neighbours(self, identifier, sort_by, true);
        },
        py::arg("identifier"), py::arg("sort_by") = "name",
        py::doc("Returns an iterator over predecessor nodes sorted with 'sort_by'."));
    tarvel::def_method(
        cls, "successors",
        [](py::handle self, py::handle identifier, py::handle sort_by) {
            return sorted_neighbours(self, identifier, sort_by, false);
        },
        py::arg("identifier"), py::arg("sort_by") = "name",
        py::doc("Returns an iterator over successor nodes sorted with 'sort_by'."));
    tarvel::document(cls, {{"__init__", "A graph with the given id (a new one when None), built "
                                        "from the front end's graph record when given."}});
    return cls;
}

}  // namespace

PYBIND11_MODULE(_dag, m) {
    tarvel::warn_on_interpreter_mismatch("tarvel_core.pipeline._dag");
    tarvel::import_module_into(m, "collections");
    tarvel::import_module_into(m, "uuid");
    tarvel::import_into(m, "collections.abc", {"Mapping"});
    tarvel::import_into(m, "typing", {"Dict", "Generator", "Optional", "OrderedDict", "Set"});
    tarvel::import_module_into(m, "networkx", "nx");
    tarvel::import_into(m, "networkx.classes.reportviews", {"OutEdgeView"});
    tarvel::import_into(m, "tarvel_core.common.mixins", {"LoggingMixin"});
    tarvel::import_into(m, "tarvel_core.components", {"TarvelComponentNotelet"});
    tarvel::import_into(m, "tarvel_core.misc", {"TarvelStepmark"});
    tarvel::import_into(m, "tarvel_core.misc.models",
                        {"TarvelComponentModel", "TarvelDagComponentInfoModel", "TarvelDagInfoModel",
                         "TarvelDagModel"});

    // Kept for the life of the process: the classes' methods use it.
    Module &st =
        module_state.make([&] { return Module{Names{}, tarvel::ModuleNames(m), {}, {}, {}, {}, {}, {}}; });
    st.sequence_iter = tarvel::import_from("collections.abc", "Sequence").attr("__dict__")["__iter__"];
    st.source_cls = make_source_class(m);
    st.sorted = tarvel::import_from("builtins", "sorted");
    st.metadata_cls = tarvel::import_from("tarvel_core.misc.models", "TarvelComponentMetadataModel");
    st.view_cls = make_node_view_class(m);
    document_node_view(st.view_cls);
    st.dag_cls = make_dag_class(m);
}
