"""The edges of the agent's handle driven from the interpreter: the initialisation called from
several threads at once, the shutdown called back from inside another export of the same
thread, a fork while the agent shuts down, and pointers that were never an agent.

Each case runs its agent in a fresh interpreter (EDGES below) against the stand-in monitoring
server on 127.0.0.1; every wait is bounded.
"""
import os
import unittest

import harness

CHILD_WAIT_S = 30.0
GARBAGE_LINE = "called with a pointer that is no agent: refused"

# argv: the harness folder, the case, then its arguments. Prints one JSON line with what the
# case saw, then leaves at once (os._exit).
EDGES = r"""
import ctypes, json, os, sys, sysconfig, threading, time
sys.path.insert(0, sys.argv[1])
import harness
case, args = sys.argv[2], sys.argv[3:]
lib = harness.load()
callback = harness.declare_agent_exports(lib)
harness.declare_state_exports(lib)
result = {}
seen = {"agent": None, "initializing": False, "callbacks": []}


def on_config(text):
    # The configuration callback; in the "callback" case it shuts the agent down the first
    # time, as a package that finds itself switched off by the server might.
    seen["callbacks"].append({"insideInitialize": seen["initializing"],
                              "thread": threading.get_ident() == main_thread})
    if case == "callback" and seen["agent"] and "answer" not in seen:
        seen["answer"] = lib.kemu_shutdown_agent(seen["agent"])


main_thread = threading.get_ident()
on_config_pointer = callback(on_config)
agent = lib.kemu_create_agent(b"", sysconfig.get_config_var("SOABI").encode(),
                              on_config_pointer, callback())
seen["agent"] = agent
result["created"] = bool(agent)


def wait_until_tracing():
    # The core opens paths once the server told the cluster's id and time.
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        if harness.trace_request(lib, agent):
            return True
        time.sleep(0.05)
    return False


if case == "concurrent":
    threads = int(args[0])
    start = threading.Barrier(threads)
    answers = []
    def initialize():
        start.wait(timeout=60)
        answers.append(lib.kemu_initialize_agent(agent, b"CPython", b"3"))
    initializers = [threading.Thread(target=initialize) for _ in range(threads)]
    for thread in initializers:
        thread.start()
    for thread in initializers:
        harness.joined(thread, "a thread's initialisation to return")
    result["answers"] = answers
    result["again"] = lib.kemu_initialize_agent(agent, b"CPython", b"3")
    result["tracing"] = wait_until_tracing()

elif case == "callback":
    seen["initializing"] = True
    result["initialized"] = lib.kemu_initialize_agent(agent, b"CPython", b"3")
    seen["initializing"] = False
    result["answer"] = seen.get("answer")
    result["callbacks"] = seen["callbacks"]
    # The shutdown ran as kemu_initialize_agent returned: the handle is closed.
    result["stateAfter"] = lib.kemu_get_agent_state(agent)
    result["pathAfter"] = lib.kemu_start_path(agent, 0, 1)
    result["shutdownAgain"] = lib.kemu_shutdown_agent(agent)
    agent = None

elif case == "fork":
    # Threads fork in a loop (announced as the package does), each child traces one request
    # and leaves; three threads trace; the main thread shuts the agent down meanwhile.
    forkers = int(args[0])
    result["initialized"] = lib.kemu_initialize_agent(agent, b"CPython", b"3")
    result["tracing"] = wait_until_tracing()
    os.register_at_fork(before=lambda: lib.kemu_on_fork(agent, harness.FORK_BEFORE),
                        after_in_child=lambda: lib.kemu_on_fork(agent, harness.FORK_CHILD),
                        after_in_parent=lambda: lib.kemu_on_fork(agent, harness.FORK_PARENT))
    stop = threading.Event()
    forked = threading.Condition()
    children = []
    def forker():
        while not stop.is_set():
            pid = os.fork()
            if pid == 0:
                harness.trace_request(lib, agent)
                os._exit(0)
            with forked:
                children.append(pid)
                forked.notify_all()
    def tracer():
        while not stop.is_set():
            harness.trace_request(lib, agent, 2)
    threads = [threading.Thread(target=tracer) for _ in range(3)]
    threads += [threading.Thread(target=forker) for _ in range(forkers)]
    for thread in threads:
        thread.start()
    # Forks under way before the shutdown starts, and some after it returned.
    with forked:
        result["forking"] = forked.wait_for(lambda: len(children) >= 20, timeout=60)
    result["shutdown"] = lib.kemu_shutdown_agent(agent)
    with forked:
        after = len(children) + 20
        forked.wait_for(lambda: len(children) >= after, timeout=60)
    stop.set()
    for thread in threads:
        harness.joined(thread, "a forking thread to stop")
    statuses = [harness.reap_child(pid, float(os.environ["CHILD_WAIT"])) for pid in children]
    result["children"] = len(children)
    result["failed"] = [s for s in statuses if not harness.ended_well(s)]
    agent = None

elif case == "garbage":
    result["initialized"] = lib.kemu_initialize_agent(agent, b"CPython", b"3")
    result["tracing"] = wait_until_tracing()
    answers = []
    for pointer in (0xdeadbeef, 1, 64, 2**64 - 1, agent - 64, agent + 64, agent - 4096):
        answers.append([lib.kemu_get_agent_state(pointer), lib.kemu_start_path(pointer, 0, 1),
                        lib.kemu_get_process_type(pointer),
                        lib.kemu_initialize_agent(pointer, b"CPython", b"3"),
                        lib.kemu_shutdown_agent(pointer)])
    result["answers"] = answers
    # Every export that takes the handle, with an unmapped one and null and zero arguments.
    harness.declare_tracing_exports(lib)
    harness.declare_attachment_exports(lib)
    harness.declare_span_exports(lib)
    harness.declare_sampling_exports(lib)
    def zero(kind):
        if kind in (ctypes.c_float, ctypes.c_double):
            return 0.0
        if kind is ctypes.c_bool:
            return False
        if kind in (ctypes.c_void_p, ctypes.c_char_p) or not isinstance(kind, type(ctypes.c_int)):
            return None  # pointers, texts, arrays
        return 0
    every = {}
    no_handle = ("kemu_get_version", "kemu_create_agent", "kemu_run_cleanup")
    for name in sorted(harness.defined_dynamic_symbols(harness.library_path())):
        if not name.startswith("kemu_") or name in no_handle:
            continue
        function = getattr(lib, name)
        answer = function(0xdeadbeef, *[zero(kind) for kind in (function.argtypes or [])[1:]])
        if answer is not None and not isinstance(answer, (bool, int, float, bytes)):
            answer = ctypes.cast(answer, ctypes.c_void_p).value  # a pointer: its address
        every[name] = answer
    result["every"] = every
    # The agent itself is untouched.
    result["tracingAfter"] = harness.trace_request(lib, agent)

if agent:
    result["shutdown"] = lib.kemu_shutdown_agent(agent)
print(json.dumps(result), flush=True)
os._exit(0)
"""


class ExportEdgesTest(harness.AgentScriptTest):
    def run_case(self, case, *args, runtime_config=None, **environment):
        scratch, server = self.start_server(runtime_config)
        extra = {"CHILD_WAIT": str(CHILD_WAIT_S), "ZQ_PYTHON_FORKABLE": "false"}
        if os.environ.get("ASAN_OPTIONS") is not None:
            # The sanitizer keeps allocation stacks behind a lock of its own that fork does not
            # reset; without allocation stacks that lock is not taken.
            extra["ASAN_OPTIONS"] = os.environ["ASAN_OPTIONS"] + ":malloc_context_size=0"
        extra.update(environment)
        env = harness.agent_environment(scratch, server.url("/communication"), TMPDIR=scratch,
                                        **extra)
        run = harness.run_agent_script(EDGES, env, os.path.dirname(harness.__file__), case,
                                       *args, timeout=300)
        result = harness.script_result(run)
        server.stop()
        self.assertTrue(result["created"])
        # The sanitizers report to stderr (a report in a forked child does not fail the
        # script itself).
        for report in ("runtime error", "AddressSanitizer", "LeakSanitizer"):
            at = run.stderr.find(report)
            self.assertEqual(at, -1, run.stderr[max(at - 200, 0):at + 4000])
        # A hung child's stacks (harness.reap_child writes them), for the message.
        result["stderr"] = run.stderr[-12000:]
        return result, harness.log_text(scratch)

    def test_initialisation_from_several_threads_at_once_runs_once(self):
        threads = 4
        result, log = self.run_case("concurrent", threads)
        # One of them initialised the agent; the others, and a later call, were refused.
        self.assertEqual(sorted(result["answers"]), [False] * (threads - 1) + [True],
                         log[-3000:])
        self.assertFalse(result["again"])
        # Each refusal has its line; the log keeps those written once its file is open (a
        # thread refused before the first initialisation opened it writes into the void).
        self.assertGreaterEqual(log.count("this initialisation is refused"), 1, log[-3000:])
        self.assertTrue(result["tracing"], log[-3000:])
        self.assertTrue(result["shutdown"])

    def test_shutdown_from_the_configuration_callback_waits_for_the_initialisation(self):
        # A runtime configuration in the initial setup's answer: the configuration callback
        # runs inside kemu_initialize_agent, on its thread.
        result, log = self.run_case("callback", runtime_config={"agentOptionMap": {}})
        self.assertIn({"insideInitialize": True, "thread": True}, result["callbacks"])
        # Accepted, and done once kemu_initialize_agent returned: in order, flushed, logged.
        self.assertTrue(result["answer"], log[-3000:])
        self.assertTrue(result["initialized"], log[-3000:])
        self.assertIn("kemu_shutdown_agent called inside another export on the same thread",
                      log)
        self.assertIn("Shutting down at the end of kemu_initialize_agent", log)
        self.assertIn("Shutdown successful processType(DEFAULT)", log)
        self.assertEqual((result["stateAfter"], result["pathAfter"], result["shutdownAgain"]),
                         (-2, 0, False))

    def test_a_fork_while_the_agent_shuts_down_leaves_every_child_whole(self):
        # The window is short (the agent's destruction): a few runs of some hundred forks each.
        for run in range(5):
            with self.subTest(run=run):
                result, log = self.run_case("fork", 2)
                self.assertTrue(result["initialized"], log[-3000:])
                self.assertTrue(result["tracing"], log[-3000:])
                self.assertTrue(result["forking"])
                self.assertTrue(result["shutdown"], log[-3000:])
                self.assertGreater(result["children"], 10)
                self.assertEqual(result["failed"], [], result["stderr"])

    def test_pointers_that_were_never_an_agent_are_refused_without_reading_them(self):
        result, log = self.run_case("garbage")
        self.assertTrue(result["tracing"], log[-3000:])
        # state, path, process type, initialisation, shutdown: each its neutral answer.
        self.assertEqual(result["answers"], [[-1, 0, -1, False, False]] * 7)
        # Every export that takes the handle (some 110) answers as for a null handle.
        every = result["every"]
        self.assertGreater(len(every), 100)
        own_values = {"kemu_get_agent_state": -1, "kemu_get_process_type": -1,
                      "kemu_get_console_log_level": 8, "kemu_get_file_log_level": 8}
        wrong = {name: answer for name, answer in every.items()
                 if (answer != own_values[name] if name in own_values else bool(answer))}
        self.assertEqual(wrong, {})
        self.assertTrue(result["tracingAfter"])
        self.assertTrue(result["shutdown"])
        # One line names the first of them; the rest within the minute are counted, not
        # written.
        self.assertEqual(log.count(GARBAGE_LINE), 1, log[-3000:])
        self.assertIn("kemu_get_agent_state " + GARBAGE_LINE + " (0xdeadbeef;", log)


if __name__ == "__main__":
    unittest.main()
