// The package `tarnwick`: module initialisation and the package entry.
//
// One extension module serves the package and its five submodules.  Initialisation is
// multi-phase, so `tarnwick` is already in sys.modules while the entry runs (the node
// module imports it), and an error raised by any step leaves the import unchanged.
#include "native/native.hpp"
#include "submodules.hpp"

namespace py = pybind11;
namespace native = tarnwick::native;

namespace {

const native::Submodule kSubmodules[] = {
    {"tarnwick.node", tarnwick::node_body},
    {"tarnwick.leaf", tarnwick::leaf_body},
    {"tarnwick.utils", tarnwick::utils_body},
    {"tarnwick.cli", tarnwick::cli_body},
    {"tarnwick.decorators", tarnwick::decorators_body},
};

// The package entry: the search path, then the submodules in order, each name bound
// right after the import it comes from.
void package_entry(py::module_ package) {
    py::str file = package.attr("__file__");
    native::register_submodules(kSubmodules, sizeof(kSubmodules) / sizeof(kSubmodules[0]), file);

    py::object os_path = py::module_::import("os.path");
    py::list path;
    path.append(os_path.attr("join")(os_path.attr("dirname")(file), "tarnwick"));
    package.attr("__path__") = path;
    package.attr("__package__") = "tarnwick";
    if (py::object spec = package.attr("__spec__"); !spec.is_none()) spec.attr("submodule_search_locations") = path;

    py::module_ node = native::import_submodule("tarnwick.node");
    package.attr("ConfigNode") = node.attr("ConfigNode");

    py::module_ leaf = native::import_submodule("tarnwick.leaf");
    package.attr("ConfigLeaf") = leaf.attr("ConfigLeaf");

    py::module_ cli = native::import_submodule("tarnwick.cli");
    package.attr("UserSelect") = cli.attr("UserSelect");
    package.attr("print_md") = cli.attr("print_md");

    py::module_ decorators = native::import_submodule("tarnwick.decorators");
    for (const char *name : {"set_title", "set_doc", "set_discriminator", "add_multi_type_field", "add_union_field"})
        package.attr(name) = decorators.attr(name);
}

int exec_package(PyObject *module) noexcept {
    try {
        // pybind11 creates its internals on first use, and the first use is otherwise the
        // destruction of the first error_already_set, which runs with the error restored
        // and perhaps at the recursion limit, where creating them fails and aborts.
        py::detail::get_internals();
        package_entry(py::reinterpret_borrow<py::module_>(module));
        return 0;
    } catch (py::error_already_set &e) {
        e.restore();
    } catch (...) {
        py::detail::try_translate_exceptions();
    }
    return -1;
}

PyModuleDef_Slot kSlots[] = {
    {Py_mod_exec, reinterpret_cast<void *>(exec_package)},
    {0, nullptr},
};

PyModuleDef kPackage = {
    PyModuleDef_HEAD_INIT,
    "tarnwick",  // m_name
    nullptr,     // m_doc: the package has no docstring
    0,           // m_size
    nullptr,     // m_methods
    kSlots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit_tarnwick() { return PyModuleDef_Init(&kPackage); }
