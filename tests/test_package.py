"""The package entry: what importing tarnwick runs, in which order, what it binds, and
what a failed import leaves behind.  Import order is only visible in a fresh
interpreter, so those tests run one."""

import json
import os
import shutil
import sys
import textwrap
from pathlib import Path

import pydantic
import pydantic_core
import pytest

import tarnwick
from support import run_python

MODULE_FILE = Path(tarnwick.__file__)

SUBMODULES = ["tarnwick.node", "tarnwick.cli", "tarnwick.utils", "tarnwick.leaf", "tarnwick.decorators"]

NINE_NAMES = [
    "ConfigNode",
    "ConfigLeaf",
    "UserSelect",
    "print_md",
    "set_title",
    "set_doc",
    "set_discriminator",
    "add_multi_type_field",
    "add_union_field",
]

# Names the package entry binds plus the submodule attributes the import system binds,
# in the order they appear: each submodule once its body has finished.
PACKAGE_ORDER = [
    "cli",
    "utils",
    "node",
    "ConfigNode",
    "leaf",
    "ConfigLeaf",
    "UserSelect",
    "print_md",
    "decorators",
    "set_title",
    "set_doc",
    "set_discriminator",
    "add_multi_type_field",
    "add_union_field",
]

PRELUDE = """
import json, sys
def report(**values):
    print(json.dumps(values))
def tarnwick_modules():
    return sorted(m for m in sys.modules if m == "tarnwick" or m.startswith("tarnwick."))
def own_names(module):
    return [n for n in vars(module) if not n.startswith("__")]
"""


def run_in_fresh_interpreter(code, *, cwd=None, pythonpath=None):
    """Runs `code` after PRELUDE in a fresh interpreter (warnings are errors there too)
    and returns the process; the environment is inherited, PYTHONPATH replaced when
    given."""
    env = dict(os.environ)
    if pythonpath is not None:
        env["PYTHONPATH"] = pythonpath
    return run_python("-W", "error", "-c", PRELUDE + textwrap.dedent(code), cwd=cwd, env=env)


def report_of(code, **options):
    process = run_in_fresh_interpreter(code, **options)
    assert process.returncode == 0, process.stderr
    return json.loads(process.stdout.splitlines()[-1])


# ---- the sequence ----

WAYS_IN = [
    "import tarnwick",
    "import tarnwick.leaf",
    "from tarnwick.leaf import ConfigLeaf",
    "import tarnwick.utils",
    "from tarnwick import ConfigLeaf",
    "import importlib; importlib.import_module('tarnwick.decorators')",
]


@pytest.mark.parametrize("statement", WAYS_IN)
def test_every_way_in_runs_the_whole_sequence_in_order(statement):
    result = report_of(
        f"""
        # Whenever one of the node module's libraries is first imported, note which
        # tarnwick modules are registered: only the package and the node module.
        NODE_LIBRARIES = {{"fastapi", "yaml", "loguru", "polyfactory"}}
        seen = {{}}
        class Watch:
            def find_spec(self, name, path=None, target=None):
                if name in NODE_LIBRARIES:
                    seen[name] = tarnwick_modules()
        sys.meta_path.insert(0, Watch())
        {statement}
        import tarnwick
        report(registered=tarnwick_modules(), seen=seen, names=own_names(tarnwick))
        """
    )
    assert result["registered"] == sorted(["tarnwick", *SUBMODULES])
    libraries = ["fastapi", "yaml", "loguru", "polyfactory"]  # in the order the node module imports them
    assert list(result["seen"].items()) == [(lib, ["tarnwick", "tarnwick.node"]) for lib in libraries]
    assert result["names"] == PACKAGE_ORDER


def test_import_prints_nothing_and_reads_only_the_page():
    process = run_in_fresh_interpreter(
        """
        opened = []
        def note(event, args):
            if event == "open" and isinstance(args[0], str):
                opened.append(args[0])
        sys.addaudithook(note)
        import tarnwick
        # Loading code and the libraries' package metadata is the import system's work.
        own = [p for p in opened if not p.endswith((".py", ".pyc", ".so", ".zip", ".txt")) and ".dist-info" not in p]
        report(own=own, page=str(tarnwick.node.Path(tarnwick.__path__[0]).resolve() / "static" / "index.html"))
        """
    )
    assert process.returncode == 0 and process.stderr == ""
    lines = process.stdout.splitlines()
    assert len(lines) == 1
    result = json.loads(lines[0])
    assert result["own"] == [result["page"]]


# ---- the package namespace ----


HOMES = {"ConfigNode": "node", "ConfigLeaf": "leaf", "UserSelect": "cli", "print_md": "cli"}


@pytest.mark.parametrize("name", NINE_NAMES)
def test_each_name_is_the_object_of_its_submodule(name):
    value = getattr(tarnwick, name)
    assert callable(value)
    assert value is getattr(sys.modules["tarnwick." + HOMES.get(name, "decorators")], name)


def test_leaf_uses_the_one_node_class():
    assert tarnwick.leaf.ConfigNode is tarnwick.node.ConfigNode is tarnwick.ConfigNode
    assert tarnwick.decorators.ConfigNode is tarnwick.ConfigNode


def test_package_has_no_docstring_no_all_and_no_utils_names():
    assert tarnwick.__doc__ is None
    assert not hasattr(tarnwick, "__all__")
    assert not hasattr(tarnwick, "ValidationResult")
    assert tarnwick.utils.ValidationResult is tarnwick.node.ValidationResult


def test_star_import_binds_the_nine_names_and_the_submodules():
    namespace = {}
    exec("from tarnwick import *", namespace)
    namespace.pop("__builtins__")
    assert set(namespace) == set(NINE_NAMES) | {"cli", "utils", "node", "leaf", "decorators"}
    assert all(value is getattr(tarnwick, name) for name, value in namespace.items())


def test_search_path_names_the_directory_beside_the_module_file():
    first = tarnwick.__path__[0]
    assert isinstance(first, str) and os.path.basename(first) == "tarnwick"
    assert first == os.path.join(os.path.dirname(tarnwick.__file__), "tarnwick")
    page = Path(first, "static", "index.html")
    assert tarnwick.node.ui_html == page.read_text(encoding="utf-8")


def test_submodules_are_registered_modules_of_the_package():
    for name in SUBMODULES:
        module = sys.modules[name]
        assert module.__name__ == name and module.__package__ == "tarnwick"
        assert module.__spec__.name == name
        assert getattr(tarnwick, name.rpartition(".")[2]) is module
        assert module.__doc__ is None and not hasattr(module, "__all__")


# ---- module bodies, in binding order ----

NODE_NAMES = [
    "json", "re", "Path", "Any", "Union", "List", "fastapi", "yaml", "logger", "BaseModel",
    "ValidationError", "model_validator", "ModelFactory", "PydanticUndefinedType", "tarnwick",
    "UserSelect", "convert_text_to_comment", "ValidationResult", "get_blank_repr_for_field",
    "YamlResponse", "ui_html", "ConfigNode",
]  # fmt: skip

UTILS_NAMES = [
    "re", "Any", "BaseModel", "Field", "JsonSchemaValue", "ValidationResult",
    "convert_text_to_comment", "remove_intent_of_text", "get_blank_repr_for_field", "YamlResponse",
]  # fmt: skip


def own_names(module):
    return [name for name in vars(module) if not name.startswith("__")]


@pytest.mark.parametrize(
    "module, names",
    [
        (tarnwick.node, NODE_NAMES),
        (tarnwick.utils, UTILS_NAMES),
        (tarnwick.leaf, ["RootModel", "ConfigNode", "ConfigLeaf"]),
    ],
    ids=["node", "utils", "leaf"],
)
def test_module_body_binds_its_names_in_order(module, names):
    assert own_names(module) == names


def test_node_module_binds_the_libraries_objects():
    import json as json_module
    import re
    import typing

    import fastapi
    import loguru
    import polyfactory.factories.pydantic_factory
    import yaml
    from pydantic import functional_validators

    node = tarnwick.node
    expected = {
        "json": json_module,
        "re": re,
        "Path": Path,
        "Any": typing.Any,
        "Union": typing.Union,
        "List": typing.List,
        "fastapi": fastapi,
        "yaml": yaml,
        "logger": loguru.logger,
        "BaseModel": pydantic.BaseModel,
        "ValidationError": pydantic.ValidationError,
        "model_validator": functional_validators.model_validator,
        "ModelFactory": polyfactory.factories.pydantic_factory.ModelFactory,
        "PydanticUndefinedType": pydantic_core.PydanticUndefinedType,
        "tarnwick": tarnwick,
        "UserSelect": tarnwick.cli.UserSelect,
    }
    assert {name: getattr(node, name) for name in expected} == expected
    for name in ("convert_text_to_comment", "ValidationResult", "get_blank_repr_for_field", "YamlResponse"):
        assert getattr(node, name) is getattr(tarnwick.utils, name)
    assert pydantic_core.ValidationError is pydantic.ValidationError
    assert tarnwick.leaf.RootModel is pydantic.RootModel


# ---- failures and other places of the module file ----


@pytest.fixture
def module_copy(tmp_path):
    """The extension module file alone in a directory of its own."""
    site = tmp_path / "site"
    site.mkdir()
    shutil.copy2(MODULE_FILE, site / MODULE_FILE.name)
    return site


def put_page(directory, text):
    static = directory / "static"
    static.mkdir(parents=True)
    (static / "index.html").write_text(text, encoding="utf-8")


FAILED_IMPORT = """
try:
    {prepare}
    import tarnwick
except BaseException as error:
    report(
        type=type(error).__module__ + "." + type(error).__qualname__,
        message=str(error),
        filename=getattr(error, "filename", None),
        registered=tarnwick_modules(),
    )
"""


def test_missing_page_fails_the_import_with_the_original_error(module_copy):
    result = report_of(FAILED_IMPORT.format(prepare="pass"), pythonpath=str(module_copy))
    assert result["type"] == "builtins.FileNotFoundError"
    assert result["filename"] == str(module_copy / "tarnwick" / "static" / "index.html")
    # cli and utils had finished their bodies; the package and the node module had not.
    assert result["registered"] == ["tarnwick.cli", "tarnwick.utils"]


def test_missing_library_fails_the_import_with_the_original_error():
    result = report_of(FAILED_IMPORT.format(prepare="sys.modules['yaml'] = None"))
    assert result["type"] == "builtins.ModuleNotFoundError"
    assert result["message"] == "import of yaml halted; None in sys.modules"
    assert result["registered"] == []


def test_later_import_after_a_failure_runs_the_entry_again(module_copy):
    result = report_of(
        f"""
        try:
            import tarnwick
        except FileNotFoundError:
            pass
        import pathlib
        page = pathlib.Path({str(module_copy)!r}, "tarnwick", "static", "index.html")
        page.parent.mkdir(parents=True)
        page.write_text("<p>now here</p>", encoding="utf-8")
        import tarnwick
        report(page=tarnwick.node.ui_html, names=[n for n in own_names(tarnwick) if n[0].isupper() or "_" in n])
        """,
        pythonpath=str(module_copy),
    )
    assert result == {"page": "<p>now here</p>", "names": NINE_NAMES}


def test_page_is_read_from_the_target_of_a_linked_package_directory(tmp_path, module_copy):
    target = tmp_path / "elsewhere" / "tarnwick"
    target.mkdir(parents=True)
    (module_copy / "tarnwick").symlink_to(target, target_is_directory=True)

    missing = report_of(FAILED_IMPORT.format(prepare="pass"), pythonpath=str(module_copy))
    assert missing["type"] == "builtins.FileNotFoundError"
    assert missing["filename"] == str(target.resolve() / "static" / "index.html")

    put_page(target, "<p>linked</p>")
    found = report_of("import tarnwick\nreport(page=tarnwick.node.ui_html)", pythonpath=str(module_copy))
    assert found["page"] == "<p>linked</p>"


def test_relative_module_path_gives_a_relative_search_path(tmp_path, module_copy):
    # A loader given a relative file name (the import system's own finders make theirs
    # absolute): the search path stays relative and the page is found from the cwd.
    put_page(module_copy / "tarnwick", "<p>relative</p>")
    result = report_of(
        f"""
        import importlib.machinery, importlib.util
        file = "site/{MODULE_FILE.name}"
        loader = importlib.machinery.ExtensionFileLoader("tarnwick", file)
        spec = importlib.machinery.ModuleSpec("tarnwick", loader, origin=file)
        spec.has_location = True
        module = importlib.util.module_from_spec(spec)
        sys.modules["tarnwick"] = module
        spec.loader.exec_module(module)
        report(path=module.__path__, page=sys.modules["tarnwick.node"].ui_html)
        """,
        cwd=str(tmp_path),
        pythonpath="",
    )
    assert result == {"path": ["site/tarnwick"], "page": "<p>relative</p>"}
