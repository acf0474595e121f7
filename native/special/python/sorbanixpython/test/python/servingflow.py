"""What a serving process runs of the library, in one process without sockets: the agent's
start against the test monitoring server, the front service's routes called through the WSGI
middleware on fresh threads and on one reused thread, some seconds of the agent's background
work, the shutdown. With --forkable the agent is made forkable and a forked child serves the
requests, as a worker of a forking server whose master made the agent.

scripts/link-order profiles it under callgrind to lay out the code it runs together, the code
of each request first: at the end of each phase the process clears the interpreter's type cache
(which nothing else here does), the profiler dumps its counts there, and --manifest gets a line
"pid phase" for each end.

    servingflow.py --library L --server S [--forkable] [--manifest FILE] [--requests N]
                   [--wait SECONDS]"""
import argparse
import ctypes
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
    parser.add_argument("--forkable", action="store_true")
    parser.add_argument("--manifest")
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
        booleans = ["optionPythonStackSamplingAutoSensorEnabled=true",
                    "optionPythonStackSamplingAmbientEnabled=true"]
        if options.forkable:
            booleans.append("optionPythonStackSamplingAmbientAllowMultiprocess=true")
        if sys.version_info[:2] == (3, 11):
            # Without it the 3.11 reader is refused and the sampler thread's code never runs
            # here, though it runs in every serving process.
            booleans.append("optionPythonStackSamplingAllowInsecureStringReading=true")
        env = harness.agent_environment(
            folder, server.url("/communication"), TMPDIR=folder,
            ZQ_PYTHON_FORKABLE="true" if options.forkable else "false",
            ZQ_AGENTOPTIONS_BOOL=",".join(booleans))
        os.environ.clear()
        os.environ.update(env)
        flow(options)
    finally:
        server.stop()
        shutil.rmtree(scratch, ignore_errors=True)
    return 0


def flow(options):
    import agentdriver
    import harness
    import webapp
    agent = agentdriver.start()

    def phase_ends(name):
        sys._clear_type_cache()
        if options.manifest:
            with open(options.manifest, "a") as f:
                f.write("%d %s\n" % (os.getpid(), name))

    def start_response(status, headers, exc_info=None):
        pass

    def serve():
        base = {"REQUEST_METHOD": "GET", "HTTP_HOST": "front", "SERVER_NAME": "front",
                "REMOTE_ADDR": "127.0.0.1", "QUERY_STRING": "a=1",
                "HTTP_USER_AGENT": "flow", "HTTP_X_REQUEST_ID": "1"}
        for _ in range(options.requests):
            for route in ("/nested", "/fail", "/sql"):
                environ = dict(base, PATH_INFO=route)
                fresh = threading.Thread(target=webapp.front_app,
                                         args=(dict(environ), start_response))
                fresh.start()
                harness.joined(fresh, "a request on a fresh thread to be served")
                webapp.front_app(dict(environ), start_response)

    phase_ends("startup")
    if not options.forkable:
        serve()
        phase_ends("requests")
        time.sleep(options.wait)
        phase_ends("background")
        agentdriver.shutdown()
        return
    time.sleep(options.wait / 2)
    phase_ends("background")
    child = os.fork()
    if child == 0:
        code = 1
        try:
            phase_ends("worker-start")
            serve()
            phase_ends("requests")
            time.sleep(options.wait / 2)
            phase_ends("background")
            agentdriver.shutdown()
            code = 0
        finally:
            # Ends as a worker that returns ends, through the C library's exit handlers (an
            # instrumented library writes its counts there: scripts/profiled-build), but not
            # through the interpreter's, which are the parent's.
            sys.stdout.flush()
            sys.stderr.flush()
            try:
                ctypes.CDLL(None).exit(code)
            finally:
                # Never back into the parent's code, whatever the call raised.
                os._exit(code)
    os.waitpid(child, 0)
    phase_ends("background")
    agentdriver.shutdown()


if __name__ == "__main__":
    sys.exit(main())
