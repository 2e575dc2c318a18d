"""A native function's declaration and its C++ body cannot disagree: the body takes one
argument per declared parameter, typed by the parameter's name and kind, so a parameter
added, dropped, swapped or of another kind fails to build."""

import concurrent.futures
import shutil
import subprocess
import sysconfig
from pathlib import Path

import pybind11
import pytest

SOURCES = Path(__file__).resolve().parent.parent / "tarnwick"
PROBE = Path(__file__).resolve().parent / "probes" / "declarations.cpp"
COMPILER = shutil.which("g++") or shutil.which("c++")

pytestmark = pytest.mark.skipif(COMPILER is None or not SOURCES.is_dir(), reason="needs a C++ compiler and the sources")

CASES = {
    0: None,
    1: "a declaration lists one parameter for each argument its body takes",
    2: "a declaration lists one parameter for each argument its body takes",
    3: "each argument of the body is typed by the name and kind of its parameter",
    4: "each argument of the body is typed by the name and kind of its parameter",
    5: "parameters stand in signature order",
}


def compile_probe(number):
    command = [COMPILER, "-std=c++17", "-fsyntax-only", f"-DPROBE={number}", f"-I{SOURCES}",
               f"-I{pybind11.get_include()}", f"-I{sysconfig.get_paths()['include']}", str(PROBE)]
    return subprocess.run(command, capture_output=True, text=True, timeout=300)


@pytest.fixture(scope="module")
def compiled():
    with concurrent.futures.ThreadPoolExecutor() as pool:
        return dict(zip(CASES, pool.map(compile_probe, CASES)))


@pytest.mark.parametrize("number, message", CASES.items(), ids=[f"probe{n}" for n in CASES])
def test_a_declaration_builds_only_as_its_body_takes_it(compiled, number, message):
    result = compiled[number]
    if message is None:
        assert result.returncode == 0, result.stderr
    else:
        assert result.returncode != 0 and message in result.stderr, result.stderr[-3000:]
