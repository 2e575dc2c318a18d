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

py::object get_title(const Call &call) {
    py::handle cls = call[0];
    py::object get = cls.attr("model_config").attr("get");
    py::object name = cls.attr("__name__");
    py::object title = get("title", name);
    return py::bool_(title) ? title : py::str("");
}

py::object get_doc(const Call &call) {
    py::object doc = call[0].attr("__doc__");
    return py::bool_(doc) ? doc : py::str("");
}

py::object get_comment(const Call &call) {
    py::handle cls = call[0];
    py::object text = cls.attr("get_title")() + py::str("\n");
    text = text + cls.attr("get_doc")();
    return text.attr("strip")();
}

py::object doc(const Call &call) { return call[0].attr("get_doc")(); }

py::object title(const Call &call) { return call[0].attr("get_title")(); }

py::object empty_hook(const Call &) { return py::none(); }

py::object node_validator(const Call &call) {
    py::handle self = call[0];
    self.attr("verify_constraints")();
    return py::reinterpret_borrow<py::object>(self);
}

py::object get_data_dict(const Call &call) {
    py::handle self = call[0];
    py::object data_dict = call[1].is_none() ? py::object(py::dict()) : py::reinterpret_borrow<py::object>(call[1]);
    self.attr("edit_data_dict")(data_dict);
    // The field table is read through the class: reading it through an instance is
    // deprecated by pydantic and gives the same table.
    py::object fields = py::type::handle_of(self).attr("model_fields");
    py::object node_class = call.global("ConfigNode");
    for (py::handle item : fields.attr("items")()) {
        py::object value = py::getattr(self, item[py::int_(0)]);
        if (py::isinstance(value, node_class)) value.attr("get_data_dict")(data_dict);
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

namespace tarnwick::node {

[[noreturn]] static void yaml_not_built(const char *name) {
    PyErr_Format(PyExc_NotImplementedError, "ConfigNode.%s is not built yet", name);
    throw py::error_already_set();
}

py::object model_validate_yaml(const native::Call &) { yaml_not_built("model_validate_yaml"); }
py::object model_dump_yaml(const native::Call &) { yaml_not_built("model_dump_yaml"); }
py::object add_comment_in_yaml(const native::Call &) { yaml_not_built("_add_comment_in_yaml"); }
py::object get_validate_result(const native::Call &) { yaml_not_built("get_validate_result"); }

}  // namespace tarnwick::node
