# Type stubs of tarnwick.leaf: the node class whose data is one root value.
from typing import Any, TypeVar

from pydantic import RootModel

from .node import ConfigNode

_RootT = TypeVar("_RootT")

# Generic like RootModel: `class Port(ConfigLeaf[int])` declares a node whose root is an int.
# The bases are those of the runtime class, in its order: where RootModel redefines a
# BaseModel method (model_dump, model_construct, __init__), RootModel's form applies.
class ConfigLeaf(RootModel[_RootT], ConfigNode):  # pyright: ignore[reportIncompatibleMethodOverride, reportUnsafeMultipleInheritance]
    # RootModel's own initialiser: the root value, or keyword arguments that make it.
    def __init__(self, /, root: _RootT = ..., **data: Any) -> None: ...
