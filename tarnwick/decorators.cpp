// tarnwick.decorators: class-decorator factories that title, document or extend node classes.
//
// Each factory returns a new local function `decorator` holding the factory's arguments
// in its state.  `set_title` and `set_doc` change the class they are given in place;
// `set_discriminator` and `add_union_field` derive a new class with one added field.
#include "native/native.hpp"
#include "submodules.hpp"

namespace tarnwick {
namespace {

using native::Arg;
using native::Call;

// ---- texts ----

constexpr const char *kSetTitleDoc = R"(
    Set title for a model

    :param title: The title
    )";

constexpr const char *kSetDocDoc = R"(
    Set docstring for a model

    :param doc: The docstring
    )";

constexpr const char *kSetDiscriminatorDoc = R"(
    Set discriminator for a model

    :param discriminator: The discriminator field name
    )";

constexpr const char *kAddMultiTypeFieldDoc = "deprecated, use `add_union_field` instead";

constexpr const char *kAddUnionFieldDoc = R"(
    Add a field with multiple types to a model

    :param field_name: The field name
    :param types: The types to be added
    :param discriminator: The discriminator field name
    :param field_title: The field title
    :param field_doc: The field doc
    )";

constexpr const char *kAddMultiTypeFieldWarning =
    "`add_multi_type_field` is deprecated, use `add_union_field` instead, and it will be removed in the v0.7.x";

// ---- names ----

namespace param {
constexpr char kCls[] = "cls", kTitle[] = "title", kDoc[] = "doc", kDiscriminator[] = "discriminator";
constexpr char kFieldName[] = "field_name", kTypes[] = "types", kFieldTitle[] = "field_title", kFieldDoc[] = "field_doc";
}  // namespace param

const native::Name kType{"Type"}, kConfigNode{"ConfigNode"}, kCreateModel{"create_model"}, kRe{"re"}, kSub{"sub"};
const native::Name kStrip{"strip"}, kModelConfig{"model_config"}, kRemoveIntentOfText{"remove_intent_of_text"};
const native::Name kDunderDoc{"__doc__"}, kDunderName{"__name__"}, kLiteral{"Literal"}, kUnion{"Union"};
const native::Name kGetItem{"__getitem__"}, kGetTitle{"get_title"}, kGetDoc{"get_doc"}, kField{"Field"};
const native::Name kSetTitle{"set_title"}, kSetDiscriminator{"set_discriminator"}, kAddUnionField{"add_union_field"};
const native::Name kDeprecationWarning{"DeprecationWarning"}, kWarn{"warn"}, kIterable{"Iterable"}, kOptional{"Optional"};
const native::Name kStr{"str"}, kRuns{"\\s+"}, kBlank{" "}, kWithDiscriminator{"WithDiscriminator"};
const native::Keywords kDiscriminatorFieldKeywords{"default", "title", "description", "json_schema_extra"};
const native::Keywords kUnionFieldKeywords{"default", "title", "description", "discriminator", "json_schema_extra"};
const native::Keywords kAddUnionFieldKeywords{"field_name", "types", "discriminator", "field_title", "field_doc"};

// ---- helpers ----

// A new `decorator` local to the factory being called: `cls: Type[ConfigNode]` returning
// `Type[ConfigNode]`, both annotations evaluated now from the module's names, as a `def`
// inside the factory would evaluate them.
template <auto Body>
py::object make_decorator(const Call &factory, const char *qualname, py::tuple state) {
    py::object cls_annotation = factory.global(kType)[factory.global(kConfigNode)];
    py::object returns = factory.global(kType)[factory.global(kConfigNode)];
    return native::make_function(
        native::declare<Body>(qualname, nullptr, returns, native::parameter<param::kCls>().annotated(cls_annotation))
            .closing_over(state),
        factory.globals());
}

// `create_model(name, __base__=base, **{field_name: definition})`.  The keyword given
// twice is refused with the interpreter's own text for that call; a field name that is
// not text fails inside the call, as it does in any call with unpacked keywords
// (pybind11's own unpacking would turn any key into text).
py::object derive_model(const Call &call, py::object name, py::handle base, py::handle field_name,
                        py::object definition) {
    py::object create_model = call.global(kCreateModel);
    py::dict keywords;
    keywords["__base__"] = base;
    py::dict field;
    field[field_name] = definition;
    return native::call_with_keywords(create_model, py::make_tuple(name), keywords, field);
}

py::dict read_only(bool value) {
    py::dict extra;
    extra["readOnly"] = py::bool_(value);
    return extra;
}

py::handle state_item(const Call &call, py::ssize_t index) {
    return py::reinterpret_borrow<py::tuple>(call.state())[static_cast<size_t>(index)];
}

// ---- set_title ----

py::object set_title_decorator(const Call &call, Arg<param::kCls> cls) {
    py::getattr(cls, kModelConfig)["title"] = state_item(call, 0);
    return native::borrow(cls);
}

py::object set_title(const Call &call, Arg<param::kTitle> title) {
    // Normalised once: runs of whitespace become one blank, both ends stripped.
    py::object normalised = native::call_method(native::call_method(call.global(kRe), kSub, {kRuns, kBlank, title}), kStrip);
    return make_decorator<set_title_decorator>(call, "set_title.<locals>.decorator", py::make_tuple(normalised));
}

// ---- set_doc ----

py::object set_doc_decorator(const Call &call, Arg<param::kCls> cls) {
    py::object doc = native::call(call.global(kRemoveIntentOfText), {state_item(call, 0)});
    py::setattr(cls, kDunderDoc, doc);
    return native::borrow(cls);
}

py::object set_doc(const Call &call, Arg<param::kDoc> doc) {
    return make_decorator<set_doc_decorator>(call, "set_doc.<locals>.decorator", py::make_tuple(doc));
}

// ---- set_discriminator ----

py::object set_discriminator_decorator(const Call &call, Arg<param::kCls> cls) {
    py::handle discriminator = state_item(call, 0);
    py::object literal = py::getattr(cls, kDunderName);
    py::object name = py::str(py::getattr(cls, kDunderName)) + kWithDiscriminator.get();
    py::object field_type = native::call_method(call.global(kLiteral), kGetItem, {literal});
    py::object title = native::call_method(cls, kGetTitle);
    py::object doc = native::call_method(cls, kGetDoc);
    py::object field_info =
        native::call(call.global(kField), {literal, title, doc, read_only(true)}, kDiscriminatorFieldKeywords);
    return derive_model(call, name, cls, discriminator, py::make_tuple(field_type, field_info));
}

py::object set_discriminator(const Call &call, Arg<param::kDiscriminator> discriminator) {
    return make_decorator<set_discriminator_decorator>(call, "set_discriminator.<locals>.decorator",
                                                       py::make_tuple(discriminator));
}

// ---- add_multi_type_field ----

py::object add_multi_type_field(const Call &call, Arg<param::kFieldName> field_name, Arg<param::kTypes> types,
                                Arg<param::kDiscriminator> discriminator, Arg<param::kFieldTitle> field_title,
                                Arg<param::kFieldDoc> field_doc) {
    py::module_ warnings = py::module_::import("warnings");
    native::call_method(warnings, kWarn, {py::str(kAddMultiTypeFieldWarning), call.global(kDeprecationWarning)});
    return native::call(call.global(kAddUnionField), {field_name, types, discriminator, field_title, field_doc},
                        kAddUnionFieldKeywords);
}

// ---- add_union_field ----

py::object add_union_field_decorator(const Call &call, Arg<param::kCls> cls) {
    py::handle field_name = state_item(call, 0), types = state_item(call, 1), discriminator = state_item(call, 2);
    py::handle field_title = state_item(call, 3), field_doc = state_item(call, 4);

    py::object members = native::borrow(types);
    if (native::truthy(discriminator)) {
        // Each member becomes its discriminated member class, titled like the class it
        // stands for; both factories are reached through the module's own names.
        py::list discriminated;
        for (py::handle member : types) {
            py::object titled = native::call(call.global(kSetTitle), {native::call_method(member, kGetTitle)});
            py::object with_discriminator = native::call(call.global(kSetDiscriminator), {discriminator});
            discriminated.append(native::call(titled, {native::call(with_discriminator, {member})}));
        }
        members = discriminated;
    }
    py::object name = py::str(py::getattr(cls, kDunderName));
    py::object field_type = native::call_method(call.global(kUnion), kGetItem, {py::tuple(members)});
    py::object field_info = native::call(call.global(kField),
                                         {py::ellipsis(), field_title, field_doc, discriminator, read_only(false)},
                                         kUnionFieldKeywords);
    py::object derived = derive_model(call, name, cls, field_name, py::make_tuple(field_type, field_info));
    // A class docstring is not inherited: without this the derived class, which takes
    // the decorated class's place, would lose its documentation (Node docstring, YAML
    // header and comments, JSON-schema description).
    py::setattr(derived, kDunderDoc, py::getattr(cls, kDunderDoc));
    return derived;
}

py::object add_union_field(const Call &call, Arg<param::kFieldName> field_name, Arg<param::kTypes> types,
                           Arg<param::kDiscriminator> discriminator, Arg<param::kFieldTitle> field_title,
                           Arg<param::kFieldDoc> field_doc) {
    py::tuple state = py::make_tuple(field_name, types, discriminator, field_title, field_doc);
    return make_decorator<add_union_field_decorator>(call, "add_union_field.<locals>.decorator", state);
}

// ---- the module's factories ----

// The parameters both field-adding factories take, their annotations evaluated for each
// factory, as each `def` evaluates its own.
auto field_parameters(py::dict g) {
    py::object str = native::builtin(kStr);
    return std::make_tuple(
        native::parameter<param::kFieldName>().annotated(str),
        native::parameter<param::kTypes>().annotated(g[kIterable][g[kType][g[kConfigNode]]]),
        native::parameter<param::kDiscriminator>().annotated(g[kOptional][str]).defaults_to(py::none()),
        native::parameter<param::kFieldTitle>().defaults_to(py::str("")),
        native::parameter<param::kFieldDoc>().defaults_to(py::str("")));
}

void define_factories(py::module_ module) {
    py::dict g = module.attr("__dict__");
    py::object str = native::builtin(kStr);
    native::define(module, native::declare<set_title>("set_title", kSetTitleDoc, {},
                                                      native::parameter<param::kTitle>().annotated(str)));
    native::define(module, native::declare<set_doc>("set_doc", kSetDocDoc, {}, native::parameter<param::kDoc>().annotated(str)));
    native::define(module, native::declare<set_discriminator>("set_discriminator", kSetDiscriminatorDoc, {},
                                                              native::parameter<param::kDiscriminator>().annotated(str)));
    native::define(module, native::declare<add_multi_type_field>("add_multi_type_field", kAddMultiTypeFieldDoc, {},
                                                                 field_parameters(g)));
    native::define(module, native::declare<add_union_field>("add_union_field", kAddUnionFieldDoc, {}, field_parameters(g)));
}

}  // namespace

void decorators_body(py::module_ module) {
    module.attr("re") = py::module_::import("re");
    py::module_ typing = py::module_::import("typing");
    for (const char *name : {"Iterable", "Type", "Literal", "Union", "Optional"})
        module.attr(name) = typing.attr(name);
    py::module_ pydantic = py::module_::import("pydantic");
    module.attr("Field") = pydantic.attr("Field");
    module.attr("create_model") = pydantic.attr("create_model");
    module.attr("ConfigNode") = native::import_submodule("tarnwick.node").attr("ConfigNode");
    module.attr("remove_intent_of_text") = native::import_submodule("tarnwick.utils").attr("remove_intent_of_text");
    define_factories(module);
}

}  // namespace tarnwick
