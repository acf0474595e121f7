"""The agent's own stack sampling in a real interpreter, against the test monitoring server that
grants every capability and switches the autosensor and ambient sampling on through its runtime
configuration: samples of real threads reach the traced paths they work in and the ambient
packets, forks stop and restart the sampler, and the sampling set-up and its exports answer as
the Python side expects.

Each case runs its agent in a fresh interpreter (AGENT below); every wait is bounded.
"""
import os
import sys
import unittest

import harness
import traceview

IS_311 = sys.version_info[:2] == (3, 11)
CONTENT_SUB_PATH = 36
CONTENT_STACK_SAMPLING = 99
CONTENT_INVENTORY = 415
STATE_DISABLED, STATE_NATIVE, STATE_MANAGED = 0, 1, 2
# The sampler thread "sorbanixautosensor" as the kernel names it.
SAMPLER_THREAD = "QVautosensor"

# What the server hands the structured configuration: both consumers of the sampler on.
SERVER_SWITCHES = {"agentOptionMap": {"ambientSampling.enabled": True,
                                      "autoSensor.enabled": True}}

# argv: the test directory, the case, then its arguments. Prints one JSON line.
AGENT = r"""
import ctypes, json, os, sys, sysconfig, threading, time
sys.path.insert(0, sys.argv[1])
import harness
case, args = sys.argv[2], sys.argv[3:]
lib = harness.load()
callback = harness.declare_agent_exports(lib)
harness.declare_sampling_exports(lib)
harness.declare_tracing_exports(lib)
on_config = callback(lambda text: None)
agent = lib.kemu_create_agent(b"", sysconfig.get_config_var("SOABI").encode(), on_config,
                              callback())
result = {"initialized": bool(agent) and harness.initialize_holding_the_lock(agent)}
result["state"] = lib.kemu_get_sampling_configstate(agent)
deadline = time.monotonic() + 20
traced = False
while not traced and time.monotonic() < deadline:
    traced = harness.trace_request(lib, agent)
    if not traced:
        time.sleep(0.05)
result["tracing"] = traced


def sampler_threads():
    names = []
    for task in os.listdir("/proc/self/task"):
        try:
            with open("/proc/self/task/%s/comm" % task) as f:
                names.append(f.read().strip())
        except OSError:
            pass
    return names.count("SAMPLER_THREAD")


def wait_for_sampler(count, seconds=10):
    deadline = time.monotonic() + seconds
    while sampler_threads() != count and time.monotonic() < deadline:
        time.sleep(0.01)
    return sampler_threads()


def traced_busy_work(stop):
    n = 0
    while not stop.is_set():
        n += sum(range(300))
    return n


class TracedWorker:
    # As a sensor does it: the thread is registered, opens a path on this method (registered
    # as the sampler sees it: a node keeps only samples that show its method), tells the
    # registry, works.
    def run(self, index, seconds, report):
        tid = threading.get_native_id()
        lib.kemu_register_thread_for_monitoring(agent, tid, 1, 0, b"traced-%d" % index)
        method = lib.kemu_register_method(agent, b"TracedWorker", b"run",
                                          self.run.__code__.co_filename.encode(), -1)
        path = lib.kemu_start_path(agent, 0, 1)
        serial = lib.kemu_method_enter(agent, path, method, 0)
        tracked = lib.kemu_track_thread_active_path(agent, tid, path)
        stop = threading.Event()
        threading.Timer(seconds, stop.set).start()
        traced_busy_work(stop)
        lib.kemu_track_thread_active_path(agent, tid, 0)
        lib.kemu_method_exit(agent, path, serial)
        lib.kemu_end_path(agent, path)
        lib.kemu_unregister_thread_from_monitoring(agent, tid)
        report[index] = {"path": path, "tracked": tracked}


def run_traced_threads(count, seconds):
    report = {}
    threads = [threading.Thread(target=TracedWorker().run, args=(i, seconds, report),
                                name="traced-%d" % i) for i in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    return [report.get(i) for i in range(count)]


def ids():
    filename = traced_busy_work.__code__.co_filename
    return {"work": harness.sampled_method_id("", "traced_busy_work", filename),
            "run": harness.sampled_method_id("TracedWorker", "run", filename)}


if case == "traced":
    result["samplerBefore"] = wait_for_sampler(1 if result["state"] == 1 else 0)
    result["workers"] = run_traced_threads(int(args[0]), float(args[1]))
    result["ids"] = ids()
    # Long enough for one more ambient window and the sub-path sender's pass (the third
    # argument: 0 leaves the last window to the shutdown).
    time.sleep(float(args[2]) if len(args) > 2 else 2.5)

elif case == "announced":
    result["samplerBefore"] = wait_for_sampler(1)
    os.register_at_fork(before=lambda: lib.kemu_on_fork(agent, harness.FORK_BEFORE),
                        after_in_child=lambda: lib.kemu_on_fork(agent, harness.FORK_CHILD),
                        after_in_parent=lambda: lib.kemu_on_fork(agent, harness.FORK_PARENT))
    # Other threads registered and working at the fork: gone in the child.
    stop = threading.Event()
    helpers = [threading.Thread(target=traced_busy_work, args=(stop,)) for _ in range(3)]
    for h in helpers:
        h.start()
    pid = os.fork()
    if pid == 0:
        code = 0 if wait_for_sampler(1) == 1 else 3
        compile("x = 1", "<child>", "exec")
        lib.kemu_get_sampling_configstate(agent)
        os._exit(code)
    stop.set()
    for h in helpers:
        harness.joined(h, "a helper thread to stop")
    result["child"] = harness.reap_child(pid, float(os.environ["CHILD_WAIT"]))
    result["samplerAfter"] = wait_for_sampler(1)

elif case == "raw":
    forks = int(args[0])
    result["samplerBefore"] = wait_for_sampler(1)
    # Code objects made all the time: each one a code event that takes the sampler's lock.
    stop = threading.Event()

    def churn():
        n = 0
        while not stop.is_set():
            compile("y = %d" % n, "<churn>", "exec")
            n += 1

    churners = [threading.Thread(target=churn) for _ in range(2)]
    for c in churners:
        c.start()
    statuses = []
    for _ in range(forks):
        # No notification reaches the agent (no hooks registered): only the process's fork
        # handlers run. A lock the sampler or a code event held at the fork would hang the
        # child here.
        pid = os.fork()
        if pid == 0:
            compile("z = 2", "<raw child>", "exec")
            lib.kemu_get_sampling_configstate(agent)
            lib.kemu_track_thread_active_path(agent, threading.get_native_id(), 0)
            os._exit(0)
        statuses.append(harness.reap_child(pid, float(os.environ["CHILD_WAIT"])))
    stop.set()
    for c in churners:
        harness.joined(c, "a churning thread to stop")
    result["children"] = statuses
    result["samplerAfter"] = wait_for_sampler(1)

elif case == "stores":
    # What the package measures itself, stored as it does after every collection.
    for _ in range(3):
        lib.kemu_store_gc_metrics(agent, *range(1, 13))
        lib.kemu_store_heap_metrics(agent, 5000)
        lib.kemu_store_thread_metrics(agent, (1 << 32) + 3)
        lib.kemu_store_software_component(agent, b"sorbanix-harness-package", b"7.1.2",
                                          b"/opt/harness/site-packages")
        time.sleep(0.5)
    # One inventory period (one tick of 500 ms here) and a send.
    time.sleep(3)

result["shutdown"] = lib.kemu_shutdown_agent(agent)
result["samplerAtEnd"] = sampler_threads()
print(json.dumps(result), flush=True)
os._exit(0)
""".replace("SAMPLER_THREAD", SAMPLER_THREAD)


# The decoders of received sampling data are the trace view's.
autosensor_stacks = traceview.autosensor_stacks
ambient_method_ids = traceview.ambient_method_ids


class SamplingAgentTest(harness.AgentScriptTest):
    def run_case(self, case, *args, runtime_config=SERVER_SWITCHES, **options):
        scratch, server = self.start_server(runtime_config)
        booleans = ["optionPythonStackSamplingAutoSensorEnabled=true",
                    "optionPythonStackSamplingAmbientEnabled=true"]
        if IS_311:
            # The 3.11 reader reads interpreter strings without the code registry's check.
            booleans.append("optionPythonStackSamplingAllowInsecureStringReading=true")
        booleans += ["%s=%s" % (k, v) for k, v in options.pop("booleans", {}).items()]
        integers = {"optionPythonStackSamplingAmbientSampleRateMillis": 10,
                    "optionPythonStackSamplingAmbientDurationBetweenPacketSendMillis": 1000}
        integers.update(options.pop("integers", {}))
        extra = {"CHILD_WAIT": "30", "ZQ_PYTHON_FORKABLE": "false",
                 "ZQ_AGENTOPTIONS_BOOL": ",".join(booleans),
                 "ZQ_AGENTOPTIONS_INT": ",".join("%s=%d" % i for i in integers.items())}
        if os.environ.get("ASAN_OPTIONS") is not None:
            extra["ASAN_OPTIONS"] = os.environ["ASAN_OPTIONS"] + ":malloc_context_size=0"
        extra.update(options)
        env = harness.agent_environment(scratch, server.url("/communication"), TMPDIR=scratch,
                                        **extra)
        run = harness.run_agent_script(AGENT, env, os.path.dirname(harness.__file__), case,
                                       *args, timeout=600)
        result = harness.script_result(run)
        self.assertTrue(result["initialized"], harness.log_text(scratch)[-3000:])
        self.assertTrue(result["tracing"], "the agent never opened a path")
        self.assertTrue(result["shutdown"])
        # The shutdown joined the sampler thread.
        self.assertEqual(result["samplerAtEnd"], 0)
        return result, server, scratch

    def test_threads_in_traced_paths_get_samples_naming_their_functions(self):
        result, server, scratch = self.run_case("traced", 4, 1.5)
        self.assertEqual(result["state"], STATE_NATIVE)
        self.assertEqual(result["samplerBefore"], 1)
        for worker in result["workers"]:
            self.assertIsNotNone(worker)
            self.assertNotEqual(worker["path"], 0)
            self.assertEqual(worker["tracked"], 1)
        ids = result["ids"]

        stacks = [s for _, content in server.messages(CONTENT_SUB_PATH)
                  for s in autosensor_stacks(content)]
        self.assertTrue(stacks, "no autosensor sample reached the server")
        # Innermost first: the busy function, called from the worker's method.
        ours = [s for s in stacks if ids["work"] in s]
        self.assertTrue(ours, "no sample names traced_busy_work")
        for stack in ours:
            self.assertIn(ids["run"], stack)
            self.assertLess(stack.index(ids["work"]), stack.index(ids["run"]))

        packets = server.messages(CONTENT_STACK_SAMPLING)
        self.assertTrue(packets, "no ambient packet reached the server")
        self.assertTrue(any(ids["work"] in ambient_method_ids(c) for _, c in packets))

    def test_an_orderly_shutdown_sends_the_ambient_samples_of_its_last_window(self):
        # A window of ten minutes never ends while the agent runs: what the server gets, the
        # shutdown sent.
        result, server, _ = self.run_case(
            "traced", 2, 0.5, 0,
            integers={"optionPythonStackSamplingAmbientDurationBetweenPacketSendMillis": 600000})
        self.assertEqual(result["samplerBefore"], 1)
        packets = server.messages(CONTENT_STACK_SAMPLING)
        self.assertEqual(len(packets), 1, "one packet, at the shutdown")
        self.assertIn(result["ids"]["work"], ambient_method_ids(packets[0][1]))

    def test_the_managed_switch_leaves_sampling_to_the_python_side(self):
        result, _, _ = self.run_case(
            "traced", 1, 0.2,
            booleans={"optionPythonStackSamplingManagedEnabled": "true"})
        self.assertEqual(result["state"], STATE_MANAGED)
        self.assertEqual(result["samplerBefore"], 0)

    def test_an_announced_fork_stops_the_sampler_and_both_sides_restart_it(self):
        result, _, scratch = self.run_case("announced")
        self.assertEqual(result["samplerBefore"], 1)
        # The child ran its sampler again, made code objects and called an export.
        self.assertEqual(result["child"], 0, harness.log_text(scratch)[-3000:])
        self.assertEqual(result["samplerAfter"], 1)

    def test_stored_software_components_reach_the_servers_inventory(self):
        # The inventory names its components only with details (the stand-in server asks for
        # none); the name is also in the script's command line, so only inventories count.
        result, server, scratch = self.run_case(
            "stores", booleans={"optionPythonSoftwareComponentExtractionEnabled": "true",
                                "dorv.python.alwaysIncludeSoftwareComponentDetails": "true"},
            integers={"optionSoftwareComponentInventoryPeriodicTaskTickMultiplierNative": 1})
        name = b"sorbanix-harness-package"
        carrying = [c for _, c in server.messages(CONTENT_INVENTORY) if name in c]
        self.assertTrue(carrying, "no inventory carried the stored component")
        content = carrying[0]
        self.assertIn(b"7.1.2", content)
        self.assertIn(b"/opt/harness/site-packages", content)
        self.assertNotIn("Exception in kemu_store", harness.log_text(scratch))

    @unittest.skipIf("ASAN_OPTIONS" in os.environ,
                     "the address sanitizer's allocator is not fork-safe: a child hangs on its "
                     "lock whenever one of the agent's own threads was allocating at the fork")
    def test_raw_forks_while_the_sampler_runs_leave_no_hung_child(self):
        result, _, _ = self.run_case("raw", 100)
        self.assertEqual(result["samplerBefore"], 1)
        self.assertEqual(result["children"], [0] * 100)
        self.assertEqual(result["samplerAfter"], 1)


if __name__ == "__main__":
    unittest.main()
