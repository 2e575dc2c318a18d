"""Plain helpers that several test files import: paths of the checkout, Python child
processes (without a terminal and on a pseudo-terminal), JSON bodies nested around the
depth where pydantic's JSON writer stops, and the validation library's own error
records.  The shared fixtures are in conftest.py; the web application and its real
server are in served_app.py."""

import contextlib
import json
import subprocess
import sys
from pathlib import Path

import pexpect
import pytest
from pydantic import ValidationError

CHECKOUT = Path(__file__).resolve().parent.parent
EXAMPLES = CHECKOUT / "examples"


# ---- child processes ----


def run_python(*args, cwd=None, env=None, timeout=120):
    """Runs the interpreter that runs the tests with `args` and waits for it: no terminal
    (its input is the null device), its output captured as UTF-8 text.  The finished
    process is returned for the test to judge."""
    return subprocess.run([sys.executable, *args], stdin=subprocess.DEVNULL, capture_output=True, text=True,
                          encoding="utf-8", cwd=cwd, env=env, timeout=timeout)


# Keys as a terminal sends them.
DOWN, SPACE, ENTER = "\x1b[B", " ", "\r"


@contextlib.contextmanager
def terminal(args, env=None, timeout=20, dimensions=(24, 100)):
    """The interpreter with `args` on a pseudo-terminal while the block talks to it; it
    must then end normally."""
    child = pexpect.spawn(sys.executable, args, env=env, encoding="utf-8", timeout=timeout, dimensions=dimensions)
    try:
        yield child
        child.expect(pexpect.EOF)
    finally:
        child.close(force=True)
    assert child.exitstatus == 0


# ---- JSON bodies ----


def nested(depth, kind="dict"):
    """1 inside `depth` containers: one-member lists, or objects whose one key is "a"."""
    value = 1
    for _ in range(depth):
        value = [value] if kind == "list" else {"a": value}
    return value


def unnested(value):
    """(number of containers `nested` makes around the innermost value, that value)."""
    depth = 0
    while isinstance(value, list) and len(value) == 1 or isinstance(value, dict) and list(value) == ["a"]:
        value = value[0] if isinstance(value, list) else value["a"]
        depth += 1
    return depth, value


def post_json_text(client, path, body, **options):
    """POSTs `body` as JSON text through an HTTP client (FastAPI's TestClient or httpx's):
    lone surrogates go as the escapes JSON spells them with, which the client's own `json=`
    cannot send."""
    return client.post(path, content=json.dumps(body).encode(), headers={"content-type": "application/json"},
                       **options)


# ---- the validation library ----


def validation_errors(cls, data):
    """The error records of the validation library's own `cls.model_validate(data)`,
    which must fail."""
    with pytest.raises(ValidationError) as raised:
        cls.model_validate(data)
    return raised.value.errors()
