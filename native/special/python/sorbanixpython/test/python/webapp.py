"""A small traced web application of two services, for the end-to-end run and the demo.

The front service ("front") has the routes /nested (three nested calls), /slow (spins ~50 ms, for
the stack sampler), /call (calls the back service's /inner with the trace headers), /fail (raises
inside a nested call; answered 500) and /sql (an in-memory sqlite3 query). The back service
("back") has /inner and the W3C trace-context test-service contract: POST /test with a JSON
array of {"url": ..., "arguments": [...]} posts each element's arguments as JSON to its url, in
order, each as a traced outgoing call with W3C headers only.

Run one service on 127.0.0.1 with wsgiref (threads), traced unless --untraced:
    python webapp.py --service front --port 8001 --backend http://127.0.0.1:8002
Under gunicorn the module's front_app / back_app are the applications; gunicorn_config.py makes
the agent in each worker."""
import argparse
import json
import os
import signal
import socketserver
import sqlite3
import sys
import threading
import time
from wsgiref.simple_server import WSGIRequestHandler, WSGIServer, make_server

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import agentdriver  # noqa: E402
from agentdriver import traced  # noqa: E402

BACKEND = os.environ.get("WEBAPP_BACKEND", "http://127.0.0.1:0")
# The back service's port file, read at the first call: the back service binds a port of its own
# choosing and writes it there (a port chosen beforehand and bound later could be taken meanwhile).
BACKEND_PORT_FILE = os.environ.get("WEBAPP_BACKEND_PORT_FILE")
SPIN_SECONDS = 0.05
# The request a uWSGI master serves itself at start-up (uwsgi_app.py), so that its agent has
# traced before the first fork; its path carries this request id.
MASTER_STARTUP_REQUEST_ID = "master-startup"


# --- front service ---------------------------------------------------------------------------

@traced
def apply_discount(total):
    return round(total * 0.9, 2)


@traced
def price_items(cart):
    return apply_discount(sum(price for _, price in cart))


@traced
def load_cart(request_id):
    return [("item-%s" % request_id, 10.0), ("shipping", 4.5)]


def nested(environ):
    cart = load_cart(environ.get("HTTP_X_REQUEST_ID", "-"))
    return 200, ("total %.2f\n" % price_items(cart)).encode()


@traced
def spin_work(seconds):
    deadline = time.perf_counter() + seconds
    n = 0
    while time.perf_counter() < deadline:
        n += sum(range(200))
    return n


def slow(environ):
    return 200, ("spun %d\n" % spin_work(SPIN_SECONDS)).encode()


def backend():
    global BACKEND, BACKEND_PORT_FILE
    if BACKEND_PORT_FILE:
        # Once per process: the back service's port does not change.
        with open(BACKEND_PORT_FILE) as f:
            BACKEND = "http://127.0.0.1:%d" % int(f.read())
        BACKEND_PORT_FILE = None
    return BACKEND


@traced
def call_backend(request_id):
    agent = agentdriver.current()
    status, body = agent.http_call(backend() + "/inner", headers={"X-Request-Id": request_id})
    return status, body


def call(environ):
    status, body = call_backend(environ.get("HTTP_X_REQUEST_ID", "-"))
    return (200 if status == 200 else 502), body


class OrderError(ValueError):
    pass


@traced
def parse_order(text):
    raise OrderError("no order in %r" % text)


@traced
def checkout(text):
    return parse_order(text)


def fail(environ):
    checkout(environ.get("QUERY_STRING", ""))
    return 200, b"unreachable\n"


_database = threading.local()


def connection():
    # One in-memory database per thread: sqlite3 connections stay on the thread that made them.
    db = getattr(_database, "connection", None)
    if db is None:
        db = sqlite3.connect(":memory:")
        db.execute("CREATE TABLE orders (id INTEGER PRIMARY KEY, item TEXT, amount REAL)")
        db.executemany("INSERT INTO orders (item, amount) VALUES (?, ?)",
                       [("book", 12.5), ("pen", 1.25), ("lamp", 30.0)])
        _database.connection = db
    return db


@traced
def count_orders(limit):
    agent = agentdriver.current()
    statement = "SELECT item, amount FROM orders WHERE amount > ? ORDER BY amount"
    if agent is None:
        return connection().execute(statement, (limit,)).fetchall()
    return agent.sql(connection(), statement, (limit,))


def query(environ):
    return 200, json.dumps(count_orders(1.0)).encode()


FRONT_ROUTES = {"/nested": nested, "/slow": slow, "/call": call, "/fail": fail, "/sql": query}


# --- back service ----------------------------------------------------------------------------

@traced
def inner_work(request_id):
    return ("inner %s\n" % request_id).encode()


def inner(environ):
    return 200, inner_work(environ.get("HTTP_X_REQUEST_ID", "-"))


@traced
def forward_test_call(url, arguments):
    agent = agentdriver.current()
    data = json.dumps(arguments).encode()
    headers = {"Content-Type": "application/json"}
    if agent is None:
        import urllib.request
        urllib.request.urlopen(urllib.request.Request(url, data=data, headers=headers),
                               timeout=10).read()
        return
    agent.http_call(url, data=data, headers=headers, mode=agentdriver.TAGS_W3C, timeout=10)


def w3c_test(environ):
    if environ.get("REQUEST_METHOD") != "POST":
        return 405, b""
    size = int(environ.get("CONTENT_LENGTH") or 0)
    try:
        calls = json.loads(environ["wsgi.input"].read(size) or b"[]")
    except ValueError:
        return 400, b"not JSON\n"
    if not isinstance(calls, list):
        return 400, b"not a JSON array\n"
    for entry in calls:
        if isinstance(entry, dict) and isinstance(entry.get("url"), str):
            forward_test_call(entry["url"], entry.get("arguments", []))
    return 200, b""


BACK_ROUTES = {"/inner": inner, "/test": w3c_test}


# --- WSGI ------------------------------------------------------------------------------------

REASONS = {200: "OK", 400: "Bad Request", 404: "Not Found", 405: "Method Not Allowed",
           500: "Internal Server Error", 502: "Bad Gateway"}


_START_TIME = {}


def own_start_time():
    """This process's start time (field 22 of /proc/self/stat), read once per process."""
    pid = os.getpid()
    if pid not in _START_TIME:
        with open("/proc/self/stat") as f:
            stat = f.read()
        _START_TIME.clear()
        _START_TIME[pid] = int(stat[stat.rindex(")") + 2:].split()[19])
    return _START_TIME[pid]


def application(routes):
    def app(environ, start_response):
        route = routes.get(environ.get("PATH_INFO", "/"))
        if route is None:
            status, body = 404, b"not found\n"
        else:
            try:
                status, body = route(environ)
            except Exception as error:  # noqa: BLE001 - the page shows what failed
                status, body = 500, ("%s: %s\n" % (type(error).__name__, error)).encode()
        # Which process answered: a forking server's requests are told apart by worker, and a
        # worker by its pid and start time (a recycled worker's pid may come back as another's).
        start_response("%d %s" % (status, REASONS.get(status, "")),
                       [("Content-Type", "text/plain"), ("Content-Length", str(len(body))),
                        ("X-Served-By", str(os.getpid())),
                        ("X-Served-Since", str(own_start_time()))])
        return [body]
    return app


front_app = agentdriver.Middleware(application(FRONT_ROUTES), "front-service")
back_app = agentdriver.Middleware(application(BACK_ROUTES), "back-service")


class QuietHandler(WSGIRequestHandler):
    def log_message(self, *args):
        pass


class ThreadingServer(socketserver.ThreadingMixIn, WSGIServer):
    daemon_threads = True
    # Loads of a thread pool arrive together.
    request_queue_size = 128


def serve(service, port, untraced=False, port_file=None):
    """Serves one service on 127.0.0.1 until SIGTERM or SIGINT; the agent is shut down then."""
    if not untraced:
        agentdriver.start()
    app = {"front": front_app, "back": back_app}[service]
    server = make_server("127.0.0.1", port, app, server_class=ThreadingServer,
                         handler_class=QuietHandler)
    stopping = threading.Event()

    def stop(*_):
        if not stopping.is_set():
            stopping.set()
            # A second stop signal is common (Ctrl-C reaches the service and the run that
            # started it, which then sends SIGTERM), and one that arrived once the interpreter
            # tore its handlers down would kill the service during a clean stop.
            signal.signal(signal.SIGTERM, signal.SIG_IGN)
            signal.signal(signal.SIGINT, signal.SIG_IGN)
            threading.Thread(target=server.shutdown, daemon=True).start()

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    if port_file:
        with open(port_file + ".tmp", "w") as f:
            f.write("%d\n" % server.server_address[1])
        os.replace(port_file + ".tmp", port_file)
    try:
        server.serve_forever(poll_interval=0.1)
    finally:
        server.server_close()
        agentdriver.shutdown()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--service", choices=("front", "back"), required=True)
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--port-file")
    parser.add_argument("--backend")
    parser.add_argument("--untraced", action="store_true")
    options = parser.parse_args()
    global BACKEND
    if options.backend:
        BACKEND = options.backend
    serve(options.service, options.port, options.untraced, options.port_file)


if __name__ == "__main__":
    main()
