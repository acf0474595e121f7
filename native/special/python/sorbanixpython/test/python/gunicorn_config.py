"""Gunicorn settings of the traced front service, in two flavours.

One agent per worker (WEBAPP_MASTER unset): the agent is not forkable, each worker makes its own
after the fork and shuts it down when it ends, recycled or stopped.

The agent in the master (WEBAPP_MASTER=1): the application is preloaded and the master makes the
one forkable agent before it forks; the interpreter's fork notifications reach the library, each
worker goes on with the agent (it reports through the companion) and shuts its share down when
it ends."""
import os
import signal
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

bind = "127.0.0.1:%s" % os.environ.get("WEBAPP_PORT", "0")
workers = int(os.environ.get("WEBAPP_WORKERS", "3"))
max_requests = int(os.environ.get("WEBAPP_MAX_REQUESTS", "0"))
max_requests_jitter = max_requests // 4
graceful_timeout = 15
timeout = 60
accesslog = None

TRACED = os.environ.get("WEBAPP_UNTRACED") != "1"
AGENT_IN_MASTER = os.environ.get("WEBAPP_MASTER") == "1"
preload_app = AGENT_IN_MASTER


_stop_requested = []


def when_ready(server):
    # The port the master bound (WEBAPP_PORT 0: a port of its own choosing), for the test run.
    port_file = os.environ.get("WEBAPP_PORT_FILE")
    if port_file:
        with open(port_file + ".tmp", "w") as f:
            f.write("%d\n" % server.LISTENERS[0].getsockname()[1])
        os.replace(port_file + ".tmp", port_file)


def on_starting(server):
    if TRACED and AGENT_IN_MASTER:
        import agentdriver
        agentdriver.start()


def post_fork(server, worker):
    # Until the worker sets up its own handlers (after this hook) a SIGTERM would reach the
    # master's handlers inherited with the fork, and be lost: the master would kill the worker
    # after the graceful timeout, its agent never shut down. The agent's start takes a while,
    # so a stop that comes meanwhile is kept and delivered again once the worker listens.
    signal.signal(signal.SIGTERM, lambda *_: _stop_requested.append(True))
    signal.signal(signal.SIGQUIT, lambda *_: _stop_requested.append(True))
    if TRACED and not AGENT_IN_MASTER:
        import agentdriver
        agentdriver.start()


def post_worker_init(worker):
    if _stop_requested:
        os.kill(os.getpid(), signal.SIGTERM)


def worker_exit(server, worker):
    import agentdriver
    agentdriver.shutdown()
