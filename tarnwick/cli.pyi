# Type stubs of tarnwick.cli: Markdown output and the terminal chooser.
from dataclasses import dataclass, field
from typing import Any

def print_md(md: str) -> None: ...

@dataclass
class UserSelect:
    options: list[str]
    title: str = ""
    desc: str = ""
    required: bool = True
    # One prompt choice (noneprompt's Choice, whose data is the option's index) per option;
    # noneprompt ships no types.
    choices: list[Any] = field(init=False, repr=False, compare=False)
    def __post_init__(self) -> None: ...
    def single_select(self) -> int: ...
    def multiple_select(self) -> list[int]: ...
