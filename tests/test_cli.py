"""tarnwick.cli: print_md and the UserSelect terminal chooser."""

import dataclasses
import inspect
import os
import random
import re
import sys
import types
import typing
from pathlib import Path

import loguru
import noneprompt
import pytest
import rich.console
import rich.markdown
import rich.text

import tarnwick
import tarnwick.cli as cli
from support import DOWN, ENTER, SPACE, run_python, terminal
from tarnwick.cli import UserSelect

CHOOSER_CHILD = str(Path(__file__).with_name("chooser_child.py"))
RETRY_LINE = "[x] 您没有选择任何选项，请重试（按空格选择选项，按回车确认）"
SINGLE_WARNING = "Single selector loading error, system made random selection. Options: "
MULTIPLE_WARNING = "Multiple selector loading error, system made random selection. Options: "


# ---- fixtures and fakes ----


def scripted_prompt(*answers):
    """A prompt class whose successive `prompt()` calls give `answers` in turn (an
    exception instance is raised instead); every instance is recorded in `made`."""

    class Prompt:
        made = []
        script = list(answers)

        def __init__(self, *args, **kwargs):
            self.args, self.kwargs = args, kwargs
            Prompt.made.append(self)

        def prompt(self, *args, **kwargs):
            assert not args and not kwargs
            answer = Prompt.script.pop(0)
            if isinstance(answer, BaseException):
                raise answer
            return answer

    return Prompt


@pytest.fixture
def random_kept():
    """The shared generator's state as it was before the test seeded it."""
    state = random.getstate()
    yield
    random.setstate(state)


@pytest.fixture
def no_prompt(monkeypatch):
    """Both prompt classes replaced by ones that record any use."""
    list_prompt, checkbox_prompt = scripted_prompt(), scripted_prompt()
    monkeypatch.setattr(cli, "ListPrompt", list_prompt)
    monkeypatch.setattr(cli, "CheckboxPrompt", checkbox_prompt)
    return list_prompt, checkbox_prompt


class Failing:
    """Raises `error` when called (a stand-in for a prompt class or a console)."""

    def __init__(self, error):
        self.error = error

    def __call__(self, *args, **kwargs):
        raise self.error


# ---- the module and the class ----


def test_module_binds_its_names_in_order():
    names = [name for name in vars(cli) if not name.startswith("__")]
    assert names == ["random", "dataclass", "List", "logger", "CheckboxPrompt", "ListPrompt", "Choice",
                     "Console", "Markdown", "Text", "print_md", "UserSelect"]
    assert cli.__doc__ is None
    assert cli.random is random and cli.dataclass is dataclasses.dataclass and cli.List is typing.List
    assert cli.logger is loguru.logger
    assert (cli.CheckboxPrompt, cli.ListPrompt, cli.Choice) == (
        noneprompt.CheckboxPrompt, noneprompt.ListPrompt, noneprompt.Choice)
    assert (cli.Console, cli.Markdown, cli.Text) == (rich.console.Console, rich.markdown.Markdown, rich.text.Text)
    assert tarnwick.UserSelect is cli.UserSelect and tarnwick.print_md is cli.print_md


def test_print_md_is_a_documented_function():
    assert isinstance(cli.print_md, types.FunctionType)
    assert cli.print_md.__name__ == cli.print_md.__qualname__ == "print_md"
    assert cli.print_md.__module__ == "tarnwick.cli"
    assert cli.print_md.__doc__ == "Print Markdown text to console."
    assert cli.print_md.__annotations__ == {"md": str}
    assert str(inspect.signature(cli.print_md)) == "(md: str)"


def test_user_select_is_a_default_dataclass_of_a_plain_class():
    assert dataclasses.is_dataclass(UserSelect)
    assert UserSelect.__bases__ == (object,)
    assert UserSelect.__module__ == "tarnwick.cli" and UserSelect.__qualname__ == "UserSelect"
    assert UserSelect.__doc__ == "A class to help user select from a list of options."
    assert UserSelect.__annotations__ == {"options": typing.List[str], "title": str, "desc": str, "required": bool}
    fields = [(f.name, f.default) for f in dataclasses.fields(UserSelect)]
    assert fields == [("options", dataclasses.MISSING), ("title", ""), ("desc", ""), ("required", True)]
    assert (UserSelect.title, UserSelect.desc, UserSelect.required) == ("", "", True)
    params = UserSelect.__dataclass_params__
    assert (params.init, params.repr, params.eq, params.order, params.frozen) == (True, True, True, False, False)
    assert UserSelect.__hash__ is None


@pytest.mark.parametrize(
    "name, returns, doc",
    [
        ("__post_init__", None, None),
        ("single_select", int, "Return the index of the selected option."),
        ("multiple_select", typing.List[int], "Return the indexes of the selected options."),
    ],
)
def test_user_select_operations(name, returns, doc):
    operation = vars(UserSelect)[name]
    assert isinstance(operation, types.FunctionType)
    assert operation.__name__ == name and operation.__qualname__ == f"UserSelect.{name}"
    assert operation.__doc__ == doc
    assert operation.__annotations__ == ({} if returns is None else {"return": returns})
    assert operation.__code__.co_varnames[: operation.__code__.co_argcount] == ("self",)


def test_initialiser_stores_arguments_unchanged():
    options = ("not", "a", "list")
    select = UserSelect(options, "Question", "", 0)
    assert select.options is options
    assert (select.title, select.desc, select.required) == ("Question", "", 0)


# ---- construction: description and choices ----


def test_print_md_renders_markdown(capsys):
    assert cli.print_md("Some **bold** words and `code`") is None
    out = capsys.readouterr().out
    assert "Some bold words and code" in out
    assert "**" not in out and "`" not in out


def test_print_md_makes_a_new_console_per_call(monkeypatch):
    made = []

    class Console:
        def __init__(self, *args, **kwargs):
            assert not args and not kwargs
            self.printed = []
            made.append(self)

        def print(self, *args, **kwargs):
            self.printed.append((args, kwargs))

    monkeypatch.setattr(cli, "Console", Console)
    monkeypatch.setattr(cli, "Markdown", lambda *args, **kwargs: ("markdown", args, kwargs))
    cli.print_md("one")
    cli.print_md(md="two")
    assert [console.printed for console in made] == [
        [((("markdown", ("one",), {}),), {})],
        [((("markdown", ("two",), {}),), {})],
    ]


@pytest.mark.parametrize("options", [[], ["only"], ["a", "b"]], ids=["no options", "one option", "two options"])
def test_description_is_printed_once_at_construction(monkeypatch, no_prompt, options):
    printed = []
    monkeypatch.setattr(cli, "print_md", printed.append)
    select = UserSelect(options, title="Q", desc="**Careful**")
    assert printed == ["**Careful**"]
    if len(options) < 2:
        select.single_select()
        select.multiple_select()
    assert printed == ["**Careful**"]


def test_description_is_rendered_on_the_terminal(capsys):
    UserSelect(["only"], desc="A **bold** note")
    out = capsys.readouterr().out
    assert "A bold note" in out and "**" not in out


@pytest.mark.parametrize("desc", ["", None, 0])
def test_falsy_description_prints_nothing(monkeypatch, capsys, desc):
    printed = []
    monkeypatch.setattr(cli, "print_md", printed.append)
    UserSelect(["a", "b"], desc=desc)
    assert printed == [] and capsys.readouterr().out == ""


def test_failing_description_print_fails_construction(monkeypatch):
    monkeypatch.setattr(cli, "print_md", Failing(OSError("terminal gone")))
    with pytest.raises(OSError, match="terminal gone"):
        UserSelect(["a", "b"], desc="text")


def test_choices_carry_the_option_positions():
    select = UserSelect(["same", "same", "other"])
    assert all(type(choice) is noneprompt.Choice for choice in select.choices)
    assert [(choice.name, choice.data) for choice in select.choices] == [("same", 0), ("same", 1), ("other", 2)]
    assert UserSelect([]).choices == []


def test_choices_use_the_module_choice(monkeypatch):
    monkeypatch.setattr(cli, "Choice", lambda **kwargs: kwargs)
    assert UserSelect(["x", "y"]).choices == [{"name": "x", "data": 0}, {"name": "y", "data": 1}]


def test_equality_and_repr_leave_choices_out():
    first, second = UserSelect(["a", "b"], "Q"), UserSelect(["a", "b"], "Q")
    first.choices = ["changed"]
    assert first == second
    assert first != UserSelect(["a", "b"], "Q", required=False)
    assert repr(second) == "UserSelect(options=['a', 'b'], title='Q', desc='', required=True)"
    with pytest.raises(TypeError):
        hash(first)


# ---- answering without the terminal ----


@pytest.mark.parametrize("options", [[], ["only"]], ids=["no options", "one option"])
def test_fewer_than_two_options_answer_without_prompting(no_prompt, warning_records, capsys, options):
    select = UserSelect(options, title="Q")
    assert select.single_select() == 0
    first, second = select.multiple_select(), select.multiple_select()
    assert first == second == [0] and first is not second
    assert [prompt.made for prompt in no_prompt] == [[], []]
    assert warning_records == [] and capsys.readouterr() == ("", "")


def test_single_select_answers_the_chosen_record_data(monkeypatch, warning_records):
    select = UserSelect(["a", "b", "c"], title="Which?")
    prompt = scripted_prompt(select.choices[2], types.SimpleNamespace(data="anything"))
    monkeypatch.setattr(cli, "ListPrompt", prompt)
    assert select.single_select() == 2
    assert select.single_select() == "anything"
    first, second = prompt.made
    assert first is not second
    assert first.args == ("Which?", select.choices) and first.args[1] is select.choices
    assert first.kwargs == {}
    assert warning_records == []


def test_multiple_select_asks_again_after_an_empty_required_choice(monkeypatch, capsys, warning_records):
    select = UserSelect(["a", "b", "c"], title="Which?")
    prompt = scripted_prompt((), [], (select.choices[2], select.choices[0]))
    monkeypatch.setattr(cli, "CheckboxPrompt", prompt)
    assert select.multiple_select() == [2, 0]
    assert len(prompt.made) == 3 and len({id(p) for p in prompt.made}) == 3
    assert all(p.args == ("Which?", select.choices) and p.kwargs == {} for p in prompt.made)
    assert capsys.readouterr().out == (RETRY_LINE + "\n") * 2
    assert warning_records == []


def test_retry_line_is_red_text_on_a_new_console(monkeypatch):
    made = []

    class Console:
        def __init__(self, *args, **kwargs):
            assert not args and not kwargs
            made.append(self)

        def print(self, *args, **kwargs):
            self.printed = (args, kwargs)

    monkeypatch.setattr(cli, "Console", Console)
    monkeypatch.setattr(cli, "CheckboxPrompt", scripted_prompt((), (), [types.SimpleNamespace(data=1)]))
    assert UserSelect(["a", "b"]).multiple_select() == [1]
    assert len(made) == 2 and made[0] is not made[1]
    (text,), kwargs = made[0].printed
    assert kwargs == {} and isinstance(text, rich.text.Text)
    assert text.plain == RETRY_LINE and str(text.style) == "red"


@pytest.mark.parametrize("required", [False, 0, ""])
def test_multiple_select_not_required_accepts_an_empty_choice(monkeypatch, capsys, required):
    monkeypatch.setattr(cli, "CheckboxPrompt", scripted_prompt(()))
    assert UserSelect(["a", "b"], required=required).multiple_select() == []
    assert capsys.readouterr().out == ""


# ---- the random fallback ----


def failing_prompt(where, multiple):
    """A prompt class that raises an ordinary exception at the given step, and the text
    of that exception."""
    if where == "building the prompt":
        return Failing(LookupError("no terminal here")), "no terminal here"
    if where == "prompting":
        return scripted_prompt(LookupError("no terminal here")), "no terminal here"
    record = object()  # has no `data`: reading it raises AttributeError
    return scripted_prompt([record] if multiple else record), "'object' object has no attribute 'data'"


FAILURE_STEPS = ["building the prompt", "prompting", "reading the answer"]


@pytest.mark.parametrize("where", FAILURE_STEPS)
def test_single_select_falls_back_at_random_with_one_warning(monkeypatch, warning_records, random_kept, where):
    prompt, error_text = failing_prompt(where, multiple=False)
    monkeypatch.setattr(cli, "ListPrompt", prompt)
    select = UserSelect(["A", "B", "C"])
    random.seed(20240601)
    answer = select.single_select()
    random.seed(20240601)
    assert answer == random.randint(0, 2)

    [record] = warning_records
    assert record["level"].name == "WARNING"
    assert record["message"] == f"{SINGLE_WARNING}['A', 'B', 'C'], exception: {error_text}"


@pytest.mark.parametrize("where", FAILURE_STEPS + ["the retry line"])
def test_multiple_select_falls_back_at_random_with_one_warning(monkeypatch, warning_records, random_kept, where):
    if where == "the retry line":
        prompt, error_text = scripted_prompt(()), "console broken"
        monkeypatch.setattr(cli, "Console", Failing(RuntimeError(error_text)))
    else:
        prompt, error_text = failing_prompt(where, multiple=True)
    monkeypatch.setattr(cli, "CheckboxPrompt", prompt)
    select = UserSelect(["A", "B", "C", "D"])
    random.seed(7)
    answer = select.multiple_select()
    random.seed(7)
    count = random.randint(1, 4)
    assert answer == random.sample(range(4), count)

    [record] = warning_records
    assert record["level"].name == "WARNING"
    assert record["message"] == f"{MULTIPLE_WARNING}['A', 'B', 'C', 'D'], exception: {error_text}"


def test_multiple_fallback_is_never_empty(monkeypatch, warning_records, random_kept):
    monkeypatch.setattr(cli, "CheckboxPrompt", Failing(ValueError()))
    select = UserSelect(["A", "B"], required=False)
    answers = set()
    for seed in range(40):
        random.seed(seed)
        answers.add(tuple(select.multiple_select()))
    assert answers <= {(0,), (1,), (0, 1), (1, 0)} and () not in answers
    assert len(warning_records) == 40


def test_fallback_reads_the_current_options(monkeypatch):
    calls = []
    fake_random = types.SimpleNamespace(
        randint=lambda a, b: calls.append(("randint", a, b)) or 2,
        sample=lambda population, k: calls.append(("sample", list(population), k)) or ["sampled"],
    )
    warned = []
    monkeypatch.setattr(cli, "random", fake_random)
    monkeypatch.setattr(cli, "logger", types.SimpleNamespace(warning=lambda *args, **kwargs: warned.append(args)))
    monkeypatch.setattr(cli, "ListPrompt", Failing(ValueError("x")))
    monkeypatch.setattr(cli, "CheckboxPrompt", Failing(ValueError("y")))
    select = UserSelect(["a", "b"])
    select.options = ["p", "q", "r"]

    assert select.single_select() == 2
    assert select.multiple_select() == ["sampled"]
    assert calls == [("randint", 0, 2), ("randint", 1, 3), ("sample", [0, 1, 2], 2)]
    assert warned == [(SINGLE_WARNING + "['p', 'q', 'r'], exception: x",),
                      (MULTIPLE_WARNING + "['p', 'q', 'r'], exception: y",)]


def test_warning_texts_use_format(monkeypatch, warning_records):
    class Shown(Exception):
        def __format__(self, spec):
            return f"formatted<{spec}>"

    class Options(list):
        def __format__(self, spec):
            return f"options<{spec}>"

    monkeypatch.setattr(cli, "ListPrompt", Failing(Shown()))
    select = UserSelect(["a", "b"])
    select.options = Options(["a", "b"])
    select.single_select()
    assert warning_records[0]["message"] == SINGLE_WARNING + "options<>, exception: formatted<>"


@pytest.mark.parametrize("operation", ["single_select", "multiple_select"])
def test_the_caught_exception_is_handled_while_warning(monkeypatch, operation):
    error = ValueError("original")
    seen = []
    monkeypatch.setattr(cli, "ListPrompt", Failing(error))
    monkeypatch.setattr(cli, "CheckboxPrompt", Failing(error))
    monkeypatch.setattr(cli, "logger", types.SimpleNamespace(warning=lambda text: seen.append(sys.exception())))
    getattr(UserSelect(["a", "b"]), operation)()
    assert seen == [error]
    assert sys.exception() is None

    def broken_warning(text):
        raise RuntimeError("logger broken")

    monkeypatch.setattr(cli, "logger", types.SimpleNamespace(warning=broken_warning))
    with pytest.raises(RuntimeError, match="logger broken") as raised:
        getattr(UserSelect(["a", "b"]), operation)()
    assert raised.value.__context__ is error
    assert sys.exception() is None


@pytest.mark.parametrize("operation", ["single_select", "multiple_select"])
def test_a_generator_that_chooses_keeps_no_handled_exception_of_its_caller(monkeypatch, operation):
    monkeypatch.setattr(cli, "ListPrompt", Failing(ValueError("no terminal")))
    monkeypatch.setattr(cli, "CheckboxPrompt", Failing(ValueError("no terminal")))
    monkeypatch.setattr(cli, "logger", types.SimpleNamespace(warning=lambda text: None))

    def choosing():
        getattr(UserSelect(["a", "b"]), operation)()
        yield sys.exception()
        yield sys.exception()

    outer = KeyError("outer")
    try:
        raise outer
    except KeyError:
        steps = choosing()
        assert next(steps) is outer  # the caller's, seen through the generator
    assert next(steps) is None  # as in a generator whose except clause is written in Python


@pytest.mark.parametrize("error", [KeyboardInterrupt(), SystemExit(3), GeneratorExit()], ids=lambda error: type(error).__name__)
@pytest.mark.parametrize("operation", ["single_select", "multiple_select"])
def test_exceptions_outside_the_exception_family_propagate(monkeypatch, warning_records, operation, error):
    monkeypatch.setattr(cli, "ListPrompt", scripted_prompt(error))
    monkeypatch.setattr(cli, "CheckboxPrompt", scripted_prompt(error))
    state = random.getstate()
    with pytest.raises(type(error)) as raised:
        getattr(UserSelect(["a", "b"]), operation)()
    assert raised.value is error
    assert warning_records == []
    assert random.getstate() == state


@pytest.mark.parametrize("operation", ["single_select", "multiple_select"])
def test_failures_outside_the_prompt_propagate(no_prompt, warning_records, operation):
    select = UserSelect(["a", "b"])
    select.options = 5
    with pytest.raises(TypeError):
        getattr(select, operation)()
    assert warning_records == []


# ---- a real terminal ----


def answer_cursor_request(child):
    """The prompt asks the terminal where the cursor is when it starts; answer as a
    terminal does (it then takes keys at once)."""
    child.expect_exact("\x1b[6n")
    child.send("\x1b[1;1R")


def chooser_terminal(mode):
    """The chooser child asking in `mode` on a pseudo-terminal; it must end normally."""
    return terminal([CHOOSER_CHILD, mode], env=dict(os.environ, TERM="xterm-256color"), timeout=30,
                    dimensions=(24, 80))


def answer_of(child):
    child.expect(r"ANSWER=(.+?)\r?\n")
    return child.match.group(1)


def test_single_select_in_a_terminal():
    with chooser_terminal("single") as child:
        answer_cursor_request(child)
        child.expect_exact("Pick one")
        child.expect_exact("gamma")
        child.send(DOWN + DOWN + ENTER)
        assert answer_of(child) == "2"


def test_multiple_select_in_a_terminal_asks_again_after_an_empty_choice():
    with chooser_terminal("multiple") as child:
        answer_cursor_request(child)
        child.expect_exact("gamma")
        child.send(ENTER)
        child.expect(re.escape("\x1b[31m" + RETRY_LINE))
        answer_cursor_request(child)
        child.expect_exact("gamma")
        child.send(DOWN + SPACE + DOWN + SPACE + ENTER)
        assert answer_of(child) == "[1, 2]"


@pytest.mark.parametrize(
    "mode, warning, answers",
    [("single", SINGLE_WARNING, {"0", "1", "2"}), ("multiple", MULTIPLE_WARNING, None)],
    ids=["single", "multiple"],
)
def test_without_a_terminal_the_chooser_answers_at_random(mode, warning, answers):
    done = run_python(CHOOSER_CHILD, mode, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stderr.count(warning) == 1
    assert done.stderr.count("selector loading error") == 1
    assert f"{warning}['alpha', 'beta', 'gamma'], exception: " in done.stderr
    [answer] = re.findall(r"^ANSWER=(.*)$", done.stdout, re.MULTILINE)
    if answers is not None:
        assert answer in answers
    else:
        picked = [int(index) for index in re.fullmatch(r"\[(.*)\]", answer).group(1).split(", ")]
        assert 1 <= len(picked) == len(set(picked)) <= 3 and set(picked) <= {0, 1, 2}
