"""Fixtures that several test files use: warnings logged through loguru, a TestClient on
the router of a node class, a file written for the test, and the web application of
served_app.py on a real server.  Plain helpers that test files import are in
support.py."""

import pytest
from fastapi.testclient import TestClient
from loguru import logger

from served_app import make_app, router_app, running_server


class LogRecords(list):
    """loguru's records, in the order they were logged."""

    @property
    def messages(self):
        """The message of each record."""
        return [record["message"] for record in self]


@pytest.fixture
def warning_records():
    """The records of everything logged at WARNING or above while the test runs;
    `.messages` lists their messages."""
    records = LogRecords()
    sink = logger.add(lambda message: records.append(message.record), level="WARNING", format="{message}")
    yield records
    logger.remove(sink)


@pytest.fixture(scope="session")
def client_for():
    """Makes a TestClient on an application that serves the router of a node class
    alone: `client_for(node_class, prefix="", html="", raise_server_exceptions=True)`,
    the first three as `get_api_router` takes them.  An error inside an endpoint is
    raised in the test, with its traceback, unless `raise_server_exceptions` is false
    (then the client gets the 500 answer).  Entering the client (`with`) keeps one event
    loop for all its requests."""

    def client_for(node_class, prefix="", html="", raise_server_exceptions=True):
        return TestClient(router_app(node_class, prefix, html), raise_server_exceptions=raise_server_exceptions)

    return client_for


@pytest.fixture
def write_file(tmp_path):
    """Writes `write_file(content, name="config.yaml")` into the test's own directory, a
    text as UTF-8 and bytes as they are, and returns the file's path.  The same name
    again writes over the file."""

    def write_file(content, name="config.yaml"):
        path = tmp_path / name
        if isinstance(content, bytes):
            path.write_bytes(content)
        else:
            path.write_text(content, encoding="utf-8")
        return path

    return write_file


@pytest.fixture(scope="module")
def served_app_url():
    """The base URL of served_app's application (`make_app`) on a real uvicorn server on
    127.0.0.1, serving while the tests of one module run."""
    with running_server(make_app()) as url:
        yield url
