#!/usr/bin/env python3
"""A first traced application: a small WSGI service on 127.0.0.1, traced by the library
through the smallest Python side of the agent (agentdriver: standard library and ctypes only),
asks itself three requests, shuts the agent down (which sends what is left) and exits.

    ZQ_CONNECTION_POINT=https://127.0.0.1:PORT/communication ZQ_CAINFO=CA.pem python3 examples/app.py

The agent's settings come from the ZQ_ environment as in any process. The library is the one
ZQ_TEST_LIBRARY names, else the one scripts/demo built (build/bench), else scripts/build's
(build/release). Each request is a path with its web-request attachment and a node for each
traced function."""
import os
import sys
import threading
import urllib.request
from wsgiref.simple_server import WSGIRequestHandler, make_server

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DRIVER = os.path.join(ROOT, "native", "special", "python", "sorbanixpython", "test", "python")
LIBRARY = os.path.join("native", "special", "python", "sorbanixpython", "libsorbanixpython.so")
BUILT = [os.path.join(ROOT, "build", tree, LIBRARY) for tree in ("bench", "release")]

if not os.environ.get("ZQ_TEST_LIBRARY"):
    found = [path for path in BUILT if os.path.isfile(path)]
    if not found:
        sys.exit("examples/app.py: no built library (%s); run scripts/demo or scripts/build, "
                 "or name one in ZQ_TEST_LIBRARY" % " or ".join(BUILT))
    os.environ["ZQ_TEST_LIBRARY"] = found[0]
sys.path.insert(0, DRIVER)

import agentdriver  # noqa: E402  (found through DRIVER)

NAMES = ("world", "ada", "grace")


@agentdriver.traced
def greeting(name):
    return "hello, %s\n" % name


@agentdriver.traced
def handle(path):
    return greeting(path.strip("/") or "world")


def application(environ, start_response):
    body = handle(environ.get("PATH_INFO", "/")).encode()
    start_response("200 OK", [("Content-Type", "text/plain"),
                              ("Content-Length", str(len(body)))])
    return [body]


class QuietHandler(WSGIRequestHandler):
    def log_message(self, *args):
        pass


def main():
    print("library: %s" % os.environ["ZQ_TEST_LIBRARY"])
    agent = agentdriver.start()
    if not agent.initialized:
        print("examples/app.py: the agent did not start (its log says why)", file=sys.stderr)
        return 1
    server = make_server("127.0.0.1", 0, agentdriver.Middleware(application, "example-app"),
                         handler_class=QuietHandler)
    serving = threading.Thread(target=server.serve_forever, name="example-server", daemon=True)
    serving.start()
    try:
        for name in NAMES:
            url = "http://127.0.0.1:%d/%s" % (server.server_port, name)
            with urllib.request.urlopen(url, timeout=10) as answer:
                print("GET /%s -> %d %s" % (name, answer.status, answer.read().decode().strip()))
    finally:
        server.shutdown()
        serving.join(10)
        server.server_close()
    # The agent sends the paths still queued before it stops.
    if not agentdriver.shutdown():
        print("examples/app.py: the agent's shutdown failed (its log says why)", file=sys.stderr)
        return 1
    print("traced %d requests; the agent has shut down" % len(NAMES))
    return 0


if __name__ == "__main__":
    sys.exit(main())
