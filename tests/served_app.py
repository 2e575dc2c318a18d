"""Web applications serving node classes through their routers, and a uvicorn server for
one on 127.0.0.1 in a thread: shared by the TestClient, the real-server and the browser
tests."""

import contextlib
import socket
import threading
from typing import List, Literal, Optional

import fastapi
import uvicorn
from pydantic import Field

from tarnwick import ConfigNode, add_union_field, set_title


# A valid body for UploadService, used by the server and browser tests.
UPLOAD = {
    "name": "photos",
    "max_size": 25,
    "log_level": "WARNING",
    "tags": ["public"],
    "listener": {"host": "0.0.0.0", "port": 9000},
    "store": {"kind": "BucketStore", "bucket": "photos", "region": "eu-west-1"},
}


@set_title("Listener")
class Listener(ConfigNode):
    """Where requests arrive."""

    host: str = Field("127.0.0.1", description="Address to listen on.")
    port: int = Field(8080, description="TCP port, 1 to 65535.")

    def verify_constraints(self):
        if not 1 <= self.port <= 65535:
            raise ValueError(f"port must be between 1 and 65535, not {self.port}")


@set_title("Local disk")
class DiskStore(ConfigNode):
    """Files under one directory."""

    root: str = "data"


@set_title("Object store")
class BucketStore(ConfigNode):
    """A bucket of an object store."""

    bucket: str = "uploads"
    region: Optional[str] = None


@add_union_field("store", [DiskStore, BucketStore], discriminator="kind", field_title="Store", field_doc="Where uploads go.")
@set_title("Upload service")
class UploadService(ConfigNode):
    """Settings of the upload service."""

    name: str = Field("uploads", description="Shown in the log.")
    max_size: int = Field(10, description="Largest upload, in megabytes.")
    log_level: Literal["DEBUG", "INFO", "WARNING"] = "INFO"
    tags: List[str] = []
    listener: Listener

    def edit_data_dict(self, data_dict):
        data_dict["service"] = self.name


class Sneaky(ConfigNode):
    """<img src=x onerror="window.injected = 'docstring'"> a <b>docstring</b> with markup"""

    model_config = {"title": "<script>window.injected = 'title'</script>"}

    label: str = Field("<i>x</i>", description="<img src=y onerror=\"window.injected = 'description'\">")
    count: int = 1


OWN_PAGE = "<!DOCTYPE html><title>own</title><p>The second router's own page</p>"


def router_app(node_class, prefix="", html=""):
    """An application that serves the router of `node_class` alone."""
    app = fastapi.FastAPI()
    app.include_router(node_class.get_api_router(prefix, html))
    return app


def make_app():
    """An application of three routers: UploadService's under /uploads/ with the built-in
    page, Listener's at the root with a page of its own, and Sneaky's under /sneaky."""
    app = fastapi.FastAPI()
    app.include_router(UploadService.get_api_router("/uploads/"))
    app.include_router(Listener.get_api_router(html=OWN_PAGE))
    app.include_router(Sneaky.get_api_router("/sneaky"))
    return app


@contextlib.contextmanager
def running_server(app):
    """Serves `app` on a free loopback port while the block runs; yields the base URL."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind(("127.0.0.1", 0))
    port = sock.getsockname()[1]
    server = uvicorn.Server(uvicorn.Config(app, log_level="warning", lifespan="off"))
    thread = threading.Thread(target=server.run, kwargs={"sockets": [sock]}, daemon=True)
    thread.start()
    try:
        while not server.started:
            if not thread.is_alive():
                raise RuntimeError("the server stopped before it started")
            thread.join(0.01)
        yield f"http://127.0.0.1:{port}"
    finally:
        server.should_exit = True
        thread.join()
        sock.close()
