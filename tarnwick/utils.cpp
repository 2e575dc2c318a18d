// tarnwick.utils: the result records ValidationResult and YamlResponse, and the text
// functions for comments, de-indentation and blank placeholders.
#include "native/native.hpp"
#include "submodules.hpp"
#include "yaml_comments.hpp"

namespace tarnwick {
namespace {

namespace native = tarnwick::native;
using native::Call;
using native::Param;

constexpr const char *kValidationResultDoc = "The result of validating a model instance.";
constexpr const char *kConvertTextToCommentDoc = "将普通文本转换为 yaml 文件中的注释";
constexpr const char *kRemoveIntentOfTextDoc =
    "Remove the intent of text based on first non-blank character of the first line.";

// Blank placeholders, the fill-in texts of a blank example.
constexpr const char *kBlankBool = "____在此填写`true`或`false`____";
constexpr const char *kBlankInt = "____在此填写整数____";
constexpr const char *kBlankFloat = "____在此填写小数____";
constexpr const char *kBlankStr = "____在此填写字符串____";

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
    py::object base = call.global("super")(defining_class, cls);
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

// ---- text functions ----

py::object borrow(py::handle value) { return py::reinterpret_borrow<py::object>(value); }
bool truthy(py::handle value) { return py::bool_(borrow(value)); }

// convert_text_to_comment(comment_text, indent, indent_level=0): one "# " line per line
// of the stripped text, indented by max(0, indent_level) * indent spaces.
py::object convert_text_to_comment(const Call &call) {
    // Made once: the names and texts this runs for every comment block of a dump.
    static const native::Name strip{"strip"}, split{"split"}, join{"join"};
    static const native::Name space{" "}, marker{"# "}, line_feed{"\n"};
    static const py::handle zero = py::int_(0).release();
    static const native::Keywords positional_only{};
    py::object text = native::call_method(call[0], strip);
    if (!truthy(text)) return py::str("");
    py::object levels = native::call(call.global("max"), {zero, call[2]}, positional_only);
    py::object count = levels * py::reinterpret_borrow<py::object>(call[1]);
    py::object indent_here = count * space.get();
    // One comment line per line of the text, at every line break YAML reads as one, so
    // that nothing of the text can end a comment line early and become data.
    py::object pieces = py::isinstance<py::str>(text)
                            ? py::object(comments::comment_lines(native::call_method(text, strip), true))
                            : native::call_method(native::call_method(text, strip), split, line_feed);
    py::list lines;
    for (py::handle piece : pieces)
        lines.append(indent_here + marker.get() +
                     (py::isinstance<py::str>(text) ? borrow(piece) : native::call_method(piece, strip)));
    return native::call_method(line_feed, join, lines);
}

// remove_intent_of_text(text): drop blank lines, cut from every line as many characters
// as the first one is indented, drop lines left empty, strip the joined result.
py::object remove_intent_of_text(const Call &call) {
    // Made once: the names this looks up for every line of every docstring it is given.
    static const native::Name kSplitlines{"splitlines"}, kStrip{"strip"}, kSearch{"search"}, kStart{"start"};
    static const native::Name kJoin{"join"}, kNonBlank{"\\S"}, kLineFeed{"\n"};
    py::handle text = call[0];
    py::list lines;
    for (py::handle line : native::call_method(text, kSplitlines))
        if (truthy(native::call_method(line, kStrip))) lines.append(line);
    if (py::len(lines) <= 1) return native::call_method(text, kStrip);
    py::object match = native::call_method(call.global("re"), kSearch, kNonBlank, lines[0]);
    py::object blank = native::call_method(match, kStart);
    py::slice after_blank(blank, py::none(), py::none());
    py::list cut;
    for (py::handle line : lines) {
        py::object rest = line[after_blank];
        if (truthy(rest)) cut.append(rest);
    }
    return native::call_method(native::call_method(kLineFeed, kJoin, cut), kStrip);
}

// get_blank_repr_for_field(field_value): the placeholder standing for a value; lists and
// dictionaries are rebuilt through the module's get_blank_repr_for_field, looked up at
// each call, and anything else comes back as it is.
py::object get_blank_repr_for_field(const Call &call) {
    py::handle value = call[0];
    // isinstance with the builtin types, each name read as the interpreter reads it.
    auto is = [&](const char *type) { return py::isinstance(value, call.global(type)); };
    if (is("bool")) return py::str(kBlankBool);
    if (is("int")) return py::str(kBlankInt);
    if (is("float")) return py::str(kBlankFloat);
    if (is("str")) return py::str(kBlankStr);
    if (is("list")) {
        py::list blanks;
        for (py::handle item : value) blanks.append(call.global("get_blank_repr_for_field")(item));
        return blanks;
    }
    if (is("dict")) {
        py::dict blanks;
        for (py::handle item : value.attr("items")()) {
            auto [key, field] = native::unpack_pair(item);
            blanks[key] = call.global("get_blank_repr_for_field")(field);
        }
        return blanks;
    }
    return py::reinterpret_borrow<py::object>(value);
}

void bind_text_functions(py::module_ module) {
    py::dict g = module.attr("__dict__");
    py::module_ builtins = py::module_::import("builtins");
    py::object str = builtins.attr("str"), integer = builtins.attr("int");
    module.attr("convert_text_to_comment") = native::make_function(
        {"convert_text_to_comment",
         "convert_text_to_comment",
         {Param("comment_text").annotated(str), Param("indent").annotated(integer),
          Param("indent_level").annotated(integer).defaults_to(py::int_(0))},
         {},
         kConvertTextToCommentDoc,
         convert_text_to_comment},
        g);
    module.attr("remove_intent_of_text") = native::make_function(
        {"remove_intent_of_text", "remove_intent_of_text", {Param("text").annotated(str)}, str, kRemoveIntentOfTextDoc,
         remove_intent_of_text},
        g);
    // The parameter's annotation is the module's Any as it stands now.
    module.attr("get_blank_repr_for_field") = native::make_function(
        {"get_blank_repr_for_field", "get_blank_repr_for_field", {Param("field_value").annotated(g["Any"])}, {},
         nullptr, get_blank_repr_for_field},
        g);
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
    bind_text_functions(module);
    module.attr("YamlResponse") = make_yaml_response(module);
}

}  // namespace tarnwick
