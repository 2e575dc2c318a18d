# Type stubs of tarnwick.node: the node base class and the built-in page.
from pathlib import Path
from typing import Any, Self

from fastapi import APIRouter
from pydantic import BaseModel

from .utils import ValidationResult

# The text of the page that GET / of every router serves unless given its own; assigning
# a new text here changes what is served from then on.
ui_html: str

class ConfigNode(BaseModel):
    @classmethod
    def get_title(cls) -> str: ...
    @classmethod
    def get_doc(cls) -> str: ...
    @classmethod
    def get_comment(cls) -> str: ...
    @property
    def doc(self) -> str: ...
    @property
    def title(self) -> str: ...
    @classmethod
    def model_validate_yaml(
        cls,
        yaml_path: Path | str,
        *,
        encoding: str = "utf-8",
        strict: bool | None = None,
        context: dict[str, Any] | None = None,
    ) -> Self: ...
    @classmethod
    def mock(cls) -> Self: ...
    @classmethod
    def mock_with_default(cls) -> Self: ...
    @classmethod
    def mock_with_blank(cls) -> Self: ...
    @classmethod
    def mock_cli(cls) -> Self: ...
    def model_dump_yaml(
        self,
        *,
        comment: bool = False,
        indent: int = 2,
        include: list[str] | None = None,
        exclude: list[str] | None = None,
        by_alias: bool = False,
        exclude_unset: bool = False,
        exclude_defaults: bool = False,
        exclude_none: bool = False,
        round_trip: bool = False,
        warnings: bool = True,
    ) -> str: ...
    @classmethod
    def model_dump_mock_yaml(
        cls,
        *,
        comment: bool = True,
        indent: int = 2,
        by_alias: bool = False,
        exclude_unset: bool = False,
        exclude_defaults: bool = False,
        exclude_none: bool = False,
        round_trip: bool = False,
        warnings: bool = True,
    ) -> str: ...
    # Called by model_dump_yaml for every nested node; a node class may override it.
    def _add_comment_in_yaml(
        self, yaml_text: str, intent: int, base_traces: list[str] | None = None
    ) -> str: ...
    @classmethod
    def get_validate_result(cls, data: dict[str, Any]) -> ValidationResult: ...
    @classmethod
    def get_api_router(cls, prefix: str = "", html: str = "") -> APIRouter: ...
    def verify_constraints(self) -> None: ...
    def edit_data_dict(self, data_dict: dict[str, Any]) -> None: ...
    def get_data_dict(self, init_data_dict: dict[str, Any] | None = None) -> dict[str, Any]: ...
