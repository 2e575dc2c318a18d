// tarnwick.node, mock members of ConfigNode: random, default, blank and interactive mocks.
//
// Every body reaches the other operations by attribute lookup on the class or the field
// value at hand, and every module name (ModelFactory, ValidationError, ConfigNode,
// logger, UserSelect, ...) through the node module's globals when it is needed, so
// overrides in node classes and replacements in the module take effect.
#include "node.hpp"

namespace tarnwick::node {
namespace {

using native::Call;

// ---- texts ----

constexpr const char *kFactoryName = "_Factory";
constexpr const char *kFactoryModule = "tarnwick.node";
constexpr const char *kMockNeverSucceeded = "After trying {} times, mock never succeeded";
constexpr const char *kMockWithDefaultFailed = "mock_with_default failed, use mock instead!";

// ---- shared steps ----

// Whether `error` is the validation library's error, the only one the retry loops drop.
bool is_validation_error(const py::error_already_set &error, const Call &call) {
    return error.matches(call.global("ValidationError"));
}

// `default` is a real default: neither None nor the marker of a missing default.
bool is_real_default(py::handle value, const Call &call) {
    return !value.is_none() && !py::isinstance(value, call.global("PydanticUndefinedType"));
}

// The items of the field table, read through the instance's class: reading
// `model_fields` through an instance is deprecated by pydantic and gives the same table.
py::object field_items(py::handle instance) {
    return py::type::handle_of(instance).attr("model_fields").attr("items")();
}

// The members of a union that are node classes, in order: `None` of an Optional, texts,
// numbers and typing constructs such as List[...] have no title to offer and no mock to
// choose.
py::list node_members(const Call &call, py::handle members) {
    py::object type = call.global("type"), is_subclass = call.global("issubclass");
    py::object config_node = call.global("ConfigNode");
    py::list nodes;
    for (py::handle member : members)
        if (py::isinstance(member, type) && py::bool_(is_subclass(member, config_node))) nodes.append(member);
    return nodes;
}

// ---- mock_with_default's local function ----

py::object mock_with_default_no_validation(const Call &call) {
    py::handle cls = call.state();
    py::object result = cls.attr("mock")();
    for (py::handle item : field_items(result)) {
        py::object field_name = item[py::int_(0)];
        py::object default_value = item[py::int_(1)].attr("get_default")();
        if (is_real_default(default_value, call)) {
            py::setattr(result, field_name, default_value);
            continue;
        }
        py::object field_value = py::getattr(result, field_name);
        if (py::isinstance(field_value, call.global("ConfigNode")))
            py::setattr(result, field_name, field_value.attr("mock_with_default")());
    }
    return result;
}

}  // namespace

// ---- random and default mocks ----

py::object mock(const Call &call) {
    constexpr int MAX_RETRY_TIMES = 1000;
    py::handle cls = call[0];
    py::object type = call.global("type");
    for (int attempt = 0; attempt < MAX_RETRY_TIMES; ++attempt) {
        try {
            py::dict ns;
            ns["__model__"] = cls;
            ns["__module__"] = kFactoryModule;
            py::object factory = type(kFactoryName, py::make_tuple(call.global("ModelFactory")), ns);
            return factory().attr("build")();
        } catch (py::error_already_set &error) {
            if (!is_validation_error(error, call)) throw;
        }
    }
    native::raise(call.global("RuntimeError")(py::str(kMockNeverSucceeded).format(MAX_RETRY_TIMES)));
}

py::object mock_with_default(const Call &call) {
    constexpr int MAX_RETRY_TIMES = 1000;
    py::handle cls = call[0];
    py::object no_validation = native::make_function(
        {"_mock_with_default_no_validation", "ConfigNode.mock_with_default.<locals>._mock_with_default_no_validation",
         {}, {}, nullptr, mock_with_default_no_validation, py::reinterpret_borrow<py::object>(cls)},
        call.function().attr("__globals__"));
    for (int attempt = 0; attempt < MAX_RETRY_TIMES; ++attempt) {
        try {
            py::object result = no_validation();
            return cls.attr("model_validate")(result);
        } catch (py::error_already_set &error) {
            if (!is_validation_error(error, call)) throw;
        }
    }
    call.global("logger").attr("warning")(kMockWithDefaultFailed);
    return cls.attr("mock")();
}

// ---- blank and interactive mocks, mock YAML ----

py::object mock_with_blank(const Call &call) {
    py::object result = call[0].attr("mock_with_default")();
    for (py::handle item : field_items(result)) {
        py::object field_name = item[py::int_(0)];
        py::object default_value = item[py::int_(1)].attr("get_default")();
        if (is_real_default(default_value, call)) continue;
        py::object field_value = py::getattr(result, field_name);
        if (py::isinstance(field_value, call.global("ConfigNode"))) {
            py::setattr(result, field_name, field_value.attr("mock_with_blank")());
        } else {
            py::object new_value = call.global("get_blank_repr_for_field")(field_value);
            py::setattr(result, field_name, new_value);
        }
    }
    return result;
}

py::object mock_cli(const Call &call) {
    py::object result = call[0].attr("mock_with_blank")();
    for (py::handle item : field_items(result)) {
        py::object field_name = item[py::int_(0)];
        py::object field_info = item[py::int_(1)];
        py::object field_value = py::getattr(result, field_name);
        static const native::Name kOrigin{"__origin__"};
        py::object origin = native::getattr(field_info.attr("annotation"), kOrigin, py::none());
        if (origin.equal(call.global("Union"))) {
            py::list candidates = node_members(call, py::getattr(field_info.attr("annotation"), "__args__"));
            if (candidates.empty()) continue;  // left as mock_with_blank made it
            py::list choices;
            for (py::handle member : candidates) {
                py::object title = member.attr("get_title")();
                choices.append(py::bool_(title) ? title : member.attr("__name__"));
            }
            py::object user_select = call.global("UserSelect");
            py::object chooser = user_select(choices, py::arg("title") = result.attr("title"),
                                             py::arg("desc") = result.attr("doc"));
            py::object index = chooser.attr("single_select")();
            py::object choice = candidates[index];
            py::setattr(result, field_name, choice.attr("mock_cli")());
        } else if (py::isinstance(field_value, call.global("ConfigNode"))) {
            py::setattr(result, field_name, field_value.attr("mock_cli")());
        }
    }
    return result;
}

py::object model_dump_mock_yaml(const Call &call) {
    py::object mock_instance = call[0].attr("mock")();
    return mock_instance.attr("model_dump_yaml")(
        py::arg("comment") = call[1], py::arg("indent") = call[2], py::arg("by_alias") = call[3],
        py::arg("exclude_unset") = call[4], py::arg("exclude_defaults") = call[5], py::arg("exclude_none") = call[6],
        py::arg("round_trip") = call[7], py::arg("warnings") = call[8]);
}

}  // namespace tarnwick::node
