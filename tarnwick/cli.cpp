// tarnwick.cli: Markdown output (print_md) and the terminal chooser (UserSelect).
//
// The chooser asks through the prompt library and shields its caller from ordinary
// prompting failures: fewer than two options answer without asking, and an exception of
// the `Exception` family raised while prompting is logged as a warning and answered at
// random from the `random` module's shared generator.  Every module name is read from
// the module namespace at each call, so an application's replacement takes effect.
#include "native/native.hpp"
#include "submodules.hpp"

namespace tarnwick {
namespace {

using native::Arg;
using native::Call;

// ---- texts ----

constexpr const char *kPrintMdDoc = "Print Markdown text to console.";
constexpr const char *kUserSelectDoc = "A class to help user select from a list of options.";
constexpr const char *kSingleSelectDoc = "Return the index of the selected option.";
constexpr const char *kMultipleSelectDoc = "Return the indexes of the selected options.";

constexpr const char *kSingleSelectWarning =
    "Single selector loading error, system made random selection. Options: ";
constexpr const char *kMultipleSelectWarning =
    "Multiple selector loading error, system made random selection. Options: ";
constexpr const char *kWarningException = ", exception: ";

// Printed in red when a required multiple choice is submitted empty.
constexpr const char *kRetryLine = "[x] 您没有选择任何选项，请重试（按空格选择选项，按回车确认）";

// ---- names ----

namespace param {
constexpr char kMd[] = "md", kSelf[] = "self";
}  // namespace param

const native::Name kConsole{"Console"}, kMarkdown{"Markdown"}, kText{"Text"}, kPrint{"print"}, kPrintMd{"print_md"};
const native::Name kChoice{"Choice"}, kListPrompt{"ListPrompt"}, kCheckboxPrompt{"CheckboxPrompt"}, kPrompt{"prompt"};
const native::Name kLogger{"logger"}, kWarning{"warning"}, kRandom{"random"}, kRandint{"randint"}, kSample{"sample"};
const native::Name kException{"Exception"}, kRange{"range"}, kOptions{"options"}, kTitle{"title"}, kDesc{"desc"};
const native::Name kRequired{"required"}, kChoices{"choices"}, kData{"data"}, kList{"List"}, kDataclass{"dataclass"};
const native::Name kStr{"str"}, kBool{"bool"}, kInt{"int"};
const native::Keywords kChoiceKeywords{"name", "data"}, kStyle{"style"};

// The warning text: prefix, options and exception joined as an f-string joins them
// (each value converted by `format` with an empty format string, as `str` would).
py::str warning_text(const char *prefix, py::handle options, py::handle exception) {
    py::str shown_options = native::formatted(options);
    py::str shown_exception = native::formatted(exception);
    return py::str(prefix) + shown_options + py::str(kWarningException) + shown_exception;
}

py::int_ option_count(py::handle self) { return py::int_(py::len(py::getattr(self, kOptions))); }

// ---- print_md ----

py::object print_md(const Call &call, Arg<param::kMd> md) {
    py::object console = native::call(call.global(kConsole));
    py::object markdown = native::call(call.global(kMarkdown), {md});
    native::call_method(console, kPrint, {markdown});
    return py::none();
}

// ---- UserSelect ----

py::object post_init(const Call &call, Arg<param::kSelf> self) {
    py::object desc = py::getattr(self, kDesc);
    if (native::truthy(desc)) native::call(call.global(kPrintMd), {desc});
    py::list choices;
    size_t index = 0;
    for (py::handle option : py::getattr(self, kOptions)) {
        choices.append(native::call(call.global(kChoice), {option, py::int_(index)}, kChoiceKeywords));
        ++index;
    }
    py::setattr(self, kChoices, choices);
    return py::none();
}

py::object single_select(const Call &call, Arg<param::kSelf> self) {
    if (py::len(py::getattr(self, kOptions)) <= 1) return py::int_(0);
    try {
        py::object prompt =
            native::call(call.global(kListPrompt), {py::getattr(self, kTitle), py::getattr(self, kChoices)});
        py::object chosen = native::call_method(prompt, kPrompt);
        return py::getattr(chosen, kData);
    } catch (py::error_already_set &e) {
        if (!e.matches(call.global(kException))) throw;
        // As in an except clause: what the warning or the fallback raises has `e` as context.
        return native::while_handling(e, [&] {
            py::object warning = py::getattr(call.global(kLogger), kWarning);
            native::call(warning, {warning_text(kSingleSelectWarning, py::getattr(self, kOptions), e.value())});
            py::object randint = py::getattr(call.global(kRandom), kRandint);
            return native::call(randint, {py::int_(0), option_count(self) - py::int_(1)});
        });
    }
}

py::object multiple_select(const Call &call, Arg<param::kSelf> self) {
    if (py::len(py::getattr(self, kOptions)) <= 1) {
        py::list first_only;
        first_only.append(0);
        return std::move(first_only);
    }
    try {
        // Asked again for as long as a required choice is submitted empty.
        while (true) {
            py::object prompt =
                native::call(call.global(kCheckboxPrompt), {py::getattr(self, kTitle), py::getattr(self, kChoices)});
            py::object chosen = native::call_method(prompt, kPrompt);
            py::list selected_index_list;
            for (py::handle choice : chosen) selected_index_list.append(py::getattr(choice, kData));
            if (native::truthy(py::getattr(self, kRequired)) && selected_index_list.empty()) {
                py::object console = native::call(call.global(kConsole));
                native::call_method(console, kPrint,
                                    {native::call(call.global(kText), {py::str(kRetryLine), py::str("red")}, kStyle)});
                continue;
            }
            return std::move(selected_index_list);
        }
    } catch (py::error_already_set &e) {
        if (!e.matches(call.global(kException))) throw;
        return native::while_handling(e, [&] {
            py::object warning = py::getattr(call.global(kLogger), kWarning);
            native::call(warning, {warning_text(kMultipleSelectWarning, py::getattr(self, kOptions), e.value())});
            py::int_ length = option_count(self);
            py::object random = call.global(kRandom);
            py::object k = native::call(py::getattr(random, kRandint), {py::int_(1), length});
            py::object sample = py::getattr(random, kSample);
            return native::call(sample, {native::call(call.global(kRange), {length}), k});
        });
    }
}

// A plain class, laid out as its class statement would, then made a data class by the
// module's `dataclass` (looked up before the class is made, as a decorator is).
py::object make_user_select(py::module_ module) {
    py::dict g = module.attr("__dict__");
    py::object str = native::builtin(kStr), boolean = native::builtin(kBool), integer = native::builtin(kInt);
    py::object decorator = g[kDataclass];
    py::object cls = native::make_class(g, "UserSelect", py::tuple(), [&](native::ClassNamespace &ns) {
        py::dict annotations;
        ns.set("__annotations__", annotations);
        ns.set("__doc__", py::str(kUserSelectDoc));
        annotations["options"] = g[kList][str];
        ns.set("title", py::str(""));
        annotations["title"] = str;
        ns.set("desc", py::str(""));
        annotations["desc"] = str;
        ns.set("required", py::bool_(true));
        annotations["required"] = boolean;
        ns.method(native::declare<post_init>("UserSelect.__post_init__", nullptr, {}, native::parameter<param::kSelf>()));
        ns.method(native::declare<single_select>("UserSelect.single_select", kSingleSelectDoc, integer,
                                                 native::parameter<param::kSelf>()));
        ns.method(native::declare<multiple_select>("UserSelect.multiple_select", kMultipleSelectDoc, g[kList][integer],
                                                   native::parameter<param::kSelf>()));
    });
    return native::call(decorator, {cls});
}

}  // namespace

void cli_body(py::module_ module) {
    auto import = [](const char *name) { return py::module_::import(name); };

    // Libraries, in order.
    module.attr("random") = import("random");
    module.attr("dataclass") = import("dataclasses").attr("dataclass");
    module.attr("List") = import("typing").attr("List");
    module.attr("logger") = import("loguru").attr("logger");
    py::module_ noneprompt = import("noneprompt");
    module.attr("CheckboxPrompt") = noneprompt.attr("CheckboxPrompt");
    module.attr("ListPrompt") = noneprompt.attr("ListPrompt");
    module.attr("Choice") = noneprompt.attr("Choice");
    module.attr("Console") = import("rich.console").attr("Console");
    module.attr("Markdown") = import("rich.markdown").attr("Markdown");
    module.attr("Text") = import("rich.text").attr("Text");

    native::define(module, native::declare<print_md>("print_md", kPrintMdDoc, {},
                                                     native::parameter<param::kMd>().annotated(native::builtin(kStr))));
    module.attr("UserSelect") = make_user_select(module);
}

}  // namespace tarnwick
