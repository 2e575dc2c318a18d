"""ConfigNode's members and ValidationResult's schema operation written as ordinary
Python functions, to compare the native function objects with.

Each function has the signature, annotations, defaults and docstring the native member
must have (the docstrings are laid out as they stand in a class body indented by eight
spaces).  The bodies are never run for their results: only the interpreter's argument
binding and its error texts are compared.
"""

import types
from pathlib import Path
from typing import Any, List, Union

import fastapi
from pydantic import model_validator
from pydantic.json_schema import JsonSchemaValue

from tarnwick.utils import ValidationResult as _ValidationResult


class ConfigNode:
    @classmethod
    def get_title(cls) -> str:
        """Get the title of the class from the model_config attribute."""

    @classmethod
    def get_doc(cls) -> str:
        pass

    @classmethod
    def get_comment(cls) -> str:
        pass

    @property
    def doc(self):
        """alias of get_doc()"""

    @property
    def title(self):
        """alias of get_title()"""

    @classmethod
    def model_validate_yaml(
        cls: type["ConfigNode"],
        yaml_path: Union[Path, str],
        *,
        encoding: str = "utf-8",
        strict: bool = None,
        context: dict[str, Any] = None,
    ) -> "ConfigNode":
        """
        Validate a pydantic model instance from a yaml file.

        Args:
        - yaml_path: The path of the yaml file to validate.
        - encoding: The encoding of the yaml file.
        - strict: Whether to raise an exception on invalid fields.
        - context: Additional context to pass to the validator.

        Raises:
        - YAMLError: If the yaml file could not be parsed.
        - ValidationError: If the object could not be validated.

        Returns:
        - The validated model instance.
        """

    @classmethod
    def mock(cls) -> "ConfigNode":
        """Mock a model instance."""

    @classmethod
    def mock_with_default(cls) -> "ConfigNode":
        """Mock a model instance, fill the fields with default values if they really have."""

    @classmethod
    def mock_with_blank(cls) -> "ConfigNode":
        """
        Mock a model instance,
        if fields have default values, fill in with default values,
        or fill in a string to represent blank.

        WARNING:
            THIS RESULT IS NOT A VALID MODEL INSTANCE!
            ONLY USE IT FOR DUMPING DATA!
        """

    @classmethod
    def mock_cli(cls) -> "ConfigNode":
        """Mock a model instance, when a field is Union type, let user select in cli."""

    def model_dump_yaml(
        self,
        *,
        comment: bool = False,
        indent: int = 2,
        include: List[str] = None,
        exclude: List[str] = None,
        by_alias: bool = False,
        exclude_unset: bool = False,
        exclude_defaults: bool = False,
        exclude_none: bool = False,
        round_trip: bool = False,
        warnings: bool = True,
    ) -> str:
        """
        Dump the model instance to yaml.

        Args:
        - comment: Whether to add comments to the yaml output.
        - indent: Indentation to use in the yaml output. If None is passed, the output will be compact.
        - include: A list of fields to include in the output.
        - exclude: A list of fields to exclude from the output.
        - by_alias: Whether to use the field's alias in the dictionary key if defined.
        - exclude_unset: Whether to exclude fields that are unset or None from the output.
        - exclude_defaults: Whether to exclude fields that are set to their default value from the output.
        - exclude_none: Whether to exclude fields that have a value of `None` from the output.
        - round_trip: Whether to enable serialization and deserialization round-trip support.
        - warnings: Whether to log warnings when invalid fields are encountered.

        Returns:
        - A yaml string representation of the model.
        """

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
    ) -> str:
        """
        Mock a model instance and dump it to yaml.

        Args:
        - comment: Whether to add comments to the yaml output.
        - indent: Indentation to use in the yaml output. If None is passed, the output will be compact.
        - by_alias: Whether to use the field's alias in the dictionary key if defined.
        - exclude_unset: Whether to exclude fields that are unset or None from the output.
        - exclude_defaults: Whether to exclude fields that are set to their default value from the output.
        - exclude_none: Whether to exclude fields that have a value of `None` from the output.
        - round_trip: Whether to enable serialization and deserialization round-trip support.
        - warnings: Whether to log warnings when invalid fields are encountered.

        Returns:
        - A yaml string representation of the model.
        """

    def _add_comment_in_yaml(self, yaml_text: str, intent: int, base_traces: List[str] = None) -> str:
        """
        Add comments to a YAML string based on the fields of the ConfigNode.

        This method modifies the input YAML text by adding comments for each field of the ConfigNode.
        If a field value is itself a ConfigNode, it is processed recursively. The position of the comment
        in the YAML text is determined by the path to the field in the ConfigNode hierarchy, also known
        as traces. Each field's docstring is used as the content of the comment.

        Args:
        - yaml_text (str): The YAML text to which comments are to be added.
        - intent (int): The number of spaces to use for indentation in the comments.
        - base_traces (List[str], optional): List of field names that form the path to the current
        - ConfigNode from the root. Defaults to None, which corresponds to the root of the ConfigNode.

        Returns:
        - str: The modified YAML text with added comments.
        """

    @classmethod
    def get_validate_result(cls, data: dict) -> _ValidationResult:
        """
        Validate the data and return the result.

        Args:
        - data: The json data to be validated.

        Returns:
        - The validation result.
        """

    @classmethod
    def get_api_router(cls, prefix: str = "", html: str = "") -> fastapi.APIRouter:
        """
        获取一个API路由器，该路由器提供一系列用于操作和验证特定数据模型的端点。

        :param prefix: URL的可选前缀，默认为空字符串。
        :param html: 可选的HTML字符串，用于替换内置的用户页面。
        :return: 一个配置好的`fastapi.APIRouter`对象。

        URL：
        - GET /schema/：获取数据模型的`json-schema`。
        - GET /mock/：获取模拟数据。
        - GET /yaml/：获取数据模型的示例yaml数据。
        - POST /yaml/：提交json数据，并将其转换为yaml格式的字符串。
        - POST /validate/：提交json数据并获取验证结果。
        - GET /data-dict/：获取数据模型的示例数据字典。
        - POST /data-dict/：提交json数据并解析以获取数据字典。
        - GET /：返回内置的用户页面。
        """

    def verify_constraints(self) -> None:
        """
        验证约束条件。如需定义，请覆写该方法；
        本方法会在实例化时自动调用；若验证不通过，请抛出异常；
        如果需要表示跨节点的约束条件，请在其最近的共同父节点中定义。
        """

    @model_validator(mode="after")
    def _node_validator(self):
        pass

    def edit_data_dict(self, data_dict: dict) -> None:
        """
        输入一个`data_dict`，调用该方法后，会向输入的 `data_dict`里添加元素
        若有需要，请覆写该方法。
        """

    def get_data_dict(self, init_data_dict: dict = None) -> dict:
        """
        输入一个 `data_dict`，
        调用该方法后，会调用所有子节点的 `edit_data_dict` 方法向 `data_dict` 里添加元素
        """


class ValidationResult:
    @classmethod
    def __get_pydantic_json_schema__(cls, *args, **kwargs) -> JsonSchemaValue:
        pass


def function_of(member):
    """The function object inside a class-namespace member (classmethod, property,
    pydantic's validator proxy, or the bare function)."""
    if isinstance(member, (classmethod, staticmethod)):
        return member.__func__
    if isinstance(member, property):
        return member.fget
    return getattr(member, "wrapped", member)


def _place_in(module, cls):
    for member in vars(cls).values():
        function = function_of(member)
        if isinstance(function, types.FunctionType):
            function.__module__ = module


# The native members live in these modules; the interpreter's own messages that name a
# function ("<module>.<qualname>() got multiple values ...") then read the same.
_place_in("tarnwick.node", ConfigNode)
_place_in("tarnwick.utils", ValidationResult)

MEMBER_NAMES = [name for name in vars(ConfigNode) if not name.startswith("__")]
