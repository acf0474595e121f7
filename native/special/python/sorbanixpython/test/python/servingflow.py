"""What a serving process runs of the library, in one process without sockets: the agent's
start against the test monitoring server, the front service's routes called through the WSGI
middleware on fresh threads and on one reused thread, some seconds of the agent's background
work, the shutdown. scripts/link-order profiles it to lay out the code it runs together.

    servingflow.py --library L --server S [--requests N] [--wait SECONDS]"""
import argparse
import os
import shutil
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--library", required=True)
    parser.add_argument("--server", required=True)
    parser.add_argument("--requests", type=int, default=30)
    parser.add_argument("--wait", type=float, default=8.0)
    options = parser.parse_args()
    os.environ["ZQ_TEST_LIBRARY"] = os.path.realpath(options.library)
    os.environ["ZQ_TEST_MONITORING_SERVER"] = os.path.realpath(options.server)
    import harness
    import webrun
    scratch = tempfile.mkdtemp(prefix="zq-flow-")
    server = harness.MonitoringServer(scratch, webrun.SERVER_SWITCHES)
    try:
        folder = os.path.join(scratch, "front")
        os.makedirs(folder)
        env = harness.agent_environment(
            folder, server.url("/communication"), ZQ_PYTHON_FORKABLE="false", TMPDIR=folder,
            ZQ_AGENTOPTIONS_BOOL="optionPythonStackSamplingAutoSensorEnabled=true,"
                                 "optionPythonStackSamplingAmbientEnabled=true")
        os.environ.clear()
        os.environ.update(env)
        import agentdriver
        import webapp
        agentdriver.start()

        def start_response(status, headers, exc_info=None):
            pass

        base = {"REQUEST_METHOD": "GET", "HTTP_HOST": "front", "SERVER_NAME": "front",
                "REMOTE_ADDR": "127.0.0.1", "QUERY_STRING": "a=1",
                "HTTP_USER_AGENT": "flow", "HTTP_X_REQUEST_ID": "1"}
        for _ in range(options.requests):
            for route in ("/nested", "/fail", "/sql"):
                environ = dict(base, PATH_INFO=route)
                fresh = threading.Thread(target=webapp.front_app,
                                         args=(dict(environ), start_response))
                fresh.start()
                fresh.join()
                webapp.front_app(dict(environ), start_response)
        time.sleep(options.wait)
        agentdriver.shutdown()
    finally:
        server.stop()
        shutil.rmtree(scratch, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
