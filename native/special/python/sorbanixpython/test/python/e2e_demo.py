"""scripts/demo as a user runs it, one mode per run (ZQ_DEMO_MODE: "plain", "master" or
"w3c-service"), against this build's library and test monitoring server (ZQ_DEMO_LIBRARY and
ZQ_DEMO_SERVER: the script builds nothing then). A mode that cannot start, or ends unclean,
fails here. The W3C test service answers test calls, forwarded to a loopback listener of this
test (the tracestate it sends on is checked for each of a table of incoming ones), and stops on
SIGINT to its process group, as on Ctrl-C."""
import http.server
import json
import os
import queue
import re
import signal
import subprocess
import sys
import threading
import time
import unittest
import urllib.request

import webrun

HERE = os.path.dirname(os.path.abspath(__file__))
DEMO = os.path.realpath(os.path.join(HERE, "..", "..", "..", "..", "..", "..", "scripts", "demo"))
MODE = os.environ.get("ZQ_DEMO_MODE", "plain")
# Short: the modes must start, serve and stop; the end-to-end cases check the content.
REQUESTS = 40
RUN_TIMEOUT_S = 240
W3C_TRACE = "0af7651916cd43dd8448eb211c80319c"
W3C_PARENT = "b7ad6b7169203331"


def vendor_entries(count):
    return ",".join("v%d=x%d" % (i, i) for i in range(count))


# An incoming tracestate and the list the service sends on after the agent's own entry: only
# the members a W3C list may hold, at most 32 with the own one.
W3C_TRACESTATES = [
    ("foo=1,bar=2", "foo=1,bar=2"),
    ("foo =1,bar=2", "bar=2"),
    ("@foo=1,bar=2", "bar=2"),
    ("k" * 257 + "=1,bar=2", "bar=2"),
    ("foo=bar=baz,bar=2", "bar=2"),
    ("foo=1,bar=2,foo=2", "foo=1,bar=2"),
    (vendor_entries(32), vendor_entries(31)),
    (vendor_entries(33), vendor_entries(31)),
]


def demo_environment():
    env = dict(os.environ)
    # The script's own shell and tools run without the sanitizer runtime; the demo hands it to
    # the agent processes itself.
    env.pop("LD_PRELOAD", None)
    env.update({"ZQ_DEMO_LIBRARY": os.environ["ZQ_TEST_LIBRARY"],
                "ZQ_DEMO_SERVER": os.environ["ZQ_TEST_MONITORING_SERVER"],
                "ZQ_DEMO_PYTHON": sys.executable, "ZQ_DEMO_REQUESTS": str(REQUESTS)})
    return env


class Listener(http.server.ThreadingHTTPServer):
    """Where the test service forwards its call: keeps (path, headers, body) of each POST."""

    def __init__(self):
        self.received = queue.Queue()
        listener = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length") or 0))
                listener.received.put((self.path, dict(self.headers), body))
                self.send_response(200)
                self.send_header("Content-Length", "0")
                self.end_headers()

            def log_message(self, *args):
                pass

        super().__init__(("127.0.0.1", 0), Handler)
        self.thread = threading.Thread(target=self.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.shutdown()
        self.server_close()


def lines_of(stream, into):
    for line in iter(stream.readline, ""):
        into.put(line)
    into.put(None)


class DemoTest(unittest.TestCase):
    def setUp(self):
        for name in ("ZQ_TEST_LIBRARY", "ZQ_TEST_MONITORING_SERVER"):
            if not os.environ.get(name):
                self.skipTest("%s is not set (run-python-harness sets it)" % name)

    def check_ended_cleanly(self, code, output):
        self.assertEqual(code, 0, output[-6000:])
        self.assertNotIn("Traceback", output)
        self.assertNotIn("Sanitizer", output)

    @unittest.skipUnless(MODE in ("plain", "master"), "the demo run")
    def test_the_demo_serves_its_load_prints_the_tree_and_stops_cleanly(self):
        command = [DEMO] + (["--master"] if MODE == "master" else [])
        run = subprocess.run(command, env=demo_environment(), stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT, text=True, timeout=RUN_TIMEOUT_S)
        output = run.stdout
        self.check_ended_cleanly(run.returncode, output)
        if not webrun.gunicorn_available():
            kind = "wsgiref"
        else:
            kind = "gunicorn, agent in the master" if MODE == "master" else "gunicorn"
        self.assertIn("(%s)" % kind, output)
        served = re.search(r"^(\d+) requests: (.*)$", output, re.M)
        self.assertIsNotNone(served, output[-3000:])
        self.assertEqual(int(served.group(1)), REQUESTS)
        # Every route answered as the application answers it; none failed to connect (0).
        self.assertNotIn(", 0)", served.group(2))
        # The tree names paths of both services, joined by the call that crosses them.
        self.assertIn("front-service", output)
        self.assertIn("back-service", output)
        self.assertIn("exit codes: {'front': 0, 'back': 0}", output)

    @unittest.skipUnless(MODE == "w3c-service", "the W3C test service")
    def test_the_w3c_test_service_answers_a_test_call_and_stops_on_ctrl_c(self):
        listener = Listener()
        self.addCleanup(listener.close)
        # Port 0: the service binds a free port itself and names it (one chosen here and bound
        # later could be taken meanwhile by a test running beside this one).
        demo = subprocess.Popen([DEMO, "--w3c-service", "0"], env=demo_environment(),
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                start_new_session=True)
        lines = queue.Queue()
        reader = threading.Thread(target=lines_of, args=(demo.stdout, lines), daemon=True)
        reader.start()
        output = []

        def read_until(predicate, timeout):
            deadline = time.monotonic() + timeout
            while time.monotonic() < deadline:
                try:
                    line = lines.get(timeout=deadline - time.monotonic())
                except queue.Empty:
                    break
                if line is None:
                    return None
                output.append(line)
                if predicate(line):
                    return line
            return None

        try:
            ready = read_until(lambda line: line.startswith("W3C test service:"), 120)
            self.assertIsNotNone(ready, "".join(output)[-6000:])
            bound = re.search(r"POST http://127\.0\.0\.1:(\d+)/test", ready)
            self.assertIsNotNone(bound, ready)
            port = int(bound.group(1))
            self.assertNotEqual(port, 0, ready)

            def test_call(tracestate=None):
                """POST /test with one forwarded call: (path, headers, body) it sent on."""
                body = json.dumps([{"url": "http://127.0.0.1:%d/next" % listener.server_port,
                                    "arguments": [1, "two"]}]).encode()
                headers = {"Content-Type": "application/json",
                           "traceparent": "00-%s-%s-01" % (W3C_TRACE, W3C_PARENT)}
                if tracestate is not None:
                    headers["tracestate"] = tracestate
                call = urllib.request.Request("http://127.0.0.1:%d/test" % port, data=body,
                                              method="POST", headers=headers)
                with urllib.request.urlopen(call, timeout=60) as response:
                    self.assertEqual(response.status, 200)
                # The service answers once it has sent the call on.
                path, headers, forwarded = listener.received.get(timeout=60)
                return path, {k.lower(): v for k, v in headers.items()}, forwarded

            path, headers, forwarded = test_call()
            self.assertEqual((path, json.loads(forwarded)), ("/next", [1, "two"]))
            # The forwarded call continues the trace from a span of its own, W3C headers only.
            parts = headers.get("traceparent", "").split("-")
            self.assertEqual(len(parts), 4, headers)
            self.assertEqual(parts[1], W3C_TRACE)
            self.assertNotEqual(parts[2], W3C_PARENT)
            self.assertNotIn("x-zq", headers)
            for incoming, sent_on in W3C_TRACESTATES:
                with self.subTest(tracestate=incoming[:40]):
                    _, headers, _ = test_call(incoming)
                    own, _, rest = headers.get("tracestate", "").partition(",")
                    self.assertRegex(own, r"^[0-9a-f]+-[0-9a-f]+@zq=")
                    self.assertEqual(rest, sent_on)
        finally:
            # Ctrl-C: the whole foreground process group.
            if demo.poll() is None:
                os.killpg(demo.pid, signal.SIGINT)
            try:
                code = demo.wait(timeout=RUN_TIMEOUT_S)
            except subprocess.TimeoutExpired:
                os.killpg(demo.pid, signal.SIGKILL)
                code = demo.wait()
            reader.join(30)
            demo.stdout.close()
        while True:
            try:
                line = lines.get_nowait()
            except queue.Empty:
                break
            if line is not None:
                output.append(line)
        text = "".join(output)
        self.check_ended_cleanly(code, text)
        # The service's last paths reached the server before it stopped: the tree shows the
        # test call with the incoming trace.
        self.assertIn("/test", text)
        self.assertIn(W3C_TRACE, text)


if __name__ == "__main__":
    unittest.main()
