// tarnwick.node, ConfigNode.get_validate_result: validating plain data into a
// ValidationResult record instead of an exception.
//
// The records it reports are the validation library's own wherever pydantic's JSON
// writer can write them, so that the result can always be sent as JSON (POST /validate/
// answers with it); the walk that decides this also tells the router which answers it
// cannot send.
#include "node.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace tarnwick::node {
namespace {

using native::Arg;
using native::Call;

// ---- texts ----

constexpr const char *kGetValidateResultDoc = R"(
        Validate the data and return the result.

        Args:
        - data: The json data to be validated.

        Returns:
        - The validation result.
        )";

// ---- names ----

}  // namespace

namespace param {
constexpr char kData[] = "data";
}  // namespace param

namespace {

const native::Name kModelValidate{"model_validate"}, kValidationResult{"ValidationResult"};
const native::Name kValidationError{"ValidationError"}, kValueError{"ValueError"}, kJson{"json"}, kLoads{"loads"};
const native::Name kErrors{"errors"}, kEncode{"encode"}, kDecode{"decode"}, kCtx{"ctx"}, kInput{"input"};
const native::Name kUtf8{"utf-8"}, kBackslashReplace{"backslashreplace"};
const native::Keywords kResult{"result"}, kResultDetail{"result", "detail"};

// ---- records the JSON writer can write ----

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
    py::object encoded = native::call_method(text, kEncode, {kUtf8, kBackslashReplace});
    return native::call_method(encoded, kDecode, {kUtf8});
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
        if (py::isinstance<py::str>(value)) return encodable(value) ? native::borrow(value) : escaped(value);
        if (json_scalar(value)) return native::borrow(value);
        bool mapping = py::isinstance<py::dict>(value);
        if (!mapping && !sequence(value)) return leaves_ == Leaves::Any ? native::borrow(value) : copy(py::str(value), room);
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
        if (key_fault(key) == JsonFault::None) return native::borrow(key);
        return copy(py::isinstance<py::str>(key) ? native::borrow(key) : py::str(key), 0);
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
    JsonForm(const Call &call, py::handle error) : call_(call), error_(error) {}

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
            records_ = native::call_method(call_.global(kJson), kLoads, {native::call_method(error_, kJson)});
        } catch (py::error_already_set &e) {
            if (!e.matches(call_.global(kValueError))) throw;
        }
    }

    static py::object lookup(py::handle mapping, py::handle key) {
        if (!py::isinstance<py::dict>(mapping) || !mapping.contains(key)) return {};
        return mapping[key];
    }

    const Call &call_;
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
py::object reportable_errors(const Call &call, py::handle error) {
    py::list records = native::call_method(error, kErrors);
    JsonForm json_form(call, error);
    JsonWalk context_walk(Leaves::Json), member_walk(Leaves::Any);
    py::handle checked_input;  // the records of one error often share one input object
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

// ---- get_validate_result ----

py::object get_validate_result(const Call &call, Arg<param::kCls> cls, Arg<param::kData> data) {
    // A failing validation is this operation's usual business: its exception is taken as
    // a value rather than thrown through C++.
    py::object validated = native::call_method_or_null(cls, kModelValidate, {data});
    if (validated) {
        validated = native::call_or_null(call.global(kValidationResult), {py::bool_(true)}, kResult);
        if (validated) return validated;
    }
    py::object raised = native::take_raised();
    if (!native::matches(raised, call.global(kValidationError))) native::reraise(raised);
    py::object detail = reportable_errors(call, raised);
    return native::call(call.global(kValidationResult), {py::bool_(false), detail}, kResultDetail);
}

}  // namespace

JsonFault json_answer_fault(py::handle value) { return JsonWalk(Leaves::Any).fault(value, kJsonNesting); }

native::Spec declare_get_validate_result(const Annotations &a) {
    py::dict globals = py::reinterpret_borrow<py::dict>(a.globals);
    return native::declare<get_validate_result>("ConfigNode.get_validate_result", kGetValidateResultDoc,
                                                globals[kValidationResult], native::parameter<param::kCls>(),
                                                native::parameter<param::kData>().annotated(a.dict));
}

}  // namespace tarnwick::node
