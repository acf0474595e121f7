"""The agent's life cycle driven from the interpreter: create, initialise, trace, fork, stop.

The agent reads its environment once, when it is created, so every case runs its agent in a
fresh interpreter (AGENT below) against a stand-in monitoring server on 127.0.0.1, with every
path of the agent below a temporary directory.
"""
import http.server
import os
import re
import tempfile
import threading
import unittest

import harness

SHUTDOWN_BOUND_S = 5.0
# What a shutdown may take beyond its configured bound on a loaded machine.
SHUTDOWN_MARGIN_S = 4.0

# argv: the test directory, the case, then the case's arguments. Prints one JSON line with
# what the case saw; ends with os._exit right after the shutdown, so that nothing the agent
# did not send before kemu_shutdown_agent returned can reach the server later.
AGENT = r"""
import ctypes, json, os, sys, sysconfig, threading, time
sys.path.insert(0, sys.argv[1])
import harness
case, args = sys.argv[2], sys.argv[3:]
# Span mode has no server that assigns this process a server id: the sensor names one.
server_id = 1 if case == "spans" else None
lib = harness.load()
callback = harness.declare_agent_exports(lib)
received = []
on_config = callback(lambda text: received.append(text))
result = {"pid": os.getpid()}

if case == "bootstrapped":
    lib.setBootstrapped2(1, 2, 3, 0, b"rc")
if case == "periods":
    # The pages the loader relocated and made read-only (the GOT, vtables, relocated pointers)
    # of the program and every library: what each held, and how much of it was the process's
    # own (in memory or in swap), before the agent started.
    import hashlib, residentmemory
    def relocated_pages():
        found = {}
        # Through the kernel: the sanitizer would take a plain read of a global's redzone
        # for a fault.
        with open("/proc/self/mem", "rb", buffering=0) as memory:
            for start, end, perms, path, fields in residentmemory.parse_smaps(os.getpid()):
                own = fields.get("Anonymous", 0) + fields.get("Swap", 0)
                if perms == "r--p" and path.startswith("/") and own > 0:
                    found["%s@%x" % (path, start)] = (
                        own, hashlib.sha256(os.pread(memory.fileno(), end - start,
                                                     start)).hexdigest())
        return found
    relocated_before = relocated_pages()
agent = lib.kemu_create_agent(b"", sysconfig.get_config_var("SOABI").encode(), on_config,
                              callback())
result["created"] = bool(agent)
warmup = 0
if agent:
    result["initialized"] = lib.kemu_initialize_agent(agent, b"CPython", b"3.11")
    # The core opens paths once the server told the cluster's id and time; ended probes count.
    deadline = time.monotonic() + 20
    while case != "bootstrapped" and case != "plain" and time.monotonic() < deadline:
        if harness.trace_request(lib, agent, server_id=server_id):
            warmup = 1
            break
        time.sleep(0.05)
result["warmup"] = warmup

if case in ("trace", "bootstrapped", "plain", "spans"):
    ended = 0
    for _ in range(int(args[0]) if args else 1):
        ended += 1 if harness.trace_request(lib, agent, server_id=server_id) else 0
    result["ended"] = ended + warmup

if case == "quiet":
    # The server turns silent or slow (args: its switch and the mode); paths ended now cannot
    # reach it any more.
    harness.set_server_mode(*args)
    ended = 0
    for _ in range(5):
        ended += 1 if harness.trace_request(lib, agent, server_id=server_id) else 0
    result["ended"] = ended + warmup

if case == "periods":
    # args: the stop file the case drops once the agent has run several periods, the bound.
    deadline = time.monotonic() + float(args[1])
    while time.monotonic() < deadline and not os.path.exists(args[0]):
        time.sleep(0.05)
    after = relocated_pages()
    result["relocatedMappings"] = len(relocated_before)
    result["changed"] = sorted(name for name, (own, digest) in relocated_before.items()
                               if name in after and after[name][1] != digest)
    result["shrunk"] = sorted("%s: %d -> %d KiB" % (name, own, after[name][0])
                              for name, (own, _) in relocated_before.items()
                              if name in after and after[name][0] < own)
    result["gone"] = sorted(set(relocated_before) - set(after))
    # The code runs on after it.
    result["ended"] = sum(1 for _ in range(5)
                          if harness.trace_request(lib, agent, server_id=server_id)) + warmup

if case == "linger":
    # Stays until the case drops its stop file (or args[0] seconds pass).
    deadline = time.monotonic() + float(args[0])
    while time.monotonic() < deadline and not os.path.exists(args[1]):
        time.sleep(0.05)

if case == "fork":
    forks, per_round = int(args[0]), int(args[1])
    os.register_at_fork(before=lambda: lib.kemu_on_fork(agent, harness.FORK_BEFORE),
                        after_in_child=lambda: lib.kemu_on_fork(agent, harness.FORK_CHILD),
                        after_in_parent=lambda: lib.kemu_on_fork(agent, harness.FORK_PARENT))
    counts = {"thread": 0, "main": 0}
    stop = threading.Event()
    # Under the address sanitizer a child can wait for ever on the sanitizer's allocator lock
    # when another thread was inside the library allocating at the fork (glibc's allocator is
    # fork-safe; the sanitizer's is not). There the tracing thread is kept out of the library
    # while the process forks; it still traces between the forks.
    outside = threading.Lock()
    if "ASAN_OPTIONS" in os.environ:
        os.register_at_fork(before=outside.acquire, after_in_child=outside.release,
                            after_in_parent=outside.release)
    def tracer():
        while not stop.is_set():
            with outside:
                counts["thread"] += 1 if harness.trace_request(lib, agent, 2) else 0
    thread = threading.Thread(target=tracer)
    thread.start()
    children = []
    for _ in range(forks):
        # Paths ended just before the fork are still queued for the sender.
        for _ in range(per_round):
            counts["main"] += 1 if harness.trace_request(lib, agent) else 0
        pid = os.fork()
        if pid == 0:
            # The child of a process of its own: its agent is switched off.
            seen = {"path": lib.kemu_start_path(agent, 0, 1),
                    "serial": lib.kemu_method_enter(agent, 1, 42, 0)}
            lib.kemu_end_path(agent, 12345)
            started = time.monotonic()
            seen["shutdown"] = lib.kemu_shutdown_agent(agent)
            seen["shutdownSeconds"] = time.monotonic() - started
            seen["initialize"] = lib.kemu_initialize_agent(agent, b"CPython", b"3.11")
            with open(os.path.join(os.environ["TMPDIR"], "child-%d.json" % os.getpid()), "w") as f:
                json.dump(seen, f)
            sys.exit(0)  # the interpreter's normal exit: the library's exit handlers run
        children.append(pid)
    stop.set()
    thread.join()
    # Generous: under the sanitizer on a loaded machine a child's exit alone takes many
    # seconds; a child that waits on a lock never ends at all (its stacks go to stderr).
    statuses = [harness.reap_child(pid, 90) for pid in children]
    result["children"] = statuses
    result["ended"] = counts["thread"] + counts["main"] + warmup
    result["childViews"] = []
    for pid in children:
        try:
            with open(os.path.join(os.environ["TMPDIR"], "child-%d.json" % pid)) as f:
                result["childViews"].append(json.load(f))
        except (FileNotFoundError, ValueError):  # a hung child may have left it half made
            result["childViews"].append(None)

if case == "race":
    # Tracing threads that go on while the main thread shuts the agent down, and then call
    # once more each: nothing may reach the freed agent, and no call after the shutdown passes.
    harness.declare_state_exports(lib)
    threads = int(args[0])
    progress = threading.Condition()
    calls = [0] * threads
    late = {"passed": 0, "calls": 0}
    done = threading.Event()
    def racer(index):
        # Traces until a call meets the shutdown (refused), then once more after it returned.
        while True:
            opened = harness.trace_request(lib, agent)
            state = lib.kemu_get_agent_state(agent)
            with progress:
                calls[index] += 1
                progress.notify_all()
            if state == -2:
                break
        done.wait()
        opened = harness.trace_request(lib, agent)
        state = lib.kemu_get_agent_state(agent)
        with progress:
            late["calls"] += 1
            late["passed"] += 1 if opened or state != -2 else 0
    racers = [threading.Thread(target=racer, args=(i,)) for i in range(threads)]
    for racer_thread in racers:
        racer_thread.start()
    with progress:
        result["busy"] = progress.wait_for(lambda: min(calls) >= 5, timeout=120)
    started = time.monotonic()
    result["shutdown"] = lib.kemu_shutdown_agent(agent)
    result["shutdownSeconds"] = time.monotonic() - started
    done.set()
    for racer_thread in racers:
        racer_thread.join()
    result["late"] = late
    result["calls"] = sum(calls)
    agent = None

if case == "after":
    # Every export that takes the handle, called after the shutdown with null and zero
    # arguments: each answers at once (its neutral value, checked by the case).
    harness.declare_state_exports(lib)
    harness.declare_tracing_exports(lib)
    harness.declare_attachment_exports(lib)
    harness.declare_span_exports(lib)
    harness.declare_sampling_exports(lib)
    owner = lib.kemu_create_span_event(agent, b"made before the shutdown")
    result["owner"] = bool(owner)
    result["shutdown"] = lib.kemu_shutdown_agent(agent)
    # An owner outlives the agent: released once, then refused.
    lib.kemu_run_cleanup(owner)
    lib.kemu_run_cleanup(owner)
    def zero(kind):
        if kind in (ctypes.c_float, ctypes.c_double):
            return 0.0
        if kind is ctypes.c_bool:
            return False
        if kind in (ctypes.c_void_p, ctypes.c_char_p) or not isinstance(kind, type(ctypes.c_int)):
            return None  # pointers, texts, arrays
        return 0
    answers = {}
    no_handle = ("kemu_get_version", "kemu_create_agent", "kemu_run_cleanup")
    for name in sorted(harness.defined_dynamic_symbols(harness.library_path())):
        if not name.startswith("kemu_") or name in no_handle:
            continue
        function = getattr(lib, name)
        arguments = [agent] + [zero(kind) for kind in (function.argtypes or [])[1:]]
        answer = function(*arguments)
        if answer is not None and not isinstance(answer, (bool, int, float, bytes)):
            answer = ctypes.cast(answer, ctypes.c_void_p).value  # a pointer: its address
        answers[name] = answer
    result["answers"] = answers
    # A pointer that is no agent: zeroed memory where the handle would be.
    memory = ctypes.create_string_buffer(256)
    garbage = ctypes.addressof(memory) + 128
    result["garbage"] = [lib.kemu_get_agent_state(garbage), lib.kemu_start_path(garbage, 0, 1),
                         lib.kemu_shutdown_agent(garbage)]
    agent = None

if agent:
    started = time.monotonic()
    result["shutdown"] = lib.kemu_shutdown_agent(agent)
    result["shutdownSeconds"] = time.monotonic() - started
print(json.dumps(result), flush=True)
sys.stdout.flush()
os._exit(0)
"""



# Threads that map and unmap a page without pause; the main thread forks children that unmap a
# page and leave. Prints the pids of children that did not end within 10 s (after their stacks).
WATCH_FORK_SCRIPT = r"""
import ctypes, json, os, signal, subprocess, sys, threading, time
libc = ctypes.CDLL(None, use_errno=True)
libc.mmap.restype = ctypes.c_void_p
libc.mmap.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int, ctypes.c_int, ctypes.c_int,
                      ctypes.c_long]
libc.munmap.argtypes = [ctypes.c_void_p, ctypes.c_size_t]
PROT_RW, PRIVATE_ANONYMOUS = 3, 0x22
stop = threading.Event()

def churn():
    while not stop.is_set():
        libc.munmap(libc.mmap(None, 4096, PROT_RW, PRIVATE_ANONYMOUS, -1, 0), 4096)

threads = [threading.Thread(target=churn, daemon=True) for _ in range(3)]
for t in threads:
    t.start()
hung = []
count = int(sys.argv[1])
for _ in range(count):
    pid = os.fork()
    if pid == 0:
        libc.munmap(libc.mmap(None, 4096, PROT_RW, PRIVATE_ANONYMOUS, -1, 0), 4096)
        os._exit(0)
    deadline = time.monotonic() + 10
    while os.waitpid(pid, os.WNOHANG)[0] == 0:
        if time.monotonic() > deadline:
            hung.append(pid)
            subprocess.run(["gdb", "-p", str(pid), "-batch", "-ex", "bt"], stdout=sys.stderr,
                           stderr=subprocess.DEVNULL, timeout=60)
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            break
        time.sleep(0.001)
stop.set()
print(json.dumps({"forked": count, "hung": hung}))
"""


class LifecycleTest(harness.AgentScriptTest):
    def run_agent(self, scratch, server_url, case, *args, **environment):
        env = harness.agent_environment(scratch, server_url, TMPDIR=scratch, **environment)
        # The fork case waits for each child and looks into a hung one: time for all of that.
        run = harness.run_agent_script(AGENT, env, os.path.dirname(harness.__file__), case,
                                       *args, timeout=480 if case == "fork" else 120)
        result = harness.script_result(run)
        result["stderr"] = run.stderr[-12000:]  # a hung child's stacks, for the message
        return result

    def test_create_initialise_trace_and_stop(self):
        scratch, server = self.start_server()
        result = self.run_agent(scratch, server.url("/communication"), "trace", 20,
                                ZQ_PYTHON_FORKABLE="false")
        server.stop()  # its record then holds everything it received
        self.assertTrue(result["created"])
        self.assertTrue(result["initialized"])
        self.assertEqual(result["warmup"], 1, "the agent never opened a path")
        self.assertEqual(result["ended"], 21)
        self.assertTrue(result["shutdown"])
        self.assertLess(result["shutdownSeconds"], SHUTDOWN_BOUND_S)
        self.assertTrue(server.messages(harness.CONTENT_INITIAL_SETUP),
                        "no initial setup reached the server")
        # Every path ended before the shutdown, once; the agent process ended right after it.
        paths = harness.finished_paths(server)
        self.assertEqual(len(paths), 21)
        self.assertEqual(len(set(paths)), 21)
        # Every line says which process wrote it (forked processes share the file), with the
        # time to the microsecond, from the first line to the last.
        lines = [l for l in harness.log_text(scratch).splitlines() if re.match(r"\d{4}-", l)]
        self.assertGreater(len(lines), 20)
        undecorated = [l for l in lines
                       if not re.match(r"\S+ \S+\.\d{6} UTC \[%d/[0-9a-f]{8}\] " % result["pid"], l)]
        self.assertEqual(undecorated, [], "\n".join(undecorated))

    def test_the_loaded_objects_pages_outlast_the_agents_periodic_tasks(self):
        """The agent leaves the pages of the program and its libraries alone: the loader made
        those mappings, and a private page given back comes back as the file's bytes (a
        relocated page that was swapped out loses its relocations). The preloaded watch records
        every call that gives back, unmaps, moves or re-protects such pages (run_agent_script
        fails on one); beside it, the relocated read-only pages keep their bytes and their
        private size across several periods of the periodic tasks."""
        if not os.environ.get("ZQ_TEST_EXIT_HANDLER_WATCH"):
            self.skipTest("no preloaded watch of mapping calls (run-python-harness passes it)")
        scratch, server = self.start_server()
        stop_file = os.path.join(scratch, "stop")
        states = []

        def after_periods():
            # The periodic tasks run in turn each period, the agent state among them: three
            # states, and every task has run at least twice.
            states.append(server.wait_for(
                lambda: len(server.messages(harness.CONTENT_AGENT_STATE)) >= 3, timeout=90))
            open(stop_file, "w").close()
        watcher = threading.Thread(target=after_periods, daemon=True)
        watcher.start()
        result = self.run_agent(scratch, server.url("/communication"), "periods", stop_file, 100,
                                ZQ_PYTHON_FORKABLE="false")
        watcher.join(timeout=10)
        server.stop()
        log = harness.log_text(scratch)
        self.assertTrue(result["initialized"], log[-3000:])
        self.assertTrue(states and states[0], "fewer than three agent states reached the "
                        "server:\n" + log[-3000:])
        self.assertGreater(result["relocatedMappings"], 10)
        self.assertEqual(result["changed"], [])
        self.assertEqual(result["shrunk"], [])
        self.assertEqual(result["gone"], [])
        self.assertEqual(result["warmup"], 1, "the agent never opened a path")
        self.assertEqual(result["ended"], 6)
        self.assertTrue(result["shutdown"])

    def test_the_watch_itself_never_holds_a_forked_childs_mapping_calls(self):
        """The preloaded watch walks the loaded objects on each unmap; a walk that spans a fork
        would leave the loader's list lock held in the child, whose own unmaps (its exit among
        them) then wait for ever. Threads unmap without pause while the main thread forks
        children that unmap once and leave; each child ends within its bound."""
        if not os.environ.get("ZQ_TEST_EXIT_HANDLER_WATCH"):
            self.skipTest("no preloaded watch of mapping calls (run-python-harness passes it)")
        scratch = tempfile.mkdtemp(dir=self.top)
        run = harness.run_agent_script(WATCH_FORK_SCRIPT, harness.agent_environment(
            scratch, harness.CLOSED_LOOPBACK_URL), 600, timeout=300)
        self.assertEqual(run.returncode, 0, run.stderr[-3000:])
        result = harness.script_result(run)
        self.assertEqual(result["hung"], [], "children that never ended (their stacks are in "
                         "the error stream)")
        self.assertEqual(result["forked"], 600)

    def test_shutdown_while_threads_trace(self):
        """The normal end of a threaded application: its threads still trace while the main
        thread shuts the agent down. The shutdown waits for the calls inside; the calls after
        it answer their neutral values, and nothing touches the freed agent."""
        for threads in (1, 8, 32):
            with self.subTest(threads=threads):
                scratch, server = self.start_server()
                result = self.run_agent(scratch, server.url("/communication"), "race", threads,
                                        ZQ_PYTHON_FORKABLE="false")
                server.stop()
                log = harness.log_text(scratch)
                self.assertTrue(result["initialized"], log[-3000:])
                self.assertTrue(result["busy"], "the threads never got going")
                # How long the shutdown takes to ship what the threads traced is not this
                # case's (test_create_initialise_trace_and_stop bounds it); a shutdown that
                # gave up waiting for a call inside would answer False.
                self.assertTrue(result["shutdown"], log[-3000:])
                self.assertEqual(result["late"], {"calls": threads, "passed": 0})
                self.assertNotIn("runtime error", result["stderr"])
                # A call refused while the shutdown waited may leave its line; never more.
                self.assertLessEqual(
                    log.count("called after the agent was shut down: refused"), 1)

    def test_every_export_after_the_shutdown_answers_its_neutral_value(self):
        scratch, server = self.start_server()
        # The shutdown closes the log file: the lines after it reach the console (stderr).
        result = self.run_agent(scratch, server.url("/communication"), "after",
                                ZQ_PYTHON_FORKABLE="false", ZQ_LOGLEVELCON="warning")
        server.stop()
        log = harness.log_text(scratch)
        self.assertTrue(result["initialized"], log[-3000:])
        self.assertTrue(result["owner"])
        self.assertTrue(result["shutdown"])
        answers = result["answers"]
        # Every export that takes the handle (the library exports some 110 of them).
        self.assertGreater(len(answers), 100)
        own_values = {"kemu_get_agent_state": -2, "kemu_get_process_type": -1,
                      "kemu_get_console_log_level": 8, "kemu_get_file_log_level": 8}
        wrong = {name: answer for name, answer in answers.items()
                 if (answer != own_values[name] if name in own_values else bool(answer))}
        self.assertEqual(wrong, {})
        # A pointer that is no agent: refused like a null handle.
        self.assertEqual(result["garbage"], [-1, 0, False])
        # One line each: the first late call, the owner released twice, the pointer that is
        # no agent.
        for line in ("called after the agent was shut down: refused",
                     "kemu_run_cleanup called with a pointer that is no live owner: refused",
                     "called with a pointer that is no agent: refused"):
            self.assertEqual(result["stderr"].count(line), 1, line)
            self.assertNotIn(line, log)

    def test_shutdown_against_a_server_that_stops_answering_keeps_its_bound(self):
        bound_ms = 1500
        for mode in ("silent", "slow"):
            with self.subTest(mode=mode):
                scratch, server = self.start_server()
                result = self.run_agent(scratch, server.url("/communication"), "quiet",
                                        *server.mode_switch(), mode, ZQ_PYTHON_FORKABLE="false",
                                        ZQ_SHUTDOWN_TIMEOUT_MS=str(bound_ms))
                server.stop()
                log = harness.log_text(scratch)
                self.assertEqual(result["warmup"], 1, log[-3000:])
                self.assertTrue(result["shutdown"])
                # Without the bound the stop waits for the HTTP time-outs: over a minute.
                self.assertLess(result["shutdownSeconds"], bound_ms / 1000 + SHUTDOWN_MARGIN_S)
                # The paths ended after the server went quiet are counted: not sent, or sent
                # without an answer (the server read them and never answered).
                stop = re.search(r"Dispatcher stopped within its bound of %d ms: (\d+) "
                                 r"messages could not be sent, (\d+) went out without an answer"
                                 % bound_ms, log)
                self.assertIsNotNone(stop, log[-3000:])
                self.assertGreater(int(stop.group(1)) + int(stop.group(2)), 0)

    def test_bootstrap_version_in_identification_and_log(self):
        for case, version, line in (("bootstrapped", (1, 2, 3, "rc"), "1.2.3.rc"),
                                    ("plain", None, "not bootstrapped")):
            with self.subTest(case=case):
                scratch, server = self.start_server()
                result = self.run_agent(scratch, server.url("/communication"), case,
                                        ZQ_PYTHON_FORKABLE="false")
                server.stop()
                self.assertTrue(result["initialized"])
                identifications = harness.identifications(server)
                self.assertTrue(identifications, "no identification reached the server")
                for identification in identifications:
                    self.assertEqual(harness.bootstrap_version(identification), version)
                self.assertRegex(harness.log_text(scratch),
                                 r"Bootstrap version \.+ %s\n" % line)

    def test_fork_of_a_process_of_its_own(self):
        forks, per_round = 4, 25
        scratch, server = self.start_server()
        extra = {}
        if os.environ.get("ASAN_OPTIONS") is not None:
            # The sanitizer keeps allocation stacks behind a lock of its own that fork does not
            # reset: a child that allocates while another thread of the parent held it waits
            # for ever. Without allocation stacks the lock is not taken.
            extra["ASAN_OPTIONS"] = os.environ["ASAN_OPTIONS"] + ":malloc_context_size=0"
        result = self.run_agent(scratch, server.url("/communication"), "fork", forks, per_round,
                                ZQ_PYTHON_FORKABLE="false", **extra)
        server.stop()
        self.assertTrue(all(harness.ended_well(s) for s in result["children"]),
                        "%s\n%s" % (result["children"], result["stderr"]))
        for status, view in zip(result["children"], result["childViews"]):
            if status == harness.SANITIZER_HUNG and view is None:
                continue  # held before it wrote its view
            # The child's agent is off: refusal values, an immediate shutdown that does nothing.
            self.assertEqual((view["path"], view["serial"]), (0, 0))
            self.assertFalse(view["shutdown"])
            self.assertFalse(view["initialize"])
            self.assertLess(view["shutdownSeconds"], 0.5)
        self.assertTrue(result["shutdown"])
        self.assertLess(result["shutdownSeconds"], SHUTDOWN_BOUND_S)
        # Every path the parent ended reached the server exactly once; no child sent a copy.
        paths = harness.finished_paths(server)
        self.assertGreaterEqual(result["ended"], forks * per_round)
        self.assertEqual(len(set(paths)), result["ended"])
        self.assertEqual(len(paths), result["ended"])

    def test_span_mode_posts_paths_to_a_loopback_base_url_only(self):
        token = "spantoken"
        for base, loopback in (("{server}/", True), ("http://192.0.2.1:9/", False)):
            with self.subTest(base=base):
                scratch, server = self.start_server()
                result = self.run_agent(
                    scratch, server.url("/communication"), "spans", 3,
                    ZQ_PYTHON_FORKABLE="false", ZQ_INTERNAL_FORCE_SPAN_PROTOCOL="true",
                    ZQ_CONNECTION_BASE_URL=base.format(server=server.url("")),
                    ZQ_CONNECTION_AUTH_TOKEN=token, ZQ_CLUSTER="5")
                server.stop()
                spans = [r for r in server.requests() if r["path"] == "/brev/v1/spans"]
                log = harness.log_text(scratch)
                if loopback:
                    self.assertTrue(result["created"], log[-3000:])
                    self.assertEqual(result["ended"], 4)
                    self.assertTrue(result["shutdown"])
                    self.assertTrue(spans, "no span export reached the server")
                    for request in spans:
                        self.assertEqual(request["method"], "POST")
                        auth = [v for k, v in request["headers"] if k.lower() == "authorization"]
                        self.assertEqual(auth, ["Vostrelan " + token])
                else:
                    # The token would travel in clear to another host: no agent, nothing sent.
                    self.assertFalse(result["created"])
                    self.assertEqual(spans, [])
                    self.assertNotIn(token, log)

    # What the platform detection of a plain agent asks at start-up, by metadata service.
    CLOUD_REQUESTS = {("PUT", "/latest/api/token"), ("GET", "/latest/meta-data/instance-id"),
                      ("GET", "/metadata/instance/compute?api-version=2021-02-01&format=json"),
                      ("GET", "/computeMetadata/v1/instance/id")}
    ECS_REQUEST = ("GET", "/v2/metadata")

    def test_cloud_detection_asks_the_metadata_services_it_is_pointed_at(self):
        """The created agent detects its platform: it asks each metadata service of the platform
        settings, here one loopback stand-in that knows none of them. The cloud detection's
        debug flag stops the cloud services' requests; the ECS task metadata, asked when no
        other platform is recognised, has no switch."""
        for flags, expected, absent in (
                (None, self.CLOUD_REQUESTS | {self.ECS_REQUEST}, set()),
                ("debugStopCloudDataDetectionNative=true", {self.ECS_REQUEST},
                 self.CLOUD_REQUESTS)):
            with self.subTest(debug_flags=flags):
                asked, log, result = self.ask_metadata(expected, flags)
                self.assertTrue(result["initialized"], log[-3000:])
                self.assertLessEqual(expected, set(asked),
                                     "asked %s\n%s" % (asked, log[-6000:]))
                # Asked after the cloud services in the default run, and the agent has shut
                # down since: a cloud request that was going to come has come.
                self.assertFalse(absent & set(asked), asked)
                self.assertNotIn("no cloud detection installed", log)
                self.assertTrue(result["shutdown"])

    def ask_metadata(self, expected, debug_flags):
        """(requests the stand-in saw, the agent log, the agent's result) of a plain agent that
        lingers until the stand-in has seen every expected request."""
        asked = []
        lock = threading.Lock()
        seen = threading.Event()

        class MetadataStandIn(http.server.BaseHTTPRequestHandler):
            def answer(self):
                with lock:
                    asked.append((self.command, self.path))
                    if expected <= set(asked):
                        seen.set()
                self.send_response(404)
                self.send_header("Content-Length", "0")
                self.end_headers()

            do_GET = do_PUT = answer

            def log_message(self, *args):
                pass

        stand_in = http.server.ThreadingHTTPServer(("127.0.0.1", 0), MetadataStandIn)
        threading.Thread(target=stand_in.serve_forever, daemon=True).start()
        self.addCleanup(stand_in.server_close)
        self.addCleanup(stand_in.shutdown)
        scratch, server = self.start_server()
        stop_file = os.path.join(scratch, "stop")
        watcher = threading.Thread(
            target=lambda: (seen.wait(60), open(stop_file, "w").close()), daemon=True)
        watcher.start()
        environment = {"ZQ_PYTHON_FORKABLE": "false", harness.PLATFORM_ENDPOINTS_VARIABLE:
                       harness.platform_endpoints("http://127.0.0.1:%d" % stand_in.server_address[1])}
        if debug_flags:
            environment["ZQ_DEBUGFLAGS"] = debug_flags
        result = self.run_agent(scratch, server.url("/communication"), "linger", 60, stop_file,
                                **environment)
        with lock:
            return list(asked), harness.log_text(scratch), result


if __name__ == "__main__":
    unittest.main()
