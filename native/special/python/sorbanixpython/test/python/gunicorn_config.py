"""Gunicorn settings of the traced front service: one agent per worker, made after the fork
(the agent is not forkable here) and shut down when the worker ends, recycled or stopped."""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

bind = "127.0.0.1:%s" % os.environ.get("WEBAPP_PORT", "0")
workers = int(os.environ.get("WEBAPP_WORKERS", "3"))
max_requests = int(os.environ.get("WEBAPP_MAX_REQUESTS", "0"))
max_requests_jitter = max_requests // 4
graceful_timeout = 15
timeout = 60
accesslog = None


def post_fork(server, worker):
    if os.environ.get("WEBAPP_UNTRACED") != "1":
        import agentdriver
        agentdriver.start()


def worker_exit(server, worker):
    import agentdriver
    agentdriver.shutdown()
