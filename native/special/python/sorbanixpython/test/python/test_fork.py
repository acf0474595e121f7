"""Forks of a process with a live agent, announced by the interpreter as the agent's package does
(os.register_at_fork calling kemu_on_fork 1, 2 and 3) or behind its back.

Each case runs its agent in a fresh interpreter (FORKING below) against the stand-in monitoring
server; children report what they saw in a JSON file and every wait for a child is bounded.
"""
import os
import unittest

import harness

CHILD_WAIT_S = 30.0

# argv: the test directory, the case, then the case's arguments. Prints one JSON line.
FORKING = r"""
import ctypes, json, os, sys, sysconfig, threading, time
sys.path.insert(0, sys.argv[1])
import harness
case, args = sys.argv[2], sys.argv[3:]
lib = harness.load()
callback = harness.declare_agent_exports(lib)
harness.declare_state_exports(lib)
on_config = callback(lambda text: None)
agent = lib.kemu_create_agent(b"", sysconfig.get_config_var("SOABI").encode(), on_config,
                              callback())
result = {"created": bool(agent)}
result["initialized"] = bool(agent) and lib.kemu_initialize_agent(agent, b"CPython", b"3")
# The core opens paths once the server told the cluster's id and time.
deadline = time.monotonic() + 20
traced = False
while not traced and time.monotonic() < deadline:
    traced = harness.trace_request(lib, agent)
    if not traced:
        time.sleep(0.05)
result["tracing"] = traced


def announce():
    # As the agent's package does it.
    os.register_at_fork(before=lambda: lib.kemu_on_fork(agent, harness.FORK_BEFORE),
                        after_in_child=lambda: lib.kemu_on_fork(agent, harness.FORK_CHILD),
                        after_in_parent=lambda: lib.kemu_on_fork(agent, harness.FORK_PARENT))


def child_view():
    # What a sensor in the child would get: refusals when the agent is off, a path when the
    # child is a worker of a forkable master.
    return {"type": lib.kemu_get_process_type(agent), "path": lib.kemu_start_path(agent, 0, 1),
            "shutdown": lib.kemu_shutdown_agent(agent)}


def fork_and_report(in_child=child_view):
    pid = os.fork()
    if pid == 0:
        try:
            view = in_child()
        except BaseException as e:
            view = {"error": repr(e)}
        with open(os.path.join(os.environ["TMPDIR"], "child-%d.json" % os.getpid()), "w") as f:
            json.dump(view, f)
        os._exit(0)
    return pid


def reap(pids):
    # Each child gets CHILD_WAIT seconds; one that does not end is killed and reported as hung.
    views = []
    for pid in pids:
        status = harness.reap_child(pid, float(os.environ["CHILD_WAIT"]))
        try:
            with open(os.path.join(os.environ["TMPDIR"], "child-%d.json" % pid)) as f:
                view = json.load(f)
        except (FileNotFoundError, ValueError):  # a hung child may have left it half made
            view = None
        views.append({"status": status, "view": view})
    return views


if case == "announced":
    announce()
    result["children"] = reap([fork_and_report()])
    result["parentTracesAfter"] = harness.trace_request(lib, agent)

elif case == "nested":
    # Announcements nest (a framework announces, then forks through os.fork, which announces
    # again); the pairs must balance, or a later fork the interpreter does not announce would
    # keep an agent in its child.
    announce()
    lib.kemu_on_fork(agent, harness.FORK_BEFORE)
    inner = fork_and_report()
    lib.kemu_on_fork(agent, harness.FORK_PARENT)
    result["children"] = reap([inner])
    result["parentTracesAfter"] = harness.trace_request(lib, agent)
    # A fork behind the interpreter's back: no hooks run, only the process's fork handlers.
    libc = ctypes.CDLL(None, use_errno=True)
    pid = libc.fork()
    if pid == 0:
        view = child_view()
        with open(os.path.join(os.environ["TMPDIR"], "child-%d.json" % os.getpid()), "w") as f:
            json.dump(view, f)
        os._exit(0)
    result["children"] += reap([pid])

elif case == "raw":
    # No hooks registered: the process's fork handlers alone decide.
    result["children"] = reap([fork_and_report()])
    result["parentTracesAfter"] = harness.trace_request(lib, agent)

elif case == "busy":
    forks, threads = int(args[0]), int(args[1])
    announce()
    stop = threading.Event()
    calls = [0] * threads

    def busy(index):
        # Paths and nodes: the tracing core's locks are taken at every moment.
        while not stop.is_set():
            harness.trace_request(lib, agent, 2)
            calls[index] += 1

    workers = [threading.Thread(target=busy, args=(i,)) for i in range(threads)]
    for w in workers:
        w.start()
    pids = []
    for round in range(forks):
        pid = os.fork()
        if pid == 0:
            view = child_view()
            with open(os.path.join(os.environ["TMPDIR"], "child-%d.json" % os.getpid()),
                      "w") as f:
                json.dump(view, f)
            # Every tenth child exits through the interpreter, so that the exit handlers run
            # in a child too; the others leave at once (the finalisation is slow).
            if round % 10 == 0:
                sys.exit(0)
            os._exit(0)
        pids.append(pid)
        # Reaped as it goes, so that the parent's threads keep running between the forks.
        result.setdefault("children", []).extend(reap([pid]))
    stop.set()
    for w in workers:
        harness.joined(w, "a tracing thread to stop")
    result["calls"] = sum(calls)

elif case == "amid":
    # Two threads fork every ~20 ms through os.fork (announced) while three threads trace;
    # with "shutdown", the agent is shut down once both forked a few times, while the forks go
    # on. (A fork behind the interpreter's back from a threaded interpreter leaves the child's
    # interpreter lock half changed: its Python code would hang there, whatever the agent does.)
    seconds, shut_down = float(args[0]), args[1] == "shutdown"
    announce()
    stop = threading.Event()
    calls = [0] * 3
    children = []
    children_lock = threading.Lock()

    def tracing(index):
        while not stop.is_set():
            harness.trace_request(lib, agent, 2)
            calls[index] += 1

    def in_child():
        view = {"type": lib.kemu_get_process_type(agent),
                "path": lib.kemu_start_path(agent, 0, 1)}
        with open(os.path.join(os.environ["TMPDIR"], "child-%d.json" % os.getpid()), "w") as f:
            json.dump(view, f)
        os._exit(0)

    def forking(index):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            pid = os.fork()
            if pid == 0:
                in_child()
            if pid < 0:
                continue
            (view,) = reap([pid])
            view["forker"] = index
            with children_lock:
                children.append(view)
            time.sleep(0.02)

    tracers = [threading.Thread(target=tracing, args=(i,)) for i in range(3)]
    forkers = [threading.Thread(target=forking, args=(i,)) for i in range(2)]
    for t in tracers + forkers:
        t.start()
    if shut_down:
        # Once both threads forked a few times, while they go on.
        until = time.monotonic() + 120
        while time.monotonic() < until and len({c["forker"] for c in children[3:]}) < 2:
            time.sleep(0.01)
        # A shutdown still waiting after most of its drain's bound leaves the stacks of the
        # agent's threads and of those inside its code in the error stream: what it waits for.
        returned = threading.Event()

        def watch():
            if not returned.wait(4):
                sys.stderr.write("the shutdown still waits after 4 s: %s\n"
                                 % harness.thread_stacks(os.getpid(), only_through=(
                                     "native/shared/lib", "native/special/python/")))
        watcher = threading.Thread(target=watch)
        watcher.start()
        result["shutdown"] = lib.kemu_shutdown_agent(agent)
        returned.set()
        watcher.join()
    for t in forkers:
        harness.joined(t, "a forking thread to stop", 300)
    stop.set()
    for t in tracers:
        harness.joined(t, "a tracing thread to stop")
    result["children"] = children
    result["calls"] = sum(calls)

if "shutdown" not in result:
    if args and args[-1] == "elsewhere":
        # On a thread of its own, as a host may shut the agent down.
        answer = []
        shutting = threading.Thread(target=lambda: answer.append(lib.kemu_shutdown_agent(agent)))
        shutting.start()
        harness.joined(shutting, "the shutdown to return")
        result["shutdown"] = answer[0]
    else:
        result["shutdown"] = lib.kemu_shutdown_agent(agent)
print(json.dumps(result), flush=True)
os._exit(0)
"""


class ForkTest(harness.AgentScriptTest):
    def run_case(self, case, *args, **environment):
        scratch, server = self.start_server()
        extra = {"CHILD_WAIT": str(CHILD_WAIT_S)}
        if os.environ.get("ASAN_OPTIONS") is not None:
            # The sanitizer keeps allocation stacks behind a lock of its own that fork does not
            # reset; without allocation stacks that lock is not taken.
            extra["ASAN_OPTIONS"] = os.environ["ASAN_OPTIONS"] + ":malloc_context_size=0"
        extra.update(environment)
        env = harness.agent_environment(scratch, server.url("/communication"), TMPDIR=scratch,
                                        **extra)
        run = harness.run_agent_script(FORKING, env, os.path.dirname(harness.__file__), case,
                                       *args, timeout=600)
        result = harness.script_result(run)
        self.assertTrue(result["initialized"])
        self.assertTrue(result["tracing"], "the agent never opened a path")
        self.assertTrue(result["shutdown"])
        # A hung child's stacks (harness.reap_child writes them) go with every child's view.
        for child in result.get("children", []):
            if child.get("status") in ("hung", harness.SANITIZER_HUNG):
                child["stderr"] = run.stderr[-12000:]
        return result

    def assertAgentOffInChildren(self, children):
        for child in children:
            self.assertTrue(harness.ended_well(child["status"]), child)
            if child["view"] is None and child["status"] == harness.SANITIZER_HUNG:
                continue  # held before it wrote its view
            # Refusals: no path, and the switched-off agent refuses its shutdown too.
            view = dict(child["view"])
            view.pop("type")
            self.assertEqual(view, {"path": 0, "shutdown": False})

    def test_an_announced_fork_leaves_the_parent_tracing_and_the_child_without_agent(self):
        result = self.run_case("announced", ZQ_PYTHON_FORKABLE="false")
        self.assertAgentOffInChildren(result["children"])
        self.assertTrue(result["parentTracesAfter"])

    def test_an_announced_fork_of_a_forkable_master_makes_a_tracing_worker(self):
        # The master shuts down off its first thread (as the harness watches, registering no
        # exit handler there: a child forked meanwhile would wait for ever at its exit).
        result = self.run_case("announced", "elsewhere", ZQ_PYTHON_FORKABLE="true")
        (child,) = result["children"]
        self.assertTrue(harness.ended_well(child["status"]), child)
        if child["view"] is None and child["status"] == harness.SANITIZER_HUNG:
            return  # held before it wrote its view
        # The master traced before the fork: its child starts over at once and keeps the
        # inherited role; the master keeps tracing.
        self.assertEqual(child["view"]["type"], 1, child)
        self.assertNotEqual(child["view"]["path"], 0, child)
        self.assertTrue(child["view"]["shutdown"], child)
        self.assertTrue(result["parentTracesAfter"])

    def test_nested_announcements_pair_up(self):
        result = self.run_case("nested", ZQ_PYTHON_FORKABLE="false")
        self.assertEqual(len(result["children"]), 2)
        self.assertAgentOffInChildren(result["children"])
        self.assertTrue(result["parentTracesAfter"])

    def test_a_raw_fork_leaves_the_child_without_a_working_agent(self):
        result = self.run_case("raw")
        self.assertAgentOffInChildren(result["children"])
        self.assertTrue(result["parentTracesAfter"])

    @unittest.skipIf("ASAN_OPTIONS" in os.environ and harness.fork_gate() is None,
                     "the address sanitizer's allocator is not fork-safe: a child hangs on its "
                     "lock whenever one of the agent's own threads was allocating at the fork "
                     "(unless the fork gate is preloaded)")
    def test_threads_inside_the_exports_never_hang_a_forked_child(self):
        result = self.run_case("busy", 100, 3, ZQ_PYTHON_FORKABLE="false")
        statuses = [child["status"] for child in result["children"]]
        self.assertEqual(statuses, [0] * 100)
        self.assertAgentOffInChildren(result["children"])
        self.assertGreater(result["calls"], 0)

    def assertEveryChildStartedAndEnded(self, result):
        children = result["children"]
        # A forkable master's child starts over as a worker: under the sanitizer each fork
        # with its child's whole life takes a good part of a second.
        for forker in (0, 1):
            self.assertGreaterEqual(sum(1 for c in children if c["forker"] == forker), 2,
                                    children)
        for child in children:
            self.assertTrue(harness.ended_well(child["status"]), child)
            if child["status"] == harness.SANITIZER_HUNG:
                continue
            self.assertIsNotNone(child["view"], child)
        self.assertGreater(result["calls"], 0)

    @unittest.skipIf("ASAN_OPTIONS" in os.environ and harness.fork_gate() is None,
                     "the address sanitizer's allocator is not fork-safe (unless the fork gate "
                     "is preloaded)")
    def test_forks_from_two_threads_amid_tracing_threads_make_children_that_start_and_end(self):
        result = self.run_case("amid", 5, "-", ZQ_PYTHON_FORKABLE="true")
        self.assertEveryChildStartedAndEnded(result)

    @unittest.skipIf("ASAN_OPTIONS" in os.environ and harness.fork_gate() is None,
                     "the address sanitizer's allocator is not fork-safe (unless the fork gate "
                     "is preloaded)")
    def test_forks_amid_tracing_threads_and_a_shutdown_never_hang_parent_or_child(self):
        result = self.run_case("amid", 6, "shutdown", ZQ_PYTHON_FORKABLE="true")
        self.assertEveryChildStartedAndEnded(result)


if __name__ == "__main__":
    unittest.main()
