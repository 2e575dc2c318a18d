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

const native::Name kFile{"__file__"}, kSpec{"__spec__"}, kJoin{"join"}, kDirname{"dirname"};

// The package entry: the search path, then the submodules in order, each name bound
// right after the import it comes from.
void package_entry(py::module_ package) {
    // pybind11 creates its internals on first use, and the first use is otherwise the
    // destruction of the first error_already_set, which runs with the error restored
    // and perhaps at the recursion limit, where creating them fails and aborts.
    py::detail::get_internals();

    py::str file = py::getattr(package, kFile);
    native::register_submodules(kSubmodules, sizeof(kSubmodules) / sizeof(kSubmodules[0]), file);

    py::module_ os_path = py::module_::import("os.path");
    py::list path;
    path.append(native::call_method(os_path, kJoin, {native::call_method(os_path, kDirname, {file}), py::str("tarnwick")}));
    package.attr("__path__") = path;
    package.attr("__package__") = "tarnwick";
    if (py::object spec = py::getattr(package, kSpec); !spec.is_none()) spec.attr("submodule_search_locations") = path;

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

}  // namespace

PyMODINIT_FUNC PyInit_tarnwick() { return native::package_definition("tarnwick", package_entry); }
