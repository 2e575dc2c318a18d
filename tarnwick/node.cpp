// tarnwick.node: the node base class ConfigNode, its metadata, YAML and validation
// members, and the built-in page text.
//
// The module body binds its imports in order, reads the page, then creates ConfigNode
// from one table of members in namespace order.  Bodies of the mock members live in
// node_mock.cpp and the router in node_router.cpp; this file lays out the namespace.
#include "node.hpp"

#include "native/native.hpp"
#include "submodules.hpp"

namespace tarnwick::node {
namespace {

using native::Call;
using native::Param;

// ---- docstrings ----

constexpr const char *kGetTitleDoc = "Get the title of the class from the model_config attribute.";
constexpr const char *kDocDoc = "alias of get_doc()";
constexpr const char *kTitleDoc = "alias of get_title()";

constexpr const char *kModelValidateYamlDoc = R"(
        Validate a pydantic model instance from a yaml file.

        Args:
        - yaml_path: The path of the yaml file to validate.
        - encoding: The encoding of the yaml file.
        - strict: Whether to raise an exception on invalid fields.
        - context: Additional context to pass to the validator.

        Raises:
        - YAMLError: If the yaml file could not be parsed.
        - ValidationError: If the object could not be validated.

        Returns:
        - The validated model instance.
        )";

constexpr const char *kMockDoc = "Mock a model instance.";
constexpr const char *kMockWithDefaultDoc =
    "Mock a model instance, fill the fields with default values if they really have.";

constexpr const char *kMockWithBlankDoc = R"(
        Mock a model instance,
        if fields have default values, fill in with default values,
        or fill in a string to represent blank.

        WARNING:
            THIS RESULT IS NOT A VALID MODEL INSTANCE!
            ONLY USE IT FOR DUMPING DATA!
        )";

constexpr const char *kMockCliDoc = "Mock a model instance, when a field is Union type, let user select in cli.";

constexpr const char *kModelDumpYamlDoc = R"(
        Dump the model instance to yaml.

        Args:
        - comment: Whether to add comments to the yaml output.
        - indent: Indentation to use in the yaml output. If None is passed, the output will be compact.
        - include: A list of fields to include in the output.
        - exclude: A list of fields to exclude from the output.
        - by_alias: Whether to use the field's alias in the dictionary key if defined.
        - exclude_unset: Whether to exclude fields that are unset or None from the output.
        - exclude_defaults: Whether to exclude fields that are set to their default value from the output.
        - exclude_none: Whether to exclude fields that have a value of `None` from the output.
        - round_trip: Whether to enable serialization and deserialization round-trip support.
        - warnings: Whether to log warnings when invalid fields are encountered.

        Returns:
        - A yaml string representation of the model.
        )";

constexpr const char *kModelDumpMockYamlDoc = R"(
        Mock a model instance and dump it to yaml.

        Args:
        - comment: Whether to add comments to the yaml output.
        - indent: Indentation to use in the yaml output. If None is passed, the output will be compact.
        - by_alias: Whether to use the field's alias in the dictionary key if defined.
        - exclude_unset: Whether to exclude fields that are unset or None from the output.
        - exclude_defaults: Whether to exclude fields that are set to their default value from the output.
        - exclude_none: Whether to exclude fields that have a value of `None` from the output.
        - round_trip: Whether to enable serialization and deserialization round-trip support.
        - warnings: Whether to log warnings when invalid fields are encountered.

        Returns:
        - A yaml string representation of the model.
        )";

constexpr const char *kAddCommentInYamlDoc = R"(
        Add comments to a YAML string based on the fields of the ConfigNode.

        This method modifies the input YAML text by adding comments for each field of the ConfigNode.
        If a field value is itself a ConfigNode, it is processed recursively. The position of the comment
        in the YAML text is determined by the path to the field in the ConfigNode hierarchy, also known
        as traces. Each field's docstring is used as the content of the comment.

        Args:
        - yaml_text (str): The YAML text to which comments are to be added.
        - intent (int): The number of spaces to use for indentation in the comments.
        - base_traces (List[str], optional): List of field names that form the path to the current
        - ConfigNode from the root. Defaults to None, which corresponds to the root of the ConfigNode.

        Returns:
        - str: The modified YAML text with added comments.
        )";

constexpr const char *kGetValidateResultDoc = R"(
        Validate the data and return the result.

        Args:
        - data: The json data to be validated.

        Returns:
        - The validation result.
        )";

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

constexpr const char *kVerifyConstraintsDoc = R"(
        验证约束条件。如需定义，请覆写该方法；
        本方法会在实例化时自动调用；若验证不通过，请抛出异常；
        如果需要表示跨节点的约束条件，请在其最近的共同父节点中定义。
        )";

constexpr const char *kEditDataDictDoc = R"(
        输入一个`data_dict`，调用该方法后，会向输入的 `data_dict`里添加元素
        若有需要，请覆写该方法。
        )";

constexpr const char *kGetDataDictDoc = R"(
        输入一个 `data_dict`，
        调用该方法后，会调用所有子节点的 `edit_data_dict` 方法向 `data_dict` 里添加元素
        )";

// ---- metadata, constraint hook and data dictionary ----

// Names these members look up on every call (on every validated node, for the hook).
const native::Name kModelConfig{"model_config"}, kGet{"get"}, kTitleKey{"title"}, kDunderName{"__name__"};
const native::Name kDunderDoc{"__doc__"}, kGetTitle{"get_title"}, kGetDoc{"get_doc"}, kStrip{"strip"};
const native::Name kVerifyConstraints{"verify_constraints"}, kEditDataDict{"edit_data_dict"};
const native::Name kModelFields{"model_fields"}, kItems{"items"}, kGetDataDict{"get_data_dict"};
const native::Name kLineFeed{"\n"};

py::object get_title(const Call &call) {
    py::handle cls = call[0];
    py::object config = cls.attr(kModelConfig);
    py::object name = cls.attr(kDunderName);
    py::object title = native::call_method(config, kGet, kTitleKey, name);
    return py::bool_(title) ? title : py::str("");
}

py::object get_doc(const Call &call) {
    py::object doc = call[0].attr(kDunderDoc);
    return py::bool_(doc) ? doc : py::str("");
}

py::object get_comment(const Call &call) {
    py::handle cls = call[0];
    py::object text = native::call_method(cls, kGetTitle) + kLineFeed.get();
    text = text + native::call_method(cls, kGetDoc);
    return native::call_method(text, kStrip);
}

py::object doc(const Call &call) { return native::call_method(call[0], kGetDoc); }

py::object title(const Call &call) { return native::call_method(call[0], kGetTitle); }

py::object empty_hook(const Call &) { return py::none(); }

py::object node_validator(const Call &call) {
    py::handle self = call[0];
    // A constraint that rejects the node is an ordinary outcome of validation: its
    // exception is handed on as it is, without a C++ throw.
    if (!native::call_method_or_null(self, kVerifyConstraints)) return {};
    return py::reinterpret_borrow<py::object>(self);
}

py::object get_data_dict(const Call &call) {
    py::handle self = call[0];
    py::object data_dict = call[1].is_none() ? py::object(py::dict()) : py::reinterpret_borrow<py::object>(call[1]);
    native::call_method(self, kEditDataDict, data_dict);
    // The field table is read through the class: reading it through an instance is
    // deprecated by pydantic and gives the same table.
    py::object fields = py::type::handle_of(self).attr(kModelFields);
    for (py::handle item : native::call_method(fields, kItems)) {
        py::object name = native::subscript(item, 0);
        py::object value = py::getattr(self, name);
        // The module's ConfigNode as it is when this field is looked at.
        if (py::isinstance(value, call.global("ConfigNode"))) native::call_method(value, kGetDataDict, data_dict);
    }
    return data_dict;
}

// ---- the class namespace ----

// Annotation helpers: `generic[args]`, as an annotation expression evaluates.
py::object subscript(py::handle generic, py::handle args) { return generic[args]; }

py::object make_config_node(py::module_ module) {
    py::dict g = module.attr("__dict__");
    py::module_ builtins = py::module_::import("builtins");
    py::object str = builtins.attr("str"), boolean = builtins.attr("bool"), integer = builtins.attr("int");
    py::object dict = builtins.attr("dict"), type = builtins.attr("type"), none = py::none();
    py::object classmethod = builtins.attr("classmethod"), property = builtins.attr("property");
    py::str forward("ConfigNode");
    py::object list_of_str = subscript(g["List"], str);

    auto fn = [&](native::Spec spec) { return native::make_function(spec, g); };
    auto cm = [&](native::Spec spec) { return classmethod(fn(std::move(spec))); };
    auto kwonly = [](const char *name, py::object annotation, py::object value) {
        return Param(name).keyword_only().annotated(std::move(annotation)).defaults_to(std::move(value));
    };
    auto dump_options = [&](bool with_filters, bool comment_default) {
        std::vector<Param> params{Param("self")};
        params.push_back(kwonly("comment", boolean, py::bool_(comment_default)));
        params.push_back(kwonly("indent", integer, py::int_(2)));
        if (with_filters) {
            params.push_back(kwonly("include", list_of_str, none));
            params.push_back(kwonly("exclude", list_of_str, none));
        }
        for (const char *name : {"by_alias", "exclude_unset", "exclude_defaults", "exclude_none", "round_trip"})
            params.push_back(kwonly(name, boolean, py::bool_(false)));
        params.push_back(kwonly("warnings", boolean, py::bool_(true)));
        return params;
    };
    std::vector<Param> mock_yaml_params = dump_options(false, true);
    mock_yaml_params[0] = Param("cls");

    py::tuple bases = py::make_tuple(g["BaseModel"]);
    return native::make_class("ConfigNode", bases, [&](py::object ns) {
        ns["__module__"] = module.attr("__name__");
        ns["__qualname__"] = "ConfigNode";
        ns["__doc__"] = "";
        ns["get_title"] = cm({"get_title", "ConfigNode.get_title", {Param("cls")}, str, kGetTitleDoc, get_title});
        ns["get_doc"] = cm({"get_doc", "ConfigNode.get_doc", {Param("cls")}, str, nullptr, get_doc});
        ns["get_comment"] = cm({"get_comment", "ConfigNode.get_comment", {Param("cls")}, str, nullptr, get_comment});
        ns["doc"] = property(fn({"doc", "ConfigNode.doc", {Param("self")}, {}, kDocDoc, doc}));
        ns["title"] = property(fn({"title", "ConfigNode.title", {Param("self")}, {}, kTitleDoc, title}));
        ns["model_validate_yaml"] = cm({"model_validate_yaml",
                                        "ConfigNode.model_validate_yaml",
                                        {Param("cls").annotated(subscript(type, forward)),
                                         Param("yaml_path").annotated(subscript(g["Union"], py::make_tuple(g["Path"], str))),
                                         kwonly("encoding", str, py::str("utf-8")),
                                         kwonly("strict", boolean, none),
                                         kwonly("context", subscript(dict, py::make_tuple(str, g["Any"])), none)},
                                        forward,
                                        kModelValidateYamlDoc,
                                        model_validate_yaml});
        ns["mock"] = cm({"mock", "ConfigNode.mock", {Param("cls")}, forward, kMockDoc, mock});
        ns["mock_with_default"] = cm({"mock_with_default", "ConfigNode.mock_with_default", {Param("cls")}, forward,
                                      kMockWithDefaultDoc, mock_with_default});
        ns["mock_with_blank"] = cm({"mock_with_blank", "ConfigNode.mock_with_blank", {Param("cls")}, forward,
                                    kMockWithBlankDoc, mock_with_blank});
        ns["mock_cli"] = cm({"mock_cli", "ConfigNode.mock_cli", {Param("cls")}, forward, kMockCliDoc, mock_cli});
        ns["model_dump_yaml"] = fn({"model_dump_yaml", "ConfigNode.model_dump_yaml", dump_options(true, false), str,
                                    kModelDumpYamlDoc, model_dump_yaml});
        ns["model_dump_mock_yaml"] = cm({"model_dump_mock_yaml", "ConfigNode.model_dump_mock_yaml", mock_yaml_params,
                                         str, kModelDumpMockYamlDoc, model_dump_mock_yaml});
        ns["_add_comment_in_yaml"] = fn({"_add_comment_in_yaml",
                                         "ConfigNode._add_comment_in_yaml",
                                         {Param("self"), Param("yaml_text").annotated(str),
                                          Param("intent").annotated(integer),
                                          Param("base_traces").annotated(list_of_str).defaults_to(none)},
                                         str,
                                         kAddCommentInYamlDoc,
                                         add_comment_in_yaml});
        ns["get_validate_result"] = cm({"get_validate_result", "ConfigNode.get_validate_result",
                                        {Param("cls"), Param("data").annotated(dict)}, g["ValidationResult"],
                                        kGetValidateResultDoc, get_validate_result});
        ns["get_api_router"] = cm({"get_api_router",
                                   "ConfigNode.get_api_router",
                                   {Param("cls"), Param("prefix").annotated(str).defaults_to(py::str("")),
                                    Param("html").annotated(str).defaults_to(py::str(""))},
                                   g["fastapi"].attr("APIRouter"),
                                   kGetApiRouterDoc,
                                   get_api_router});
        ns["verify_constraints"] = fn({"verify_constraints", "ConfigNode.verify_constraints", {Param("self")}, none,
                                       kVerifyConstraintsDoc, empty_hook});
        ns["_node_validator"] = g["model_validator"](py::arg("mode") = "after")(
            fn({"_node_validator", "ConfigNode._node_validator", {Param("self")}, {}, nullptr, node_validator}));
        ns["edit_data_dict"] = fn({"edit_data_dict", "ConfigNode.edit_data_dict",
                                   {Param("self"), Param("data_dict").annotated(dict)}, none, kEditDataDictDoc,
                                   empty_hook});
        ns["get_data_dict"] = fn({"get_data_dict", "ConfigNode.get_data_dict",
                                  {Param("self"), Param("init_data_dict").annotated(dict).defaults_to(none)}, dict,
                                  kGetDataDictDoc, get_data_dict});
    });
}

}  // namespace
}  // namespace tarnwick::node

namespace tarnwick {

void node_body(py::module_ module) {
    auto import = [](const char *name) { return py::module_::import(name); };

    // Libraries, in order.
    module.attr("json") = import("json");
    module.attr("re") = import("re");
    module.attr("Path") = import("pathlib").attr("Path");
    py::module_ typing = import("typing");
    module.attr("Any") = typing.attr("Any");
    module.attr("Union") = typing.attr("Union");
    module.attr("List") = typing.attr("List");
    module.attr("fastapi") = import("fastapi");
    module.attr("yaml") = import("yaml");
    module.attr("logger") = import("loguru").attr("logger");
    import("pydantic");
    module.attr("BaseModel") = import("pydantic.main").attr("BaseModel");
    module.attr("ValidationError") = import("pydantic_core").attr("ValidationError");
    module.attr("model_validator") = import("pydantic.functional_validators").attr("model_validator");
    module.attr("ModelFactory") = import("polyfactory.factories.pydantic_factory").attr("ModelFactory");
    module.attr("PydanticUndefinedType") = import("pydantic_core").attr("PydanticUndefinedType");

    // The package (still being initialised, its search path already set), then siblings.
    module.attr("tarnwick") = import("tarnwick");
    module.attr("UserSelect") = native::import_submodule("tarnwick.cli").attr("UserSelect");
    py::module_ utils = native::import_submodule("tarnwick.utils");
    for (const char *name : {"convert_text_to_comment", "ValidationResult", "get_blank_repr_for_field", "YamlResponse"})
        module.attr(name) = utils.attr(name);

    // The built-in page, beside the extension module file.
    py::object page_dir = module.attr("Path")(module.attr("tarnwick").attr("__path__")[py::int_(0)]).attr("resolve")();
    py::object page = page_dir / py::str("static") / py::str("index.html");
    module.attr("ui_html") = page.attr("read_text")(py::arg("encoding") = "utf-8");

    module.attr("ConfigNode") = node::make_config_node(module);
}

}  // namespace tarnwick

// ---- YAML loading, validation results, commented YAML output ----
//
// Loading parses inside the file's context manager and replaces a parse failure by the
// YAML library's error.  The commented dump writes the data with the YAML library, puts
// the root's docstring on top, doubles the line feeds and lets the walk insert each
// nested node's comment block directly above the key line of its own field path; with
// comments on, every scalar stays on one line, so blocks and doubled line feeds can only
// ever fall between the lines of the data and never change a value.

#include "yaml_comments.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

namespace tarnwick::node {
namespace {

constexpr const char *kYamlFileText = "Yaml file ";
constexpr const char *kFailedToLoadText = " failed to load: ";
constexpr const char *kStrTag = "tag:yaml.org,2002:str";
constexpr const char *kRunsOfLineFeeds = "\\n\\n\\n+";
constexpr const char *kSingleLineDumperName = "SingleLineSafeDumper";

py::object borrow(py::handle value) { return py::reinterpret_borrow<py::object>(value); }
bool truthy(py::handle value) { return py::bool_(borrow(value)); }

// The names and keywords the walk uses for every field, made once.
const native::Name kRootModel{"__pydantic_root_model__"}, kAddCommentInYaml{"_add_comment_in_yaml"};
const native::Name kGetComment{"get_comment"}, kAnnotation{"annotation"}, kOrigin{"__origin__"};
const native::Name kDiscriminator{"discriminator"};
const native::Keywords kWalkKeywords{"yaml_text", "intent", "base_traces"};
const native::Keywords kCommentKeywords{"comment_text", "indent", "indent_level"};

// ---- model_validate_yaml ----

// `with file: data = yaml.safe_load(file)`, a parse failure of the Exception family
// raised again as the YAML library's error.  The file is closed however the block ends.
py::object load_yaml_file(const native::Call &call, py::handle file, py::handle yaml_path) {
    py::object manager_type = py::type::of(file);
    py::object enter = manager_type.attr("__enter__");
    py::object exit = manager_type.attr("__exit__");
    py::object opened = enter(file);
    py::object data;
    try {
        try {
            data = call.global("yaml").attr("safe_load")(opened);
        } catch (py::error_already_set &e) {
            if (!e.matches(call.global("Exception"))) throw;
            native::while_handling(e, [&] {
                py::object yaml_error = call.global("yaml").attr("YAMLError");
                py::str message = py::str(kYamlFileText) + native::formatted(yaml_path) + py::str(kFailedToLoadText) +
                                  native::formatted(e.value());
                native::raise(yaml_error(message));
            });
        }
    } catch (py::error_already_set &e) {
        // A file's __exit__ closes it and never swallows the exception; as in a with
        // statement, it runs while the exception is being handled.
        native::while_handling(e, [&] { exit(file, e.type(), e.value(), e.trace() ? e.trace() : py::none()); });
        throw;
    }
    exit(file, py::none(), py::none(), py::none());
    return data;
}

// ---- get_validate_result ----

// Whether the JSON writer takes `value` as a scalar: null, a boolean, a number or a text
// (it tests the types as these checks do, subclasses included).
bool json_scalar(py::handle value) {
    return value.is_none() || py::isinstance<py::bool_>(value) || py::isinstance<py::int_>(value) ||
           py::isinstance<py::float_>(value) || py::isinstance<py::str>(value);
}

// Whether UTF-8 can encode the text `text`: it holds no lone surrogate, which a JSON body
// may spell as "\ud800" and the JSON reader then hands on as it is.
bool encodable(py::handle text) {
    return native::visit_text(text, [](const auto *units, py::ssize_t length) {
        if constexpr (sizeof(*units) == 1) return true;  // a text of one-byte code points
        return std::none_of(units, units + length, [](std::uint32_t ch) { return ch >= 0xD800 && ch <= 0xDFFF; });
    });
}

// `text` with each character that UTF-8 cannot encode written as its \uXXXX escape,
// as the JSON body spelled it.
py::object escaped(py::handle text) {
    return text.attr("encode")("utf-8", "backslashreplace").attr("decode")("utf-8");
}

// Which objects a walk takes as they are besides containers and JSON scalars: none (a
// record's "ctx", whose other objects the library's JSON form shows as texts), or all
// (any other member of a record, and answers: pydantic writes dates, sets and the like
// itself).
enum class Leaves { Json, Any };

// A walk over a value as pydantic's JSON writer would write it, nested containers at
// most `room` deep (the value itself counted).  It recurses once per level of nesting,
// so never more than `room` times, and keeps the containers it is inside of, so that a
// container holding itself is seen at once.
class JsonWalk {
public:
    explicit JsonWalk(Leaves leaves) : leaves_(leaves) {}

    // What keeps the writer from writing `value` as it is.
    JsonFault fault(py::handle value, int room) {
        if (py::isinstance<py::str>(value)) return encodable(value) ? JsonFault::None : JsonFault::Text;
        if (json_scalar(value)) return JsonFault::None;
        bool mapping = py::isinstance<py::dict>(value);
        if (!mapping && !sequence(value)) return leaves_ == Leaves::Any ? JsonFault::None : JsonFault::Leaf;
        if (room == 0 || inside(value)) return JsonFault::Nesting;
        Entered entered(path_, value);
        if (mapping) {
            for (auto item : py::reinterpret_borrow<py::dict>(value)) {
                JsonFault found = key_fault(item.first);
                if (found == JsonFault::None) found = fault(item.second, room - 1);
                if (found != JsonFault::None) return found;
            }
            return JsonFault::None;
        }
        JsonFault found = JsonFault::None;
        for_each_item(value, [&](py::handle item) {
            found = fault(item, room - 1);
            return found == JsonFault::None;
        });
        return found;
    }

    // A copy of `value` that the writer can write: texts escaped, a container nested
    // deeper than `room` or inside itself replaced by "..." (the mark the library's JSON
    // form writes there), and, for a context, any other object replaced by its text.
    py::object copy(py::handle value, int room) {
        if (py::isinstance<py::str>(value)) return encodable(value) ? borrow(value) : escaped(value);
        if (json_scalar(value)) return borrow(value);
        bool mapping = py::isinstance<py::dict>(value);
        if (!mapping && !sequence(value)) return leaves_ == Leaves::Any ? borrow(value) : copy(py::str(value), room);
        if (room == 0 || inside(value)) return py::str(kCutMark);
        Entered entered(path_, value);
        if (mapping) {
            py::dict copied;
            for (auto item : py::reinterpret_borrow<py::dict>(value))
                copied[writable_key(item.first)] = copy(item.second, room - 1);
            return std::move(copied);
        }
        py::list copied;
        for_each_item(value, [&](py::handle item) {
            copied.append(copy(item, room - 1));
            return true;
        });
        if (py::isinstance<py::tuple>(value)) return py::tuple(copied);
        return std::move(copied);
    }

    // `key` as the writer can write it: itself, or its text made writable.
    py::object writable_key(py::handle key) {
        if (key_fault(key) == JsonFault::None) return borrow(key);
        return copy(py::isinstance<py::str>(key) ? borrow(key) : py::str(key), 0);
    }

private:
    static constexpr const char *kCutMark = "...";

    // The containers the writer walks into: arrays and objects, and, when it takes other
    // objects too, sets (written as arrays).
    bool sequence(py::handle value) const {
        if (py::isinstance<py::list>(value) || py::isinstance<py::tuple>(value)) return true;
        return leaves_ == Leaves::Any && (py::isinstance<py::set>(value) || py::isinstance<py::frozenset>(value));
    }

    // Calls `visit(item)` for each item of the sequence `value` until it returns false;
    // lists and tuples are read in place, as the interpreter's own loops read them.
    template <typename Visit>
    static void for_each_item(py::handle value, Visit &&visit) {
        if (py::isinstance<py::list>(value)) {
            for (py::handle item : py::reinterpret_borrow<py::list>(value))
                if (!visit(item)) return;
        } else if (py::isinstance<py::tuple>(value)) {
            for (py::handle item : py::reinterpret_borrow<py::tuple>(value))
                if (!visit(item)) return;
        } else {
            for (py::handle item : value)
                if (!visit(item)) return;
        }
    }

    // A key is written as a text: a scalar, or any object when the writer takes them.
    JsonFault key_fault(py::handle key) const {
        if (py::isinstance<py::str>(key)) return encodable(key) ? JsonFault::None : JsonFault::Text;
        return json_scalar(key) || leaves_ == Leaves::Any ? JsonFault::None : JsonFault::Leaf;
    }

    bool inside(py::handle container) const {
        return std::find(path_.begin(), path_.end(), container) != path_.end();
    }

    // The container being walked, on the path while the walk is inside it.
    struct Entered {
        Entered(std::vector<py::handle> &path, py::handle container) : path_(path) { path_.push_back(container); }
        ~Entered() { path_.pop_back(); }
        std::vector<py::handle> &path_;
    };

    Leaves leaves_;
    std::vector<py::handle> path_;
};

// ValidationResult's `detail` is a model field: its records stand one container deep in
// it, their members two, and the values of a record's "ctx" three.
constexpr int kMemberRoom = kJsonNesting - 2;
constexpr int kContextRoom = kJsonNesting - 3;

// The library's JSON form of the error's records (`json.loads(error.json())`), made
// when a value first needs it.  The library cannot write an error holding a text that
// UTF-8 cannot encode (it raises ValueError); the form is then null.
class JsonForm {
public:
    JsonForm(const native::Call &call, py::handle error) : call_(call), error_(error) {}

    // Member `key` of record `index`, or of its "ctx" when `context_key` is given; null
    // when the form could not be made or lacks it.
    py::object member(size_t index, py::handle key, py::handle context_key = {}) {
        if (!made_) make();
        if (!records_ || !py::isinstance<py::list>(records_) || index >= py::len(records_)) return {};
        py::object found = lookup(records_[py::int_(index)], key);
        if (found && context_key) found = lookup(found, context_key);
        return found;
    }

private:
    void make() {
        made_ = true;
        try {
            records_ = call_.global("json").attr("loads")(error_.attr("json")());
        } catch (py::error_already_set &e) {
            if (!e.matches(call_.global("ValueError"))) throw;
        }
    }

    static py::object lookup(py::handle mapping, py::handle key) {
        if (!py::isinstance<py::dict>(mapping) || !mapping.contains(key)) return {};
        return mapping[key];
    }

    const native::Call &call_;
    py::handle error_;
    bool made_ = false;
    py::object records_;
};

// What a record shows for `value`, which the writer cannot write as it is: the library's
// JSON form of it when the writer can write that (an exception object becomes the text
// the form shows, a container inside itself "..."), otherwise a copy of the form, or of
// the value when the library could not write the error, made writable.
py::object writable_value(JsonWalk &walk, int room, py::handle value, py::object shown) {
    if (shown && walk.fault(shown, room) == JsonFault::None) return shown;
    return walk.copy(shown ? shown : value, room);
}

// The records of `errors()`, each as the library makes it where pydantic's JSON writer
// can write it, so that the result can always be sent.  A value under "ctx" that JSON
// cannot represent (the exception a constraint hook raised, say), and any member that
// the writer would refuse (a text UTF-8 cannot encode, nesting deeper than it writes, a
// container inside itself), is replaced by `writable_value`.
py::object reportable_errors(const native::Call &call, py::handle error) {
    py::list records = error.attr("errors")();
    JsonForm json_form(call, error);
    JsonWalk context_walk(Leaves::Json), member_walk(Leaves::Any);
    py::handle checked_input;  // the records of one error often share one input object
    static const native::Name kCtx{"ctx"}, kInput{"input"};
    for (size_t i = 0; i < records.size(); i++) {
        py::handle record = records[i];
        if (!py::isinstance<py::dict>(record)) continue;
        // Only values are replaced, so the record's size stays and walking it stays sound.
        for (auto member : py::reinterpret_borrow<py::dict>(record)) {
            py::handle key = member.first, value = member.second;
            if (key.equal(kCtx.get()) && py::isinstance<py::dict>(value)) {
                py::dict shown;
                bool replaced = false;
                for (auto item : py::reinterpret_borrow<py::dict>(value)) {
                    py::object shown_key = context_walk.writable_key(item.first);
                    if (context_walk.fault(item.second, kContextRoom) == JsonFault::None) {
                        shown[shown_key] = item.second;
                        replaced = replaced || !shown_key.is(item.first);
                        continue;
                    }
                    shown[shown_key] = writable_value(context_walk, kContextRoom, item.second,
                                                      json_form.member(i, key, item.first));
                    replaced = true;
                }
                if (replaced) record[key] = shown;
                continue;
            }
            bool input = key.equal(kInput.get());
            if (input && value.is(checked_input)) continue;
            if (member_walk.fault(value, kMemberRoom) == JsonFault::None) {
                if (input) checked_input = value;
                continue;
            }
            record[key] = writable_value(member_walk, kMemberRoom, value, json_form.member(i, key));
        }
    }
    return std::move(records);
}

// ---- the single-line YAML writer used with comments on ----

// Whether the YAML library counts a line break in `text`.
bool has_line_break(py::handle text) {
    return native::visit_text(text, [](const auto *units, py::ssize_t length) {
        return std::any_of(units, units + length, [](std::uint32_t ch) {
            return ch == '\n' || ch == 0x85 || ch == 0x2028 || ch == 0x2029;
        });
    });
}

// Representer of texts: a text holding a line break is written double-quoted, its
// breaks as escapes; every other text as the safe representer writes it.
py::object represent_single_line_str(const native::Call &call) {
    static py::handle represent_scalar = py::str("represent_scalar").release();
    static py::handle tag = py::str(kStrTag).release();
    static py::handle double_quoted = py::str("\"").release();
    py::handle dumper = call[0], data = call[1];
    py::handle style = has_line_break(data) ? double_quoted : py::none();
    return dumper.attr(represent_scalar)(tag, data, style);
}

// The safe dumper with that representer, made once for each SafeDumper class of the
// YAML module (so an application that replaces yaml.SafeDumper gets its own).
py::object single_line_dumper(const native::Call &call) {
    static py::object *made_for = new py::object();
    static py::object *dumper = new py::object();
    py::object safe_dumper = call.global("yaml").attr("SafeDumper");
    if (made_for->is(safe_dumper)) return *dumper;
    py::object globals = call.function().attr("__globals__");
    py::object representer = native::make_function(
        {"represent_str", "SingleLineSafeDumper.represent_str", {Param("dumper"), Param("data")}, {}, nullptr,
         represent_single_line_str},
        globals);
    py::object made = native::make_class(kSingleLineDumperName, py::make_tuple(safe_dumper), [&](py::object ns) {
        ns["__module__"] = globals["__name__"];
        ns["__qualname__"] = kSingleLineDumperName;
    });
    made.attr("add_representer")(py::type::of(py::str("")), representer);
    *made_for = safe_dumper;
    *dumper = made;
    return made;
}

// ---- what the walk needs to know of the dump it serves ----

// While model_dump_yaml runs its walk: whether the keys were written by alias, and the
// written keys of the path handed to an override of the walk, so that the override's call
// of the walk places its blocks by the keys as written too.
struct DumpKeys {
    bool by_alias = false;
    py::handle handed_path;  // the names handed to the override being called, if any
    py::list handed_keys;    // their keys as written
};

thread_local DumpKeys *current_dump = nullptr;

class DumpScope {
public:
    explicit DumpScope(bool by_alias) : previous_(current_dump) {
        keys_.by_alias = by_alias;
        current_dump = &keys_;
    }
    ~DumpScope() { current_dump = previous_; }
    DumpScope(const DumpScope &) = delete;
    DumpScope &operator=(const DumpScope &) = delete;

private:
    DumpKeys keys_;
    DumpKeys *previous_;
};

// Marks the path handed to an override of the walk for as long as the override runs.
class HandedPath {
public:
    HandedPath(py::handle path, py::list keys) : dump_(current_dump) {
        if (dump_ == nullptr) return;
        previous_path_ = dump_->handed_path;
        previous_keys_ = dump_->handed_keys;
        dump_->handed_path = path;
        dump_->handed_keys = std::move(keys);
    }
    ~HandedPath() {
        if (dump_ == nullptr) return;
        dump_->handed_path = previous_path_;
        dump_->handed_keys = previous_keys_;
    }
    HandedPath(const HandedPath &) = delete;
    HandedPath &operator=(const HandedPath &) = delete;

private:
    DumpKeys *dump_;
    py::handle previous_path_;
    py::list previous_keys_;
};

const native::Name kSerializationAlias{"serialization_alias"}, kGetItem{"get"};

// The key under which the JSON output wrote the field: its serialization alias when the
// dump was by alias and the field has one, else its name.
py::object written_key(py::handle field_name, py::handle field_info) {
    if (current_dump != nullptr && current_dump->by_alias) {
        py::object alias = py::getattr(field_info, kSerializationAlias);
        if (py::isinstance<py::str>(alias)) return alias;
    }
    return borrow(field_name);
}

// ---- model_dump_yaml ----

// The indentation the YAML library really uses for `indent`: its emitter takes an indent
// only when `indent and 1 < indent < 10`, and nests by 2 otherwise.
py::object indentation_used(py::handle indent) {
    if (truthy(indent) && py::int_(1) < indent && indent < py::int_(10)) return borrow(indent);
    return py::int_(2);
}

bool non_finite(py::handle value) {
    return py::isinstance<py::float_>(value) && !std::isfinite(value.cast<double>());
}

// The JSON output writes infinite and NaN floats as null.  Where the data read back holds
// a null at which the dump in JSON mode (the same options) holds such a float, the float
// is put back, so the YAML library writes .inf, -.inf or .nan; every other value stays.
py::object with_non_finite_floats(const native::Call &call, py::handle json_text, py::object data) {
    static const native::Name kNull{"null"}, kModelDump{"model_dump"};
    static const native::Keywords kDumpOptions{"mode", "include", "exclude", "by_alias", "exclude_unset",
                                               "exclude_defaults", "exclude_none", "round_trip", "warnings"};
    if (!py::isinstance<py::str>(json_text) || !py::str(borrow(json_text)).attr("__contains__")(kNull.get()).cast<bool>())
        return data;
    py::object python = native::call(py::getattr(call[0], kModelDump),
                                     {py::str("json"), call[3], call[4], call[5], call[6], call[7], call[8], call[9],
                                      py::bool_(false)},
                                     kDumpOptions);
    if (data.is_none()) return non_finite(python) ? python : data;
    // Containers of both, side by side; only where their shapes agree.
    std::vector<std::pair<py::object, py::object>> pending{{data, python}};
    while (!pending.empty()) {
        auto [read, dumped] = std::move(pending.back());
        pending.pop_back();
        if (py::isinstance<py::dict>(read) && py::isinstance<py::dict>(dumped)) {
            py::dict read_dict = py::reinterpret_borrow<py::dict>(read), dumped_dict = py::reinterpret_borrow<py::dict>(dumped);
            for (auto item : read_dict) {
                if (!dumped_dict.contains(item.first)) continue;
                py::object counterpart = dumped_dict[item.first];
                if (item.second.is_none()) {
                    if (non_finite(counterpart)) read_dict[item.first] = counterpart;
                } else {
                    pending.emplace_back(borrow(item.second), counterpart);
                }
            }
        } else if (py::isinstance<py::list>(read) && py::isinstance<py::list>(dumped)) {
            py::list read_list = py::reinterpret_borrow<py::list>(read), dumped_list = py::reinterpret_borrow<py::list>(dumped);
            if (read_list.size() != dumped_list.size()) continue;
            for (size_t i = 0; i < read_list.size(); i++) {
                py::object value = read_list[i], counterpart = dumped_list[i];
                if (value.is_none()) {
                    if (non_finite(counterpart)) read_list[i] = counterpart;
                } else {
                    pending.emplace_back(value, counterpart);
                }
            }
        }
    }
    return data;
}

// The docstring header: each line of the docstring behind "# ", then a line feed.
py::object docstring_header(py::handle doc) {
    py::object lines = py::isinstance<py::str>(doc) ? comments::comment_lines(doc, false)
                                                    : py::object(borrow(doc).attr("split")("\n"));
    py::list marked;
    for (py::handle line : lines) marked.append(py::str("# ") + borrow(line));
    return py::str("\n").attr("join")(marked) + py::str("\n");
}

// ---- the walk ----

// The walk over one node's fields: each nested node's subtree first (by the node's own
// `_add_comment_in_yaml`), then that node's comment block above its key.  `path` holds
// the field names, `keys` the same path as the keys were written.
void comment_fields(const native::Call &call, py::handle self, py::handle intent, py::handle path, py::handle keys,
                    comments::CommentedText &text) {
    native::RecursionGuard guard(" while calling a Python object");
    const bool by_alias = current_dump != nullptr && current_dump->by_alias;
    // The field table is read through the class: reading it through an instance is
    // deprecated by pydantic and gives the same table.
    py::object fields = py::getattr(py::type::of(self), kModelFields);
    py::object node_class = call.global("ConfigNode");
    for (py::handle item : py::getattr(fields, kItems)()) {
        auto [field_name, field_info] = native::unpack_pair(item);
        // A new list of the path, then (for a field of a mapping) a new list of it and the
        // field's name: appending to the first, which nothing else holds, makes the same.
        py::list current_traces = native::new_list(path);
        py::list current_keys = by_alias ? native::new_list(keys) : current_traces;
        if (!truthy(py::getattr(self, kRootModel))) {
            current_traces.append(field_name);
            if (by_alias) current_keys.append(written_key(field_name, field_info));
        }
        py::object field_value = py::getattr(self, field_name);
        py::object comment = py::str("");
        if (py::isinstance(field_value, node_class)) {
            py::object walk = py::getattr(field_value, kAddCommentInYaml);
            if (native::is_bound(walk, call.function())) {
                // The node's walk is this one: it goes on in the same text.
                comment_fields(call, field_value, intent, current_traces, current_keys, text);
            } else {
                HandedPath handed(current_traces, current_keys);
                text.replace(native::call(walk, {text.text(), intent, current_traces}, kWalkKeywords));
            }
            comment = py::getattr(field_value, kGetComment)();
        }
        if (!truthy(comment)) continue;
        py::object origin = native::getattr(py::getattr(field_info, kAnnotation), kOrigin, py::none());
        if (origin.equal(call.global("Union"))) {
            py::object discriminator = py::getattr(field_info, kDiscriminator);
            if (!discriminator.is_none()) {
                // The child holds the earlier lists.
                py::list member_keys = by_alias ? native::new_list(current_keys) : py::list();
                current_traces = native::new_list(current_traces);
                current_traces.append(discriminator);
                if (by_alias) {
                    py::object member_fields = py::getattr(py::type::of(field_value), kModelFields);
                    py::object member_field = native::call_method(member_fields, kGetItem, discriminator, py::none());
                    member_keys.append(member_field.is_none() ? discriminator
                                                              : written_key(discriminator, member_field));
                    current_keys = member_keys;
                } else {
                    current_keys = current_traces;
                }
            }
        }
        py::int_ indent_level(static_cast<py::ssize_t>(current_traces.size()) - 1);
        py::object block = native::call(call.global("convert_text_to_comment"), {comment, intent, indent_level},
                                        kCommentKeywords);
        text.place(current_keys, block);
    }
}

}  // namespace

py::object model_validate_yaml(const native::Call &call) {
    py::handle cls = call[0], yaml_path = call[1];
    py::handle encoding = call[2], strict = call[3], context = call[4];
    py::object file = call.global("open")(yaml_path, "r", py::arg("encoding") = encoding);
    py::object data = load_yaml_file(call, file, yaml_path);
    // Keys may be field names or aliases: the dump writes either, by its `by_alias`.
    return cls.attr("model_validate")(data, py::arg("strict") = strict, py::arg("context") = context,
                                      py::arg("by_alias") = true, py::arg("by_name") = true);
}

py::object model_dump_yaml(const native::Call &call) {
    py::handle self = call[0];
    py::handle comment = call[1], indent = call[2];
    py::object json_text = self.attr("model_dump_json")(
        py::arg("include") = call[3], py::arg("exclude") = call[4], py::arg("by_alias") = call[5],
        py::arg("exclude_unset") = call[6], py::arg("exclude_defaults") = call[7], py::arg("exclude_none") = call[8],
        py::arg("round_trip") = call[9], py::arg("warnings") = call[10]);
    py::object dictionary = call.global("json").attr("loads")(json_text);
    dictionary = with_non_finite_floats(call, json_text, dictionary);
    if (!truthy(comment)) {
        return call.global("yaml").attr("safe_dump")(dictionary, py::arg("indent") = indent,
                                                     py::arg("sort_keys") = false, py::arg("allow_unicode") = true,
                                                     py::arg("default_flow_style") = false);
    }
    // With comments, the same safe dump with every scalar on one line.
    py::object yaml = call.global("yaml");
    py::object text = yaml.attr("dump")(dictionary, py::arg("Dumper") = single_line_dumper(call),
                                        py::arg("indent") = indent, py::arg("width") = py::float_(HUGE_VAL),
                                        py::arg("sort_keys") = false, py::arg("allow_unicode") = true,
                                        py::arg("default_flow_style") = false);
    py::object doc = self.attr("doc");
    if (truthy(doc)) text = docstring_header(doc) + text;
    text = text.attr("replace")("\n", "\n\n");
    {
        // The blocks are indented as the YAML library indented the keys.
        DumpScope dump(truthy(call[5]));
        text = self.attr("_add_comment_in_yaml")(py::arg("yaml_text") = text,
                                                 py::arg("intent") = indentation_used(indent));
    }
    return call.global("re").attr("sub")(kRunsOfLineFeeds, "\n\n", text);
}

py::object add_comment_in_yaml(const native::Call &call) {
    py::handle self = call[0], intent = call[2];
    py::object base_traces = call[3].is_none() ? py::object(py::list()) : borrow(call[3]);
    // Called by an override of the walk with the path it was handed: the keys as written.
    py::object keys = base_traces;
    if (current_dump != nullptr && current_dump->by_alias) {
        keys = current_dump->handed_path.is(base_traces) ? py::object(current_dump->handed_keys) : base_traces;
    }
    comments::CommentedText text(borrow(call[1]));
    comment_fields(call, self, intent, base_traces, keys, text);
    return text.text();
}

JsonFault json_answer_fault(py::handle value) { return JsonWalk(Leaves::Any).fault(value, kJsonNesting); }

py::object get_validate_result(const native::Call &call) {
    py::handle cls = call[0], data = call[1];
    static const native::Name kModelValidate{"model_validate"};
    static const native::Keywords kResult{"result"}, kResultDetail{"result", "detail"};
    // The failing validation is this operation's usual business: its exception is taken
    // as a value rather than thrown through C++.
    py::object raised;
    try {
        if (native::call_method_or_exception(raised, cls, kModelValidate, data))
            return native::call(call.global("ValidationResult"), {py::bool_(true)}, kResult);
    } catch (py::error_already_set &e) {
        if (!e.matches(call.global("ValidationError"))) throw;
        raised = e.value();
    }
    if (!native::exception_matches(raised, call.global("ValidationError"))) native::reraise(raised);
    py::object detail = reportable_errors(call, raised);
    return native::call(call.global("ValidationResult"), {py::bool_(false), detail}, kResultDetail);
}

}  // namespace tarnwick::node
