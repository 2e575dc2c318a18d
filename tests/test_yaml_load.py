"""Loading YAML files into node trees, and validation into ValidationResult records."""

import decimal
import gc
import json
import sys
import types
from pathlib import Path

import pydantic
import pytest
import yaml
from pydantic import Field, field_validator

import tarnwick.node
from support import validation_errors
from tarnwick import ConfigNode
from tarnwick.utils import ValidationResult


class Server(ConfigNode):
    host: str = "localhost"
    port: int = 80


class App(ConfigNode):
    name: str
    server: Server = Server()
    checks: list = []

    def verify_constraints(self):
        type(self).checks.append(self.name)
        if self.name == "forbidden":
            raise ValueError("name must not be forbidden")
        if self.name == "asserted":
            raise AssertionError("name must not be asserted")
        if self.name == "broken":
            raise RuntimeError("hook crashed")


@pytest.fixture(autouse=True)
def fresh_checks():
    App.checks = []


@pytest.fixture
def opened_files(monkeypatch):
    """Every file the node module opens, recorded through its `open` name."""
    files = []

    def recording_open(*args, **kwargs):
        files.append(open(*args, **kwargs))
        return files[-1]

    monkeypatch.setattr(tarnwick.node, "open", recording_open, raising=False)
    return files


# ---- model_validate_yaml ----


def test_a_file_loads_into_a_validated_tree_once(write_file):
    path = write_file("name: demo\nserver:\n  port: 8080\n")
    for given in (path, str(path)):
        app = App.model_validate_yaml(given)
        assert isinstance(app, App) and isinstance(app.server, Server)
        assert (app.name, app.server.host, app.server.port) == ("demo", "localhost", 8080)
    assert App.checks == ["demo", "demo"]


def test_the_file_is_opened_for_reading_with_the_given_encoding(write_file, opened_files):
    path = write_file("name: é\n".encode("latin-1"))
    assert App.model_validate_yaml(path, encoding="latin-1").name == "é"
    assert [(f.mode, f.encoding) for f in opened_files] == [("r", "latin-1")]
    with pytest.raises(yaml.YAMLError):
        App.model_validate_yaml(path)  # utf-8 by default
    assert opened_files[-1].encoding == "utf-8"


def test_strict_and_context_reach_validation(write_file):
    seen = []

    class Port(ConfigNode):
        port: int

        @field_validator("port")
        @classmethod
        def record(cls, value, info):
            seen.append(info.context)
            return value

    path = write_file('port: "8080"\n')
    assert Port.model_validate_yaml(path, context={"from": "file"}).port == 8080
    assert seen == [{"from": "file"}]
    with pytest.raises(pydantic.ValidationError, match="int_type"):
        Port.model_validate_yaml(path, strict=True)


def test_validation_is_called_with_the_data_and_its_keywords(write_file):
    calls = []

    class Recorded(ConfigNode):
        @classmethod
        def model_validate(cls, obj, **kwargs):
            calls.append((obj, kwargs))
            return "validated"

    assert Recorded.model_validate_yaml(write_file("- 1\n- two\n")) == "validated"
    assert Recorded.model_validate_yaml(write_file(""), strict=False, context={}) == "validated"
    # Keys may be field names or aliases, whichever the file was written with.
    names_or_aliases = {"by_alias": True, "by_name": True}
    assert calls == [([1, "two"], {"strict": None, "context": None, **names_or_aliases}),
                     (None, {"strict": False, "context": {}, **names_or_aliases})]


@pytest.mark.parametrize(
    "make_path, error",
    [
        (lambda tmp: tmp / "missing.yaml", FileNotFoundError),
        (lambda tmp: tmp, IsADirectoryError),
    ],
)
def test_a_file_that_cannot_be_opened_raises_the_interpreters_error(tmp_path, monkeypatch, make_path, error):
    monkeypatch.setattr(yaml, "safe_load", lambda stream: pytest.fail("nothing may be parsed"))
    with pytest.raises(error) as raised:
        App.model_validate_yaml(make_path(tmp_path))
    assert raised.value.__context__ is None


def test_an_unknown_encoding_raises_the_interpreters_lookup_error(write_file):
    with pytest.raises(LookupError, match="unknown encoding: no-such-codec"):
        App.model_validate_yaml(write_file("name: x\n"), encoding="no-such-codec")


@pytest.mark.parametrize(
    "content, original",
    [
        (b"name: \xff\xfe\n", UnicodeDecodeError),
        ("name: [unclosed\n", yaml.parser.ParserError),
        ("name: 'open\n", yaml.scanner.ScannerError),
        ("name: one\n---\nname: two\n", yaml.composer.ComposerError),
    ],
    ids=["undecodable", "parser", "scanner", "two-documents"],
)
def test_a_failed_parse_raises_yaml_error_with_the_original_as_context(write_file, opened_files, content, original):
    path = write_file(content)
    with pytest.raises(yaml.YAMLError) as raised:
        App.model_validate_yaml(path)
    error = raised.value
    assert type(error) is yaml.YAMLError
    assert type(error.__context__) is original
    assert error.args == (f"Yaml file {path} failed to load: {error.__context__}",)
    assert error.__cause__ is None and error.__suppress_context__ is False
    assert error.__context__.__traceback__ is not None
    assert [f.closed for f in opened_files] == [True]
    assert App.checks == []


def test_the_files_exit_runs_with_the_failure_handled_as_in_a_with_statement(monkeypatch):
    seen = []

    class Unclosable:
        def __enter__(self):
            return self

        def __exit__(self, *exc_info):
            seen.append((exc_info[1], sys.exception()))
            raise OSError("cannot close")

        def read(self, size=-1):
            return "name: [\n"

    monkeypatch.setattr(tarnwick.node, "open", lambda *args, **kwargs: Unclosable(), raising=False)
    with pytest.raises(OSError, match="cannot close") as raised:
        App.model_validate_yaml("config.yaml")
    [(given, handled)] = seen
    assert type(given) is yaml.YAMLError and handled is given
    assert raised.value.__context__ is given
    assert sys.exception() is None


def test_the_message_shows_the_path_as_the_caller_gave_it(write_file, monkeypatch):
    path = write_file("a: [\n", name="broken.yaml")
    monkeypatch.chdir(path.parent)
    for given in ("broken.yaml", Path("broken.yaml"), "./broken.yaml"):
        with pytest.raises(yaml.YAMLError, match=r"^Yaml file (\./)?broken\.yaml failed to load: "):
            App.model_validate_yaml(given)


def test_the_yaml_names_are_read_from_the_module_when_the_parse_fails(write_file, monkeypatch):
    class Replaced(Exception):
        pass

    def failing_load(stream):
        raise KeyError("inner")

    monkeypatch.setattr(tarnwick.node, "yaml", types.SimpleNamespace(safe_load=failing_load, YAMLError=Replaced))
    with pytest.raises(Replaced) as raised:
        App.model_validate_yaml(write_file("name: x\n"))
    assert str(raised.value).endswith(" failed to load: 'inner'")
    assert isinstance(raised.value.__context__, KeyError)


@pytest.mark.parametrize("interrupt", [KeyboardInterrupt, SystemExit])
def test_an_interrupt_while_parsing_passes_unchanged_and_the_file_is_closed(write_file, opened_files, monkeypatch,
                                                                           interrupt):
    def interrupted(stream):
        stream.read(1)
        raise interrupt()

    monkeypatch.setattr(yaml, "safe_load", interrupted)
    with pytest.raises(interrupt) as raised:
        App.model_validate_yaml(write_file("name: x\n"))
    assert raised.value.__context__ is None
    assert [f.closed for f in opened_files] == [True]


def test_the_file_is_closed_before_validation_starts(write_file, opened_files):
    states = []

    class Watching(ConfigNode):
        name: str

        def verify_constraints(self):
            states.append([f.closed for f in opened_files])
            raise ValueError("rejected")

    with pytest.raises(pydantic.ValidationError, match="rejected"):
        Watching.model_validate_yaml(write_file("name: x\n"))
    assert states == [[True]]


def test_a_file_closed_by_the_parse_itself_leaves_no_open_handle(write_file):
    # With the file's context manager the handle is closed even though the parse failed;
    # an unclosed file would warn (ResourceWarning is an error here) when collected.
    for _ in range(3):
        with pytest.raises(yaml.YAMLError):
            App.model_validate_yaml(write_file("a: [\n"))
    gc.collect()


@pytest.mark.parametrize(
    "content, message",
    [
        ("", "Input should be a valid dictionary or instance of App"),
        ("name: forbidden\n", "Value error, name must not be forbidden"),
        ("server: 1\n", "Field required"),
    ],
)
def test_data_that_does_not_validate_raises_the_validation_error(write_file, content, message):
    with pytest.raises(pydantic.ValidationError, match=message):
        App.model_validate_yaml(write_file(content))


def test_a_hook_error_outside_value_and_assertion_errors_passes_through(write_file):
    with pytest.raises(RuntimeError, match="hook crashed"):
        App.model_validate_yaml(write_file("name: broken\n"))


# ---- get_validate_result ----


def test_valid_data_gives_a_true_result_and_runs_the_hooks_once():
    result = App.get_validate_result({"name": "ok", "server": {"port": 1}})
    assert type(result) is ValidationResult
    assert (result.result, result.detail) == (True, [])
    assert App.checks == ["ok"]


@pytest.mark.parametrize(
    "data",
    [{"server": {"port": "x"}}, [], 3, None, "text", {"name": ["a"]}],
)
def test_invalid_data_gives_the_librarys_records_unchanged(data):
    result = App.get_validate_result(data)
    assert result.result is False
    assert result.detail == validation_errors(App, data)
    json.dumps(result.detail)


def test_validation_is_called_with_the_data_alone():
    calls = []

    class Recorded(ConfigNode):
        @classmethod
        def model_validate(cls, *args, **kwargs):
            calls.append((args, kwargs))

    assert Recorded.get_validate_result({"a": 1}).result is True
    assert calls == [(({"a": 1},), {})]


@pytest.mark.parametrize(
    "name, kind, message",
    [("forbidden", "value_error", "name must not be forbidden"),
     ("asserted", "assertion_error", "name must not be asserted")],
)
def test_a_hooks_rejection_is_reported_as_json(name, kind, message):
    result = App.get_validate_result({"name": name})
    assert result.result is False
    [record] = result.detail
    [expected] = validation_errors(App, {"name": name})
    assert record["ctx"] == {"error": message}
    assert {k: v for k, v in record.items() if k != "ctx"} == {k: v for k, v in expected.items() if k != "ctx"}
    assert record["type"] == kind
    assert json.loads(json.dumps(result.detail))[0]["ctx"] == {"error": message}
    assert json.loads(result.model_dump_json())["detail"][0]["ctx"] == {"error": message}


def test_only_ctx_values_that_json_cannot_write_are_replaced():
    class Limits(ConfigNode):
        low: int = Field(default=0, gt=42)
        price: decimal.Decimal = Field(default=decimal.Decimal(2), gt=decimal.Decimal("1.5"))

    result = Limits.get_validate_result({"low": 1, "price": "1"})
    by_field = {record["loc"]: record for record in result.detail}
    assert by_field[("low",)]["ctx"] == {"gt": 42} and type(by_field[("low",)]["ctx"]["gt"]) is int
    assert by_field[("price",)]["ctx"] == {"gt": "1.5"}
    json.dumps(result.detail)


def test_a_hooks_other_exceptions_pass_through():
    with pytest.raises(RuntimeError, match="hook crashed"):
        App.get_validate_result({"name": "broken"})
