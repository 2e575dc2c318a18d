// Declarations shared by the native layer's own sources, not by feature files.
#pragma once

#include "native.hpp"

namespace tarnwick::native {

// The trampoline's side of a call: the environment handed to a body.
struct CallFrame {
    static Call make(PyObject *function, PyObject *const *slots) { return Call(function, slots); }
};

// The global name `name` of the module dict `globals`, falling back to `builtins` (a dict
// or the builtins module), raising NameError as the interpreter would.
py::object lookup_global_in(PyObject *globals, PyObject *builtins, py::handle name);

// The exception a C++ body or module body let escape, as the interpreter's error
// indicator: a Python exception restored as it was, any other translated by pybind11.
void set_error_from_current_exception() noexcept;

}  // namespace tarnwick::native
