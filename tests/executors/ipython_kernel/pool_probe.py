"""A pool worker that serves two components in a row, each with a kernel host
of its own, relayed to a subscriber in the interpreter that made the pool.

Nothing of the package is imported here before the pool forks: the worker
must find the subscriber's key whichever of the two came first.
"""
import multiprocessing
import os
import sys

from tests.harness import Recording

# The process's own __main__, which every host must give back.
MAIN = sys.modules["__main__"]

# The pool worker's events: made before the pool forks, so the worker has them.
SEEN = []


def component_run(index, port):
    """What an executor does in a pool worker: a host for one run, then close."""
    from IPython import get_ipython
    from tarvel_core.executors.ipython_kernel import TarvelIPythonKernel

    had_shell = get_ipython() is not None
    host = TarvelIPythonKernel()
    host.open(bind_display_sub_port=port)
    shell = host.ipython_shell
    cell = ("from IPython.display import display; "
            f"display({{'application/vnd.jupyter.stdout': 'run {index}\\n'}}, raw=True)")
    # Repeat until the subscriber has it: the first displays after a connect
    # may precede the subscription.
    for _ in range(200):
        assert shell.run_cell(cell).success
        if SEEN[index].wait(0.05):
            break
    result = shell.run_cell(f"{index} + 40").result
    fresh = shell.kernel is host.ipykernel
    host.close()
    return dict(pid=os.getpid(), had_shell=had_shell, fresh=fresh, result=result,
                relayed=SEEN[index].is_set(), shell_after=get_ipython() is not None,
                main_given_back=sys.modules["__main__"] is MAIN)


def worker_pool(pool_first):
    """Two runs in a row in one forked pool worker, relayed to a subscriber here."""
    SEEN[:] = [multiprocessing.Event(), multiprocessing.Event()]
    if pool_first:
        pool = multiprocessing.get_context("fork").Pool(1)

    from tarvel_core.misc.relaytap import TarvelZMQDisplaySubscriber

    def mark(text):
        for index in (0, 1):
            if f"run {index}\n" in text:
                SEEN[index].set()

    recording = Recording(on_write=mark)
    real_stdout, sys.stdout = sys.stdout, recording.stream("stdout")
    try:
        subscriber = TarvelZMQDisplaySubscriber()
        subscriber.start()
        if not pool_first:
            pool = multiprocessing.get_context("fork").Pool(1)
        try:
            runs = [pool.apply_async(component_run, (i, subscriber.port)).get(timeout=30)
                    for i in (0, 1)]
        finally:
            subscriber.stop()
            subscriber.join(10)
            # A task that a worker could not even unpickle never answers; do
            # not wait for such a worker.
            pool.terminate()
    finally:
        sys.stdout = real_stdout
    return dict(runs=runs, relayed=recording.written(), alive=subscriber.is_alive())


