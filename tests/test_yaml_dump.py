"""Writing node trees as YAML: the plain dump, and the commented dump with the root's
docstring on top and each nested node's comment directly above its own key."""

import functools
import itertools
import json
import re
from typing import Any, List, Literal, Optional, Union

import pytest
import yaml
from hypothesis import HealthCheck, given, settings, strategies as st
from pydantic import Field

import tarnwick.node
from tarnwick import ConfigLeaf, ConfigNode
from tarnwick.utils import convert_text_to_comment

LOREM = ("Lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do eiusmod tempor incididunt ut labore "
         "et dolore magna aliqua.")


def safe_dump(data, indent=2):
    return yaml.safe_dump(data, indent=indent, sort_keys=False, allow_unicode=True, default_flow_style=False)


def lines(text):
    return text.split("\n")


# ---- the worked example ----


class Deep(ConfigNode):
    z: int = 3


class Inner(ConfigNode):
    """Inner doc"""

    y: int = 2
    deep: Deep = Deep()


class Sub(ConfigNode):
    x: int = 1
    inner: Inner = Inner()


class Root(ConfigNode):
    """Root doc"""

    name: str = "foo"
    sub: Sub = Sub()


def test_the_worked_example_line_for_line():
    assert lines(Root().model_dump_yaml(comment=True)) == [
        "# Root doc",
        "",
        "name: foo",
        "",
        "# Sub",
        "sub:",
        "",
        "  x: 1",
        "",
        "  # Inner",
        "  # Inner doc",
        "  inner:",
        "",
        "    y: 2",
        "",
        "    # Deep",
        "    deep:",
        "",
        "      z: 3",
    ]


# ---- the plain dump ----


class Text(ConfigNode):
    """A docstring that the plain dump leaves out."""

    long: str = LOREM
    multi: str = "a\n\nb\n"
    unicode: str = "中文 é"
    key_like: str = "  b: y"
    items: list = [1, "two", {"three": 3}]
    mapping: dict = {"k": None, "empty": {}}


@pytest.mark.parametrize("indent", [2, 4])
def test_the_plain_dump_is_the_yaml_librarys_text_of_the_json_data(indent):
    node = Text()
    text = node.model_dump_yaml(indent=indent)
    assert text == safe_dump(json.loads(node.model_dump_json()), indent=indent)
    assert text.endswith("\n") and not text.endswith("\n\n") and "#" not in text


def test_the_json_output_gets_the_eight_options_in_order():
    calls = []

    class Recorded(ConfigNode):
        def model_dump_json(self, **options):
            calls.append(options)
            return '{"a": [1]}'

    options = dict(include=["a"], exclude=["b"], by_alias=True, exclude_unset=True, exclude_defaults=True,
                   exclude_none=True, round_trip=True, warnings=False)
    assert Recorded().model_dump_yaml(indent=4, **options) == "a:\n- 1\n"
    assert Recorded().model_dump_yaml() == "a:\n- 1\n"
    assert [list(call.items()) for call in calls] == [
        list(options.items()),
        [("include", None), ("exclude", None), ("by_alias", False), ("exclude_unset", False),
         ("exclude_defaults", False), ("exclude_none", False), ("round_trip", False), ("warnings", True)],
    ]


def test_the_library_names_are_read_from_the_module_at_call_time(monkeypatch):
    seen = []

    class Json:
        @staticmethod
        def loads(text):
            seen.append(text)
            return {"replaced": True}

    monkeypatch.setattr(tarnwick.node, "json", Json)
    assert Deep().model_dump_yaml() == "replaced: true\n"
    assert seen == ['{"z":3}']


# ---- the commented dump: edge cases ----


class Bare(ConfigNode):
    a: int = 1
    b: List[int] = [1, 2]


class OneLine(ConfigNode):
    """Short doc."""

    a: int = 1


class TwoLines(ConfigNode):
    a: int = 1


TwoLines.__doc__ = "First.\nSecond."


def test_without_docstring_and_nested_nodes_every_line_is_followed_by_an_empty_one():
    assert Bare().model_dump_yaml(comment=True) == safe_dump({"a": 1, "b": [1, 2]}).replace("\n", "\n\n")


@pytest.mark.parametrize(
    "node, expected",
    [
        (OneLine(), "# Short doc.\n\na: 1\n\n"),
        (TwoLines(), "# First.\n\n# Second.\n\na: 1\n\n"),
    ],
)
def test_the_docstring_goes_on_top(node, expected):
    assert node.model_dump_yaml(comment=True) == expected


class Untitled(ConfigNode):
    model_config = {"title": ""}
    deep: Deep = Deep()


class Holder(ConfigNode):
    untitled: Untitled = Untitled()
    nothing: Optional[Deep] = None
    in_list: List[Deep] = [Deep()]
    in_dict: dict = {"d": Deep()}


def test_only_nodes_held_directly_by_fields_are_commented():
    assert Holder().model_dump_yaml(comment=True) == (
        "untitled:\n\n  # Deep\n  deep:\n\n    z: 3\n\nnothing: null\n\nin_list:\n\n- z: 3\n\nin_dict:\n\n  d:\n\n    z: 3")


class Options(ConfigNode):
    """Tuning."""

    level: int = 1


class Tcp(ConfigNode):
    """Plain TCP."""

    port: int = 80
    options: Options = Options()


class TcpMember(Tcp):
    """Plain TCP."""

    kind: Literal["Tcp"] = "Tcp"


class UdpMember(ConfigNode):
    kind: Literal["Udp"] = "Udp"


class Discriminated(ConfigNode):
    listener: Union[TcpMember, UdpMember] = Field(discriminator="kind")


class Undiscriminated(ConfigNode):
    listener: Union[TcpMember, UdpMember]


class NotAUnion(ConfigNode):
    listener: TcpMember


LISTENER_BODY = "  port: 80\n\n  # Options\n  # Tuning.\n  options:\n\n    level: 1\n\n"


@pytest.mark.parametrize(
    "cls, expected",
    [
        (Discriminated, "listener:\n\n" + LISTENER_BODY + "  # TcpMember\n  # Plain TCP.\n  kind: Tcp"),
        (Undiscriminated, "# TcpMember\n# Plain TCP.\nlistener:\n\n" + LISTENER_BODY + "  kind: Tcp"),
        (NotAUnion, "# TcpMember\n# Plain TCP.\nlistener:\n\n" + LISTENER_BODY + "  kind: Tcp"),
    ],
)
def test_a_discriminated_member_is_commented_above_its_discriminator_key(cls, expected):
    assert cls(listener=TcpMember()).model_dump_yaml(comment=True) == expected


class OriginLookupFails(Exception):
    pass


class UnreadableOrigin:
    """An annotation object whose `__origin__` lookup raises `error`."""

    def __init__(self, error):
        self.error = error

    @property
    def __origin__(self):
        raise self.error("no origin")


@pytest.mark.parametrize(
    "operation",
    [lambda node: node.model_dump_yaml(comment=True), lambda node: type(node).mock_cli()],
    ids=["commented dump", "mock_cli"],
)
def test_reading_a_fields_origin_passes_on_every_error_but_attribute_error(operation):
    class Part(ConfigNode):
        x: int = 1

    class Whole(ConfigNode):
        part: Part = Part()

        @classmethod
        def mock_with_blank(cls):  # what mock_cli walks, without a random mock
            return cls()

    node = Whole()
    expected = operation(node)
    Whole.model_fields["part"].annotation = UnreadableOrigin(AttributeError)
    assert operation(node) == expected  # as getattr's default: no origin
    Whole.model_fields["part"].annotation = UnreadableOrigin(OriginLookupFails)
    with pytest.raises(OriginLookupFails, match="no origin"):
        operation(node)


class Value(ConfigNode):
    v: int = 1


class Wrapper(ConfigLeaf):
    root: Value


class Top(ConfigNode):
    x: Wrapper


class Outer(ConfigNode):
    top: Top


def test_a_root_value_node_stacks_two_blocks_above_its_key():
    top = Top(x=Wrapper(Value()))
    assert top.model_dump_yaml(comment=True) == "# Value\n# Wrapper\nx:\n\n  v: 1"
    assert Outer(top=top).model_dump_yaml(comment=True) == (
        "# Top\ntop:\n\n  # Value\n\n  # Wrapper\n  x:\n\n    v: 1")


class Choice(ConfigLeaf):
    root: Union[TcpMember, UdpMember] = Field(discriminator="kind")


def test_a_top_level_root_value_with_a_discriminated_member_is_commented_above_the_key():
    assert Choice(TcpMember()).model_dump_yaml(comment=True) == (
        "port: 80\n\n# Options\n# Tuning.\noptions:\n\n  level: 1\n\n# TcpMember\n# Plain TCP.\nkind: Tcp")


class Settings(ConfigNode):
    """Settings doc"""

    a: int = 1
    value: Value = Value()


class Document(ConfigLeaf):
    """Document doc"""

    root: Settings


class BareDocument(ConfigLeaf):
    root: Settings


class Layered(ConfigLeaf):
    root: BareDocument


class ValueFirst(ConfigNode):
    value: Value = Value()


class ValueFirstDocument(ConfigLeaf):
    root: ValueFirst


@pytest.mark.parametrize(
    "node, expected",
    [
        # The root value's comment stands at the top of the data, below the docstring.
        (Document(Settings()), "# Document doc\n\n# Settings\n# Settings doc\n\na: 1\n\n# Value\nvalue:\n\n  v: 1"),
        (BareDocument(Settings()), "# Settings\n# Settings doc\n\na: 1\n\n# Value\nvalue:\n\n  v: 1"),
        # ... above the comment block of the first key, the inner value's comment first.
        (ValueFirstDocument(ValueFirst()), "# ValueFirst\n\n# Value\nvalue:\n\n  v: 1"),
        (Layered(BareDocument(Settings())),
         "# Settings\n# Settings doc\n\n# BareDocument\n\na: 1\n\n# Value\nvalue:\n\n  v: 1"),
    ],
)
def test_a_top_level_root_value_nodes_comment_opens_the_data(node, expected):
    text = node.model_dump_yaml(comment=True)
    assert text == expected
    assert yaml.safe_load(text) == json.loads(node.model_dump_json())


def test_indent_four_indents_each_depth_by_four():
    text = Root().model_dump_yaml(comment=True, indent=4)
    assert "\n    # Inner\n    # Inner doc\n    inner:\n" in text
    assert "\n        # Deep\n        deep:\n" in text


class LeadingBreak(ConfigNode):
    """
    Starts on the next line.
    """

    a: int = 1


class Paths(ConfigNode):
    model_config = {"title": r"C:\temp\new \g<0> \1"}
    a: int = 1


class Documented(ConfigNode):
    leading: LeadingBreak = LeadingBreak()
    paths: Paths = Paths()


def test_comment_blocks_reach_the_text_literally():
    assert Documented().model_dump_yaml(comment=True) == (
        "# LeadingBreak\n# \n# Starts on the next line.\nleading:\n\n  a: 1\n\n"
        "# C:\\temp\\new \\g<0> \\1\npaths:\n\n  a: 1")


class Aliased(ConfigNode):
    inner: Inner = Field(default=Inner(), alias="renamed")
    sub: Sub = Sub()


def test_a_key_written_by_alias_gets_its_block_above_the_alias():
    node = Aliased()
    assert node.model_dump_yaml(comment=True, by_alias=True) == (
        "# Inner\n# Inner doc\nrenamed:\n\n  y: 2\n\n  # Deep\n  deep:\n\n    z: 3\n\n"
        "# Sub\nsub:\n\n  x: 1\n\n  # Inner\n  # Inner doc\n  inner:\n\n    y: 2\n\n    # Deep\n    deep:\n\n      z: 3")
    assert node.model_dump_yaml(comment=True, exclude={"sub"}) == (
        "# Inner\n# Inner doc\ninner:\n\n  y: 2\n\n  # Deep\n  deep:\n\n    z: 3")


class Switch(ConfigNode):
    """Turns it on."""

    level: int = 1


QUOTED_NAMES = ["on", "off", "yes", "no", "null", "true", "false"]


@pytest.mark.parametrize("name", QUOTED_NAMES)
def test_a_key_the_yaml_library_quotes_gets_its_block(name):
    inner = node_class("Inner", None, None, {name: Switch}, {name: Switch()})
    outer = node_class("Outer", None, None, {name: inner, "after": Switch}, {name: inner(), "after": Switch()})
    text = outer().model_dump_yaml(comment=True)
    assert text == (f"# Inner\n'{name}':\n\n  # Switch\n  # Turns it on.\n  '{name}':\n\n    level: 1\n\n"
                    "# Switch\n# Turns it on.\nafter:\n\n  level: 1")
    assert yaml.safe_load(text) == outer().model_dump()


class Spaced(ConfigNode):
    deep: Switch = Field(default_factory=Switch, alias="deep: er")
    odd: Switch = Field(default_factory=Switch, alias="it's \a\"odd\"")
    plain: Switch = Field(default_factory=Switch, alias="yes")


class SpacedHolder(ConfigNode):
    spaced: Spaced = Field(default_factory=Spaced, alias="#spaced")


def test_aliases_that_must_be_quoted_get_their_blocks_at_every_depth():
    node = SpacedHolder()
    text = node.model_dump_yaml(comment=True, by_alias=True)
    assert yaml.safe_load(text) == node.model_dump(by_alias=True)
    assert text.count("# Switch\n") == 3 and text.startswith("# Spaced\n'#spaced':\n")
    for key_line in ["  'deep: er':", "  \"it's \\a\\\"odd\\\"\":", "  'yes':"]:
        assert f"  # Turns it on.\n{key_line}\n" in text


def test_the_walk_leaves_the_given_path_list_unchanged():
    base = ["sub"]
    text = Sub()._add_comment_in_yaml("sub:\n\n  inner:\n\n    deep:\n\n      z: 3\n\n", 2, base)
    assert base == ["sub"]
    assert text == "sub:\n\n\n  # Inner\n  # Inner doc\n  inner:\n\n\n    # Deep\n    deep:\n\n      z: 3"


@pytest.mark.parametrize("indent", [None, -3, 0, 1, 10, 25])
def test_blocks_follow_the_indentation_the_yaml_library_uses(indent):
    # The YAML library nests by 2 for any indent outside 2 to 9, None included.
    assert Root().model_dump_yaml(comment=True, indent=indent) == Root().model_dump_yaml(comment=True)
    assert Bare().model_dump_yaml(comment=True, indent=indent) == "a: 1\n\nb:\n\n- 1\n\n- 2\n\n"


# ---- overrides and module names are used ----


class CustomComment(ConfigNode):
    a: int = 1

    @classmethod
    def get_comment(cls):
        return "Custom"


class CustomWalk(ConfigNode):
    b: int = 2

    def _add_comment_in_yaml(self, yaml_text, intent, base_traces=None):
        return yaml_text + "\n# walked " + repr(base_traces)


class Overridden(ConfigNode):
    custom: CustomComment = CustomComment()
    walk: CustomWalk = CustomWalk()

    @property
    def doc(self):
        return "Overridden doc"


def test_overrides_of_the_walk_and_the_metadata_are_used():
    assert Overridden().model_dump_yaml(comment=True) == (
        "# Overridden doc\n\n# Custom\ncustom:\n\n  a: 1\n\n# CustomWalk\nwalk:\n\n  b: 2\n# walked ['walk']")


def test_the_comment_and_pattern_functions_are_read_from_the_module(monkeypatch):
    made, reduced = [], []
    monkeypatch.setattr(tarnwick.node, "convert_text_to_comment",
                        lambda **kwargs: made.append(kwargs) or "# replaced")

    class Re:
        @staticmethod
        def sub(pattern, replacement, text):
            reduced.append((pattern, replacement))
            return re.sub(pattern, replacement, text)

    monkeypatch.setattr(tarnwick.node, "re", Re)
    assert Sub().model_dump_yaml(comment=True) == "x: 1\n\n# replaced\ninner:\n\n  y: 2\n\n# replaced\n  deep:\n\n    z: 3"
    assert made == [{"comment_text": "Deep", "indent": 2, "indent_level": 1},
                    {"comment_text": "Inner\nInner doc", "indent": 2, "indent_level": 0}]
    assert reduced == [("\\n\\n\\n+", "\n\n")]


# ---- the mended faults: values survive, each block once above its own key ----


class Prose(ConfigNode):
    """Prose doc"""

    long: str = LOREM
    blank_line: str = "a\n\nb"
    key_like: str = "val  b: y"
    other_breaks: str = "x\r\ny\x85z\u2028w"
    sub: Sub = Sub()


class Keyed(ConfigNode):
    b: Deep = Deep()


class ProseHolder(ConfigNode):
    prose: Prose = Prose()
    keyed: Keyed = Keyed()


@pytest.mark.parametrize("indent", [2, 4])
def test_long_and_multi_line_texts_load_back_unchanged(indent):
    node = ProseHolder()
    text = node.model_dump_yaml(comment=True, indent=indent)
    assert yaml.safe_load(text) == json.loads(node.model_dump_json()) == yaml.safe_load(node.model_dump_yaml())
    assert f'\n{" " * indent}long: {LOREM}\n' in text
    assert f'\n{" " * indent}blank_line: "a\\n\\nb"\n' in text
    assert f"\n{' ' * indent}key_like: val  b: y\n" not in text and "'val  b: y'" in text


class Named(ConfigNode):
    a: Deep = Deep()


class DataNode(ConfigNode):
    data: int = 1
    a: Deep = Deep()


class Repeated(ConfigNode):
    first: Named = Named()
    second: DataNode = DataNode()
    a: Named = Named()


def test_each_block_stands_once_above_its_own_key_when_names_repeat():
    assert Repeated().model_dump_yaml(comment=True) == (
        "# Named\nfirst:\n\n  # Deep\n  a:\n\n    z: 3\n\n"
        "# DataNode\nsecond:\n\n  data: 1\n\n  # Deep\n  a:\n\n    z: 3\n\n"
        "# Named\na:\n\n  # Deep\n  a:\n\n    z: 3")


def test_a_wide_tree_with_repeated_names_gets_one_block_per_node():
    class Leaf3(ConfigNode):
        """Leaf node"""

        a: int = 1
        b: str = "a: b"

    class Mid(ConfigNode):
        """Mid node"""

        a: Leaf3 = Leaf3()
        b: Leaf3 = Leaf3()
        c: Leaf3 = Leaf3()

    class Wide(ConfigNode):
        a: Mid = Mid()
        b: Mid = Mid()
        c: Mid = Mid()

    text = Wide().model_dump_yaml(comment=True)
    assert text.count("# Mid node") == 3 and text.count("# Leaf node") == 9
    assert sum(line.lstrip().startswith("#") for line in lines(text)) == 2 * 12


class StackedAfter(ConfigNode):
    first: Deep = Deep()
    x: Wrapper


@pytest.mark.parametrize("node", [StackedAfter(x=Wrapper(Value())), Root(), Repeated()],
                         ids=["stacked", "deep", "repeated"])
def test_blocks_that_look_like_keys_are_searched_past_as_any_other_text(monkeypatch, node):
    # A replaced comment function may make lines that read as keys; every later block is
    # then placed as a search of the text as it now stands finds its key line.
    monkeypatch.setattr(tarnwick.node, "convert_text_to_comment",
                        lambda comment_text, indent, indent_level: "x: fake\n" + "a: " + comment_text.split()[0])
    doubled = safe_dump(json.loads(node.model_dump_json())).replace("\n", "\n\n")
    if node.doc:
        doubled = f"# {node.doc}\n\n" + doubled
    walked = node._add_comment_in_yaml(yaml_text=doubled, intent=2)
    assert node.model_dump_yaml(comment=True) == re.sub("\n\n\n+", "\n\n", walked)


# ---- generated trees ----


def node_class(name, title, doc, annotations, namespace=(), base=ConfigNode):
    body = {"__module__": __name__, "__qualname__": name, "__annotations__": annotations, **dict(namespace)}
    if title is not None:
        body["model_config"] = {"title": title}
    body["__doc__"] = doc
    return type(name, (base,), body)


@functools.lru_cache
def json_values(texts):
    keys = st.text(alphabet="xyz", min_size=1, max_size=3)
    scalars = st.one_of(st.none(), st.booleans(), st.integers(-99, 99), texts,
                        st.floats(allow_nan=False, allow_infinity=False, width=32))
    return st.recursive(scalars, lambda inner: st.lists(inner, max_size=3) | st.dictionaries(keys, inner, max_size=3),
                        max_leaves=4)


@st.composite
def trees(draw, field_names, discriminator_name, texts, comments, allow_top_leaf=False, max_depth=3):
    """A node instance built from freshly made node classes: plain nodes, root-value
    nodes, discriminated and plain unions, nodes in lists, and JSON-like values."""
    class_numbers = itertools.count()

    titles, docs = st.one_of(st.none(), st.just(""), comments), st.one_of(st.none(), comments)
    inner_kinds = st.sampled_from(["value", "node", "leaf", "union", "plain-union", "list"])
    field_counts = st.integers(0, 4)

    def metadata():
        return draw(titles), draw(docs)

    def values():
        return draw(json_values(texts))

    def node(depth, reserved=()):
        count = draw(field_counts)
        names = [name for name in field_names(draw, count + len(reserved)) if name not in reserved][:count]
        annotations, namespace, arguments = {}, {}, {}
        for name in names:
            kind = draw(inner_kinds) if depth < max_depth else "value"
            if kind == "value":
                annotations[name], arguments[name] = Any, values()
            elif kind in ("node", "list"):
                child = node(depth + 1)
                annotations[name] = type(child) if kind == "node" else List[type(child)]
                arguments[name] = child if kind == "node" else [child]
            elif kind == "leaf":
                child = node(depth + 1)
                leaf = node_class(f"L{next(class_numbers)}", *metadata(), {"root": type(child)}, base=ConfigLeaf)
                annotations[name], arguments[name] = leaf, leaf(child)
            else:
                key = discriminator_name()
                member = node(depth + 1, reserved=(key,))
                member_name = f"M{next(class_numbers)}"
                member_class = node_class(member_name, *metadata(), {key: Literal[member_name]},
                                          {key: member_name}, base=type(member))
                other = node_class(f"O{next(class_numbers)}", None, None, {key: Literal["other"]}, {key: "other"})
                annotations[name] = Union[member_class, other]
                if kind == "union":
                    namespace[name] = Field(discriminator=key)
                arguments[name] = member_class(**member.__dict__)
        cls = node_class(f"N{next(class_numbers)}", *metadata(), annotations, namespace)
        return cls(**arguments)

    root = node(0)
    if allow_top_leaf and draw(st.booleans()):
        return node_class("Top", *metadata(), {"root": type(root)}, base=ConfigLeaf)(root)
    return root


def unique_names():
    numbers = itertools.count()
    return lambda draw, count: [f"f{next(numbers)}" for _ in range(count)]


def literal_add_comment(node, yaml_text, indent, base_traces=None):
    """The commenting walk exactly as the patterns and templates describe it."""
    if base_traces is None:
        base_traces = []
    for field_name, field_info in type(node).model_fields.items():
        current_traces = list(base_traces)
        if not node.__pydantic_root_model__:
            current_traces = current_traces + [field_name]
        field_value = getattr(node, field_name)
        comment = ""
        if isinstance(field_value, ConfigNode):
            yaml_text = literal_add_comment(field_value, yaml_text, indent, current_traces)
            comment = field_value.get_comment()
        if not comment:
            continue
        if getattr(field_info.annotation, "__origin__", None) == Union:
            if field_info.discriminator is not None:
                current_traces = current_traces + [field_info.discriminator]
        indent_level = len(current_traces) - 1
        block = convert_text_to_comment(comment_text=comment, indent=indent, indent_level=indent_level)
        if indent_level == 0:
            reg_exp = "\n" + current_traces[0] + ":"
            matches = len(re.findall(reg_exp, "\n" + yaml_text))
            yaml_text = re.sub(reg_exp, lambda m: "\n" + block + m.group(0), "\n" + yaml_text).strip()
        else:
            reg_exp = ("(" + r":\s[\s\S]*?".join(current_traces[:-1]) + r":\s[\s\S]*?" + r")([ \t\f\r]+)("
                       + current_traces[-1] + ":.*)")
            matches = len(re.findall(reg_exp, "\n" + yaml_text))
            yaml_text = re.sub(reg_exp, lambda m: m.group(1) + "\n" + block + "\n" + m.group(2) + m.group(3),
                               "\n" + yaml_text).strip()
        assert matches == 1, "the generated tree must keep the patterns unambiguous"
    return yaml_text


def literal_dump_steps(node, indent):
    """The text up to the walk: the YAML library's text, the docstring on top, doubled."""
    yaml_text = safe_dump(json.loads(node.model_dump_json()), indent=indent)
    if node.doc:
        yaml_text = "\n".join("# " + line for line in node.doc.split("\n")) + "\n" + yaml_text
    return yaml_text.replace("\n", "\n\n")


def literal_dump(node, indent):
    yaml_text = literal_add_comment(node, literal_dump_steps(node, indent), indent)
    return re.sub("\n\n\n+", "\n\n", yaml_text)


SIMPLE_TEXT = st.text(alphabet="abcxyz é中-_.'\"\\", max_size=12)
SIMPLE_COMMENT = st.text(alphabet="abc XYZ\n\\g<0>é", max_size=20)
GENERATED = settings(max_examples=50, deadline=None, suppress_health_check=[HealthCheck.too_slow])


@GENERATED
@given(data=st.data(), indent=st.sampled_from([2, 4]))
def test_commented_text_is_that_of_the_literal_patterns_where_they_are_unambiguous(data, indent):
    discriminators = itertools.count()
    node = data.draw(trees(unique_names(), lambda: f"k{next(discriminators)}", SIMPLE_TEXT, SIMPLE_COMMENT))
    expected = literal_dump(node, indent)
    assert node.model_dump_yaml(comment=True, indent=indent) == expected
    # The walk called on its own (outside a dump) places the blocks alike.
    doubled = literal_dump_steps(node, indent)
    assert re.sub("\n\n\n+", "\n\n", node._add_comment_in_yaml(yaml_text=doubled, intent=indent)) == expected


NAME_POOL = ["a", "b", "data", "sub", "x"]


@functools.lru_cache
def pooled_name_lists(count):
    count = min(count, len(NAME_POOL))
    return st.lists(st.sampled_from(NAME_POOL), min_size=count, max_size=count, unique=True)


def pooled_names(draw, count):
    return draw(pooled_name_lists(count))


# Texts of every kind (long, multi-line, unicode, key-like); comments of several lines
# from printable characters.
WILD_TEXT = st.one_of(
    st.text(max_size=30),
    st.text(alphabet="ab :#-\n", min_size=60, max_size=200),
    st.sampled_from([LOREM, "a\n\nb", "  b: y", "val  b: y", "b: y\n  c: z", "# no comment", "- item", "\n"]),
)
WILD_COMMENT = st.text(st.characters(exclude_categories=("Cc", "Cs", "Zl", "Zp"), exclude_characters="\x85")
                       | st.just("\n"), max_size=40)


def comment_lines_expected(node):
    """Lines of the docstring header and of every block."""
    count = len(node.doc.split("\n")) if node.doc else 0

    def walk(current):
        nonlocal count
        for name in type(current).model_fields:
            value = getattr(current, name)
            if isinstance(value, ConfigNode):
                walk(value)
                if value.get_comment():
                    count += len(value.get_comment().split("\n"))

    walk(node)
    return count


@GENERATED
@given(data=st.data(), indent=st.sampled_from([2, 3, 4]))
def test_commented_text_loads_back_to_the_same_data_with_each_block_once(data, indent):
    node = data.draw(trees(pooled_names, lambda: "kind", WILD_TEXT, WILD_COMMENT, allow_top_leaf=True))
    commented = node.model_dump_yaml(comment=True, indent=indent)
    plain = node.model_dump_yaml(indent=indent)
    data_dumped = json.loads(node.model_dump_json())
    assert yaml.safe_load(commented) == data_dumped
    # The plain text is the YAML library's own, which turns a next-line character (\x85)
    # inside single quotes into a blank; for all other data both texts load alike.
    if "\x85" not in json.dumps(data_dumped, ensure_ascii=False):
        assert yaml.safe_load(plain) == data_dumped
    assert sum(line.lstrip(" ").startswith("#") for line in lines(commented)) == comment_lines_expected(node)
    assert "\n\n\n" not in commented


# ---- the placement against a line-by-line reference ----


def reference_key_line(text, path):
    """Offset of the key line of `path` in `text`, read line by line: a top-level key in
    the first column, each deeper key among the lines indented like the first data line
    under its parent, a plain key line before a quoted one; None when there is none."""
    starts, offset = [], 0
    for line in text.split("\n"):
        starts.append(offset)
        offset += len(line) + 1
    lines = text.split("\n")

    def plain(line, key):
        return line.startswith(key + ":") and line[len(key) + 1:len(key) + 2] in ("", " ")

    def quoted(line, key):
        for written in (yaml.safe_dump({key: 0}, width=float("inf"), allow_unicode=True).rsplit(":", 1)[0],):
            if written[:1] in "'\"" and plain(line, written):
                return True
        return False

    def first(candidates, key, top):
        for match in (plain, quoted):
            if top and match is plain and (not key or key.startswith("#")):
                continue
            for index in candidates:
                if match(lines[index].lstrip(" "), key):
                    return index
        return None

    top_lines = [i for i, line in enumerate(lines) if line and not line.startswith(" ")]
    found = first(top_lines, path[0], top=True)
    for key in path[1:]:
        if found is None:
            return None
        parent_indent = len(lines[found]) - len(lines[found].lstrip(" "))
        members, child_indent = [], None
        for index in range(found + 1, len(lines)):
            content = lines[index].lstrip(" ")
            if not content or content.startswith("#"):
                continue
            indent = len(lines[index]) - len(content)
            if indent <= parent_indent:
                break
            child_indent = indent if child_indent is None else child_indent
            if indent == child_indent:
                members.append(index)
        found = first(members, key, top=False)
    return None if found is None else starts[found]


def reference_place(text, path, block):
    """A block put in as it comes: above the key line, then the text stripped."""
    if path:
        at = reference_key_line(text, path)
        piece = block + "\n" if len(path) == 1 else "\n" + block + "\n"
        if at is not None:
            text = text[:at] + piece + text[at:]
    return text.strip()


def reference_walk(node, yaml_text, indent, base_traces=()):
    for field_name, field_info in type(node).model_fields.items():
        current = list(base_traces) + ([] if node.__pydantic_root_model__ else [field_name])
        value = getattr(node, field_name)
        if not isinstance(value, ConfigNode):
            continue
        yaml_text = reference_walk(value, yaml_text, indent, current)
        comment = value.get_comment()
        if not comment:
            continue
        if getattr(field_info.annotation, "__origin__", None) == Union and field_info.discriminator is not None:
            current = current + [field_info.discriminator]
        block = tarnwick.node.convert_text_to_comment(comment_text=comment, indent=indent,
                                                      indent_level=len(current) - 1)
        yaml_text = reference_place(yaml_text, current, block)
    return yaml_text


# Blocks of every kind a replaced comment function may make: comment lines, lines that
# read as keys, leading blanks, nothing at all.
BLOCK_KINDS = st.sampled_from(["comment", "comment", "data", "blank-led", "empty", "quoted-key"])


@GENERATED
@given(data=st.data(), indent=st.sampled_from([2, 4]))
def test_blocks_stand_where_putting_each_in_as_it_comes_puts_them(data, indent):
    node = data.draw(trees(pooled_names, lambda: "kind", SIMPLE_TEXT, SIMPLE_COMMENT))
    kinds = data.draw(st.lists(BLOCK_KINDS, min_size=1, max_size=8))
    original = convert_text_to_comment
    made = itertools.count()

    def blocks(comment_text, indent, indent_level):
        kind, number = kinds[next(made) % len(kinds)], next(made)
        block = original(comment_text=comment_text, indent=indent, indent_level=indent_level)
        return {"comment": block, "data": f"x: {number}\na: fake", "blank-led": "  " + block, "empty": "",
                "quoted-key": f"'on': {number}"}[kind]

    with pytest.MonkeyPatch.context() as patch:
        patch.setattr(tarnwick.node, "convert_text_to_comment", blocks)
        expected = re.sub("\n\n\n+", "\n\n", reference_walk(node, literal_dump_steps(node, indent), indent))
        made = itertools.count()
        assert node.model_dump_yaml(comment=True, indent=indent) == expected
