// The shared native layer: the few things every feature file needs from CPython.
//
// Feature files describe Python-visible functions as data (Spec), receive their bound
// arguments through Call, create classes the way a class statement does, reach module
// globals at call time and register submodules; a few Python operations (unpacking,
// getattr with a default, raise inside an except clause, str buffers) are done here as
// the interpreter does them.  Everything that touches CPython's object layouts,
// reference counts or type slots lives behind this header.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace tarnwick::native {

namespace py = pybind11;

class Call;

// A C++ body of a Python-visible function.  It receives the arguments already bound to
// the function's parameters and returns the call's result (a null object means None;
// a null object while the interpreter's error indicator is set raises that error, so a
// body can pass an expected exception on without a C++ throw: see call_method_or_null).
using Body = py::object (*)(const Call &call);

enum class Kind { Positional, KeywordOnly, VarArgs, VarKeywords };

// One parameter of a function: name, kind, optional annotation, optional default.
// A null annotation means "not annotated", a null default means "required".
struct Param {
    explicit Param(std::string name_) : name(std::move(name_)) {}

    Param &keyword_only() { kind = Kind::KeywordOnly; return *this; }
    Param &annotated(py::object value) { annotation = std::move(value); return *this; }
    Param &defaults_to(py::object value) { default_value = std::move(value); return *this; }

    std::string name;
    Kind kind = Kind::Positional;
    py::object annotation;
    py::object default_value;
};

inline Param var_args(std::string name) { Param p(std::move(name)); p.kind = Kind::VarArgs; return p; }
inline Param var_keywords(std::string name) { Param p(std::move(name)); p.kind = Kind::VarKeywords; return p; }

// Everything a function object carries: name, qualified name, parameters in order,
// return annotation (null: none), docstring (nullptr: None), body and closed-over state.
struct Spec {
    const char *name;
    const char *qualname;
    std::vector<Param> params;
    py::object returns;
    const char *doc;
    Body body;
    py::object state = {};
};

// Makes a real `types.FunctionType` instance (a native subtype) whose signature,
// defaults, annotations and docstring are those of `spec`, whose `__globals__` is
// `globals` (a module's dict) and whose calls run `spec.body`.
py::object make_function(const Spec &spec, py::handle globals);

// The bound arguments of one call, in parameter order (`*args` as a tuple, `**kwargs`
// as a dict), plus what the body needs to reach its environment.
class Call {
public:
    Call(PyObject *function, PyObject *const *slots) : function_(function), slots_(slots) {}

    py::handle operator[](size_t index) const { return slots_[index]; }
    // The object the function closes over (None when it has none).
    py::handle state() const;
    // The module-level name `name` of the function's module, read now; NameError if absent.
    py::object global(const char *name) const;
    py::handle function() const { return function_; }

private:
    PyObject *function_;
    PyObject *const *slots_;
};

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

// A class made as a class statement makes it: `types.prepare_class` gives the metaclass
// and namespace, `fill` puts the members in order, then the metaclass is called.
// `fill` receives the namespace returned by the metaclass's `__prepare__`.
template <typename Fill>
py::object make_class(const char *name, py::tuple bases, Fill &&fill);

// An empty cell, for a body that needs the class it is defined in (zero-argument
// `super`): put it in the namespace as `__classcell__` and type creation fills it.
py::object new_cell();
py::object cell_contents(py::handle cell);

// An attribute, method or keyword name, made an interned text on first use and kept for
// the life of the process, as the names in a code object are.  Lookups with it hit the
// interpreter's attribute caches and identity tests: `obj.attr("x")` makes a new text on
// every call, whose lookups miss them.  Declare one per name, near the top of a file:
//     const native::Name kModelConfig{"model_config"};   ...   cls.attr(kModelConfig)
class Name {
public:
    constexpr explicit Name(const char *text) : text_(text) {}
    py::handle get() const {
        if (object_ == nullptr) object_ = intern(text_);  // under the GIL, like every body
        return object_;
    }
    operator py::handle() const { return get(); }
    const char *c_str() const { return text_; }

private:
    static PyObject *intern(const char *text);
    const char *text_;
    mutable PyObject *object_ = nullptr;
};

// `self.name(*args)` the way the interpreter calls a method: no bound method is made
// when the attribute is a plain function of the type.
template <typename... Args>
py::object call_method(py::handle self, const Name &name, Args &&...args) {
    py::object arguments[] = {py::reinterpret_borrow<py::object>(self),
                              py::reinterpret_borrow<py::object>(py::handle(args))...};
    PyObject *stack[sizeof...(Args) + 1];
    for (size_t i = 0; i <= sizeof...(Args); i++) stack[i] = arguments[i].ptr();
    PyObject *result = PyObject_VectorcallMethod(name.get().ptr(), stack,
                                                 (sizeof...(Args) + 1) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
    if (result == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

// For a body that handles an expected exception itself (a validation that may fail),
// without the cost of a C++ throw, which is several times that of the interpreter's own
// raise: `self.name(*args)`, or a null object when the call raised, the exception then
// taken off the error indicator into `raised`.  `exception_matches` tests it as an
// `except` clause does; `reraise` puts it back and throws it as any other error.
template <typename... Args>
py::object call_method_or_exception(py::object &raised, py::handle self, const Name &name, Args &&...args);
bool exception_matches(py::handle raised, py::handle type);
// `self.name(*args)`, or a null object with the exception left set for the body to return.
template <typename... Args>
py::object call_method_or_null(py::handle self, const Name &name, Args &&...args) {
    PyObject *stack[] = {self.ptr(), py::handle(args).ptr()...};
    return py::reinterpret_steal<py::object>(PyObject_VectorcallMethod(
        name.get().ptr(), stack, (sizeof...(Args) + 1) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}
[[noreturn]] void reraise(py::handle raised);
py::object take_exception();

// Keyword names for `call`, made one tuple of interned texts on first use.
class Keywords {
public:
    explicit Keywords(std::initializer_list<const char *> names) : names_(names) {}
    py::handle get() const;
    size_t size() const { return names_.size(); }

private:
    std::vector<const char *> names_;
    mutable PyObject *tuple_ = nullptr;
};

// `callable(*positional, **dict(zip(keywords, the last arguments)))` in one vectorcall:
// the last `keywords.size()` of `arguments` are passed by those names.  pybind11's
// `py::arg` calls build a dict of new texts on every call, which costs several times as
// much as the interpreter's own keyword call.
py::object call(py::handle callable, std::initializer_list<py::handle> arguments, const Keywords &keywords);

// The global name `name` of the module dict `globals` (falling back to builtins),
// raising NameError as the interpreter would.
py::object lookup_global(py::handle globals, const char *name);
// The same with the builtins given (a dict or the builtins module).
py::object lookup_global_in(PyObject *globals, PyObject *builtins, const char *name);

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

// ---- Python operations, as the interpreter does them ----
//
// Steps a body needs that pybind11 does not take exactly as Python does.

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


// ---- implementation of the templates ----

template <typename... Args>
py::object call_method_or_exception(py::object &raised, py::handle self, const Name &name, Args &&...args) {
    PyObject *stack[] = {self.ptr(), py::handle(args).ptr()...};
    PyObject *result = PyObject_VectorcallMethod(name.get().ptr(), stack,
                                                 (sizeof...(Args) + 1) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
    if (result == nullptr) {
        raised = take_exception();
        return {};
    }
    return py::reinterpret_steal<py::object>(result);
}

py::tuple prepare_class(const char *name, py::tuple bases);

template <typename Fill>
py::object make_class(const char *name, py::tuple bases, Fill &&fill) {
    py::tuple prepared = prepare_class(name, bases);  // (meta, namespace, kwds, bases)
    py::object ns = prepared[1];
    fill(ns);
    return prepared[0](py::str(name), prepared[3], ns);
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
