// tarnwick.decorators: class-decorator factories that title, document or extend node classes.
//
// Each factory returns a new local function `decorator` holding the factory's arguments
// in its state.  `set_title` and `set_doc` change the class they are given in place;
// `set_discriminator` and `add_union_field` derive a new class with one added field.
#include "native/native.hpp"
#include "submodules.hpp"

namespace tarnwick {
namespace {

namespace native = tarnwick::native;
using native::Call;
using native::Param;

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

// ---- helpers ----

// A new `decorator` local to the factory being called: `cls: Type[ConfigNode]` returning
// `Type[ConfigNode]`, both annotations evaluated now from the module's names, as a `def`
// inside the factory would evaluate them.
py::object make_decorator(const Call &factory, const char *qualname, native::Body body, py::tuple state) {
    py::object cls_annotation = factory.global("Type")[factory.global("ConfigNode")];
    py::object returns = factory.global("Type")[factory.global("ConfigNode")];
    return native::make_function({"decorator", qualname, {Param("cls").annotated(cls_annotation)}, returns, nullptr,
                                  body, state},
                                 factory.function().attr("__globals__"));
}

// `create_model(name, __base__=base, **{field_name: definition})`.  The keyword given
// twice is refused with the interpreter's own text for that call; a field name that is
// not text fails inside the call, as it does in any call with unpacked keywords
// (pybind11's own unpacking would turn any key into text).
py::object derive_model(const Call &call, py::object name, py::handle base, py::handle field_name,
                        py::object definition) {
    py::object create_model = call.global("create_model");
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

// ---- set_title ----

py::object set_title_decorator(const Call &call) {
    py::handle cls = call[0];
    cls.attr("model_config")["title"] = call.state()[py::int_(0)];
    return py::reinterpret_borrow<py::object>(cls);
}

py::object set_title(const Call &call) {
    // Normalised once: runs of whitespace become one blank, both ends stripped.
    py::object title = call.global("re").attr("sub")(R"(\s+)", " ", call[0]).attr("strip")();
    return make_decorator(call, "set_title.<locals>.decorator", set_title_decorator, py::make_tuple(title));
}

// ---- set_doc ----

py::object set_doc_decorator(const Call &call) {
    py::handle cls = call[0];
    py::object doc = call.global("remove_intent_of_text")(call.state()[py::int_(0)]);
    py::setattr(cls, "__doc__", doc);
    return py::reinterpret_borrow<py::object>(cls);
}

py::object set_doc(const Call &call) {
    return make_decorator(call, "set_doc.<locals>.decorator", set_doc_decorator, py::make_tuple(call[0]));
}

// ---- set_discriminator ----

py::object set_discriminator_decorator(const Call &call) {
    py::handle cls = call[0];
    py::handle discriminator = call.state()[py::int_(0)];
    py::object literal = cls.attr("__name__");
    py::object name = py::str(cls.attr("__name__")) + py::str("WithDiscriminator");
    py::object field_type = call.global("Literal").attr("__getitem__")(literal);
    py::object title = cls.attr("get_title")();
    py::object doc = cls.attr("get_doc")();
    py::object field_info = call.global("Field")(py::arg("default") = literal, py::arg("title") = title,
                                                 py::arg("description") = doc,
                                                 py::arg("json_schema_extra") = read_only(true));
    return derive_model(call, name, cls, discriminator, py::make_tuple(field_type, field_info));
}

py::object set_discriminator(const Call &call) {
    return make_decorator(call, "set_discriminator.<locals>.decorator", set_discriminator_decorator,
                          py::make_tuple(call[0]));
}

// ---- add_multi_type_field ----

py::object add_multi_type_field(const Call &call) {
    py::module_ warnings = py::module_::import("warnings");
    warnings.attr("warn")(kAddMultiTypeFieldWarning, call.global("DeprecationWarning"));
    return call.global("add_union_field")(py::arg("field_name") = call[0], py::arg("types") = call[1],
                                          py::arg("discriminator") = call[2], py::arg("field_title") = call[3],
                                          py::arg("field_doc") = call[4]);
}

// ---- add_union_field ----

py::object add_union_field_decorator(const Call &call) {
    py::handle cls = call[0];
    py::tuple state = py::reinterpret_borrow<py::tuple>(call.state());
    py::object field_name = state[0], types = state[1], discriminator = state[2];
    py::object field_title = state[3], field_doc = state[4];

    py::object members = types;
    if (py::bool_(discriminator)) {
        // Each member becomes its discriminated member class, titled like the class it
        // stands for; both factories are reached through the module's own names.
        py::list discriminated;
        for (py::handle member : types) {
            py::object titled = call.global("set_title")(member.attr("get_title")());
            discriminated.append(titled(call.global("set_discriminator")(discriminator)(member)));
        }
        members = discriminated;
    }
    py::object name = py::str(cls.attr("__name__"));
    py::object field_type = call.global("Union").attr("__getitem__")(py::tuple(members));
    py::object field_info = call.global("Field")(
        py::arg("default") = py::ellipsis(), py::arg("title") = field_title, py::arg("description") = field_doc,
        py::arg("discriminator") = discriminator, py::arg("json_schema_extra") = read_only(false));
    py::object derived = derive_model(call, name, cls, field_name, py::make_tuple(field_type, field_info));
    // A class docstring is not inherited: without this the derived class, which takes
    // the decorated class's place, would lose its documentation (Node docstring, YAML
    // header and comments, JSON-schema description).
    py::setattr(derived, "__doc__", cls.attr("__doc__"));
    return derived;
}

py::object add_union_field(const Call &call) {
    py::tuple state = py::make_tuple(call[0], call[1], call[2], call[3], call[4]);
    return make_decorator(call, "add_union_field.<locals>.decorator", add_union_field_decorator, state);
}

// ---- the module's function table ----

void define_factories(py::module_ module) {
    py::dict g = module.attr("__dict__");
    py::module_ builtins = py::module_::import("builtins");
    py::object str = builtins.attr("str");
    // Evaluated once per factory, as each `def` evaluates its own annotations.
    auto field_params = [&] {
        py::object types = g["Iterable"][g["Type"][g["ConfigNode"]]];
        return std::vector<Param>{Param("field_name").annotated(str), Param("types").annotated(types),
                                  Param("discriminator").annotated(g["Optional"][str]).defaults_to(py::none()),
                                  Param("field_title").defaults_to(py::str("")),
                                  Param("field_doc").defaults_to(py::str(""))};
    };
    auto define = [&](native::Spec spec) { module.attr(spec.name) = native::make_function(spec, g); };

    define({"set_title", "set_title", {Param("title").annotated(str)}, {}, kSetTitleDoc, set_title});
    define({"set_doc", "set_doc", {Param("doc").annotated(str)}, {}, kSetDocDoc, set_doc});
    define({"set_discriminator", "set_discriminator", {Param("discriminator").annotated(str)}, {},
            kSetDiscriminatorDoc, set_discriminator});
    define({"add_multi_type_field", "add_multi_type_field", field_params(), {}, kAddMultiTypeFieldDoc,
            add_multi_type_field});
    define({"add_union_field", "add_union_field", field_params(), {}, kAddUnionFieldDoc, add_union_field});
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
