"""get_validate_result's records can always be sent as JSON.

pydantic's JSON writer, which FastAPI answers POST /validate/ with, writes at most 255
containers nested in one another in a field and refuses texts that UTF-8 cannot encode.
A record value that holds itself, nests deeper than that, or carries a lone surrogate
is replaced; every other record stays exactly as the library made it.  What could
crash the interpreter runs in a child process.
"""

import json
import textwrap
from typing import Any, Dict, List

import pytest
from pydantic import field_validator
from pydantic_core import PydanticCustomError

from support import nested, run_python, unnested, validation_errors
from tarnwick import ConfigNode

CONTEXT_ROOM = 252  # detail list, record and "ctx" stand above a context value
INPUT_ROOM = 253  # detail list and record stand above a record's input


# ---- a context that holds itself or nests 100,000 deep, in a child process ----

CHILD_CODE = textwrap.dedent('''
    import json
    from fastapi import FastAPI
    from fastapi.testclient import TestClient
    from pydantic_core import PydanticCustomError
    from tarnwick import ConfigNode

    def made():
    {make}

    class Hooked(ConfigNode):
        x: int = 0

        def verify_constraints(self):
            raise PydanticCustomError("custom", "custom error", {{"value": made(), "kept": [1, "two"]}})

    result = Hooked.get_validate_result({{}})
    dumped = result.model_dump_json()
    app = FastAPI()
    app.include_router(Hooked.get_api_router())
    answer = TestClient(app).post("/validate/", json={{}})
    print(json.dumps({{"status": answer.status_code, "same": answer.content == dumped.encode(),
                      "result": result.result, "record": result.detail[0]}}))
''')

SELF_HOLDING = [
    ("v = []; v.append(v)", ["..."]),
    ("v = []; v.append(v); v.append(v)", ["...", "..."]),
    ("v = {}; v['a'] = v", {"a": "..."}),
    ("v = {}; v['list'] = [1, v]", {"list": [1, "..."]}),
    ("v = [ValueError('bad value')]; v.append(v)", ["bad value", "..."]),
]


def run_child(make):
    code = CHILD_CODE.format(make=textwrap.indent(make + "\nreturn v", "    "))
    done = run_python("-c", code)
    assert done.returncode == 0, done.stderr[-3000:]
    answer = json.loads(done.stdout)
    assert answer["status"] == 200 and answer["same"]  # FastAPI sends what model_dump_json writes
    assert answer["result"] is False
    return answer["record"]


@pytest.mark.parametrize("make, shown", SELF_HOLDING,
                         ids=["list", "list twice", "dict", "through a list", "with an exception"])
def test_a_context_value_holding_itself_shows_as_the_librarys_json_form(make, shown):
    # The library's JSON form marks the repeated container "...".
    record = run_child(make)
    assert record["ctx"] == {"value": shown, "kept": [1, "two"]}
    assert (record["type"], record["msg"], record["input"]) == ("custom", "custom error", {})


@pytest.mark.parametrize("kind", ["list", "dict"])
def test_a_context_value_nested_100000_deep_is_cut_where_the_writer_stops(kind):
    make = "v = 1\nfor _ in range(100000):\n    v = " + ("[v]" if kind == "list" else "{'a': v}")
    record = run_child(make)
    assert unnested(record["ctx"]["value"]) == (CONTEXT_ROOM, "...")
    assert record["ctx"]["kept"] == [1, "two"]


# ---- where the writer's limits lie ----


def hooked(value):
    class Hooked(ConfigNode):
        def verify_constraints(self):
            raise PydanticCustomError("custom", "custom error", {"value": value})

    return Hooked


@pytest.mark.parametrize("kind", ["list", "dict"])
def test_a_context_value_as_deep_as_the_writer_goes_is_kept(kind):
    value = nested(CONTEXT_ROOM, kind)
    result = hooked(value).get_validate_result({})
    assert result.detail[0]["ctx"]["value"] is value
    assert unnested(json.loads(result.model_dump_json())["detail"][0]["ctx"]["value"]) == (CONTEXT_ROOM, 1)


@pytest.mark.parametrize("kind", ["list", "dict"])
def test_a_context_value_one_level_deeper_is_cut(kind):
    result = hooked(nested(CONTEXT_ROOM + 1, kind)).get_validate_result({})
    assert unnested(result.detail[0]["ctx"]["value"]) == (CONTEXT_ROOM, "...")
    result.model_dump_json()


class Required(ConfigNode):
    x: int


@pytest.mark.parametrize("depth, kept", [(INPUT_ROOM, True), (INPUT_ROOM + 1, False), (300, False)])
def test_an_echoed_input_is_cut_only_beyond_the_writers_depth(depth, kept):
    # A missing field's record echoes the whole body.
    body = nested(depth, "dict")
    result = Required.get_validate_result(body)
    [record] = result.detail
    [expected] = validation_errors(Required, body)
    assert {k: v for k, v in record.items() if k != "input"} == {k: v for k, v in expected.items() if k != "input"}
    if kept:
        assert record["input"] is body
    else:
        assert unnested(record["input"]) == (INPUT_ROOM, "...")
    assert json.loads(result.model_dump_json())["detail"][0]["type"] == "missing"


# ---- lone surrogates ----


class Typed(ConfigNode):
    count: int = 0
    names: List[str] = []
    table: Dict[str, int] = {}
    anything: Any = None


@pytest.mark.parametrize(
    "data, escaped_input",
    [
        ({"count": "\ud800"}, "\\ud800"),
        ({"count": ["a\udfffb", {"k\ud800": "\U0001f600"}]}, ["a\\udfffb", {"k\\ud800": "\U0001f600"}]),
        ({"count": ("\ud800",)}, ("\\ud800",)),
    ],
    ids=["text", "inside containers", "inside a tuple"],
)
def test_an_echoed_lone_surrogate_is_written_as_its_escape(data, escaped_input):
    result = Typed.get_validate_result(data)
    [record] = result.detail
    [expected] = validation_errors(Typed, data)
    assert record == {**expected, "input": escaped_input}
    assert type(record["input"]) is type(escaped_input)
    assert json.loads(result.model_dump_json())["detail"][0]["input"] == json.loads(json.dumps(escaped_input))


def test_beside_a_lone_surrogate_a_context_exception_shows_as_its_text():
    # The library cannot write an error holding a lone surrogate at all, so its JSON form
    # is not there to show the exception a field check raised: its text stands in.
    class Checked(ConfigNode):
        count: int = 0
        name: str = ""

        @field_validator("name")
        @classmethod
        def refuse(cls, value):
            raise ValueError("name refused")

    result = Checked.get_validate_result({"count": "\ud800", "name": "n"})
    assert [(record["loc"], record.get("ctx")) for record in result.detail] == [
        (("count",), None), (("name",), {"error": "name refused"})]
    assert result.detail[0]["input"] == "\\ud800"
    result.model_dump_json()


def test_records_the_writer_can_write_are_the_librarys_own():
    data = {"count": "x", "names": ["\U0001f600", 3], "table": {"k": "v"}, "anything": None}
    result = Typed.get_validate_result(data)
    assert result.detail == validation_errors(Typed, data)
    assert result.detail[0]["input"] is data["count"]
