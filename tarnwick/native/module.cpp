// Submodules, class creation, cells and module-global lookup for the feature files.
#include "native.hpp"

#include <cstring>
#include <stdexcept>
#include <vector>
#include <unordered_map>

namespace tarnwick::native {
namespace {

// Connects the feature files to interpreter state: names resolved at call time, exceptions moved
// between the error indicator and objects, keyword vectorcalls, class preparation and submodule
// loading. Global lookup, Keywords and Name all draw their texts from one intern cache. Failed C
// API calls surface as py::error_already_set carrying the Python error. register_submodules must
// run before import_submodule can load a table entry, since the import searches only the table
// held in these globals. That state has no lock and relies on the GIL.
const Submodule *g_table = nullptr;
size_t g_count = 0;
PyObject *g_file = nullptr;  // the shared library's path, as the loader gave it

// Names looked up at call time are interned once; the interned text lives as long as
// the interpreter, like the names in a code object.
PyObject *interned(const char *name) {
    // Keyed by address, not by content: a buffer reused for another name would return the old
    // text, so callers pass literals or other lasting storage. Results are borrowed from the
    // cache.
    static std::unordered_map<const char *, PyObject *> cache;
    auto it = cache.find(name);
    if (it != cache.end()) return it->second;
    PyObject *text = PyUnicode_InternFromString(name);
    if (text == nullptr) throw py::error_already_set();
    cache.emplace(name, text);
    return text;
}

[[noreturn]] void raise_name_error(PyObject *name) {
    PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    // The interpreter also records the missing name on the exception.
    PyObject *type, *value, *tb;
    // Setting an attribute needs an exception instance, so the error is taken off the indicator
    // and normalized first. PyErr_Restore then consumes all three references.
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    if (value) PyObject_SetAttrString(value, "name", name);
    PyErr_Restore(type, value, tb);
    throw py::error_already_set();
}

}  // namespace

PyObject *Name::intern(const char *text) { return interned(text); }

py::object take_exception() {
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    // Once fetched, the traceback is separate from the value; attaching it lets the returned
    // object alone carry everything reraise needs.
    if (traceback != nullptr) PyException_SetTraceback(value, traceback);
    Py_XDECREF(type);
    Py_XDECREF(traceback);
    return py::reinterpret_steal<py::object>(value);
}

bool exception_matches(py::handle raised, py::handle type) {
    return PyErr_GivenExceptionMatches(reinterpret_cast<PyObject *>(Py_TYPE(raised.ptr())), type.ptr()) != 0;
}

void reraise(py::handle raised) {
    PyObject *value = raised.ptr();
    // PyErr_Restore steals its arguments: type and value need new references, while
    // PyException_GetTraceback already returns one.
    PyErr_Restore(Py_NewRef(reinterpret_cast<PyObject *>(Py_TYPE(value))), Py_NewRef(value),
                  PyException_GetTraceback(value));
    throw py::error_already_set();
}

py::handle Keywords::get() const {
    if (tuple_ == nullptr) {
        py::tuple names(names_.size());
        for (size_t i = 0; i < names_.size(); i++) names[i] = py::reinterpret_borrow<py::object>(interned(names_[i]));
        tuple_ = names.release().ptr();  // kept for the life of the process, like its texts
    }
    return tuple_;
}

py::object call(py::handle callable, std::initializer_list<py::handle> arguments, const Keywords &keywords) {
    std::vector<PyObject *> stack(arguments.size() + 1);
    size_t i = 1;  // stack[0] is scratch space the callee may use (PY_VECTORCALL_ARGUMENTS_OFFSET)
    for (py::handle argument : arguments) stack[i++] = argument.ptr();
    // Must precede the subtraction, which would wrap around in size_t. With three arguments and
    // one keyword name, positional is 2 and the last argument goes by name.
    if (keywords.size() > arguments.size()) throw std::invalid_argument("more keyword names than arguments");
    size_t positional = arguments.size() - keywords.size();
    PyObject *kwnames = keywords.size() ? keywords.get().ptr() : nullptr;
    PyObject *result = PyObject_Vectorcall(callable.ptr(), stack.data() + 1, positional | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                           kwnames);
    if (result == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

py::object lookup_global_in(PyObject *globals, PyObject *builtins, const char *name) {
    PyObject *key = interned(name);
    if (PyObject *value = PyDict_GetItemWithError(globals, key)) return py::reinterpret_borrow<py::object>(value);
    // A null result means either a missing key or a failed lookup; only a missing key may fall
    // through to builtins.
    if (PyErr_Occurred()) throw py::error_already_set();
    if (builtins != nullptr) {
        if (PyDict_Check(builtins)) {
            if (PyObject *value = PyDict_GetItemWithError(builtins, key))
                return py::reinterpret_borrow<py::object>(value);
            if (PyErr_Occurred()) throw py::error_already_set();
        } else if (PyObject *value = PyObject_GetAttr(builtins, key)) {
            // Attribute lookup returns a new reference, unlike the borrowed dict results above,
            // hence steal.
            return py::reinterpret_steal<py::object>(value);
        } else if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
            PyErr_Clear();
        } else {
            throw py::error_already_set();
        }
    }
    raise_name_error(key);
}

py::object lookup_global(py::handle globals, const char *name) {
    // These are the builtins of the running frame, not those named by `__builtins__` in `globals`.
    return lookup_global_in(globals.ptr(), PyEval_GetBuiltins(), name);
}

py::tuple prepare_class(const char *name, py::tuple bases) {
    py::module_ types = py::module_::import("types");
    py::object resolved = types.attr("resolve_bases")(bases);
    py::tuple prepared = types.attr("prepare_class")(name, resolved);
    // The resolved bases travel as the fourth item because make_class must call the metaclass with
    // them, not with the originals, which may hold `__mro_entries__` objects.
    return py::make_tuple(prepared[0], prepared[1], prepared[2], resolved);
}

py::object new_cell() {
    PyObject *cell = PyCell_New(nullptr);
    if (cell == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(cell);
}

py::object cell_contents(py::handle cell) {
    // PyCell_GET does no type check, so the argument must be a real cell. It is empty until type
    // creation has filled it.
    PyObject *value = PyCell_GET(cell.ptr());
    if (value == nullptr) {
        PyErr_SetString(PyExc_RuntimeError, "super(): empty __class__ cell");
        throw py::error_already_set();
    }
    return py::reinterpret_borrow<py::object>(value);
}

void register_submodules(const Submodule *table, size_t count, py::str file) {
    // Only the pointer is kept, so the table must outlive every later import.
    g_table = table;
    g_count = count;
    Py_XSETREF(g_file, Py_NewRef(file.ptr()));
}

py::module_ import_submodule(const char *name) {
    py::dict modules = py::reinterpret_borrow<py::dict>(PyImport_GetModuleDict());
    py::str key(name);
    // Keeps a body from running twice; a circular import made while the body runs gets the partly
    // filled module.
    if (modules.contains(key)) return py::reinterpret_borrow<py::module_>(modules[key]);

    const Submodule *entry = nullptr;
    for (size_t i = 0; i < g_count; i++)
        if (std::strcmp(g_table[i].name, name) == 0) entry = &g_table[i];
    if (entry == nullptr) {
        PyErr_Format(PyExc_ModuleNotFoundError, "No module named '%s'", name);
        throw py::error_already_set();
    }

    std::string full(name);
    // "tarnwick.node" splits at index 8 into parent "tarnwick" and last "node".
    std::string parent = full.substr(0, full.rfind('.'));
    std::string last = full.substr(full.rfind('.') + 1);

    auto module = py::reinterpret_steal<py::module_>(PyModule_New(name));
    if (!module) throw py::error_already_set();
    py::object file = py::reinterpret_borrow<py::object>(g_file ? g_file : Py_None);
    py::object spec = py::module_::import("importlib.machinery")
                          .attr("ModuleSpec")(key, py::none(), py::arg("origin") = file);
    spec.attr("has_location") = true;
    module.attr("__package__") = py::str(parent);
    module.attr("__spec__") = spec;
    module.attr("__file__") = file;
    module.attr("__builtins__") = py::reinterpret_borrow<py::object>(PyEval_GetBuiltins());

    // As the import system does: registered while the body runs, dropped if it fails,
    // bound on the parent package once it has finished.
    modules[key] = module;
    try {
        entry->body(module);
    } catch (...) {
        // The body may have put another object under this name; only the entry made here is
        // removed.
        if (modules.contains(key) && py::object(modules[key]).is(module)) PyDict_DelItem(modules.ptr(), key.ptr());
        throw;
    }
    // A body may replace its own sys.modules entry, and the replacement is then what gets bound
    // and returned.
    py::object loaded = modules.contains(key) ? py::object(modules[key]) : py::object(module);
    py::str parent_key(parent);
    if (modules.contains(parent_key)) py::setattr(modules[parent_key], py::str(last), loaded);
    return py::reinterpret_borrow<py::module_>(loaded);
}

}  // namespace tarnwick::native
