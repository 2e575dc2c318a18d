"""Files the package writes load back to the same values: keys written by name or by
alias, infinite and NaN floats, and docs and titles holding any characters."""

import math
from typing import Dict, List, Optional

import pytest
import yaml
from hypothesis import HealthCheck, given, settings, strategies as st
from pydantic import Field

from tarnwick import ConfigLeaf, ConfigNode

WRITINGS = [
    pytest.param(dict(comment=False), id="plain"),
    pytest.param(dict(comment=True), id="commented"),
    pytest.param(dict(comment=False, by_alias=True), id="plain-by-alias"),
    pytest.param(dict(comment=True, by_alias=True), id="commented-by-alias"),
]


@pytest.fixture
def dumped_and_loaded(write_file):
    """Writes the node to a file with the given options of model_dump_yaml and loads the
    file back into the node's class."""

    def dumped_and_loaded(node, **options):
        return type(node).model_validate_yaml(write_file(node.model_dump_yaml(**options)))

    return dumped_and_loaded


# ---- names and aliases ----


class Limits(ConfigNode):
    """Upper bounds."""

    max_size: int = Field(10, alias="maxSize")
    burst: int = 1


class Service(ConfigNode):
    """The service."""

    limits: Limits = Field(default_factory=Limits, alias="serviceLimits")
    name: str = "svc"


@pytest.mark.parametrize("options", WRITINGS)
def test_aliased_fields_load_back_whichever_keys_were_written(dumped_and_loaded, options):
    node = Service.model_validate({"serviceLimits": {"maxSize": 77, "burst": 3}, "name": "api"})
    assert node.limits.max_size == 77
    assert dumped_and_loaded(node, **options) == node


# ---- infinite and NaN floats ----


class Gauge(ConfigNode):
    """Readings."""

    high: float = math.inf
    low: float = -math.inf
    unknown: Optional[float] = math.nan
    missing: Optional[float] = None
    series: List[float] = [1.5, math.inf, -math.inf]
    named: Dict[str, float] = {"peak": math.inf, "none": 0.0}


class Scale(ConfigLeaf):
    root: float = math.inf


def same_floats(left, right):
    if isinstance(left, float) and isinstance(right, float):
        return left == right or (math.isnan(left) and math.isnan(right))
    if isinstance(left, list) and isinstance(right, list):
        return len(left) == len(right) and all(map(same_floats, left, right))
    if isinstance(left, dict) and isinstance(right, dict):
        return left.keys() == right.keys() and all(same_floats(left[k], right[k]) for k in left)
    return left == right


@pytest.mark.parametrize("options", WRITINGS)
def test_infinite_and_nan_floats_are_written_as_yaml_constants_and_load_back(dumped_and_loaded, options):
    node = Gauge()
    text = node.model_dump_yaml(**options)
    for line in ["high: .inf", "low: -.inf", "unknown: .nan", "missing: null", "- .inf", "- -.inf", "peak: .inf"]:
        assert line in text.split("\n") or f"  {line}" in text.split("\n")
    assert same_floats(dumped_and_loaded(node, **options).model_dump(), node.model_dump())


@pytest.mark.parametrize("comment", [False, True])
def test_a_root_value_that_is_infinite_is_written_as_a_constant(dumped_and_loaded, comment):
    assert yaml.safe_load(Scale().model_dump_yaml(comment=comment)) == math.inf
    assert dumped_and_loaded(Scale(), comment=comment).root == math.inf


def test_nulls_and_finite_floats_are_written_as_before():
    class Plain(ConfigNode):
        value: Optional[float] = None
        ratio: float = 0.25
        texts: List[Optional[str]] = ["null", None]

    assert Plain().model_dump_yaml() == "value: null\nratio: 0.25\ntexts:\n- 'null'\n- null\n"


# ---- docs and titles of any characters ----


class Store(ConfigNode):
    path: str = "/var/data"


class Settings(ConfigNode):
    store: Store = Store()
    debug: bool = False


def documented(doc=None, title=None):
    """Settings whose nested store carries the given docstring or title."""
    namespace = {"__doc__": doc, "__module__": __name__}
    if title is not None:
        namespace["model_config"] = {"title": title}
    store_class = type("Store", (Store,), namespace)

    class Holder(Settings):
        __doc__ = doc
        store: store_class = store_class()

    return Holder()


LINE_BREAKS = ["\r", "\r\n", "\x85", "\u2028", "\u2029"]
REFUSED = ["\x00", "\x1b", "\x7f", "\x0c", "\ufffe", "\x08", "\x9f"]


@pytest.mark.parametrize("line_break", LINE_BREAKS)
def test_every_line_break_of_a_doc_or_title_starts_a_new_comment_line(line_break):
    for node in [documented(doc=f"Where the data lives.{line_break}debug: true"),
                 documented(title=f"Store{line_break}debug: true")]:
        text = node.model_dump_yaml(comment=True)
        assert yaml.safe_load(text) == {"store": {"path": "/var/data"}, "debug": False}
        assert "# debug: true" in text.split("\n")
        assert all(break_ not in text for break_ in LINE_BREAKS if break_ != "\r\n")


@pytest.mark.parametrize("character", REFUSED)
def test_characters_yaml_cannot_carry_are_escaped_in_comments(character):
    escaped = repr(character)[1:-1]
    node = documented(doc=f"Colour {character}[31m here", title=f"A{character}B")
    text = node.model_dump_yaml(comment=True)
    assert yaml.safe_load(text) == {"store": {"path": "/var/data"}, "debug": False}
    assert f"# Colour {escaped}[31m here" in text.split("\n")
    assert f"# A{escaped}B" in text.split("\n")
    assert character not in text


def test_a_tab_stays_in_its_comment_line():
    text = documented(doc="a\tb").model_dump_yaml(comment=True)
    assert "# a\tb" in text.split("\n")


ANY_TEXT = st.text(st.characters(codec=None, exclude_categories=()), max_size=30)


@settings(max_examples=150, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(doc=st.one_of(st.none(), ANY_TEXT), title=st.one_of(st.none(), ANY_TEXT), indent=st.sampled_from([2, 4]))
def test_no_doc_or_title_changes_or_breaks_the_data(doc, title, indent):
    node = documented(doc=doc, title=title)
    text = node.model_dump_yaml(comment=True, indent=indent)
    assert yaml.safe_load(text) == {"store": {"path": "/var/data"}, "debug": False}
