"""Runs every benchmark script in bench/ and prints one table of ratios.

Each script runs operations of tarnwick side by side with their floors (what the
operation must do anyway, in plain Python or as direct library calls) and prints its
ratios; this script runs them one after another in fresh interpreters, collects the
ratios and compares each with its goal:

- an operation: at most 1.03 times its floor;
- `import tarnwick`: at most 5 ms more than importing its dependencies alone;
- the commented YAML dump of a tree of about 10,000 nodes: at most 1.3 times the plain
  dump of the same tree.

A row without a goal compares two operations of tarnwick with each other (for example
the commented YAML output against the plain one): shown for information.

    PYTHONPATH=<build>/stage python3 bench/run_all.py [--quick]

--quick runs every script with fewer rounds (a rough table in about a minute).
"""

import argparse
import re
import subprocess
import sys
import time
from pathlib import Path

BENCH = Path(__file__).resolve().parent
OPERATION_GOAL = 1.03
IMPORT_GOAL_MS = 5.0
# The commented dump of a large tree against the plain dump of the same tree.
COMMENTED_LARGE_GOAL = 1.3

# script, arguments for a full run, arguments for a quick run
SCRIPTS = [
    ("native_bench.py", [], ["5"]),
    ("mock_bench.py", [], ["10", "10"]),
    ("yaml_bench.py", ["9", "5"], ["3", "1"]),
    ("import_bench.py", ["40"], ["8"]),
]

# "mock   3554.4 us/call  floor 3541.9 us/call  ratio 1.004"
RATIO_ROW = re.compile(r"^(?P<label>\S.*?)\s+[\d.]+ us/call\s+floor\s+[\d.]+ us/call\s+ratio\s+(?P<ratio>[\d.]+)")
# "  model_validate_yaml / floor   1.02   (  21.41 ms vs  20.97 ms)"
VERSUS_ROW = re.compile(r"^\s+(?P<label>.+?)\s+(?P<ratio>\d+\.\d+)\s+\(\s*[\d.]+ ms vs\s+[\d.]+ ms\)")
SECTION = re.compile(r"^(?P<title>\S.*?):( .*)?$")
IMPORT_DIFFERENCE = re.compile(r"^\s+difference\s+(?P<ms>[+-][\d.]+) ms")
IMPORT_OWN = re.compile(r"^\s+import tarnwick after its dependencies\s+(?P<ms>[\d.]+) ms")


def parse(script, output):
    """Rows of (benchmark, operation, measured, goal text, met: True/False/None)."""
    rows, section = [], ""
    for line in output.splitlines():
        if match := RATIO_ROW.match(line):
            ratio = float(match["ratio"])
            rows.append((script, match["label"], f"{ratio:.3f}", f"<= {OPERATION_GOAL}", ratio <= OPERATION_GOAL))
        elif match := VERSUS_ROW.match(line):
            ratio = float(match["ratio"])
            label = f"{section}: {match['label']}" if section else match["label"]
            against_floor = match["label"].rstrip().endswith("floor")
            commented_large = match["label"].rstrip().endswith("commented / plain")
            if against_floor or commented_large:
                bound = OPERATION_GOAL if against_floor else COMMENTED_LARGE_GOAL
                rows.append((script, label, f"{ratio:.3f}", f"<= {bound}", ratio <= bound))
            else:
                rows.append((script, label, f"{ratio:.3f}", "-", None))
        elif match := IMPORT_DIFFERENCE.match(line):
            rows.append((script, "import: tarnwick - dependencies (fresh interpreters)", f"{match['ms']} ms", "-",
                         None))
        elif match := IMPORT_OWN.match(line):
            ms = float(match["ms"])
            rows.append((script, "import: tarnwick after its dependencies", f"{ms:.2f} ms",
                         f"<= {IMPORT_GOAL_MS} ms", ms <= IMPORT_GOAL_MS))
        elif (match := SECTION.match(line)) and not line.startswith(" "):
            section = match["title"]
    return rows


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="fewer rounds in every script")
    args = parser.parse_args()

    rows, failures = [], []
    for script, full, quick in SCRIPTS:
        path = BENCH / script
        if not path.exists():
            failures.append(f"{script}: not found")
            continue
        started = time.monotonic()
        run = subprocess.run([sys.executable, str(path), *(quick if args.quick else full)], capture_output=True,
                             text=True)
        print(f"--- {script} ({time.monotonic() - started:.0f} s)")
        print(run.stdout.rstrip())
        if run.returncode != 0:
            failures.append(f"{script}: exit {run.returncode}\n{run.stderr[-2000:]}")
            continue
        found = parse(script, run.stdout)
        if not found:
            failures.append(f"{script}: no ratios in its output")
        rows += found

    print()
    widths = [max(len(str(row[i])) for row in rows + [("script", "operation", "measured", "goal", "")])
              for i in range(4)]
    header = ("script", "operation", "measured", "goal")
    print("  ".join(h.ljust(w) for h, w in zip(header, widths)) + "  met")
    for row in rows:
        met = {True: "yes", False: "NO", None: ""}[row[4]]
        print("  ".join(str(v).ljust(w) for v, w in zip(row[:4], widths)) + "  " + met)
    missed = [row for row in rows if row[4] is False]
    print(f"\n{len(rows)} figures, {sum(row[4] is True for row in rows)} goals met, {len(missed)} missed")
    for failure in failures:
        print("problem:", failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
