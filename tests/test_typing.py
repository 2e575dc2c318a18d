"""The typed API: stubs and py.typed installed beside the extension module, true to it
(mypy's stubtest), and checked the way users check their code: mypy --strict and
basedpyright pass the typed example and report every marked line of the mistakes module,
and no other line.

The checkers run in subprocesses against the tree that holds the extension module these
tests import (build/stage under PYTHONPATH, or site-packages after pip install): that
directory comes first on their search path, and the tests confirm that both resolved
tarnwick to the stubs found there."""

import json
import os
import re
import shutil
import subprocess
import sys
from collections import namedtuple
from pathlib import Path

import pytest

import tarnwick
from support import EXAMPLES, run_python
from tarnwick import ConfigNode

EXAMPLE = EXAMPLES / "typed_config.py"
MISTAKES = Path(__file__).resolve().with_name("typing_mistakes.py")

MODULE_DIR = Path(tarnwick.__file__).resolve().parent
STUB_DIR = MODULE_DIR / "tarnwick"
STUB_FILES = ["__init__.pyi", "node.pyi", "leaf.pyi", "utils.pyi", "cli.pyi", "decorators.pyi"]

# What each checker reports for a use of something marked deprecated.
DEPRECATION_CODES = {"mypy": "deprecated", "basedpyright": "reportDeprecated"}
CHECKERS = list(DEPRECATION_CODES)

Diagnostic = namedtuple("Diagnostic", "file line severity code message")


def checker_env():
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in (str(MODULE_DIR), env.get("PYTHONPATH")) if p)
    return env


class Checks:
    """The checker runs, started together (they take some seconds each) in a scratch
    directory holding copies of the two checked modules, so that no checker finds the
    source tree's own tarnwick directory or a configuration file of the checkout."""

    def __init__(self, work):
        self.work = work
        for module in (EXAMPLE, MISTAKES):
            shutil.copy(module, work / module.name)
        (work / "strict.ini").write_text("[mypy]\nstrict = True\n")
        self.runs = {}
        files = [EXAMPLE.name, MISTAKES.name]
        self.start("stubtest", "-m", "mypy.stubtest", "tarnwick", "--mypy-config-file", "strict.ini")
        # -v logs the path of every file mypy parses; JSON lines hold the diagnostics.
        self.start("mypy", "-m", "mypy", "--strict", "--enable-error-code", "deprecated",
                   "--cache-dir", str(work / "mypy-cache"), "-O", "json", "-v", *files)
        self.start("basedpyright", "-m", "basedpyright", "--outputjson", "--pythonpath", sys.executable,
                   *files, *(str(STUB_DIR / name) for name in STUB_FILES))
        self.start("verifytypes", "-m", "basedpyright", "--outputjson", "--pythonpath", sys.executable,
                   "--verifytypes", "tarnwick")

    def start(self, name, *args):
        out = open(self.work / f"{name}.out", "w")
        err = open(self.work / f"{name}.err", "w")
        process = subprocess.Popen([sys.executable, *args], cwd=self.work, env=checker_env(),
                                   stdout=out, stderr=err, stdin=subprocess.DEVNULL)
        self.runs[name] = (process, out, err)

    def result(self, name):
        process, out, err = self.runs[name]
        returncode = process.wait(timeout=300)
        out.close()
        err.close()
        return returncode, (self.work / f"{name}.out").read_text(), (self.work / f"{name}.err").read_text()

    def stop(self):
        for process, out, err in self.runs.values():
            if process.poll() is None:
                process.kill()
                process.wait()
            out.close()
            err.close()

    def diagnostics(self, checker):
        _, out, _ = self.result(checker)
        if checker == "mypy":
            return [Diagnostic(Path(d["file"]).name, d["line"], d["severity"], d["code"], d["message"])
                    for d in map(json.loads, out.splitlines())]
        return [Diagnostic(Path(d["file"]).name, d["range"]["start"]["line"] + 1, d["severity"],
                           d.get("rule"), d["message"])
                for d in json.loads(out)["generalDiagnostics"]]


@pytest.fixture(scope="module")
def checks(tmp_path_factory):
    runs = Checks(tmp_path_factory.mktemp("typing"))
    yield runs
    runs.stop()


def marked_lines(kind):
    return {number for number, line in enumerate(MISTAKES.read_text().splitlines(), 1)
            if re.search(rf"#\s*{kind}\s*$", line)}


def listing(diagnostics):
    return "\n".join(f"{d.file}:{d.line}: {d.severity} [{d.code}] {d.message}" for d in diagnostics)


def test_stubs_and_marker_are_installed_beside_the_module_that_import_picks():
    assert sorted(p.name for p in STUB_DIR.glob("*.pyi")) == sorted(STUB_FILES)
    assert (STUB_DIR / "py.typed").is_file()
    # The directory still holds no __init__.py: `import tarnwick` is the extension module.
    assert not (STUB_DIR / "__init__.py").exists()
    assert tarnwick.__file__.endswith(".so") and tarnwick.__spec__.origin == tarnwick.__file__


def test_both_checkers_resolve_tarnwick_to_the_stubs_beside_the_tested_module(checks):
    _, _, log = checks.result("mypy")
    parsed = dict(re.findall(r"^LOG:  Parsing (\S+) \((tarnwick(?:\.\w+)?)\)$", log, re.M))
    assert {module: Path(path).parent for path, module in parsed.items()} == {
        module: STUB_DIR for module in
        ["tarnwick", "tarnwick.node", "tarnwick.leaf", "tarnwick.utils", "tarnwick.cli", "tarnwick.decorators"]
    }
    _, out, _ = checks.result("verifytypes")
    completeness = json.loads(out)["typeCompleteness"]
    assert Path(completeness["packageRootDirectory"]) == STUB_DIR
    assert Path(completeness["pyTypedPath"]) == STUB_DIR / "py.typed"


def test_stubtest_finds_the_stubs_true_to_the_module(checks):
    returncode, out, err = checks.result("stubtest")
    assert returncode == 0, out + err
    assert out.startswith("Success: no issues found"), out


@pytest.mark.parametrize("checker", CHECKERS)
def test_typed_example_passes_the_checker(checks, checker):
    found = [d for d in checks.diagnostics(checker)
             if d.file == EXAMPLE.name and d.severity in ("error", "warning")]
    assert found == [], listing(found)


def test_stubs_themselves_have_no_basedpyright_errors(checks):
    found = [d for d in checks.diagnostics("basedpyright")
             if d.file in STUB_FILES and d.severity == "error"]
    assert found == [], listing(found)


@pytest.mark.parametrize("checker", CHECKERS)
def test_every_marked_mistake_and_no_other_line_is_reported(checks, checker):
    found = [d for d in checks.diagnostics(checker) if d.file == MISTAKES.name]
    deprecations = [d for d in found if d.code == DEPRECATION_CODES[checker]]
    errors = [d for d in found if d.severity == "error" and d not in deprecations]
    for kind, reported in (("error", errors), ("deprecated", deprecations)):
        marked = marked_lines(kind)
        unreported = sorted(marked - {d.line for d in reported})
        unexpected = [d for d in reported if d.line not in marked]
        assert (unreported, unexpected) == ([], []), (
            f"marked {kind} lines not reported: {unreported}\nreported on unmarked lines:\n{listing(unexpected)}")


@pytest.mark.parametrize("checker", CHECKERS)
def test_deprecation_reported_by_the_checker_quotes_the_runtime_warning(checks, checker):
    with pytest.warns(DeprecationWarning) as caught:
        tarnwick.add_multi_type_field("backend", [ConfigNode])
    [reported] = [d for d in checks.diagnostics(checker) if d.code == DEPRECATION_CODES[checker]]
    assert str(caught[0].message) in reported.message


def test_typed_example_runs_against_the_module(tmp_path):
    run = run_python(str(EXAMPLE), cwd=tmp_path)
    assert run.returncode == 0, run.stderr
    lines = run.stdout.splitlines()
    assert lines[0] == "orders listens on 127.0.0.1:8081, storage PostgreSQL server"
    assert "data dictionary: {'url': 'http://127.0.0.1:8081/'}" in lines
    assert "valid: True errors: 0" in lines
    assert lines[-1] == "chosen option: 0"
