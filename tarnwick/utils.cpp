// tarnwick.utils: the result records ValidationResult and YamlResponse, and the text
// functions for comments, de-indentation and blank placeholders.
#include "native/native.hpp"
#include "submodules.hpp"
#include "yaml_comments.hpp"

namespace tarnwick {
namespace {

using native::Arg;
using native::Call;

// ---- texts ----

constexpr const char *kValidationResultDoc = "The result of validating a model instance.";
constexpr const char *kConvertTextToCommentDoc = "将普通文本转换为 yaml 文件中的注释";
constexpr const char *kRemoveIntentOfTextDoc =
    "Remove the intent of text based on first non-blank character of the first line.";

// Blank placeholders, the fill-in texts of a blank example.
constexpr const char *kBlankBool = "____在此填写`true`或`false`____";
constexpr const char *kBlankInt = "____在此填写整数____";
constexpr const char *kBlankFloat = "____在此填写小数____";
constexpr const char *kBlankStr = "____在此填写字符串____";

// ---- names ----

namespace param {
constexpr char kCls[] = "cls", kArgs[] = "args", kKwargs[] = "kwargs";
constexpr char kCommentText[] = "comment_text", kIndent[] = "indent", kIndentLevel[] = "indent_level";
constexpr char kText[] = "text", kFieldValue[] = "field_value";
}  // namespace param

const native::Name kSuper{"super"}, kGetPydanticJsonSchema{"__get_pydantic_json_schema__"}, kVersionShort{"version_short"};
const native::Name kStrip{"strip"}, kSplit{"split"}, kJoin{"join"}, kSplitlines{"splitlines"}, kSearch{"search"};
const native::Name kStart{"start"}, kItems{"items"}, kMax{"max"}, kRe{"re"}, kField{"Field"}, kBaseModel{"BaseModel"};
const native::Name kGetBlankReprForField{"get_blank_repr_for_field"}, kJsonSchemaValue{"JsonSchemaValue"}, kAny{"Any"};
const native::Name kBool{"bool"}, kInt{"int"}, kFloat{"float"}, kStr{"str"}, kList{"list"}, kDict{"dict"};
const native::Name kSpace{" "}, kCommentMark{"# "}, kLineFeed{"\n"}, kNonBlank{"\\S"};
const native::Keywords kDefaultFactory{"default_factory"};
const native::Name kFormat{"format"};

// ---- ValidationResult ----

// A fresh copy of the failed-validation example on every call, so that no caller can
// change what a later schema shows.
py::dict schema_example() {
    py::object version = native::call(py::getattr(py::module_::import("pydantic.version"), kVersionShort));
    py::str url_base = native::call_method(py::str("https://errors.pydantic.dev/{}/v/"), kFormat, {version});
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
py::object validation_result_json_schema(const Call &call, Arg<param::kCls> cls, native::ArgTuple<param::kArgs> args,
                                         native::ArgDict<param::kKwargs> kwargs) {
    py::object defining_class = native::cell_contents(call.state());
    py::object base = native::call(call.global(kSuper), {defining_class, cls});
    py::object json_schema = native::call_with_keywords(py::getattr(base, kGetPydanticJsonSchema), args, py::dict(), kwargs);
    json_schema["example"] = schema_example();
    return json_schema;
}

py::object make_validation_result(py::handle globals) {
    py::dict g = py::reinterpret_borrow<py::dict>(globals);
    py::object class_cell = native::new_cell();
    native::Spec schema_operation =
        native::declare<validation_result_json_schema>(
            "ValidationResult.__get_pydantic_json_schema__", nullptr, g[kJsonSchemaValue],
            native::parameter<param::kCls>(), native::var_args<param::kArgs>(), native::var_keywords<param::kKwargs>())
            .closing_over(class_cell);
    return native::make_class(globals, "ValidationResult", py::make_tuple(g[kBaseModel]), [&](native::ClassNamespace &ns) {
        ns.set("__doc__", py::str(kValidationResultDoc));
        py::dict annotations;
        ns.set("__annotations__", annotations);
        annotations["result"] = native::builtin(kBool);
        ns.set("detail", native::call(g[kField], {native::builtin(kList)}, kDefaultFactory));
        annotations["detail"] = native::builtin(kList);
        ns.class_method(schema_operation);
        ns.set("__classcell__", class_cell);
    });
}

// ---- text functions ----

// convert_text_to_comment(comment_text, indent, indent_level=0): one "# " line per line
// of the stripped text, indented by max(0, indent_level) * indent spaces.
py::object convert_text_to_comment(const Call &call, Arg<param::kCommentText> comment_text, Arg<param::kIndent> indent,
                                   Arg<param::kIndentLevel> indent_level) {
    py::object text = native::call_method(comment_text, kStrip);
    if (!native::truthy(text)) return py::str("");
    py::object levels = native::call(call.global(kMax), {py::int_(0), indent_level});
    py::object indent_here = levels * native::borrow(indent) * kSpace.get();
    py::object stripped = native::call_method(text, kStrip);
    py::list lines;
    if (py::isinstance<py::str>(stripped)) {
        // One comment line per line of the text, at every line break YAML reads as one, so
        // that nothing of the text can end a comment line early and become data.
        for (py::handle piece : comments::comment_lines(stripped, true))
            lines.append(indent_here + kCommentMark.get() + native::borrow(piece));
    } else {
        for (py::handle piece : native::call_method(stripped, kSplit, {kLineFeed}))
            lines.append(indent_here + kCommentMark.get() + native::call_method(piece, kStrip));
    }
    return native::call_method(kLineFeed, kJoin, {lines});
}

// remove_intent_of_text(text): drop blank lines, cut from every line as many characters
// as the first one is indented, drop lines left empty, strip the joined result.
py::object remove_intent_of_text(const Call &call, Arg<param::kText> text) {
    py::list lines;
    for (py::handle line : native::call_method(text, kSplitlines))
        if (native::truthy(native::call_method(line, kStrip))) lines.append(line);
    if (py::len(lines) <= 1) return native::call_method(text, kStrip);
    py::object match = native::call_method(call.global(kRe), kSearch, {kNonBlank, lines[0]});
    py::object blank = native::call_method(match, kStart);
    py::slice after_blank(blank, py::none(), py::none());
    py::list cut;
    for (py::handle line : lines) {
        py::object rest = line[after_blank];
        if (native::truthy(rest)) cut.append(rest);
    }
    return native::call_method(native::call_method(kLineFeed, kJoin, {cut}), kStrip);
}

// get_blank_repr_for_field(field_value): the placeholder standing for a value; lists and
// dictionaries are rebuilt through the module's get_blank_repr_for_field, looked up at
// each call, and anything else comes back as it is.
py::object get_blank_repr_for_field(const Call &call, Arg<param::kFieldValue> field_value) {
    // isinstance with the builtin types, each name read as the interpreter reads it.
    auto is = [&](const native::Name &type) { return py::isinstance(field_value, call.global(type)); };
    if (is(kBool)) return py::str(kBlankBool);
    if (is(kInt)) return py::str(kBlankInt);
    if (is(kFloat)) return py::str(kBlankFloat);
    if (is(kStr)) return py::str(kBlankStr);
    if (is(kList)) {
        py::list blanks;
        for (py::handle item : field_value) blanks.append(native::call(call.global(kGetBlankReprForField), {item}));
        return std::move(blanks);
    }
    if (is(kDict)) {
        py::dict blanks;
        for (py::handle item : native::call_method(field_value, kItems)) {
            auto [key, value] = native::unpack_pair(item);
            blanks[key] = native::call(call.global(kGetBlankReprForField), {value});
        }
        return std::move(blanks);
    }
    return native::borrow(field_value);
}

void define_text_functions(py::module_ module) {
    py::dict g = module.attr("__dict__");
    py::object str = native::builtin(kStr), integer = native::builtin(kInt);
    native::define(module, native::declare<convert_text_to_comment>(
                               "convert_text_to_comment", kConvertTextToCommentDoc, {},
                               native::parameter<param::kCommentText>().annotated(str),
                               native::parameter<param::kIndent>().annotated(integer),
                               native::parameter<param::kIndentLevel>().annotated(integer).defaults_to(py::int_(0))));
    native::define(module, native::declare<remove_intent_of_text>("remove_intent_of_text", kRemoveIntentOfTextDoc, str,
                                                                  native::parameter<param::kText>().annotated(str)));
    // The parameter's annotation is the module's Any as it stands now.
    native::define(module, native::declare<get_blank_repr_for_field>(
                               "get_blank_repr_for_field", nullptr, {},
                               native::parameter<param::kFieldValue>().annotated(g[kAny])));
}

// ---- YamlResponse ----

py::object make_yaml_response(py::handle globals) {
    py::dict g = py::reinterpret_borrow<py::dict>(globals);
    return native::make_class(globals, "YamlResponse", py::make_tuple(g[kBaseModel]), [&](native::ClassNamespace &ns) {
        py::dict annotations;
        annotations["data"] = native::builtin(kDict);
        annotations["yaml"] = native::builtin(kStr);
        ns.set("__annotations__", annotations);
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
    py::object globals = module.attr("__dict__");
    module.attr("ValidationResult") = make_validation_result(globals);
    define_text_functions(module);
    module.attr("YamlResponse") = make_yaml_response(globals);
}

}  // namespace tarnwick
