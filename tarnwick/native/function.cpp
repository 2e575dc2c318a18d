// Native function objects: a subtype of types.FunctionType whose calls run C++ bodies.
//
// An instance is a complete PyFunctionObject (code, globals, defaults, annotations, doc,
// module, qualname) followed by the C++ body and the state it closes over.  Its code
// object carries the signature only, so inspect, pydantic and FastAPI read the same
// signature they would read from a Python function.  Being a subtype, it is never run
// by the interpreter's fast path for exact functions: every call goes through
// `vectorcall`, which binds the arguments exactly as CPython 3.11 binds them for that
// code object and the current __defaults__/__kwdefaults__, then runs the body.
#include "native.hpp"

#include <algorithm>
#include <cstddef>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#if PY_VERSION_HEX < 0x030B0000 || PY_VERSION_HEX >= 0x030C0000
#error "tarnwick relies on the CPython 3.11 function object layout"
#endif

namespace tarnwick::native {
namespace {

// `func` has to stay the first member: the code casts freely between PyObject, PyFunctionObject
// and NativeFunction pointers, and the slot functions of PyFunction_Type work on the same address.
// make_function creates and fills the instances.
struct NativeFunction {
    PyFunctionObject func;
    Body body;
    // An owned reference taken in make_function. It has to be visited, cleared and released here,
    // because PyFunction_Type knows nothing of it.
    PyObject *state;     // what the body closes over, or NULL
    // Fixed when the function is made, so that trampoline can compare it with whatever code object
    // the function holds at the time of a call.
    Py_ssize_t nslots;   // number of bound-argument slots the body expects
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

// Fills `slots` (zeroed, one per co_varnames entry) with new references; -1 on error.
int bind_arguments(NativeFunction *f, PyCodeObject *co, PyObject *const *args, Py_ssize_t argcount,
                   PyObject *kwnames, PyObject **slots) {
    PyObject *qualname = f->func.func_qualname;
    // Slots follow co_varnames: positional parameters, keyword-only ones, then *args, then
    // **kwargs. For f(a, *rest, k, **kw) total_args is 2, so `rest` is slot 2 and `kw` slot 3,
    // wherever they stood in the signature.
    const Py_ssize_t total_args = co->co_argcount + co->co_kwonlyargcount;
    const bool has_varargs = co->co_flags & CO_VARARGS;
    PyObject *kwdict = nullptr;
    if (co->co_flags & CO_VARKEYWORDS) {
        kwdict = PyDict_New();
        if (kwdict == nullptr) return -1;
        // The slot takes over the only reference and `kwdict` is just an alias, so the error
        // returns below need no cleanup: bind_and_run releases all slots.
        slots[total_args + (has_varargs ? 1 : 0)] = kwdict;
    }
    // Positional arguments that have a named slot. Any surplus goes into the *args tuple or is
    // reported after the keywords are bound.
    Py_ssize_t n = argcount > co->co_argcount ? co->co_argcount : argcount;
    for (Py_ssize_t j = 0; j < n; j++) slots[j] = Py_NewRef(args[j]);
    if (has_varargs) {
        PyObject *rest = PyTuple_New(argcount - n);
        if (rest == nullptr) return -1;
        for (Py_ssize_t j = n; j < argcount; j++) PyTuple_SET_ITEM(rest, j - n, Py_NewRef(args[j]));
        slots[total_args] = rest;
    }
    if (kwnames != nullptr) {
        PyObject **varnames = &PyTuple_GET_ITEM(co->co_localsplusnames, 0);
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(kwnames); i++) {
            PyObject *keyword = PyTuple_GET_ITEM(kwnames, i);
            // Keyword values follow the positional ones in `args`, in the order of `kwnames`.
            PyObject *value = args[argcount + i];
            if (!PyUnicode_Check(keyword)) {
                PyErr_Format(PyExc_TypeError, "%U() keywords must be strings", qualname);
                return -1;
            }
            // The first pass compares pointers, which is enough for interned names. Only when it
            // finds nothing does the second pass compare by value, for a name built at run time.
            Py_ssize_t j = co->co_posonlyargcount;
            for (; j < total_args; j++)
                if (varnames[j] == keyword) break;
            if (j == total_args) {
                for (j = co->co_posonlyargcount; j < total_args; j++) {
                    int cmp = PyObject_RichCompareBool(keyword, varnames[j], Py_EQ);
                    // The comparison itself raised, and that exception is passed on.
                    if (cmp < 0) return -1;
                    if (cmp > 0) break;
                }
            }
            if (j == total_args) {
                if (kwdict == nullptr) {
                    PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%S'", qualname, keyword);
                    return -1;
                }
                if (PyDict_SetItem(kwdict, keyword, value) < 0) return -1;
                continue;
            }
            // The slot was filled by a positional argument or an earlier keyword, as in f(1, a=2)
            // where `a` is the first parameter.
            if (slots[j] != nullptr) {
                PyErr_Format(PyExc_TypeError, "%U() got multiple values for argument '%S'", qualname, keyword);
                return -1;
            }
            slots[j] = Py_NewRef(value);
        }
    }
    if (argcount > co->co_argcount && !has_varargs) {
        too_many_positional(co, argcount, f->func.func_defaults, slots, qualname);
        return -1;
    }
    if (argcount < co->co_argcount) {
        PyObject *defaults = f->func.func_defaults;
        Py_ssize_t defcount = defaults == nullptr ? 0 : PyTuple_GET_SIZE(defaults);
        // `m` is the index of the first parameter with a default, because defaults align with the
        // end of the positional parameters. For f(a, b, c=3) it is 2, so f(1) reports b as missing
        // while f(1, b=2) goes on to fill c.
        Py_ssize_t m = co->co_argcount - defcount;
        Py_ssize_t missing = 0;
        for (Py_ssize_t i = argcount; i < m; i++)
            if (slots[i] == nullptr) missing++;
        if (missing) {
            missing_arguments(co, missing, defcount, slots, qualname);
            return -1;
        }
        // Starts past the defaults whose parameters were given by position: for f(a, b=2, c=3)
        // called as f(1, 5), m is 1 and n is 2, so only defaults[1] goes into slot 2. The same
        // start keeps m + i from going negative when __defaults__ has been replaced by a tuple
        // longer than the parameter list.
        for (Py_ssize_t i = n > m ? n - m : 0; i < defcount; i++)
            if (slots[m + i] == nullptr) slots[m + i] = Py_NewRef(PyTuple_GET_ITEM(defaults, i));
    }
    if (co->co_kwonlyargcount > 0) {
        PyObject *kwdefaults = f->func.func_kwdefaults;
        Py_ssize_t missing = 0;
        for (Py_ssize_t i = co->co_argcount; i < total_args; i++) {
            if (slots[i] != nullptr) continue;
            if (kwdefaults != nullptr) {
                PyObject *def = PyDict_GetItemWithError(kwdefaults, PyTuple_GET_ITEM(co->co_localsplusnames, i));
                if (def != nullptr) { slots[i] = Py_NewRef(def); continue; }
                // A null result means either an absent key or a failed lookup, and only the latter
                // leaves an exception set.
                if (PyErr_Occurred()) return -1;
            }
            missing++;
        }
        // Reached only when no positional argument is missing, so one call reports one kind of
        // missing argument, with all names of that kind together.
        if (missing) {
            missing_arguments(co, missing, -1, slots, qualname);
            return -1;
        }
    }
    return 0;
}

// ---- the call ----

constexpr Py_ssize_t kInlineSlots = 16;

[[gnu::cold]] PyObject *replaced_code_error(NativeFunction *f) {
    PyErr_Format(PyExc_TypeError, "%U(): __code__ of a native function no longer matches its body",
                 f->func.func_qualname);
    return nullptr;
}

// The boundary between C++ and the interpreter: being noexcept, it must turn whatever the body
// throws into a Python exception and a null result. The slots stay owned by the caller throughout.
PyObject *run_body(NativeFunction *f, PyObject *callable, PyObject **slots) noexcept {
    // Native bodies run without an interpreter frame, so deep recursion has to be counted
    // explicitly to end in RecursionError. A failed entry was not counted and must not be paired
    // with a leave.
    if (Py_EnterRecursiveCall(" while calling a Python object")) return nullptr;
    PyObject *result = nullptr;
    try {
        py::object value = f->body(Call(callable, slots));
        // A null result means None, unless the body left an exception set to be raised.
        result = value ? value.release().ptr() : PyErr_Occurred() ? nullptr : Py_NewRef(Py_None);
    } catch (py::error_already_set &e) {
        e.restore();
    } catch (...) {
        // Hands other C++ exceptions to pybind11's registered translators, which set the matching
        // Python exception. It works on the exception in flight, so it has to be called inside the
        // handler.
        py::detail::try_translate_exceptions();
    }
    Py_LeaveRecursiveCall();
    return result;
}

// `co` is read only while binding: the body may replace __code__.
PyObject *bind_and_run(NativeFunction *f, PyObject *callable, PyCodeObject *co, Py_ssize_t nslots,
                       PyObject *const *args, size_t nargsf, PyObject *kwnames, PyObject **slots) noexcept {
    // Keyword matching may run Python code (a str subclass's __eq__, a finaliser run by a
    // collection) that replaces __code__; the code being bound against stays alive.
    Py_INCREF(co);
    int bound = bind_arguments(f, co, args, PyVectorcall_NARGS(nargsf), kwnames, slots);
    Py_DECREF(co);
    PyObject *result = bound == 0 ? run_body(f, callable, slots) : nullptr;
    // Runs after failed binding too. Slots never reached are still null and are skipped, and the
    // count is the one the array was sized with, even if __code__ has changed since.
    for (Py_ssize_t i = 0; i < nslots; i++) Py_XDECREF(slots[i]);
    return result;
}

// Handles signatures of more than kInlineSlots parameters, whose slots don't fit the stack array
// in trampoline.
[[gnu::cold]] PyObject *call_with_heap_slots(NativeFunction *f, PyObject *callable, PyCodeObject *co,
                                             Py_ssize_t nslots, PyObject *const *args, size_t nargsf,
                                             PyObject *kwnames) noexcept {
    std::vector<PyObject *> slots;
    try {
        // An exception leaving this noexcept function would end the process, so a failed
        // allocation becomes MemoryError here.
        slots.assign(nslots, nullptr);
    } catch (const std::bad_alloc &) {
        return PyErr_NoMemory();
    }
    return bind_and_run(f, callable, co, nslots, args, nargsf, kwnames, slots.data());
}

// The entry point of each call, both through vectorcall and through tp_call, which forwards to it.
// It checks the code object, provides zeroed slots and leaves binding, running and cleanup to
// bind_and_run.
PyObject *trampoline(PyObject *callable, PyObject *const *args, size_t nargsf, PyObject *kwnames) noexcept {
    NativeFunction *f = as_native(callable);
    auto *co = reinterpret_cast<PyCodeObject *>(f->func.func_code);
    Py_ssize_t nslots = co->co_nlocalsplus;
    // __code__ is assignable from Python. A replacement is accepted only if it has as many slots
    // as the original and no cell or free variables, and the arguments are then bound by its
    // signature.
    if (nslots != f->nslots || co->co_ncellvars || co->co_nfreevars) return replaced_code_error(f);

    if (nslots > kInlineSlots) return call_with_heap_slots(f, callable, co, nslots, args, nargsf, kwnames);
    PyObject *slots[kInlineSlots];
    // Null marks a slot as not yet given. The binder's duplicate and missing checks and the final
    // release all depend on it.
    std::fill_n(slots, nslots, nullptr);
    return bind_and_run(f, callable, co, nslots, args, nargsf, kwnames, slots);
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

// The signature-only code object: CPython's empty code, given the parameters.
py::object new_signature_code(const Spec &spec, py::handle globals, Py_ssize_t &nslots) {
    // Parameters are sorted by kind because a code object lists its names in a fixed order,
    // whatever the order in the spec. bind_arguments computes slot positions from that same order.
    std::vector<const Param *> positional, keyword_only;
    const Param *varargs = nullptr, *varkw = nullptr;
    for (const Param &p : spec.params) {
        switch (p.kind) {
            case Kind::Positional: positional.push_back(&p); break;
            case Kind::KeywordOnly: keyword_only.push_back(&p); break;
            case Kind::VarArgs: varargs = &p; break;
            case Kind::VarKeywords: varkw = &p; break;
        }
    }
    py::list names;
    for (const Param *p : positional) names.append(py::str(p->name));
    for (const Param *p : keyword_only) names.append(py::str(p->name));
    if (varargs) names.append(py::str(varargs->name));
    if (varkw) names.append(py::str(varkw->name));
    nslots = static_cast<Py_ssize_t>(py::len(names));

    // The two variadic flags are what bind_arguments tests to decide whether the extra slots
    // exist.
    int flags = CO_OPTIMIZED | CO_NEWLOCALS | (varargs ? CO_VARARGS : 0) | (varkw ? CO_VARKEYWORDS : 0);
    std::string filename = "<tarnwick>";
    // Only a text __file__ is used. Otherwise the placeholder filename stays.
    if (PyObject *file = PyDict_GetItemString(globals.ptr(), "__file__"); file && PyUnicode_Check(file))
        filename = py::str(file).cast<std::string>();
    auto *empty = PyCode_NewEmpty(filename.c_str(), spec.name, 0);
    if (empty == nullptr) throw py::error_already_set();
    py::object code = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject *>(empty));
    py::tuple varnames(names);
    // `replace` refuses a co_nlocals that differs from the length of co_varnames, so both come
    // from the same list.
    return code.attr("replace")(
        py::arg("co_argcount") = positional.size(), py::arg("co_posonlyargcount") = 0,
        py::arg("co_kwonlyargcount") = keyword_only.size(), py::arg("co_nlocals") = nslots,
        py::arg("co_varnames") = varnames, py::arg("co_flags") = flags, py::arg("co_name") = spec.name,
        py::arg("co_qualname") = spec.qualname);
}

// Local functions are made on every call of their enclosing function; like the code
// object of a nested `def`, one signature code object serves all of them.  The cache is
// keyed by everything the code object is made from and lives as long as the interpreter.
py::object signature_code(const Spec &spec, py::handle globals, Py_ssize_t &nslots) {
    static std::unordered_map<std::string, std::pair<PyObject *, Py_ssize_t>> cache;
    // Null characters separate the fields and a kind digit precedes each parameter name, so f(a)
    // and f(*a) get different keys. Defaults, annotations and doc are left out because they belong
    // to the function object, not to the code.
    std::string key = spec.qualname;
    key += '\0';
    key += spec.name;
    for (const Param &p : spec.params) {
        key += '\0';
        key += static_cast<char>('0' + static_cast<int>(p.kind));
        key += p.name;
    }
    if (PyObject *file = PyDict_GetItemString(globals.ptr(), "__file__"); file && PyUnicode_Check(file)) {
        key += '\0';
        key += py::str(file).cast<std::string>();
    }
    if (auto it = cache.find(key); it != cache.end()) {
        nslots = it->second.second;
        return py::reinterpret_borrow<py::object>(it->second.first);
    }
    py::object code = new_signature_code(spec, globals, nslots);
    // The cache holds its own reference and never releases it, which is why a hit can hand out a
    // new reference without further checks.
    cache.emplace(std::move(key), std::make_pair(Py_NewRef(code.ptr()), nslots));
    return code;
}

}  // namespace

// Lets CPython build an ordinary function first, so that builtins, module and name are derived as
// usual, then copies its fields into a NativeFunction and attaches the body and state.
py::object make_function(const Spec &spec, py::handle globals) {
    PyTypeObject *type = native_function_type();
    Py_ssize_t nslots = 0;
    py::object code = signature_code(spec, globals, nslots);

    auto plain = py::reinterpret_steal<py::object>(
        PyFunction_NewWithQualName(code.ptr(), globals.ptr(), py::str(spec.qualname).ptr()));
    if (!plain) throw py::error_already_set();

    py::list defaults;
    py::dict kwdefaults;
    py::dict annotations;
    // Positional defaults are stored without names and aligned to the end, so in a spec parameters
    // with defaults must follow those without. With a=1 before a plain b, the 1 would be applied
    // to b.
    for (const Param &p : spec.params) {
        if (p.default_value) {
            if (p.kind == Kind::KeywordOnly) kwdefaults[py::str(p.name)] = p.default_value;
            else defaults.append(p.default_value);
        }
        if (p.annotation) annotations[py::str(p.name)] = p.annotation;
    }
    if (spec.returns) annotations["return"] = spec.returns;
    // Left unset when empty, so __defaults__ and __kwdefaults__ read None, as they do for a Python
    // function without defaults.
    if (py::len(defaults) && PyFunction_SetDefaults(plain.ptr(), py::tuple(defaults).ptr()) < 0)
        throw py::error_already_set();
    if (py::len(kwdefaults) && PyFunction_SetKwDefaults(plain.ptr(), kwdefaults.ptr()) < 0)
        throw py::error_already_set();
    if (PyFunction_SetAnnotations(plain.ptr(), annotations.ptr()) < 0) throw py::error_already_set();
    plain.attr("__doc__") = spec.doc ? py::object(py::str(spec.doc)) : py::object(py::none());

    // Move the finished function into an instance of the native subtype.
    auto *src = reinterpret_cast<PyFunctionObject *>(plain.ptr());
    // The allocation is zeroed and already tracked by the collector, so until they are filled the
    // object fields are null, which traversal accepts.
    auto *dst = reinterpret_cast<NativeFunction *>(PyType_GenericAlloc(type, 0));
    if (dst == nullptr) throw py::error_already_set();
    PyFunctionObject &fn = dst->func;
    // Each field takes its own reference, because `plain` still owns its fields and drops them
    // when this function returns.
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
    // The vectorcall of `plain` must not be copied: it would run the empty signature code instead
    // of the body.
    fn.vectorcall = trampoline;
    // Zero tells the interpreter that no version has been assigned to this function.
    fn.func_version = 0;
    dst->body = spec.body;
    // A spec without state leaves a null pointer, which Call::state() presents as None.
    dst->state = spec.state ? Py_NewRef(spec.state.ptr()) : nullptr;
    dst->nslots = nslots;
    return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject *>(dst));
}

// The handle is borrowed from the function. A body that keeps the state beyond the function's
// lifetime needs its own reference.
py::handle Call::state() const {
    PyObject *state = as_native(function_)->state;
    return state ? state : Py_None;
}

// Resolves the name through the called function's own globals and the builtins recorded when it
// was made, so a helper that is passed a Call sees the names of that function's module.
py::object Call::global(const char *name) const {
    auto *fn = reinterpret_cast<PyFunctionObject *>(function_);
    return lookup_global_in(fn->func_globals, fn->func_builtins, name);
}

}  // namespace tarnwick::native
