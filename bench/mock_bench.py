"""mock and mock_with_default of a realistic config tree, each beside its floor.

The floor of `mock` is what it has to do anyway: make a polyfactory factory class for the
node class and call `build` on an instance of it. The floor of `mock_with_default` is that
plus the same default walk written in plain Python. Both sides are run from the same
random seed in short alternating rounds, so they build the same values; the script
prints the ratio of the best round of each side (1.00 means no overhead).

    PYTHONPATH=<build>/stage python3 bench/mock_bench.py [rounds] [calls per round]
"""

import sys
import time
from typing import Dict, List, Optional

from pydantic import Field, ValidationError
from pydantic_core import PydanticUndefinedType
from polyfactory.factories.pydantic_factory import ModelFactory

from tarnwick import ConfigNode


class Database(ConfigNode):
    """Connection to the main database."""

    host: str = "localhost"
    port: int = 5432
    user: str
    password: str
    pool_size: int = 10
    timeout: float = 3.0


class Logging(ConfigNode):
    """Where and how much to log."""

    level: str = "INFO"
    file: Optional[str] = None
    rotate: bool = True
    keep: int = 7


class Http(ConfigNode):
    """The web server."""

    host: str = "0.0.0.0"
    port: int = 8080
    workers: int
    cors_origins: List[str] = Field(default_factory=list)


class Cache(ConfigNode):
    backend: str = "redis"
    ttl: int = 300
    url: str


class Service(ConfigNode):
    """The whole service."""

    name: str
    debug: bool = False
    database: Database
    logging: Logging
    http: Http
    cache: Cache
    features: Dict[str, bool] = Field(default_factory=dict)
    replicas: int = 1


# ---- the floor, in plain Python ----


def floor_mock(cls):
    for _ in range(1000):
        try:
            return type("_Factory", (ModelFactory,), {"__model__": cls, "__module__": "tarnwick.node"})().build()
        except ValidationError:
            pass
    raise RuntimeError("After trying 1000 times, mock never succeeded")


def floor_mock_with_default(cls):
    def no_validation():
        result = floor_mock(cls)
        for name, info in type(result).model_fields.items():
            default = info.get_default()
            if default is None or isinstance(default, PydanticUndefinedType):
                value = getattr(result, name)
                if isinstance(value, ConfigNode):
                    setattr(result, name, floor_mock_with_default(type(value)))
            else:
                setattr(result, name, default)
        return result

    for _ in range(1000):
        try:
            return cls.model_validate(no_validation())
        except ValidationError:
            pass
    return floor_mock(cls)


def timed(run, calls, seed):
    ModelFactory.seed_random(seed)
    start = time.perf_counter()
    for _ in range(calls):
        run()
    return time.perf_counter() - start


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 60
    calls = int(sys.argv[2]) if len(sys.argv) > 2 else 20
    pairs = [
        ("mock", Service.mock, lambda: floor_mock(Service)),
        ("mock_with_default", Service.mock_with_default, lambda: floor_mock_with_default(Service)),
    ]
    for name, native, floor in pairs:
        native(), floor()  # warm up caches on both sides
        # Short rounds, alternating sides, each pair from the same seed: load from other
        # processes hits both sides alike, and the best round of each side is compared.
        native_time = floor_time = float("inf")
        for r in range(rounds):
            first, second = (native, floor) if r % 2 == 0 else (floor, native)
            t_first, t_second = timed(first, calls, r), timed(second, calls, r)
            t_native, t_floor = (t_first, t_second) if first is native else (t_second, t_first)
            native_time, floor_time = min(native_time, t_native), min(floor_time, t_floor)
        print(f"{name:18} {native_time / calls * 1e6:9.1f} us/call  floor {floor_time / calls * 1e6:9.1f} us/call"
              f"  ratio {native_time / floor_time:.3f}")


if __name__ == "__main__":
    main()
