"""The text functions of tarnwick.utils: comment lines, de-indentation, blank placeholders."""

import enum
import inspect
import re
import types
from typing import Any

import pytest
from hypothesis import given, strategies as st

import tarnwick.utils as utils
from tarnwick import ConfigNode
from tarnwick.utils import convert_text_to_comment, get_blank_repr_for_field, remove_intent_of_text

BOOL = "____在此填写`true`或`false`____"
INT = "____在此填写整数____"
FLOAT = "____在此填写小数____"
STR = "____在此填写字符串____"


# ---- the functions as module members ----


def test_functions_stand_between_the_result_records_in_module_order():
    names = list(vars(utils))
    order = ["ValidationResult", "convert_text_to_comment", "remove_intent_of_text",
             "get_blank_repr_for_field", "YamlResponse"]
    assert [names.index(name) for name in order] == sorted(names.index(name) for name in order)


@pytest.mark.parametrize(
    "function, signature, annotations, doc",
    [
        (convert_text_to_comment, "(comment_text: str, indent: int, indent_level: int = 0)",
         {"comment_text": str, "indent": int, "indent_level": int}, "将普通文本转换为 yaml 文件中的注释"),
        (remove_intent_of_text, "(text: str) -> str", {"text": str, "return": str},
         "Remove the intent of text based on first non-blank character of the first line."),
        (get_blank_repr_for_field, "(field_value: Any)", {"field_value": Any}, None),
    ],
)
def test_function_objects_carry_their_signature(function, signature, annotations, doc):
    assert isinstance(function, types.FunctionType)
    assert str(inspect.signature(function)) == signature
    assert function.__annotations__ == annotations
    assert function.__doc__ == doc
    assert (function.__module__, function.__qualname__) == ("tarnwick.utils", function.__name__)


# ---- convert_text_to_comment ----


@pytest.mark.parametrize(
    "args, expected",
    [
        (("Title", 2), "# Title"),
        (("Title", 2, 0), "# Title"),
        (("  Title\n  Doc  ", 2, 1), "  # Title\n  # Doc"),
        (("Title\nDoc", 4, 2), "        # Title\n        # Doc"),
        (("Title\nDoc", 2, -1), "# Title\n# Doc"),
        (("Title\n\nDoc", 2, 1), "  # Title\n  # \n  # Doc"),
        (("C:\\temp\\new \\g<0>", 2, 0), "# C:\\temp\\new \\g<0>"),
        (("  \n\t \n ", 2, 3), ""),
        (("", None, 1), ""),
    ],
)
def test_convert_text_to_comment(args, expected):
    assert convert_text_to_comment(*args) == expected


def test_convert_text_to_comment_without_an_integer_indent_fails_on_the_first_block():
    with pytest.raises(TypeError, match="unsupported operand"):
        convert_text_to_comment("Title", None, 1)


# ---- remove_intent_of_text ----


@pytest.mark.parametrize(
    "text, expected",
    [
        ("", ""),
        (" \t\n \r\n\u3000\x0c", ""),
        ("\n   only line  \n\n", "only line"),
        ("    a\n      b\n    c", "a\n  b\nc"),
        ("    First.\n\n    Second.", "First.\nSecond."),
        ("    a\n  bcdef", "a\ndef"),
        ("  ab\n x", "ab"),
        ("    a\n  b   \n    c", "a\n  \nc"),
        ("first line\n    second", "first line\n    second"),
        ("\ta\n\tb", "a\nb"),
        ("a  \nb  ", "a  \nb"),
        ("  a\r\n  b\r\n", "a\nb"),
        ("  a\u2028  b\x1c  c\x85  d", "a\nb\nc\nd"),
        ("\u00a0\u00a0a\n\u00a0\u00a0b", "a\nb"),
    ],
)
def test_remove_intent_of_text(text, expected):
    assert remove_intent_of_text(text) == expected


def literal_remove_indent(text):
    lines = [line for line in text.splitlines() if line.strip()]
    if len(lines) <= 1:
        return text.strip()
    blank = re.search(r"\S", lines[0]).start()
    return "\n".join(line[blank:] for line in lines if line[blank:]).strip()


@given(st.text(alphabet=" \t\n\r\x0b\x0c\x1c\x85\u2028\u3000ab", max_size=40))
def test_remove_intent_of_text_agrees_with_its_steps_on_any_whitespace(text):
    assert remove_intent_of_text(text) == literal_remove_indent(text)


def test_remove_intent_of_text_reads_the_modules_re_at_call_time(monkeypatch):
    searched = []

    class Recorder:
        @staticmethod
        def search(pattern, line):
            searched.append((pattern, line))
            return re.search(pattern, line)

    monkeypatch.setattr(utils, "re", Recorder)
    assert remove_intent_of_text("  a\n  b") == "a\nb"
    assert searched == [(r"\S", "  a")]


def test_remove_intent_of_text_of_a_non_text_fails_like_the_interpreter():
    with pytest.raises(AttributeError, match="splitlines"):
        remove_intent_of_text(None)


# ---- get_blank_repr_for_field ----


class Colour(enum.IntEnum):
    RED = 1


class Name(str, enum.Enum):
    A = "a"


class Plain(ConfigNode):
    x: int = 1


@pytest.mark.parametrize(
    "value, expected",
    [
        (True, BOOL), (False, BOOL), (0, INT), (-7, INT), (10**40, INT), (Colour.RED, INT),
        (0.0, FLOAT), (float("nan"), FLOAT), ("", STR), ("text", STR), (Name.A, STR),
    ],
)
def test_scalars_give_their_placeholder(value, expected):
    assert get_blank_repr_for_field(value) == expected


def test_placeholders_are_the_exact_texts():
    assert [len(text) for text in (BOOL, INT, FLOAT, STR)] == [26, 14, 14, 15]


def test_a_list_is_rebuilt_element_by_element():
    tup, inner = (1,), {"k": False}
    assert get_blank_repr_for_field([1, "a", 1.5, True, None, [2], tup, inner]) == [
        INT, STR, FLOAT, BOOL, None, [INT], tup, {"k": BOOL}]
    result = get_blank_repr_for_field([1, "a", 1.5, True, None, [2], tup, inner])
    assert result[6] is tup and result[7] is not inner


def test_a_dictionary_keeps_its_keys_in_order_and_replaces_values():
    key = ("compound", 1)
    value = {"b": "text", 3: [1.0], key: {"deep": 5}}
    result = get_blank_repr_for_field(value)
    assert result == {"b": STR, 3: [FLOAT], key: {"deep": INT}}
    assert list(result) == ["b", 3, key] and next(k for k in result if k == key) is key


class Tagged(dict):
    pass


class Row(list):
    pass


@pytest.mark.parametrize("value", [[], {}, Row([1]), Tagged(a=1)])
def test_containers_come_back_as_new_plain_containers(value):
    result = get_blank_repr_for_field(value)
    assert type(result) in (list, dict) and result is not value


@pytest.mark.parametrize("value", [None, (1, 2), {1, 2}, b"raw", Plain(), object()])
def test_anything_else_comes_back_as_the_same_object(value):
    assert get_blank_repr_for_field(value) is value


def test_recursion_goes_through_the_module_attribute_at_each_call(monkeypatch):
    original = get_blank_repr_for_field
    seen = []
    monkeypatch.setattr(utils, "get_blank_repr_for_field", lambda value: seen.append(value) or "<blank>")
    assert original([1, {"k": 2}]) == ["<blank>", "<blank>"]
    assert original({"a": [3]}) == {"a": "<blank>"}
    assert seen == [1, {"k": 2}, [3]]


def test_dictionary_items_come_from_its_own_items_operation():
    class Odd(dict):
        def items(self):
            return [("x", 1), ["y", 2.0]]

    assert get_blank_repr_for_field(Odd(ignored=True)) == {"x": INT, "y": FLOAT}


@pytest.mark.parametrize("items, message", [([("a",)], "not enough values"), ([("a", 1, 2)], "too many values")])
def test_malformed_items_fail_as_unpacking_does(items, message):
    class Odd(dict):
        def items(self):
            return items

    with pytest.raises(ValueError, match=message):
        get_blank_repr_for_field(Odd())


def test_an_item_that_cannot_be_iterated_fails_as_unpacking_does():
    class Odd(dict):
        def items(self):
            return [5]

    with pytest.raises(TypeError, match="^cannot unpack non-iterable int object$"):
        get_blank_repr_for_field(Odd())


def test_a_failing_instance_test_passes_through():
    class Liar:
        @property
        def __class__(self):
            raise RuntimeError("no class")

    with pytest.raises(RuntimeError, match="no class"):
        get_blank_repr_for_field(Liar())
