"""Mock instances of node classes: mock, mock_with_default, mock_with_blank, mock_cli, model_dump_mock_yaml."""

import re
import textwrap
from typing import Dict, List, Optional, Union

import pytest
from pydantic import ConfigDict, Field
from polyfactory.factories.pydantic_factory import ModelFactory

import tarnwick.node
from support import DOWN, ENTER, EXAMPLES, run_python, terminal
from tarnwick import ConfigNode, add_union_field

DEFAULT_FLAG = "the default flag"
NEVER_SUCCEEDED = "After trying 1000 times, mock never succeeded"
FALLBACK_WARNING = "mock_with_default failed, use mock instead!"

INT_BLANK = "____在此填写整数____"
STR_BLANK = "____在此填写字符串____"


def counted_node(decide):
    """A one-field node whose constraint hook records every node it sees and then calls
    `decide(seen)`, which may raise to reject the node (`seen[-1]`)."""
    seen = []

    class Counted(ConfigNode):
        flag: str = DEFAULT_FLAG

        def verify_constraints(self):
            seen.append(self)
            decide(seen)

    return Counted, seen


def accept_from(count):
    """A decision that rejects every node until the `count`th."""

    def decide(seen):
        if len(seen) < count:
            raise ValueError("not yet")

    return decide


def reject_defaults(seen):
    if seen[-1].flag == DEFAULT_FLAG:
        raise ValueError("defaults are refused")


def accept(seen):
    pass


class Leaf(ConfigNode):
    value: int = 1


# ---- mock ----


def test_mock_accepts_the_1000th_instance():
    node, seen = counted_node(accept_from(1000))
    result = node.mock()
    assert len(seen) == 1000
    assert result is seen[-1]


@pytest.mark.parametrize("error", [ValueError, AssertionError])
def test_mock_gives_up_after_exactly_1000_builds(error):
    def reject(seen):
        raise error("never")

    node, seen = counted_node(reject)
    with pytest.raises(RuntimeError) as raised:
        node.mock()
    assert raised.value.args == (NEVER_SUCCEEDED,)
    assert len(seen) == 1000


def test_mock_makes_a_fresh_factory_from_the_module_factory_each_attempt(monkeypatch):
    made = []

    class RecordingFactory(ModelFactory):
        # A factory of its own model, so that polyfactory does not register it as a base
        # factory for every later test.
        __model__ = Leaf

        def __init_subclass__(cls, **kwargs):
            super().__init_subclass__(**kwargs)
            made.append(cls)

    monkeypatch.setattr(tarnwick.node, "ModelFactory", RecordingFactory)
    node, seen = counted_node(accept_from(3))
    result = node.mock()

    assert isinstance(result, node) and len(seen) == 3
    assert len(set(made)) == 3
    for factory in made:
        assert factory.__name__ == "_Factory"
        assert factory.__module__ == "tarnwick.node"
        assert factory.__bases__ == (RecordingFactory,)
        assert factory.__dict__["__model__"] is node


@pytest.mark.parametrize("operation", ["mock", "mock_with_default"])
def test_a_hook_raising_another_error_ends_at_once(operation, warning_records):
    def broken(seen):
        raise TypeError("broken hook")

    node, seen = counted_node(broken)
    with pytest.raises(TypeError, match="broken hook"):
        getattr(node, operation)()
    assert len(seen) == 1
    assert warning_records.messages == []


def test_mock_on_an_instance_mocks_its_class():
    node, _ = counted_node(accept)
    assert type(node(flag="x").mock()) is node


# ---- mock_with_default ----


def test_mock_with_default_writes_the_default_and_validates_once(warning_records):
    node, seen = counted_node(accept)
    result = node.mock_with_default()
    assert result.flag == DEFAULT_FLAG
    assert len(seen) == 2  # the random build, then the instance with its defaults
    assert seen[-1] is result
    assert warning_records.messages == []


def test_mock_with_default_ends_with_the_error_of_an_exhausted_mock(warning_records):
    def reject(seen):
        raise ValueError("never")

    node, seen = counted_node(reject)
    with pytest.raises(RuntimeError) as raised:
        node.mock_with_default()
    assert raised.value.args == (NEVER_SUCCEEDED,)
    assert len(seen) == 1000
    assert warning_records.messages == []


def test_mock_with_default_falls_back_to_mock_after_1000_attempts(warning_records):
    flags = []  # as the hook saw them: defaults are later written into the same instances

    def decide(seen):
        flags.append(seen[-1].flag)
        reject_defaults(seen)

    node, seen = counted_node(decide)
    result = node.mock_with_default()

    assert flags.count(DEFAULT_FLAG) == 1000
    assert len(flags) == 2001  # a random build and a validation per attempt, and the fallback
    assert result is seen[-1] and result.flag != DEFAULT_FLAG
    assert warning_records.messages == [FALLBACK_WARNING]


class WithDefaults(ConfigNode):
    zero: int = 0
    false: bool = False
    empty: str = ""
    nothing: Optional[int] = None
    made: List[int] = Field(default_factory=lambda: [1])
    required: int
    node_default: Leaf = Leaf(value=5)
    node_required: Leaf
    nodes: List[Leaf] = Field(default_factory=list)
    node_map: Dict[str, Leaf]

    @classmethod
    def mock(cls):
        """Stands for the random fill: a known value in every field."""
        return cls.model_construct(
            zero=7,
            false=True,
            empty="random",
            nothing=8,
            made=[9],
            required=10,
            node_default=Leaf(value=11),
            node_required=Leaf(value=12),
            nodes=[Leaf(value=13)],
            node_map={"k": Leaf(value=14)},
        )


@pytest.fixture(scope="module")
def with_defaults():
    return WithDefaults.mock_with_default()


@pytest.mark.parametrize(
    "field, expected",
    [
        ("zero", 0),
        ("false", False),
        ("empty", ""),
        ("nothing", 8),  # a default None is no real default
        ("made", [9]),  # a default factory is not run
        ("required", 10),
        ("node_default", Leaf(value=5)),  # written over the random node, not mocked again
        ("node_required", Leaf(value=1)),  # a fresh nested mock_with_default
    ],
)
def test_mock_with_default_writes_real_defaults_only(with_defaults, field, expected):
    value = getattr(with_defaults, field)
    assert value == expected and type(value) is type(expected)


def test_mock_with_default_leaves_lists_and_dicts_of_nodes_alone(with_defaults):
    assert with_defaults.nodes == [Leaf(value=13)]
    assert with_defaults.node_map == {"k": Leaf(value=14)}


class PickyInner(ConfigNode):
    flag: str = DEFAULT_FLAG

    def verify_constraints(self):
        reject_defaults([self])


def test_nested_nodes_have_budgets_of_their_own(warning_records):
    outer_rejections = []

    class Outer(ConfigNode):
        inner: PickyInner
        flag: str = DEFAULT_FLAG

        def verify_constraints(self):
            if self.flag == DEFAULT_FLAG and not outer_rejections:
                outer_rejections.append(self)
                raise ValueError("the first outer attempt is refused")

    result = Outer.mock_with_default()
    assert result.flag == DEFAULT_FLAG
    assert isinstance(result.inner, PickyInner) and result.inner.flag != DEFAULT_FLAG
    assert len(outer_rejections) == 1
    assert warning_records.messages == [FALLBACK_WARNING, FALLBACK_WARNING]  # once per outer attempt


# ---- mock_with_blank ----


class Part(ConfigNode):
    size: int


def blank_node(maybe, tags):
    class Blank(ConfigNode):
        count: int
        name: str = "untitled"
        maybe: Optional[int] = None
        tags: List[int] = Field(default_factory=list)
        part: Part
        fixed: Part = Part(size=3)

        @classmethod
        def mock_with_default(cls):
            """Stands for the default mock: known values in every field."""
            return cls.model_construct(count=5, name="untitled", maybe=maybe, tags=tags, part=Part(size=9),
                                       fixed=Part(size=3))

    return Blank


@pytest.mark.parametrize(
    "maybe, tags, expected_maybe, expected_tags",
    [
        (None, [], None, []),
        (4, [1, 2], INT_BLANK, [INT_BLANK, INT_BLANK]),
    ],
)
def test_mock_with_blank_fills_placeholders_after_the_current_values(maybe, tags, expected_maybe,
                                                                       expected_tags):
    node = blank_node(maybe, tags)
    result = node.mock_with_blank()
    assert result.count == INT_BLANK
    assert result.name == "untitled"
    assert result.maybe == expected_maybe
    assert result.tags == expected_tags and result.tags is not tags
    assert type(result.part) is Part and result.part.size == INT_BLANK  # a fresh nested template
    assert result.fixed.size == 3  # a real default node keeps its values


def test_mock_with_blank_from_random_values():
    class Blank(ConfigNode):
        count: int
        name: str = "untitled"
        label: str
        part: Part

    result = Blank.mock_with_blank()
    assert (result.count, result.name, result.label) == (INT_BLANK, "untitled", STR_BLANK)
    assert result.part.size == INT_BLANK


# ---- mock_cli ----


class Gamma(ConfigNode):
    model_config = ConfigDict(title="Gamma title")
    g: int = 2


class Delta(ConfigNode):
    d: int = 3


class Alpha(ConfigNode):
    """Alpha doc."""

    model_config = ConfigDict(title="Alpha title")
    a: int = 1


class Beta(ConfigNode):
    model_config = ConfigDict(title="")
    pick: Union[Gamma, Delta]


class Holder(ConfigNode):
    """Holder **doc**."""

    model_config = ConfigDict(title="Holder title")
    first: Union[Alpha, Beta]
    plain: Alpha
    second: Union[Gamma, Delta]


@pytest.fixture
def questions(monkeypatch):
    """Replaces the node module's chooser; `questions.answers` are handed out in order and
    `questions.asked` records (options, title, desc) of every chooser made."""

    class Questions:
        asked = []
        answers = []

    class FakeSelect:
        def __init__(self, options, title="", desc=""):
            Questions.asked.append((options, title, desc))

        def single_select(self):
            return Questions.answers.pop(0)

    monkeypatch.setattr(tarnwick.node, "UserSelect", FakeSelect)
    return Questions


def test_mock_cli_asks_depth_first_with_titles_and_docstrings(questions):
    questions.answers = [1, 0, 1]
    result = Holder.mock_cli()

    assert questions.asked == [
        (["Alpha title", "Beta"], "Holder title", "Holder **doc**."),
        (["Gamma title", "Delta"], "", ""),  # inside the chosen member, before Holder.plain
        (["Gamma title", "Delta"], "Holder title", "Holder **doc**."),
    ]
    assert type(result.first) is Beta and result.first.pick == Gamma(g=2)
    assert result.plain == Alpha(a=1)
    assert result.second == Delta(d=3)


MADE_BY_BLANK = object()  # what the blank mock left in the field under test


def union_holder(annotation):
    """A node with one union field `part`, whose blank mock leaves MADE_BY_BLANK in it, and
    a union of node classes after it."""

    class Holding(ConfigNode):
        part: annotation
        then: Union[Gamma, Delta]

        @classmethod
        def mock_with_blank(cls):
            return cls.model_construct(part=MADE_BY_BLANK, then=Gamma(g=7))

    return Holding


@pytest.mark.parametrize(
    "annotation, answers, offered, made",
    [
        (Optional[Alpha], [0], ["Alpha title"], Alpha),
        (Union[Alpha, str], [0], ["Alpha title"], Alpha),
        (Union[int, Gamma, None], [0], ["Gamma title"], Gamma),
        (Union[Alpha, Delta, None], [1], ["Alpha title", "Delta"], Delta),
        (Union[str, Delta, List[Alpha], Alpha], [1], ["Delta", "Alpha title"], Alpha),
        (Optional[str], [], None, None),
        (Union[str, int], [], None, None),
        (Union[List[Alpha], Dict[str, Alpha], None], [], None, None),
    ],
    ids=["optional node", "node or text", "one node among others", "two nodes and none", "nodes among others",
         "optional text", "no node", "containers of nodes"],
)
def test_mock_cli_offers_only_the_node_classes_of_a_union(questions, annotation, answers, offered, made):
    # The answer picks among the node classes; a union without one is not asked about.
    questions.answers = answers + [1]
    result = union_holder(annotation).mock_cli()
    asked = [options for options, _, _ in questions.asked]
    if made is None:
        assert asked == [["Gamma title", "Delta"]]
        assert result.part is MADE_BY_BLANK
    else:
        assert asked == [offered, ["Gamma title", "Delta"]]
        assert type(result.part) is made
    assert result.then == Delta(d=3)


def test_mock_cli_does_not_ask_about_a_union_written_with_a_bar(questions):
    class Either(ConfigNode):
        either: Alpha | Gamma

    result = Either.mock_cli()
    assert questions.asked == []
    assert result.either in (Alpha(a=1), Gamma(g=2))


def test_mock_cli_offers_the_members_of_a_discriminated_union(questions):
    @add_union_field("member", [Alpha, Delta], discriminator="kind")
    class Holding(ConfigNode):
        pass

    questions.answers = [1]
    result = Holding.mock_cli()
    assert questions.asked == [(["Alpha title", "Delta"], "Holding", "")]
    assert type(result.member).__name__ == "DeltaWithDiscriminator"
    assert (result.member.kind, result.member.d) == ("Delta", 3)  # real defaults kept


def test_mock_cli_through_a_terminal(write_file):
    script = write_file(textwrap.dedent('''
        from typing import Union
        from pydantic import ConfigDict
        from tarnwick import ConfigNode, add_union_field

        class First(ConfigNode):
            """First member doc."""
            model_config = ConfigDict(title="First member")
            a: int = 1

        class Second(ConfigNode):
            """Second member doc."""
            model_config = ConfigDict(title="Second member")
            b: str = "bee"

        class Holder(ConfigNode):
            """Pick **one** member."""
            model_config = ConfigDict(title="Holder title")
            member: Union[First, Second]

        result = Holder.mock_cli()
        print("CHOSEN:", type(result.member).__name__, repr(result.member.b))
        print(result.model_dump_yaml(comment=True))
        print("END")
    '''), "choose.py")
    with terminal([str(script)]) as child:
        shown = pick_second(child, "Second member")
        assert "Pick one member." in shown and "**" not in shown  # rendered as Markdown
        assert "Holder title" in shown and "First member" in shown
        child.expect(r"CHOSEN: (\w+) '(\w+)'")
        assert child.match.groups() == ("Second", "bee")
        child.expect("END")
        dumped = child.before.replace("\r\n", "\n")
        assert "# Second member\n# Second member doc.\nmember:" in dumped


def pick_second(child, last_option):
    """Waits until the question shows `last_option`, then picks the second option; returns
    what the terminal showed until then, without its escape sequences."""
    child.expect(last_option)
    shown = re.sub(r"\x1b\[[0-9;?]*[A-Za-z]", "", child.before)
    child.send(DOWN)
    child.send(ENTER)
    return shown


# Union fields of every shape around the example's node classes, for `python -c` with
# the examples directory as its argument.
MIXED_UNIONS = textwrap.dedent('''
    import sys
    from typing import List, Optional, Union
    from pydantic import ConfigDict
    from tarnwick import ConfigNode
    sys.path.insert(0, sys.argv[1])
    from service_config import PostgresStorage, Server, SqliteStorage

    class Holder(ConfigNode):
        """Pick **one** storage."""
        model_config = ConfigDict(title="Holder title")
        label: Optional[str] = "plain"
        only: Optional[Server]
        either: Union[Server, str]
        items: Union[List[Server], None] = []
        storage: Union[SqliteStorage, PostgresStorage, None]

    result = Holder.mock_cli()
    print("CHOSEN:", type(result.only).__name__, type(result.either).__name__, type(result.storage).__name__)
    print("LEFT:", repr(result.label), type(result.items).__name__)
''')


def test_mock_cli_asks_in_a_terminal_only_about_a_union_of_several_node_classes():
    with terminal(["-c", MIXED_UNIONS, str(EXAMPLES)]) as child:
        shown = pick_second(child, "PostgreSQL server")
        assert shown.count("Holder title") == 1 and "SQLite file" in shown
        assert "None" not in shown and "str" not in shown
        child.expect(r"CHOSEN: (\w+) (\w+) (\w+)")
        assert child.match.groups() == ("Server", "Server", "PostgresStorage")
        child.expect(r"LEFT: (.+) (\w+)\r?\n")
        assert child.match.groups() == ("'plain'", "list")


def test_mock_cli_without_a_terminal_asks_nothing_about_unions_of_one_node_class():
    # Only the last field offers two node classes: the one question without a terminal is
    # answered at random with one warning, every other union field needs no question.
    done = run_python("-c", MIXED_UNIONS, str(EXAMPLES), timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stderr.count("selector loading error") == 1
    assert "Options: ['SQLite file', 'PostgreSQL server'], exception: " in done.stderr
    [chosen] = re.findall(r"^CHOSEN: (.*)$", done.stdout, re.MULTILINE)
    assert chosen in ("Server Server SqliteStorage", "Server Server PostgresStorage")
    assert re.findall(r"^LEFT: (.*)$", done.stdout, re.MULTILINE) == ["'plain' list"]


def test_mock_cli_on_the_example_model_in_a_terminal():
    # The example holds an Optional[str] field (Logging.file) and a discriminated union of
    # two storages: only the storage is asked about.
    code = textwrap.dedent('''
        import sys
        sys.path.insert(0, sys.argv[1])
        from service_config import ServiceConfig
        result = ServiceConfig.mock_cli()
        print("STORAGE:", type(result.storage).__name__, result.storage.kind)
        print(result.model_dump_yaml(comment=True))
        print("END")
    ''')
    with terminal(["-c", code, str(EXAMPLES)]) as child:
        shown = pick_second(child, "PostgreSQL server")
        assert "Settings of the demo service." in shown and "SQLite file" in shown
        child.expect(r"STORAGE: (\w+) (\w+)")
        assert child.match.groups() == ("PostgresStorageWithDiscriminator", "PostgresStorage")
        child.expect("END")
        dumped = child.before.replace("\r\n", "\n")
        assert "  # PostgreSQL server\n  kind: PostgresStorage\n" in dumped
        assert "# Logging\n# How much the service writes to its log, and where.\nlogging:" in dumped


# ---- model_dump_mock_yaml ----


def test_model_dump_mock_yaml_passes_its_options_on_to_model_dump_yaml():
    calls = []

    class Recorder(ConfigNode):
        flag: str = DEFAULT_FLAG

        def model_dump_yaml(self, **options):
            calls.append((self, options))
            return "dumped"

    assert Recorder.model_dump_mock_yaml(indent=4, exclude_none=True) == "dumped"
    [(instance, options)] = calls
    assert instance.flag != DEFAULT_FLAG  # from mock: no defaults written over the random fill
    assert list(options.items()) == [
        ("comment", True),
        ("indent", 4),
        ("by_alias", False),
        ("exclude_unset", False),
        ("exclude_defaults", False),
        ("exclude_none", True),
        ("round_trip", False),
        ("warnings", True),
    ]


def test_model_dump_mock_yaml_writes_comments_by_default():
    class Documented(ConfigNode):
        """Top doc."""

        inner: Alpha

    assert Documented.model_dump_mock_yaml().startswith("# Top doc.")
    assert "# Alpha title" in Documented.model_dump_mock_yaml()
    assert "#" not in Documented.mock().model_dump_yaml()
