"""The result records of tarnwick.utils: ValidationResult with its schema example, and
YamlResponse."""

import json

import pytest
from pydantic import BaseModel, Field, ValidationError

from tarnwick.utils import ValidationResult, YamlResponse


def pydantic_error_url(error_type):
    """The address pydantic itself puts into its error records of this kind."""

    class Probe(BaseModel):
        gt_int: int = Field(gt=42)

    data = {} if error_type == "missing" else {"gt_int": 21}
    with pytest.raises(ValidationError) as info:
        Probe.model_validate(data)
    (error,) = info.value.errors()
    assert error["type"] == error_type
    return error["url"]


def expected_example():
    return {
        "result": False,
        "detail": [
            {
                "type": "missing",
                "loc": ("is_required",),
                "msg": "Field required",
                "input": {
                    "list_of_ints": ["1", 2, "bad"],
                    "a_float": "not a float",
                    "recursive_model": {"lat": 4.2, "lng": "New York"},
                    "gt_int": 21,
                },
                "url": pydantic_error_url("missing"),
            },
            {
                "type": "greater_than",
                "loc": ("gt_int",),
                "msg": "Input should be greater than 42",
                "input": 21,
                "ctx": {"gt": 42},
                "url": pydantic_error_url("greater_than"),
            },
        ],
    }


def exactly(value):
    """`value` with the order of every dictionary and the type of every item made part
    of what == compares."""
    if isinstance(value, dict):
        return ("dict", [(key, exactly(item)) for key, item in value.items()])
    if isinstance(value, (list, tuple)):
        return (type(value).__name__, [exactly(item) for item in value])
    return (type(value).__name__, value)


def containers(value):
    """Every dictionary and list inside `value`, in a fixed order."""
    if isinstance(value, dict):
        yield value
        for item in value.values():
            yield from containers(item)
    elif isinstance(value, (list, tuple)):
        if isinstance(value, list):
            yield value
        for item in value:
            yield from containers(item)


CAPTURED = []


class Captured(BaseModel):
    """Next after ValidationResult in a subclass's resolution order: records what the
    schema operation hands on and answers a schema of its own."""

    @classmethod
    def __get_pydantic_json_schema__(cls, *args, **kwargs):
        schema = {"type": "object", "example": "replaced"}
        CAPTURED.append((args, kwargs, schema))
        return schema


class CapturedResult(ValidationResult, Captured):
    pass


@pytest.fixture
def schemas_as_returned():
    """Two calls of the schema operation with the arguments pydantic passes, as the
    operation returned them (before pydantic sorts the schema's keys)."""
    results = []

    class Keep(ValidationResult):
        @classmethod
        def __get_pydantic_json_schema__(cls, core_schema, handler):
            for _ in range(2):
                results.append(super().__get_pydantic_json_schema__(core_schema, handler))
            return results[-1]

    Keep.model_json_schema()
    return results


# ---- ValidationResult ----


def test_validation_result_is_a_model_of_two_fields():
    assert ValidationResult.__bases__ == (BaseModel,)
    assert (ValidationResult.__module__, ValidationResult.__qualname__) == ("tarnwick.utils", "ValidationResult")
    assert ValidationResult.__doc__ == "The result of validating a model instance."
    fields = ValidationResult.model_fields
    assert list(fields) == ["result", "detail"]
    assert (fields["result"].annotation, fields["result"].is_required()) == (bool, True)
    assert (fields["detail"].annotation, fields["detail"].default_factory) == (list, list)


def test_detail_defaults_to_a_new_empty_list_each_time():
    first, second = ValidationResult(result=True), ValidationResult(result=False)
    assert first.detail == [] and first.detail is not second.detail
    first.detail.append({"type": "missing"})
    assert second.detail == []
    records = [{"anything": object()}]
    assert ValidationResult(result=False, detail=records).detail == records


def test_result_is_required():
    with pytest.raises(ValidationError) as info:
        ValidationResult(detail=[])
    assert [(e["type"], e["loc"]) for e in info.value.errors()] == [("missing", ("result",))]


def test_schema_example_is_exact_in_members_order_and_types(schemas_as_returned):
    for schema in schemas_as_returned:
        assert list(schema)[-1] == "example"
        assert exactly(schema["example"]) == exactly(expected_example())


def test_every_schema_gets_its_own_copy_of_the_example(schemas_as_returned):
    first, second = (schema["example"] for schema in schemas_as_returned)
    for a, b in zip(containers(first), containers(second), strict=True):
        assert a is not b
    first["detail"].append("changed")
    first["detail"][0]["input"]["recursive_model"]["lat"] = 0
    assert exactly(second) == exactly(expected_example())
    assert ValidationResult.model_json_schema()["example"] == expected_example()


def test_published_schema_carries_the_example_and_is_json():
    schema = ValidationResult.model_json_schema()
    assert schema["description"] == "The result of validating a model instance."
    assert schema["required"] == ["result"]
    assert json.loads(json.dumps(schema))["example"]["detail"][1]["loc"] == ["gt_int"]


def test_schema_operation_hands_its_arguments_to_the_next_class_and_fills_its_schema():
    CAPTURED.clear()
    marker = object()
    schema = CapturedResult.__get_pydantic_json_schema__(marker, 2, handler=marker)
    ((args, kwargs, returned),) = CAPTURED
    assert args == (marker, 2) and args[0] is marker and kwargs == {"handler": marker}
    assert schema is returned
    assert list(schema) == ["type", "example"] and schema["example"] == expected_example()


def test_subclass_schema_has_the_example():
    class Detailed(ValidationResult):
        """A subclass."""

    assert Detailed.model_json_schema()["example"] == expected_example()


def test_schema_that_takes_no_items_fails_as_item_assignment_does():
    class Frozen(BaseModel):
        @classmethod
        def __get_pydantic_json_schema__(cls, *args, **kwargs):
            return ("not", "a", "dict")

    class FrozenResult(ValidationResult, Frozen):
        pass

    with pytest.raises(TypeError, match="'tuple' object does not support item assignment"):
        FrozenResult.__get_pydantic_json_schema__(None, None)


# ---- YamlResponse ----


def test_yaml_response_schema_lists_data_then_yaml_without_description():
    assert YamlResponse.__bases__ == (BaseModel,)
    assert (YamlResponse.__module__, YamlResponse.__qualname__, YamlResponse.__doc__) == (
        "tarnwick.utils",
        "YamlResponse",
        None,
    )
    schema = YamlResponse.model_json_schema()
    assert list(schema["properties"]) == ["data", "yaml"]
    assert schema["properties"]["data"]["type"] == "object" and schema["properties"]["yaml"]["type"] == "string"
    assert schema["required"] == ["data", "yaml"] and "description" not in schema


@pytest.mark.parametrize("data", [{"yaml": "a: 1\n"}, {"data": {"a": 1}}, {"data": [], "yaml": "a: 1\n"}])
def test_yaml_response_needs_a_dict_and_a_text(data):
    with pytest.raises(ValidationError):
        YamlResponse(**data)
    assert YamlResponse(data={"a": 1}, yaml="a: 1\n").model_dump() == {"data": {"a": 1}, "yaml": "a: 1\n"}
