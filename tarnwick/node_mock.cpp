// tarnwick.node, mock members of ConfigNode: random, default, blank and interactive mocks.
#include "node.hpp"

namespace tarnwick::node {

[[noreturn]] static void not_built(const char *name) {
    PyErr_Format(PyExc_NotImplementedError, "ConfigNode.%s is not built yet", name);
    throw py::error_already_set();
}

py::object mock(const native::Call &) { not_built("mock"); }
py::object mock_with_default(const native::Call &) { not_built("mock_with_default"); }
py::object mock_with_blank(const native::Call &) { not_built("mock_with_blank"); }
py::object mock_cli(const native::Call &) { not_built("mock_cli"); }
py::object model_dump_mock_yaml(const native::Call &) { not_built("model_dump_mock_yaml"); }

}  // namespace tarnwick::node
