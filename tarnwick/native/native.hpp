// The shared native layer: what a feature file needs to define Python-visible functions
// and classes in C++ and to call Python exactly as the interpreter would.
//
// A function is declared once, beside its C++ body: `declare<body>(qualname, doc,
// returns, parameters...)`.  The body takes the call's environment and then one argument
// per parameter, each typed by the parameter's name (`Arg<kIndent> indent`), so the
// compiler checks that declaration and body list the same parameters in the same order.
// Python is called through `call` and `call_method` with names made once (`Name`,
// `Keywords`); everything that touches CPython's object layouts, reference counts or type
// slots lives behind this header (see README.md beside it).
#pragma once

#include <pybind11/gil_safe_call_once.h>
#include <pybind11/pybind11.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace tarnwick::native {

namespace py = pybind11;

// ---- names ----

// An attribute, method, keyword or global name: an interned text made on first use and
// kept for the life of the process, as the names in a code object are.  Lookups with it
// hit the interpreter's attribute caches and identity tests.  Declare one per name, near
// the top of a file:  const native::Name kModelConfig{"model_config"};
class Name {
public:
    constexpr explicit Name(const char *text) : text_(text) {}
    py::handle get() const;
    operator py::handle() const { return get(); }
    const char *c_str() const { return text_; }

private:
    const char *text_;
    mutable py::gil_safe_call_once_and_store<py::object> object_;
};

// The keyword names of a call, made one tuple of interned texts on first use.
class Keywords {
public:
    Keywords(std::initializer_list<const char *> names) : names_(names) {}
    py::handle get() const;
    size_t size() const { return names_.size(); }

private:
    std::vector<const char *> names_;
    mutable py::gil_safe_call_once_and_store<py::object> tuple_;
};

// ---- calling Python ----

// `callable(*positional, **dict(zip(keywords, the last arguments)))` in one vectorcall:
// the last `keywords.size()` of `arguments` are passed by those names.
py::object call(py::handle callable, std::initializer_list<py::handle> arguments = {});
py::object call(py::handle callable, std::initializer_list<py::handle> arguments, const Keywords &keywords);

// `self.name(*arguments)` (and with keywords) the way the interpreter calls a method: no
// bound method is made when the attribute is a plain function of the type.
py::object call_method(py::handle self, const Name &name, std::initializer_list<py::handle> arguments = {});
py::object call_method(py::handle self, const Name &name, std::initializer_list<py::handle> arguments,
                       const Keywords &keywords);

// The same calls for a body that handles an expected exception itself (a validation that
// may fail), without the cost of a C++ throw: a null object when the call raised, the
// exception then left set on the interpreter, for the body to return (a body that
// returns a null object with an exception set raises it) or to take with `take_raised`.
py::object call_method_or_null(py::handle self, const Name &name, std::initializer_list<py::handle> arguments = {});
py::object call_or_null(py::handle callable, std::initializer_list<py::handle> arguments, const Keywords &keywords);
// The exception a failed `..._or_null` call left set, taken off the interpreter.
py::object take_raised();
// Whether the exception `raised` matches `type`, as an `except type:` clause tests it.
bool matches(py::handle raised, py::handle type);
// Raises `raised` again, unchanged (its traceback kept), as a bare `raise` in its handler.
[[noreturn]] void reraise(py::handle raised);

// The interpreter's truth test (`bool(value)`, errors of `__bool__` propagated).
bool truthy(py::handle value);

// A new reference to `value`, for a body that hands on an argument or keeps it.
inline py::object borrow(py::handle value) { return py::reinterpret_borrow<py::object>(value); }

// The built-in `name`, read from the builtins module now.
py::object builtin(const Name &name);

// ---- function objects ----

enum class Kind { Positional, KeywordOnly, VarArgs, VarKeywords };

// One argument of a call, typed by its parameter's name (a `constexpr char` array):
// `Arg<kIndent> indent` in a body is the argument of the parameter named by kIndent.
template <const char *Name>
class Arg : public py::handle {
public:
    static constexpr const char *name = Name;
    explicit Arg(py::handle value) : py::handle(value) {}
};
// The tuple of the extra positional arguments (`*args`) and the dict of the extra keyword
// arguments (`**kwargs`).
template <const char *Name>
class ArgTuple : public py::tuple {
public:
    static constexpr const char *name = Name;
    explicit ArgTuple(py::handle value) : py::tuple(py::reinterpret_borrow<py::tuple>(value)) {}
};
template <const char *Name>
class ArgDict : public py::dict {
public:
    static constexpr const char *name = Name;
    explicit ArgDict(py::handle value) : py::dict(py::reinterpret_borrow<py::dict>(value)) {}
};

// A declared parameter: name, kind, annotation (null: none), default (null: required).
struct ParameterInfo {
    const char *name;
    Kind kind;
    py::object annotation;
    py::object default_value;
};

template <const char *Name, Kind K>
struct Parameter : ParameterInfo {
    static constexpr const char *name_v = Name;
    static constexpr Kind kind_v = K;
    Parameter() : ParameterInfo{Name, K, {}, {}} {}
    Parameter annotated(py::object value) && {
        annotation = std::move(value);
        return std::move(*this);
    }
    Parameter defaults_to(py::object value) && {
        static_assert(K == Kind::Positional || K == Kind::KeywordOnly, "only a single parameter has a default");
        default_value = std::move(value);
        return std::move(*this);
    }
};

template <const char *Name>
Parameter<Name, Kind::Positional> parameter() { return {}; }
template <const char *Name>
Parameter<Name, Kind::KeywordOnly> keyword_only() { return {}; }
template <const char *Name>
Parameter<Name, Kind::VarArgs> var_args() { return {}; }
template <const char *Name>
Parameter<Name, Kind::VarKeywords> var_keywords() { return {}; }

class Call;
using Body = py::object (*)(const Call &call);
namespace detail {
template <auto F, typename Parameters>
struct Invoker;
}

// Everything a function object carries but its module: qualified name (its last part is
// the name), docstring (nullptr: None), return annotation (null: none), parameters in
// signature order, body and the state the body closes over.
struct Spec {
    const char *qualname;
    const char *doc;
    py::object returns;
    std::vector<ParameterInfo> parameters;
    Body body;
    py::object state;

    // The same function closing over `value` (a local function's enclosing values).
    Spec closing_over(py::object value) && {
        state = std::move(value);
        return std::move(*this);
    }
};

// The environment of one call, as the body sees it: the closed-over state, the
// function's module globals and the function object itself.
class Call {
public:
    // The object the function closes over (None when it has none).
    py::handle state() const;
    // The module-level name `name` of the function's module, read now; NameError if absent.
    py::object global(const Name &name) const;
    py::handle function() const { return function_; }
    // The module globals (`__globals__`) of the function.
    py::handle globals() const;

private:
    // Made by the trampoline (internal.hpp); the bound arguments are read by the invoker.
    friend struct CallFrame;
    template <auto, typename>
    friend struct detail::Invoker;
    Call(PyObject *function, PyObject *const *slots) : function_(function), slots_(slots) {}
    PyObject *function_;
    PyObject *const *slots_;
};

namespace detail {

template <typename T>
struct is_parameter : std::false_type {};
template <const char *N, Kind K>
struct is_parameter<Parameter<N, K>> : std::true_type {};

template <typename P>
auto as_tuple(P &&p) {
    if constexpr (is_parameter<std::decay_t<P>>::value) return std::make_tuple(std::forward<P>(p));
    else return std::forward<P>(p);
}

template <typename F>
struct body_traits;
template <typename... A>
struct body_traits<py::object (*)(const Call &, A...)> {
    static constexpr size_t arity = sizeof...(A);
    using arguments = std::tuple<A...>;
};

template <typename A>
struct argument_kind;
template <const char *N>
struct argument_kind<Arg<N>> {
    static constexpr bool single = true, tuple = false, dict = false;
};
template <const char *N>
struct argument_kind<ArgTuple<N>> {
    static constexpr bool single = false, tuple = true, dict = false;
};
template <const char *N>
struct argument_kind<ArgDict<N>> {
    static constexpr bool single = false, tuple = false, dict = true;
};

template <typename A, typename P>
constexpr bool argument_matches() {
    constexpr Kind k = P::kind_v;
    constexpr bool kind_fits = k == Kind::VarArgs       ? argument_kind<A>::tuple
                               : k == Kind::VarKeywords ? argument_kind<A>::dict
                                                        : argument_kind<A>::single;
    return kind_fits && A::name == P::name_v;
}

template <typename Arguments, typename Parameters, size_t... I>
constexpr bool all_match(std::index_sequence<I...>) {
    return (true && ... &&
            argument_matches<std::tuple_element_t<I, Arguments>, std::decay_t<std::tuple_element_t<I, Parameters>>>());
}

template <typename Parameters, size_t... I>
constexpr std::array<Kind, sizeof...(I)> kinds_of(std::index_sequence<I...>) {
    return {{std::decay_t<std::tuple_element_t<I, Parameters>>::kind_v...}};
}

// Positional parameters, then `*args`, then keyword-only ones, then `**kwargs`.
template <size_t N>
constexpr bool in_signature_order(const std::array<Kind, N> &kinds) {
    int last = 0, var_args = 0, var_keywords = 0;
    for (size_t i = 0; i < N; i++) {
        Kind k = kinds[i];
        int rank = k == Kind::Positional ? 0 : k == Kind::VarArgs ? 1 : k == Kind::KeywordOnly ? 2 : 3;
        if (rank < last) return false;
        last = rank;
        if ((k == Kind::VarArgs && ++var_args > 1) || (k == Kind::VarKeywords && ++var_keywords > 1)) return false;
    }
    return true;
}

// The slot of each parameter among the bound arguments, which stand as in the code
// object's variable names: positional, keyword-only, `*args`, `**kwargs`.
template <size_t N>
constexpr std::array<size_t, N> slots_of(const std::array<Kind, N> &kinds) {
    std::array<size_t, N> slots{};
    size_t next = 0;
    for (Kind k : {Kind::Positional, Kind::KeywordOnly, Kind::VarArgs, Kind::VarKeywords})
        for (size_t i = 0; i < N; i++)
            if (kinds[i] == k) slots[i] = next++;
    return slots;
}

template <auto F, typename Parameters>
struct Invoker {
    using Traits = body_traits<decltype(F)>;
    static constexpr size_t count = Traits::arity;
    static constexpr auto slots = slots_of<count>(kinds_of<Parameters>(std::make_index_sequence<count>{}));

    template <size_t... I>
    static py::object run(const Call &call, std::index_sequence<I...>) {
        return F(call, std::tuple_element_t<I, typename Traits::arguments>(call.slots_[slots[I]])...);
    }
    static py::object invoke(const Call &call) { return run(call, std::make_index_sequence<count>{}); }
};

}  // namespace detail

// The declaration of a function whose body is `F`: `F(const Call &, Arg<...>...)` takes one
// argument per parameter, in the same order, each typed by that parameter's name and kind
// (a parameter list may hold tuples of parameters shared by several declarations).  A
// declaration and a body that disagree fail to build.
template <auto F, typename... Parameters>
Spec declare(const char *qualname, const char *doc, py::object returns, Parameters &&...parameters) {
    auto all = std::tuple_cat(detail::as_tuple(std::forward<Parameters>(parameters))...);
    using All = decltype(all);
    using Traits = detail::body_traits<decltype(F)>;
    constexpr size_t count = std::tuple_size_v<All>;
    static_assert(count == Traits::arity, "a declaration lists one parameter for each argument its body takes");
    if constexpr (count == Traits::arity) {
        static_assert(detail::all_match<typename Traits::arguments, All>(std::make_index_sequence<count>{}),
                      "each argument of the body is typed by the name and kind of its parameter, in order");
        static_assert(detail::in_signature_order<count>(detail::kinds_of<All>(std::make_index_sequence<count>{})),
                      "parameters stand in signature order: positional, *args, keyword-only, **kwargs");
    }
    Spec spec{qualname, doc, std::move(returns), {}, &detail::Invoker<F, All>::invoke, {}};
    std::apply([&](auto &...each) { (spec.parameters.push_back(std::move(each)), ...); }, all);
    return spec;
}

// Makes a real `types.FunctionType` instance (a native subtype) whose signature,
// defaults, annotations and docstring are those of `spec`, whose `__globals__` is
// `globals` (a module's dict) and whose calls run `spec.body`.
py::object make_function(const Spec &spec, py::handle globals);

// Makes the function and binds it in `module` under its name.
void define(py::module_ module, const Spec &spec);

// ---- classes ----

// A class namespace being filled, as a class body fills it.
class ClassNamespace {
public:
    ClassNamespace(py::object ns, py::handle globals) : ns_(std::move(ns)), globals_(globals) {}
    // `name = value`
    void set(const char *name, py::handle value);
    // A function member: bare, wrapped by `classmethod` or by `property`, or by `wrap`.
    void method(const Spec &spec);
    void class_method(const Spec &spec);
    void property(const Spec &spec);
    void decorated(const Spec &spec, py::handle decorator);
    // The function object of `spec` in this class's module.
    py::object function(const Spec &spec) const;
    py::object dict() const { return ns_; }

private:
    py::object ns_;
    py::handle globals_;
};

// A class made as a class statement of the module whose dict is `globals` makes it:
// `types.prepare_class` gives the metaclass and namespace; the namespace receives
// `__module__` (the module's name) and `__qualname__`, then `fill` puts the rest in
// order; then the metaclass is called.
template <typename Fill>
py::object make_class(py::handle globals, const char *qualname, py::tuple bases, Fill &&fill);

// An empty cell, for a body that needs the class it is defined in (zero-argument
// `super`): put it in the namespace as `__classcell__` and type creation fills it.
py::object new_cell();
py::object cell_contents(py::handle cell);

// ---- submodules ----

// Submodules of the package: created once, registered in sys.modules while the body
// runs, removed again if it raises, bound on the package when it has finished.
using ModuleBody = void (*)(py::module_ module);
struct Submodule {
    const char *name;  // full name, "tarnwick.node"
    ModuleBody body;
};
// Returns the loaded submodule `name`, running its body first if it has not run yet.
py::module_ import_submodule(const char *name);
// The table of submodules the package serves, and the shared library's file path.
void register_submodules(const Submodule *table, size_t count, py::str file);

// The module definition of the package `name`, for its PyInit function to return.
// Initialisation is multi-phase, so the package is in sys.modules while `entry` runs
// (its submodules import it); an exception `entry` raises comes out of the import as
// it is.
PyObject *package_definition(const char *name, ModuleBody entry);

// ---- Python operations, as the interpreter does them ----

// `first, second = item`: the interpreter's unpacking, with its ValueError and
// TypeError texts ("not enough values to unpack (expected 2, got 1)", ...).
std::pair<py::object, py::object> unpack_pair(py::handle item);

// `obj[index]` for an int index, as the interpreter evaluates it (exact tuples and
// lists are read directly, as its specialised instructions read them).
py::object subscript(py::handle obj, py::ssize_t index);

// `list(items)`: always a new list (`py::list(obj)` hands a list back unchanged).
py::list new_list(py::handle items);

// `format(value, "")`: the text an f-string shows for `value`.
py::str formatted(py::handle value);

// `getattr(obj, name, default)` as the builtin does it: only an AttributeError gives
// `default`, every other error propagates (pybind11's three-argument getattr swallows
// them all).
py::object getattr(py::handle obj, py::handle name, py::handle default_value);

// The fields of a model instance: `type(instance).model_fields.items()`.  The table is
// read through the class: reading it through an instance is deprecated by pydantic and
// gives the same table.
py::object field_items(py::handle instance);

// `callable(*args, **keywords, **unpacked)` as the interpreter makes that call: a key of
// `unpacked` already in `keywords` fails with its "got multiple values for keyword
// argument" TypeError, and the callee checks the names itself (one that is not text:
// "keywords must be strings").  Neither dict is changed.
py::object call_with_keywords(py::handle callable, py::tuple args, py::dict keywords, py::dict unpacked);

// `raise exception` for an exception instance (anything else: the statement's
// TypeError).  Inside while_handling the handled exception becomes its implicit
// `__context__`, as in an except clause.
[[noreturn]] void raise(py::handle exception);

// Runs `handler()` as the body of an except clause that caught `caught`: its traceback
// attached to it and it the thread's handled exception while the handler runs, so that
// every exception raised inside gets it as implicit `__context__` and sys.exception()
// returns it.  The handled exception before comes back however the handler ends.
template <typename Handler>
decltype(auto) while_handling(const py::error_already_set &caught, Handler &&handler);

// Calls `visit(units, length)` with the code points of the str `text` as it stores them:
// `units` is a `const std::uint8_t *`, `const std::uint16_t *` or `const std::uint32_t *`
// holding one unit per code point (offsets are code point offsets), valid while `text`
// lives; `visit` returns the same type for all three.  TypeError for anything but a str.
template <typename Visit>
auto visit_text(py::handle text, Visit &&visit);

// `text` with each piece (a str) inserted at its code point offset, made in one copy:
// offsets ascending, pieces at one offset in the order given.
py::str spliced(py::handle text, const std::vector<std::pair<py::ssize_t, py::handle>> &insertions);

// Whether `callable` is `function` bound to an object as a method (the bound method that
// attribute lookup makes), so that calling it runs that very function.
bool is_bound(py::handle callable, py::handle function);


// Guards one level of a recursion in C++: enters the interpreter's recursion counter and
// checks the real remaining C stack; throws py::error_already_set (RecursionError) when
// either is exhausted.  `where` completes the message, as for Py_EnterRecursiveCall.
class RecursionGuard {
public:
    explicit RecursionGuard(const char *where);
    ~RecursionGuard();
    RecursionGuard(const RecursionGuard &) = delete;
    RecursionGuard &operator=(const RecursionGuard &) = delete;
};

// ---- implementation of the templates ----

py::tuple prepare_class(py::handle globals, const char *qualname, py::tuple bases);

template <typename Fill>
py::object make_class(py::handle globals, const char *qualname, py::tuple bases, Fill &&fill) {
    py::tuple prepared = prepare_class(globals, qualname, bases);  // (meta, namespace, name, bases)
    ClassNamespace ns(prepared[1], globals);
    fill(ns);
    return call(prepared[0], {prepared[2], prepared[3], prepared[1]});
}

namespace detail {

// The caught exception as the thread's handled exception, for as long as it lives.
class HandledException {
public:
    explicit HandledException(const py::error_already_set &caught);
    ~HandledException();
    HandledException(const HandledException &) = delete;
    HandledException &operator=(const HandledException &) = delete;

private:
    PyObject *previous_;
};

[[gnu::cold]] [[noreturn]] void not_text(py::handle value);

}  // namespace detail

template <typename Handler>
decltype(auto) while_handling(const py::error_already_set &caught, Handler &&handler) {
    detail::HandledException handled(caught);
    return handler();
}

template <typename Visit>
auto visit_text(py::handle text, Visit &&visit) {
    PyObject *s = text.ptr();
    if (!PyUnicode_Check(s)) detail::not_text(text);
    if (PyUnicode_READY(s) < 0) throw py::error_already_set();
    py::ssize_t length = PyUnicode_GET_LENGTH(s);
    switch (PyUnicode_KIND(s)) {
        case PyUnicode_1BYTE_KIND: return visit(static_cast<const std::uint8_t *>(PyUnicode_DATA(s)), length);
        case PyUnicode_2BYTE_KIND: return visit(static_cast<const std::uint16_t *>(PyUnicode_DATA(s)), length);
        default: return visit(static_cast<const std::uint32_t *>(PyUnicode_DATA(s)), length);
    }
}

}  // namespace tarnwick::native
