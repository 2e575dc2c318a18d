"""A short run of the concurrent load script (bench/load.py): many clients at once on a
real uvicorn server on 127.0.0.1, every route mixed, every answer checked against the
request that asked for it."""

from support import CHECKOUT, run_python

LOAD_SCRIPT = CHECKOUT / "bench" / "load.py"


def test_concurrent_clients_get_their_own_correct_answers():
    run = run_python(str(LOAD_SCRIPT), "--clients", "50", "--duration", "3", "--max-requests", "3000", timeout=180)
    report = run.stdout + run.stderr
    assert run.returncode == 0, report
    for line in ("unexpected answers: 0", "wrong answers: 0", "lost requests: 0", "load: ok"):
        assert line in report.splitlines(), report
