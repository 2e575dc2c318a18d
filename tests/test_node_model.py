"""ConfigNode's class namespace, its metadata getters, the constraint hook and the data
dictionary walk; ConfigLeaf."""

import inspect
import types
import warnings
from typing import List, Optional

import fastapi
import pydantic
import pytest
from pydantic import BaseModel, Field, RootModel, ValidationError

import reference_node as reference
import tarnwick
from reference_node import MEMBER_NAMES, function_of
from tarnwick import ConfigLeaf, ConfigNode

# ---- the class and its namespace ----


def test_config_node_is_a_plain_model_without_fields():
    assert ConfigNode.__bases__ == (BaseModel,)
    assert type(ConfigNode) is type(BaseModel)
    assert (ConfigNode.__module__, ConfigNode.__qualname__, ConfigNode.__doc__) == ("tarnwick.node", "ConfigNode", "")
    assert ConfigNode.model_fields == {} and ConfigNode.model_config == {}
    assert ConfigNode.__pydantic_generic_metadata__["parameters"] == ()
    assert ConfigNode().model_dump() == {}


def test_members_follow_module_and_doc_in_table_order():
    assert len(MEMBER_NAMES) == 19
    assert list(vars(ConfigNode))[:21] == ["__module__", "__doc__", *MEMBER_NAMES]


KINDS = {
    "doc": property,
    "title": property,
    "model_dump_yaml": types.FunctionType,
    "_add_comment_in_yaml": types.FunctionType,
    "verify_constraints": types.FunctionType,
    "_node_validator": types.FunctionType,  # pydantic keeps the function, registered below
    "edit_data_dict": types.FunctionType,
    "get_data_dict": types.FunctionType,
}


@pytest.mark.parametrize("name", MEMBER_NAMES)
def test_member_is_a_function_of_its_kind(name):
    member = vars(ConfigNode)[name]
    kind = KINDS.get(name, classmethod)
    assert type(member) is kind if kind is not types.FunctionType else isinstance(member, kind)
    assert isinstance(function_of(member), types.FunctionType)
    if kind is property:
        assert (member.fset, member.fdel) == (None, None)


def test_node_validator_is_an_after_validator_every_node_class_inherits():
    class Node(ConfigNode):
        pass

    for cls in (ConfigNode, Node):
        decorator = cls.__pydantic_decorators__.model_validators["_node_validator"]
        assert decorator.info.mode == "after"
        assert decorator.func is vars(ConfigNode)["_node_validator"]


@pytest.mark.parametrize("name", MEMBER_NAMES)
def test_member_signature_annotations_and_docstring_are_as_written_in_python(name):
    native = function_of(vars(ConfigNode)[name])
    python = function_of(vars(reference.ConfigNode)[name])
    assert inspect.signature(native) == inspect.signature(python)
    assert list(native.__annotations__.items()) == list(python.__annotations__.items())
    for attribute in ("__defaults__", "__kwdefaults__", "__name__", "__qualname__", "__module__", "__doc__"):
        assert getattr(native, attribute) == getattr(python, attribute), attribute


BLOCK_DOCSTRINGS = [
    "model_validate_yaml", "mock_with_blank", "model_dump_yaml", "model_dump_mock_yaml", "_add_comment_in_yaml",
    "get_validate_result", "get_api_router", "verify_constraints", "edit_data_dict", "get_data_dict",
]  # fmt: skip


@pytest.mark.parametrize("name", BLOCK_DOCSTRINGS)
def test_block_docstrings_keep_their_layout(name):
    # A line break, each line behind eight spaces and followed by a line break (an empty
    # line bare), then eight spaces.
    doc = function_of(vars(ConfigNode)[name]).__doc__
    lines = [line[8:] for line in doc.split("\n")[1:-1]]
    assert all(line == line.rstrip() for line in lines)
    assert doc == "\n" + "".join((" " * 8 + line if line else "") + "\n" for line in lines) + " " * 8


def test_annotations_are_evaluated_objects_except_the_forward_references():
    assert ConfigNode.mock.__annotations__ == {"return": "ConfigNode"}
    assert ConfigNode.get_api_router.__annotations__["return"] is fastapi.APIRouter
    assert ConfigNode.get_validate_result.__annotations__["return"] is tarnwick.utils.ValidationResult
    assert ConfigNode.model_validate_yaml.__annotations__["cls"] == type["ConfigNode"]
    assert ConfigNode.model_dump_yaml.__annotations__["include"] == List[str]
    texts = [
        value
        for name in MEMBER_NAMES
        for value in function_of(vars(ConfigNode)[name]).__annotations__.values()
        if isinstance(value, str)
    ]
    assert set(texts) == {"ConfigNode"}


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: ConfigNode().model_dump_yaml(True), "ConfigNode.model_dump_yaml() takes 1 positional argument but 2 were given"),
        (
            lambda: ConfigNode.model_validate_yaml("c.yaml", "utf-8"),
            "ConfigNode.model_validate_yaml() takes 2 positional arguments but 3 were given",
        ),
        (
            lambda: ConfigNode.model_dump_mock_yaml(True),
            "ConfigNode.model_dump_mock_yaml() takes 1 positional argument but 2 were given",
        ),
    ],
    ids=["model_dump_yaml", "model_validate_yaml", "model_dump_mock_yaml"],
)
def test_options_are_keyword_only(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


# ---- title, docstring, comment ----


def node_class(name="Node", doc=None, **config):
    """A node class with the docstring `doc` and `config` as its model settings."""

    def body(namespace):
        namespace["__module__"] = __name__
        if doc is not None:
            namespace["__doc__"] = doc
        if config:
            namespace["model_config"] = config

    return types.new_class(name, (ConfigNode,), exec_body=body)


TITLE_OBJECT = ["a", "list"]


@pytest.mark.parametrize(
    "config, expected",
    [
        ({}, "Node"),
        ({"title": "Server settings"}, "Server settings"),
        ({"title": None}, ""),
        ({"title": ""}, ""),
        ({"title": 0}, ""),
        ({"title": 5}, 5),
        ({"title": TITLE_OBJECT}, TITLE_OBJECT),
    ],
    ids=["no title", "title", "null", "empty", "false number", "number", "object"],
)
def test_title_is_the_configured_title_else_the_class_name(config, expected):
    cls = node_class(**config)
    assert cls.get_title() == expected and type(cls.get_title()) is type(expected)
    if expected is TITLE_OBJECT:
        assert cls.get_title() is TITLE_OBJECT
    assert cls().get_title() == expected and cls().title == expected


def test_subclass_inherits_the_title_but_not_the_docstring():
    base = node_class("Base", "Base docs.", title="Base title")
    sub = types.new_class("Sub", (base,), exec_body=lambda ns: ns.update(__module__=__name__))
    assert (sub.get_title(), sub.get_doc(), sub.__doc__) == ("Base title", "", None)
    assert (base.get_doc(), base().doc) == ("Base docs.", "Base docs.")


INDENTED_DOC = "\n    First line.\n      Indented more.\n\n    After a blank line.\n    "


@pytest.mark.parametrize(
    "title, doc, comment",
    [
        ("", "", ""),
        ("  Title  ", "", "Title"),
        ("", "\n  Docs.  \n", "Docs."),
        ("Title", INDENTED_DOC, "Title\n\n    First line.\n      Indented more.\n\n    After a blank line."),
    ],
    ids=["both empty", "title only", "docstring only", "indented docstring"],
)
def test_comment_joins_title_and_docstring_stripped(title, doc, comment):
    assert node_class(doc=doc, title=title).get_comment() == comment


def test_config_node_itself():
    assert (ConfigNode.get_title(), ConfigNode.get_doc(), ConfigNode.get_comment()) == ("ConfigNode", "", "ConfigNode")


@pytest.mark.parametrize(
    "cls, expected_error",
    [
        (node_class(title=5), lambda: 5 + "\n"),
        (node_class(doc=7), lambda: "Node\n" + 7),
    ],
    ids=["title not text", "docstring not text"],
)
def test_comment_of_a_non_text_title_or_docstring_fails_as_concatenation_does(cls, expected_error):
    with pytest.raises(TypeError) as expected:
        expected_error()
    with pytest.raises(TypeError) as got:
        cls.get_comment()
    assert str(got.value) == str(expected.value)


def test_overridden_getters_are_used_by_comment_and_properties():
    class Custom(ConfigNode):
        @classmethod
        def get_title(cls):
            return "custom title"

        @classmethod
        def get_doc(cls):
            return "custom docs"

    node = Custom()
    assert (Custom.get_comment(), node.title, node.doc) == ("custom title\ncustom docs", "custom title", "custom docs")


@pytest.mark.parametrize("name", ["title", "doc"])
def test_properties_are_read_only(name):
    node = node_class()()
    with pytest.raises(AttributeError):
        setattr(node, name, "other")
    with pytest.raises(AttributeError):
        delattr(node, name)
    assert getattr(node, name) == ("Node" if name == "title" else "")


# ---- the constraint hook ----


def test_empty_hooks_return_none_and_change_nothing():
    class Node(ConfigNode):
        x: int = 1

    node, data = Node(), {"kept": 1}
    assert node.verify_constraints() is None and node.edit_data_dict(data) is None
    assert (node.model_dump(), data) == ({"x": 1}, {"kept": 1})


def test_hooks_run_inner_nodes_first_and_the_node_itself_is_handed_on():
    ran = []

    class Inner(ConfigNode):
        def verify_constraints(self):
            ran.append("Inner")

    class Outer(ConfigNode):
        inner: Inner
        checked: bool = False

        def verify_constraints(self):
            ran.append("Outer")
            self.checked = True
            return "ignored"

    outer = Outer.model_validate({"inner": {}})
    assert ran == ["Inner", "Outer"]
    assert type(outer) is Outer and outer.checked is True
    assert outer._node_validator() is outer


class Rejected(Exception):
    pass


@pytest.mark.parametrize(
    "raised, error_type",
    [(ValueError("bad port"), "value_error"), (AssertionError("bad port"), "assertion_error")],
)
def test_value_and_assertion_errors_become_validation_errors(raised, error_type):
    class Node(ConfigNode):
        def verify_constraints(self):
            raise raised

    with pytest.raises(ValidationError) as info:
        Node()
    assert [e["type"] for e in info.value.errors(include_context=False)] == [error_type]


@pytest.mark.parametrize("raised", [TypeError("wrong"), Rejected("no")], ids=["TypeError", "other"])
def test_other_errors_pass_through_validation_unchanged(raised):
    class Inner(ConfigNode):
        def verify_constraints(self):
            raise raised

    class Outer(ConfigNode):
        inner: Inner

    with pytest.raises(type(raised)) as info:
        Outer.model_validate({"inner": {}})
    assert info.value is raised


# ---- the data dictionary ----


class Recording(ConfigNode):
    """Its hook appends the node's class name to data_dict["order"]."""

    def edit_data_dict(self, data_dict):
        data_dict.setdefault("order", []).append(type(self).__name__)


class D(Recording):
    pass


class B(Recording):
    d: D = D()


class C(Recording):
    pass


class A(Recording):
    b: B = B()
    c: C = Field(default=C(), alias="see")


class InContainers(Recording):
    bs: List[B] = [B()]
    cs: dict = {"c": C()}
    pair: tuple = (B(), C())
    maybe: Optional[D] = None


def test_walk_is_depth_first_pre_order_in_field_order():
    assert A().get_data_dict() == {"order": ["A", "B", "D", "C"]}
    assert A().b.get_data_dict() == {"order": ["B", "D"]}


def test_walk_skips_containers_and_null():
    assert InContainers().get_data_dict() == {"order": ["InContainers"]}


def test_walk_fills_the_given_dictionary_in_place():
    node = A()
    given = {}
    assert node.get_data_dict(given) is given and given == {"order": ["A", "B", "D", "C"]}
    first, second = ConfigNode().get_data_dict(), ConfigNode().get_data_dict()
    assert first == second == {} and first is not second
    untouched = {"kept": 1}
    assert ConfigNode().get_data_dict(untouched) is untouched and untouched == {"kept": 1}


def test_a_hook_raising_part_way_leaves_the_entries_written_before():
    class Failing(ConfigNode):
        def edit_data_dict(self, data_dict):
            raise Rejected("stop")

    class Root(Recording):
        b: B = B()
        failing: Failing = Failing()
        c: C = C()

    given = {}
    with pytest.raises(Rejected):
        Root().get_data_dict(given)
    assert given == {"order": ["Root", "B", "D"]}


def test_walk_calls_the_overrides_of_nested_nodes():
    class Opaque(ConfigNode):
        d: D = D()

        def get_data_dict(self, init_data_dict=None):
            init_data_dict["opaque"] = True
            return init_data_dict

    class Root(Recording):
        opaque: Opaque = Opaque()

    assert Root().get_data_dict() == {"order": ["Root"], "opaque": True}


def test_walk_recognises_nodes_by_the_modules_config_node_at_call_time(monkeypatch):
    monkeypatch.setattr(tarnwick.node, "ConfigNode", C)
    assert A().get_data_dict() == {"order": ["A", "C"]}
    monkeypatch.delattr(tarnwick.node, "ConfigNode")
    with pytest.raises(NameError, match="'ConfigNode'"):
        A().get_data_dict()
    assert Recording().get_data_dict() == {"order": ["Recording"]}  # no field, no lookup


def test_walk_reads_the_field_table_without_deprecation_warnings():
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        A().get_data_dict()


# ---- ConfigLeaf ----


def test_config_leaf_is_the_root_model_then_config_node():
    assert ConfigLeaf.__bases__ == (RootModel, ConfigNode)
    assert ConfigLeaf.__bases__[0] is pydantic.root_model.RootModel
    assert (ConfigLeaf.__module__, ConfigLeaf.__qualname__, ConfigLeaf.__doc__) == ("tarnwick.leaf", "ConfigLeaf", None)
    mro = ConfigLeaf.__mro__
    assert mro.index(RootModel) < mro.index(ConfigNode) < mro.index(BaseModel)
    assert (ConfigLeaf.get_title(), ConfigLeaf.get_doc()) == ("ConfigLeaf", "")


def test_leaf_subclasses_are_nodes_and_walked():
    ran = []

    class Port(ConfigLeaf):
        root: int

        def verify_constraints(self):
            ran.append(self.root)

    class Wrapped(ConfigLeaf):
        root: B

        def edit_data_dict(self, data_dict):
            data_dict.setdefault("order", []).append("Wrapped")

    class Root(Recording):
        wrapped: Wrapped
        port: Port = Port(80)

    assert Port(8080).root == 8080 and ran == [80, 8080]
    assert isinstance(Port(1), ConfigNode) and list(Port.model_fields) == ["root"]
    assert Root(wrapped=Wrapped(B())).get_data_dict() == {"order": ["Root", "Wrapped", "B", "D"]}
