// tarnwick.decorators: class-decorator factories for node classes.
#include "native/native.hpp"
#include "submodules.hpp"

namespace tarnwick {

void decorators_body(py::module_ module) {
    for (const char *name : {"set_title", "set_doc", "set_discriminator", "add_multi_type_field", "add_union_field"})
        module.attr(name) = py::none();
}

}  // namespace tarnwick
