// tarnwick.node, ConfigNode.get_api_router: the HTTP API router of a node class.
//
// Every call builds a new fastapi.APIRouter with eight routes and seven fresh endpoint
// functions.  FastAPI reads each endpoint's signature (annotations, defaults, Body
// markers), return annotation and docstring, so those are declared exactly; the values
// an endpoint closes over (the node class, the _mock endpoint, the page text) are its
// state.  Module names (fastapi, YamlResponse, ui_html) are read from tarnwick.node.
#include "node.hpp"

namespace tarnwick::node {
namespace {

using native::Call;
using native::Param;

// ---- texts ----

constexpr const char *kGetSchemaDoc = "Get the json schema of the model.";
constexpr const char *kMockYamlDoc = "Get the yaml of the mock data.";
constexpr const char *kJsonToYamlDoc = "提交json，若能通过校验，则将其转换为`yaml`格式的字符串，否则返回校验错误原因";
constexpr const char *kPostForDataDictDoc = "提交json，若能通过校验，则将数据字典，否则返回校验错误原因";

constexpr const char *kSchemaSummary = "获取`json-schema`";
constexpr const char *kMockSummary = "获取模拟数据";
constexpr const char *kMockYamlSummary = "获取示例yaml数据";
constexpr const char *kJsonToYamlSummary = "将json转化为yaml";
constexpr const char *kValidateSummary = "校验json数据";
constexpr const char *kGetDataDictSummary = "获取示例数据字典";
constexpr const char *kPostForDataDictSummary = "解析json以获取数据字典";
constexpr const char *kUiSummary = "内置用户页面";

// The framework's validation answer for a body whose answer cannot be written as JSON,
// shaped as the validation library's record of a value error.
constexpr const char *kUnwritableType = "value_error";
constexpr const char *kUnwritableMessage = "Value error, {}";
constexpr const char *kTextNotEncodable =
    "the answer to this body would hold a text with a lone surrogate, which UTF-8 cannot encode";
constexpr const char *kNestedTooDeep =
    "the answer to this body would nest values more than {} deep, deeper than its JSON writer goes";

// The indents POST "/yaml/" accepts: the YAML writer uses none above 9, and none below 0
// means anything (a hugely negative one overflows the comment writer's repeat count).
constexpr int kMinIndent = 0;
constexpr int kMaxIndent = 9;

// ---- the endpoints ----

// The interpreter's truth test (errors raised by __bool__ propagate).
bool truthy(py::handle value) { return py::bool_(py::reinterpret_borrow<py::object>(value)); }

// _mock(default: bool = True), closing over cls.
py::object mock_endpoint(const Call &call) {
    py::handle cls = call.state();
    if (truthy(call[0])) return cls.attr("mock_with_default")();
    return cls.attr("mock")();
}

// _get_schema(by_alias: bool = False), closing over cls.
py::object get_schema(const Call &call) {
    return call.state().attr("model_json_schema")(py::arg("by_alias") = call[0]);
}

// _mock_yaml(default: bool = True) -> YamlResponse, closing over _mock.
py::object mock_yaml(const Call &call) {
    py::object obj = call.state()(py::arg("default") = call[0]);
    py::object text = obj.attr("model_dump_yaml")();
    py::object data = obj.attr("model_dump")();
    return call.global("YamlResponse")(py::arg("yaml") = text, py::arg("data") = data);
}

// The comment writer indents a nested comment by its depth times `indent` spaces, so an
// indent taken from a request could make the server build a text of any size; the YAML
// writer itself uses no indent above 9.  Values out of range get the framework's own
// answer for a query value out of range, as a bound declared on the parameter would give.
[[gnu::cold]] [[noreturn]] void raise_validation_answer(const Call &call, py::dict error) {
    py::list errors;
    errors.append(error);
    native::raise(call.global("fastapi").attr("exceptions").attr("RequestValidationError")(errors));
}

[[gnu::cold]] [[noreturn]] void raise_indent_out_of_range(const Call &call, py::handle indent, bool too_large) {
    py::dict ctx;
    ctx[too_large ? "le" : "ge"] = too_large ? kMaxIndent : kMinIndent;
    py::dict error;
    error["type"] = too_large ? "less_than_equal" : "greater_than_equal";
    error["loc"] = py::make_tuple("query", "indent");
    error["msg"] = too_large ? py::str("Input should be less than or equal to {}").format(kMaxIndent)
                             : py::str("Input should be greater than or equal to {}").format(kMinIndent);
    error["input"] = indent;
    error["ctx"] = ctx;
    raise_validation_answer(call, error);
}

void refuse_unusable_indent(const Call &call, py::handle indent) {
    if (py::int_(kMaxIndent) < indent) raise_indent_out_of_range(call, indent, true);
    if (indent < py::int_(kMinIndent)) raise_indent_out_of_range(call, indent, false);
}

// The framework writes an answer with pydantic's JSON writer, which refuses a text that
// UTF-8 cannot encode (a JSON body may carry a lone surrogate, "\ud800") and values
// nested deeper than it goes; the request would then end in a server error.  A body
// whose answer would hold either gets the framework's validation answer pointing at the
// body instead.  Its "input" is the empty object the framework shows for a body it
// cannot echo (as for one that is not JSON), and `reason` says what went wrong.
[[gnu::cold]] [[noreturn]] void raise_unwritable_answer(const Call &call, py::str reason) {
    if (json_answer_fault(reason) != JsonFault::None) reason = py::str(kTextNotEncodable);
    py::dict ctx;
    ctx["error"] = reason;
    py::dict error;
    error["type"] = kUnwritableType;
    error["loc"] = py::make_tuple("body");
    error["msg"] = py::str(kUnwritableMessage).format(reason);
    error["input"] = py::dict();
    error["ctx"] = ctx;
    raise_validation_answer(call, error);
}

void refuse_unwritable_answer(const Call &call, py::handle value) {
    JsonFault fault = json_answer_fault(value);
    if (fault == JsonFault::Text) raise_unwritable_answer(call, py::str(kTextNotEncodable));
    if (fault != JsonFault::None) raise_unwritable_answer(call, py::str(kNestedTooDeep).format(kJsonNesting));
}

// The YAML writer reads the body through pydantic's JSON writer too, which raises its
// serialization error for the same bodies: that error becomes the validation answer,
// and any other passes on.
[[gnu::cold]] void refuse_unwritable_body(const Call &call, const py::error_already_set &error) {
    py::object serialization_error = py::module_::import("pydantic_core").attr("PydanticSerializationError");
    if (!error.matches(serialization_error)) return;
    native::while_handling(error, [&] { raise_unwritable_answer(call, py::str(error.value())); });
}

// _json_to_yaml(data: cls = Body(...), comment: bool = True, indent: int = 2,
//               by_alias: bool = False) -> YamlResponse
py::object json_to_yaml(const Call &call) {
    py::handle data = call[0];
    refuse_unusable_indent(call, call[2]);
    py::object text, dump;
    try {
        text = data.attr("model_dump_yaml")(py::arg("comment") = call[1], py::arg("indent") = call[2],
                                            py::arg("by_alias") = call[3]);
        dump = data.attr("model_dump")();
    } catch (py::error_already_set &error) {
        refuse_unwritable_body(call, error);
        throw;
    }
    refuse_unwritable_answer(call, text);
    refuse_unwritable_answer(call, dump);
    return call.global("YamlResponse")(py::arg("yaml") = text, py::arg("data") = dump);
}

// _get_data_dict(), closing over cls: always a random example.
py::object get_data_dict_endpoint(const Call &call) { return call.state().attr("mock")().attr("get_data_dict")(); }

// _post_for_data_dict(data: cls = Body(...)) -> dict
py::object post_for_data_dict(const Call &call) {
    py::object data_dict = call[0].attr("get_data_dict")();
    refuse_unwritable_answer(call, data_dict);
    return data_dict;
}

// get_ui(), closing over html: the router's own page, else the built-in one as it is now.
py::object get_ui(const Call &call) {
    py::object response_class = call.global("fastapi").attr("responses").attr("HTMLResponse");
    py::handle html = call.state();
    if (truthy(html)) return response_class(html);
    return response_class(call.global("ui_html"));
}

}  // namespace

// classmethod get_api_router(cls, prefix: str = "", html: str = "") -> fastapi.APIRouter
py::object get_api_router(const Call &call) {
    py::handle cls = call[0], prefix = call[1], html = call[2];
    py::object globals = call.function().attr("__globals__");
    py::module_ builtins = py::module_::import("builtins");
    py::object boolean = builtins.attr("bool"), integer = builtins.attr("int"), dict = builtins.attr("dict");
    auto make = [&](native::Spec spec) { return native::make_function(spec, globals); };
    auto cls_object = py::reinterpret_borrow<py::object>(cls);

    py::object mock_fn = make({"_mock",
                               "ConfigNode.get_api_router.<locals>._mock",
                               {Param("default").annotated(boolean).defaults_to(py::bool_(true))},
                               {},
                               nullptr,
                               mock_endpoint,
                               cls_object});
    py::object schema_fn = make({"_get_schema",
                                 "ConfigNode.get_api_router.<locals>._get_schema",
                                 {Param("by_alias").annotated(boolean).defaults_to(py::bool_(false))},
                                 {},
                                 kGetSchemaDoc,
                                 get_schema,
                                 cls_object});
    py::object mock_yaml_fn = make({"_mock_yaml",
                                    "ConfigNode.get_api_router.<locals>._mock_yaml",
                                    {Param("default").annotated(boolean).defaults_to(py::bool_(true))},
                                    call.global("YamlResponse"),
                                    kMockYamlDoc,
                                    mock_yaml,
                                    mock_fn});
    py::object yaml_body = call.global("fastapi").attr("Body")(py::ellipsis());
    py::object json_to_yaml_fn = make({"_json_to_yaml",
                                       "ConfigNode.get_api_router.<locals>._json_to_yaml",
                                       {Param("data").annotated(cls_object).defaults_to(yaml_body),
                                        Param("comment").annotated(boolean).defaults_to(py::bool_(true)),
                                        Param("indent").annotated(integer).defaults_to(py::int_(2)),
                                        Param("by_alias").annotated(boolean).defaults_to(py::bool_(false))},
                                       call.global("YamlResponse"),
                                       kJsonToYamlDoc,
                                       json_to_yaml});
    py::object data_dict_fn = make({"_get_data_dict",
                                    "ConfigNode.get_api_router.<locals>._get_data_dict",
                                    {},
                                    {},
                                    nullptr,
                                    get_data_dict_endpoint,
                                    cls_object});
    py::object data_dict_body = call.global("fastapi").attr("Body")(py::ellipsis());
    py::object post_data_dict_fn = make({"_post_for_data_dict",
                                         "ConfigNode.get_api_router.<locals>._post_for_data_dict",
                                         {Param("data").annotated(cls_object).defaults_to(data_dict_body)},
                                         dict,
                                         kPostForDataDictDoc,
                                         post_for_data_dict});

    py::object path_prefix = prefix.attr("rstrip")("/");
    py::object router = call.global("fastapi").attr("APIRouter")(py::arg("prefix") = path_prefix);

    router.attr("get")("/schema/", py::arg("summary") = kSchemaSummary)(schema_fn);
    router.attr("get")("/mock/", py::arg("response_model") = cls, py::arg("summary") = kMockSummary)(mock_fn);
    router.attr("get")("/yaml/", py::arg("summary") = kMockYamlSummary)(mock_yaml_fn);
    router.attr("post")("/yaml/", py::arg("summary") = kJsonToYamlSummary)(json_to_yaml_fn);
    py::object register_validate = router.attr("post")("/validate/", py::arg("summary") = kValidateSummary);
    register_validate(cls.attr("get_validate_result"));
    router.attr("get")("/data-dict/", py::arg("summary") = kGetDataDictSummary)(data_dict_fn);
    router.attr("post")("/data-dict/", py::arg("summary") = kPostForDataDictSummary)(post_data_dict_fn);

    py::object register_ui = router.attr("get")("/", py::arg("summary") = kUiSummary);
    register_ui(make({"get_ui", "ConfigNode.get_api_router.<locals>.get_ui", {}, {}, nullptr, get_ui,
                      py::reinterpret_borrow<py::object>(html)}));
    return router;
}

}  // namespace tarnwick::node
