// tarnwick.utils: the result records ValidationResult and YamlResponse, and the text
// functions for comments, de-indentation and blank placeholders.
#include "native/native.hpp"
#include "submodules.hpp"

namespace tarnwick {
namespace {

namespace native = tarnwick::native;
using native::Call;
using native::Param;

constexpr const char *kValidationResultDoc = "The result of validating a model instance.";

// ---- ValidationResult ----

// A fresh copy of the failed-validation example on every call, so that no caller can
// change what a later schema shows.
py::dict schema_example() {
    py::str url_base = py::str("https://errors.pydantic.dev/{}/v/")
                           .format(py::module_::import("pydantic.version").attr("version_short")());
    py::dict recursive_model;
    recursive_model["lat"] = 4.2;
    recursive_model["lng"] = "New York";
    py::dict input;
    input["list_of_ints"] = py::list(py::make_tuple("1", 2, "bad"));
    input["a_float"] = "not a float";
    input["recursive_model"] = recursive_model;
    input["gt_int"] = 21;

    py::dict missing;
    missing["type"] = "missing";
    missing["loc"] = py::make_tuple("is_required");
    missing["msg"] = "Field required";
    missing["input"] = input;
    missing["url"] = url_base + py::str("missing");

    py::dict ctx;
    ctx["gt"] = 42;
    py::dict greater_than;
    greater_than["type"] = "greater_than";
    greater_than["loc"] = py::make_tuple("gt_int");
    greater_than["msg"] = "Input should be greater than 42";
    greater_than["input"] = 21;
    greater_than["ctx"] = ctx;
    greater_than["url"] = url_base + py::str("greater_than");

    py::list detail;
    detail.append(missing);
    detail.append(greater_than);
    py::dict example;
    example["result"] = false;
    example["detail"] = detail;
    return example;
}

// classmethod __get_pydantic_json_schema__(cls, *args, **kwargs): the base schema with
// the example added.  The state is the class cell of ValidationResult (zero-argument super).
py::object validation_result_json_schema(const Call &call) {
    py::handle cls = call[0];
    py::object defining_class = native::cell_contents(call.state());
    py::object base = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PySuper_Type))(defining_class, cls);
    py::object json_schema = base.attr("__get_pydantic_json_schema__")(*py::reinterpret_borrow<py::tuple>(call[1]),
                                                                        **py::reinterpret_borrow<py::dict>(call[2]));
    json_schema["example"] = schema_example();
    return json_schema;
}

py::object make_validation_result(py::module_ module) {
    py::dict g = module.attr("__dict__");
    py::module_ builtins = py::module_::import("builtins");
    py::object class_cell = native::new_cell();
    py::object schema_op = native::make_function({"__get_pydantic_json_schema__",
                                                  "ValidationResult.__get_pydantic_json_schema__",
                                                  {Param("cls"), native::var_args("args"), native::var_keywords("kwargs")},
                                                  g["JsonSchemaValue"],
                                                  nullptr,
                                                  validation_result_json_schema,
                                                  class_cell},
                                                 g);
    return native::make_class("ValidationResult", py::make_tuple(g["BaseModel"]), [&](py::object ns) {
        ns["__module__"] = module.attr("__name__");
        ns["__doc__"] = kValidationResultDoc;
        ns["__qualname__"] = "ValidationResult";
        py::dict annotations;
        ns["__annotations__"] = annotations;
        annotations["result"] = builtins.attr("bool");
        ns["detail"] = g["Field"](py::arg("default_factory") = builtins.attr("list"));
        annotations["detail"] = builtins.attr("list");
        ns["__get_pydantic_json_schema__"] = builtins.attr("classmethod")(schema_op);
        ns["__classcell__"] = class_cell;
    });
}

// ---- YamlResponse ----

py::object make_yaml_response(py::module_ module) {
    py::dict g = module.attr("__dict__");
    py::module_ builtins = py::module_::import("builtins");
    return native::make_class("YamlResponse", py::make_tuple(g["BaseModel"]), [&](py::object ns) {
        ns["__module__"] = module.attr("__name__");
        ns["__qualname__"] = "YamlResponse";
        py::dict annotations;
        annotations["data"] = builtins.attr("dict");
        annotations["yaml"] = builtins.attr("str");
        ns["__annotations__"] = annotations;
    });
}

}  // namespace

void utils_body(py::module_ module) {
    module.attr("re") = py::module_::import("re");
    module.attr("Any") = py::module_::import("typing").attr("Any");
    py::module_ pydantic = py::module_::import("pydantic");
    module.attr("BaseModel") = pydantic.attr("BaseModel");
    module.attr("Field") = pydantic.attr("Field");
    module.attr("JsonSchemaValue") = py::module_::import("pydantic.json_schema").attr("JsonSchemaValue");
    module.attr("ValidationResult") = make_validation_result(module);
    for (const char *name : {"convert_text_to_comment", "remove_intent_of_text", "get_blank_repr_for_field"})
        module.attr(name) = py::none();  // not built yet
    module.attr("YamlResponse") = make_yaml_response(module);
}

}  // namespace tarnwick
