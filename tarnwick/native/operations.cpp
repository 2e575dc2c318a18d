// Python operations for the feature files, done exactly as the interpreter does them:
// two-name unpacking, list(), format(), getattr with a default, calls with unpacked
// keywords, raise and the handled exception of an except clause, and str buffers.
#include "internal.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace tarnwick::native {
namespace {

// Adds a reference of its own, so it suits pointers that a container or another owner still holds.
py::object borrowed(PyObject *value) { return py::reinterpret_borrow<py::object>(value); }
// Takes over the reference the call returned and turns a null result into a C++ throw. The Python
// error must already be set when the pointer is null, because error_already_set picks it up from
// there.
py::object stolen(PyObject *value) {
    if (value == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(value);
}

// The interpreter's texts for a failed `a, b = item`.
[[gnu::cold]] [[noreturn]] void raise_unpack_error(PyObject *item, int got) {
    // The value of got selects the case: negative means no iterator was obtained, 0 or 1 is the
    // number of items received before the end, and 2 or more means there was at least one item too
    // many.
    if (got < 0) {
        // No iterator: the interpreter names the type when the object is no iterable at all.
        if (PyErr_ExceptionMatches(PyExc_TypeError) && Py_TYPE(item)->tp_iter == nullptr && !PySequence_Check(item))
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(item)->tp_name);
    } else if (got < 2) {
        // An error raised by the iterator itself stays as it is; the ValueError is only for an
        // iterator that ended normally.
        if (!PyErr_Occurred()) PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)", got);
    } else {
        PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
    }
    throw py::error_already_set();
}

// `callable(...) got multiple values for keyword argument 'k'`, named as the interpreter
// names the callable ("module.qualname()").
[[gnu::cold]] [[noreturn]] void raise_keyword_given_twice(py::handle callable, py::handle keyword) {
    py::object name = stolen(_PyObject_FunctionStr(callable.ptr()));
    PyErr_Format(PyExc_TypeError, "%U got multiple values for keyword argument '%S'", name.ptr(), keyword.ptr());
    throw py::error_already_set();
}

}  // namespace

// ---- calls ----

namespace {

// The arguments of a vectorcall, with the scratch slot in front that
// PY_VECTORCALL_ARGUMENTS_OFFSET lets the callee use.
class Stack {
public:
    // Holds bare pointers without taking references, so the handles passed in must stay alive for
    // the whole call. Slot 0 is left for the callee and the arguments start at slot 1. With self
    // and 10 arguments, count is 11 and the 12 slots fit inline; one argument more needs 13 and
    // moves to the heap.
    Stack(py::handle first, std::initializer_list<py::handle> rest) {
        size_t count = rest.size() + (first ? 1 : 0);
        items_ = count + 1 <= kInline ? inline_ : (heap_.resize(count + 1), heap_.data());
        size_t i = 1;
        if (first) items_[i++] = first.ptr();
        for (py::handle item : rest) items_[i++] = item.ptr();
        count_ = count;
    }
    PyObject *const *arguments() const { return items_ + 1; }
    size_t count() const { return count_; }

private:
    static constexpr size_t kInline = 12;
    PyObject *inline_[kInline];
    std::vector<PyObject *> heap_;
    // Points either into this object's own inline_ or into heap_, so a Stack has to be used where
    // it was built.
    PyObject **items_;
    size_t count_;
};

[[noreturn]] void more_keywords_than_arguments() {
    throw std::invalid_argument("more keyword names than arguments");
}

}  // namespace

py::object call(py::handle callable, std::initializer_list<py::handle> arguments) {
    Stack stack(py::handle(), arguments);
    return stolen(PyObject_Vectorcall(callable.ptr(), stack.arguments(), stack.count() | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                      nullptr));
}

// Ownership passes through release() to stolen(), which turns a null result into the throw.
py::object call(py::handle callable, std::initializer_list<py::handle> arguments, const Keywords &keywords) {
    return stolen(call_or_null(callable, arguments, keywords).release().ptr());
}

// A failed Python call gives a null object with the Python error still set, for the caller to
// handle. Too many keyword names still throws a C++ exception.
py::object call_or_null(py::handle callable, std::initializer_list<py::handle> arguments, const Keywords &keywords) {
    if (keywords.size() > arguments.size()) more_keywords_than_arguments();
    Stack stack(py::handle(), arguments);
    // Keyword values are the last arguments, in the order of their names. Three arguments with one
    // name give 2 positional, and the third is the value for that name. The check above keeps this
    // unsigned subtraction from wrapping.
    size_t positional = arguments.size() - keywords.size();
    PyObject *names = keywords.size() ? keywords.get().ptr() : nullptr;
    return py::reinterpret_steal<py::object>(
        PyObject_Vectorcall(callable.ptr(), stack.arguments(), positional | PY_VECTORCALL_ARGUMENTS_OFFSET, names));
}

py::object call_method(py::handle self, const Name &name, std::initializer_list<py::handle> arguments) {
    return stolen(call_method_or_null(self, name, arguments).release().ptr());
}

py::object call_method(py::handle self, const Name &name, std::initializer_list<py::handle> arguments,
                       const Keywords &keywords) {
    if (keywords.size() > arguments.size()) more_keywords_than_arguments();
    Stack stack(self, arguments);
    // Here self is counted as a positional argument, as PyObject_VectorcallMethod expects: self
    // plus two arguments with one keyword name makes 3 - 1 = 2.
    size_t positional = stack.count() - keywords.size();
    PyObject *names = keywords.size() ? keywords.get().ptr() : nullptr;
    return stolen(PyObject_VectorcallMethod(name.get().ptr(), stack.arguments(),
                                            positional | PY_VECTORCALL_ARGUMENTS_OFFSET, names));
}

py::object call_method_or_null(py::handle self, const Name &name, std::initializer_list<py::handle> arguments) {
    Stack stack(self, arguments);
    return py::reinterpret_steal<py::object>(PyObject_VectorcallMethod(
        name.get().ptr(), stack.arguments(), stack.count() | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// Clears the error indicator and returns the exception as an instance, with its traceback attached
// so that it survives without the separate triple. If no error was set, the result is a null
// object.
py::object take_raised() {
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    if (traceback != nullptr) PyException_SetTraceback(value, traceback);
    Py_XDECREF(type);
    Py_XDECREF(traceback);
    return py::reinterpret_steal<py::object>(value);
}

// Compares by the class of the raised instance; type may also be a tuple of classes, as in an
// except clause.
bool matches(py::handle raised, py::handle type) {
    return PyErr_GivenExceptionMatches(reinterpret_cast<PyObject *>(Py_TYPE(raised.ptr())), type.ptr()) != 0;
}

void reraise(py::handle raised) {
    PyObject *value = raised.ptr();
    // PyErr_Restore consumes all three references, hence the two new ones;
    // PyException_GetTraceback already returns a new one, or null. Unlike raise() below, this
    // leaves the exception's context untouched.
    PyErr_Restore(Py_NewRef(reinterpret_cast<PyObject *>(Py_TYPE(value))), Py_NewRef(value),
                  PyException_GetTraceback(value));
    throw py::error_already_set();
}

bool truthy(py::handle value) {
    int result = PyObject_IsTrue(value.ptr());
    // A negative result means that the object's own truth test raised.
    if (result < 0) throw py::error_already_set();
    return result != 0;
}

py::object field_items(py::handle instance) {
    static const Name kModelFields{"model_fields"}, kItems{"items"};
    // Looked up on the class of the instance, so an attribute set on the instance itself is not
    // consulted.
    py::object fields = py::getattr(reinterpret_cast<PyObject *>(Py_TYPE(instance.ptr())), kModelFields);
    return call_method(fields, kItems);
}

void set_error_from_current_exception() noexcept {
    try {
        // Rethrows the exception being handled in order to sort it by type, so this may only be
        // called from inside a catch block; elsewhere a bare throw ends the process.
        throw;
    } catch (py::error_already_set &e) {
        e.restore();
    } catch (...) {
        py::detail::try_translate_exceptions();
    }
}

// ---- the interpreter's operations ----

std::pair<py::object, py::object> unpack_pair(py::handle item) {
    PyObject *v = item.ptr();
    // Only exact tuples and lists take the short way, since a subclass may define its own
    // iteration. One of another length falls through to the iterator, which yields the right error
    // text.
    if (PyTuple_CheckExact(v) && PyTuple_GET_SIZE(v) == 2)
        return {borrowed(PyTuple_GET_ITEM(v, 0)), borrowed(PyTuple_GET_ITEM(v, 1))};
    if (PyList_CheckExact(v) && PyList_GET_SIZE(v) == 2)
        return {borrowed(PyList_GET_ITEM(v, 0)), borrowed(PyList_GET_ITEM(v, 1))};
    PyObject *iterator = PyObject_GetIter(v);
    if (iterator == nullptr) raise_unpack_error(v, -1);
    py::object it = py::reinterpret_steal<py::object>(iterator);
    py::object parts[2];
    for (int i = 0; i < 2; i++) {
        PyObject *next = PyIter_Next(iterator);
        // At this point i equals the number of items already received, which is the count the
        // message reports.
        if (next == nullptr) raise_unpack_error(v, i);
        parts[i] = py::reinterpret_steal<py::object>(next);
    }
    if (PyObject *extra = PyIter_Next(iterator)) {
        Py_DECREF(extra);
        raise_unpack_error(v, 3);
    }
    // PyIter_Next returns null both at the end and on an error, so only the indicator shows
    // whether the search for a third item failed.
    if (PyErr_Occurred()) throw py::error_already_set();
    return {std::move(parts[0]), std::move(parts[1])};
}

py::object subscript(py::handle obj, py::ssize_t index) {
    PyObject *v = obj.ptr();
    // Negative and out-of-range indexes skip the short ways and go to PyObject_GetItem, so -1
    // means the last item of a list and a bad index raises the usual IndexError.
    if (index >= 0 && PyTuple_CheckExact(v) && index < PyTuple_GET_SIZE(v)) return borrowed(PyTuple_GET_ITEM(v, index));
    if (index >= 0 && PyList_CheckExact(v) && index < PyList_GET_SIZE(v)) return borrowed(PyList_GET_ITEM(v, index));
    py::object key = stolen(PyLong_FromSsize_t(index));
    return stolen(PyObject_GetItem(v, key.ptr()));
}

py::list new_list(py::handle items) {
    return py::reinterpret_steal<py::list>(stolen(PySequence_List(items.ptr())).release());
}

py::str formatted(py::handle value) {
    return py::reinterpret_steal<py::str>(stolen(PyObject_Format(value.ptr(), nullptr)).release());
}

py::object getattr(py::handle obj, py::handle name, py::handle default_value) {
    // What the builtin does: a missing attribute, and only that, gives the default.
    PyObject *value = nullptr;
    // Gives 1 with a new reference, 0 for a missing attribute with no error left set, and -1 for
    // any other error.
    int found = _PyObject_LookupAttr(obj.ptr(), name.ptr(), &value);
    if (found < 0) throw py::error_already_set();
    return found ? py::reinterpret_steal<py::object>(value) : borrowed(default_value.ptr());
}

py::object call_with_keywords(py::handle callable, py::tuple args, py::dict keywords, py::dict unpacked) {
    // As the interpreter merges `**unpacked` into the keywords written before it.
    py::dict merged = py::reinterpret_steal<py::dict>(stolen(PyDict_Copy(keywords.ptr())).release());
    for (auto item : unpacked) {
        int present = PyDict_Contains(merged.ptr(), item.first.ptr());
        if (present < 0) throw py::error_already_set();
        // Must come before the insertion, which would silently replace the value: {'a': 1} merged
        // with {'a': 2} raises here and the callee never runs.
        if (present) raise_keyword_given_twice(callable, item.first);
        if (PyDict_SetItem(merged.ptr(), item.first.ptr(), item.second.ptr()) < 0) throw py::error_already_set();
    }
    // The dict goes to the callee as it is, so the callee checks the names.
    return stolen(PyObject_Call(callable.ptr(), args.ptr(), merged.ptr()));
}

void raise(py::handle exception) {
    PyObject *value = exception.ptr();
    // Takes instances only; an exception class passed here ends in this TypeError too.
    if (!PyExceptionInstance_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "exceptions must derive from BaseException");
        throw py::error_already_set();
    }
    // Sets the handled exception, if any, as the implicit context, as `raise` does.
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(value)), value);
    throw py::error_already_set();
}

namespace detail {

// The handled exception lives in the innermost exception-state slot of the thread (a
// generator's own slot while one runs): that slot is set and restored exactly, so
// nothing of the handler's exception stays behind in it.
HandledException::HandledException(const py::error_already_set &caught) {
    PyObject *value = caught.value().ptr();
    // An except clause attaches the traceback to the exception it catches.
    if (caught.trace() && PyException_SetTraceback(value, caught.trace().ptr()) < 0) throw py::error_already_set();
    _PyErr_StackItem *state = PyThreadState_Get()->exc_info;
    // The reference the slot held moves into previous_ without a change of count, and the
    // destructor moves it back. Objects of this kind must therefore end in reverse order of
    // creation, on the same thread and with the same slot current.
    previous_ = state->exc_value;
    state->exc_value = Py_NewRef(value);
}

HandledException::~HandledException() {
    _PyErr_StackItem *state = PyThreadState_Get()->exc_info;
    PyObject *handled = state->exc_value;
    // The slot is restored before the reference is dropped, because releasing the exception can
    // run Python code that looks at the handled exception.
    state->exc_value = previous_;
    Py_XDECREF(handled);
}

[[noreturn]] void not_text(py::handle value) {
    throw py::type_error(std::string("expected a str, not ") + Py_TYPE(value.ptr())->tp_name);
}

}  // namespace detail

// Works in two passes: the first checks every piece and finds the final length and widest
// character, the second copies. For "abcd" with "X" at 1 and "YY" at 3, total is 7 and the result
// is "aXbcYYd".
py::str spliced(py::handle text, const std::vector<std::pair<py::ssize_t, py::handle>> &insertions) {
    PyObject *s = text.ptr();
    if (!PyUnicode_Check(s)) detail::not_text(text);
    if (PyUnicode_READY(s) < 0) throw py::error_already_set();
    Py_ssize_t n = PyUnicode_GET_LENGTH(s), total = n, previous = 0;
    Py_UCS4 maxchar = PyUnicode_MAX_CHAR_VALUE(s);
    for (const auto &[at, piece] : insertions) {
        PyObject *p = piece.ptr();
        if (!PyUnicode_Check(p)) detail::not_text(piece);
        if (PyUnicode_READY(p) < 0) throw py::error_already_set();
        // Equal points are allowed, and their pieces then appear in the order given. Ascending
        // order also keeps at - from from going negative in the second pass.
        if (at < previous || at > n) throw py::index_error("insertion points must ascend inside the text");
        previous = at;
        total += PyUnicode_GET_LENGTH(p);
        // PyUnicode_New fixes the storage width from this value, so one wide character in a piece
        // must widen the whole result or copying it would fail.
        maxchar = std::max(maxchar, PyUnicode_MAX_CHAR_VALUE(p));
    }
    py::object out = stolen(PyUnicode_New(total, maxchar));
    Py_ssize_t from = 0, to = 0;
    for (const auto &[at, piece] : insertions) {
        Py_ssize_t m = PyUnicode_GET_LENGTH(piece.ptr());
        if (PyUnicode_CopyCharacters(out.ptr(), to, s, from, at - from) < 0 ||
            PyUnicode_CopyCharacters(out.ptr(), to + (at - from), piece.ptr(), 0, m) < 0)
            throw py::error_already_set();
        to += (at - from) + m;
        from = at;
    }
    // Copies what follows the last insertion, or the whole text when there are none.
    if (PyUnicode_CopyCharacters(out.ptr(), to, s, from, n - from) < 0) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(out.release());
}

// True for a bound method of exactly this function, whatever object it is bound to; the bare
// function itself gives false.
bool is_bound(py::handle callable, py::handle function) {
    return PyMethod_Check(callable.ptr()) && PyMethod_GET_FUNCTION(callable.ptr()) == function.ptr();
}

}  // namespace tarnwick::native
