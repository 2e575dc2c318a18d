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

namespace native = tarnwick::native;
using native::Call;
using native::Param;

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

// ---- helpers ----

// The warning text: prefix, options and exception joined as an f-string joins them
// (each value converted by `format` with an empty format string, as `str` would).
py::str warning_text(const char *prefix, py::handle options, py::handle exception) {
    py::list parts;
    parts.append(py::str(prefix));
    parts.append(native::formatted(options));
    parts.append(py::str(kWarningException));
    parts.append(native::formatted(exception));
    return py::str("").attr("join")(parts);
}

py::int_ option_count(py::handle self) { return py::int_(py::len(self.attr("options"))); }

// ---- print_md ----

py::object print_md(const Call &call) {
    py::object console = call.global("Console")();
    py::object markdown = call.global("Markdown")(call[0]);
    console.attr("print")(markdown);
    return py::none();
}

// ---- UserSelect ----

py::object post_init(const Call &call) {
    py::handle self = call[0];
    if (py::bool_(self.attr("desc"))) call.global("print_md")(self.attr("desc"));
    py::list choices;
    size_t index = 0;
    for (py::handle option : self.attr("options")) {
        choices.append(call.global("Choice")(py::arg("name") = option, py::arg("data") = py::int_(index)));
        ++index;
    }
    self.attr("choices") = choices;
    return py::none();
}

py::object single_select(const Call &call) {
    py::handle self = call[0];
    if (py::len(self.attr("options")) <= 1) return py::int_(0);
    try {
        py::object prompt = call.global("ListPrompt")(self.attr("title"), self.attr("choices"));
        py::object chosen = prompt.attr("prompt")();
        py::object index = chosen.attr("data");
        return index;
    } catch (py::error_already_set &e) {
        if (!e.matches(call.global("Exception"))) throw;
        // As in an except clause: what the warning or the fallback raises has `e` as context.
        return native::while_handling(e, [&] {
            py::object warning = call.global("logger").attr("warning");
            warning(warning_text(kSingleSelectWarning, self.attr("options"), e.value()));
            py::object randint = call.global("random").attr("randint");
            return randint(0, option_count(self) - py::int_(1));
        });
    }
}

py::object multiple_select(const Call &call) {
    py::handle self = call[0];
    if (py::len(self.attr("options")) <= 1) {
        py::list first_only;
        first_only.append(0);
        return first_only;
    }
    try {
        // Asked again for as long as a required choice is submitted empty.
        while (true) {
            py::object prompt = call.global("CheckboxPrompt")(self.attr("title"), self.attr("choices"));
            py::object chosen = prompt.attr("prompt")();
            py::list selected_index_list;
            for (py::handle choice : chosen) selected_index_list.append(choice.attr("data"));
            if (py::bool_(self.attr("required")) && selected_index_list.empty()) {
                py::object console = call.global("Console")();
                console.attr("print")(call.global("Text")(kRetryLine, py::arg("style") = "red"));
                continue;
            }
            return selected_index_list;
        }
    } catch (py::error_already_set &e) {
        if (!e.matches(call.global("Exception"))) throw;
        return native::while_handling(e, [&] {
            py::object warning = call.global("logger").attr("warning");
            warning(warning_text(kMultipleSelectWarning, self.attr("options"), e.value()));
            py::int_ length = option_count(self);
            py::object k = call.global("random").attr("randint")(1, length);
            py::object sample = call.global("random").attr("sample");
            return sample(call.global("range")(length), k);
        });
    }
}

// A plain class, laid out as its class statement would, then made a data class by the
// module's `dataclass` (looked up before the class is made, as a decorator is).
py::object make_user_select(py::module_ module) {
    py::dict g = module.attr("__dict__");
    py::module_ builtins = py::module_::import("builtins");
    py::object str = builtins.attr("str"), boolean = builtins.attr("bool"), integer = builtins.attr("int");
    py::object decorator = native::lookup_global(g, "dataclass");
    auto fn = [&](native::Spec spec) { return native::make_function(spec, g); };

    py::object cls = native::make_class("UserSelect", py::tuple(), [&](py::object ns) {
        ns["__module__"] = module.attr("__name__");
        ns["__qualname__"] = "UserSelect";
        py::dict annotations;
        ns["__annotations__"] = annotations;
        ns["__doc__"] = kUserSelectDoc;
        annotations["options"] = g["List"][str];
        ns["title"] = "";
        annotations["title"] = str;
        ns["desc"] = "";
        annotations["desc"] = str;
        ns["required"] = true;
        annotations["required"] = boolean;
        ns["__post_init__"] = fn({"__post_init__", "UserSelect.__post_init__", {Param("self")}, {}, nullptr, post_init});
        ns["single_select"] = fn({"single_select", "UserSelect.single_select", {Param("self")}, integer,
                                  kSingleSelectDoc, single_select});
        ns["multiple_select"] = fn({"multiple_select", "UserSelect.multiple_select", {Param("self")},
                                    g["List"][integer], kMultipleSelectDoc, multiple_select});
    });
    return decorator(cls);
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

    py::dict g = module.attr("__dict__");
    module.attr("print_md") = native::make_function(
        {"print_md", "print_md", {Param("md").annotated(py::module_::import("builtins").attr("str"))}, {}, kPrintMdDoc,
         print_md},
        g);
    module.attr("UserSelect") = make_user_select(module);
}

}  // namespace tarnwick
