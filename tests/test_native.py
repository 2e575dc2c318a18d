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
]


def type_error_of(call, ns):
    with pytest.raises(TypeError) as info:
        call(ns)
    return info.value


@pytest.mark.parametrize("call", WRONG_CALLS)
def test_wrong_call_raises_the_interpreters_type_error(call):
    expected = type_error_of(call, REFERENCE)
    got = type_error_of(call, NATIVE)
    assert (type(got), str(got)) == (type(expected), str(expected))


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
