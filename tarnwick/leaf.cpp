// tarnwick.leaf: ConfigLeaf, the node class whose data is a single root value.
#include "native/native.hpp"
#include "submodules.hpp"

namespace tarnwick {

void leaf_body(py::module_ module) {
    module.attr("RootModel") = py::module_::import("pydantic").attr("RootModel");
    module.attr("ConfigNode") = native::import_submodule("tarnwick.node").attr("ConfigNode");

    // Root-value model first, so what it defines for itself wins over ConfigNode.
    py::tuple bases = py::make_tuple(module.attr("RootModel"), module.attr("ConfigNode"));
    module.attr("ConfigLeaf") = native::make_class(module.attr("__dict__"), "ConfigLeaf", bases, [](native::ClassNamespace &) {});
}

}  // namespace tarnwick
