"""A short run of the concurrent load script (bench/load.py): many clients at once on a
real uvicorn server on 127.0.0.1, every route mixed, every answer checked against the
request that asked for it."""

import subprocess
import sys
from pathlib import Path

LOAD_SCRIPT = Path(__file__).resolve().parents[1] / "bench" / "load.py"


def test_concurrent_clients_get_their_own_correct_answers():
    run = subprocess.run(
        [sys.executable, str(LOAD_SCRIPT), "--clients", "50", "--duration", "3", "--max-requests", "3000"],
        capture_output=True,
        text=True,
        timeout=180,
    )
    report = run.stdout + run.stderr
    assert run.returncode == 0, report
    for line in ("unexpected answers: 0", "wrong answers: 0", "lost requests: 0", "load: ok"):
        assert line in report.splitlines(), report
