"""Mistakes that tarnwick's types must catch, for test_typing.py to hand to the type
checkers; never imported by the tests.  A line marked with a trailing "error" comment
must get an error from mypy --strict and from basedpyright, a line marked "deprecated"
their deprecation report, and every other line neither: the correct uses beside the
mistakes show that the types accept what the library accepts."""

from pathlib import Path

from fastapi import APIRouter

from tarnwick import (
    ConfigLeaf,
    ConfigNode,
    UserSelect,
    add_union_field,
    decorators,
    print_md,
    set_discriminator,
    set_doc,
    set_title,
)
from tarnwick.utils import ValidationResult, YamlResponse, remove_intent_of_text


class Database(ConfigNode):
    url: str = "sqlite:///app.db"
    pool_size: int = 5


class Cache(ConfigNode):
    size: int = 100


class Port(ConfigLeaf[int]):
    pass


@set_doc("A node with a title.")
@set_title("Titled")
class Titled(ConfigNode):
    level: int = 0


@set_discriminator("kind")
class Member(ConfigNode):
    weight: float = 1.0


@add_union_field("backend", [Database, Cache], discriminator="kind", field_title="Backend")
class WithUnion(ConfigNode):
    name: str = ""


def keep(*values: object) -> None:
    """Uses its arguments, so that no checker calls the correct lines unused."""


def construction() -> None:
    keep(Database(url="postgres://db", pool_size=3), Port(8080), Port(root=443))
    keep(Titled(level=2), Member(weight=0.5), WithUnion(name="cache"))
    keep(ValidationResult(result=True), YamlResponse(data={}, yaml=""))
    keep(UserSelect(["a", "b"], title="Pick one", desc="**bold**", required=False))
    keep(Database(url=1))  # error
    keep(Database(pool_sise=3))  # error
    keep(Port("8080"))  # error
    keep(Titled(level="high"))  # error
    keep(Member(weight="heavy"))  # error
    keep(WithUnion(name=3))  # error
    keep(ValidationResult(result=True, detail="none"))  # error
    keep(YamlResponse(data={}, yaml=1))  # error
    keep(UserSelect("ab"))  # error


def results(db: Database) -> None:
    text: str = db.model_dump_yaml(comment=True, indent=4, include=["url"], by_alias=True)
    mock_text: str = Database.model_dump_mock_yaml(comment=False)
    count: int = db.model_dump_yaml()  # error
    keep(db.model_dump_yaml(comments=True))  # error
    keep(db.model_dump_yaml(True))  # error
    keep(db.model_dump_yaml(include="url"))  # error
    keep(text, mock_text, count)

    loaded: Database = Database.model_validate_yaml(Path("db.yaml"), encoding="utf-8")
    wrong: Cache = Database.model_validate_yaml("db.yaml")  # error
    keep(Database.model_validate_yaml("db.yaml", encoding=8))  # error
    keep(loaded, wrong)

    mocks: list[Database] = [Database.mock(), Database.mock_with_default(), Database.mock_with_blank()]
    other: Cache = Database.mock_with_default()  # error
    keep(Cache.mock_cli().pool_size)  # error
    keep(mocks, other)

    result: ValidationResult = Database.get_validate_result({"url": "x"})
    passed: bool = result.result
    keep(Database.get_validate_result(["url"]))  # error
    keep(Database.get_validate_result("url: x"))  # error
    keep(passed)

    data: dict[str, object] = db.get_data_dict({})
    listed: list[str] = db.get_data_dict()  # error
    keep(db.get_data_dict(["x"]))  # error
    keep(data, listed)

    router: APIRouter = Database.get_api_router("/db", html="<p>db</p>")
    path: str = Database.get_api_router()  # error
    keep(router, path)

    root: int = Port(80).root
    name: str = Port(80).root  # error
    title: str = db.title + db.doc + Database.get_comment()
    level: int = db.title  # error
    keep(root, name, title, level)

    index: int = UserSelect(["a"]).single_select()
    indexes: str = UserSelect(["a"]).multiple_select()  # error
    keep(index, indexes, remove_intent_of_text("  text"))
    print_md("**done**")


def decorating() -> None:
    keep(set_title("Cache")(Cache), set_doc("Keeps entries.")(Cache))
    keep(set_title(3))  # error
    keep(set_title("int")(int))  # error
    keep(add_union_field("backend", [int]))  # error
    keep(decorators.add_multi_type_field("backend", [Database, Cache]))  # deprecated
