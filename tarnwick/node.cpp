// tarnwick.node: the node base class ConfigNode and the built-in page text.
//
// The module body binds its imports in order, reads the page, then creates ConfigNode
// from one table of members in namespace order.  This file holds the table and the
// members about the node itself: its metadata, the constraint hook and the data
// dictionary; the other members are declared beside their bodies in node_yaml.cpp,
// node_validation.cpp, node_mock.cpp and node_router.cpp.
#include "node.hpp"

#include "submodules.hpp"

namespace tarnwick::node {
namespace {

using native::Arg;
using native::Call;

// ---- texts ----

constexpr const char *kGetTitleDoc = "Get the title of the class from the model_config attribute.";

constexpr const char *kDocDoc = "alias of get_doc()";

constexpr const char *kTitleDoc = "alias of get_title()";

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

// ---- names ----

}  // namespace

namespace param {
// Sits outside the unnamed namespace so that it extends the header's param: a param nested in the
// unnamed one would hide the header's, and param::kSelf would stop resolving. Named arrays are
// needed because a string literal cannot be a template argument.
constexpr char kDataDict[] = "data_dict", kInitDataDict[] = "init_data_dict";
}  // namespace param

namespace {

const native::Name kModelConfig{"model_config"}, kGet{"get"}, kTitleKey{"title"}, kDunderName{"__name__"};
const native::Name kDunderDoc{"__doc__"}, kGetTitle{"get_title"}, kGetDoc{"get_doc"}, kStrip{"strip"};
const native::Name kVerifyConstraints{"verify_constraints"}, kEditDataDict{"edit_data_dict"};
const native::Name kGetDataDict{"get_data_dict"}, kConfigNode{"ConfigNode"}, kLineFeed{"\n"}, kEmpty{""};

// ---- metadata ----

py::object get_title(const Call &, Arg<param::kCls> cls) {
    // Without a title key in model_config, dict.get falls back to the class name: a class Server
    // gives "Server", or "Web server" if that is its configured title.
    py::object config = py::getattr(cls, kModelConfig);
    py::object title = native::call_method(config, kGet, {kTitleKey, py::getattr(cls, kDunderName)});
    // A title key that is present but None escapes the fallback of dict.get, so it is turned into
    // a str here; get_comment would fail on joining None.
    return native::truthy(title) ? title : py::str("");
}

native::Spec declare_get_title(const Annotations &a) {
    return native::declare<get_title>("ConfigNode.get_title", kGetTitleDoc, a.str, native::parameter<param::kCls>());
}

py::object get_doc(const Call &, Arg<param::kCls> cls) {
    // Python sets __doc__ to None on a class without a docstring, so a subclass does not show its
    // parent's text. None becomes a str because get_comment joins the result to the title.
    py::object doc = py::getattr(cls, kDunderDoc);
    return native::truthy(doc) ? doc : py::str("");
}

native::Spec declare_get_doc(const Annotations &a) {
    return native::declare<get_doc>("ConfigNode.get_doc", nullptr, a.str, native::parameter<param::kCls>());
}

py::object get_comment(const Call &, Arg<param::kCls> cls) {
    // Both parts are looked up on cls, so a node class that overrides get_title or get_doc changes
    // its comment too. For a class without a docstring, strip removes the line feed that would
    // otherwise end the text.
    py::object text = native::call_method(cls, kGetTitle) + kLineFeed.get();
    text = text + native::call_method(cls, kGetDoc);
    return native::call_method(text, kStrip);
}

native::Spec declare_get_comment(const Annotations &a) {
    return native::declare<get_comment>("ConfigNode.get_comment", nullptr, a.str, native::parameter<param::kCls>());
}

py::object doc(const Call &, Arg<param::kSelf> self) { return native::call_method(self, kGetDoc); }

native::Spec declare_doc(const Annotations &) {
    return native::declare<doc>("ConfigNode.doc", kDocDoc, {}, native::parameter<param::kSelf>());
}

py::object title(const Call &, Arg<param::kSelf> self) { return native::call_method(self, kGetTitle); }

native::Spec declare_title(const Annotations &) {
    return native::declare<title>("ConfigNode.title", kTitleDoc, {}, native::parameter<param::kSelf>());
}

// ---- the constraint hook and the data dictionary ----

py::object verify_constraints(const Call &, Arg<param::kSelf>) { return py::none(); }

// The default body accepts every node by doing nothing. An override rejects a node by raising; its
// return value is ignored, so returning False rejects nothing.
native::Spec declare_verify_constraints(const Annotations &a) {
    return native::declare<verify_constraints>("ConfigNode.verify_constraints", kVerifyConstraintsDoc, a.none,
                                               native::parameter<param::kSelf>());
}

// Runs as pydantic's after-validator, once the node's fields are validated, so verify_constraints
// can read them. Child nodes built in the same validation are checked before their parent, which
// lets a parent hold constraints that span them. The null returned on failure stands for a pending
// Python exception.
py::object node_validator(const Call &, Arg<param::kSelf> self) {
    // A constraint that rejects the node is an ordinary outcome of validation: its
    // exception is handed on as it is, without a C++ throw.
    if (!native::call_method_or_null(self, kVerifyConstraints)) return {};
    // pydantic takes the return value of an after-validator as the validated instance, so the node
    // itself must be handed back; None would replace it.
    return native::borrow(self);
}

native::Spec declare_node_validator(const Annotations &) {
    return native::declare<node_validator>("ConfigNode._node_validator", nullptr, {}, native::parameter<param::kSelf>());
}

// Overrides must change the dict they are given: get_data_dict drops their return value, so a new
// dict returned from here is lost.
py::object edit_data_dict(const Call &, Arg<param::kSelf>, Arg<param::kDataDict>) { return py::none(); }

native::Spec declare_edit_data_dict(const Annotations &a) {
    return native::declare<edit_data_dict>("ConfigNode.edit_data_dict", kEditDataDictDoc, a.none,
                                           native::parameter<param::kSelf>(),
                                           native::parameter<param::kDataDict>().annotated(a.dict));
}

// Walks the nodes depth first with one shared dict: a node adds its own entries, then its child
// nodes add theirs in field order. If the root sets "port" to 1 and a child sets it to 2, the
// result holds 2, because the later write wins.
py::object get_data_dict(const Call &call, Arg<param::kSelf> self, Arg<param::kInitDataDict> init_data_dict) {
    // The test is for None, not for emptiness. A recursive call may receive a dict that is still
    // empty, and it must fill that very dict: its result is not used by the parent, so entries put
    // into a fresh one would vanish.
    py::object data_dict = init_data_dict.is_none() ? py::object(py::dict()) : native::borrow(init_data_dict);
    native::call_method(self, kEditDataDict, {data_dict});
    // Tests just the field's own value, so nodes held in a list or dict are not visited; a class
    // that wants their entries has to add them in its edit_data_dict.
    for (py::handle item : native::field_items(self)) {
        py::object value = py::getattr(self, native::subscript(item, 0));
        // The module's ConfigNode as it is when this field is looked at.
        if (py::isinstance(value, call.global(kConfigNode))) native::call_method(value, kGetDataDict, {data_dict});
    }
    return data_dict;
}

native::Spec declare_get_data_dict(const Annotations &a) {
    return native::declare<get_data_dict>("ConfigNode.get_data_dict", kGetDataDictDoc, a.dict,
                                          native::parameter<param::kSelf>(),
                                          native::parameter<param::kInitDataDict>().annotated(a.dict).defaults_to(a.none));
}

// ---- the class ----

const native::Name kBaseModel{"BaseModel"}, kModelValidator{"model_validator"};
const native::Keywords kMode{"mode"};

// BaseModel, model_validator, List and fastapi must already be bound in the module, because the
// annotations and declarations read them from its globals. ConfigNode is bound after this returns,
// so members refer to it by text.
py::object make_config_node(py::module_ module) {
    py::dict globals = module.attr("__dict__");
    Annotations a(globals);
    return native::make_class(globals, "ConfigNode", py::make_tuple(globals[kBaseModel]), [&](native::ClassNamespace &ns) {
        ns.set("__doc__", kEmpty);
        ns.class_method(declare_get_title(a));
        ns.class_method(declare_get_doc(a));
        ns.class_method(declare_get_comment(a));
        ns.property(declare_doc(a));
        ns.property(declare_title(a));
        ns.class_method(declare_model_validate_yaml(a));
        ns.class_method(declare_mock(a));
        ns.class_method(declare_mock_with_default(a));
        ns.class_method(declare_mock_with_blank(a));
        ns.class_method(declare_mock_cli(a));
        ns.method(declare_model_dump_yaml(a));
        ns.class_method(declare_model_dump_mock_yaml(a));
        ns.method(declare_add_comment_in_yaml(a));
        ns.class_method(declare_get_validate_result(a));
        ns.class_method(declare_get_api_router(a));
        ns.method(declare_verify_constraints(a));
        // Amounts to @model_validator(mode="after"). The decorator is made before the function it
        // wraps, in the order Python evaluates a decorated def. Subclasses inherit the validator,
        // so each node class gets its constraint check.
        py::object after_validator = native::call(globals[kModelValidator], {py::str("after")}, kMode);
        ns.decorated(declare_node_validator(a), after_validator);
        ns.method(declare_edit_data_dict(a));
        ns.method(declare_get_data_dict(a));
    });
}

}  // namespace

// The globals are held as a borrowed handle, so an Annotations object must not outlive the module
// dict it was built from.
Annotations::Annotations(py::handle globals_) : globals(globals_) {
    static const native::Name kStr{"str"}, kBool{"bool"}, kInt{"int"}, kDict{"dict"}, kType{"type"}, kList{"List"};
    str = native::builtin(kStr);
    boolean = native::builtin(kBool);
    integer = native::builtin(kInt);
    dict = native::builtin(kDict);
    type = native::builtin(kType);
    none = py::none();
    config_node = py::str("ConfigNode");
    // The cast checks nothing, so the handle must really be a dict. List has to be bound by then,
    // or the lookup raises KeyError.
    list_of_str = py::reinterpret_borrow<py::dict>(globals)[kList][str];
}

}  // namespace tarnwick::node

namespace tarnwick {

// Each name must be bound before the step that reads it: the page needs Path and tarnwick, and
// ConfigNode comes last because its declarations use the names above. An exception in any step
// makes the import fail.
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
    static const native::Name kResolve{"resolve"}, kReadText{"read_text"};
    static const native::Keywords kEncoding{"encoding"};
    // The first entry of the package's search path is the one used: for "lib/tarnwick" the page is
    // static/index.html below the absolute form of that directory.
    py::object search_path = py::getattr(module.attr("tarnwick"), "__path__");
    py::object page_dir = native::call_method(native::call(module.attr("Path"), {native::subscript(search_path, 0)}), kResolve);
    py::object page = page_dir / py::str("static") / py::str("index.html");
    // Read once at import, so an edited page shows up in a new process and a missing one stops the
    // import. The encoding is given because read_text would otherwise follow the locale.
    module.attr("ui_html") = native::call_method(page, kReadText, {py::str("utf-8")}, kEncoding);

    module.attr("ConfigNode") = node::make_config_node(module);
}

}  // namespace tarnwick
