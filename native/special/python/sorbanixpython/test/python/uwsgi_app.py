"""The traced front service as uWSGI loads it (--wsgi-file), in uWSGI's two usual set-ups.

--lazy-apps (WEBAPP_MASTER unset): each worker loads this file after uWSGI forked it and makes
an agent of its own (not forkable); the interpreter's exit handlers shut it down when the worker
ends, recycled (--max-requests) or stopped.

The application loaded in the master (WEBAPP_MASTER=1): the master makes the one forkable agent
and traces a request of its own before uWSGI forks its workers. uWSGI forks them in C: the
interpreter announces none of those forks (no os.register_at_fork handler runs before one; with
--py-call-osafterfork the child's run after it), only the process's pthread_atfork handlers
see them whole."""
import io
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import agentdriver  # noqa: E402
import webapp  # noqa: E402



def _serve_startup_request():
    environ = {"REQUEST_METHOD": "GET", "PATH_INFO": "/nested", "QUERY_STRING": "",
               "SERVER_NAME": "127.0.0.1", "SERVER_PORT": "0", "SERVER_PROTOCOL": "HTTP/1.1",
               "HTTP_HOST": "127.0.0.1",
               "HTTP_X_REQUEST_ID": webapp.MASTER_STARTUP_REQUEST_ID,
               "wsgi.url_scheme": "http", "wsgi.input": io.BytesIO(b""),
               "wsgi.errors": sys.stderr, "wsgi.multithread": False,
               "wsgi.multiprocess": True, "wsgi.run_once": False, "wsgi.version": (1, 0)}
    statuses = []
    body = webapp.front_app(environ, lambda status, headers, *_: statuses.append(status))
    b"".join(body)
    if not statuses or not statuses[0].startswith("200"):
        raise RuntimeError("the master's start-up request failed: %s" % statuses)


if os.environ.get("WEBAPP_UNTRACED") != "1":
    agentdriver.start()
    if os.environ.get("WEBAPP_MASTER") == "1":
        _serve_startup_request()

application = webapp.front_app
