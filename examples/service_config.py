"""Configuration model of a small web service: what examples/demo.py loads and serves."""

from typing import List, Literal, Optional

from pydantic import Field

from tarnwick import ConfigNode, add_union_field, set_title


@set_title("HTTP server")
class Server(ConfigNode):
    """Where the service listens for requests."""

    host: str = Field("127.0.0.1", description="Address to listen on.")
    port: int = Field(8080, description="TCP port, 1 to 65535.")
    workers: int = Field(2, description="Number of worker processes.")

    def verify_constraints(self):
        if not 1 <= self.port <= 65535:
            raise ValueError(f"port must be between 1 and 65535, not {self.port}")
        if self.workers < 1:
            raise ValueError("at least one worker is needed")


@set_title("SQLite file")
class SqliteStorage(ConfigNode):
    """Keeps the data in one file on the local disk."""

    path: str = Field("data/service.db", description="Database file, relative to the working directory.")


@set_title("PostgreSQL server")
class PostgresStorage(ConfigNode):
    """Keeps the data on a PostgreSQL server."""

    host: str = "localhost"
    port: int = 5432
    database: str = "service"
    user: str = "service"
    pool_size: int = Field(5, description="Connections kept open.")

    def verify_constraints(self):
        if self.pool_size < 1:
            raise ValueError("pool_size must be at least 1")


@set_title("Logging")
class Logging(ConfigNode):
    """How much the service writes to its log, and where."""

    level: Literal["DEBUG", "INFO", "WARNING", "ERROR"] = "INFO"
    file: Optional[str] = Field(None, description="Log file; standard error when not set.")


@add_union_field(
    "storage",
    [SqliteStorage, PostgresStorage],
    discriminator="kind",
    field_title="Storage",
    field_doc="Where the service keeps its data.",
)
@set_title("Demo service")
class ServiceConfig(ConfigNode):
    """Settings of the demo service. Restart the service to apply a change."""

    name: str = Field("demo", description="Name shown in the log and on the status page.")
    debug: bool = False
    admins: List[str] = Field(default_factory=list, description="E-mail addresses that get error reports.")
    server: Server
    logging: Logging

    def verify_constraints(self):
        # A rule across two nodes lives in their nearest common parent.
        if self.debug and self.server.workers > 1:
            raise ValueError("debug mode runs with a single worker")

    def edit_data_dict(self, data_dict):
        data_dict["service"] = self.name
        data_dict["url"] = f"http://{self.server.host}:{self.server.port}/"
