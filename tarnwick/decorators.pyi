# Type stubs of tarnwick.decorators: class-decorator factories for node classes.
from collections.abc import Callable, Iterable
from typing import TypeVar

from typing_extensions import deprecated

from .node import ConfigNode

_NodeT = TypeVar("_NodeT", bound=ConfigNode)

# set_title and set_doc change the class in place and return it.
def set_title(title: str) -> Callable[[type[_NodeT]], type[_NodeT]]: ...
def set_doc(doc: str) -> Callable[[type[_NodeT]], type[_NodeT]]: ...

# These three return a new class derived from the decorated one, with one field added;
# typed as the decorated class, which the derived class can stand in for.
def set_discriminator(discriminator: str) -> Callable[[type[_NodeT]], type[_NodeT]]: ...
@deprecated(
    "`add_multi_type_field` is deprecated, use `add_union_field` instead, "
    "and it will be removed in the v0.7.x"
)
def add_multi_type_field(
    field_name: str,
    types: Iterable[type[ConfigNode]],
    discriminator: str | None = None,
    field_title: str = "",
    field_doc: str = "",
) -> Callable[[type[_NodeT]], type[_NodeT]]: ...
def add_union_field(
    field_name: str,
    types: Iterable[type[ConfigNode]],
    discriminator: str | None = None,
    field_title: str = "",
    field_doc: str = "",
) -> Callable[[type[_NodeT]], type[_NodeT]]: ...
