"""`import tarnwick` against importing its dependencies alone, in fresh interpreters.

The floor is the set of modules that `import tarnwick` loads besides its own: the script
asks a fresh interpreter which modules the import added to `sys.modules`, then times, in
alternating fresh interpreters, the import of tarnwick and the import of exactly those
modules in the order they were loaded.  What is left is the package's own work: making
its submodules, classes and functions and reading the page.  As the difference of two
large numbers is noisy on a busy machine, that work is also timed directly: a fresh
interpreter loads the dependencies first, then imports tarnwick.  Prints the medians.

    PYTHONPATH=<build>/stage python3 bench/import_bench.py [repetitions]
"""

import json
import statistics
import subprocess
import sys

LIST_DEPENDENCIES = """
import json, sys
before = set(sys.modules)
import tarnwick
print(json.dumps([name for name in sys.modules if name not in before and name.split(".")[0] != "tarnwick"]))
"""

# Both sides count the interpreter's CPU time (user and system), which other work on
# the machine disturbs far less than the wall clock; both load nothing before starting.
TIME_PACKAGE = """
import time
started = time.process_time()
import tarnwick
print(time.process_time() - started)
"""

TIME_DEPENDENCIES = """
import sys, time
names = sys.argv[1].split(",")
started = time.process_time()
for name in names:
    try:
        __import__(name)
    except ImportError:
        pass  # made by its parent while loading, not importable on its own
print(time.process_time() - started)
"""


# The package's own work alone: its dependencies loaded first, then the package.
TIME_OWN_WORK = """
import sys, time
for name in sys.argv[1].split(","):
    try:
        __import__(name)
    except ImportError:
        pass
started = time.process_time()
import tarnwick
print(time.process_time() - started)
"""


def run(code, *arguments):
    out = subprocess.run([sys.executable, "-c", code, *arguments], capture_output=True, text=True, check=True)
    return out.stdout


def measure(repetitions):
    """Medians of the package's import and of its dependencies' import, in seconds."""
    dependencies = json.loads(run(LIST_DEPENDENCIES))
    run(TIME_PACKAGE)  # compile the dependencies' bytecode caches before timing
    names = ",".join(dependencies)
    package, floor, own = [], [], []
    for _ in range(repetitions):
        package.append(float(run(TIME_PACKAGE)))
        floor.append(float(run(TIME_DEPENDENCIES, names)))
        own.append(float(run(TIME_OWN_WORK, names)))
    return statistics.median(package), statistics.median(floor), statistics.median(own), len(dependencies)


def main():
    repetitions = int(sys.argv[1]) if len(sys.argv) > 1 else 40
    package, floor, own, count = measure(repetitions)
    print(f"CPU time, median of {repetitions} fresh interpreters each:")
    print(f"  import tarnwick                               {package * 1e3:8.2f} ms")
    print(f"  import its {count} dependency modules alone      {floor * 1e3:8.2f} ms")
    print(f"  difference                                    {(package - floor) * 1e3:+8.2f} ms")
    print(f"  import tarnwick after its dependencies        {own * 1e3:8.2f} ms   (the package's own work)")


if __name__ == "__main__":
    main()
