"""Class-decorator factories of tarnwick.decorators: titles, docstrings and derived classes."""

import inspect
import types
import typing
import warnings
from typing import Literal, Type, Union

import pydantic
import pytest

import tarnwick
from tarnwick import ConfigNode, add_multi_type_field, add_union_field, set_discriminator, set_doc, set_title
from tarnwick import decorators

FACTORIES = ["set_title", "set_doc", "set_discriminator", "add_multi_type_field", "add_union_field"]
DEPRECATION = (
    "`add_multi_type_field` is deprecated, use `add_union_field` instead, and it will be removed in the v0.7.x"
)


class Tcp(ConfigNode):
    port: int = 80


@set_title("  TLS \n      listener ")
class Tls(ConfigNode):
    """Serves HTTPS."""

    port: int = 443
    cert: str = "server.pem"


def node_class(name="Plain", doc=None, **fields):
    """A node class with the docstring `doc` and a field for each of `fields`, typed as its
    default value."""
    namespace = {"__annotations__": {key: type(value) for key, value in fields.items()}, **fields}
    if doc is not None:
        namespace["__doc__"] = doc
    return type(name, (ConfigNode,), namespace)


# ---- the module ----


def test_module_binds_its_names_in_order_and_the_package_rebinds_the_factories():
    names = [name for name in vars(decorators) if not name.startswith("__")]
    assert names == ["re", "Iterable", "Type", "Literal", "Union", "Optional", "Field", "create_model",
                     "ConfigNode", "remove_intent_of_text", *FACTORIES]
    assert decorators.__doc__ is None and not hasattr(decorators, "__all__")
    assert decorators.ConfigNode is tarnwick.node.ConfigNode
    assert decorators.remove_intent_of_text is tarnwick.utils.remove_intent_of_text
    assert decorators.Field is pydantic.Field and decorators.create_model is pydantic.create_model
    for name in FACTORIES:
        assert getattr(tarnwick, name) is getattr(decorators, name)
        assert isinstance(getattr(decorators, name), types.FunctionType)


FIELD_SIGNATURE = (
    "(field_name: str, types: Iterable[Type[tarnwick.node.ConfigNode]], "
    "discriminator: Optional[str] = None, field_title='', field_doc='')"
)


@pytest.mark.parametrize(
    "name, signature, doc",
    [
        ("set_title", "(title: str)", "\n    Set title for a model\n\n    :param title: The title\n    "),
        ("set_doc", "(doc: str)", "\n    Set docstring for a model\n\n    :param doc: The docstring\n    "),
        ("set_discriminator", "(discriminator: str)",
         "\n    Set discriminator for a model\n\n    :param discriminator: The discriminator field name\n    "),
        ("add_multi_type_field", FIELD_SIGNATURE, "deprecated, use `add_union_field` instead"),
        ("add_union_field", FIELD_SIGNATURE,
         "\n    Add a field with multiple types to a model\n\n"
         "    :param field_name: The field name\n    :param types: The types to be added\n"
         "    :param discriminator: The discriminator field name\n    :param field_title: The field title\n"
         "    :param field_doc: The field doc\n    "),
    ],
)
def test_factory_signature_and_docstring(name, signature, doc):
    factory = getattr(decorators, name)
    assert (factory.__name__, factory.__qualname__, factory.__module__) == (name, name, "tarnwick.decorators")
    assert str(inspect.signature(factory)) == signature
    assert "return" not in factory.__annotations__
    assert factory.__doc__ == doc


@pytest.mark.parametrize(
    "make, qualname",
    [
        (lambda: set_title("t"), "set_title.<locals>.decorator"),
        (lambda: set_doc("d"), "set_doc.<locals>.decorator"),
        (lambda: set_discriminator("kind"), "set_discriminator.<locals>.decorator"),
        (lambda: add_union_field("f", [Tcp]), "add_union_field.<locals>.decorator"),
    ],
)
def test_each_factory_call_makes_a_new_local_decorator(make, qualname):
    first, second = make(), make()
    assert first is not second
    assert isinstance(first, types.FunctionType)
    assert (first.__name__, first.__qualname__, first.__module__) == ("decorator", qualname, "tarnwick.decorators")
    assert str(inspect.signature(first)) == "(cls: Type[tarnwick.node.ConfigNode]) -> Type[tarnwick.node.ConfigNode]"
    assert first.__doc__ is None and first.__defaults__ is None


def test_decorator_annotations_use_the_module_names_at_the_factory_call(monkeypatch):
    class Special(ConfigNode):
        pass

    before = set_title("t")
    monkeypatch.setattr(decorators, "ConfigNode", Special)
    after = set_doc("d")
    assert before.__annotations__ == {"cls": Type[ConfigNode], "return": Type[ConfigNode]}
    assert after.__annotations__ == {"cls": Type[Special], "return": Type[Special]}


# ---- set_title ----


@pytest.mark.parametrize(
    "given, stored",
    [
        ("  Server \n      settings\t", "Server settings"),
        ("Already normal", "Already normal"),
        ("", ""),
        (" \t\n\u00a0 ", ""),
        ("a\u2003\u2003b", "a b"),
    ],
)
def test_set_title_stores_the_normalised_title(given, stored):
    cls = set_title(given)(node_class())
    assert cls.model_config["title"] == stored
    assert cls.get_title() == stored  # an empty title stays empty, not the class name


def test_set_title_changes_the_class_in_place_and_keeps_other_settings():
    class Strict(ConfigNode):
        """Kept."""

        model_config = pydantic.ConfigDict(title="Old", extra="forbid")
        x: int = 1

    config = Strict.model_config
    assert set_title("New")(Strict) is Strict
    assert Strict.model_config is config
    assert config == {"title": "New", "extra": "forbid"}
    assert Strict.__doc__ == "Kept."
    with pytest.raises(pydantic.ValidationError):
        Strict(x=1, y=2)


def test_set_title_normalises_once_at_the_factory_call_with_the_module_re(monkeypatch):
    calls = []

    def sub(pattern, replacement, text):
        calls.append((pattern, replacement, text))
        return " shown "

    monkeypatch.setattr(decorators, "re", types.SimpleNamespace(sub=sub))
    decorator = set_title("given")
    first, second = decorator(node_class("First")), decorator(node_class("Second"))
    assert calls == [(r"\s+", " ", "given")]
    assert first.get_title() == second.get_title() == "shown"


@pytest.mark.parametrize(
    "apply, error",
    [
        (lambda: set_title(3), TypeError),  # re.sub at the factory call
        (lambda: set_title("t")(object), AttributeError),  # no model_config
        (lambda: set_title("t")(type("Frozen", (), {"model_config": types.MappingProxyType({})})), TypeError),
    ],
)
def test_set_title_bad_input_fails_with_the_interpreters_error(apply, error):
    with pytest.raises(error):
        apply()


# ---- set_doc ----


@pytest.mark.parametrize(
    "given, docstring",
    [
        ("", ""),
        ("  \n\t\n   ", ""),
        ("\n   Only line.   \n\n", "Only line."),
        ("\n        First.\n\n          indented\n        Last.\n        ", "First.\n  indented\nLast."),
    ],
)
def test_set_doc_sets_the_deindented_docstring(given, docstring):
    cls = node_class(doc="old")
    assert set_doc(given)(cls) is cls
    assert cls.__doc__ == docstring
    assert cls.get_doc() == docstring
    assert "title" not in cls.model_config


def test_set_doc_deindents_at_every_application_with_the_module_function(monkeypatch):
    decorator = set_doc("  text")
    seen = []
    monkeypatch.setattr(decorators, "remove_intent_of_text", lambda text: seen.append(text) or f"<{len(seen)}>")
    first, second = decorator(node_class("First")), decorator(node_class("Second"))
    assert seen == ["  text", "  text"]
    assert (first.__doc__, second.__doc__) == ("<1>", "<2>")


def test_set_doc_accepts_anything_at_the_factory_and_fails_before_touching_the_class():
    cls = node_class(doc="unchanged")
    decorator = set_doc(42)
    with pytest.raises(AttributeError):
        decorator(cls)
    assert cls.__doc__ == "unchanged"


@pytest.mark.parametrize("outer, inner", [(set_title, set_doc), (set_doc, set_title)])
def test_stacked_title_and_docstring_both_apply_to_the_declared_class(outer, inner):
    values = {set_title: "Stacked  title", set_doc: "\n    Stacked doc.\n    "}

    @outer(values[outer])
    @inner(values[inner])
    class Stacked(ConfigNode):
        x: int = 1

    assert Stacked.__name__ == "Stacked" and Stacked.__bases__ == (ConfigNode,)
    assert Stacked.get_comment() == "Stacked title\nStacked doc."


# ---- set_discriminator ----


def test_discriminated_member_class_adds_a_read_only_literal_of_its_name():
    member = set_discriminator("kind")(Tls)
    assert member.__name__ == "TlsWithDiscriminator" and member.__bases__ == (Tls,)
    field = member.model_fields["kind"]
    assert field.annotation == Literal["Tls"] and field.default == "Tls"
    assert (field.title, field.description) == ("TLS listener", "Serves HTTPS.")
    assert member.model_json_schema()["properties"]["kind"]["readOnly"] is True
    assert member().kind == "Tls" and member(kind="Tls").port == 443
    with pytest.raises(pydantic.ValidationError):
        member(kind="Tcp")
    # The member keeps no docstring of its own; the class it derives from is untouched.
    assert member.__doc__ is None and member.get_doc() == ""
    assert "kind" not in Tls.model_fields and Tls.__doc__ == "Serves HTTPS."


def test_discriminator_field_of_an_untitled_undocumented_class():
    field = set_discriminator("kind")(Tcp).model_fields["kind"]
    assert (field.title, field.description) == ("Tcp", "")


@pytest.mark.parametrize(
    "discriminator, error, text",
    [
        ("__base__", TypeError, "got multiple values for keyword argument '__base__'"),
        (7, TypeError, "keywords must be strings"),
    ],
)
def test_set_discriminator_bad_field_name(discriminator, error, text):
    with pytest.raises(error, match=text):
        set_discriminator(discriminator)(Tcp)


def test_set_discriminator_on_a_class_without_get_title():
    with pytest.raises(AttributeError, match="get_title"):
        set_discriminator("kind")(pydantic.BaseModel)


# ---- add_union_field ----


@pytest.fixture
def server_class():
    """The class add_union_field makes of a declared Server class: a required, discriminated
    `listener` field of Tcp or Tls beside the declared `name`."""

    @add_union_field("listener", [Tcp, Tls], discriminator="kind", field_title="Listener", field_doc="How to listen")
    class Server(ConfigNode):
        """Server settings."""

        name: str = "web"

    return Server


def test_union_field_class_replaces_the_declared_class(server_class):
    declared = server_class.__bases__[0]
    assert server_class.__name__ == declared.__name__ == "Server"
    assert issubclass(server_class, declared) and declared.__bases__ == (ConfigNode,)
    assert list(declared.model_fields) == ["name"]
    assert list(server_class.model_fields) == ["name", "listener"]
    field = server_class.model_fields["listener"]
    assert typing.get_origin(field.annotation) is Union
    assert (field.title, field.description, field.discriminator) == ("Listener", "How to listen", "kind")
    assert field.is_required()
    assert server_class.model_json_schema()["properties"]["listener"]["readOnly"] is False


def test_union_field_class_keeps_the_docstring_of_the_declared_class(server_class):
    assert server_class.__doc__ == "Server settings."
    assert server_class.get_doc() == "Server settings."
    assert server_class.model_json_schema()["description"] == "Server settings."


def test_discriminated_members_are_new_titled_subclasses(server_class):
    tcp_member, tls_member = typing.get_args(server_class.model_fields["listener"].annotation)
    assert (tcp_member.__name__, tcp_member.__bases__) == ("TcpWithDiscriminator", (Tcp,))
    assert (tls_member.__name__, tls_member.__bases__) == ("TlsWithDiscriminator", (Tls,))
    assert (tcp_member.get_title(), tls_member.get_title()) == ("Tcp", "TLS listener")
    assert tcp_member.get_doc() == tls_member.get_doc() == ""
    # The classes named in `types` are never changed.
    assert "title" not in Tcp.model_config and Tls.model_config["title"] == "TLS listener"


def test_discriminated_union_validates_by_the_discriminator(server_class):
    server = server_class(listener={"kind": "Tls", "port": 8443})
    assert isinstance(server.listener, Tls) and server.listener.port == 8443
    assert isinstance(server_class(listener={"kind": "Tcp"}).listener, Tcp)
    with pytest.raises(pydantic.ValidationError) as missing:
        server_class()
    assert [(error["type"], error["loc"]) for error in missing.value.errors()] == [("missing", ("listener",))]
    with pytest.raises(pydantic.ValidationError) as unknown:
        server_class(listener={"kind": "Udp"})
    assert unknown.value.errors()[0]["type"] == "union_tag_invalid"


def test_each_application_derives_distinct_classes():
    decorator = add_union_field("listener", [Tcp, Tls], "kind")
    first, second = decorator(node_class("Server")), decorator(node_class("Server"))
    assert first is not second and first.__name__ == second.__name__ == "Server"
    first_members = typing.get_args(first.model_fields["listener"].annotation)
    second_members = typing.get_args(second.model_fields["listener"].annotation)
    assert not set(first_members) & set(second_members)


@pytest.mark.parametrize(
    "members, discriminator, annotation",
    [
        ([Tcp, Tls], None, Union[Tcp, Tls]),
        ([Tcp], None, Tcp),  # a single member is a plain field of that class
        ([Tcp, Tcp], None, Tcp),  # repeated members collapse
    ],
)
def test_union_without_discriminator_uses_the_classes_themselves(members, discriminator, annotation):
    field = add_union_field("item", members, discriminator)(node_class()).model_fields["item"]
    assert field.annotation == annotation and field.discriminator is None


def test_single_discriminated_member_is_a_plain_field_of_its_member_class():
    member = add_union_field("item", [Tls], "kind")(node_class()).model_fields["item"].annotation
    assert member.__name__ == "TlsWithDiscriminator" and member.__bases__ == (Tls,)


def test_union_members_are_made_through_the_module_factories(monkeypatch):
    titles = []
    original = decorators.set_title
    monkeypatch.setattr(decorators, "set_title", lambda title: titles.append(title) or original(title.upper()))
    field = add_union_field("item", [Tcp, Tls], "kind")(node_class()).model_fields["item"]
    assert titles == ["Tcp", "TLS listener"]
    assert [member.get_title() for member in typing.get_args(field.annotation)] == ["TCP", "TLS LISTENER"]


@pytest.mark.parametrize(
    "apply, error, text",
    [
        (lambda: add_union_field("__base__", [Tcp])(node_class()), TypeError, "multiple values for keyword"),
        (lambda: add_union_field(None, [Tcp])(node_class()), TypeError, "keywords must be strings"),
        (lambda: add_union_field("item", [])(node_class()), TypeError, "Union of no types"),
        (lambda: add_union_field("item", [Tcp, int], "kind")(node_class()), AttributeError, "get_title"),
        (lambda: add_union_field("item", [Tcp], "__base__")(node_class()), TypeError, "multiple values for keyword"),
    ],
)
def test_union_field_bad_input_fails_with_the_interpreters_error(apply, error, text):
    with pytest.raises(error, match=text):
        apply()


def test_one_shot_iterator_serves_one_application():
    decorator = add_union_field("item", iter([Tcp, Tls]), "kind")
    assert "item" in decorator(node_class()).model_fields
    with pytest.raises(TypeError, match="Union of no types"):
        decorator(node_class())


@pytest.mark.parametrize(
    "members, discriminator, error, text",
    [
        # The empty text counts as no discriminator for the members but still reaches the field.
        ([Tcp, Tls], "", pydantic.PydanticUserError, "needs a discriminator field for key ''"),
        ([Tcp, Tcp], "kind", TypeError, "mapped to multiple choices"),
    ],
)
def test_inputs_the_validation_library_refuses(members, discriminator, error, text):
    with pytest.raises(error, match=text):
        add_union_field("item", members, discriminator)(node_class())


# ---- add_multi_type_field ----


def test_add_multi_type_field_warns_once_per_call_and_behaves_like_add_union_field():
    with pytest.warns(DeprecationWarning) as record:
        decorator = add_multi_type_field("listener", [Tcp, Tls], "kind", "Listener", "How to listen")
    assert [str(warning.message) for warning in record] == [DEPRECATION]
    assert decorator.__qualname__ == "add_union_field.<locals>.decorator"
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        server = decorator(node_class("Server", doc="Doc."))  # applying it warns no more
    field = server.model_fields["listener"]
    assert (field.title, field.description, field.discriminator) == ("Listener", "How to listen", "kind")
    assert server.__doc__ == "Doc."


def test_add_multi_type_field_delegates_by_keyword_to_the_module_name(monkeypatch):
    calls = []
    monkeypatch.setattr(decorators, "add_union_field", lambda *args, **kwargs: calls.append((args, kwargs)) or "dec")
    with pytest.warns(DeprecationWarning):
        assert add_multi_type_field("f", [Tcp]) == "dec"
    assert calls == [((), {"field_name": "f", "types": [Tcp], "discriminator": None, "field_title": "",
                           "field_doc": ""})]
    assert list(calls[0][1]) == ["field_name", "types", "discriminator", "field_title", "field_doc"]


def test_add_multi_type_field_under_warnings_as_errors_returns_nothing(monkeypatch):
    monkeypatch.setattr(decorators, "add_union_field", lambda **kwargs: pytest.fail("must not delegate"))
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(DeprecationWarning, match="is deprecated, use `add_union_field` instead"):
            add_multi_type_field("f", [Tcp])


# ---- end to end: a discriminated union in a YAML file ----

SERVER_YAML = """\
name: api
listener:
  kind: Tls
  port: 8443
  cert: api.pem
"""


def test_discriminated_union_loads_from_yaml_and_dumps_with_member_comment(server_class, write_file):
    path = write_file(SERVER_YAML, "server.yaml")
    server = server_class.model_validate_yaml(path)
    assert isinstance(server, server_class) and isinstance(server.listener, Tls)
    assert (server.name, server.listener.port, server.listener.cert) == ("api", 8443, "api.pem")

    assert server.model_dump_yaml(comment=True) == (
        "# Server settings.\n"
        "\n"
        "name: api\n"
        "\n"
        "listener:\n"
        "\n"
        "  port: 8443\n"
        "\n"
        "  cert: api.pem\n"
        "\n"
        "  # TLS listener\n"
        "  kind: Tls"
    )

    write_file(SERVER_YAML.replace("kind: Tls", "kind: Udp"), "server.yaml")
    with pytest.raises(pydantic.ValidationError):
        server_class.model_validate_yaml(path)
