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

using native::Arg;
using native::Call;

// ---- texts ----

constexpr const char *kGetApiRouterDoc = R"(
        获取一个API路由器，该路由器提供一系列用于操作和验证特定数据模型的端点。

        :param prefix: URL的可选前缀，默认为空字符串。
        :param html: 可选的HTML字符串，用于替换内置的用户页面。
        :return: 一个配置好的`fastapi.APIRouter`对象。

        URL：
        - GET /schema/：获取数据模型的`json-schema`。
        - GET /mock/：获取模拟数据。
        - GET /yaml/：获取数据模型的示例yaml数据。
        - POST /yaml/：提交json数据，并将其转换为yaml格式的字符串。
        - POST /validate/：提交json数据并获取验证结果。
        - GET /data-dict/：获取数据模型的示例数据字典。
        - POST /data-dict/：提交json数据并解析以获取数据字典。
        - GET /：返回内置的用户页面。
        )";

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

constexpr const char *kLessThanOrEqual = "Input should be less than or equal to {}";
constexpr const char *kGreaterThanOrEqual = "Input should be greater than or equal to {}";

// The indents POST "/yaml/" accepts; other values get the framework's own answer for a
// query value out of range, as a bound declared on the parameter would give.  (The YAML
// writer itself indents by 2 for any indent outside 2 to 9.)
constexpr int kMinIndent = 0;
constexpr int kMaxIndent = 9;

// ---- names ----

}  // namespace

namespace param {
constexpr char kPrefix[] = "prefix", kHtml[] = "html", kDefault[] = "default", kData[] = "data";
}  // namespace param

namespace {

const native::Name kMockWithDefault{"mock_with_default"}, kMock{"mock"}, kModelJsonSchema{"model_json_schema"};
const native::Name kModelDumpYaml{"model_dump_yaml"}, kModelDump{"model_dump"}, kGetDataDict{"get_data_dict"};
const native::Name kYamlResponse{"YamlResponse"}, kFastapi{"fastapi"}, kExceptions{"exceptions"};
const native::Name kRequestValidationError{"RequestValidationError"}, kResponses{"responses"};
const native::Name kHtmlResponse{"HTMLResponse"}, kUiHtml{"ui_html"}, kBody{"Body"}, kApiRouter{"APIRouter"};
const native::Name kRstrip{"rstrip"}, kGet{"get"}, kPost{"post"}, kGetValidateResult{"get_validate_result"};
const native::Name kBool{"bool"}, kInt{"int"}, kDict{"dict"}, kSlash{"/"}, kFormat{"format"};
const native::Keywords kByAliasKeyword{"by_alias"}, kDefaultKeyword{"default"}, kYamlAndData{"yaml", "data"};
const native::Keywords kYamlOptions{"comment", "indent", "by_alias"}, kPrefixKeyword{"prefix"};
const native::Keywords kSummary{"summary"}, kResponseModelAndSummary{"response_model", "summary"};

// `text.format(value)`
py::str formatted(const char *text, py::handle value) { return native::call_method(py::str(text), kFormat, {value}); }

// ---- the endpoints ----

// _mock(default: bool = True), closing over cls.
py::object mock_endpoint(const Call &call, Arg<param::kDefault> use_default) {
    py::handle cls = call.state();
    if (native::truthy(use_default)) return native::call_method(cls, kMockWithDefault);
    return native::call_method(cls, kMock);
}

// _get_schema(by_alias: bool = False), closing over cls.
py::object get_schema(const Call &call, Arg<param::kByAlias> by_alias) {
    return native::call_method(call.state(), kModelJsonSchema, {by_alias}, kByAliasKeyword);
}

// _mock_yaml(default: bool = True) -> YamlResponse, closing over _mock.
py::object mock_yaml(const Call &call, Arg<param::kDefault> use_default) {
    py::object obj = native::call(call.state(), {use_default}, kDefaultKeyword);
    py::object text = native::call_method(obj, kModelDumpYaml);
    py::object data = native::call_method(obj, kModelDump);
    return native::call(call.global(kYamlResponse), {text, data}, kYamlAndData);
}

[[gnu::cold]] [[noreturn]] void raise_validation_answer(const Call &call, py::dict error) {
    py::list errors;
    errors.append(error);
    py::object exceptions = py::getattr(call.global(kFastapi), kExceptions);
    native::raise(native::call(py::getattr(exceptions, kRequestValidationError), {errors}));
}

[[gnu::cold]] [[noreturn]] void raise_indent_out_of_range(const Call &call, py::handle indent, bool too_large) {
    py::dict ctx;
    ctx[too_large ? "le" : "ge"] = too_large ? kMaxIndent : kMinIndent;
    py::dict error;
    error["type"] = too_large ? "less_than_equal" : "greater_than_equal";
    error["loc"] = py::make_tuple("query", "indent");
    error["msg"] = too_large ? formatted(kLessThanOrEqual, py::int_(kMaxIndent))
                             : formatted(kGreaterThanOrEqual, py::int_(kMinIndent));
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
    error["msg"] = formatted(kUnwritableMessage, reason);
    error["input"] = py::dict();
    error["ctx"] = ctx;
    raise_validation_answer(call, error);
}

void refuse_unwritable_answer(const Call &call, py::handle value) {
    JsonFault fault = json_answer_fault(value);
    if (fault == JsonFault::Text) raise_unwritable_answer(call, py::str(kTextNotEncodable));
    if (fault != JsonFault::None) raise_unwritable_answer(call, formatted(kNestedTooDeep, py::int_(kJsonNesting)));
}

// The YAML writer reads the body through pydantic's JSON writer too, which raises its
// serialization error for the same bodies: that error becomes the validation answer,
// and any other passes on.
[[gnu::cold]] void refuse_unwritable_body(const Call &call, const py::error_already_set &error) {
    static const native::Name kPydanticSerializationError{"PydanticSerializationError"};
    py::object serialization_error = py::getattr(py::module_::import("pydantic_core"), kPydanticSerializationError);
    if (!error.matches(serialization_error)) return;
    native::while_handling(error, [&] { raise_unwritable_answer(call, py::str(error.value())); });
}

// _json_to_yaml(data: cls = Body(...), comment: bool = True, indent: int = 2,
//               by_alias: bool = False) -> YamlResponse
py::object json_to_yaml(const Call &call, Arg<param::kData> data, Arg<param::kComment> comment,
                        Arg<param::kIndent> indent, Arg<param::kByAlias> by_alias) {
    refuse_unusable_indent(call, indent);
    py::object text, dump;
    try {
        text = native::call_method(data, kModelDumpYaml, {comment, indent, by_alias}, kYamlOptions);
        dump = native::call_method(data, kModelDump);
    } catch (py::error_already_set &error) {
        refuse_unwritable_body(call, error);
        throw;
    }
    refuse_unwritable_answer(call, text);
    refuse_unwritable_answer(call, dump);
    return native::call(call.global(kYamlResponse), {text, dump}, kYamlAndData);
}

// _get_data_dict(), closing over cls: always a random example.
py::object get_data_dict_endpoint(const Call &call) {
    return native::call_method(native::call_method(call.state(), kMock), kGetDataDict);
}

// _post_for_data_dict(data: cls = Body(...)) -> dict
py::object post_for_data_dict(const Call &call, Arg<param::kData> data) {
    py::object data_dict = native::call_method(data, kGetDataDict);
    refuse_unwritable_answer(call, data_dict);
    return data_dict;
}

// get_ui(), closing over html: the router's own page, else the built-in one as it is now.
py::object get_ui(const Call &call) {
    py::object response_class = py::getattr(py::getattr(call.global(kFastapi), kResponses), kHtmlResponse);
    py::handle html = call.state();
    if (native::truthy(html)) return native::call(response_class, {html});
    return native::call(response_class, {call.global(kUiHtml)});
}

// ---- get_api_router ----

// `router.<method>(path, summary=summary)`: the decorator that registers a route.
py::object route(py::handle router, const native::Name &method, const char *path, const char *summary) {
    return native::call_method(router, method, {py::str(path), py::str(summary)}, kSummary);
}

py::object get_api_router(const Call &call, Arg<param::kCls> cls, Arg<param::kPrefix> prefix, Arg<param::kHtml> html) {
    py::handle globals = call.globals();
    py::object boolean = native::builtin(kBool), integer = native::builtin(kInt), dict = native::builtin(kDict);
    auto cls_object = native::borrow(cls);
    auto make = [&](native::Spec spec) { return native::make_function(spec, globals); };
    auto body_marker = [&] { return native::call(py::getattr(call.global(kFastapi), kBody), {py::ellipsis()}); };

    py::object mock_fn = make(
        native::declare<mock_endpoint>("ConfigNode.get_api_router.<locals>._mock", nullptr, {},
                                       native::parameter<param::kDefault>().annotated(boolean).defaults_to(py::bool_(true)))
            .closing_over(cls_object));
    py::object schema_fn = make(
        native::declare<get_schema>("ConfigNode.get_api_router.<locals>._get_schema", kGetSchemaDoc, {},
                                    native::parameter<param::kByAlias>().annotated(boolean).defaults_to(py::bool_(false)))
            .closing_over(cls_object));
    py::object mock_yaml_fn = make(
        native::declare<mock_yaml>("ConfigNode.get_api_router.<locals>._mock_yaml", kMockYamlDoc, call.global(kYamlResponse),
                                   native::parameter<param::kDefault>().annotated(boolean).defaults_to(py::bool_(true)))
            .closing_over(mock_fn));
    py::object yaml_body = body_marker();
    py::object json_to_yaml_fn = make(native::declare<json_to_yaml>(
        "ConfigNode.get_api_router.<locals>._json_to_yaml", kJsonToYamlDoc, call.global(kYamlResponse),
        native::parameter<param::kData>().annotated(cls_object).defaults_to(yaml_body),
        native::parameter<param::kComment>().annotated(boolean).defaults_to(py::bool_(true)),
        native::parameter<param::kIndent>().annotated(integer).defaults_to(py::int_(2)),
        native::parameter<param::kByAlias>().annotated(boolean).defaults_to(py::bool_(false))));
    py::object data_dict_fn = make(
        native::declare<get_data_dict_endpoint>("ConfigNode.get_api_router.<locals>._get_data_dict", nullptr, {})
            .closing_over(cls_object));
    py::object data_dict_body = body_marker();
    py::object post_data_dict_fn = make(native::declare<post_for_data_dict>(
        "ConfigNode.get_api_router.<locals>._post_for_data_dict", kPostForDataDictDoc, dict,
        native::parameter<param::kData>().annotated(cls_object).defaults_to(data_dict_body)));

    py::object path_prefix = native::call_method(prefix, kRstrip, {kSlash});
    py::object router = native::call(py::getattr(call.global(kFastapi), kApiRouter), {path_prefix}, kPrefixKeyword);

    native::call(route(router, kGet, "/schema/", kSchemaSummary), {schema_fn});
    native::call(native::call_method(router, kGet, {py::str("/mock/"), cls, py::str(kMockSummary)},
                                     kResponseModelAndSummary),
                 {mock_fn});
    native::call(route(router, kGet, "/yaml/", kMockYamlSummary), {mock_yaml_fn});
    native::call(route(router, kPost, "/yaml/", kJsonToYamlSummary), {json_to_yaml_fn});
    py::object register_validate = route(router, kPost, "/validate/", kValidateSummary);
    native::call(register_validate, {py::getattr(cls, kGetValidateResult)});
    native::call(route(router, kGet, "/data-dict/", kGetDataDictSummary), {data_dict_fn});
    native::call(route(router, kPost, "/data-dict/", kPostForDataDictSummary), {post_data_dict_fn});
    py::object register_ui = route(router, kGet, "/", kUiSummary);
    native::call(register_ui, {make(native::declare<get_ui>("ConfigNode.get_api_router.<locals>.get_ui", nullptr, {})
                                        .closing_over(native::borrow(html)))});
    return router;
}

}  // namespace

native::Spec declare_get_api_router(const Annotations &a) {
    py::dict globals = py::reinterpret_borrow<py::dict>(a.globals);
    return native::declare<get_api_router>(
        "ConfigNode.get_api_router", kGetApiRouterDoc, py::getattr(globals[kFastapi], kApiRouter),
        native::parameter<param::kCls>(), native::parameter<param::kPrefix>().annotated(a.str).defaults_to(py::str("")),
        native::parameter<param::kHtml>().annotated(a.str).defaults_to(py::str("")));
}

}  // namespace tarnwick::node
