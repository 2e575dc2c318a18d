"""ConfigNode.get_api_router: the router, its endpoint functions and every route through
FastAPI's TestClient."""

import inspect
import json
import types
from typing import Any, Dict

import fastapi
import fastapi.params
import pytest
from fastapi.testclient import TestClient
from pydantic import Field
from pydantic_core import PydanticSerializationError

import tarnwick
import tarnwick.node
from served_app import router_app
from support import nested, post_json_text, unnested
from tarnwick import ConfigNode
from tarnwick.utils import ValidationResult, YamlResponse


class Engine(ConfigNode):
    """Drives the wheels."""

    model_config = {"title": "Engine settings"}

    power: int = 120
    cylinders: int = 4

    def verify_constraints(self):
        if self.power < 0:
            raise ValueError("power must not be negative")

    def edit_data_dict(self, data_dict):
        data_dict["power"] = self.power


class Car(ConfigNode):
    """A car and its engine."""

    name: str = Field("roadster", alias="carName")
    engine: Engine

    def edit_data_dict(self, data_dict):
        data_dict["name"] = self.name


CAR_BODY = {"carName": "coupe", "engine": {"power": 90, "cylinders": 6}}


@pytest.fixture
def client(client_for):
    """A TestClient on Car's router."""
    return client_for(Car)


def endpoint_of(router, method, path):
    for route in router.routes:
        if method in route.methods and route.path == path:
            return route.endpoint
    raise LookupError((method, path))


# ---- the router and its endpoint functions ----

ROUTE_TABLE = [
    ("GET", "/schema/", "获取`json-schema`", "_get_schema"),
    ("GET", "/mock/", "获取模拟数据", "_mock"),
    ("GET", "/yaml/", "获取示例yaml数据", "_mock_yaml"),
    ("POST", "/yaml/", "将json转化为yaml", "_json_to_yaml"),
    ("POST", "/validate/", "校验json数据", "get_validate_result"),
    ("GET", "/data-dict/", "获取示例数据字典", "_get_data_dict"),
    ("POST", "/data-dict/", "解析json以获取数据字典", "_post_for_data_dict"),
    ("GET", "/", "内置用户页面", "get_ui"),
]


def test_router_holds_the_eight_routes_in_order():
    router = Car.get_api_router()
    assert isinstance(router, fastapi.APIRouter)
    assert router.prefix == ""
    seen = [(sorted(r.methods), r.path, r.summary, r.endpoint.__name__) for r in router.routes]
    assert seen == [([method], path, summary, name) for method, path, summary, name in ROUTE_TABLE]
    for route in router.routes:
        assert route.status_code is None
        assert route.tags == []
        assert route.dependencies == []
    assert [r.response_model for r in router.routes][:2] == [None, Car]


def test_every_call_builds_a_new_router_with_new_functions_and_markers():
    first, second = Car.get_api_router(), Car.get_api_router()
    assert first is not second
    for one, other in zip(first.routes, second.routes):
        if one.endpoint.__name__ != "get_validate_result":
            assert one.endpoint is not other.endpoint
    to_yaml = endpoint_of(first, "POST", "/yaml/")
    post_dict = endpoint_of(first, "POST", "/data-dict/")
    markers = [to_yaml.__defaults__[0], post_dict.__defaults__[0], endpoint_of(second, "POST", "/yaml/").__defaults__[0]]
    assert len({id(marker) for marker in markers}) == 3
    for marker in markers:
        assert type(marker) is fastapi.params.Body
        assert marker.is_required()


BODY = object()  # stands for a required fastapi.Body(...) marker in the table below

ENDPOINT_SIGNATURES = [
    ("_mock", [("default", bool, True)], inspect.Signature.empty, None),
    ("_get_schema", [("by_alias", bool, False)], inspect.Signature.empty, "Get the json schema of the model."),
    ("_mock_yaml", [("default", bool, True)], YamlResponse, "Get the yaml of the mock data."),
    (
        "_json_to_yaml",
        [("data", Car, BODY), ("comment", bool, True), ("indent", int, 2), ("by_alias", bool, False)],
        YamlResponse,
        "提交json，若能通过校验，则将其转换为`yaml`格式的字符串，否则返回校验错误原因",
    ),
    ("_get_data_dict", [], inspect.Signature.empty, None),
    ("_post_for_data_dict", [("data", Car, BODY)], dict, "提交json，若能通过校验，则将数据字典，否则返回校验错误原因"),
    ("get_ui", [], inspect.Signature.empty, None),
]


@pytest.mark.parametrize("name, params, returns, doc", ENDPOINT_SIGNATURES, ids=[row[0] for row in ENDPOINT_SIGNATURES])
def test_endpoint_functions_show_fastapi_their_exact_signature(name, params, returns, doc):
    router = Car.get_api_router()
    (function,) = [r.endpoint for r in router.routes if r.endpoint.__name__ == name]
    assert isinstance(function, types.FunctionType)
    assert not inspect.iscoroutinefunction(function)
    assert function.__qualname__ == "ConfigNode.get_api_router.<locals>." + name
    assert function.__module__ == "tarnwick.node"
    assert function.__globals__ is vars(tarnwick.node)
    assert function.__doc__ == doc
    assert function.__kwdefaults__ is None
    signature = inspect.signature(function)
    assert signature.return_annotation is returns
    assert list(function.__annotations__) == [p[0] for p in params if p[1] is not None] + (
        ["return"] if returns is not inspect.Signature.empty else []
    )
    seen = list(signature.parameters.values())
    assert [p.name for p in seen] == [p[0] for p in params]
    for parameter, (_, annotation, default) in zip(seen, params):
        assert parameter.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD
        assert parameter.annotation is annotation
        if default is BODY:
            assert type(parameter.default) is fastapi.params.Body and parameter.default.is_required()
        else:
            assert parameter.default == default and type(parameter.default) is type(default)


def test_validation_route_registers_the_class_operation_bound_to_the_class():
    endpoint = endpoint_of(Car.get_api_router(), "POST", "/validate/")
    assert endpoint == Car.get_validate_result
    assert endpoint.__self__ is Car


def test_validation_route_registers_an_override(client_for):
    class Strict(Car):
        @classmethod
        def get_validate_result(cls, data: dict) -> ValidationResult:
            """Always refuses."""
            return ValidationResult(result=False)

    router = Strict.get_api_router()
    assert endpoint_of(router, "POST", "/validate/") == Strict.get_validate_result
    answer = client_for(Strict).post("/validate/", json=CAR_BODY)
    assert answer.status_code == 200
    assert answer.json() == {"result": False, "detail": []}


@pytest.mark.parametrize(
    "prefix, path_prefix",
    [("", ""), ("/api/", "/api"), ("/api///", "/api"), ("///", ""), ("/api", "/api"), ("/a/b/", "/a/b")],
)
def test_trailing_slashes_are_removed_from_the_prefix(client_for, prefix, path_prefix):
    router = Car.get_api_router(prefix)
    assert router.prefix == path_prefix
    assert [r.path for r in router.routes] == [path_prefix + row[1] for row in ROUTE_TABLE]
    client = client_for(Car, prefix=prefix)
    assert client.get(path_prefix + "/schema/").json() == Car.model_json_schema(by_alias=False)
    assert client.get(path_prefix + "/").text == tarnwick.node.ui_html


def test_a_prefix_the_framework_refuses_fails_the_call():
    with pytest.raises(AssertionError, match="must start with '/'"):
        Car.get_api_router("api/")


# ---- the routes ----


@pytest.mark.parametrize("by_alias", [False, True])
def test_schema_route_answers_the_json_schema(client, by_alias):
    answer = client.get("/schema/", params={"by_alias": by_alias})
    assert answer.status_code == 200
    assert answer.json() == Car.model_json_schema(by_alias=by_alias)
    assert ("carName" in answer.json()["properties"]) is by_alias


def test_schema_route_defaults_to_field_names(client):
    assert client.get("/schema/").json() == Car.model_json_schema(by_alias=False)


class Recorded(Car):
    """Car whose mocks are fixed, to see which one an endpoint called."""

    @classmethod
    def mock(cls):
        return cls(carName="random", engine=Engine(power=1, cylinders=1))

    @classmethod
    def mock_with_default(cls):
        return cls(carName="default", engine=Engine())


@pytest.mark.parametrize(
    "query, made_by",
    [({}, "default"), ({"default": "true"}, "default"), ({"default": "false"}, "random"), ({"default": 0}, "random")],
)
def test_mock_and_yaml_routes_choose_the_mock_by_the_default_query(client_for, query, made_by):
    client = client_for(Recorded)
    mocked = client.get("/mock/", params=query)
    assert mocked.status_code == 200
    assert mocked.json()["carName"] == made_by
    as_yaml = client.get("/yaml/", params=query)
    assert as_yaml.status_code == 200
    assert as_yaml.json()["data"]["name"] == made_by
    assert "name: " + made_by in as_yaml.json()["yaml"]


def test_mock_route_answers_the_declared_defaults(client):
    answer = client.get("/mock/")
    assert answer.status_code == 200
    # response_model is the node class, which FastAPI serialises by alias.
    assert answer.json() == {"carName": "roadster", "engine": {"power": 120, "cylinders": 4}}


def test_mock_route_without_defaults_answers_a_valid_random_instance(client):
    answer = client.get("/mock/", params={"default": False})
    assert answer.status_code == 200
    body = answer.json()
    assert set(body) == {"carName", "engine"}
    assert Car.model_validate(body).engine.power >= 0


def test_a_bad_query_value_gets_the_framework_answer(client):
    answer = client.get("/mock/", params={"default": "perhaps"})
    assert answer.status_code == 422
    assert answer.json()["detail"][0]["loc"] == ["query", "default"]


def test_get_yaml_writes_without_comments_and_dumps_field_names(client_for):
    answer = client_for(Recorded).get("/yaml/")
    assert answer.status_code == 200
    expected = Recorded.mock_with_default()
    assert answer.json() == {"data": expected.model_dump(), "yaml": expected.model_dump_yaml()}
    assert "#" not in answer.json()["yaml"]


def test_post_yaml_writes_with_comments_by_default(client):
    answer = client.post("/yaml/", json=CAR_BODY)
    assert answer.status_code == 200
    instance = Car.model_validate(CAR_BODY)
    assert answer.json() == {"data": instance.model_dump(), "yaml": instance.model_dump_yaml(comment=True)}
    text = answer.json()["yaml"]
    assert text.startswith("# A car and its engine.")
    assert "# Engine settings" in text and "# Drives the wheels." in text


def test_post_yaml_without_comments_is_what_get_writes(client_for):
    client = client_for(Recorded)
    fetched = client.get("/yaml/").json()
    body = Recorded.mock_with_default().model_dump(by_alias=True)
    posted = client.post("/yaml/", params={"comment": False}, json=body).json()
    assert posted == fetched


@pytest.mark.parametrize("indent", [2, 4])
def test_post_yaml_passes_indent_and_by_alias(client, indent):
    answer = client.post("/yaml/", params={"indent": indent, "by_alias": True}, json=CAR_BODY)
    assert answer.status_code == 200
    instance = Car.model_validate(CAR_BODY)
    assert answer.json()["yaml"] == instance.model_dump_yaml(comment=True, indent=indent, by_alias=True)
    assert "carName: coupe" in answer.json()["yaml"]
    assert answer.json()["data"] == {"name": "coupe", "engine": {"power": 90, "cylinders": 6}}


BAD_BODIES = [
    pytest.param({"carName": "coupe", "engine": {"power": -5}}, "value_error", id="constraint-hook"),
    pytest.param({"carName": "coupe", "engine": {"power": "lots"}}, "int_parsing", id="wrong-type"),
    pytest.param({"carName": "coupe"}, "missing", id="missing-field"),
]


@pytest.mark.parametrize("path", ["/yaml/", "/data-dict/"])
@pytest.mark.parametrize("body, kind", BAD_BODIES)
def test_a_body_that_fails_validation_gets_the_framework_answer(client, path, body, kind):
    answer = client.post(path, json=body)
    assert answer.status_code == 422
    (error,) = answer.json()["detail"]
    assert error["type"] == kind
    assert error["loc"][0] == "body"


@pytest.mark.parametrize("path", ["/yaml/", "/data-dict/"])
def test_a_rejecting_hook_stops_the_endpoint(client_for, path):
    calls = []

    class Watched(Car):
        def verify_constraints(self):
            raise AssertionError("never valid")

        def get_data_dict(self, init_data_dict=None):
            calls.append("data dict")
            return {}

        def model_dump_yaml(self, **kwargs):
            calls.append("yaml")
            return ""

    answer = client_for(Watched).post(path, json=CAR_BODY)
    assert answer.status_code == 422
    assert answer.json()["detail"][0]["type"] == "assertion_error"
    assert calls == []


def test_validate_route_accepts_valid_data(client):
    answer = client.post("/validate/", json=CAR_BODY)
    assert answer.status_code == 200
    assert answer.json() == {"result": True, "detail": []}


@pytest.mark.parametrize("body, kind", BAD_BODIES)
def test_validate_route_reports_invalid_data_normally(client, body, kind):
    answer = client.post("/validate/", json=body)
    assert answer.status_code == 200
    result = answer.json()
    assert result["result"] is False
    assert [error["type"] for error in result["detail"]] == [kind]
    json.dumps(result)


def test_validate_route_reports_the_hook_message(client):
    result = client.post("/validate/", json={"carName": "x", "engine": {"power": -1}}).json()
    (error,) = result["detail"]
    assert error["loc"] == ["engine"]
    assert "power must not be negative" in error["msg"]


@pytest.mark.parametrize("body", [[1, 2], "text", 3, None])
def test_validate_route_refuses_a_body_that_is_not_an_object(client, body):
    answer = client.post("/validate/", json=body)
    assert answer.status_code == 422


def test_get_data_dict_uses_a_random_mock(client_for):
    answer = client_for(Recorded).get("/data-dict/")
    assert answer.status_code == 200
    assert answer.json() == {"name": "random", "power": 1}


def test_get_data_dict_of_a_real_random_mock(client):
    answer = client.get("/data-dict/")
    assert answer.status_code == 200
    assert set(answer.json()) == {"name", "power"}
    assert answer.json()["power"] >= 0


def test_post_data_dict_answers_the_dictionary_of_the_body(client):
    answer = client.post("/data-dict/", json=CAR_BODY)
    assert answer.status_code == 200
    assert answer.json() == {"name": "coupe", "power": 90}


def test_errors_inside_an_endpoint_are_not_caught(client_for):
    class Broken(Car):
        @classmethod
        def mock(cls):
            raise RuntimeError("After trying 1000 times, mock never succeeded")

    client = client_for(Broken)
    for path, query in [("/mock/", {"default": False}), ("/yaml/", {"default": False}), ("/data-dict/", {})]:
        with pytest.raises(RuntimeError, match="never succeeded"):
            client.get(path, params=query)


# ---- bodies whose answers JSON could not carry ----
#
# FastAPI writes answers with pydantic's JSON writer, which refuses a text that UTF-8
# cannot encode (a lone surrogate, which a JSON body may spell "\\ud800") and values
# nested more than 255 containers deep in a field.


class Loose(ConfigNode):
    name: str = "loose"
    extra: Dict[str, Any] = {}

    def edit_data_dict(self, data_dict):
        data_dict["extra"] = self.extra


def test_validate_route_reports_a_body_nested_300_deep(client):
    # Each "missing" record echoes the whole body; beyond the writer's depth the echo is
    # cut and marked "...".
    body = nested(300)
    answer = post_json_text(client, "/validate/", body)
    assert answer.status_code == 200
    result = answer.json()
    assert result["result"] is False
    assert [(error["type"], error["loc"]) for error in result["detail"]] == [("missing", ["engine"])]
    assert unnested(result["detail"][0]["input"]) == (253, "...")
    assert answer.content == Car.get_validate_result(body).model_dump_json().encode()


SURROGATE_CAR = {"carName": "a\ud800b", "engine": {"power": 90}}


@pytest.mark.parametrize("path", ["/yaml/", "/data-dict/"])
def test_a_valid_body_whose_answer_would_hold_a_lone_surrogate_gets_the_framework_answer(client, path):
    answer = post_json_text(client, path, SURROGATE_CAR)
    assert answer.status_code == 422
    (error,) = answer.json()["detail"]
    assert (error["type"], error["loc"], error["input"]) == ("value_error", ["body"], {})
    assert error["msg"] == "Value error, " + error["ctx"]["error"]
    assert "surrogate" in error["msg"]
    assert post_json_text(client, path, {**SURROGATE_CAR, "carName": "ab"}).status_code == 200


def test_validate_route_reports_lone_surrogates_with_escapes(client):
    assert post_json_text(client, "/validate/", SURROGATE_CAR).json() == {"result": True, "detail": []}
    answer = post_json_text(client, "/validate/", {"carName": "x", "engine": {"power": "\udfff"}})
    assert answer.status_code == 200
    (error,) = answer.json()["detail"]
    assert (error["loc"], error["input"]) == (["engine", "power"], "\\udfff")


@pytest.mark.parametrize("path", ["/yaml/", "/data-dict/"])
@pytest.mark.parametrize("depth, status", [(254, 200), (255, 422), (300, 422)])
def test_a_valid_body_nested_beyond_the_writers_depth_gets_the_framework_answer(client_for, path, depth, status):
    # Both answers hold `extra` one container below their top: the data of the YAML
    # answer, the data dictionary itself.
    answer = post_json_text(client_for(Loose), path, {"extra": nested(depth)})
    assert answer.status_code == status
    if status == 422:
        (error,) = answer.json()["detail"]
        assert (error["type"], error["loc"]) == ("value_error", ["body"])
        assert "deep" in error["msg"] or "depth exceeded" in error["msg"]
    elif path == "/yaml/":
        instance = Loose(extra=nested(depth))
        expected = YamlResponse(yaml=instance.model_dump_yaml(comment=True), data=instance.model_dump())
        assert answer.content == expected.model_dump_json().encode()
    else:
        assert answer.json() == {"extra": nested(depth)}


def test_the_writer_refuses_an_answer_one_container_deeper():
    YamlResponse(yaml="", data={"extra": nested(254)}).model_dump_json()
    with pytest.raises(PydanticSerializationError, match="depth exceeded"):
        YamlResponse(yaml="", data={"extra": nested(255)}).model_dump_json()


@pytest.mark.xfail(raises=UnicodeEncodeError, strict=True,
                   reason="the application's handler of RequestValidationError writes its answer with "
                          "json.dumps(ensure_ascii=False) and UTF-8: an echoed lone surrogate ends it; "
                          "a router cannot reach that handler")
@pytest.mark.parametrize("path", ["/yaml/", "/data-dict/", "/validate/"])
def test_an_invalid_body_echoing_a_lone_surrogate_breaks_the_frameworks_own_answer(client_for, path):
    body = ["\ud800"] if path == "/validate/" else {"carName": "x", "engine": {"power": "\ud800"}}
    post_json_text(client_for(Car), path, body)


# ---- the page ----


def test_page_route_serves_the_built_in_page(client):
    answer = client.get("/")
    assert answer.status_code == 200
    assert answer.headers["content-type"] == "text/html; charset=utf-8"
    assert answer.text == tarnwick.node.ui_html
    path = inspect.getattr_static(tarnwick, "__path__")[0]
    with open(f"{path}/static/index.html", encoding="utf-8") as page:
        assert answer.text == page.read()


def test_page_route_follows_a_later_ui_html(client, monkeypatch):
    monkeypatch.setattr(tarnwick.node, "ui_html", "<p>replaced</p>")
    assert client.get("/").text == "<p>replaced</p>"


def test_a_router_with_its_own_html_keeps_serving_it(monkeypatch):
    app = fastapi.FastAPI()
    app.include_router(Car.get_api_router("/own", html="<p>own page</p>"))
    app.include_router(Car.get_api_router("/builtin"))
    client = TestClient(app)
    assert client.get("/own/").text == "<p>own page</p>"
    assert client.get("/builtin/").text == tarnwick.node.ui_html
    monkeypatch.setattr(tarnwick.node, "ui_html", "<p>replaced</p>")
    assert client.get("/own/").text == "<p>own page</p>"
    assert client.get("/builtin/").text == "<p>replaced</p>"


# ---- subclasses ----


class Truck(Car):
    """A car that carries loads."""

    payload: int = 1000

    def verify_constraints(self):
        if self.payload > 40000:
            raise ValueError("too heavy")


def test_a_subclass_router_describes_and_validates_the_subclass(client_for):
    client = client_for(Truck)
    assert client.get("/schema/").json() == Truck.model_json_schema(by_alias=False)
    assert client.get("/mock/").json()["payload"] == 1000
    assert client.post("/yaml/", json={**CAR_BODY, "payload": 50000}).status_code == 422
    assert client.post("/validate/", json={**CAR_BODY, "payload": 50000}).json()["result"] is False
    answer = client.post("/yaml/", json={**CAR_BODY, "payload": 7})
    assert answer.json()["data"]["payload"] == 7
    assert answer.json()["yaml"].startswith("# A car that carries loads.")
    # The base class's router is unaffected.
    assert "payload" not in client_for(Car).get("/schema/").json()["properties"]


def test_the_router_of_the_base_class_itself(client_for):
    client = client_for(ConfigNode)
    assert client.get("/schema/").json() == ConfigNode.model_json_schema(by_alias=False)
    assert client.get("/mock/").json() == {}
    assert client.post("/data-dict/", json={}).json() == {}
    assert client.post("/validate/", json={}).json() == {"result": True, "detail": []}


# ---- the OpenAPI description ----


def test_openapi_shows_summaries_descriptions_queries_and_bodies():
    paths = router_app(Car, "/car/").openapi()["paths"]
    assert list(paths) == ["/car/schema/", "/car/mock/", "/car/yaml/", "/car/validate/", "/car/data-dict/", "/car/"]
    for method, path, summary, _ in ROUTE_TABLE:
        assert paths["/car" + path][method.lower()]["summary"] == summary

    def description(method, path):
        return paths["/car" + path][method].get("description")

    assert description("get", "/schema/") == "Get the json schema of the model."
    assert description("get", "/yaml/") == "Get the yaml of the mock data."
    assert description("post", "/yaml/") == "提交json，若能通过校验，则将其转换为`yaml`格式的字符串，否则返回校验错误原因"
    assert description("post", "/data-dict/") == "提交json，若能通过校验，则将数据字典，否则返回校验错误原因"
    assert description("post", "/validate/") == inspect.cleandoc(ConfigNode.get_validate_result.__doc__)
    for method, path in [("get", "/mock/"), ("get", "/data-dict/"), ("get", "/")]:
        assert description(method, path) is None

    def queries(method, path):
        return {
            p["name"]: (p["schema"]["type"], p["schema"]["default"], p["required"])
            for p in paths["/car" + path][method].get("parameters", [])
        }

    assert queries("get", "/schema/") == {"by_alias": ("boolean", False, False)}
    assert queries("get", "/mock/") == {"default": ("boolean", True, False)}
    assert queries("get", "/yaml/") == {"default": ("boolean", True, False)}
    assert queries("post", "/yaml/") == {
        "comment": ("boolean", True, False),
        "indent": ("integer", 2, False),
        "by_alias": ("boolean", False, False),
    }
    for method, path in [("post", "/validate/"), ("get", "/data-dict/"), ("post", "/data-dict/"), ("get", "/")]:
        assert queries(method, path) == {}

    def body_schema(path):
        body = paths["/car" + path]["post"]["requestBody"]
        assert body["required"] is True
        return body["content"]["application/json"]["schema"]

    assert body_schema("/yaml/") == {"$ref": "#/components/schemas/Car"}
    assert body_schema("/data-dict/") == {"$ref": "#/components/schemas/Car"}
    assert body_schema("/validate/")["type"] == "object"

    def answer_schema(method, path):
        return paths["/car" + path][method]["responses"]["200"]["content"]["application/json"]["schema"]

    assert answer_schema("get", "/mock/") == {"$ref": "#/components/schemas/Car"}
    assert answer_schema("get", "/yaml/") == {"$ref": "#/components/schemas/YamlResponse"}
    assert answer_schema("post", "/yaml/") == {"$ref": "#/components/schemas/YamlResponse"}
    assert answer_schema("post", "/validate/") == {"$ref": "#/components/schemas/ValidationResult"}
    assert answer_schema("post", "/data-dict/")["type"] == "object"
    assert "text/html" not in paths["/car/"]["get"]["responses"]["200"]["content"]
