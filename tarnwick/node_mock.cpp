// tarnwick.node, mock members of ConfigNode: random, default, blank and interactive mocks.
//
// Every body reaches the other operations by attribute lookup on the class or the field
// value at hand, and every module name (ModelFactory, ValidationError, ConfigNode,
// logger, UserSelect, ...) through the node module's globals when it is needed, so
// overrides in node classes and replacements in the module take effect.
#include "node.hpp"

namespace tarnwick::node {
namespace {

using native::Arg;
using native::Call;

// ---- texts ----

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

constexpr const char *kFactoryName = "_Factory";
constexpr const char *kFactoryModule = "tarnwick.node";
// A Python format template: mock fills it through str.format, giving "After trying 1000 times,
// mock never succeeded".
constexpr const char *kMockNeverSucceeded = "After trying {} times, mock never succeeded";
constexpr const char *kMockWithDefaultFailed = "mock_with_default failed, use mock instead!";

// Random example generation gives up after this many attempts.
constexpr int kMaxRetryTimes = 1000;

// ---- names ----

const native::Name kMock{"mock"}, kMockWithDefault{"mock_with_default"}, kMockWithBlank{"mock_with_blank"};
const native::Name kMockCli{"mock_cli"}, kModelValidate{"model_validate"}, kModelDumpYaml{"model_dump_yaml"};
const native::Name kBuild{"build"}, kGetDefault{"get_default"}, kGetTitle{"get_title"}, kSingleSelect{"single_select"};
const native::Name kAnnotation{"annotation"}, kOrigin{"__origin__"}, kArgs{"__args__"}, kDunderName{"__name__"};
const native::Name kTitle{"title"}, kDoc{"doc"}, kWarning{"warning"};
const native::Name kType{"type"}, kIssubclass{"issubclass"}, kConfigNode{"ConfigNode"}, kModelFactory{"ModelFactory"};
const native::Name kValidationError{"ValidationError"}, kPydanticUndefinedType{"PydanticUndefinedType"};
const native::Name kRuntimeError{"RuntimeError"}, kLogger{"logger"}, kUnion{"Union"}, kUserSelect{"UserSelect"};
const native::Name kGetBlankReprForField{"get_blank_repr_for_field"}, kFormat{"format"};
// Names the last two of the three values passed to UserSelect; the choices stay positional.
const native::Keywords kChooserKeywords{"title", "desc"};
// Paired by position with the values passed in model_dump_mock_yaml, eight of each. Change both
// lists together, or an option reaches the writer under another one's name.
const native::Keywords kDumpKeywords{"comment", "indent", "by_alias", "exclude_unset", "exclude_defaults",
                                     "exclude_none", "round_trip", "warnings"};

// ---- shared steps ----

// Whether `error` is the validation library's error, the only one the retry loops drop.
bool is_validation_error(const py::error_already_set &error, const Call &call) {
    // Subclasses of ValidationError match as well. Any other exception, such as a TypeError from a
    // faulty override, leaves the loop at once instead of being retried 1000 times.
    return error.matches(call.global(kValidationError));
}

// `default` is a real default: neither None nor the marker of a missing default.
bool is_real_default(py::handle value, const Call &call) {
    // Falsy values such as 0 and False count as real defaults, since the test is not for
    // truthiness. A declared default of None does not count, so the callers treat that field as
    // having no default.
    return !value.is_none() && !py::isinstance(value, call.global(kPydanticUndefinedType));
}

// The members of a union that are node classes, in order: `None` of an Optional, texts,
// numbers and typing constructs such as List[...] have no title to offer and no mock to
// choose.
py::list node_members(const Call &call, py::handle members) {
    // The type test must run first, because issubclass raises TypeError for something that is not
    // a class. For Union[A, List[int], None] with A a node class, List[int] fails the first test
    // and NoneType the second, leaving [A].
    py::object type = call.global(kType), is_subclass = call.global(kIssubclass);
    py::object config_node = call.global(kConfigNode);
    py::list nodes;
    for (py::handle member : members)
        if (py::isinstance(member, type) && native::truthy(native::call(is_subclass, {member, config_node})))
            nodes.append(member);
    return nodes;
}

// ---- mock ----

py::object mock(const Call &call, Arg<param::kCls> cls) {
    // Random values can break a field's limits or a constraint in verify_constraints, so a build
    // that fails validation is followed by another with new values. The factory is a ModelFactory
    // subclass made by calling type, as a class statement with __model__ = cls would make it.
    py::object type = call.global(kType);
    for (int attempt = 0; attempt < kMaxRetryTimes; ++attempt) {
        try {
            py::dict ns;
            ns["__model__"] = cls;
            // Given explicitly because type() otherwise takes __module__ from the calling Python
            // frame, which would name whatever module happened to call mock.
            ns["__module__"] = kFactoryModule;
            py::object factory = native::call(type, {py::str(kFactoryName), py::make_tuple(call.global(kModelFactory)), ns});
            return native::call_method(native::call(factory), kBuild);
        } catch (py::error_already_set &error) {
            if (!is_validation_error(error, call)) throw;
        }
    }
    // Reached when all 1000 attempts failed validation. A RuntimeError is not a validation error,
    // so the loop in mock_with_default passes it on: a class that cannot be mocked ends after 1000
    // builds, not after 1000 times 1000.
    py::object message = native::call_method(py::str(kMockNeverSucceeded), kFormat, {py::int_(kMaxRetryTimes)});
    native::raise(native::call(call.global(kRuntimeError), {message}));
}

// ---- mock_with_default ----

// _mock_with_default_no_validation(), local to mock_with_default and closing over cls.
py::object mock_with_default_no_validation(const Call &call) {
    // Takes one random instance and overwrites it field by field. Defaults mixed with random
    // values may break the model's rules, which is why mock_with_default hands the result to
    // model_validate afterwards.
    py::handle cls = call.state();
    py::object result = native::call_method(cls, kMock);
    for (py::handle item : native::field_items(result)) {
        auto [field_name, field_info] = native::unpack_pair(item);
        // pydantic's get_default does not run a default_factory unless asked to and returns None
        // for such a field, which therefore keeps its random value or, if it holds a node, is
        // mocked again below.
        py::object default_value = native::call_method(field_info, kGetDefault);
        if (is_real_default(default_value, call)) {
            py::setattr(result, field_name, default_value);
            // A default that is itself a node is taken whole, with no mocking inside it.
            continue;
        }
        py::object field_value = py::getattr(result, field_name);
        // The call goes through the value, so its class decides: in a union field, the member
        // drawn at random is kept. It builds a new node, with retries and validation of its own.
        if (py::isinstance(field_value, call.global(kConfigNode)))
            py::setattr(result, field_name, native::call_method(field_value, kMockWithDefault));
    }
    return result;
}

py::object mock_with_default(const Call &call, Arg<param::kCls> cls) {
    // Made once, with cls as its state. Each call starts from a new random instance, so an attempt
    // inherits nothing from the failed one before it.
    py::object no_validation = native::make_function(
        native::declare<mock_with_default_no_validation>(
            "ConfigNode.mock_with_default.<locals>._mock_with_default_no_validation", nullptr, {})
            .closing_over(native::borrow(cls)),
        call.globals());
    for (int attempt = 0; attempt < kMaxRetryTimes; ++attempt) {
        try {
            py::object result = native::call(no_validation);
            return native::call_method(cls, kModelValidate, {result});
        } catch (py::error_already_set &error) {
            if (!is_validation_error(error, call)) throw;
        }
    }
    // Reached after 1000 failed attempts, for example when the defaults themselves contradict
    // verify_constraints. The instance returned then is purely random, so callers cannot count on
    // finding the defaults in it.
    native::call_method(call.global(kLogger), kWarning, {py::str(kMockWithDefaultFailed)});
    return native::call_method(cls, kMock);
}

// ---- mock_with_blank ----

py::object mock_with_blank(const Call &call, Arg<param::kCls> cls) {
    // Starts from mock_with_default, so a field with a real default normally holds it already and
    // the loop replaces the others. Nothing validates the result afterwards, because a blank text
    // in an int field would be rejected.
    py::object result = native::call_method(cls, kMockWithDefault);
    for (py::handle item : native::field_items(result)) {
        auto [field_name, field_info] = native::unpack_pair(item);
        py::object default_value = native::call_method(field_info, kGetDefault);
        if (is_real_default(default_value, call)) continue;
        py::object field_value = py::getattr(result, field_name);
        if (py::isinstance(field_value, call.global(kConfigNode))) {
            py::setattr(result, field_name, native::call_method(field_value, kMockWithBlank));
        } else {
            // Passes the mocked value, not the field's annotation, so in a union field the blank
            // is made from the member that was drawn at random.
            py::object new_value = native::call(call.global(kGetBlankReprForField), {field_value});
            py::setattr(result, field_name, new_value);
        }
    }
    return result;
}

// ---- mock_cli ----

py::object mock_cli(const Call &call, Arg<param::kCls> cls) {
    // Fields are handled in order and depth first: a chosen member's own mock_cli, with all its
    // questions, finishes before the next field is looked at.
    py::object result = native::call_method(cls, kMockWithBlank);
    for (py::handle item : native::field_items(result)) {
        auto [field_name, field_info] = native::unpack_pair(item);
        py::object field_value = py::getattr(result, field_name);
        // A plain class such as int has no __origin__ and gives None. Optional[A] is Union[A,
        // None], so the user is asked there too, with A as the single choice.
        py::object origin = native::getattr(py::getattr(field_info, kAnnotation), kOrigin, py::none());
        if (origin.equal(call.global(kUnion))) {
            py::list candidates = node_members(call, py::getattr(py::getattr(field_info, kAnnotation), kArgs));
            if (candidates.empty()) continue;  // left as mock_with_blank made it
            py::list choices;
            for (py::handle member : candidates) {
                // Each member adds exactly one text, the class name if it has no title, because
                // choices and candidates must stay parallel: the index selected in the one is
                // applied to the other. With choices "A" and "B", index 1 picks class B.
                py::object title = native::call_method(member, kGetTitle);
                choices.append(native::truthy(title) ? title : py::getattr(member, kDunderName));
            }
            // The title and description shown are those of the node that owns the field, not of
            // the field or its members.
            py::object chooser = native::call(call.global(kUserSelect),
                                              {choices, py::getattr(result, kTitle), py::getattr(result, kDoc)},
                                              kChooserKeywords);
            py::object index = native::call_method(chooser, kSingleSelect);
            py::object choice = candidates[index];
            // The value made by mock_with_blank is replaced even if it already has the chosen
            // class, since the questions inside that class have not been asked yet.
            py::setattr(result, field_name, native::call_method(choice, kMockCli));
        } else if (py::isinstance(field_value, call.global(kConfigNode))) {
            py::setattr(result, field_name, native::call_method(field_value, kMockCli));
        }
    }
    return result;
}

// ---- model_dump_mock_yaml ----

py::object model_dump_mock_yaml(const Call &, Arg<param::kCls> cls, Arg<param::kComment> comment,
                                Arg<param::kIndent> indent, Arg<param::kByAlias> by_alias,
                                Arg<param::kExcludeUnset> exclude_unset, Arg<param::kExcludeDefaults> exclude_defaults,
                                Arg<param::kExcludeNone> exclude_none, Arg<param::kRoundTrip> round_trip,
                                Arg<param::kWarnings> warnings) {
    // Uses mock and not mock_with_default, so fields with defaults show random values too and two
    // calls can give different YAML.
    py::object mock_instance = native::call_method(cls, kMock);
    return native::call_method(
        mock_instance, kModelDumpYaml,
        {comment, indent, by_alias, exclude_unset, exclude_defaults, exclude_none, round_trip, warnings}, kDumpKeywords);
}

}  // namespace

// The return annotation is the text "ConfigNode", since the class does not exist yet while its
// members are being declared.
native::Spec declare_mock(const Annotations &a) {
    return native::declare<mock>("ConfigNode.mock", kMockDoc, a.config_node, native::parameter<param::kCls>());
}

native::Spec declare_mock_with_default(const Annotations &a) {
    return native::declare<mock_with_default>("ConfigNode.mock_with_default", kMockWithDefaultDoc, a.config_node,
                                              native::parameter<param::kCls>());
}

native::Spec declare_mock_with_blank(const Annotations &a) {
    return native::declare<mock_with_blank>("ConfigNode.mock_with_blank", kMockWithBlankDoc, a.config_node,
                                            native::parameter<param::kCls>());
}

native::Spec declare_mock_cli(const Annotations &a) {
    return native::declare<mock_cli>("ConfigNode.mock_cli", kMockCliDoc, a.config_node, native::parameter<param::kCls>());
}

native::Spec declare_model_dump_mock_yaml(const Annotations &a) {
    // A call without options writes comments and indents by 2. Of the six switches added by
    // dump_switches, warnings is on and the rest are off.
    return native::declare<model_dump_mock_yaml>(
        "ConfigNode.model_dump_mock_yaml", kModelDumpMockYamlDoc, a.str, native::parameter<param::kCls>(),
        native::keyword_only<param::kComment>().annotated(a.boolean).defaults_to(py::bool_(true)),
        native::keyword_only<param::kIndent>().annotated(a.integer).defaults_to(py::int_(2)), dump_switches(a));
}

}  // namespace tarnwick::node
