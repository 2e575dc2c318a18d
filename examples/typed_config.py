"""The demo service's configuration (config.yaml beside this file) written for type
checkers: tarnwick ships its typed API as stubs, and this module passes `mypy --strict`
and basedpyright with no errors.  Run it to load config.yaml and print what it found.

    python3 examples/typed_config.py
"""

from pathlib import Path
from typing import Literal, cast

from fastapi import APIRouter
from pydantic import Field
from typing_extensions import override

from tarnwick import ConfigLeaf, ConfigNode, UserSelect, add_union_field, set_doc, set_title
from tarnwick.utils import ValidationResult

HERE = Path(__file__).resolve().parent


class Port(ConfigLeaf[int]):
    """A TCP port: a node whose data is one integer, held as `root`."""

    @override
    def verify_constraints(self) -> None:
        if not 1 <= self.root <= 65535:
            raise ValueError(f"port must be between 1 and 65535, not {self.root}")


@set_title("HTTP server")
class Server(ConfigNode):
    """Where the service listens for requests."""

    host: str = Field("127.0.0.1", description="Address to listen on.")
    port: Port = Port(8080)
    workers: int = Field(2, description="Number of worker processes.")

    @override
    def verify_constraints(self) -> None:
        if self.workers < 1:
            raise ValueError("at least one worker is needed")


@set_title("SQLite file")
class SqliteStorage(ConfigNode):
    """Keeps the data in one file on the local disk."""

    path: str = "data/service.db"


@set_title("PostgreSQL server")
class PostgresStorage(ConfigNode):
    """Keeps the data on a PostgreSQL server."""

    host: str = "localhost"
    port: int = 5432
    database: str = "service"
    user: str = "service"
    pool_size: int = Field(5, description="Connections kept open.")


@set_doc(
    """
    How much the service writes to its log, and where.
    """
)
@set_title("Logging")
class Logging(ConfigNode):
    level: Literal["DEBUG", "INFO", "WARNING", "ERROR"] = "INFO"
    file: str | None = None


# add_union_field derives a class with the field `storage` added; a checker keeps seeing
# ServiceConfig (so its other fields and operations stay typed) but not the added field.
@add_union_field("storage", [SqliteStorage, PostgresStorage], discriminator="kind", field_title="Storage")
@set_title("Demo service")
class ServiceConfig(ConfigNode):
    """Settings of the demo service. Restart the service to apply a change."""

    name: str = "demo"
    debug: bool = False
    admins: list[str] = Field(default_factory=list)
    server: Server
    logging: Logging

    @override
    def verify_constraints(self) -> None:
        if self.debug and self.server.workers > 1:
            raise ValueError("debug mode runs with a single worker")

    @override
    def edit_data_dict(self, data_dict: dict[str, object]) -> None:
        data_dict["url"] = f"http://{self.server.host}:{self.server.port.root}/"


def storage_title(config: ServiceConfig) -> str:
    """The title of the storage that `config` chose (the field add_union_field added)."""
    storage = cast(object, getattr(config, "storage"))
    assert isinstance(storage, ConfigNode)
    return type(storage).get_title()


def main() -> None:
    config: ServiceConfig = ServiceConfig.model_validate_yaml(HERE / "config.yaml")
    port: int = config.server.port.root
    print(f"{config.name} listens on {config.server.host}:{port}, storage {storage_title(config)}")

    data: dict[str, object] = config.get_data_dict()
    print("data dictionary:", data)

    result: ValidationResult = ServiceConfig.get_validate_result(config.model_dump())
    print("valid:", result.result, "errors:", len(result.detail))

    text: str = config.model_dump_yaml(comment=True, indent=2)
    template: str = ServiceConfig.mock_with_blank().model_dump_yaml(comment=True)
    print(f"commented YAML: {len(text.splitlines())} lines, blank template: {len(template.splitlines())} lines")

    default_logging: Logging = Logging.mock_with_default()
    print("default log level:", default_logging.level, "title:", default_logging.title)

    router: APIRouter = ServiceConfig.get_api_router("/config/")
    print("routes:", len(router.routes))

    # With a single option the chooser answers 0 without prompting.
    choice: int = UserSelect(["sqlite"], title="Storage").single_select()
    print("chosen option:", choice)


if __name__ == "__main__":
    main()
