"""Memory and reference counts stay flat over many calls of every public operation.

Each operation runs a warm-up batch (caches of the libraries fill, lazily made objects
appear), then a measured batch of the same size.  After a `gc.collect()` the
interpreter's allocated blocks must not have grown by anything like one block per call,
and the objects passed in must have the reference counts they had before the batch.
A leak of one object per call shows as thousands of blocks; what the interpreter's free
lists and dictionaries do on their own stays within a few hundred.

Under PYTHONMALLOC=malloc (the sanitizer run) the block count is always 0, so there the
reference counts carry the check and AddressSanitizer watches the memory itself.
"""

import functools
import gc
import sys
import warnings
from pathlib import Path

import pytest
import yaml
from fastapi.dependencies import models as fastapi_models
from loguru import logger

import tarnwick
from tarnwick import (
    ConfigLeaf,
    ConfigNode,
    UserSelect,
    add_union_field,
    print_md,
    set_discriminator,
    set_doc,
    set_title,
)
from tarnwick.utils import (
    ValidationResult,
    YamlResponse,
    convert_text_to_comment,
    get_blank_repr_for_field,
    remove_intent_of_text,
)


def settle():
    """Frees what is garbage now.  The type attribute cache keeps a reference to every
    attribute name it has seen (4096 entries); names made afresh by each call would fill
    it slowly and look like a leak, so it is emptied too, and so are the web framework's
    bounded caches that keep every endpoint function it has classified."""
    sys._clear_type_cache()
    for cache in vars(fastapi_models).values():
        if isinstance(cache, functools._lru_cache_wrapper):
            cache.cache_clear()
    gc.collect()


def run(operation, calls):
    for _ in range(calls):
        operation()


def assert_flat(operation, *passed, calls=1000, allowed=None):
    """`operation` leaks neither memory nor references to the objects in `passed`:
    after a warm-up batch, a batch of `calls` calls leaves fewer than `allowed` blocks
    (a quarter of a block per call unless given) and the same reference counts."""
    allowed = calls // 4 if allowed is None else allowed
    run(operation, calls)
    settle()
    counts = [sys.getrefcount(obj) for obj in passed]
    growth = []
    for _ in range(2):  # a real leak grows in every batch; noise does not
        before = sys.getallocatedblocks()
        run(operation, calls)
        settle()
        growth.append(sys.getallocatedblocks() - before)
    assert min(growth) < allowed, f"{growth} blocks left by batches of {calls} calls"
    assert [sys.getrefcount(obj) for obj in passed] == counts


def raising(operation, error):
    """An operation that must raise `error`; the error is dropped, as a caller would."""

    def call():
        with pytest.raises(error):
            operation()

    return call


@pytest.fixture
def quiet_logger():
    """The global logger with no sink, so warnings made thousands of times stay silent.
    (Capturing them, as the warning_records fixture does, would keep every record and
    show as growth.)"""
    logger.remove()
    yield
    logger.add(sys.stderr)


# ---- a small tree of nodes ----


@set_title("Storage settings")
@set_doc("""
    Where data is kept.
      Sizes are in GiB.
""")
class Storage(ConfigNode):
    path: str = "/var/data"
    size: int = 10

    def edit_data_dict(self, data_dict):
        data_dict["storage"] = self.path


class Server(ConfigNode):
    """A server."""

    host: str = "localhost"
    port: int = 8080
    storage: Storage = Storage()

    def verify_constraints(self):
        if self.port < 0:
            raise ValueError("port must not be negative")


class Words(ConfigLeaf):
    root: list = ["a"]


class Cat(ConfigNode):
    meow: int = 1


class Dog(ConfigNode):
    bark: str = "woof"


@add_union_field("pet", [Cat, Dog], "kind")
class Home(ConfigNode):
    """A home with a pet."""

    name: str = "home"


SERVER = Server()
HOME = Home(pet={"kind": "Dog", "bark": "grr"})
BLANK_INPUTS = [1, 1.5, "a", True, None, [1], {"a": 1}, SERVER]
DATA = {"host": "example.org", "port": 1, "storage": {"path": "/srv", "size": 3}}
BAD_DATA = {"host": "example.org", "port": -1}


# ---- public operations ----

OPERATIONS = {
    "get_title": lambda: Storage.get_title(),
    "get_doc": lambda: Server.get_doc(),
    "get_comment": lambda: Storage.get_comment(),
    "title and doc properties": lambda: (SERVER.title, SERVER.doc),
    "construct, hooks run": lambda: Server(**DATA),
    "hook rejects": raising(lambda: Server(**BAD_DATA), ValueError),
    "leaf": lambda: Words(["x", "y"]),
    "get_data_dict": lambda: SERVER.get_data_dict(),
    "get_data_dict into a dict": lambda: SERVER.get_data_dict({"given": 1}),
    "discriminated union": lambda: Home(pet={"kind": "Dog", "bark": "grr"}),
    "ValidationResult": lambda: ValidationResult(result=False, detail=[{"a": 1}]),
    "YamlResponse": lambda: YamlResponse(data={"a": 1}, yaml="a: 1\n"),
    "get_validate_result, valid": lambda: Server.get_validate_result(DATA),
    "get_validate_result, invalid": lambda: Server.get_validate_result(BAD_DATA),
    "get_validate_result, not a dict": lambda: Server.get_validate_result([1, 2]),
    "model_dump_yaml": lambda: SERVER.model_dump_yaml(),
    "model_dump_yaml, comments": lambda: SERVER.model_dump_yaml(comment=True, indent=4, by_alias=True),
    "model_dump_yaml, filtered": lambda: SERVER.model_dump_yaml(include=["host"], exclude_defaults=True),
    "model_dump_yaml, union": lambda: HOME.model_dump_yaml(comment=True),
    "_add_comment_in_yaml": lambda: SERVER._add_comment_in_yaml("host: a\nstorage:\n  path: b\n", 2, ["x"]),
    "convert_text_to_comment": lambda: convert_text_to_comment("one\ntwo", 2, 3),
    "remove_intent_of_text": lambda: remove_intent_of_text("\n    a\n      b\n\n    c\n"),
    "get_blank_repr_for_field": lambda: [get_blank_repr_for_field(v) for v in BLANK_INPUTS],
    "UserSelect, one option": lambda: (UserSelect(options=["a"]).single_select(),
                                       UserSelect(options=[]).multiple_select()),
}

# Each builds instances with random values through the factory library: slower.
MOCKS = {
    "mock": lambda: Server.mock(),
    "mock_with_default": lambda: Server.mock_with_default(),
    "mock_with_blank": lambda: Server.mock_with_blank(),
    "mock of a union holder": lambda: Home.mock(),
    "mock_cli": lambda: Server.mock_cli(),
    "model_dump_mock_yaml": lambda: Server.model_dump_mock_yaml(),
}


@pytest.mark.parametrize("operation", OPERATIONS.values(), ids=OPERATIONS.keys())
def test_operation_keeps_memory_flat(operation):
    assert_flat(operation, SERVER, DATA, Server, Storage)


@pytest.mark.parametrize("operation", MOCKS.values(), ids=MOCKS.keys())
def test_mock_keeps_memory_flat(operation):
    assert_flat(operation, Server, Home, calls=200)


@pytest.mark.parametrize(
    "operation",
    [
        lambda: ValidationResult.model_json_schema(),
        lambda: set_title("T")(Storage),
        lambda: set_doc("Where data is kept.")(Storage),
        lambda: set_discriminator("kind")(Cat),
        lambda: add_union_field("pet", [Cat, Dog])(Home),
    ],
    ids=["ValidationResult schema", "set_title", "set_doc", "set_discriminator", "add_union_field"],
)
def test_slow_operation_keeps_memory_flat(operation):
    # These build schemas or whole classes, so fewer calls make the same point.
    assert_flat(operation, Storage, Cat, Dog, Home, calls=200)


def test_user_select_fallback_keeps_memory_flat(quiet_logger):
    # No terminal: prompting fails, the chooser logs and answers at random.
    options = ["a", "b", "c"]
    chooser = UserSelect(options=options, title="pick")
    assert_flat(lambda: (chooser.single_select(), chooser.multiple_select()), chooser, options, calls=20)


def test_print_md_keeps_memory_flat(capsys):
    text = "# Title\n\n- item"
    assert_flat(lambda: print_md(text), text, calls=200)


def test_mock_cli_fallback_keeps_memory_flat(quiet_logger, capsys):
    # A union field without a terminal: the chooser fails to prompt and picks at random.
    assert_flat(Home.mock_cli, Home, calls=20)


# ---- YAML files ----


@pytest.fixture
def yaml_files(tmp_path, write_file):
    """The directory of one YAML file per case below ("missing" has none)."""
    files = {
        "valid": "host: example.org\nport: 1\nstorage:\n  path: /srv\n",
        "syntax error": "host: [unclosed\n",
        "two documents": "host: a\n---\nhost: b\n",
        "invalid data": "port: -1\n",
        "not utf-8": b"host: \xff\xfe\n",
    }
    for name, content in files.items():
        write_file(content, f"{name}.yaml")
    return tmp_path


@pytest.mark.parametrize(
    "name, error",
    [
        ("valid", None),
        ("syntax error", yaml.YAMLError),
        ("two documents", yaml.YAMLError),
        ("not utf-8", yaml.YAMLError),
        ("invalid data", ValueError),
        ("missing", FileNotFoundError),
    ],
)
def test_model_validate_yaml_keeps_memory_flat(yaml_files, name, error):
    path = yaml_files / f"{name}.yaml"
    operation = (lambda: Server.model_validate_yaml(path)) if error is None else raising(
        lambda: Server.model_validate_yaml(str(path), context={"c": 1}), error
    )
    with warnings.catch_warnings():
        warnings.simplefilter("error", ResourceWarning)  # an unclosed file fails the call
        assert_flat(operation, path, Server, calls=300)


def test_mock_failure_keeps_memory_flat(quiet_logger):
    class Never(ConfigNode):
        x: int = 0

        def verify_constraints(self):
            raise ValueError("never valid")

    # Each call makes 1000 failed attempts: a leak per attempt shows as thousands of blocks.
    assert_flat(raising(Never.mock, RuntimeError), Never, calls=2, allowed=300)


# ---- the router's endpoints, called directly as the web framework calls them ----


@pytest.fixture(scope="module")
def endpoints():
    router = Server.get_api_router(prefix="/api/", html="<p>page</p>")
    return {(sorted(route.methods)[0], route.path): route.endpoint for route in router.routes}


ENDPOINT_CALLS = {
    ("GET", "/api/schema/"): {"by_alias": False},
    ("GET", "/api/mock/"): {"default": True},
    ("GET", "/api/yaml/"): {"default": False},
    ("POST", "/api/yaml/"): {"data": SERVER, "comment": True, "indent": 2, "by_alias": False},
    ("POST", "/api/validate/"): {"data": BAD_DATA},
    ("GET", "/api/data-dict/"): {},
    ("POST", "/api/data-dict/"): {"data": SERVER},
    ("GET", "/api/"): {},
}


@pytest.mark.parametrize("route", ENDPOINT_CALLS, ids=[" ".join(route) for route in ENDPOINT_CALLS])
def test_endpoint_keeps_memory_flat(endpoints, route):
    endpoint, arguments = endpoints[route], ENDPOINT_CALLS[route]
    assert_flat(lambda: endpoint(**arguments), endpoint, *arguments.values(), calls=300)


def test_get_api_router_keeps_memory_flat():
    assert_flat(lambda: Server.get_api_router(prefix="/x"), Server, calls=60)


# ---- the native trampoline's binding errors ----

ROUTER_ENDPOINT = Server.get_api_router().routes[0].endpoint  # _get_schema(by_alias=False)

BINDING_ERRORS = {
    "too many positional": (lambda: ConfigNode.get_title(1), "takes 1 positional argument but 2 were given"),
    "too many, with defaults": (lambda: SERVER.get_data_dict({}, 1), "takes from 1 to 2 positional arguments"),
    "too many, keyword-only given": (
        lambda: ConfigNode.model_validate_yaml("a", "b", encoding="utf-8"),
        r"\(and 1 keyword-only argument\)",
    ),
    "unexpected keyword": (lambda: ConfigNode.get_title(colour=1), "unexpected keyword argument 'colour'"),
    "unexpected keyword, built name": (
        lambda: ROUTER_ENDPOINT(**{"".join(["by_", "alia"]): True}),
        "unexpected keyword argument 'by_alia'",
    ),
    "repeated argument": (
        lambda: SERVER.get_data_dict({}, init_data_dict={}),
        "multiple values for argument 'init_data_dict'",
    ),
    "one missing": (lambda: ConfigNode.get_title.__func__(), "missing 1 required positional argument: 'cls'"),
    "two missing": (
        lambda: ConfigNode.model_validate_yaml.__func__(),
        "missing 2 required positional arguments: 'cls' and 'yaml_path'",
    ),
    "three missing": (
        lambda: ConfigNode._add_comment_in_yaml(),
        "missing 3 required positional arguments: 'self', 'yaml_text', and 'intent'",
    ),
    "keywords not text": (lambda: ConfigNode.get_title(**{1: 2}), "keywords must be strings"),
}


@pytest.mark.parametrize("case", BINDING_ERRORS.values(), ids=BINDING_ERRORS.keys())
def test_binding_error_keeps_memory_flat(case):
    operation, message = case
    with pytest.raises(TypeError, match=message):
        operation()
    assert_flat(raising(operation, TypeError), ConfigNode, SERVER)


def test_missing_keyword_only_keeps_memory_flat():
    function = ConfigNode.model_validate_yaml.__func__
    saved = function.__kwdefaults__
    function.__kwdefaults__ = None  # the trampoline binds against the current defaults
    try:
        with pytest.raises(TypeError, match="missing 3 required keyword-only arguments: 'encoding', 'strict', and 'context'"):
            ConfigNode.model_validate_yaml("x.yaml")
        assert_flat(raising(lambda: ConfigNode.model_validate_yaml("x.yaml"), TypeError), ConfigNode)
    finally:
        function.__kwdefaults__ = saved


def test_replaced_code_is_refused_without_leak():
    endpoint = Server.get_api_router().routes[0].endpoint
    endpoint.__code__ = (lambda a, b, c: None).__code__
    assert_flat(raising(endpoint, TypeError), endpoint)


def test_body_errors_keep_memory_flat(monkeypatch):
    # A Python exception raised inside a body leaves through the trampoline unchanged.
    class Failing(ConfigNode):
        def edit_data_dict(self, data_dict):
            raise KeyError("boom")

    node = Failing()
    assert_flat(raising(node.get_data_dict, KeyError), node)
    # A module name the body reads at call time is gone: NameError, as Python raises it.
    monkeypatch.delattr(tarnwick.node, "ConfigNode")
    assert_flat(raising(SERVER.get_data_dict, NameError), SERVER)


def test_star_arguments_keep_references(tmp_path: Path):
    # __get_pydantic_json_schema__(cls, *args, **kwargs) binds a tuple and a dict each call.
    schema_hook = ValidationResult.__get_pydantic_json_schema__
    core_schema = ValidationResult.__pydantic_core_schema__

    class Handler:
        def __call__(self, schema):
            return {"type": "object"}

        def resolve_ref_schema(self, schema):
            return schema

    handler = Handler()
    assert_flat(lambda: schema_hook(core_schema, handler), core_schema, handler)
