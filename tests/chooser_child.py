"""Child process for the terminal tests: asks one question and prints the answer.

Usage: python chooser_child.py single|multiple
"""

import sys

import tarnwick

OPTIONS = ["alpha", "beta", "gamma"]

if sys.argv[1] == "single":
    answer = tarnwick.UserSelect(OPTIONS, title="Pick one").single_select()
else:
    answer = tarnwick.UserSelect(OPTIONS, title="Pick some").multiple_select()
print(f"ANSWER={answer!r}", flush=True)
