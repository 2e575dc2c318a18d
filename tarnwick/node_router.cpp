// tarnwick.node, ConfigNode.get_api_router: the HTTP API router of a node class.
#include "node.hpp"

namespace tarnwick::node {

py::object get_api_router(const native::Call &) {
    PyErr_SetString(PyExc_NotImplementedError, "ConfigNode.get_api_router is not built yet");
    throw py::error_already_set();
}

}  // namespace tarnwick::node
