// Submodules, class creation, cells and module-global lookup for the feature files.
#include "internal.hpp"

#include <cstring>
#include <stdexcept>
#include <vector>

namespace tarnwick::native {
namespace {

// Only the pointer is kept, so the array passed to register_submodules has to outlive every later
// import_submodule call.
const Submodule *g_table = nullptr;
size_t g_count = 0;
PyObject *g_file = nullptr;  // the shared library's path, as the loader gave it

py::object intern(const char *text) {
    PyObject *interned = PyUnicode_InternFromString(text);
    if (interned == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(interned);
}

[[noreturn]] void raise_name_error(PyObject *name) {
    PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    // The interpreter also records the missing name on the exception.
    PyObject *type, *value, *tb;
    // PyErr_Format may leave only a type and a message. Normalizing builds the exception instance,
    // which has to exist before an attribute can be set on it, and PyErr_Restore takes the three
    // references back.
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    if (value) PyObject_SetAttrString(value, "name", name);
    PyErr_Restore(type, value, tb);
    throw py::error_already_set();
}

// The last part of a qualified name: "ConfigNode.get_title" -> "get_title".
const char *last_part(const char *qualname) {
    // The result points into the argument and is not a copy. A text without a dot is returned
    // whole, and "outer.<locals>.inner" gives "inner".
    const char *dot = std::strrchr(qualname, '.');
    return dot ? dot + 1 : qualname;
}

}  // namespace

// If interning throws, nothing is stored and the next call tries again. The handle returned is
// borrowed from the stored object.
py::handle Name::get() const {
    return object_.call_once_and_store_result([this] { return intern(text_); }).get_stored();
}

py::handle Keywords::get() const {
    return tuple_
        .call_once_and_store_result([this] {
            py::tuple names(names_.size());
            for (size_t i = 0; i < names_.size(); i++) names[i] = intern(names_[i]);
            return py::object(std::move(names));
        })
        .get_stored();
}

// Every successful path returns a new reference: dict lookups give a borrowed one, hence
// reinterpret_borrow, while PyObject_GetAttr already gives a new one, hence reinterpret_steal.
py::object lookup_global_in(PyObject *globals, PyObject *builtins, py::handle name) {
    PyObject *key = name.ptr();
    if (PyObject *value = PyDict_GetItemWithError(globals, key)) return py::reinterpret_borrow<py::object>(value);
    // A null result means either a missing key or a failed lookup, and only the error indicator
    // tells them apart. Without this check a failing lookup would be hidden by the NameError.
    if (PyErr_Occurred()) throw py::error_already_set();
    if (builtins != nullptr) {
        if (PyDict_Check(builtins)) {
            if (PyObject *value = PyDict_GetItemWithError(builtins, key))
                return py::reinterpret_borrow<py::object>(value);
            if (PyErr_Occurred()) throw py::error_already_set();
        } else if (PyObject *value = PyObject_GetAttr(builtins, key)) {
            return py::reinterpret_steal<py::object>(value);
        } else if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
            // A missing attribute is plain absence, so it is cleared and ends in the NameError
            // below.
            PyErr_Clear();
        } else {
            throw py::error_already_set();
        }
    }
    raise_name_error(key);
}

py::object builtin(const Name &name) {
    return lookup_global_in(PyEval_GetBuiltins(), nullptr, name);
}

py::tuple prepare_class(py::handle globals, const char *qualname, py::tuple bases) {
    static const Name kTypes{"types"}, kResolveBases{"resolve_bases"}, kPrepareClass{"prepare_class"};
    py::object types = py::module_::import(kTypes.c_str());
    // Bases that are not classes are replaced here through their __mro_entries__, and the
    // metaclass is then worked out from the resolved tuple.
    py::object resolved = call_method(types, kResolveBases, {bases});
    py::str name(last_part(qualname));
    py::tuple prepared = call_method(types, kPrepareClass, {name, resolved});
    py::object ns = prepared[1];
    // As a class statement begins its body.
    ns["__module__"] = py::reinterpret_borrow<py::dict>(globals)["__name__"];
    ns["__qualname__"] = py::str(qualname);
    // make_class reads this tuple by index, so the order is fixed. For "Outer.Inner" the name is
    // "Inner", while __qualname__ keeps the full text.
    return py::make_tuple(prepared[0], ns, name, resolved);
}

// The assignment goes through the generic item protocol, because a metaclass's __prepare__ may
// return a mapping other than a plain dict.
void ClassNamespace::set(const char *name, py::handle value) { ns_[py::str(name)] = value; }

py::object ClassNamespace::function(const Spec &spec) const { return make_function(spec, globals_); }

void ClassNamespace::method(const Spec &spec) { set(last_part(spec.qualname), function(spec)); }

void ClassNamespace::class_method(const Spec &spec) {
    static const Name kClassmethod{"classmethod"};
    set(last_part(spec.qualname), call(builtin(kClassmethod), {function(spec)}));
}

void ClassNamespace::property(const Spec &spec) {
    static const Name kProperty{"property"};
    set(last_part(spec.qualname), call(builtin(kProperty), {function(spec)}));
}

void ClassNamespace::decorated(const Spec &spec, py::handle decorator) {
    set(last_part(spec.qualname), call(decorator, {function(spec)}));
}

// The module's own dict becomes the function's globals, so names bound in the module later are
// visible to the body.
void define(py::module_ module, const Spec &spec) {
    py::setattr(module, last_part(spec.qualname), make_function(spec, module.attr("__dict__")));
}

py::object new_cell() {
    PyObject *cell = PyCell_New(nullptr);
    if (cell == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(cell);
}

py::object cell_contents(py::handle cell) {
    // PyCell_GET does no type check, so the handle must be a cell. The cell stays empty until type
    // creation fills it, so a read before then raises.
    PyObject *value = PyCell_GET(cell.ptr());
    if (value == nullptr) {
        PyErr_SetString(PyExc_RuntimeError, "super(): empty __class__ cell");
        throw py::error_already_set();
    }
    return py::reinterpret_borrow<py::object>(value);
}

namespace {

// The exec slot receives nothing but the module, so the entry reaches exec_package through this
// variable.
ModuleBody g_package_entry = nullptr;

int exec_package(PyObject *module) noexcept {
    try {
        g_package_entry(py::reinterpret_borrow<py::module_>(module));
        return 0;
    } catch (...) {
        // The interpreter calls this function from C and expects -1 with an exception set. An
        // exception escaping a noexcept function would end the process.
        set_error_from_current_exception();
        return -1;
    }
}

PyModuleDef_Slot g_package_slots[] = {
    {Py_mod_exec, reinterpret_cast<void *>(exec_package)},
    {0, nullptr},
};

PyModuleDef g_package = {
    PyModuleDef_HEAD_INIT,
    nullptr,  // m_name, set by package_definition
    nullptr,  // m_doc: the package has no docstring
    0,        // m_size
    nullptr,  // m_methods
    g_package_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

PyObject *package_definition(const char *name, ModuleBody entry) {
    g_package.m_name = name;
    g_package_entry = entry;
    // No module is created yet: the import system does that from the definition and then runs the
    // exec slot, so name and entry must be set first.
    return PyModuleDef_Init(&g_package);
}

void register_submodules(const Submodule *table, size_t count, py::str file) {
    g_table = table;
    g_count = count;
    // The new reference is stored before the old one is released, so registering again is fine.
    Py_XSETREF(g_file, Py_NewRef(file.ptr()));
}

py::module_ import_submodule(const char *name) {
    py::dict modules = py::reinterpret_borrow<py::dict>(PyImport_GetModuleDict());
    py::str key(name);
    // This also returns a submodule whose body is still running, so circular imports get the
    // partly filled module instead of running the body twice.
    if (modules.contains(key)) return py::reinterpret_borrow<py::module_>(modules[key]);

    const Submodule *entry = nullptr;
    // The loop does not stop at a match, so the last of several equal names wins.
    for (size_t i = 0; i < g_count; i++)
        if (std::strcmp(g_table[i].name, name) == 0) entry = &g_table[i];
    if (entry == nullptr) {
        PyErr_Format(PyExc_ModuleNotFoundError, "No module named '%s'", name);
        throw py::error_already_set();
    }

    std::string full(name);
    // "tarnwick.node" splits into parent "tarnwick" and last part "node".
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
        // The body may have removed or replaced its own entry, so it is deleted only while it is
        // still this module.
        if (modules.contains(key) && py::object(modules[key]).is(module)) PyDict_DelItem(modules.ptr(), key.ptr());
        throw;
    }
    // A body may put another object in sys.modules under its name; that object is then what gets
    // bound on the parent and returned.
    py::object loaded = modules.contains(key) ? py::object(modules[key]) : py::object(module);
    py::str parent_key(parent);
    if (modules.contains(parent_key)) py::setattr(modules[parent_key], py::str(last), loaded);
    return py::reinterpret_borrow<py::module_>(loaded);
}

}  // namespace tarnwick::native
