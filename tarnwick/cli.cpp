// tarnwick.cli: Markdown output (print_md) and the terminal chooser (UserSelect).
#include "native/native.hpp"
#include "submodules.hpp"

namespace tarnwick {

void cli_body(py::module_ module) {
    module.attr("UserSelect") = py::none();
    module.attr("print_md") = py::none();
}

}  // namespace tarnwick
