// tarnwick.node is made from several source files, one per group of ConfigNode members;
// node.cpp lays out the class namespace from the declarations each of them gives.
#pragma once

#include "native/native.hpp"

namespace tarnwick::node {

namespace py = pybind11;
namespace native = tarnwick::native;

// The annotations the members carry, evaluated once, when ConfigNode is made (as a class
// body's `def`s evaluate theirs): built-in types, typing constructs and classes of the
// node module's namespace as they are then, and the forward reference "ConfigNode".
struct Annotations {
    explicit Annotations(py::handle globals);
    py::handle globals;
    py::object str, boolean, integer, dict, type, none;
    py::object config_node;  // the text "ConfigNode"
    py::object list_of_str;  // List[str]
};

// Parameter names shared by the members' declarations and bodies.
namespace param {
inline constexpr char kSelf[] = "self", kCls[] = "cls";
inline constexpr char kComment[] = "comment", kIndent[] = "indent", kByAlias[] = "by_alias";
inline constexpr char kExcludeUnset[] = "exclude_unset", kExcludeDefaults[] = "exclude_defaults";
inline constexpr char kExcludeNone[] = "exclude_none", kRoundTrip[] = "round_trip", kWarnings[] = "warnings";
}  // namespace param

// The options both YAML writers take after `comment` and `indent` (and model_dump_yaml's
// `include` and `exclude`): keyword-only, the output's switches.
inline auto dump_switches(const Annotations &a) {
    auto off = [&](auto parameter) { return std::move(parameter).annotated(a.boolean).defaults_to(py::bool_(false)); };
    return std::make_tuple(off(native::keyword_only<param::kByAlias>()), off(native::keyword_only<param::kExcludeUnset>()),
                           off(native::keyword_only<param::kExcludeDefaults>()),
                           off(native::keyword_only<param::kExcludeNone>()), off(native::keyword_only<param::kRoundTrip>()),
                           native::keyword_only<param::kWarnings>().annotated(a.boolean).defaults_to(py::bool_(true)));
}

// YAML loading and writing (node_yaml.cpp).
native::Spec declare_model_validate_yaml(const Annotations &a);
native::Spec declare_model_dump_yaml(const Annotations &a);
native::Spec declare_add_comment_in_yaml(const Annotations &a);

// The validation result (node_validation.cpp).
native::Spec declare_get_validate_result(const Annotations &a);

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
native::Spec declare_mock(const Annotations &a);
native::Spec declare_mock_with_default(const Annotations &a);
native::Spec declare_mock_with_blank(const Annotations &a);
native::Spec declare_mock_cli(const Annotations &a);
native::Spec declare_model_dump_mock_yaml(const Annotations &a);

// The HTTP API router (node_router.cpp).
native::Spec declare_get_api_router(const Annotations &a);

}  // namespace tarnwick::node
