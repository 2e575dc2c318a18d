"""The native function layer: members of ConfigNode and ValidationResult are real
function objects that look, bind and fail exactly like ordinary Python functions of the
same signature (those in reference_node.py)."""

import copy
import gc
import inspect
import pickle
import subprocess
import sys
import types
import weakref
from types import SimpleNamespace

import pytest
from pydantic import BaseModel

import reference_node as reference
import tarnwick
from reference_node import function_of
from tarnwick import ConfigNode
from tarnwick.utils import ValidationResult


def native_function(cls, name):
    return function_of(vars(cls)[name])


NATIVE = SimpleNamespace(ConfigNode=ConfigNode, node=ConfigNode(), ValidationResult=ValidationResult)
REFERENCE = SimpleNamespace(
    ConfigNode=reference.ConfigNode, node=reference.ConfigNode(), ValidationResult=reference.ValidationResult
)


# ---- signatures ----

SIGNATURES = [
    pytest.param("ConfigNode", "get_title", id="cls alone"),
    pytest.param("ConfigNode", "edit_data_dict", id="two positional, one annotated"),
    pytest.param("ConfigNode", "get_data_dict", id="trailing default"),
    pytest.param("ConfigNode", "get_api_router", id="two defaults"),
    pytest.param("ConfigNode", "_add_comment_in_yaml", id="required then default"),
    pytest.param("ConfigNode", "model_dump_yaml", id="keyword-only with defaults"),
    pytest.param("ConfigNode", "model_validate_yaml", id="positional then keyword-only"),
    pytest.param("ConfigNode", "doc", id="property getter, no annotations"),
    pytest.param("ConfigNode", "_node_validator", id="no annotations, no docstring"),
    pytest.param("ValidationResult", "__get_pydantic_json_schema__", id="*args and **kwargs"),
]


@pytest.mark.parametrize("owner, name", SIGNATURES)
def test_signature_and_metadata_match_a_python_function(owner, name):
    native = native_function(getattr(NATIVE, owner), name)
    python = native_function(getattr(REFERENCE, owner), name)

    assert isinstance(native, types.FunctionType) and inspect.isfunction(native)
    assert inspect.signature(native) == inspect.signature(python)
    assert str(inspect.signature(native)) == str(inspect.signature(python))
    assert inspect.getfullargspec(native) == inspect.getfullargspec(python)
    assert native.__code__.co_flags == python.__code__.co_flags
    attributes = ("__defaults__", "__kwdefaults__", "__name__", "__qualname__", "__module__", "__doc__", "__closure__")
    for attribute in attributes + ("__dict__", "__builtins__"):
        assert getattr(native, attribute) == getattr(python, attribute), attribute
    assert list(native.__annotations__.items()) == list(python.__annotations__.items())
    assert native.__globals__ is vars(sys.modules[native.__module__])
    assert repr(native).startswith(f"<function {native.__qualname__} at 0x")


# ---- wrong calls: the interpreter's own TypeError texts ----


def raw(ns, name, owner="ConfigNode"):
    return native_function(getattr(ns, owner), name)


WRONG_CALLS = [
    pytest.param(lambda ns: ns.node.model_dump_yaml(True), id="flag given positionally"),
    pytest.param(lambda ns: ns.node.model_dump_yaml(True, indent=4), id="too many positional, keyword-only given"),
    pytest.param(
        lambda ns: raw(ns, "model_dump_yaml")(ns.node, 1, 2, comment=True, indent=4),
        id="too many positional, two keyword-only given",
    ),
    pytest.param(lambda ns: ns.ConfigNode.model_dump_mock_yaml(True), id="class operation, keyword-only after cls"),
    pytest.param(lambda ns: ns.ConfigNode.model_validate_yaml("c.yaml", "utf-8"), id="keyword-only after yaml_path"),
    pytest.param(lambda ns: ns.ConfigNode.get_api_router("/p", "<p>", 3), id="too many with defaults"),
    pytest.param(lambda ns: ns.ConfigNode.get_title(1), id="too many for cls alone"),
    pytest.param(lambda ns: ns.node.edit_data_dict(), id="missing one positional"),
    pytest.param(lambda ns: raw(ns, "edit_data_dict")(), id="missing two positional"),
    pytest.param(lambda ns: raw(ns, "_add_comment_in_yaml")(), id="missing three positional"),
    pytest.param(lambda ns: ns.node._add_comment_in_yaml(intent=2), id="missing positional, later one by keyword"),
    pytest.param(lambda ns: raw(ns, "title")(), id="property getter without self"),
    pytest.param(lambda ns: raw(ns, "__get_pydantic_json_schema__", "ValidationResult")(), id="*args: missing cls"),
    pytest.param(lambda ns: ns.node.get_data_dict(data_dict={}), id="unexpected keyword"),
    pytest.param(lambda ns: ns.node.model_dump_yaml(colour=True), id="unexpected keyword, keyword-only function"),
    pytest.param(lambda ns: ns.node.get_data_dict({}, init_data_dict={}), id="repeated value"),
    pytest.param(lambda ns: raw(ns, "get_data_dict")(ns.node, self=ns.node), id="repeated value for self"),
    pytest.param(lambda ns: ns.ConfigNode.get_title(cls=ns.ConfigNode), id="repeated value for cls"),
    pytest.param(
        lambda ns: ns.ValidationResult.__get_pydantic_json_schema__(1, cls=2), id="**kwargs: repeated value for cls"
    ),
    pytest.param(
        lambda ns: ns.node.model_dump_yaml(comment=True, **{"comment": False}), id="repeated keyword through **"
    ),
    pytest.param(lambda ns: ns.node.get_data_dict(**{1: 2}), id="non-string keyword"),
    pytest.param(
        lambda ns: ns.ValidationResult.__get_pydantic_json_schema__(**{1: 2}), id="non-string keyword to **kwargs"
    ),
    pytest.param(lambda ns: ns.node.get_data_dict({}, **{made("init_data_dict"): {}}), id="repeated, keyword made now"),
    pytest.param(lambda ns: ns.node.get_data_dict(**{made("data_dict"): {}}), id="unexpected, keyword made now"),
    pytest.param(lambda ns: ns.node.model_dump_yaml(**{made("indent"): 2, "colour": 1}), id="made keyword, then unknown"),
    pytest.param(lambda ns: ns.node.get_data_dict(**{Text("data_dict"): {}}), id="unexpected str subclass keyword"),
    pytest.param(lambda ns: ns.node.get_data_dict({}, **{Text("init_data_dict"): {}}), id="repeated, str subclass"),
    pytest.param(
        lambda ns: ns.ValidationResult.__get_pydantic_json_schema__(1, **MANY_KEYWORDS, cls=2),
        id="**kwargs: repeated value for cls after many keywords",
    ),
    pytest.param(lambda ns: ns.node.model_dump_yaml(**MANY_KEYWORDS), id="many unexpected keywords"),
]


def made(text):
    """`text` as a str made at run time: not the interned name of the parameter."""
    return "".join(list(text))


class Text(str):
    pass


MANY_KEYWORDS = {f"keyword_{i}": i for i in range(1000)}


def type_error_of(call, ns):
    with pytest.raises(TypeError) as info:
        call(ns)
    return info.value


@pytest.mark.parametrize("call", WRONG_CALLS)
def test_wrong_call_raises_the_interpreters_type_error(call):
    expected = type_error_of(call, REFERENCE)
    got = type_error_of(call, NATIVE)
    assert (type(got), str(got)) == (type(expected), str(expected))


class Recording(str):
    """A keyword that records every name the binding compares it with."""

    compared = []
    __hash__ = str.__hash__

    def __eq__(self, other):
        Recording.compared.append(str(other))
        return str.__eq__(self, other)


RECORDED_CALLS = [
    pytest.param(lambda ns: ns.ConfigNode.get_api_router(**{Recording("colour"): 1}), id="no parameter of that name"),
    pytest.param(
        lambda ns: ns.ConfigNode.get_api_router(**{Recording("html"): 1, Recording("colour"): 2}),
        id="the last parameter, then none",
    ),
    pytest.param(lambda ns: ns.node.get_data_dict({}, **{Recording("init_data_dict"): 1}), id="a repeated value"),
    pytest.param(
        lambda ns: ns.ValidationResult.__get_pydantic_json_schema__(**{Recording("a"): 1, Recording("cls"): 2}),
        id="**kwargs, then a repeated value for cls",
    ),
]


@pytest.mark.parametrize("call", RECORDED_CALLS)
def test_str_subclass_keywords_are_compared_as_python_compares_them(call):
    outcomes = []
    for ns in (REFERENCE, NATIVE):
        Recording.compared = []
        error = type_error_of(call, ns)
        outcomes.append((str(error), Recording.compared))
    assert outcomes[1] == outcomes[0]


# Python code run by a keyword's comparison may change the function that is binding it.
CHANGED_WHILE_BINDING = {
    "renamed by the keyword's __eq__": (
        """
import tarnwick

def python(cls):
    pass

for function in (python, tarnwick.set_title("a title")):
    class Keyword(str):
        __hash__ = str.__hash__

        def __eq__(self, other):
            function.__qualname__ = "re" + "named"  # the old name's last reference goes
            return False

    try:
        function(**{Keyword("colour"): 1})
    except TypeError as error:
        print(error)
""",
        "renamed() got an unexpected keyword argument 'colour'\n" * 2,
    ),
    "keyword-only defaults replaced by a default's key": (
        """
import sys
from tarnwick import ConfigNode

function = ConfigNode.model_validate_yaml.__func__

class Name(str):
    __hash__ = str.__hash__

    def __eq__(self, other):
        # The dict being looked in loses its last reference.
        function.__kwdefaults__ = {"encoding": "utf-8", "strict": None, "context": None}
        return str.__eq__(self, other)

function.__kwdefaults__ = {Name("encoding"): "no such encoding", Name("strict"): None, Name("context"): None}
try:
    ConfigNode.model_validate_yaml(sys.executable)  # a file that exists
except LookupError as error:
    print(error)
""",
        "unknown encoding: no such encoding\n",
    ),
}


@pytest.mark.parametrize("script, output", CHANGED_WHILE_BINDING.values(), ids=CHANGED_WHILE_BINDING.keys())
def test_function_changed_while_binding_is_read_as_it_is_then(script, output):
    process = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert (process.returncode, process.stdout, process.stderr) == (0, output, "")


# ---- defaults changed at run time ----

ALL_BUT_WARNINGS = {k: v for k, v in ConfigNode.model_dump_yaml.__kwdefaults__.items() if k != "warnings"}

CHANGED_DEFAULTS = [
    pytest.param("get_data_dict", "__defaults__", None, lambda ns: ns.node.get_data_dict(), id="defaults removed"),
    pytest.param(
        "get_api_router", "__defaults__", ("",), lambda ns: ns.ConfigNode.get_api_router(), id="defaults shortened"
    ),
    pytest.param(
        "get_api_router", "__defaults__", None, lambda ns: ns.ConfigNode.get_api_router(), id="two defaults removed"
    ),
    pytest.param(
        "model_dump_yaml", "__kwdefaults__", None, lambda ns: ns.node.model_dump_yaml(), id="keyword defaults removed"
    ),
    pytest.param(
        "model_dump_yaml",
        "__kwdefaults__",
        ALL_BUT_WARNINGS,
        lambda ns: ns.node.model_dump_yaml(),
        id="one keyword default removed",
    ),
    pytest.param(
        "model_validate_yaml",
        "__kwdefaults__",
        {"encoding": "utf-8"},
        lambda ns: ns.ConfigNode.model_validate_yaml("c.yaml"),
        id="two keyword defaults removed",
    ),
]


@pytest.mark.parametrize("name, attribute, value, call", CHANGED_DEFAULTS)
def test_defaults_changed_at_run_time_govern_binding(monkeypatch, name, attribute, value, call):
    for ns in (NATIVE, REFERENCE):
        monkeypatch.setattr(raw(ns, name), attribute, value)
    expected = type_error_of(call, REFERENCE)
    got = type_error_of(call, NATIVE)
    assert (type(got), str(got)) == (type(expected), str(expected))
    assert "missing" in str(got)


def test_changed_positional_default_is_the_value_the_body_receives(monkeypatch):
    given = {}
    monkeypatch.setattr(ConfigNode.get_data_dict, "__defaults__", (given,))
    assert ConfigNode().get_data_dict() is given


def test_changed_keyword_only_default_is_the_value_the_body_receives(monkeypatch):
    class Inner(ConfigNode):
        x: int = 1

    class Outer(ConfigNode):
        inner: Inner = Inner()

    defaults = dict(ConfigNode.model_dump_yaml.__kwdefaults__, indent=4)
    monkeypatch.setattr(ConfigNode.model_dump_yaml, "__kwdefaults__", defaults)
    assert Outer().model_dump_yaml() == "inner:\n    x: 1\n"


# ---- binding as methods, class operations and properties ----


class Node(ConfigNode):
    pass


def test_instance_operation_binds_as_a_method():
    node = Node()
    function = vars(ConfigNode)["get_data_dict"]
    assert Node.get_data_dict is function
    assert function.__get__(None, Node) is function
    bound = node.get_data_dict
    assert inspect.ismethod(bound) and bound.__func__ is function and bound.__self__ is node
    data = {}
    assert bound(data) is data
    assert node.get_data_dict(data) is data  # the call without a bound-method object


def test_class_operation_binds_to_the_class_at_hand():
    function = vars(ConfigNode)["get_title"].__func__
    for bound in (Node.get_title, Node().get_title):
        assert inspect.ismethod(bound) and bound.__func__ is function and bound.__self__ is Node
        assert bound() == "Node"


def test_property_is_read_only_and_runs_its_getter():
    member = vars(ConfigNode)["title"]
    assert type(member) is property and (member.fset, member.fdel) == (None, None)
    assert isinstance(member.fget, types.FunctionType)
    assert member.__doc__ == "alias of get_title()"
    assert Node().title == "Node"


RECURSION = """
from tarnwick import ConfigNode

class Loop(ConfigNode):
    @classmethod
    def get_title(cls):
        return cls.get_comment()

try:
    Loop.get_comment()
except RecursionError as error:
    print(type(error).__name__)
"""


def test_recursion_through_native_bodies_ends_in_recursion_error():
    # In a fresh interpreter: the first error to leave a body is then this one, at the
    # recursion limit.
    process = subprocess.run([sys.executable, "-c", RECURSION], capture_output=True, text=True, timeout=120)
    assert (process.returncode, process.stdout, process.stderr) == (0, "RecursionError\n", "")


DEEP_TREE = """
import sys
import threading
from typing import Optional

from tarnwick import ConfigNode

sys.setrecursionlimit(200_000)


class Deep(ConfigNode):
    \"\"\"One level of a deep tree.\"\"\"

    child: Optional["Deep"] = None

    def model_dump_json(self, **kwargs):
        # pydantic's serializer refuses a tree deeper than 255 levels by itself; the
        # commented dump reaches its own walk only with a JSON text of its own.
        return "{{}}"


class Overriding(Deep):
    def get_data_dict(self, init_data_dict=None):
        return super().get_data_dict(init_data_dict)


def walk():
    # Made from the leaf up without validation: validating data this deep crashes
    # pydantic-core itself.
    node = None
    for _ in range(60_000):
        node = {node_class}.model_construct(child=node)
    try:
        {walk}
    except RecursionError as error:
        print(type(error).__name__, error)


if {stack_size}:
    threading.stack_size({stack_size})
    thread = threading.Thread(target=walk)
    thread.start()
    thread.join()
else:
    walk()
"""

DEEP_WALKS = [
    pytest.param("Deep", "node.get_data_dict()", id="get_data_dict"),
    pytest.param("Deep", "node._add_comment_in_yaml('child:', 2)", id="_add_comment_in_yaml"),
    pytest.param("Deep", "node.model_dump_yaml(comment=True)", id="model_dump_yaml with comments"),
    pytest.param("Overriding", "node.get_data_dict()", id="Python override between the levels"),
]


@pytest.mark.parametrize("stack_size", [0, 256 * 1024], ids=["main thread", "thread of 256 KiB"])
@pytest.mark.parametrize("node_class, walk", DEEP_WALKS)
def test_a_deep_walk_under_a_raised_limit_ends_in_recursion_error(node_class, walk, stack_size):
    # The recursion limit allows the walk; the thread's C stack does not.
    script = DEEP_TREE.format(node_class=node_class, walk=walk, stack_size=stack_size)
    process = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=300)
    expected = "RecursionError maximum recursion depth exceeded while calling a Python object\n"
    assert (process.returncode, process.stdout, process.stderr) == (0, expected, "")


SMALL_STACK = """
import threading
from tarnwick import ConfigNode


class Inner(ConfigNode):
    \"\"\"Inner.\"\"\"

    x: int = 1


class Outer(ConfigNode):
    \"\"\"Outer.\"\"\"

    inner: Inner = Inner()


def work():
    node = Outer.model_validate({"inner": {"x": 2}})
    results = node.get_data_dict(), node.model_dump_yaml(comment=True), Outer.get_validate_result({"inner": 1})
    print(repr(results))


work()
threading.stack_size(32 * 1024)  # the least Python allows
thread = threading.Thread(target=work)
thread.start()
thread.join()
"""


def test_a_thread_of_the_smallest_stack_still_runs_the_operations():
    # What a guarded call keeps in reserve is a part of a small stack, not all of it.
    process = subprocess.run([sys.executable, "-c", SMALL_STACK], capture_output=True, text=True, timeout=120)
    in_main_thread, in_small_thread = process.stdout.splitlines()
    assert (process.returncode, process.stderr) == (0, "")
    assert in_small_thread == in_main_thread and "x: 2" in in_main_thread


# ---- copies, pickling, garbage collection ----


@pytest.mark.parametrize("make_copy", [copy.copy, copy.deepcopy, lambda f: pickle.loads(pickle.dumps(f))])
def test_copies_are_the_function_itself(make_copy):
    function = vars(ConfigNode)["get_data_dict"]
    assert make_copy(function) is function


def test_functions_take_weak_references():
    function = vars(ConfigNode)["get_data_dict"]
    assert weakref.ref(function)() is function


def test_a_replaced_code_object_of_another_shape_is_refused_not_run(monkeypatch):
    function = vars(ConfigNode)["get_data_dict"]
    monkeypatch.setattr(function, "__code__", (lambda: None).__code__)
    with pytest.raises(TypeError, match="no longer matches"):
        function()


# Code objects with as many local slots as get_data_dict(self, init_data_dict=None) has,
# whose binding would leave a slot unset or put another kind of object in it.
OTHER_SHAPES = {
    "a local variable for a parameter": "def replacement(self):\n    data = None",
    "*args for a parameter": "def replacement(self, *rest):\n    pass",
    "**kwargs for a parameter": "def replacement(self, **rest):\n    pass",
    "a keyword-only parameter": "def replacement(self, *, init_data_dict=None):\n    pass",
    "a parameter held in a cell": "def replacement(self, init_data_dict=None):\n    return lambda: init_data_dict",
}

REPLACED_CODE = """
from tarnwick import ConfigNode

{source}

function = ConfigNode.get_data_dict
function.__code__ = replacement.__code__
node = ConfigNode()
for call in (node.get_data_dict, lambda: node.get_data_dict({{}}), lambda: node.get_data_dict(init_data_dict={{}}),
             lambda: function(node, rest={{}}), function):
    try:
        call()
    except TypeError as error:
        print(error)
"""


@pytest.mark.parametrize("source", OTHER_SHAPES.values(), ids=OTHER_SHAPES.keys())
def test_a_replaced_code_object_of_the_same_size_is_refused_not_run(source):
    process = subprocess.run(
        [sys.executable, "-c", REPLACED_CODE.format(source=source)], capture_output=True, text=True, timeout=120
    )
    refused = "ConfigNode.get_data_dict(): __code__ of a native function no longer matches its body\n"
    assert (process.returncode, process.stdout, process.stderr) == (0, refused * 5, "")


def renamed(this, data=None):
    pass


def positional_only(self, init_data_dict=None, /):
    pass


SAME_SHAPE_CALLS = [
    pytest.param(lambda f: f(NODE), id="positional"),
    pytest.param(lambda f: f(NODE, {}), id="two positional"),
    pytest.param(lambda f: f(NODE, init_data_dict={}), id="old keyword"),
    pytest.param(lambda f: f(NODE, data={}), id="new keyword"),
    pytest.param(lambda f: f(this=NODE), id="new name of self"),
    pytest.param(lambda f: f(NODE, **{made("data"): {}}), id="new keyword made now"),
    pytest.param(lambda f: f(NODE, init_data_dict={}, colour=1), id="positional-only name, then unknown"),
    pytest.param(lambda f: f(self=NODE, init_data_dict={}), id="two positional-only names"),
]


def outcome(call, function):
    try:
        call(function)
    except TypeError as error:
        return str(error)
    return "bound"


@pytest.mark.parametrize("code", [renamed.__code__, positional_only.__code__], ids=["renamed", "positional-only"])
@pytest.mark.parametrize("call", SAME_SHAPE_CALLS)
def test_a_replaced_code_object_of_the_same_shape_binds_as_in_python(monkeypatch, code, call):
    native, python = raw(NATIVE, "get_data_dict"), raw(REFERENCE, "get_data_dict")
    for function in (native, python):
        monkeypatch.setattr(function, "__code__", code)
    assert outcome(call, native) == outcome(call, python)


def test_code_replaced_while_keywords_are_matched_stays_alive_for_the_call():
    decorator = tarnwick.set_title("a title")  # a function object (and code) of its own

    class Keyword(str):
        __hash__ = str.__hash__

        def __eq__(self, other):
            decorator.__code__ = decorator.__code__.replace()  # drops the only reference
            return str.__eq__(self, other)

    node_class = types.new_class("Titled", (ConfigNode,))
    assert decorator(**{Keyword("cls"): node_class}) is node_class
    assert node_class.get_title() == "a title"


def test_collector_sees_the_closed_over_state():
    schema_operation = native_function(ValidationResult, "__get_pydantic_json_schema__")
    cells = [r for r in gc.get_referents(schema_operation) if isinstance(r, types.CellType)]
    assert [cell.cell_contents for cell in cells] == [ValidationResult]


# ---- reference counts stay flat ----


def refcounts_after(calls, objects, n=10_000):
    calls()  # warm caches first
    before = [sys.getrefcount(o) for o in objects]
    for _ in range(n):
        calls()
    return before, [sys.getrefcount(o) for o in objects]


def raises(exception, call):
    def run():
        try:
            call()
        except exception:
            pass
        else:
            raise AssertionError("no exception")

    return run


class Spy(BaseModel):
    """Next in line after ValidationResult: takes whatever it is given."""

    @classmethod
    def __get_pydantic_json_schema__(cls, *args, **kwargs):
        return {}


class SpiedResult(ValidationResult, Spy):
    pass


class Raising(ConfigNode):
    def edit_data_dict(self, data_dict):
        raise KeyError("stop")


ARG = object()
NODE = ConfigNode()
DATA = {}
TEXT = "".join(["a ", "title"])  # a text of its own, not shared with the interpreter
TITLE = object()  # not text: get_comment fails on it


class Titled(ConfigNode):
    model_config = {"title": TITLE}


REFCOUNT_CASES = [
    pytest.param(lambda: NODE.get_data_dict(DATA), [NODE, DATA], id="argument returned"),
    pytest.param(lambda: NODE.edit_data_dict(DATA), [NODE, DATA], id="hook"),
    pytest.param(lambda: Titled.get_title(), [Titled, TITLE], id="class operation"),
    pytest.param(lambda: SpiedResult.__get_pydantic_json_schema__(ARG, ARG, key=ARG), [ARG], id="*args and **kwargs"),
    pytest.param(raises(TypeError, lambda: NODE.model_dump_yaml(ARG)), [NODE, ARG], id="too many positional"),
    pytest.param(raises(TypeError, lambda: NODE.get_data_dict(DATA, bogus=ARG)), [DATA, ARG], id="unexpected keyword"),
    pytest.param(raises(TypeError, lambda: NODE.get_data_dict(DATA, init_data_dict=ARG)), [DATA, ARG], id="repeated"),
    pytest.param(
        raises(TypeError, lambda: SpiedResult.__get_pydantic_json_schema__(ARG, cls=ARG)), [ARG], id="**kwargs error"
    ),
    pytest.param(raises(TypeError, lambda: Titled.get_comment()), [TITLE], id="error in the body"),
    pytest.param(raises(KeyError, lambda: Raising().get_data_dict(DATA)), [DATA], id="error from a Python override"),
    pytest.param(lambda: tarnwick.set_title(TEXT), [TEXT], id="local function made and freed"),
]


@pytest.mark.parametrize("call, objects", REFCOUNT_CASES)
def test_reference_counts_stay_flat(call, objects):
    before, after = refcounts_after(call, objects)
    assert after == before


def test_results_carry_no_extra_reference():
    result = NODE.get_data_dict()
    assert sys.getrefcount(result) == 2  # the name and getrefcount's argument
    schema = SpiedResult.__get_pydantic_json_schema__(ARG)
    assert sys.getrefcount(schema) == 2
