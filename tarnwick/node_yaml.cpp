// tarnwick.node, the YAML members of ConfigNode: loading a file into a validated tree,
// and writing a tree as YAML, with comments on request.
//
// Loading parses inside the file's context manager and replaces a parse failure by the
// YAML library's error.  The commented dump writes the data with the YAML library, puts
// the root's docstring on top, doubles the line feeds and lets the walk put each nested
// node's comment block directly above the key line of its own field path
// (yaml_comments.cpp places them); with comments on, every scalar stays on one line, so
// blocks and doubled line feeds only ever fall between the lines of the data and never
// change a value.
#include "node.hpp"
#include "yaml_comments.hpp"

#include <cmath>
#include <utility>
#include <vector>

namespace tarnwick::node {
namespace {

using native::Arg;
using native::Call;

// ---- texts ----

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

constexpr const char *kYamlFileText = "Yaml file ";
constexpr const char *kFailedToLoadText = " failed to load: ";
constexpr const char *kRunsOfLineFeeds = "\\n\\n\\n+";

// ---- names ----

}  // namespace

namespace param {
constexpr char kYamlPath[] = "yaml_path", kEncoding[] = "encoding", kStrict[] = "strict", kContext[] = "context";
constexpr char kInclude[] = "include", kExclude[] = "exclude";
constexpr char kYamlText[] = "yaml_text", kIntent[] = "intent", kBaseTraces[] = "base_traces";
}  // namespace param

namespace {

const native::Name kOpen{"open"}, kYaml{"yaml"}, kJson{"json"}, kRe{"re"}, kException{"Exception"};
const native::Name kSafeLoad{"safe_load"}, kSafeDump{"safe_dump"}, kDump{"dump"}, kYamlError{"YAMLError"};
const native::Name kSafeDumper{"SafeDumper"}, kAddRepresenter{"add_representer"}, kRepresentScalar{"represent_scalar"};
const native::Name kEnter{"__enter__"}, kExit{"__exit__"}, kLoads{"loads"}, kSub{"sub"}, kReplace{"replace"};
const native::Name kModelValidate{"model_validate"}, kModelDumpJson{"model_dump_json"}, kModelDump{"model_dump"};
const native::Name kDoc{"doc"}, kSplit{"split"}, kJoin{"join"}, kContains{"__contains__"}, kGetItem{"get"};
const native::Name kRootModel{"__pydantic_root_model__"}, kAddCommentInYaml{"_add_comment_in_yaml"};
const native::Name kGetComment{"get_comment"}, kAnnotation{"annotation"}, kOrigin{"__origin__"};
const native::Name kDiscriminator{"discriminator"}, kSerializationAlias{"serialization_alias"};
const native::Name kModelFields{"model_fields"}, kConfigNode{"ConfigNode"}, kUnion{"Union"};
const native::Name kConvertTextToComment{"convert_text_to_comment"};
const native::Name kLineFeed{"\n"}, kTwoLineFeeds{"\n\n"}, kCommentMark{"# "}, kNull{"null"};
const native::Name kStrTag{"tag:yaml.org,2002:str"}, kDoubleQuoted{"\""}, kJsonMode{"json"};

const native::Keywords kOpenKeywords{"encoding"};
const native::Keywords kValidateKeywords{"strict", "context", "by_alias", "by_name"};
const native::Keywords kJsonOutputKeywords{"include", "exclude", "by_alias", "exclude_unset", "exclude_defaults",
                                           "exclude_none", "round_trip", "warnings"};
const native::Keywords kDumpInJsonModeKeywords{"mode", "include", "exclude", "by_alias", "exclude_unset",
                                               "exclude_defaults", "exclude_none", "round_trip", "warnings"};
const native::Keywords kSafeDumpKeywords{"indent", "sort_keys", "allow_unicode", "default_flow_style"};
const native::Keywords kSingleLineKeywords{"Dumper", "indent", "width", "sort_keys", "allow_unicode",
                                           "default_flow_style"};
const native::Keywords kWalkStartKeywords{"yaml_text", "intent"};
const native::Keywords kWalkKeywords{"yaml_text", "intent", "base_traces"};
const native::Keywords kCommentKeywords{"comment_text", "indent", "indent_level"};

// ---- model_validate_yaml ----

// `with file: data = yaml.safe_load(file)`, a parse failure of the Exception family
// raised again as the YAML library's error.  The file is closed however the block ends.
py::object load_yaml_file(const Call &call, py::handle file, py::handle yaml_path) {
    py::object manager_type = py::type::of(file);
    py::object exit = py::getattr(manager_type, kExit);
    py::object opened = native::call(py::getattr(manager_type, kEnter), {file});
    py::object data;
    try {
        try {
            data = native::call_method(call.global(kYaml), kSafeLoad, {opened});
        } catch (py::error_already_set &e) {
            if (!e.matches(call.global(kException))) throw;
            native::while_handling(e, [&] {
                py::object yaml_error = py::getattr(call.global(kYaml), kYamlError);
                py::str message = py::str(kYamlFileText) + native::formatted(yaml_path) + py::str(kFailedToLoadText) +
                                  native::formatted(e.value());
                native::raise(native::call(yaml_error, {message}));
            });
        }
    } catch (py::error_already_set &e) {
        // A file's __exit__ closes it and never swallows the exception; as in a with
        // statement, it runs while the exception is being handled.
        native::while_handling(e, [&] {
            native::call(exit, {file, e.type(), e.value(), e.trace() ? e.trace() : py::none()});
        });
        throw;
    }
    native::call(exit, {file, py::none(), py::none(), py::none()});
    return data;
}

py::object model_validate_yaml(const Call &call, Arg<param::kCls> cls, Arg<param::kYamlPath> yaml_path,
                               Arg<param::kEncoding> encoding, Arg<param::kStrict> strict,
                               Arg<param::kContext> context) {
    py::object file = native::call(call.global(kOpen), {yaml_path, py::str("r"), encoding}, kOpenKeywords);
    py::object data = load_yaml_file(call, file, yaml_path);
    // Keys may be field names or aliases: the dump writes either, by its `by_alias`.
    return native::call_method(cls, kModelValidate, {data, strict, context, py::bool_(true), py::bool_(true)},
                               kValidateKeywords);
}

// ---- the data a dump writes ----

bool non_finite(py::handle value) {
    return py::isinstance<py::float_>(value) && !std::isfinite(value.cast<double>());
}

// The JSON output writes infinite and NaN floats as null.  Where the data read back holds
// a null at which the dump in JSON mode (the same options) holds such a float, the float
// is put back, so the YAML library writes .inf, -.inf or .nan; every other value stays.
py::object with_non_finite_floats(py::handle self, py::handle json_text, py::object data, py::handle include,
                                  py::handle exclude, py::handle by_alias, py::handle exclude_unset,
                                  py::handle exclude_defaults, py::handle exclude_none, py::handle round_trip) {
    if (!py::isinstance<py::str>(json_text) || !native::truthy(native::call_method(json_text, kContains, {kNull})))
        return data;
    // No second round of serialization warnings.
    py::object python = native::call_method(self, kModelDump,
                                            {kJsonMode, include, exclude, by_alias, exclude_unset, exclude_defaults,
                                             exclude_none, round_trip, py::bool_(false)},
                                            kDumpInJsonModeKeywords);
    if (data.is_none()) return non_finite(python) ? python : data;
    // Containers of both, side by side; only where their shapes agree.
    std::vector<std::pair<py::object, py::object>> pending{{data, python}};
    auto put_back = [&](py::object read, py::object dumped, auto &&assign) {
        if (read.is_none()) {
            if (non_finite(dumped)) assign(dumped);
        } else {
            pending.emplace_back(std::move(read), std::move(dumped));
        }
    };
    while (!pending.empty()) {
        auto [read, dumped] = std::move(pending.back());
        pending.pop_back();
        if (py::isinstance<py::dict>(read) && py::isinstance<py::dict>(dumped)) {
            auto read_dict = py::reinterpret_borrow<py::dict>(read), dumped_dict = py::reinterpret_borrow<py::dict>(dumped);
            for (auto item : read_dict) {
                if (!dumped_dict.contains(item.first)) continue;
                put_back(native::borrow(item.second), dumped_dict[item.first],
                         [&](py::handle value) { read_dict[item.first] = value; });
            }
        } else if (py::isinstance<py::list>(read) && py::isinstance<py::list>(dumped)) {
            auto read_list = py::reinterpret_borrow<py::list>(read), dumped_list = py::reinterpret_borrow<py::list>(dumped);
            if (read_list.size() != dumped_list.size()) continue;
            for (size_t i = 0; i < read_list.size(); i++)
                put_back(read_list[i], dumped_list[i], [&](py::handle value) { read_list[i] = value; });
        }
    }
    return data;
}

// ---- the single-line YAML writer used with comments on ----

// Whether the YAML library counts a line break in `text`.
bool has_line_break(py::handle text) {
    return native::visit_text(text, [](const auto *units, py::ssize_t length) {
        for (py::ssize_t i = 0; i < length; i++) {
            std::uint32_t ch = units[i];
            if (ch == '\n' || ch == 0x85 || ch == 0x2028 || ch == 0x2029) return true;
        }
        return false;
    });
}

}  // namespace

namespace param {
constexpr char kDumper[] = "dumper", kData[] = "data";
}  // namespace param

namespace {

// Representer of texts: a text holding a line break is written double-quoted, its
// breaks as escapes; every other text as the safe representer writes it.
py::object represent_str(const Call &, Arg<param::kDumper> dumper, Arg<param::kData> data) {
    py::handle style = has_line_break(data) ? kDoubleQuoted.get() : py::none();
    return native::call_method(dumper, kRepresentScalar, {kStrTag, data, style});
}

// The safe dumper with that representer, made once for each SafeDumper class of the
// YAML module (so an application that replaces yaml.SafeDumper gets its own).
py::object single_line_dumper(const Call &call) {
    static py::gil_safe_call_once_and_store<py::dict> made;
    py::dict &dumpers = made.call_once_and_store_result([] { return py::dict(); }).get_stored();
    py::object safe_dumper = py::getattr(call.global(kYaml), kSafeDumper);
    if (dumpers.contains(safe_dumper)) return dumpers[safe_dumper];
    py::object representer = native::make_function(
        native::declare<represent_str>("SingleLineSafeDumper.represent_str", nullptr, {},
                                       native::parameter<param::kDumper>(), native::parameter<param::kData>()),
        call.globals());
    py::object dumper =
        native::make_class(call.globals(), "SingleLineSafeDumper", py::make_tuple(safe_dumper), [](auto &) {});
    native::call_method(dumper, kAddRepresenter, {py::type::of(py::str("")), representer});
    dumpers[safe_dumper] = dumper;
    return dumper;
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

// The key under which the JSON output wrote the field: its serialization alias when the
// dump was by alias and the field has one, else its name.
py::object written_key(py::handle field_name, py::handle field_info) {
    if (current_dump != nullptr && current_dump->by_alias) {
        py::object alias = py::getattr(field_info, kSerializationAlias);
        if (py::isinstance<py::str>(alias)) return alias;
    }
    return native::borrow(field_name);
}

// ---- model_dump_yaml ----

// The indentation the YAML library really uses for `indent`: its emitter takes an indent
// only when `indent and 1 < indent < 10`, and nests by 2 otherwise.
py::object indentation_used(py::handle indent) {
    if (native::truthy(indent) && py::int_(1) < indent && indent < py::int_(10)) return native::borrow(indent);
    return py::int_(2);
}

// The docstring header: each line of the docstring behind "# ", then a line feed.
py::object docstring_header(py::handle doc) {
    py::object lines = py::isinstance<py::str>(doc) ? py::object(comments::comment_lines(doc, false))
                                                    : native::call_method(doc, kSplit, {kLineFeed});
    py::list marked;
    for (py::handle line : lines) marked.append(kCommentMark.get() + native::borrow(line));
    return native::call_method(kLineFeed, kJoin, {marked}) + kLineFeed.get();
}

// The steps of model_dump_yaml, each in a frame of its own: the walk of step 4 recurses
// through every nested node, and what the other steps hold need not stay on the stack
// below it.

// 1. The data as the JSON output writes it, read back into plain data.
[[gnu::noinline]] py::object dumped_data(const Call &call, py::handle self, py::handle include, py::handle exclude,
                                         py::handle by_alias, py::handle exclude_unset, py::handle exclude_defaults,
                                         py::handle exclude_none, py::handle round_trip, py::handle warnings) {
    py::object json_text = native::call_method(
        self, kModelDumpJson,
        {include, exclude, by_alias, exclude_unset, exclude_defaults, exclude_none, round_trip, warnings},
        kJsonOutputKeywords);
    py::object data = native::call_method(call.global(kJson), kLoads, {json_text});
    return with_non_finite_floats(self, json_text, data, include, exclude, by_alias, exclude_unset, exclude_defaults,
                                  exclude_none, round_trip);
}

// 2. Without comments: the YAML library's text.
[[gnu::noinline]] py::object plain_yaml(const Call &call, py::handle data, py::handle indent) {
    return native::call_method(call.global(kYaml), kSafeDump,
                               {data, indent, py::bool_(false), py::bool_(true), py::bool_(false)}, kSafeDumpKeywords);
}

// 3. With comments: the same dump with every scalar on one line, the docstring on top,
//    every line feed doubled.
[[gnu::noinline]] py::object doubled_yaml(const Call &call, py::handle self, py::handle data, py::handle indent) {
    py::object text = native::call_method(call.global(kYaml), kDump,
                                          {data, single_line_dumper(call), indent, py::float_(HUGE_VAL),
                                           py::bool_(false), py::bool_(true), py::bool_(false)},
                                          kSingleLineKeywords);
    py::object doc = py::getattr(self, kDoc);
    if (native::truthy(doc)) text = docstring_header(doc) + text;
    return native::call_method(text, kReplace, {kLineFeed, kTwoLineFeeds});
}

// 4. Each nested node's comment above its key, by the walk, indented as the YAML library
//    indented the keys.
[[gnu::noinline]] py::object commented(py::handle self, py::handle text, py::handle indent, py::handle by_alias) {
    DumpScope dump(native::truthy(by_alias));
    return native::call_method(self, kAddCommentInYaml, {text, indentation_used(indent)}, kWalkStartKeywords);
}

// 5. No two empty lines after each other.
[[gnu::noinline]] py::object without_runs_of_empty_lines(const Call &call, py::handle text) {
    return native::call_method(call.global(kRe), kSub, {py::str(kRunsOfLineFeeds), kTwoLineFeeds, text});
}

py::object model_dump_yaml(const Call &call, Arg<param::kSelf> self, Arg<param::kComment> comment,
                           Arg<param::kIndent> indent, Arg<param::kInclude> include, Arg<param::kExclude> exclude,
                           Arg<param::kByAlias> by_alias, Arg<param::kExcludeUnset> exclude_unset,
                           Arg<param::kExcludeDefaults> exclude_defaults, Arg<param::kExcludeNone> exclude_none,
                           Arg<param::kRoundTrip> round_trip, Arg<param::kWarnings> warnings) {
    py::object data = dumped_data(call, self, include, exclude, by_alias, exclude_unset, exclude_defaults,
                                  exclude_none, round_trip, warnings);
    if (!native::truthy(comment)) return plain_yaml(call, data, indent);
    py::object text = doubled_yaml(call, self, data, indent);
    text = commented(self, text, indent, by_alias);
    return without_runs_of_empty_lines(call, text);
}

// ---- _add_comment_in_yaml ----

// The walk over one node's fields: each nested node's subtree first (by the node's own
// `_add_comment_in_yaml`), then that node's comment block above its key.  `path` holds
// the field names, `keys` the same path as the keys were written.
void comment_fields(const Call &call, py::handle self, py::handle indent, py::handle path, py::handle keys,
                    comments::CommentedText &text) {
    native::RecursionGuard guard(" while calling a Python object");
    const bool by_alias = current_dump != nullptr && current_dump->by_alias;
    py::object node_class = call.global(kConfigNode);
    for (py::handle item : native::field_items(self)) {
        auto [field_name, field_info] = native::unpack_pair(item);
        // A new list of the path, then (for a field of a mapping) a new list of it and the
        // field's name: appending to the first, which nothing else holds, makes the same.
        py::list current_traces = native::new_list(path);
        py::list current_keys = by_alias ? native::new_list(keys) : current_traces;
        if (!native::truthy(py::getattr(self, kRootModel))) {
            current_traces.append(field_name);
            if (by_alias) current_keys.append(written_key(field_name, field_info));
        }
        py::object field_value = py::getattr(self, field_name);
        py::object comment = py::str("");
        if (py::isinstance(field_value, node_class)) {
            py::object walk = py::getattr(field_value, kAddCommentInYaml);
            if (native::is_bound(walk, call.function())) {
                // The node's walk is this one: it goes on in the same text.
                comment_fields(call, field_value, indent, current_traces, current_keys, text);
            } else {
                HandedPath handed(current_traces, current_keys);
                text.replace(native::call(walk, {text.text(), indent, current_traces}, kWalkKeywords));
            }
            comment = native::call(py::getattr(field_value, kGetComment));
        }
        if (!native::truthy(comment)) continue;
        py::object origin = native::getattr(py::getattr(field_info, kAnnotation), kOrigin, py::none());
        if (origin.equal(call.global(kUnion))) {
            py::object discriminator = py::getattr(field_info, kDiscriminator);
            if (!discriminator.is_none()) {
                // The child holds the earlier lists.
                py::list member_keys = by_alias ? native::new_list(current_keys) : py::list();
                current_traces = native::new_list(current_traces);
                current_traces.append(discriminator);
                if (by_alias) {
                    py::object member_fields = py::getattr(py::type::of(field_value), kModelFields);
                    py::object member_field = native::call_method(member_fields, kGetItem, {discriminator, py::none()});
                    member_keys.append(member_field.is_none() ? discriminator : written_key(discriminator, member_field));
                    current_keys = member_keys;
                } else {
                    current_keys = current_traces;
                }
            }
        }
        py::int_ indent_level(static_cast<py::ssize_t>(current_traces.size()) - 1);
        py::object block = native::call(call.global(kConvertTextToComment), {comment, indent, indent_level},
                                        kCommentKeywords);
        text.place(current_keys, block);
    }
}

py::object add_comment_in_yaml(const Call &call, Arg<param::kSelf> self, Arg<param::kYamlText> yaml_text,
                               Arg<param::kIntent> indent, Arg<param::kBaseTraces> base_traces) {
    py::object path = base_traces.is_none() ? py::object(py::list()) : native::borrow(base_traces);
    // Called by an override of the walk with the path it was handed: the keys as written.
    py::object keys = path;
    if (current_dump != nullptr && current_dump->by_alias && current_dump->handed_path.is(path))
        keys = current_dump->handed_keys;
    comments::CommentedText text(native::borrow(yaml_text));
    comment_fields(call, self, indent, path, keys, text);
    return text.text();
}

}  // namespace

native::Spec declare_model_validate_yaml(const Annotations &a) {
    py::dict globals = py::reinterpret_borrow<py::dict>(a.globals);
    return native::declare<model_validate_yaml>(
        "ConfigNode.model_validate_yaml", kModelValidateYamlDoc, a.config_node,
        native::parameter<param::kCls>().annotated(a.type[a.config_node]),
        native::parameter<param::kYamlPath>().annotated(globals["Union"][py::make_tuple(globals["Path"], a.str)]),
        native::keyword_only<param::kEncoding>().annotated(a.str).defaults_to(py::str("utf-8")),
        native::keyword_only<param::kStrict>().annotated(a.boolean).defaults_to(a.none),
        native::keyword_only<param::kContext>().annotated(a.dict[py::make_tuple(a.str, globals["Any"])]).defaults_to(a.none));
}

native::Spec declare_model_dump_yaml(const Annotations &a) {
    return native::declare<model_dump_yaml>(
        "ConfigNode.model_dump_yaml", kModelDumpYamlDoc, a.str, native::parameter<param::kSelf>(),
        native::keyword_only<param::kComment>().annotated(a.boolean).defaults_to(py::bool_(false)),
        native::keyword_only<param::kIndent>().annotated(a.integer).defaults_to(py::int_(2)),
        native::keyword_only<param::kInclude>().annotated(a.list_of_str).defaults_to(a.none),
        native::keyword_only<param::kExclude>().annotated(a.list_of_str).defaults_to(a.none), dump_switches(a));
}

native::Spec declare_add_comment_in_yaml(const Annotations &a) {
    return native::declare<add_comment_in_yaml>(
        "ConfigNode._add_comment_in_yaml", kAddCommentInYamlDoc, a.str, native::parameter<param::kSelf>(),
        native::parameter<param::kYamlText>().annotated(a.str), native::parameter<param::kIntent>().annotated(a.integer),
        native::parameter<param::kBaseTraces>().annotated(a.list_of_str).defaults_to(a.none));
}

}  // namespace tarnwick::node
