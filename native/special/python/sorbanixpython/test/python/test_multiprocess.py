"""A forkable interpreter as a pre-forking server's master: its agent forks the watchdog and the
companion, and the master forks workers with the fork notifications the agent's package
registers. Only the companion talks to the stand-in monitoring server; what the workers trace,
measure and report reaches it through the companion.

The server runs once for the class (SERVER below: every wait bounded, every child reaped or
killed); each case checks one part of what arrived.
"""
import json
import os
import shutil
import sys
import tempfile
import unittest

import harness
import traceview

MASTER = 1
WORKERS = 3
REQUESTS = 4
COMPANION_WAIT_S = 10.0
GIVE_UP_LINE = "Give up waiting for companion initialization"
CONTENT_STACK_SAMPLING = 99
CONTENT_INVENTORY = 415
IS_311 = sys.version_info[:2] == (3, 11)

# argv: the test directory, the number of workers, the requests per worker. Prints one JSON
# line; each worker leaves its account in TMPDIR/worker-<pid>.json.
SERVER = r"""
import json, os, sys, sysconfig, threading, time
sys.path.insert(0, sys.argv[1])
import harness, traceview
workers, requests = int(sys.argv[2]), int(sys.argv[3])
CONTENT_STACK_SAMPLING, CONTENT_INVENTORY = 99, 415
lib = harness.load()
callback = harness.declare_agent_exports(lib)
harness.declare_state_exports(lib)
harness.declare_sampling_exports(lib)
on_config = callback(lambda text: None)
agent = lib.kemu_create_agent(b"", sysconfig.get_config_var("SOABI").encode(), on_config,
                              callback())
started = time.monotonic()
result = {"initialized": bool(agent) and harness.initialize_holding_the_lock(agent)}
result["initializeSeconds"] = time.monotonic() - started
result["masterType"] = lib.kemu_get_process_type(agent)
os.register_at_fork(before=lambda: lib.kemu_on_fork(agent, harness.FORK_BEFORE),
                    after_in_child=lambda: lib.kemu_on_fork(agent, harness.FORK_CHILD),
                    after_in_parent=lambda: lib.kemu_on_fork(agent, harness.FORK_PARENT))


def busy(seconds):
    end = time.monotonic() + seconds
    n = 0
    while time.monotonic() < end:
        n += sum(range(300))
    return n


result["busyId"] = harness.sampled_method_id("", "busy", busy.__code__.co_filename)


def work():
    # A lazy worker: its agent starts over at its first path, which may take a moment.
    view = {"pid": os.getpid(), "type": lib.kemu_get_process_type(agent), "traced": 0}
    deadline = time.monotonic() + 30
    while view["traced"] < requests and time.monotonic() < deadline:
        if harness.trace_request(lib, agent):
            view["traced"] += 1
        else:
            time.sleep(0.05)
    for _ in range(2):
        lib.kemu_store_gc_metrics(agent, *range(1, 13))
        lib.kemu_store_heap_metrics(agent, 5000)
        lib.kemu_store_thread_metrics(agent, 3)
    lib.kemu_store_software_component(agent, b"harness-worker-%d" % os.getpid(), b"1.0",
                                      b"/opt/harness/site-packages")
    # Long enough for the sampler to send a few captures to the companion.
    busy(2.0)
    view["shutdown"] = lib.kemu_shutdown_agent(agent)
    return view


pids = []
for _ in range(workers):
    pid = os.fork()
    if pid == 0:
        try:
            view = work()
        except BaseException as e:
            view = {"error": repr(e)}
        with open(os.path.join(os.environ["TMPDIR"], "worker-%d.json" % os.getpid()), "w") as f:
            json.dump(view, f)
        os._exit(0)
    pids.append(pid)

statuses = [harness.reap_child(pid, 60) for pid in pids]
result["workerStatuses"] = statuses


def arrived():
    # Every worker's component in an inventory (one tick of 500 ms here), every worker's
    # captures in an ambient packet of the companion (one window of 1 s here).
    record = os.environ["SERVER_RECORD"]
    inventories = [c for _, c in harness.recorded_messages(record, CONTENT_INVENTORY)]
    sampled = {pid for _, c in harness.recorded_messages(record, CONTENT_STACK_SAMPLING)
               for pid, _ in traceview.ambient_processes(c)}
    return (all(any(b"harness-worker-%d" % pid in c for c in inventories) for pid in pids)
            and sampled.issuperset(pids))


# The master ends the group: it stays until the companion sent what the workers handed it,
# 15 s at most.
deadline = time.monotonic() + 15
while time.monotonic() < deadline and not arrived():
    time.sleep(0.2)
time.sleep(1)
result["shutdown"] = lib.kemu_shutdown_agent(agent)
print(json.dumps(result), flush=True)
os._exit(0)
"""


class ForkingServerTest(harness.AgentScriptTest):
    @classmethod
    def setUpClass(cls):
        harness.server_program()
        cls.scratch = tempfile.mkdtemp()
        cls.server = harness.MonitoringServer(
            cls.scratch, {"agentOptionMap": {"ambientSampling.enabled": True,
                                             "autoSensor.enabled": True}})
        try:
            cls._run()
        except BaseException:
            cls.server.stop()
            shutil.rmtree(cls.scratch, ignore_errors=True)
            raise

    @classmethod
    def _run(cls):
        booleans = {"optionPythonSoftwareComponentExtractionEnabled": "true",
                    # The inventory names each component (the server asks for no details).
                    "dorv.python.alwaysIncludeSoftwareComponentDetails": "true",
                    # The master's and the workers' captures go to the companion's sampler.
                    "optionPythonStackSamplingAmbientEnabled": "true",
                    "optionPythonStackSamplingAmbientAllowMultiprocess": "true",
                    # The companion logs each content item a worker hands it.
                    "debugLogCompanionWorkerGenericContentNative": "true"}
        if IS_311:
            # The 3.11 reader reads interpreter strings without the code registry's check.
            booleans["optionPythonStackSamplingAllowInsecureStringReading"] = "true"
        integers = {"optionSoftwareComponentInventoryPeriodicTaskTickMultiplierNative": 1,
                    "optionPythonStackSamplingAmbientSampleRateMillis": 10,
                    "optionPythonStackSamplingAmbientDurationBetweenPacketSendMillis": 1000}
        extra = {"ZQ_PYTHON_FORKABLE": "true",
                 "ZQ_AGENTOPTIONS_BOOL": ",".join("%s=%s" % i for i in booleans.items()),
                 "ZQ_AGENTOPTIONS_INT": ",".join("%s=%d" % i for i in integers.items())}
        if os.environ.get("ASAN_OPTIONS") is not None:
            # The sanitizer keeps allocation stacks behind a lock of its own that fork does
            # not reset; without allocation stacks that lock is not taken.
            extra["ASAN_OPTIONS"] = os.environ["ASAN_OPTIONS"] + ":malloc_context_size=0"
        env = harness.agent_environment(cls.scratch, cls.server.url("/communication"),
                                        TMPDIR=cls.scratch, SERVER_RECORD=cls.server.record,
                                        **extra)
        run = harness.run_agent_script(SERVER, env, os.path.dirname(harness.__file__),
                                       WORKERS, REQUESTS, timeout=300)
        cls.result = harness.script_result(run)
        cls.workers = []
        for name in sorted(os.listdir(cls.scratch)):
            if name.startswith("worker-") and name.endswith(".json"):
                with open(os.path.join(cls.scratch, name)) as f:
                    cls.workers.append(json.load(f))
        cls.log = harness.log_text(cls.scratch)

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        shutil.rmtree(cls.scratch, ignore_errors=True)

    def wait_for(self, predicate, timeout=20.0):
        return self.server.wait_for(predicate, timeout)

    def test_the_masters_wait_ends_when_its_real_companion_is_ready(self):
        self.assertTrue(self.result["initialized"], self.log[-3000:])
        self.assertEqual(self.result["masterType"], MASTER)
        # The watchdog's ping ends the wait, before the give-up time.
        self.assertLess(self.result["initializeSeconds"], COMPANION_WAIT_S)
        self.assertNotIn(GIVE_UP_LINE, self.log)
        self.assertTrue(self.result["shutdown"])

    def test_each_workers_paths_reach_the_server_through_the_companion_once(self):
        self.assertTrue(all(harness.ended_well(s) for s in self.result["workerStatuses"]),
                        self.result["workerStatuses"])
        self.assertEqual(len(self.workers), WORKERS)
        for view in self.workers:
            self.assertNotIn("error", view)
            # The master's core existed before the fork: its child started over at once and
            # keeps the role it inherited.
            self.assertEqual(view["type"], MASTER, view)
            self.assertEqual(view["traced"], REQUESTS, view)
            self.assertTrue(view["shutdown"], view)
        ends = self.wait_for(
            lambda: len(harness.finished_paths(self.server)) >= WORKERS * REQUESTS)
        self.assertEqual(len(harness.finished_paths(self.server)), WORKERS * REQUESTS,
                         "the master traced nothing: every path is a worker's")
        self.assertTrue(ends)
        self.assertEqual(traceview.duplicate_paths(self.server), [])

    def test_the_workers_metrics_and_components_reach_the_companion(self):
        self.assertEqual(len(self.workers), WORKERS)
        # Three metric kinds twice and one component per worker, each an item of its own.
        self.assertGreaterEqual(self.log.count("Received event {contentDomain: Python"),
                                WORKERS * 7)
        self.assertNotIn("Failed to deserialize", self.log)

    def test_the_workers_components_reach_the_servers_inventory(self):
        # Only the companion's inventory names them: no worker talks to the server, and the
        # names are made in the workers (no other message of the group carries them).
        names = [b"harness-worker-%d" % view["pid"] for view in self.workers]
        self.assertEqual(len(names), WORKERS)
        inventories = [c for _, c in self.server.messages(CONTENT_INVENTORY)]
        for name in names:
            self.assertTrue(any(name in c for c in inventories),
                            "%s is in no inventory" % name.decode())
        self.assertEqual([n for n in names if any(n in c for _, c in self.server.messages()
                                                  if _ != CONTENT_INVENTORY)], [])

    def test_the_workers_stack_samples_reach_the_server_in_the_companions_packets(self):
        # Each worker's sampler sends its captures to the companion, whose one sampler merges
        # them: the packets name each worker's process with its runs, and the function the
        # workers were busy in under the workers' pids.
        packets = [c for _, c in self.server.messages(CONTENT_STACK_SAMPLING)]
        self.assertTrue(packets, "no ambient packet reached the server")
        runs = {}
        for packet in packets:
            for pid, count in traceview.ambient_processes(packet):
                runs[pid] = runs.get(pid, 0) + count
        busy = set()
        for packet in packets:
            busy |= traceview.ambient_method_pids(packet).get(self.result["busyId"], set())
        for view in self.workers:
            self.assertGreater(runs.get(view["pid"], 0), 0, view)
            self.assertIn(view["pid"], busy, "no sample of the worker's busy function")


# argv: the test directory. A master and one worker that has traced a path (so it talks to the
# first companion); the master SIGKILLs that companion, and the worker measures while the
# watchdog makes the next one, which gets the worker's queued items the moment it listens.
# Prints one JSON line: the runtime series the server received, summed per data point.
REPLACED = r"""
import json, os, signal, sys, sysconfig, time
sys.path.insert(0, sys.argv[1])
import harness, traceview, webrun
GC = [1, 2, 3, 4, 5, 6, 4242, 8, 9, 10, 11, 12]
HEAP, THREADS = 777, 5
# The watchdog and the companion are daemonised: they stay in view below this process.
webrun.become_subreaper()
lib = harness.load()
callback = harness.declare_agent_exports(lib)
harness.declare_state_exports(lib)
harness.declare_sampling_exports(lib)
on_config = callback(lambda text: None)
agent = lib.kemu_create_agent(b"", sysconfig.get_config_var("SOABI").encode(), on_config,
                              callback())
result = {"initialized": bool(agent) and harness.initialize_holding_the_lock(agent)}
os.register_at_fork(before=lambda: lib.kemu_on_fork(agent, harness.FORK_BEFORE),
                    after_in_child=lambda: lib.kemu_on_fork(agent, harness.FORK_CHILD),
                    after_in_parent=lambda: lib.kemu_on_fork(agent, harness.FORK_PARENT))


def wait(predicate, seconds):
    deadline = time.monotonic() + seconds
    while True:
        value = predicate()
        if value or time.monotonic() > deadline:
            return value
        time.sleep(0.02)


def companion():
    found = [p for p in webrun.descendants(os.getpid()) if webrun.is_companion(p)]
    return found[0] if found else 0


class Record:
    def messages(self, content_type):
        return harness.recorded_messages(os.environ["SERVER_RECORD"], content_type)


from_master, to_worker = os.pipe()
from_worker, to_master = os.pipe()
pid = os.fork()
if pid == 0:
    view = {"traced": bool(wait(lambda: harness.trace_request(lib, agent), 30))}
    os.write(to_master, b"r")
    os.read(from_master, 1)
    # No companion now: the items wait in the worker's command queue.
    lib.kemu_store_gc_metrics(agent, *GC)
    lib.kemu_store_heap_metrics(agent, HEAP)
    lib.kemu_store_thread_metrics(agent, THREADS)
    os.write(to_master, b"s")
    os.read(from_master, 1)
    view["shutdown"] = lib.kemu_shutdown_agent(agent)
    with open(os.path.join(os.environ["TMPDIR"], "replaced-worker.json"), "w") as f:
        json.dump(view, f)
    os._exit(0)
os.read(from_worker, 1)
first = wait(companion, 30)
result["first"] = first
if first:
    os.kill(first, signal.SIGKILL)
    result["gone"] = bool(wait(lambda: not os.path.exists("/proc/%d" % first)
                               or webrun._zombie(first), 30))
os.write(to_worker, b"k")
os.read(from_worker, 1)
result["worker_pid"] = pid
result["replacement"] = wait(lambda: companion() not in (0, first) and companion(), 30)


def reported():
    sums = traceview.timeseries_sums(Record())
    return all(sums.get(ts) for ts in (199003, 199013, 199014)) and sums


# One sending period (3 s here) after the new companion took the items; a lost item never comes.
result["series"] = wait(reported, 30) or traceview.timeseries_sums(Record())
os.write(to_worker, b"d")
result["worker"] = harness.reap_child(pid, 60)
result["shutdown"] = lib.kemu_shutdown_agent(agent)
print(json.dumps(result), flush=True)
os._exit(0)
"""


class ReplacedCompanionTest(harness.AgentScriptTest):
    """What a worker measures while its companion is being replaced reaches the server through
    the new companion, once."""

    def test_measurements_queued_for_a_replaced_companion_reach_the_server_once(self):
        scratch, server = self.start_server()
        integers = {"optionCompanionRecreationTimeoutNative": 1000,
                    # The worker's items surely wait for the new companion.
                    "debugReplacementCompanionListenDelayNative": 500,
                    # Whatever the companion sets up after its listen comes that much later.
                    "debugCompanionAfterListenDelayNative": 300}
        extra = {"ZQ_PYTHON_FORKABLE": "true",
                 "ZQ_AGENTOPTIONS_BOOL": "debugLogCompanionWorkerGenericContentNative=true",
                 "ZQ_AGENTOPTIONS_INT": ",".join("%s=%d" % i for i in integers.items())}
        if os.environ.get("ASAN_OPTIONS") is not None:
            extra["ASAN_OPTIONS"] = os.environ["ASAN_OPTIONS"] + ":malloc_context_size=0"
        env = harness.agent_environment(scratch, server.url("/communication"), TMPDIR=scratch,
                                        SERVER_RECORD=server.record, **extra)
        run = harness.run_agent_script(REPLACED, env, os.path.dirname(harness.__file__),
                                       timeout=200)
        result = harness.script_result(run)
        log = harness.log_text(scratch)
        with open(os.path.join(scratch, "replaced-worker.json")) as f:
            worker = json.load(f)
        self.assertTrue(result["initialized"], log[-3000:])
        self.assertTrue(worker["traced"], worker)
        self.assertTrue(result["first"] and result.get("gone"), result)
        self.assertTrue(result["replacement"], "the watchdog made no new companion")
        self.assertTrue(harness.ended_well(result["worker"]), result)
        self.assertTrue(worker["shutdown"], worker)
        # Each series holds the worker's one measurement, in one data point: neither lost
        # (the new companion had no handler for it yet) nor merged twice.
        series = {int(k): v for k, v in result["series"].items()}
        expected = {199003: [4242.0], 199013: [777.0], 199014: [5.0]}
        got = {ts: series.get(ts) for ts in expected}
        if got != expected:
            self.fail("series %r, expected %r\n%s" % (got, expected, self.delivery(log, result)))

    @staticmethod
    def delivery(log, result):
        """What became of the worker's three items: which the new companion logged as received
        (by type hash), its failures to process, and both processes' log tails."""
        def hashes(lines, marker):
            return [l.split("typeHash: ", 1)[1].split(",", 1)[0]
                    for l in lines if marker in l and "contentDomain: Python" in l]
        worker, companion = result.get("worker_pid"), result.get("replacement")
        sent = hashes(harness.process_log_lines(log, worker) if worker else [],
                      "Try sending event:")
        taken = hashes(harness.process_log_lines(log, companion) if companion else [],
                       "Received event")
        failed = [l[:300] for l in log.splitlines() if "Failed to process received event" in l]
        return ("the worker queued %s; the new companion (pid %s) received %s; "
                "failures to process: %s\n--- worker (pid %s) log tail ---\n%s\n"
                "--- new companion log tail ---\n%s"
                % (sent, companion, [h for h in sent if h in taken], failed[:3], worker,
                   harness.process_log_tail(log, worker),
                   harness.process_log_tail(log, companion)))


if __name__ == "__main__":
    unittest.main()
