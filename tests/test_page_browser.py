"""The built-in page in headless Chromium (Debian's build, driven by Playwright), served
by a real uvicorn server: what a person sees and can do, by mouse and by keyboard."""

import json
import re
import shutil
from typing import List, Optional

import fastapi
import pytest
from pydantic import Field

from served_app import UPLOAD, Listener, UploadService, router_app, running_server
from tarnwick import ConfigNode, set_title

sync_api = pytest.importorskip("playwright.sync_api")
expect = sync_api.expect

CHROMIUM = shutil.which("chromium")
pytestmark = pytest.mark.skipif(CHROMIUM is None, reason="Debian's chromium is not installed (tools/test installs it)")

WRONG = {**UPLOAD, "max_size": "big", "listener": {"host": "0.0.0.0", "port": 70000}}


@pytest.fixture(scope="module")
def browser():
    with sync_api.sync_playwright() as playwright:
        browser = playwright.chromium.launch(executable_path=CHROMIUM)
        yield browser
        browser.close()


@pytest.fixture
def open_page(browser, served_app_url):
    """Opens a page of the server in a fresh browser context, once its schema and example
    have loaded; `page.problems` collects console errors and warnings and page errors."""
    contexts = []

    def open_(path="/uploads/", width=1280, height=900, base=None, before=None):
        context = browser.new_context(viewport={"width": width, "height": height}, accept_downloads=True)
        contexts.append(context)
        page = context.new_page()
        page.problems = []
        page.on("console", lambda m: page.problems.append(f"{m.type}: {m.text}") if m.type in ("error", "warning") else None)
        page.on("pageerror", lambda error: page.problems.append(f"page error: {error}"))
        if before:
            before(page)
        page.goto((base or served_app_url) + path)
        if before is None:
            expect(page.locator("#tree .key").first).to_be_visible()
            page.wait_for_function("document.getElementById('editor').value.trim() !== ''")
        return page

    yield open_
    for context in contexts:
        context.close()


def act(page, button):
    page.click("#" + button)
    expect(page.locator("#result-panel")).not_to_have_attribute("aria-busy", "true")


def output_text(page):
    return page.locator("#output").text_content()


def error_rows(page):
    rows = page.locator("#errors tbody tr")
    return [
        (rows.nth(i).locator("td.path").text_content(), rows.nth(i).locator(".msg").text_content())
        for i in range(rows.count())
    ]


def test_the_page_shows_the_field_tree(open_page):
    page = open_page()
    expect(page.locator("h1")).to_have_text("Upload service")
    expect(page).to_have_title("Upload service")
    expect(page.locator("#node-doc")).to_have_text("Settings of the upload service.")
    expect(page.locator("#api-base")).to_have_text("/uploads/")
    keys = page.locator("#tree .key").all_text_contents()
    assert keys == ["name", "max_size", "log_level", "tags", "listener", "host", "port", "store",
                    "root", "kind", "bucket", "region", "kind"]
    tree = page.locator("#tree")
    expect(tree).to_contain_text("Largest upload, in megabytes.")
    expect(tree).to_contain_text("Where requests arrive.")
    expect(tree).to_contain_text("Variant: Local disk")
    expect(tree).to_contain_text("Variant: Object store")
    expect(tree).to_contain_text('"DEBUG" | "INFO" | "WARNING"')
    listener = page.locator("#tree li", has=page.locator(".key", has_text="listener")).first
    expect(listener.locator(".badge.required").first).to_be_visible()
    max_size = page.locator("#tree li", has=page.locator(".key", has_text="max_size")).first
    expect(max_size).to_contain_text("default: 10")
    expect(max_size.locator(".badge.required")).to_have_count(0)
    assert page.problems == []


def test_examples_as_json_and_yaml_with_or_without_defaults(open_page):
    page = open_page()
    act(page, "example-json")
    expect(page.locator("#result-heading")).to_have_text("Example (JSON)")
    example = json.loads(output_text(page))
    assert example["name"] == "uploads" and example["max_size"] == 10 and example["listener"]["port"] == 8080
    act(page, "example-yaml")
    text = output_text(page)
    assert "name: uploads" in text and "max_size: 10" in text
    assert not [line for line in text.splitlines() if line.lstrip().startswith("#")]
    page.uncheck("#with-defaults")
    act(page, "example-json")
    expect(page.locator("#status")).to_have_text("A random example.")
    UploadService.model_validate(json.loads(output_text(page)))
    act(page, "example-edit")
    UploadService.model_validate(json.loads(page.input_value("#editor")))
    assert page.problems == []


def test_validating_a_wrong_body_shows_each_error_by_field(open_page):
    page = open_page()
    page.fill("#editor", json.dumps(WRONG, indent=2))
    act(page, "validate")
    expect(page.locator("#status")).to_have_text("The data is not valid: 2 problems.")
    rows = error_rows(page)
    assert [path for path, _ in rows] == ["max_size", "listener"]
    assert "valid integer" in rows[0][1]
    assert "port must be between 1 and 65535, not 70000" in rows[1][1]
    expect(page.locator("#errors tbody tr").first.locator("td.input")).to_have_text('"big"')
    page.fill("#editor", json.dumps(UPLOAD))
    act(page, "validate")
    expect(page.locator("#status")).to_have_text("Valid: the data passes every check.")
    expect(page.locator("#errors")).to_be_hidden()
    assert page.problems == []


@pytest.mark.parametrize(
    "text, message",
    [
        ("", "The editor is empty"),
        ("{ oops", "The editor does not hold valid JSON"),
        ("[1, 2]", "The data must be a JSON object"),
    ],
)
def test_text_that_is_not_an_object_is_explained(open_page, text, message):
    page = open_page()
    page.fill("#editor", text)
    act(page, "to-yaml")
    expect(page.locator("#status")).to_contain_text(message)
    expect(page.locator("#status")).to_have_class(re.compile(r"\berror\b"))
    expect(page.locator("#output-box")).to_be_hidden()
    assert page.problems == []


def test_converting_to_yaml_shows_the_comment_lines_and_offers_the_text(open_page, tmp_path):
    page = open_page()
    page.fill("#editor", json.dumps(UPLOAD, indent=2))
    act(page, "to-yaml")
    expected = UploadService.model_validate(UPLOAD).model_dump_yaml(comment=True).rstrip("\n")
    assert output_text(page).rstrip("\n") == expected
    comments = page.locator("#output .comment").all_text_contents()
    assert comments[:1] == ["# Settings of the upload service."]
    assert {"# Listener", "# Where requests arrive.", "  # Object store"} <= set(comments)
    page.screenshot(path=tmp_path / "page-yaml.png", full_page=True)
    assert (tmp_path / "page-yaml.png").stat().st_size > 0

    with page.expect_download() as download_info:
        page.click("#download")
    download = download_info.value
    assert download.suggested_filename == "Upload_service.yaml"
    assert (download.path().read_text(encoding="utf-8")).rstrip("\n") == expected
    page.click("#copy")
    expect(page.locator("#copy-status")).to_have_text(re.compile(r"^(Copied\.|Copying is not allowed here.*)$"))

    page.uncheck("#yaml-comment")
    page.fill("#yaml-indent", "4")
    act(page, "to-yaml")
    plain = output_text(page)
    assert plain.rstrip("\n") == UploadService.model_validate(UPLOAD).model_dump_yaml(indent=4).rstrip("\n")
    assert "    port: 9000" in plain.splitlines()
    expect(page.locator("#output .comment")).to_have_count(0)
    page.fill("#yaml-indent", "0")
    act(page, "to-yaml")
    expect(page.locator("#status")).to_have_text("Indent must be a whole number from 2 to 9.")
    assert page.problems == []


def test_converting_a_wrong_body_reports_its_errors_instead(open_page):
    page = open_page()
    page.fill("#editor", json.dumps(WRONG))
    for button in ["to-yaml", "to-dict"]:
        act(page, button)
        assert [path for path, _ in error_rows(page)] == ["max_size", "listener"]
        expect(page.locator("#output-box")).to_be_hidden()
    assert page.problems == []


def test_data_dictionaries_of_the_edited_data_and_of_an_example(open_page):
    page = open_page()
    page.fill("#editor", json.dumps(UPLOAD))
    act(page, "to-dict")
    assert json.loads(output_text(page)) == {"service": "photos"}
    act(page, "example-dict")
    expect(page.locator("#status")).to_have_text("The data dictionary of a random example.")
    assert set(json.loads(output_text(page))) == {"service"}
    assert page.problems == []


def test_the_page_works_from_the_keyboard(open_page):
    page = open_page()
    page.fill("#editor", json.dumps(WRONG))
    page.focus("#editor")
    page.keyboard.press("Control+Enter")
    expect(page.locator("#errors tbody tr")).to_have_count(2)
    page.fill("#editor", json.dumps(UPLOAD))
    page.focus("#editor")
    page.keyboard.press("Tab")
    page.keyboard.press("Tab")
    assert page.evaluate("document.activeElement.id") == "to-yaml"
    page.keyboard.press("Enter")
    expect(page.locator("#output .comment").first).to_have_text("# Settings of the upload service.")
    summary = page.locator("#tree summary").first
    summary.focus()
    page.keyboard.press("Enter")
    expect(page.locator("#tree details").first).not_to_have_attribute("open", "")
    page.keyboard.press("Enter")
    expect(page.locator("#tree details").first).to_have_attribute("open", "")
    assert page.problems == []


def test_a_narrow_window_needs_no_sideways_scrolling(open_page, tmp_path):
    page = open_page(width=360, height=740)
    page.fill("#editor", json.dumps(WRONG))
    act(page, "validate")
    assert page.evaluate("document.documentElement.scrollWidth") <= 360
    page.screenshot(path=tmp_path / "page-narrow-errors.png", full_page=True)
    page.fill("#editor", json.dumps(UPLOAD))
    act(page, "to-yaml")
    assert page.evaluate("document.documentElement.scrollWidth") <= 360
    boxes = [page.locator(selector).bounding_box() for selector in ["#schema-panel", "#result-panel"]]
    assert boxes[0]["x"] == boxes[1]["x"]  # one column
    assert page.problems == []


def test_data_is_shown_as_text_never_as_markup(open_page):
    page = open_page("/sneaky/")
    expect(page.locator("h1")).to_have_text("<script>window.injected = 'title'</script>")
    expect(page.locator("#node-doc")).to_contain_text('<img src=x onerror="window.injected = \'docstring\'">')
    expect(page.locator("#tree")).to_contain_text("<img src=y onerror=")
    markup = "<img src=q onerror=\"window.injected = 'input'\">"
    page.fill("#editor", json.dumps({"label": markup, "count": markup}))
    act(page, "validate")
    expect(page.locator("#errors tbody td.input")).to_have_text(json.dumps(markup))
    page.fill("#editor", json.dumps({"label": markup, "count": 2}))
    act(page, "to-yaml")
    assert markup in output_text(page)
    act(page, "example-json")
    assert page.locator("img").count() == 0
    assert page.locator("script").count() == 1
    assert page.evaluate("typeof window.injected") == "undefined"
    assert page.problems == []


def test_failed_requests_get_clear_messages(open_page):
    def break_the_api(page):
        page.route(re.compile(r".*/schema/\?.*"), lambda route: route.fulfill(status=500, body="Internal Server Error"))
        page.route(re.compile(r".*/mock/\?.*"), lambda route: route.abort())

    page = open_page(before=break_the_api)
    expect(page.locator("#schema-status")).to_have_text(
        "GET /uploads/schema/ failed: the server answered 500 Internal Server Error."
    )
    expect(page.locator("#status")).to_contain_text("The example could not be loaded: GET /uploads/mock/ failed")
    act(page, "example-json")
    expect(page.locator("#status")).to_contain_text("could not be reached")
    page.fill("#editor", json.dumps(UPLOAD))
    act(page, "validate")
    expect(page.locator("#status")).to_have_text("Valid: the data passes every check.")
    # The browser itself logs each failed load; the page adds nothing of its own.
    assert [p for p in page.problems if "Failed to load resource" not in p] == []


def test_the_page_works_under_any_prefix(open_page):
    app = fastapi.FastAPI()
    app.include_router(UploadService.get_api_router())
    app.include_router(Listener.get_api_router("/deep/er///"))
    with running_server(app) as url:
        root = open_page("/", base=url)
        expect(root.locator("#api-base")).to_have_text("/")
        root.fill("#editor", json.dumps(UPLOAD))
        act(root, "to-yaml")
        expect(root.locator("#output .comment").first).to_have_text("# Settings of the upload service.")
        deep = open_page("/deep/er/", base=url)
        expect(deep.locator("h1")).to_have_text("Listener")
        deep.fill("#editor", json.dumps({"port": 0}))
        act(deep, "validate")
        assert error_rows(deep) == [("(whole object)", "Value error, port must be between 1 and 65535, not 0")]
        assert root.problems == [] and deep.problems == []


@set_title("Tree")
class Tree(ConfigNode):
    """A node of a tree."""

    name: str = Field("root", description="The node's name.")
    children: List["Tree"] = Field([], description="The nodes below this one.")


@set_title("Section")
class Section(ConfigNode):
    """A part of a document."""

    heading: str = "Intro"
    parts: List["Paragraph"] = []


class Paragraph(ConfigNode):
    text: str = ""
    subsection: Optional[Section] = None


Section.model_rebuild()


class Forest(ConfigNode):
    """Trees side by side."""

    trees: List[Tree] = []


@pytest.mark.parametrize(
    "node, keys, referred, body",
    [
        pytest.param(Tree, ["name", "children"], "Tree", {"name": "a", "children": [{"name": "b"}]}, id="itself"),
        pytest.param(Section, ["heading", "parts", "text", "subsection"], "Section",
                     {"parts": [{"subsection": {"heading": "Deeper"}}]}, id="through another class"),
        pytest.param(Forest, ["trees", "name", "children"], "Tree", {"trees": [{"children": [{}]}]},
                     id="below the top"),
    ],
)
def test_a_class_that_refers_to_itself_shows_its_fields(open_page, node, keys, referred, body):
    # The schema's top of Tree and Section is a reference into $defs; the page follows it,
    # and marks where a class refers back to one already shown.
    title = node.get_title()
    with running_server(router_app(node, "/recursive/")) as url:
        page = open_page("/recursive/", base=url)
        expect(page.locator("h1")).to_have_text(title)
        expect(page).to_have_title(title)
        expect(page.locator("#node-doc")).to_have_text(node.__doc__)
        assert page.locator("#tree .key").all_text_contents() == keys
        assert page.locator("#tree .desc", has_text="Refers back").all_text_contents() == [
            f"Refers back to {referred} (see above)."
        ]
        page.fill("#editor", json.dumps(body))
        act(page, "to-yaml")
        expect(page.locator("#status")).to_have_text("Your data as YAML, with comments.")
        assert output_text(page).rstrip("\n") == node.model_validate(body).model_dump_yaml(comment=True).rstrip("\n")
        with page.expect_download() as download_info:
            page.click("#download")
        assert download_info.value.suggested_filename == title + ".yaml"
        assert page.problems == []


OWN_TEXT = '{\n  "name": "mine"\n}'


def test_loading_the_example_over_the_users_text_asks_first(open_page):
    page = open_page()
    page.fill("#editor", OWN_TEXT)
    act(page, "example-edit")
    expect(page.locator("#status")).to_have_text("The editor holds text of your own. Replace it with the example?")
    assert page.input_value("#editor") == OWN_TEXT
    # The safe answer has the focus: Enter keeps the text.
    assert page.evaluate("document.activeElement.id") == "replace-no"
    page.keyboard.press("Enter")
    expect(page.locator("#replace-box")).to_be_hidden()
    expect(page.locator("#status")).to_have_text("Your text is kept; the example was not loaded.")
    assert page.input_value("#editor") == OWN_TEXT
    assert page.evaluate("document.activeElement.id") == "editor"

    act(page, "example-edit")
    page.keyboard.press("Escape")
    expect(page.locator("#replace-box")).to_be_hidden()
    assert page.input_value("#editor") == OWN_TEXT

    # Another action withdraws the question, and leaves the text alone.
    act(page, "example-edit")
    act(page, "example-json")
    expect(page.locator("#replace-box")).to_be_hidden()
    assert page.input_value("#editor") == OWN_TEXT

    act(page, "example-edit")
    page.click("#replace-yes")
    expect(page.locator("#status")).to_have_text("The example is in the editor.")
    loaded = page.input_value("#editor")
    assert json.loads(loaded)["name"] == "uploads"
    # The loaded example is the page's own text: a random one replaces it in one click.
    page.uncheck("#with-defaults")
    act(page, "example-edit")
    expect(page.locator("#status")).to_have_text("The example is in the editor.")
    expect(page.locator("#replace-box")).to_be_hidden()
    assert page.input_value("#editor") != loaded
    UploadService.model_validate(json.loads(page.input_value("#editor")))
    assert page.problems == []


@pytest.fixture(scope="module")
def listener_url():
    # Every field of Listener has a default, so its example with defaults is always the same.
    with running_server(router_app(Listener, "/listener/")) as url:
        yield url


def type_the_example_over_a_random_one(page):
    example = page.input_value("#editor")
    page.uncheck("#with-defaults")
    act(page, "example-edit")
    page.fill("#editor", example)
    page.check("#with-defaults")


@pytest.mark.parametrize(
    "prepare",
    [
        pytest.param(lambda page: page.fill("#editor", ""), id="empty"),
        pytest.param(lambda page: page.fill("#editor", " \n "), id="blank"),
        pytest.param(lambda page: None, id="the example the page loaded"),
        pytest.param(type_the_example_over_a_random_one, id="typed, the same as the example"),
    ],
)
def test_loading_the_example_over_no_text_of_the_users_takes_one_click(open_page, listener_url, prepare):
    page = open_page("/listener/", base=listener_url)
    example = page.input_value("#editor")
    assert json.loads(example) == {"host": "127.0.0.1", "port": 8080}
    prepare(page)
    act(page, "example-edit")
    expect(page.locator("#status")).to_have_text("The example is in the editor.")
    expect(page.locator("#replace-box")).to_be_hidden()
    assert page.input_value("#editor") == example
    assert page.problems == []
