"""Operations on the hot paths of the native layer, each beside the same steps in Python.

Every call of a tarnwick function goes through the native trampoline (argument binding,
then the C++ body); every validation of a node runs the native after-validator and
constraint hook.  The floors are the same steps written as ordinary Python functions
and classes: a pydantic model with a Python after-validator, Python classmethods for
the metadata, a Python walk for the data dictionary, the text functions written out.
Both sides run in short alternating rounds in one process, timed in the thread's CPU
time; the best round of each side is compared (1.00 means no overhead).

    PYTHONPATH=<build>/stage python3 bench/native_bench.py [rounds]
"""

import json
import re
import sys
import time

from pydantic import BaseModel, ValidationError, model_validator

from tarnwick import ConfigNode, set_title
from tarnwick.utils import ValidationResult, convert_text_to_comment, remove_intent_of_text

# ---- the node classes and their plain-Python twins ----


@set_title("Listener")
class Listener(ConfigNode):
    """Where requests arrive."""

    host: str = "127.0.0.1"
    port: int = 8080

    def verify_constraints(self):
        if self.port < 0:
            raise ValueError("port must not be negative")

    def edit_data_dict(self, data_dict):
        data_dict["port"] = self.port


class Service(ConfigNode):
    """The service."""

    name: str = "svc"
    workers: int = 4
    listener: Listener = Listener()
    backup: Listener = Listener(port=8081)


class PlainNode(BaseModel):
    """What ConfigNode does for these operations, as Python source."""

    @classmethod
    def get_title(cls):
        title = cls.model_config.get("title", cls.__name__)
        return title if title else ""

    @classmethod
    def get_doc(cls):
        doc = cls.__doc__
        return doc if doc else ""

    @classmethod
    def get_comment(cls):
        return (cls.get_title() + "\n" + cls.get_doc()).strip()

    def verify_constraints(self):
        pass

    @model_validator(mode="after")
    def _node_validator(self):
        self.verify_constraints()
        return self

    def edit_data_dict(self, data_dict):
        pass

    def get_data_dict(self, init_data_dict=None):
        data_dict = {} if init_data_dict is None else init_data_dict
        self.edit_data_dict(data_dict)
        for field_name, field_info in type(self).model_fields.items():
            value = getattr(self, field_name)
            if isinstance(value, PlainNode):
                value.get_data_dict(data_dict)
        return data_dict

    @classmethod
    def get_validate_result(cls, data):
        try:
            cls.model_validate(data)
            return ValidationResult(result=True)
        except ValidationError as error:
            return ValidationResult(result=False, detail=reportable_errors(error))


def json_representable(value):
    if value is None or isinstance(value, (bool, int, float, str)):
        return True
    if isinstance(value, (list, tuple)):
        return all(json_representable(item) for item in value)
    if isinstance(value, dict):
        return all(isinstance(k, (type(None), bool, int, float, str)) and json_representable(v)
                   for k, v in value.items())
    return False


def reportable_errors(error):
    """The records of `errors()`, a value under "ctx" that JSON cannot represent replaced
    by the library's own JSON form of it (what tarnwick reports)."""
    records, json_records = error.errors(), None
    for i, record in enumerate(records):
        if not isinstance(record, dict) or "ctx" not in record or not isinstance(record["ctx"], dict):
            continue
        shown, replaced = {}, False
        for key, value in record["ctx"].items():
            if json_representable(value):
                shown[key] = value
                continue
            if json_records is None:
                json_records = json.loads(error.json())
            shown[key], replaced = json_records[i]["ctx"][key], True
        if replaced:
            record["ctx"] = shown
    return records


class PlainListener(PlainNode):
    """Where requests arrive."""

    model_config = {"title": "Listener"}
    host: str = "127.0.0.1"
    port: int = 8080

    def verify_constraints(self):
        if self.port < 0:
            raise ValueError("port must not be negative")

    def edit_data_dict(self, data_dict):
        data_dict["port"] = self.port


class PlainService(PlainNode):
    """The service."""

    name: str = "svc"
    workers: int = 4
    listener: PlainListener = PlainListener()
    backup: PlainListener = PlainListener(port=8081)


def plain_convert_text_to_comment(comment_text, indent, indent_level=0):
    text = comment_text.strip()
    if not text:
        return ""
    indent_here = max(0, indent_level) * indent * " "
    return "\n".join(indent_here + "# " + piece.strip() for piece in text.strip().split("\n"))


def plain_remove_intent_of_text(text):
    lines = [line for line in text.splitlines() if line.strip()]
    if len(lines) <= 1:
        return text.strip()
    blank = re.search(r"\S", lines[0]).start()
    return "\n".join(line[blank:] for line in lines if line[blank:]).strip()


DATA = {"name": "x", "workers": 8, "listener": {"host": "h", "port": 1}, "backup": {"port": 2}}
BAD = {"name": "x", "workers": "many", "listener": {"port": "p"}, "backup": {"port": -1}}
DOC = "\n        Validate the data.\n\n        Args:\n        - data: the data.\n        "

NATIVE, PLAIN = Service(), PlainService()
PAIRS = [
    ("model_validate (node validator)", lambda: Service.model_validate(DATA), lambda: PlainService.model_validate(DATA)),
    ("get_title", Listener.get_title, PlainListener.get_title),
    ("get_comment", Listener.get_comment, PlainListener.get_comment),
    ("get_data_dict", NATIVE.get_data_dict, PLAIN.get_data_dict),
    ("get_validate_result, valid", lambda: Service.get_validate_result(DATA),
     lambda: PlainService.get_validate_result(DATA)),
    ("get_validate_result, invalid", lambda: Service.get_validate_result(BAD),
     lambda: PlainService.get_validate_result(BAD)),
    ("convert_text_to_comment", lambda: convert_text_to_comment("Title\nSome doc", 2, indent_level=2),
     lambda: plain_convert_text_to_comment("Title\nSome doc", 2, indent_level=2)),
    ("remove_intent_of_text", lambda: remove_intent_of_text(DOC), lambda: plain_remove_intent_of_text(DOC)),
]


# ---- keyword calls with many keywords ----


class SchemaSpy(BaseModel):
    """Next in line after ValidationResult: takes whatever it is given."""

    @classmethod
    def __get_pydantic_json_schema__(cls, *args, **kwargs):
        return {}


class SpiedResult(ValidationResult, SchemaSpy):
    pass


class PlainResult(SchemaSpy):
    """ValidationResult's schema operation as Python source."""

    @classmethod
    def __get_pydantic_json_schema__(cls, *args, **kwargs):
        json_schema = super().__get_pydantic_json_schema__(*args, **kwargs)
        json_schema["example"] = {"result": False, "detail": []}
        return json_schema


NATIVE_SCHEMA = vars(ValidationResult)["__get_pydantic_json_schema__"].__func__


def plain_schema(cls, *args, **kwargs):
    super(ValidationResult, cls)


def binding(function):
    """Binds the keywords into **kwargs; the body then stops at its first step, the
    super() of something that is not a class."""
    def run(keywords):
        try:
            function(1, **keywords)
        except TypeError:
            pass

    return run


def member(cls):
    return lambda keywords: cls.__get_pydantic_json_schema__(**keywords)


# (label, N, tarnwick's call, the same in Python)
SCALING = [
    ("binding into **kwargs", 1000, binding(NATIVE_SCHEMA), binding(plain_schema)),
    ("ValidationResult.__get_pydantic_json_schema__", 1000, member(SpiedResult), member(PlainResult)),
]


def scaling(rounds):
    """Time for 8 x N keywords over time for N: about 8 where the cost per keyword
    does not grow with their number (with tens of thousands of keywords the dicts
    outgrow the caches, and Python functions too show 15 or so)."""
    print("keyword scaling, 8 x N keywords over N:")
    for label, n, native, plain in SCALING:
        few = {f"keyword_{i}": i for i in range(n)}
        many = {f"keyword_{i}": i for i in range(8 * n)}
        for name, run in (("tarnwick", native), ("Python", plain)):
            runs = (lambda: run(few), lambda: run(many))
            calls = [max(1, int(0.02 / timed(r, 1))) for r in runs]  # rounds of about 20 ms
            best = [min(timed(r, c) for _ in range(rounds)) for r, c in zip(runs, calls)]
            print(f"  {label}, N {n}, {name:8} {best[1] / best[0]:6.2f}"
                  f"   ({best[1] * 1e3:8.2f} ms vs {best[0] * 1e3:8.2f} ms)")


def timed(run, calls):
    # The thread's CPU time: a round is not charged for the time other processes of a
    # busy machine had the core.
    start = time.thread_time()
    for _ in range(calls):
        run()
    return (time.thread_time() - start) / calls


def calls_for(run):
    """Enough calls for a round of about 20 ms."""
    once = timed(run, 50)
    return max(50, int(0.02 / once))


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 30
    for name, native, plain in PAIRS:
        assert native() == plain() or name.startswith(("model_validate", "get_validate_result"))
        calls = calls_for(plain)
        best_native = best_plain = float("inf")
        for r in range(rounds):
            order = (native, plain) if r % 2 == 0 else (plain, native)
            times = {id(run): timed(run, calls) for run in order}
            best_native, best_plain = min(best_native, times[id(native)]), min(best_plain, times[id(plain)])
        print(f"{name:32} {best_native * 1e6:9.2f} us/call  floor {best_plain * 1e6:9.2f} us/call"
              f"  ratio {best_native / best_plain:.3f}")
    scaling(max(5, rounds // 3))


if __name__ == "__main__":
    main()
