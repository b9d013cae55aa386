"""Cost of the API-server connector and of the optimiser callbacks.

Measured side by side in one run, against a real HTTP server on 127.0.0.1
that answers every post at once (posts: medians of single calls taken in
alternation; the rest: best of N, time.perf_counter):
  reported trial: the live-logger callback reporting the last trial of a real
      optuna study through the connector, against one bare requests.post of
      the same JSON with the same headers and cookies to the same server;
  connector: one post of a record through the connector, against the same
      bare requests.post;
  own cost: each callback without a connector, called with a study and its
      finished trial, against an empty Python callback; and a whole
      optimisation loop with both callbacks against one with an empty
      callback (per trial).
"""
import http.server
import multiprocessing
import os
import statistics
import sys
import time

# The shared timing sits beside this file, which bench.py loads by its path.
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from _timing import side_by_side  # noqa: E402

REPEATS = 5
# A loopback post takes one or two milliseconds and swings by a fifth with
# the load of the machine, more than the difference being measured: posts are
# timed one by one, in alternation, and compared by their medians.
POSTS = 300
CALLS = 2000
LOOP_TRIALS = 200
STARTUP_TIMEOUT = 10
HEADER = "Authorization=token bench; X-Tool=tarvel"
COOKIE = "sid=bench-session; _xsrf=2|bench-token"


class _Quiet(http.server.BaseHTTPRequestHandler):
    def log_message(self, format, *args):
        pass

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        self.rfile.read(length)
        self.send_response(200)
        self.send_header("Content-Length", "0")
        self.end_headers()


def _serve(conn):
    httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), _Quiet)
    httpd.daemon_threads = True
    conn.send(httpd.server_address[1])
    conn.close()
    httpd.serve_forever(poll_interval=0.05)


class _Server:
    """The API server in a process of its own, so that its threads never
    compete with the measured calls for this interpreter's lock."""

    def __enter__(self):
        context = multiprocessing.get_context("fork")
        here, there = context.Pipe()
        self.process = context.Process(target=_serve, args=(there,), daemon=True)
        self.process.start()
        if not here.poll(STARTUP_TIMEOUT):
            self.process.kill()
            raise RuntimeError("the benchmark's API server did not start")
        return f"http://127.0.0.1:{here.recv()}/api/progress"

    def __exit__(self, *exc):
        self.process.terminate()
        self.process.join(STARTUP_TIMEOUT)


def _medians(fns, rounds):
    """Median time of one call of each callable, called in alternation."""
    times = [[] for _ in fns]
    for _ in range(rounds):
        for i, fn in enumerate(fns):
            start = time.perf_counter()
            fn()
            times[i].append(time.perf_counter() - start)
    return [statistics.median(t) for t in times]


def _study(trials):
    import optuna

    optuna.logging.set_verbosity(optuna.logging.ERROR)
    study = optuna.create_study()
    study.optimize(lambda t: t.suggest_float("x", 0, 1), n_trials=trials)
    return study


def _post_rows(url):
    import requests

    from tarvel_core.callbacks import TarvelFlowhook
    from tarvel_core.callbacks.parameters_optimizer import TarvelHPOTallyfeedCallback

    for name in ("http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"):
        os.environ.pop(name, None)
    hook = TarvelFlowhook(url, header=HEADER, cookie=COOKIE)
    study = _study(1)
    trial = study.trials[-1]
    live = TarvelHPOTallyfeedCallback(hook)
    live(study, trial)  # builds the record once to take its text
    from tarvel_core.misc import TarvelFlowhookProcedure, TarvelFlowhookStatus
    from tarvel_core.misc.models import TarvelFlowhookDataModel

    record = TarvelFlowhookDataModel(procedure=TarvelFlowhookProcedure.HPO_TRIAL_EXECUTED,
                                     status=TarvelFlowhookStatus.SUCCESSFUL, msg="",
                                     successful=live._live_log)
    body = record.json()
    headers, cookies = hook.headers, hook.cookies

    def bare():
        requests.post(url=url, data=body, headers=headers, cookies=cookies, timeout=3)

    reported, connector, plain = _medians([lambda: live(study, trial), lambda: hook(record), bare],
                                          POSTS)
    return [
        ("reported trial (live logger + connector) / bare requests.post", reported / plain),
        ("connector post of a record / bare requests.post", connector / plain),
    ]


def _own_cost_rows():
    from tarvel_core.callbacks.parameters_optimizer import (
        TarvelHPOHaltwiseCallback,
        TarvelHPOTallyfeedCallback,
    )

    study = _study(20)
    trial = study.trials[-1]
    live = TarvelHPOTallyfeedCallback(None)
    halt = TarvelHPOHaltwiseCallback(None, 10**9, "minimize")

    def empty(study, trial):
        pass

    live_t, halt_t, empty_t = side_by_side(
        [lambda: live(study, trial), lambda: halt(study, trial), lambda: empty(study, trial)],
        CALLS, REPEATS)

    def loop(callbacks):
        def run():
            _study_loop = _study(0)
            _study_loop.optimize(lambda t: t.suggest_float("x", 0, 1), n_trials=LOOP_TRIALS,
                                 callbacks=callbacks)
        return run

    ours_loop, empty_loop = side_by_side(
        [loop([TarvelHPOTallyfeedCallback(None), TarvelHPOHaltwiseCallback(None, 10**9, "minimize")]),
         loop([empty])], 1, 3)
    return [
        ("live logger without connector, study of 20 trials / empty Python callback", live_t / empty_t),
        ("early stopping without connector / empty Python callback", halt_t / empty_t),
        (f"optimize, {LOOP_TRIALS} trials, both callbacks / one empty callback", ours_loop / empty_loop),
    ]


def run():
    with _Server() as url:
        rows = _post_rows(url)
    return rows + _own_cost_rows()


if __name__ == "__main__":
    from _timing import print_rows
    print_rows(run())
