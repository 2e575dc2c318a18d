// Members of ConfigNode whose bodies live in more than one source file of tarnwick.node.
#pragma once

#include "native/native.hpp"

namespace tarnwick::node {

namespace py = pybind11;
namespace native = tarnwick::native;

// YAML loading, validation results and commented YAML output (node.cpp).
py::object model_validate_yaml(const native::Call &call);
py::object model_dump_yaml(const native::Call &call);
py::object add_comment_in_yaml(const native::Call &call);
py::object get_validate_result(const native::Call &call);

// pydantic's JSON writer, which FastAPI sends every answer with, writes at most 255
// containers nested in one another in a field of a model (or in a plain answer) and
// refuses a deeper value ("Circular reference detected (depth exceeded)").
constexpr int kJsonNesting = 255;
// What keeps the writer from writing a value: a text that UTF-8 cannot encode (a lone
// surrogate), nesting deeper than it writes (or a container inside itself), or an object
// that JSON has no form for.
enum class JsonFault { None, Text, Nesting, Leaf };
// What keeps the writer from writing `value` as a field of an answer (node.cpp): Text,
// Nesting or None.
JsonFault json_answer_fault(py::handle value);

// Mock instances (node_mock.cpp).
py::object mock(const native::Call &call);
py::object mock_with_default(const native::Call &call);
py::object mock_with_blank(const native::Call &call);
py::object mock_cli(const native::Call &call);
py::object model_dump_mock_yaml(const native::Call &call);

// The HTTP API router (node_router.cpp).
py::object get_api_router(const native::Call &call);

}  // namespace tarnwick::node
