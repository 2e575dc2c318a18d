// Declarations of native functions that must build, and ones that must not: a body and
// its declaration that disagree on the parameters fail at compile time.  Compiled by
// tests/test_declarations.py, once for each PROBE.
#include "native/native.hpp"

namespace native = tarnwick::native;
namespace py = pybind11;
using native::Arg;

namespace param {
constexpr char kSelf[] = "self", kComment[] = "comment", kIndent[] = "indent", kExtra[] = "extra";
constexpr char kArgs[] = "args", kKwargs[] = "kwargs";
}  // namespace param

py::object dump(const native::Call &, Arg<param::kSelf> self, Arg<param::kComment>, Arg<param::kIndent>) {
    return py::reinterpret_borrow<py::object>(self);
}

py::object forward(const native::Call &, Arg<param::kSelf>, native::ArgTuple<param::kArgs>,
                   native::ArgDict<param::kKwargs>) {
    return py::none();
}

native::Spec declarations() {
#if PROBE == 0  // as the bodies take them
    native::declare<forward>("N.forward", nullptr, {}, native::parameter<param::kSelf>(),
                             native::var_args<param::kArgs>(), native::var_keywords<param::kKwargs>());
    return native::declare<dump>("N.dump", nullptr, {}, native::parameter<param::kSelf>(),
                                 native::keyword_only<param::kComment>().defaults_to(py::bool_(false)),
                                 native::keyword_only<param::kIndent>().defaults_to(py::int_(2)));
#elif PROBE == 1  // one keyword-only parameter more than the body takes
    return native::declare<dump>("N.dump", nullptr, {}, native::parameter<param::kSelf>(),
                                 native::keyword_only<param::kComment>(), native::keyword_only<param::kExtra>(),
                                 native::keyword_only<param::kIndent>());
#elif PROBE == 2  // a parameter the body reads is missing
    return native::declare<dump>("N.dump", nullptr, {}, native::parameter<param::kSelf>(),
                                 native::keyword_only<param::kComment>());
#elif PROBE == 3  // two parameters in the other order
    return native::declare<dump>("N.dump", nullptr, {}, native::parameter<param::kSelf>(),
                                 native::keyword_only<param::kIndent>(), native::keyword_only<param::kComment>());
#elif PROBE == 4  // *args declared where the body takes one argument
    return native::declare<forward>("N.forward", nullptr, {}, native::parameter<param::kSelf>(),
                                    native::parameter<param::kArgs>(), native::var_keywords<param::kKwargs>());
#elif PROBE == 5  // keyword-only before positional
    return native::declare<dump>("N.dump", nullptr, {}, native::keyword_only<param::kSelf>(),
                                 native::parameter<param::kComment>(), native::parameter<param::kIndent>());
#endif
}
