"""Malformed input never crashes, hangs, leaks a file or answers 500.

Property-based tests: `model_validate_yaml` is fed broken files (invalid UTF-8, tabs,
unclosed quotes, deep nesting, huge documents, several documents, anchors and aliases),
and a router's routes are sent arbitrary JSON bodies (lone surrogates in texts and keys,
values nested around the depth where pydantic's JSON writer stops) and query values.
The only outcomes allowed are the ones the operations name: an instance, the YAML
library's error with the "Yaml file ... failed to load: ..." text, the validation
library's error, or the interpreter's own error from opening the file; for the routes a
2xx answer or the web framework's validation answer (422).
"""

import json
import os
import traceback
import warnings
from typing import Any, Dict, List, Optional

import pytest
import yaml
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from pydantic import Field, ValidationError

from support import post_json_text
from tarnwick import ConfigLeaf, ConfigNode, add_union_field, set_title

FUZZ = settings(
    max_examples=150,
    deadline=None,
    database=None,
    suppress_health_check=[HealthCheck.function_scoped_fixture, HealthCheck.too_slow],
)


# ---- the node classes under test ----


class Limits(ConfigNode):
    """Bounds."""

    low: int = 0
    high: int = 10

    def verify_constraints(self):
        assert self.low <= self.high, "low must not exceed high"


class Names(ConfigLeaf):
    root: List[str] = []


@set_title("Disk")
class Disk(ConfigNode):
    root: str = "data"


@set_title("Bucket")
class Bucket(ConfigNode):
    bucket: str = "b"
    region: Optional[str] = None


@add_union_field("store", [Disk, Bucket], discriminator="kind")
@set_title("Application")
class App(ConfigNode):
    """An application.
    With two lines of documentation."""

    name: str = Field("app", alias="appName")
    port: int = 8080
    ratio: float = 0.5
    debug: bool = False
    tags: List[str] = []
    extra: Dict[str, Any] = {}
    limits: Limits = Limits()
    names: Names = Names()

    def verify_constraints(self):
        if not 0 < self.port < 65536:
            raise ValueError("port out of range")


VALID = {
    "appName": "demo",
    "port": 80,
    "ratio": 1.5,
    "debug": True,
    "tags": ["a", "b"],
    "extra": {"k": [1, {"x": None}]},
    "limits": {"low": 1, "high": 2},
    "names": ["n"],
    "store": {"kind": "Bucket", "bucket": "photos", "region": "eu"},
}


# ---- malformed YAML files ----

TOKENS = [
    "key", "value", ":", ": ", "-", "- ", " ", "  ", "\t", "\n", "\r\n", "'", '"', "[", "]", "{", "}", ",",
    "&a ", "*a", "&b ", "*b", "*missing", "!!str ", "!!python/object:os.system ", "!!binary ", "!custom ",
    "---\n", "...\n", "# c", "|", ">", "%YAML 1.1\n", "%TAG ! tag:x,2000:\n", "? ", "@", "`", "\\",
    "\x00", "\x07", "\ufeff", "é", "日本", "\U0001f600", "\ud800", "1e400", "0x1F", "~", "null", "yes",
    "2001-02-30", "appName", "port", "limits", "store", "kind", "Disk", "<<: *a\n",
]

YAML_LIKE_TEXT = st.lists(st.sampled_from(TOKENS), max_size=60).map("".join)


@st.composite
def nested_yaml(draw):
    depth = draw(st.integers(1, 3000))
    opener, closer = draw(st.sampled_from([("[", "]"), ("{a: ", "}"), ("- ", "")]))
    if opener == "- ":
        return "".join("  " * i + "-\n" for i in range(min(depth, 400)))
    closed = draw(st.booleans())
    return opener * depth + "1" + (closer * depth if closed else "")


@st.composite
def huge(draw):
    count = draw(st.integers(1000, 20000))
    shape = draw(st.sampled_from(["keys", "list", "text"]))
    if shape == "keys":
        return "".join(f"k{i}: {i}\n" for i in range(count))
    if shape == "list":
        return "tags:\n" + "".join(f"  - t{i}\n" for i in range(count))
    return "appName: '" + "x" * (count * 50) + "'\n"


@st.composite
def anchors(draw):
    # Aliases that nest shared lists a few levels deep, recursive anchors, merge keys,
    # undefined aliases.
    kind = draw(st.sampled_from(["laughs", "recursive", "merge", "undefined", "redefined"]))
    if kind == "laughs":
        levels = draw(st.integers(1, 6))
        lines = ['a0: &a0 ["lol", "lol"]']
        lines += [f"a{i}: &a{i} [*a{i - 1}, *a{i - 1}, *a{i - 1}]" for i in range(1, levels)]
        lines.append(f"extra: {{k: *a{levels - 1}}}")
        lines.append(f"tags: *a0")
        return "\n".join(lines) + "\n"
    if kind == "recursive":
        return draw(st.sampled_from(["extra: &r {k: *r}\n", "tags: &r [*r]\n", "names: &r [a, *r]\n", "&r [*r]\n"]))
    if kind == "merge":
        return "base: &b {low: 1, high: 0}\nlimits:\n  <<: *b\n  high: 5\n"
    if kind == "undefined":
        return "limits: *nothing\n"
    return "a: &x 1\nb: &x 2\nport: *x\n"


def documents(texts):
    return st.lists(texts, min_size=2, max_size=4).map(lambda parts: "\n---\n".join(parts))


VALID_YAML = st.just(yaml.safe_dump(VALID, allow_unicode=True))

YAML_TEXTS = st.one_of(
    YAML_LIKE_TEXT,
    st.text(max_size=300),
    nested_yaml(),
    huge(),
    anchors(),
    documents(st.one_of(VALID_YAML, YAML_LIKE_TEXT)),
    VALID_YAML.map(lambda text: text.replace("  ", "\t")),  # tabs in indentation
    VALID_YAML.map(lambda text: text.replace("demo", "'demo")),  # unclosed quote
    VALID_YAML,
)

YAML_FILES = st.one_of(
    YAML_TEXTS.map(lambda text: text.encode("utf-8", "surrogatepass")),
    st.binary(max_size=300),
    YAML_TEXTS.map(lambda text: b"\xff\xfe" + text.encode("utf-8", "surrogatepass")[:200]),  # invalid UTF-8
    VALID_YAML.map(lambda text: text.encode("utf-16")),
)

ENCODINGS = st.sampled_from(["utf-8", "utf-8", "utf-8", "utf-16", "latin-1", "ascii", "utf-8-sig", "no-such-codec"])

TARGET_CLASSES = st.sampled_from([App, Limits, Names, Bucket])


def open_fds():
    return len(os.listdir("/proc/self/fd"))


@FUZZ
@given(content=YAML_FILES, encoding=ENCODINGS, cls=TARGET_CLASSES, as_text=st.booleans())
def test_model_validate_yaml_ends_in_a_named_outcome(write_file, content, encoding, cls, as_text):
    path = write_file(content)
    given_path = str(path) if as_text else path
    fds = open_fds()
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            result = cls.model_validate_yaml(given_path, encoding=encoding)
        except yaml.YAMLError as error:
            assert type(error) is yaml.YAMLError
            assert str(error).startswith(f"Yaml file {given_path} failed to load: ")
            assert isinstance(error.__context__, Exception)
            assert str(error) == f"Yaml file {given_path} failed to load: {error.__context__}"
        except ValidationError:
            pass
        except LookupError:
            assert encoding == "no-such-codec"  # the interpreter's error from open
        else:
            assert isinstance(result, cls)
    assert open_fds() == fds
    assert not [w for w in caught if issubclass(w.category, ResourceWarning)]


@pytest.mark.parametrize("name", ["missing.yaml", "directory"])
def test_model_validate_yaml_passes_open_errors_unchanged(tmp_path, name):
    (tmp_path / "directory").mkdir()
    fds = open_fds()
    with pytest.raises(OSError) as raised:
        App.model_validate_yaml(tmp_path / name)
    assert type(raised.value) in (FileNotFoundError, IsADirectoryError)
    assert open_fds() == fds


# ---- routes with arbitrary JSON and query values ----

# Texts as a JSON body may carry them: lone surrogates among the characters (the body
# spells them "\\ud800", the framework's reader hands them on as they are).
TEXTS = st.text(st.characters() | st.characters(categories=["Cs"]), max_size=20)
KEYS = st.text(st.characters() | st.characters(categories=["Cs"]), max_size=8)

JSON_SCALARS = (st.none() | st.booleans() | st.integers() | st.floats(allow_nan=False, allow_infinity=False)
                | TEXTS)

JSON_VALUES = st.recursive(
    JSON_SCALARS,
    lambda children: st.lists(children, max_size=4) | st.dictionaries(KEYS, children, max_size=4),
    max_leaves=20,
)


@st.composite
def deep_values(draw):
    """A value nested around the depth where pydantic's JSON writer stops (255
    containers in a field), in lists, objects or both."""
    value, key = draw(JSON_SCALARS), draw(KEYS)
    in_list = draw(st.lists(st.booleans(), min_size=1, max_size=3))  # repeated level by level
    for level in range(draw(st.integers(240, 320))):
        value = [value] if in_list[level % len(in_list)] else {key: value}
    return value


ANY_VALUES = st.one_of(JSON_VALUES, deep_values())


@st.composite
def bodies(draw):
    """Arbitrary JSON, or a valid body with some members replaced, removed or added."""
    if draw(st.booleans()):
        return draw(ANY_VALUES)
    body = json.loads(json.dumps(VALID))
    for key in draw(st.lists(st.sampled_from(sorted(VALID) + ["name", "unknown"]), max_size=3)):
        action = draw(st.sampled_from(["replace", "remove", "nested"]))
        if action == "remove":
            body.pop(key, None)
        elif action == "nested" and isinstance(body.get(key), dict):
            body[key][draw(KEYS)] = draw(ANY_VALUES)
        else:
            body[key] = draw(ANY_VALUES)
    return body


QUERY_VALUES = st.one_of(
    st.sampled_from(["true", "false", "1", "0", "yes", "off", "", "2", "-1", "1e3", "nan", str(2**64), "٣"]),
    st.text(max_size=12),
)


INDENT_VALUES = st.one_of(st.integers(-100, 100).map(str), QUERY_VALUES, st.sampled_from([str(-(2**64)), str(2**64)]))


@pytest.fixture(scope="module")
def client(client_for):
    # Server errors are raised here, with their traceback, rather than answered 500.
    with client_for(App, "/app", raise_server_exceptions=True) as client:
        yield client


def framework_answer_failed(error):
    """Whether `error` ended the web framework's own validation answer: the application's
    handler of RequestValidationError writes the 422 answer with json.dumps(ensure_ascii=
    False) and UTF-8, so an invalid body whose records echo a lone surrogate breaks it
    before any endpoint runs.  A router cannot reach that handler (tests/test_router.py
    pins the limit)."""
    handlers = [frame.name for frame in traceback.extract_tb(error.__traceback__)]
    return isinstance(error, UnicodeEncodeError) and "request_validation_exception_handler" in handlers


def post_json(client, path, body, params=None):
    """POSTs `body` as JSON text (lone surrogates as the escapes JSON spells them with);
    None when the framework's own validation answer could not be written."""
    try:
        return post_json_text(client, path, body, params=params)
    except UnicodeEncodeError as error:
        if not framework_answer_failed(error):
            raise
        return None


def assert_answered(response, also=()):
    assert response.status_code in (200, 422, *also), (response.status_code, response.text[:500])
    answer = response.json() if response.headers["content-type"].startswith("application/json") else None
    if response.status_code == 422:
        assert isinstance(answer["detail"], list) and answer["detail"]
    return answer


@FUZZ
@given(body=bodies(), comment=QUERY_VALUES, indent=INDENT_VALUES, by_alias=QUERY_VALUES)
def test_post_yaml_answers_yaml_or_validation_error(client, body, comment, indent, by_alias):
    query = {"comment": comment, "indent": indent, "by_alias": by_alias}
    response = post_json(client, "/app/yaml/", body, params=query)
    if response is None:
        return
    answer = assert_answered(response)
    if response.status_code == 200:
        assert set(answer) == {"data", "yaml"}
        assert yaml.safe_load(answer["yaml"]) is not None


@pytest.mark.parametrize("indent, bound", [(str(2**64), {"le": 9}), ("10", {"le": 9}), ("1000000000", {"le": 9}),
                                           ("-1", {"ge": 0}), (str(-(2**64)), {"ge": 0})])
def test_post_yaml_refuses_an_indent_it_cannot_write(client, indent, bound):
    # The YAML writer indents each nested comment by depth times `indent` spaces, so an
    # unbounded indent could make a text of any size; the framework's validation answer
    # comes back instead, naming the query value.
    response = client.post("/app/yaml/", json=VALID, params={"indent": indent})
    assert response.status_code == 422
    (error,) = response.json()["detail"]
    assert error["loc"] == ["query", "indent"] and error["ctx"] == bound


@pytest.mark.parametrize("indent", ["0", "9"])
def test_post_yaml_accepts_the_usable_indents(client, indent):
    response = client.post("/app/yaml/", json=VALID, params={"indent": indent})
    assert response.status_code == 200


@FUZZ
@given(body=bodies())
def test_post_validate_reports_every_body(client, body):
    response = post_json(client, "/app/validate/", body)
    if response is None:
        assert not isinstance(body, dict)
        return
    answer = assert_answered(response)
    if isinstance(body, dict):
        # Any JSON object is a body the operation itself reports on.
        assert response.status_code == 200
        assert answer["result"] is (answer["detail"] == [])
    else:
        assert response.status_code == 422


@FUZZ
@given(body=bodies())
def test_post_data_dict_answers_dict_or_validation_error(client, body):
    response = post_json(client, "/app/data-dict/", body)
    if response is None:
        return
    answer = assert_answered(response)
    assert isinstance(answer, dict)


@settings(FUZZ, max_examples=60)
@given(route=st.sampled_from(["/app/schema/", "/app/mock/", "/app/yaml/", "/app/data-dict/", "/app/"]),
       name=st.sampled_from(["by_alias", "default", "other"]), value=QUERY_VALUES)
def test_get_routes_answer_any_query(client, route, name, value):
    assert_answered(client.get(route, params={name: value}))


@settings(FUZZ, max_examples=60)
@given(raw=st.binary(max_size=200), route=st.sampled_from(["/app/yaml/", "/app/validate/", "/app/data-dict/"]))
def test_post_routes_answer_any_bytes(client, raw, route):
    # A body that is not even text gets the framework's own 400 answer.
    response = client.post(route, content=raw, headers={"content-type": "application/json"})
    assert_answered(response, also=(400,))
    if response.status_code == 400:
        assert response.json() == {"detail": "There was an error parsing the body"}
