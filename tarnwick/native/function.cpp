// Native function objects: a subtype of types.FunctionType whose calls run C++ bodies.
//
// An instance is a complete PyFunctionObject (code, globals, defaults, annotations, doc,
// module, qualname) followed by the C++ body and the state it closes over.  Its code
// object carries the signature only, so inspect, pydantic and FastAPI read the same
// signature they would read from a Python function.  Being a subtype, it is never run
// by the interpreter's fast path for exact functions: every call goes through
// `vectorcall`, which binds the arguments exactly as CPython 3.11 binds them for that
// code object and the current __defaults__/__kwdefaults__, then runs the body under a
// RecursionGuard: the interpreter's recursion counter and the real end of the thread's
// C stack (the same guard serves C++ code that recurses without a call in between).
#include "internal.hpp"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <cstring>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#if PY_VERSION_HEX < 0x030B0000 || PY_VERSION_HEX >= 0x030C0000
#error "tarnwick relies on the CPython 3.11 function object layout"
#endif

namespace tarnwick::native {
namespace {

// ---- signatures: what a body relies on, and the keyword lookup of its parameters ----

// The parameters that can be given by keyword, found by hash: a keyword that is not one
// of the interned names itself (a text made at run time) costs one lookup, however many
// parameters and keywords there are.  For an exact str against distinct names it finds
// what CPython's scans find (the first name that is the keyword itself, else the first
// that compares equal): comparing two exact str runs no code and has one answer.  A str
// subclass, whose __eq__ may be its own, goes through the scans instead.
class KeywordTable {
public:
    // Leaves the table empty when two names are equal: only the scans say which one a
    // keyword then means.
    void build(PyObject *const *names, Py_ssize_t count);
    bool empty() const { return entries_.empty(); }
    // The index of the name equal to `keyword` (an exact str): -1 for none, -2 with an
    // error set.
    Py_ssize_t find(PyObject *keyword) const;

private:
    struct Entry {
        PyObject *name = nullptr;
        Py_hash_t hash = 0;
        Py_ssize_t index = -1;
    };
    std::vector<Entry> entries_;  // open addressing, a power of two, never full
    size_t mask_ = 0;
};

// The hash of an exact str, cached in it once computed (interned names always have it).
Py_hash_t text_hash(PyObject *text) {
    Py_hash_t hash = reinterpret_cast<PyASCIIObject *>(text)->hash;
    return hash != -1 ? hash : PyObject_Hash(text);
}

void KeywordTable::build(PyObject *const *names, Py_ssize_t count) {
    size_t capacity = 2;
    while (capacity < 2 * static_cast<size_t>(count)) capacity *= 2;
    entries_.assign(capacity, Entry{});
    mask_ = capacity - 1;
    for (Py_ssize_t i = 0; i < count; i++) {
        if (Py_ssize_t found = find(names[i]); found != -1) {
            if (found == -2) throw py::error_already_set();
            entries_.clear();
            return;
        }
        Py_hash_t hash = text_hash(names[i]);
        size_t at = static_cast<size_t>(hash) & mask_;
        while (entries_[at].name != nullptr) at = (at + 1) & mask_;
        entries_[at] = Entry{names[i], hash, i};
    }
}

Py_ssize_t KeywordTable::find(PyObject *keyword) const {
    Py_hash_t hash = text_hash(keyword);
    if (hash == -1) return -2;
    for (size_t at = static_cast<size_t>(hash) & mask_;; at = (at + 1) & mask_) {
        const Entry &entry = entries_[at];
        if (entry.name == nullptr) return -1;
        if (entry.name == keyword) return entry.index;
        if (entry.hash == hash) {
            int equal = PyObject_RichCompareBool(keyword, entry.name, Py_EQ);
            if (equal != 0) return equal > 0 ? entry.index : -2;
        }
    }
}

// What the body of a function relies on, recorded from the signature code object it was
// made with: one slot per parameter, each filled with one argument (or the `*args`
// tuple, or the `**kwargs` dict) before the body runs.  Made once per code object and
// kept, like the code object, for the life of the process.
struct Signature {
    PyCodeObject *code;
    Py_ssize_t nslots;
    int argcount, kwonlyargcount, star_flags;
    KeywordTable keywords;  // for `code`'s names; empty when they are not distinct

    // Whether a replaced __code__ binds into the same slots with the same kinds, so that
    // every slot the body reads is set and holds what it expects.  Its names may differ
    // and its parameters may be positional-only: binding reads them as CPython does.
    bool accepts(PyCodeObject *co) const {
        return co->co_argcount == argcount && co->co_kwonlyargcount == kwonlyargcount &&
               (co->co_flags & (CO_VARARGS | CO_VARKEYWORDS)) == star_flags && co->co_nlocalsplus == nslots &&
               PyTuple_GET_SIZE(co->co_localsplusnames) == nslots && co->co_ncellvars == 0 &&
               co->co_nfreevars == 0 && co->co_posonlyargcount <= argcount;
    }
};

struct NativeFunction {
    PyFunctionObject func;
    Body body;
    PyObject *state;               // what the body closes over, or NULL
    const Signature *signature;    // of the code object the function was made with
};

// An unchecked cast, valid only for objects allocated with NativeFunctionType.
NativeFunction *as_native(PyObject *op) { return reinterpret_cast<NativeFunction *>(op); }

// ---- argument binding, mirroring CPython 3.11's initialize_locals ----

// "'a', 'b', and 'c'" style list of the missing parameter names.
void format_missing(const char *kind, PyObject *names, PyObject *qualname) {
    // Callers pass at least one name, already in repr form with its quotes. With three or more
    // names the list itself is shortened, so it must not be used afterwards.
    Py_ssize_t len = PyList_GET_SIZE(names);
    PyObject *name_str = nullptr;
    if (len == 1) {
        name_str = Py_NewRef(PyList_GET_ITEM(names, 0));
    } else if (len == 2) {
        name_str = PyUnicode_FromFormat("%U and %U", PyList_GET_ITEM(names, 0), PyList_GET_ITEM(names, 1));
    } else {
        // For 'a', 'b', 'c' the tail is ", 'b', and 'c'". The slice deletion leaves only 'a' in
        // the list, and joining the head with the tail gives "'a', 'b', and 'c'".
        PyObject *tail = PyUnicode_FromFormat(", %U, and %U", PyList_GET_ITEM(names, len - 2),
                                              PyList_GET_ITEM(names, len - 1));
        if (tail == nullptr) return;
        if (PyList_SetSlice(names, len - 2, len, nullptr) < 0) { Py_DECREF(tail); return; }
        PyObject *comma = PyUnicode_FromString(", ");
        PyObject *head = comma ? PyUnicode_Join(comma, names) : nullptr;
        Py_XDECREF(comma);
        name_str = head ? PyUnicode_Concat(head, tail) : nullptr;
        Py_XDECREF(head);
        Py_DECREF(tail);
    }
    // When building the text fails, that failure's own exception stays set and is raised instead
    // of the TypeError.
    if (name_str == nullptr) return;
    PyErr_Format(PyExc_TypeError, "%U() missing %i required %s argument%s: %U", qualname, (int)len, kind,
                 len == 1 ? "" : "s", name_str);
    Py_DECREF(name_str);
}

// `defcount` is -1 for keyword-only parameters.
void missing_arguments(PyCodeObject *co, Py_ssize_t missing, Py_ssize_t defcount, PyObject **slots,
                       PyObject *qualname) {
    // For f(a, b, c=1, *, d) the positional scan covers slots 0 and 1, leaving out the defaulted
    // c, and the keyword-only scan covers slot 3.
    bool positional = defcount != -1;
    Py_ssize_t start = positional ? 0 : co->co_argcount;
    Py_ssize_t end = positional ? co->co_argcount - defcount : co->co_argcount + co->co_kwonlyargcount;
    // The list is created at its final length and filled by index, so `missing` must equal the
    // number of empty slots in the scanned range. bind_arguments counts them with the same null
    // test.
    PyObject *names = PyList_New(missing);
    if (names == nullptr) return;
    Py_ssize_t j = 0;
    for (Py_ssize_t i = start; i < end; i++) {
        if (slots[i] != nullptr) continue;
        PyObject *name = PyObject_Repr(PyTuple_GET_ITEM(co->co_localsplusnames, i));
        if (name == nullptr) { Py_DECREF(names); return; }
        PyList_SET_ITEM(names, j++, name);
    }
    format_missing(positional ? "positional" : "keyword-only", names, qualname);
    Py_DECREF(names);
}

// Relies on the keywords being bound already, since it counts the filled keyword-only slots. For
// f(a, b=1, *, c) called as f(1, 2, 3, c=4) the message reads "f() takes from 1 to 2 positional
// arguments but 3 positional arguments (and 1 keyword-only argument) were given".
void too_many_positional(PyCodeObject *co, Py_ssize_t given, PyObject *defaults, PyObject **slots,
                         PyObject *qualname) {
    Py_ssize_t kwonly_given = 0;
    for (Py_ssize_t i = co->co_argcount; i < co->co_argcount + co->co_kwonlyargcount; i++)
        if (slots[i] != nullptr) kwonly_given++;
    Py_ssize_t defcount = defaults == nullptr ? 0 : PyTuple_GET_SIZE(defaults);
    bool plural;
    PyObject *sig;
    if (defcount) {
        plural = true;
        sig = PyUnicode_FromFormat("from %zd to %zd", co->co_argcount - defcount, (Py_ssize_t)co->co_argcount);
    } else {
        plural = co->co_argcount != 1;
        sig = PyUnicode_FromFormat("%zd", (Py_ssize_t)co->co_argcount);
    }
    if (sig == nullptr) return;
    PyObject *kwonly_sig;
    if (kwonly_given) {
        kwonly_sig = PyUnicode_FromFormat(" positional argument%s (and %zd keyword-only argument%s)",
                                          given != 1 ? "s" : "", kwonly_given, kwonly_given != 1 ? "s" : "");
        if (kwonly_sig == nullptr) { Py_DECREF(sig); return; }
    } else {
        kwonly_sig = PyUnicode_FromString("");
    }
    PyErr_Format(PyExc_TypeError, "%U() takes %U positional argument%s but %zd%U %s given", qualname, sig,
                 plural ? "s" : "", given, kwonly_sig, given == 1 && !kwonly_given ? "was" : "were");
    Py_DECREF(sig);
    Py_DECREF(kwonly_sig);
}

// CPython's error for keywords that name positional-only parameters of a function
// without `**kwargs`; false (no error) when none does.
[[gnu::cold]] bool positional_only_passed_as_keyword(NativeFunction *f, PyCodeObject *co, PyObject *kwnames) {
    PyObject *names = PyList_New(0);
    if (names == nullptr) return true;
    for (Py_ssize_t k = 0; k < co->co_posonlyargcount; k++) {
        PyObject *posonly = PyTuple_GET_ITEM(co->co_localsplusnames, k);
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(kwnames); i++) {
            PyObject *keyword = PyTuple_GET_ITEM(kwnames, i);
            int equal = keyword == posonly ? 1 : PyObject_RichCompareBool(posonly, keyword, Py_EQ);
            if (equal < 0 || (equal > 0 && PyList_Append(names, keyword) < 0)) {
                Py_DECREF(names);
                return true;
            }
        }
    }
    if (PyList_GET_SIZE(names) == 0) {
        Py_DECREF(names);
        return false;
    }
    PyObject *comma = PyUnicode_FromString(", ");
    PyObject *joined = comma ? PyUnicode_Join(comma, names) : nullptr;
    Py_XDECREF(comma);
    Py_DECREF(names);
    if (joined == nullptr) return true;
    PyErr_Format(PyExc_TypeError, "%U() got some positional-only arguments passed as keyword arguments: '%U'",
                 f->func.func_qualname, joined);
    Py_DECREF(joined);
    return true;
}

// The parameter a keyword names, as CPython 3.11 matches it: among the parameters after
// the positional-only ones, the first that is the keyword itself, else the first that
// compares equal to it.  -1 for none, -2 when a comparison raised.  The keywords of most
// calls are the interned names themselves, which the identity test over the function's
// few parameters finds first; `table`, when there is one, answers for any other exact
// str in one lookup.
Py_ssize_t keyword_index(PyCodeObject *co, const KeywordTable *table, PyObject *keyword) {
    PyObject **names = &PyTuple_GET_ITEM(co->co_localsplusnames, 0);
    const Py_ssize_t total_args = co->co_argcount + co->co_kwonlyargcount;
    for (Py_ssize_t j = co->co_posonlyargcount; j < total_args; j++)
        if (names[j] == keyword) return j;
    if (table != nullptr && PyUnicode_CheckExact(keyword)) return table->find(keyword);
    for (Py_ssize_t j = co->co_posonlyargcount; j < total_args; j++) {
        int equal = PyObject_RichCompareBool(keyword, names[j], Py_EQ);
        if (equal != 0) return equal > 0 ? j : -2;
    }
    return -1;
}

// Fills `slots` (zeroed, one per co_varnames entry) with new references; -1 on error.
// `table` finds keywords among `co`'s names, or is null: the scans find them.  A keyword's
// __eq__ may change the function's attributes, so each is read where it is used.
int bind_arguments(NativeFunction *f, PyCodeObject *co, const KeywordTable *table, PyObject *const *args,
                   Py_ssize_t argcount, PyObject *kwnames, PyObject **slots) {
    const Py_ssize_t total_args = co->co_argcount + co->co_kwonlyargcount;
    const bool has_varargs = co->co_flags & CO_VARARGS;
    PyObject *kwdict = nullptr;
    if (co->co_flags & CO_VARKEYWORDS) {
        kwdict = PyDict_New();
        if (kwdict == nullptr) return -1;
        slots[total_args + (has_varargs ? 1 : 0)] = kwdict;
    }
    Py_ssize_t n = argcount > co->co_argcount ? co->co_argcount : argcount;
    for (Py_ssize_t j = 0; j < n; j++) slots[j] = Py_NewRef(args[j]);
    if (has_varargs) {
        PyObject *rest = PyTuple_New(argcount - n);
        if (rest == nullptr) return -1;
        for (Py_ssize_t j = n; j < argcount; j++) PyTuple_SET_ITEM(rest, j - n, Py_NewRef(args[j]));
        slots[total_args] = rest;
    }
    if (kwnames != nullptr) {
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(kwnames); i++) {
            PyObject *keyword = PyTuple_GET_ITEM(kwnames, i);
            PyObject *value = args[argcount + i];
            if (!PyUnicode_Check(keyword)) {
                PyErr_Format(PyExc_TypeError, "%U() keywords must be strings", f->func.func_qualname);
                return -1;
            }
            Py_ssize_t j = keyword_index(co, table, keyword);
            if (j == -2) return -1;
            if (j == -1) {
                if (kwdict == nullptr) {
                    if (co->co_posonlyargcount && positional_only_passed_as_keyword(f, co, kwnames)) return -1;
                    PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%S'",
                                 f->func.func_qualname, keyword);
                    return -1;
                }
                if (PyDict_SetItem(kwdict, keyword, value) < 0) return -1;
                continue;
            }
            if (slots[j] != nullptr) {
                PyErr_Format(PyExc_TypeError, "%U() got multiple values for argument '%S'", f->func.func_qualname,
                             keyword);
                return -1;
            }
            slots[j] = Py_NewRef(value);
        }
    }
    if (argcount > co->co_argcount && !has_varargs) {
        too_many_positional(co, argcount, f->func.func_defaults, slots, f->func.func_qualname);
        return -1;
    }
    if (argcount < co->co_argcount) {
        PyObject *defaults = f->func.func_defaults;
        Py_ssize_t defcount = defaults == nullptr ? 0 : PyTuple_GET_SIZE(defaults);
        Py_ssize_t m = co->co_argcount - defcount;
        Py_ssize_t missing = 0;
        for (Py_ssize_t i = argcount; i < m; i++)
            if (slots[i] == nullptr) missing++;
        if (missing) {
            missing_arguments(co, missing, defcount, slots, f->func.func_qualname);
            return -1;
        }
        for (Py_ssize_t i = n > m ? n - m : 0; i < defcount; i++)
            if (slots[m + i] == nullptr) slots[m + i] = Py_NewRef(PyTuple_GET_ITEM(defaults, i));
    }
    if (co->co_kwonlyargcount > 0) {
        Py_ssize_t missing = 0;
        for (Py_ssize_t i = co->co_argcount; i < total_args; i++) {
            if (slots[i] != nullptr) continue;
            if (f->func.func_kwdefaults != nullptr) {
                // A key's __eq__ may replace __kwdefaults__: the dict looked in stays alive.
                PyObject *kwdefaults = Py_NewRef(f->func.func_kwdefaults);
                PyObject *name = PyTuple_GET_ITEM(co->co_localsplusnames, i);
                PyObject *def = Py_XNewRef(PyDict_GetItemWithError(kwdefaults, name));
                Py_DECREF(kwdefaults);
                if (def != nullptr) { slots[i] = def; continue; }
                if (PyErr_Occurred()) return -1;
            }
            missing++;
        }
        if (missing) {
            missing_arguments(co, missing, -1, slots, f->func.func_qualname);
            return -1;
        }
    }
    return 0;
}

// ---- the C stack ----
//
// The interpreter's recursion counter knows nothing of the C stack: under a raised limit
// a recursion through native bodies (each level a trampoline, a body and the calls
// between: about 1 KiB here, 3 to 5 KiB under AddressSanitizer) runs off the end of the
// thread's stack long before the counter is spent.  So each thread reads its stack's
// bounds once, and a guarded call compares its own frame's address with the low end.

// The stack a guarded call must find left.  Raising the RecursionError at the deepest
// level and unwinding it takes up to 4 KiB here (8 KiB under AddressSanitizer, whose
// frames are larger); the rest is for what the deepest body does without a further
// native call (a validation, a YAML dump, a regular expression: each runs in a thread
// of 32 KiB).
#if defined(__SANITIZE_ADDRESS__)
#define TARNWICK_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TARNWICK_ASAN 1
#endif
#endif
#ifdef TARNWICK_ASAN
constexpr std::uintptr_t kStackMargin = 128 * 1024;
#else
constexpr std::uintptr_t kStackMargin = 64 * 1024;
#endif
// The kernel never grows the main thread's stack closer than this to the mapping below
// it (its default `stack_guard_gap`, 256 pages).
constexpr std::uintptr_t kStackGuardGap = 256 * 4096;

struct StackLimit {
    std::uintptr_t low;     // the lowest address of the thread's stack
    std::uintptr_t margin;  // bytes that must be left above `low` when a guarded call begins
};
// Not read yet: every check takes the slow path, which reads the bounds.
constexpr StackLimit kUnread{0, UINTPTR_MAX};
thread_local StackLimit stack_limit = kUnread;

[[gnu::cold]] StackLimit read_stack_limit() noexcept {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return {0, 0};  // unknown: only the counter guards
    void *addr = nullptr;
    size_t size = 0;
    int failed = pthread_attr_getstack(&attr, &addr, &size);
    pthread_attr_destroy(&attr);
    if (failed != 0 || size == 0) return {0, 0};
    auto low = reinterpret_cast<std::uintptr_t>(addr);
    // The main thread's stack grows on demand.  glibc reports as its size the stack limit
    // (`ulimit -s`), which is where the kernel stops growing it; when that is unlimited,
    // the distance to the mapping below, short of which the kernel stops.
    rlimit limit{};
    if (getpid() == gettid() && getrlimit(RLIMIT_STACK, &limit) == 0 && limit.rlim_cur == RLIM_INFINITY &&
        size > 2 * kStackGuardGap) {
        low += kStackGuardGap;
        size -= kStackGuardGap;
    }
    // A small stack (threading.stack_size) keeps most of itself for calls.
    std::uintptr_t margin = std::min<std::uintptr_t>(kStackMargin, size / 4);
    return {low, margin};
}

[[gnu::cold]] [[gnu::noinline]] bool stack_exhausted_slow(std::uintptr_t here) noexcept {
    if (stack_limit.low == kUnread.low && stack_limit.margin == kUnread.margin) stack_limit = read_stack_limit();
    return here - stack_limit.low < stack_limit.margin;
}

// Whether less than the margin is left below the caller's frame.  Unsigned: a frame
// outside the thread's stack (on a coroutine library's own stack) is never near its end.
inline bool stack_exhausted() noexcept {
    auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    if (here - stack_limit.low >= stack_limit.margin) return false;
    return stack_exhausted_slow(here);
}

[[gnu::cold]] [[gnu::noinline]] [[noreturn]] void stack_exhausted_error(const char *where) {
    PyErr_Format(PyExc_RecursionError, "maximum recursion depth exceeded%s", where);
    throw py::error_already_set();
}

[[gnu::cold]] [[gnu::noinline]] [[noreturn]] void recursion_counter_error() { throw py::error_already_set(); }

}  // namespace

RecursionGuard::RecursionGuard(const char *where) {
    if (stack_exhausted()) stack_exhausted_error(where);
    if (Py_EnterRecursiveCall(where)) recursion_counter_error();
}

RecursionGuard::~RecursionGuard() { Py_LeaveRecursiveCall(); }

namespace {

// ---- the call ----

constexpr Py_ssize_t kInlineSlots = 16;

[[gnu::cold]] PyObject *replaced_code_error(NativeFunction *f) {
    PyErr_Format(PyExc_TypeError, "%U(): __code__ of a native function no longer matches its body",
                 f->func.func_qualname);
    return nullptr;
}

PyObject *run_body(NativeFunction *f, PyObject *callable, PyObject **slots) noexcept {
    try {
        RecursionGuard guard(" while calling a Python object");
        py::object value = f->body(CallFrame::make(callable, slots));
        // A null result means None, unless the body left an exception set to be raised.
        return value ? value.release().ptr() : PyErr_Occurred() ? nullptr : Py_NewRef(Py_None);
    } catch (py::error_already_set &e) {
        e.restore();
    } catch (...) {
        set_error_from_current_exception();
    }
    return nullptr;
}

// `co` is read only while binding: the body may replace __code__.
PyObject *bind_and_run(NativeFunction *f, PyObject *callable, PyCodeObject *co, const KeywordTable *table,
                       Py_ssize_t nslots, PyObject *const *args, size_t nargsf, PyObject *kwnames,
                       PyObject **slots) noexcept {
    // Keyword matching may run Python code (a str subclass's __eq__, a finaliser run by a
    // collection) that replaces __code__; the code being bound against stays alive.
    Py_INCREF(co);
    int bound = bind_arguments(f, co, table, args, PyVectorcall_NARGS(nargsf), kwnames, slots);
    Py_DECREF(co);
    PyObject *result = bound == 0 ? run_body(f, callable, slots) : nullptr;
    for (Py_ssize_t i = 0; i < nslots; i++) Py_XDECREF(slots[i]);
    return result;
}

[[gnu::cold]] PyObject *call_with_heap_slots(NativeFunction *f, PyObject *callable, PyCodeObject *co,
                                             const KeywordTable *table, Py_ssize_t nslots, PyObject *const *args,
                                             size_t nargsf, PyObject *kwnames) noexcept {
    std::vector<PyObject *> slots;
    try {
        // An exception leaving this noexcept function would end the process, so a failed
        // allocation becomes MemoryError here.
        slots.assign(nslots, nullptr);
    } catch (const std::bad_alloc &) {
        return PyErr_NoMemory();
    }
    return bind_and_run(f, callable, co, table, nslots, args, nargsf, kwnames, slots.data());
}

PyObject *trampoline(PyObject *callable, PyObject *const *args, size_t nargsf, PyObject *kwnames) noexcept {
    NativeFunction *f = as_native(callable);
    const Signature &signature = *f->signature;
    auto *co = reinterpret_cast<PyCodeObject *>(f->func.func_code);
    const KeywordTable *table = signature.keywords.empty() ? nullptr : &signature.keywords;
    if (co != signature.code) {
        // A replaced __code__ is bound as CPython binds it, when it fills the slots the
        // body reads; its names are matched by the scans.
        if (!signature.accepts(co)) return replaced_code_error(f);
        table = nullptr;
    }
    Py_ssize_t nslots = signature.nslots;
    if (nslots > kInlineSlots) return call_with_heap_slots(f, callable, co, table, nslots, args, nargsf, kwnames);
    PyObject *slots[kInlineSlots];
    std::fill_n(slots, nslots, nullptr);
    return bind_and_run(f, callable, co, table, nslots, args, nargsf, kwnames, slots);
}

// ---- the type ----

int native_traverse(PyObject *self, visitproc visit, void *arg) {
    // State can lead back to the function, for example through a class held in it. Without this
    // visit the collector could not find such a cycle.
    Py_VISIT(as_native(self)->state);
    return PyFunction_Type.tp_traverse(self, visit, arg);
}

int native_clear(PyObject *self) {
    // Breaks cycles through the state. From here on Call::state() answers None for this function.
    Py_CLEAR(as_native(self)->state);
    return PyFunction_Type.tp_clear(self);
}

void native_dealloc(PyObject *self) {
    // The function's own fields go first, the closed-over state after the object is gone,
    // so nothing released here can reach a half-destroyed function.
    PyObject *state = as_native(self)->state;
    as_native(self)->state = nullptr;
    PyFunction_Type.tp_dealloc(self);
    // The base dealloc has already freed the memory of `self`, so the state can only be reached
    // through the local copy.
    Py_XDECREF(state);
}

// copy and deepcopy keep the function itself, as they do for Python functions; pickling
// refers to it by qualified name, as pickle does for Python functions.
PyObject *native_copy(PyObject *self, PyObject *) { return Py_NewRef(self); }
// pickle looks the returned string up as a global name, so a local function such as
// "set_title.<locals>.decorator" can't be pickled, just like a nested Python function.
PyObject *native_reduce(PyObject *self, PyObject *) { return Py_NewRef(as_native(self)->func.func_qualname); }

PyMethodDef native_methods[] = {
    {"__copy__", native_copy, METH_NOARGS, nullptr},
    {"__deepcopy__", native_copy, METH_O, nullptr},
    {"__reduce__", native_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// Zero-initialised here and filled in by native_function_type before the first instance is
// allocated.
PyTypeObject NativeFunctionType{};

PyTypeObject *native_function_type() {
    static bool ready = false;
    if (!ready) {
        PyTypeObject &t = NativeFunctionType;
        // The usual static header initialiser isn't used, so the reference count has to be set by
        // hand.
        Py_SET_REFCNT(&t, 1);
        t.tp_name = "tarnwick.native.function";
        t.tp_basicsize = sizeof(NativeFunction);
        // types.FunctionType can't be subclassed by a class statement, but a static type may name
        // it as its base directly.
        t.tp_base = &PyFunction_Type;
        // The method-descriptor flag lets the interpreter pass `self` as an ordinary first
        // argument without creating a bound method. Disallowing instantiation keeps Python code
        // from making an instance that has no body.
        t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
                     Py_TPFLAGS_METHOD_DESCRIPTOR | Py_TPFLAGS_DISALLOW_INSTANTIATION;
        // Uses the vectorcall field PyFunctionObject already has, which make_function points at
        // trampoline.
        t.tp_vectorcall_offset = offsetof(PyFunctionObject, vectorcall);
        t.tp_call = PyVectorcall_Call;
        t.tp_traverse = native_traverse;
        t.tp_clear = native_clear;
        t.tp_dealloc = native_dealloc;
        t.tp_methods = native_methods;
        if (PyType_Ready(&t) < 0) throw py::error_already_set();
        // PyType_Ready puts the type's own `__doc__` (None) into its dict, which would
        // hide the function docstring member inherited from PyFunction_Type.
        if (PyDict_DelItemString(t.tp_dict, "__doc__") < 0) throw py::error_already_set();
        // The dict was changed directly, so cached attribute lookups for the type have to be
        // invalidated.
        PyType_Modified(&t);
        ready = true;
    }
    return &NativeFunctionType;
}

// The function's name: the last part of its qualified name.
const char *function_name(const Spec &spec) {
    const char *dot = std::strrchr(spec.qualname, '.');
    return dot ? dot + 1 : spec.qualname;
}

// The signature-only code object: CPython's empty code, given the parameters.
py::object new_signature_code(const Spec &spec, py::handle globals) {
    std::vector<const ParameterInfo *> positional, keyword_only;
    const ParameterInfo *varargs = nullptr, *varkw = nullptr;
    for (const ParameterInfo &p : spec.parameters) {
        switch (p.kind) {
            case Kind::Positional: positional.push_back(&p); break;
            case Kind::KeywordOnly: keyword_only.push_back(&p); break;
            case Kind::VarArgs: varargs = &p; break;
            case Kind::VarKeywords: varkw = &p; break;
        }
    }
    py::list names;
    for (const ParameterInfo *p : positional) names.append(py::str(p->name));
    for (const ParameterInfo *p : keyword_only) names.append(py::str(p->name));
    if (varargs) names.append(py::str(varargs->name));
    if (varkw) names.append(py::str(varkw->name));
    auto nslots = static_cast<Py_ssize_t>(py::len(names));

    int flags = CO_OPTIMIZED | CO_NEWLOCALS | (varargs ? CO_VARARGS : 0) | (varkw ? CO_VARKEYWORDS : 0);
    std::string filename = "<tarnwick>";
    if (PyObject *file = PyDict_GetItemString(globals.ptr(), "__file__"); file && PyUnicode_Check(file))
        filename = py::str(file).cast<std::string>();
    const char *name = function_name(spec);
    auto *empty = PyCode_NewEmpty(filename.c_str(), name, 0);
    if (empty == nullptr) throw py::error_already_set();
    py::object code = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject *>(empty));
    py::tuple varnames(names);
    return code.attr("replace")(
        py::arg("co_argcount") = positional.size(), py::arg("co_posonlyargcount") = 0,
        py::arg("co_kwonlyargcount") = keyword_only.size(), py::arg("co_nlocals") = nslots,
        py::arg("co_varnames") = varnames, py::arg("co_flags") = flags, py::arg("co_name") = name,
        py::arg("co_qualname") = spec.qualname);
}

// What the body of a function made with `code` relies on; `code` is kept for good.
const Signature *new_signature(py::object code) {
    auto *co = reinterpret_cast<PyCodeObject *>(code.ptr());
    auto signature = std::make_unique<Signature>(Signature{co, co->co_nlocalsplus, co->co_argcount,
                                                           co->co_kwonlyargcount,
                                                           co->co_flags & (CO_VARARGS | CO_VARKEYWORDS), {}});
    PyObject **names = &PyTuple_GET_ITEM(co->co_localsplusnames, 0);
    signature->keywords.build(names + co->co_posonlyargcount,
                              co->co_argcount + co->co_kwonlyargcount - co->co_posonlyargcount);
    code.release();
    return signature.release();
}

// Local functions are made on every call of their enclosing function; like the code
// object of a nested `def`, one signature code object serves all of them.  The cache is
// keyed by everything the code object is made from and lives as long as the interpreter.
const Signature *signature_of(const Spec &spec, py::handle globals) {
    static std::unordered_map<std::string, const Signature *> cache;
    std::string key = spec.qualname;
    for (const ParameterInfo &p : spec.parameters) {
        key += '\0';
        key += static_cast<char>('0' + static_cast<int>(p.kind));
        key += p.name;
    }
    if (PyObject *file = PyDict_GetItemString(globals.ptr(), "__file__"); file && PyUnicode_Check(file)) {
        key += '\0';
        key += py::str(file).cast<std::string>();
    }
    if (auto it = cache.find(key); it != cache.end()) return it->second;
    const Signature *signature = new_signature(new_signature_code(spec, globals));
    cache.emplace(std::move(key), signature);
    return signature;
}

}  // namespace

py::object make_function(const Spec &spec, py::handle globals) {
    PyTypeObject *type = native_function_type();
    const Signature *signature = signature_of(spec, globals);
    auto *code = reinterpret_cast<PyObject *>(signature->code);

    auto plain = py::reinterpret_steal<py::object>(
        PyFunction_NewWithQualName(code, globals.ptr(), py::str(spec.qualname).ptr()));
    if (!plain) throw py::error_already_set();

    py::list defaults;
    py::dict kwdefaults;
    py::dict annotations;
    for (const ParameterInfo &p : spec.parameters) {
        if (p.default_value) {
            if (p.kind == Kind::KeywordOnly) kwdefaults[py::str(p.name)] = p.default_value;
            else defaults.append(p.default_value);
        }
        if (p.annotation) annotations[py::str(p.name)] = p.annotation;
    }
    if (spec.returns) annotations["return"] = spec.returns;
    if (py::len(defaults) && PyFunction_SetDefaults(plain.ptr(), py::tuple(defaults).ptr()) < 0)
        throw py::error_already_set();
    if (py::len(kwdefaults) && PyFunction_SetKwDefaults(plain.ptr(), kwdefaults.ptr()) < 0)
        throw py::error_already_set();
    if (PyFunction_SetAnnotations(plain.ptr(), annotations.ptr()) < 0) throw py::error_already_set();
    plain.attr("__doc__") = spec.doc ? py::object(py::str(spec.doc)) : py::object(py::none());

    // Move the finished function into an instance of the native subtype.
    auto *src = reinterpret_cast<PyFunctionObject *>(plain.ptr());
    auto *dst = reinterpret_cast<NativeFunction *>(PyType_GenericAlloc(type, 0));
    if (dst == nullptr) throw py::error_already_set();
    PyFunctionObject &fn = dst->func;
    fn.func_globals = Py_XNewRef(src->func_globals);
    fn.func_builtins = Py_XNewRef(src->func_builtins);
    fn.func_name = Py_XNewRef(src->func_name);
    fn.func_qualname = Py_XNewRef(src->func_qualname);
    fn.func_code = Py_XNewRef(src->func_code);
    fn.func_defaults = Py_XNewRef(src->func_defaults);
    fn.func_kwdefaults = Py_XNewRef(src->func_kwdefaults);
    fn.func_closure = Py_XNewRef(src->func_closure);
    fn.func_doc = Py_XNewRef(src->func_doc);
    fn.func_dict = nullptr;
    fn.func_weakreflist = nullptr;
    fn.func_module = Py_XNewRef(src->func_module);
    fn.func_annotations = Py_XNewRef(src->func_annotations);
    fn.vectorcall = trampoline;
    fn.func_version = 0;
    dst->body = spec.body;
    dst->state = spec.state ? Py_NewRef(spec.state.ptr()) : nullptr;
    dst->signature = signature;
    return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject *>(dst));
}

// The handle is borrowed from the function. A body that keeps the state beyond the function's
// lifetime needs its own reference.
py::handle Call::state() const {
    PyObject *state = as_native(function_)->state;
    return state ? state : Py_None;
}

py::object Call::global(const Name &name) const {
    auto *fn = reinterpret_cast<PyFunctionObject *>(function_);
    return lookup_global_in(fn->func_globals, fn->func_builtins, name);
}

py::handle Call::globals() const { return reinterpret_cast<PyFunctionObject *>(function_)->func_globals; }

}  // namespace tarnwick::native
