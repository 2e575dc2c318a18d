// The bodies of the package's submodules, each defined in the source file of its name.
#pragma once

#include <pybind11/pybind11.h>

namespace tarnwick {

namespace py = pybind11;

void node_body(pybind11::module_ module);
void leaf_body(pybind11::module_ module);
void utils_body(pybind11::module_ module);
void cli_body(pybind11::module_ module);
void decorators_body(pybind11::module_ module);

}  // namespace tarnwick
