"""The built-in page as a file: what is installed, served at import, and what it may load."""

import base64
import hashlib
import inspect
import re
from pathlib import Path

import pytest

import tarnwick
import tarnwick.node


@pytest.fixture(scope="module")
def page_text():
    return tarnwick.node.ui_html


def test_the_installed_page_is_the_text_read_at_import(page_text):
    path = Path(inspect.getattr_static(tarnwick, "__path__")[0]).resolve() / "static" / "index.html"
    assert path.read_text(encoding="utf-8") == page_text
    assert page_text.lstrip().startswith("<!DOCTYPE html>")


def test_the_page_loads_nothing_from_the_network(page_text):
    # Every src/href stays inside the page; styles import nothing; no absolute URL anywhere.
    for url in re.findall(r"""\b(?:src|href)\s*=\s*["']([^"']*)["']""", page_text):
        assert url.startswith(("data:", "#")), url
    assert "@import" not in page_text
    assert not re.search(r"url\((?!\s*['\"]?data:)", page_text)
    assert not re.search(r"\b(?:https?:)?//[\w.-]+\.[a-z]{2,}", page_text)


def test_the_content_security_policy_allows_exactly_the_inline_script(page_text):
    (script,) = re.findall(r"<script>(.*?)</script>", page_text, re.S)
    digest = base64.b64encode(hashlib.sha256(script.encode("utf-8")).digest()).decode()
    (policy,) = re.findall(r'http-equiv="Content-Security-Policy" content="([^"]*)"', page_text)
    directives = dict(part.strip().split(" ", 1) for part in policy.split(";") if part.strip())
    assert directives["default-src"] == "'none'"
    assert directives["connect-src"] == "'self'"
    assert directives["script-src"] == f"'sha256-{digest}'", "update the script hash in the page's policy"


def test_the_script_never_parses_data_as_html(page_text):
    (script,) = re.findall(r"<script>(.*?)</script>", page_text, re.S)
    for sink in ["innerHTML", "outerHTML", "insertAdjacentHTML", "document.write", "eval(", "new Function", "srcdoc"]:
        assert sink not in script, sink
