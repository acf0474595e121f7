"""The agent object from the interpreter: the ABI tag it is created with, whether it may fork,
and a process that ends with its agent still running.

The agent reads its environment once, when it is created, so every case runs in a fresh
interpreter (CREATING below) against the stand-in monitoring server on 127.0.0.1.
"""
import os
import sys
import sysconfig
import unittest

import harness

# The id the agent gives each supported interpreter.
ABI_IDS = {(3, 14): 0, (3, 13): 1, (3, 12): 2, (3, 11): 3}

# argv: the test directory, the case, then the case's arguments. Prints one JSON line.
CREATING = r"""
import json, os, sys, sysconfig, threading, time
sys.path.insert(0, sys.argv[1])
import harness
case, args = sys.argv[2], sys.argv[3:]
lib = harness.load()
callback = harness.declare_agent_exports(lib)
harness.declare_state_exports(lib)
on_config = callback(lambda text: None)
result = {}

if case == "tags":
    # One agent after the other, each created from a tag and initialised, then shut down.
    result["agents"] = []
    for tag in args:
        agent = lib.kemu_create_agent(b"", None if tag == "-" else tag.encode(), on_config,
                                      callback())
        entry = {"created": bool(agent)}
        if agent:
            entry["initialized"] = lib.kemu_initialize_agent(agent, b"CPython", b"3")
            entry["shutdown"] = lib.kemu_shutdown_agent(agent)
        result["agents"].append(entry)
    print(json.dumps(result), flush=True)
    os._exit(0)

agent = lib.kemu_create_agent(b"", sysconfig.get_config_var("SOABI").encode(), on_config,
                              callback())
result["created"] = bool(agent)
# A forkable process not yet forked reports itself as the master it becomes at its first fork.
result["processType"] = lib.kemu_get_process_type(agent)
if case == "created":
    print(json.dumps(result), flush=True)
    os._exit(0)

result["initialized"] = lib.kemu_initialize_agent(agent, b"CPython", b"3")
if case == "initialized":
    # The log file opens during the initialisation; the lines of the creation wait for it.
    result["shutdown"] = lib.kemu_shutdown_agent(agent)
    print(json.dumps(result), flush=True)
    os._exit(0)

deadline = time.monotonic() + 20
traced = False
while not traced and time.monotonic() < deadline:
    traced = harness.trace_request(lib, agent)
    time.sleep(0 if traced else 0.05)
result["tracing"] = traced

if case == "live-exit":
    # Threads still inside the exports while the interpreter finalises and the process exits.
    def busy():
        while True:
            harness.trace_request(lib, agent, 2)
    for _ in range(2):
        threading.Thread(target=busy, daemon=True).start()
    time.sleep(0.2)
    print(json.dumps(result), flush=True)
    sys.exit(0)  # no shutdown: the interpreter's own exit, with every exit handler
"""


class CreationTest(harness.AgentScriptTest):
    def run_case(self, case, *args, **environment):
        scratch, server = self.start_server()
        env = harness.agent_environment(scratch, server.url("/communication"), TMPDIR=scratch,
                                        **environment)
        run = harness.run_agent_script(CREATING, env, os.path.dirname(harness.__file__), case,
                                       *args)
        return run, scratch

    def test_the_interpreters_own_tag_names_its_id(self):
        run, scratch = self.run_case("initialized")
        result = harness.script_result(run)
        self.assertTrue(result["initialized"])
        self.assertTrue(result["shutdown"])
        soabi = sysconfig.get_config_var("SOABI")
        self.assertIn("Python SOABI '%s' identified with internal ID %d"
                      % (soabi, ABI_IDS[sys.version_info[:2]]), harness.log_text(scratch))

    def test_every_tag_that_names_no_supported_abi_still_gives_a_working_agent(self):
        tags = {"-": "ABI undefined", "pypy310-pp73": "not cpython",
                "cpython-": "version not terminated by hyphen", "cpython--x": "version empty",
                "cpython-310-x": "unsupported Python ABI"}
        run, scratch = self.run_case("tags", *tags, ZQ_PYTHON_FORKABLE="false")
        agents = harness.script_result(run)["agents"]
        self.assertEqual(agents, [{"created": True, "initialized": True, "shutdown": True}]
                         * len(tags))
        log = harness.log_text(scratch)
        for tag, reason in tags.items():
            shown = "(null)" if tag == "-" else tag
            self.assertIn("Some functionality not available due to Python SOABI '%s': %s"
                          % (shown, reason), log)

    def test_forkability_follows_the_variable(self):
        master, default = 1, 0
        for value, process_type in ((None, master), (" Off ", default), ("maybe", master),
                                    ("0", default), ("", master), ("NO", default)):
            with self.subTest(value=value):
                environment = {} if value is None else {"ZQ_PYTHON_FORKABLE": value}
                run, _ = self.run_case("created", **environment)
                result = harness.script_result(run)
                self.assertTrue(result["created"])
                self.assertEqual(result["processType"], process_type)

    def test_a_process_that_exits_with_a_live_agent_exits_cleanly(self):
        for forkable in ("false", "true"):
            with self.subTest(forkable=forkable):
                run, scratch = self.run_case("live-exit", ZQ_PYTHON_FORKABLE=forkable)
                result = harness.script_result(run)
                self.assertTrue(result["initialized"])
                self.assertTrue(result["tracing"])
                self.assertEqual(run.returncode, 0, run.stderr[-4000:])
                self.assertNotIn("Fatal Python error", run.stderr)


if __name__ == "__main__":
    unittest.main()
