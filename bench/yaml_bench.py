"""YAML dump and load of node trees, each beside its floor.

Two trees: a realistic configuration (about 50 nodes and 300 fields, every node
documented) and a large one (1,000 nodes whose subtrees reuse the same field names).
For each tree, in one process and in short alternating rounds, the script times

- `model_dump_yaml()` against its floor: `model_dump_json`, `json.loads` and
  `yaml.safe_dump` called directly with the same options;
- `model_dump_yaml(comment=True)` against `model_dump_yaml()` of the same tree;
- `model_validate_yaml` against its floor: `open`, `yaml.safe_load` and `model_validate`;

and prints the ratio of the best round of each side (1.00 means no overhead).  Then, on
three trees of about 10,000 documented nodes (a binary tree 12 levels deep, a balanced
tree of three levels, one flat node holding 10,000 nodes), it times the commented dump
against the plain one, whose cost grows with the text: the comment blocks must not make
the commented dump grow faster (goal: at most 1.3 times the plain dump).

    PYTHONPATH=<build>/stage python3 bench/yaml_bench.py [rounds] [large rounds]
"""

import gc
import itertools
import json
import os
import sys
import tempfile
import time
from typing import Any, Dict, List

import yaml

from tarnwick import ConfigNode

SCALARS = [
    ("host", str, "db.internal.example.com"),
    ("port", int, 5432),
    ("timeout", float, 2.5),
    ("enabled", bool, True),
    ("tags", List[str], ["primary", "eu-west"]),
    ("limits", Dict[str, int], {"connections": 100, "queue": 10}),
]

numbers = itertools.count()


def node_class(children, scalars, documented=True):
    """A node class with the given scalar fields and one field per child class."""
    number = next(numbers)
    annotations = {name: annotation for name, annotation, _ in scalars}
    annotations.update({f"child{i}": child for i, child in enumerate(children)})
    namespace = {"__module__": __name__, "__qualname__": f"Node{number}", "__annotations__": annotations}
    if documented:
        namespace["__doc__"] = f"Section {number} of the service.\nKeeps the settings of one part."
        namespace["model_config"] = {"title": f"Section {number}"}
    return type(f"Node{number}", (ConfigNode,), namespace)


def instance(cls, scalars):
    values = {name: value for name, _, value in scalars}
    for name, field in cls.model_fields.items():
        if name.startswith("child"):
            values[name] = instance(field.annotation, scalars)
    return cls(**values)


def tree(fan_outs, scalars):
    """A tree whose levels have the given numbers of children per node."""
    def make(level):
        if level == len(fan_outs):
            return node_class([], scalars)
        return node_class([make(level + 1) for _ in range(fan_outs[level])], scalars)

    root = make(0)
    return root, instance(root, scalars)


def count_nodes(node):
    return 1 + sum(count_nodes(getattr(node, name)) for name in type(node).model_fields if name.startswith("child"))


# ---- the floors ----


def floor_dump(node):
    return yaml.safe_dump(json.loads(node.model_dump_json()), indent=2, sort_keys=False, allow_unicode=True,
                          default_flow_style=False)


def floor_load(cls, path):
    with open(path, "r", encoding="utf-8") as file:
        data = yaml.safe_load(file)
    return cls.model_validate(data, strict=None, context=None, by_alias=True, by_name=True)


# ---- timing ----


def best_ratio(subject, floor, rounds, calls, clock=time.perf_counter, before=lambda: None):
    best_subject = best_floor = float("inf")
    for _ in range(rounds):
        for side in ("subject", "floor"):
            run = subject if side == "subject" else floor
            before()
            start = clock()
            for _ in range(calls):
                run()
            elapsed = (clock() - start) / calls
            if side == "subject":
                best_subject = min(best_subject, elapsed)
            else:
                best_floor = min(best_floor, elapsed)
    return best_subject / best_floor, best_subject, best_floor


def without_collections(run):
    def timed():
        gc.disable()
        try:
            run()
        finally:
            gc.enable()

    return timed


def report(label, ratio, subject, floor):
    print(f"  {label:<50} {ratio:5.2f}   ({subject * 1e3:8.2f} ms vs {floor * 1e3:8.2f} ms)")


COMMENTED_GOAL = 1.3
LARGE_SHAPES = [
    ("binary tree, 12 levels", [2] * 12),
    ("balanced tree, 3 levels", [21, 21, 21]),
    ("flat node", [10000]),
]


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 7
    large_rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    trees = [
        ("realistic tree", tree([7, 6], SCALARS), 10),
        ("large tree, repeated names", tree([10, 10, 9], SCALARS[:4]), 1),
    ]
    with tempfile.TemporaryDirectory() as directory:
        for title, (cls, node), calls in trees:
            path = os.path.join(directory, "config.yaml")
            with open(path, "w", encoding="utf-8") as file:
                file.write(node.model_dump_yaml())
            assert node.model_dump_yaml() == floor_dump(node)
            assert cls.model_validate_yaml(path) == floor_load(cls, path) == node
            print(f"{title}: {count_nodes(node)} nodes")
            report("model_dump_yaml() / floor", *best_ratio(node.model_dump_yaml, lambda: floor_dump(node),
                                                             rounds, calls))
            report("model_dump_yaml(comment=True) / model_dump_yaml()",
                   *best_ratio(lambda: node.model_dump_yaml(comment=True), node.model_dump_yaml, rounds, calls))
            report("model_validate_yaml / floor", *best_ratio(lambda: cls.model_validate_yaml(path),
                                                               lambda: floor_load(cls, path), rounds, calls))
    print(f"commented dump of large trees: goal <= {COMMENTED_GOAL}")
    for title, fan_outs in LARGE_SHAPES:
        _, node = tree(fan_outs, SCALARS[:4])
        print(f"  {title}: {count_nodes(node)} nodes")
        # Calls of seconds each, over a heap of tens of thousands of classes: timed in the
        # thread's CPU time, which other work on the machine disturbs less than the wall
        # clock, with the collector run before each call and kept out of it (a full
        # collection of that heap lands in one call or another by chance).
        report(f"{title}: commented / plain",
               *best_ratio(without_collections(lambda: node.model_dump_yaml(comment=True)),
                           without_collections(node.model_dump_yaml), large_rounds, 1, time.thread_time, gc.collect))


if __name__ == "__main__":
    main()
