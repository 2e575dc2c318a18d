"""The example application run as a user runs it where only tarnwick is installed: without
uvicorn, the ASGI server that --serve needs."""

import re

import pytest

from support import CHECKOUT, EXAMPLES, run_python

DEMO = EXAMPLES / "demo.py"

# Runs the demo as `python3 <demo> <args>` would, with uvicorn unimportable.
WITHOUT_UVICORN = """
import os, runpy, sys
sys.modules["uvicorn"] = None
sys.argv = sys.argv[1:]
sys.path[0] = os.path.dirname(sys.argv[0])
runpy.run_path(sys.argv[0], run_name="__main__")
"""


def run_without_uvicorn(cwd, *args):
    return run_python("-c", WITHOUT_UVICORN, str(DEMO), *args, cwd=cwd)


@pytest.mark.parametrize(
    "cwd, constraints",
    [
        pytest.param(CHECKOUT, "constraints.txt", id="from the checkout"),
        pytest.param(EXAMPLES, "../constraints.txt", id="from examples"),
    ],
)
def test_serving_without_uvicorn_says_what_is_missing_and_how_to_install_it(cwd, constraints):
    done = run_without_uvicorn(cwd, "--serve", "--port", "0")
    assert done.returncode == 1
    assert done.stdout == ""  # stops before loading anything, so the message is all there is
    first, second, blank, command = done.stderr.splitlines()
    assert re.fullmatch(r"demo\.py: --serve needs uvicorn, which cannot be imported \(.*uvicorn.*\)\.", first)
    assert second == ("It is the ASGI server that runs the app; installing tarnwick does not bring it. "
                      "Install it with:")
    assert blank == ""
    assert command == f"    pip install -c {constraints} uvicorn"
    # The command works from where the demo was started: its constraints pin uvicorn.
    assert re.search(r"^uvicorn==", (cwd / constraints).read_text(encoding="utf-8"), re.M)


def test_the_demo_runs_without_uvicorn_when_it_does_not_serve():
    done = run_without_uvicorn(CHECKOUT)
    assert (done.returncode, done.stderr) == (0, "")
    assert done.stdout.startswith("Loaded ") and "---- a blank template ----" in done.stdout
