"""Routers served by a real uvicorn server on 127.0.0.1, reached with real HTTP requests;
and the example application's --serve mode in its own process."""

import re
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

import httpx
import pytest

import tarnwick.node
from served_app import OWN_PAGE, UPLOAD, UploadService
from support import EXAMPLES, nested, post_json_text


@pytest.fixture(scope="module")
def http(served_app_url):
    """An HTTP client of served_app's application on its real server."""
    with httpx.Client(base_url=served_app_url) as client:
        yield client


def test_each_router_serves_its_page(http):
    builtin = http.get("/uploads/")
    assert builtin.status_code == 200
    assert builtin.headers["content-type"] == "text/html; charset=utf-8"
    assert builtin.text == tarnwick.node.ui_html
    own = http.get("/")
    assert own.status_code == 200
    assert own.text == OWN_PAGE


def test_the_page_address_without_its_slash_redirects_to_it(http):
    answer = http.get("/uploads")
    assert answer.status_code == 307
    assert answer.headers["location"].endswith("/uploads/")


def test_routes_of_both_routers_answer_over_http(http):
    assert http.get("/uploads/schema/").json() == UploadService.model_json_schema(by_alias=False)
    assert http.get("/schema/").json()["title"] == "Listener"
    assert http.get("/mock/").json() == {"host": "127.0.0.1", "port": 8080}
    mocked = http.get("/uploads/mock/", params={"default": "false"}).json()
    assert UploadService.model_validate(mocked).store.kind in {"DiskStore", "BucketStore"}


def test_post_yaml_over_http_writes_comments(http):
    answer = http.post("/uploads/yaml/", json=UPLOAD)
    assert answer.status_code == 200
    body = answer.json()
    assert set(body) == {"data", "yaml"}
    assert body["data"] == UploadService.model_validate(UPLOAD).model_dump()
    lines = body["yaml"].splitlines()
    assert lines[0] == "# Settings of the upload service."
    assert "# Listener" in lines and "# Where requests arrive." in lines
    assert "  # Object store" in lines
    plain = http.post("/uploads/yaml/", params={"comment": "false", "indent": 4}, json=UPLOAD).json()["yaml"]
    assert "#" not in plain
    assert "    port: 9000" in plain.splitlines()


def test_invalid_bodies_over_http(http):
    bad = {**UPLOAD, "listener": {"host": "0.0.0.0", "port": 70000}}
    for path in ["/uploads/yaml/", "/uploads/data-dict/"]:
        answer = http.post(path, json=bad)
        assert answer.status_code == 422
        assert answer.json()["detail"][0]["loc"] == ["body", "listener"]
    checked = http.post("/uploads/validate/", json=bad)
    assert checked.status_code == 200
    result = checked.json()
    assert result["result"] is False
    assert result["detail"][0]["loc"] == ["listener"]
    assert "port must be between 1 and 65535, not 70000" in result["detail"][0]["msg"]
    assert http.post("/uploads/validate/", content=b"not json", headers={"content-type": "application/json"}).status_code == 422


def test_bodies_json_answers_could_not_carry_are_answered_and_the_server_keeps_serving(http):
    # A body nested 300 deep, whose "missing" records echo it, and a valid body holding a
    # lone surrogate, which no YAML or data-dictionary answer can carry in UTF-8.
    checked = post_json_text(http, "/uploads/validate/", nested(300))
    assert checked.status_code == 200
    assert {error["type"] for error in checked.json()["detail"]} == {"missing"}  # listener and store
    surrogate = {**UPLOAD, "name": "\ud800"}
    for path in ["/uploads/yaml/", "/uploads/data-dict/"]:
        answer = post_json_text(http, path, surrogate)
        assert answer.status_code == 422
        assert answer.json()["detail"][0]["loc"] == ["body"]
    assert post_json_text(http, "/uploads/validate/", surrogate).json() == {"result": True, "detail": []}
    assert http.post("/uploads/yaml/", json=UPLOAD).status_code == 200
    assert http.post("/uploads/data-dict/", json=UPLOAD).json() == {"service": "photos"}


def test_data_dictionaries_over_http(http):
    assert http.post("/uploads/data-dict/", json=UPLOAD).json() == {"service": "photos"}
    assert set(http.get("/uploads/data-dict/").json()) == {"service"}


def test_concurrent_requests_on_worker_threads(http):
    # Plain endpoints run on the server's worker threads, several at once.
    def one(i):
        body = {**UPLOAD, "name": f"svc{i}"}
        posted = http.post("/uploads/yaml/", json=body).json()
        checked = http.post("/uploads/validate/", json={**body, "max_size": "x"}).json()
        mocked = http.get("/uploads/mock/", params={"default": i % 2 == 0}).json()
        return posted["data"]["name"], checked["result"], sorted(mocked)

    with ThreadPoolExecutor(8) as pool:
        results = list(pool.map(one, range(32)))
    assert [r[0] for r in results] == [f"svc{i}" for i in range(32)]
    assert {r[1] for r in results} == {False}
    assert {tuple(r[2]) for r in results} == {tuple(sorted(UPLOAD))}


def test_the_example_serves_its_router():
    process = subprocess.Popen(
        [sys.executable, str(EXAMPLES / "demo.py"), "--serve", "--port", "0"],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    try:
        # uvicorn reports the address once it listens; an early exit ends the loop.
        for line in process.stderr:
            found = re.search(r"Uvicorn running on (http://127\.0\.0\.1:\d+)", line)
            if found:
                break
        else:
            pytest.fail("the example stopped before serving: " + process.stdout.read())
        base = found.group(1)
        page = httpx.get(base + "/config/")
        assert page.status_code == 200 and page.text == tarnwick.node.ui_html
        schema = httpx.get(base + "/config/schema/").json()
        assert schema["title"] == "Demo service"
        assert list(schema["properties"]) == ["name", "debug", "admins", "server", "logging", "storage"]
        answer = httpx.post(base + "/config/validate/", json={"name": "x"}).json()
        assert answer["result"] is False
    finally:
        process.terminate()
        out, _ = process.communicate()
    loaded, template = out.split("---- a blank template ----")
    assert "# Settings of the demo service." in loaded and "name: orders" in loaded
    assert "# HTTP server" in template and "name: demo" in template
    assert "Serving the configuration page at /config/ on the address below" in out
