"""Concurrent load on a node class's router, served by uvicorn on 127.0.0.1.

A server process serves one router; this process drives it with many concurrent
keep-alive clients for a bounded time and a bounded number of requests, mixing every
route, and checks every answer: bodies carry values unique to the request (a name, a
port) that must come back in the YAML text, the dump, the data dictionary or the
validation errors of that same answer, so answers mixed up between concurrent requests
are caught.  Reports requests per second, latency percentiles per route and overall,
every answer that was not 2xx with its cause, and every wrong answer.  Exits non-zero if
any answer was wrong, unexpected, or missing.

    python3 bench/load.py [--clients 200] [--duration 30] [--max-requests 2000000]

Only the loopback address is ever used.
"""

import argparse
import asyncio
import collections
import json
import os
import random
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
from typing import List, Literal, Optional
from urllib.parse import urlencode

HOST = "127.0.0.1"
PREFIX = "/svc"
REQUEST_TIMEOUT = 30.0  # seconds one answer may take before it counts as lost


# ---- the served model (built in both processes) ----


def make_model():
    from pydantic import Field

    from tarnwick import ConfigNode, add_union_field, set_title

    @set_title("Listener")
    class Listener(ConfigNode):
        """Where requests arrive."""

        host: str = "127.0.0.1"
        port: int = Field(8080, description="TCP port")

        def verify_constraints(self):
            if not 1 <= self.port <= 65535:
                raise ValueError(f"port {self.port} is out of range")

    @set_title("Disk")
    class Disk(ConfigNode):
        """Files in a directory."""

        root: str = "data"

    @set_title("Bucket")
    class Bucket(ConfigNode):
        """An object store bucket."""

        bucket: str = "uploads"
        region: Optional[str] = None

    @add_union_field("store", [Disk, Bucket], discriminator="kind", field_title="Store")
    @set_title("Load service")
    class Service(ConfigNode):
        """Settings of the service under load."""

        name: str = "svc"
        level: Literal["DEBUG", "INFO"] = "INFO"
        tags: List[str] = []
        listener: Listener

        def edit_data_dict(self, data_dict):
            data_dict.setdefault("names", []).append(self.name)

    return Service


# ---- the server process ----


def serve():
    import fastapi
    import uvicorn

    service = make_model()
    app = fastapi.FastAPI()
    app.include_router(service.get_api_router(PREFIX + "/"))
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind((HOST, 0))
    sock.listen(4096)  # connections made before uvicorn runs wait in the backlog
    print(sock.getsockname()[1], flush=True)
    config = uvicorn.Config(app, log_level="warning", access_log=False, backlog=4096, timeout_keep_alive=60)
    uvicorn.Server(config).run(sockets=[sock])


# ---- a minimal HTTP/1.1 keep-alive client ----


class Connection:
    def __init__(self, port):
        self.port = port
        self.reader = self.writer = None

    async def request(self, method, target, body=None):
        if self.writer is None:
            self.reader, self.writer = await asyncio.open_connection(HOST, self.port)
        payload = b"" if body is None else json.dumps(body).encode()
        head = f"{method} {target} HTTP/1.1\r\nHost: {HOST}\r\nContent-Length: {len(payload)}\r\n"
        if body is not None:
            head += "Content-Type: application/json\r\n"
        self.writer.write(head.encode() + b"\r\n" + payload)
        try:
            status_line = await self.reader.readline()
            if not status_line:
                raise ConnectionError("connection closed by the server")
            status = int(status_line.split()[1])
            headers = {}
            while (line := await self.reader.readline()) not in (b"\r\n", b""):
                name, _, value = line.decode("latin-1").partition(":")
                headers[name.strip().lower()] = value.strip()
            content = await self.reader.readexactly(int(headers.get("content-length", "0")))
        except BaseException:
            self.close()
            raise
        if headers.get("connection", "").lower() == "close":
            self.close()
        return status, content

    def close(self):
        if self.writer is not None:
            self.writer.close()
        self.reader = self.writer = None


# ---- the mix of requests, each with the check of its answer ----


class Wrong(Exception):
    """The answer does not match the request."""


def body_for(client, seq):
    """A valid body whose name and port are unique to this request."""
    unique = f"c{client}-r{seq}"
    store = {"kind": "Disk", "root": f"/srv/{unique}"} if seq % 2 else {"kind": "Bucket", "bucket": unique}
    return unique, {
        "name": unique,
        "level": "DEBUG" if seq % 3 else "INFO",
        "tags": [unique, "t"],
        "listener": {"host": "127.0.0.1", "port": 1 + (client * 7919 + seq) % 65535},
        "store": store,
    }


def check(condition, what):
    if not condition:
        raise Wrong(what)


def make_requests(service, page):
    import yaml

    def schema(client, seq):
        by_alias = seq % 2 == 0
        def verify(answer):
            check(answer.get("title") == "Load service", "schema of another class")
            check(list(answer["properties"]) == ["name", "level", "tags", "listener", "store"], "schema fields")
        return "GET", f"{PREFIX}/schema/?by_alias={str(by_alias).lower()}", None, verify

    def mock(client, seq):
        default = seq % 2 == 0
        def verify(answer):
            instance = service.model_validate(answer)
            if default:
                check(instance.name == "svc" and instance.listener.port == 8080, "mock_with_default lost a default")
        return "GET", f"{PREFIX}/mock/?default={str(default).lower()}", None, verify

    def mock_yaml(client, seq):
        def verify(answer):
            service.model_validate(answer["data"])
            check(yaml.safe_load(answer["yaml"]) == answer["data"], "yaml text and data differ")
        return "GET", f"{PREFIX}/yaml/?default={str(seq % 2 == 0).lower()}", None, verify

    def json_to_yaml(client, seq):
        unique, body = body_for(client, seq)
        comment, indent = seq % 2 == 0, 2 + 2 * (seq % 2)
        expected = service.model_validate(body).model_dump()
        def verify(answer):
            check(answer["data"] == expected, "dump of another body")
            check(yaml.safe_load(answer["yaml"]) == expected, "yaml of another body")
            check(("# Settings of the service under load." in answer["yaml"]) == comment, "comments not as asked")
        query = urlencode({"comment": str(comment).lower(), "indent": indent})
        return "POST", f"{PREFIX}/yaml/?{query}", body, verify

    def validate_valid(client, seq):
        unique, body = body_for(client, seq)
        def verify(answer):
            check(answer == {"result": True, "detail": []}, "valid body reported invalid")
        return "POST", f"{PREFIX}/validate/", body, verify

    def validate_invalid(client, seq):
        unique, body = body_for(client, seq)
        port = 70000 + client * 100000 + seq  # out of range, unique to the request
        body["listener"]["port"] = port
        def verify(answer):
            check(answer["result"] is False, "invalid body reported valid")
            messages = " ".join(record["msg"] for record in answer["detail"])
            check(f"port {port} is out of range" in messages, "errors of another body")
        return "POST", f"{PREFIX}/validate/", body, verify

    def get_data_dict(client, seq):
        def verify(answer):
            check(isinstance(answer.get("names"), list) and len(answer["names"]) == 1, "data dictionary shape")
        return "GET", f"{PREFIX}/data-dict/", None, verify

    def post_data_dict(client, seq):
        unique, body = body_for(client, seq)
        def verify(answer):
            check(answer == {"names": [unique]}, "data dictionary of another body")
        return "POST", f"{PREFIX}/data-dict/", body, verify

    def page_request(client, seq):
        def verify(content):
            check(content == page, "page text differs")
        return "GET", f"{PREFIX}/", None, verify

    def rejected_body(client, seq):
        unique, body = body_for(client, seq)
        body["listener"]["port"] = "not a port"
        def verify(answer):
            check(any(record["loc"][-1] == "port" for record in answer["detail"]), "422 for another reason")
        return "POST", f"{PREFIX}/yaml/", body, verify

    def rejected_query(client, seq):
        def verify(answer):
            check(answer["detail"][0]["loc"] == ["query", "default"], "422 for another reason")
        return "GET", f"{PREFIX}/mock/?default=maybe", None, verify

    # (name, weight, expected status, make the request and its check)
    return [
        ("GET /schema/", 1, 200, schema),
        ("GET /mock/", 2, 200, mock),
        ("GET /yaml/", 2, 200, mock_yaml),
        ("POST /yaml/", 4, 200, json_to_yaml),
        ("POST /validate/ valid", 2, 200, validate_valid),
        ("POST /validate/ invalid", 2, 200, validate_invalid),
        ("GET /data-dict/", 1, 200, get_data_dict),
        ("POST /data-dict/", 3, 200, post_data_dict),
        ("GET /", 1, 200, page_request),
        ("POST /yaml/ rejected body", 1, 422, rejected_body),
        ("GET /mock/ rejected query", 1, 422, rejected_query),
    ]


# ---- the load ----


class Tally:
    def __init__(self):
        self.latencies = collections.defaultdict(list)
        self.unexpected = collections.Counter()  # (route, status, cause) -> count
        self.wrong = collections.Counter()  # (route, what) -> count
        self.lost = collections.Counter()  # (route, error) -> count
        self.requests = 0


async def client_loop(client, port, mix, weights, tally, deadline, budget):
    connection = Connection(port)
    rng = random.Random(client)
    seq = 0
    try:
        while time.monotonic() < deadline and budget[0] > 0:
            budget[0] -= 1
            name, _, expected_status, make = rng.choices(mix, weights)[0]
            method, target, body, verify = make(client, seq)
            seq += 1
            started = time.perf_counter()
            try:
                status, content = await asyncio.wait_for(connection.request(method, target, body), REQUEST_TIMEOUT)
            except (OSError, asyncio.TimeoutError, asyncio.IncompleteReadError, ValueError, IndexError) as error:
                tally.lost[name, f"{type(error).__name__}: {error}"] += 1
                continue
            tally.latencies[name].append(time.perf_counter() - started)
            tally.requests += 1
            if status != expected_status:
                cause = content.decode("utf-8", "replace")[:300]
                tally.unexpected[name, status, cause] += 1
                continue
            try:
                verify(content if name == "GET /" else json.loads(content))
            except (Wrong, KeyError, TypeError, ValueError) as error:
                tally.wrong[name, f"{type(error).__name__}: {error}"] += 1
    finally:
        connection.close()


async def drive(port, clients, duration, max_requests, mix):
    tally = Tally()
    weights = [entry[1] for entry in mix]
    budget = [max_requests]
    started = time.monotonic()
    deadline = started + duration
    await asyncio.gather(*(client_loop(c, port, mix, weights, tally, deadline, budget) for c in range(clients)))
    return tally, time.monotonic() - started


def percentile(values, fraction):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(fraction * len(ordered)))]


def report(tally, elapsed, clients, server_log):
    print(f"{clients} clients, {elapsed:.1f} s, {tally.requests} answers, {tally.requests / elapsed:.0f} requests/s")
    print(f"{'route':28} {'count':>7} {'p50 ms':>8} {'p90 ms':>8} {'p99 ms':>8} {'max ms':>8}")
    everything = []
    for name in sorted(tally.latencies):
        values = tally.latencies[name]
        everything += values
        row = [1000 * percentile(values, f) for f in (0.5, 0.9, 0.99)] + [1000 * max(values)]
        print(f"{name:28} {len(values):7d} " + " ".join(f"{v:8.1f}" for v in row))
    if everything:
        row = [1000 * percentile(everything, f) for f in (0.5, 0.9, 0.99)] + [1000 * max(everything)]
        print(f"{'all':28} {len(everything):7d} " + " ".join(f"{v:8.1f}" for v in row))
    expected_422 = sum(len(v) for k, v in tally.latencies.items() if "rejected" in k)
    print(f"non-2xx answers expected (validation answers to bad input, checked): {expected_422}")
    print(f"unexpected answers: {sum(tally.unexpected.values())}")
    for (name, status, cause), count in tally.unexpected.most_common():
        print(f"  {count} x {name}: {status} {cause}")
    print(f"wrong answers: {sum(tally.wrong.values())}")
    for (name, what), count in tally.wrong.most_common():
        print(f"  {count} x {name}: {what}")
    print(f"lost requests: {sum(tally.lost.values())}")
    for (name, what), count in tally.lost.most_common():
        print(f"  {count} x {name}: {what}")
    if server_log.strip():
        print("server log:")
        print(server_log[-4000:])
    return not (tally.unexpected or tally.wrong or tally.lost) and tally.requests > 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--clients", type=int, default=200)
    parser.add_argument("--duration", type=float, default=30.0, help="seconds of load")
    parser.add_argument("--max-requests", type=int, default=2_000_000)
    parser.add_argument("--serve", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.serve:
        return serve()

    import tarnwick.node

    service = make_model()
    page = tarnwick.node.ui_html.encode("utf-8")
    mix = make_requests(service, page)
    with tempfile.TemporaryFile("w+") as log:
        server = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--serve"], stdout=subprocess.PIPE,
                                  stderr=log, text=True)
        try:
            port = int(server.stdout.readline())
            tally, elapsed = asyncio.run(drive(port, args.clients, args.duration, args.max_requests, mix))
            alive = server.poll() is None
        finally:
            server.send_signal(signal.SIGTERM)  # uvicorn shuts down gracefully
            try:
                server.wait(30)
            except subprocess.TimeoutExpired:
                server.kill()
                server.wait()
        log.seek(0)
        ok = report(tally, elapsed, args.clients, log.read())
    if not alive:
        print("the server process died during the load")
    print("load: " + ("ok" if ok and alive else "FAILED"))
    return 0 if ok and alive else 1


if __name__ == "__main__":
    sys.exit(main())
