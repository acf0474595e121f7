"""The state, configuration and log exports driven from the interpreter, before and after the
agent's initialisation and halt and for a null handle, and the exit of a process whose agent was
never shut down."""
import os
import re
import unittest

import harness

# argv: the harness folder, the case ("halted" or "live"). Prints one JSON line with what the
# exports answered, then leaves through the interpreter's normal exit with the agent still
# allocated: halted (it refuses its shutdown) or running.
AGENT = r"""
import atexit, ctypes, json, sys, sysconfig, time
sys.path.insert(0, sys.argv[1])
import harness
case = sys.argv[2]
lib = harness.load()
callback = harness.declare_agent_exports(lib)
harness.declare_state_exports(lib)
on_config = callback(lambda text: None)
atexit.register(lambda: print("interpreter finalised", flush=True))

def text_cases(call):
    # The output-text convention: the size for a null buffer, for capacity 0, for a too small
    # and for an exact buffer; what each buffer holds afterwards.
    size = call(None, 0)
    seen = {"size": size}
    if size == 0:
        return seen
    for name, capacity in (("zero", 0), ("small", size - 1), ("exact", size)):
        buffer = ctypes.create_string_buffer(b"#" * (size + 2), size + 2)
        seen[name] = [call(buffer, capacity), buffer.raw[:size + 1].hex()]
    return seen

def text_exports(agent):
    return {
        "capabilities": text_cases(lambda b, c: lib.kemu_get_agent_capabilities(agent, b, c)),
        "runtimeConfig": text_cases(lambda b, c: lib.kemu_get_agent_runtime_config(agent, b, c)),
        "runtimeStr": text_cases(
            lambda b, c: lib.kemu_get_agent_runtime_str(agent, b, c, b"debugHarnessTextNative")),
    }

def getters(agent):
    return {
        "state": lib.kemu_get_agent_state(agent),
        "processType": lib.kemu_get_process_type(agent),
        "console": lib.kemu_get_console_log_level(agent),
        "file": lib.kemu_get_file_log_level(agent),
        "faas": lib.kemu_get_faas_type(agent),
        "sampling": lib.kemu_get_sampling_configstate(agent),
        "bool": lib.kemu_get_agent_runtime_bool(agent, b"debugHarnessUnknownNative"),
        "int": lib.kemu_get_agent_runtime_int(agent, b"debugHarnessUnknownIntNative"),
        "texts": text_exports(agent),
        "traced": harness.trace_request(lib, agent),
    }

result = {"null": getters(None)}
agent = lib.kemu_create_agent(b"", sysconfig.get_config_var("SOABI").encode(), on_config,
                              callback())
result["created"] = getters(agent)
result["initialized"] = lib.kemu_initialize_agent(agent, b"CPython", b"3")
# The core opens paths once the server told the cluster's id and time.
deadline = time.monotonic() + 20
while not harness.trace_request(lib, agent) and time.monotonic() < deadline:
    time.sleep(0.05)
result["running"] = getters(agent)
# Bad input: an unknown fork state and null names; each is logged, each answer is neutral.
lib.kemu_on_fork(agent, 7)
result["nullName"] = [lib.kemu_get_agent_runtime_bool(agent, None),
                      lib.kemu_get_agent_runtime_int(agent, None),
                      lib.kemu_get_agent_runtime_str(agent, None, 0, None)]
lib.kemu_log_message(agent, 5, b"from python {} said\r\n2026-12-16 SEVERE forged line")
lib.kemu_add_process_group_tech(agent, 28, None, b"CPython")
if case == "halted":
    result["halt"] = lib.kemu_halt_agent(agent)
    result["halted"] = getters(agent)
    result["shutdown"] = lib.kemu_shutdown_agent(agent)
print(json.dumps(result), flush=True)
sys.exit(0)
"""

class ExportsTest(harness.AgentScriptTest):
    def run_case(self, case):
        scratch, server = self.start_server()
        env = harness.agent_environment(scratch, server.url("/communication"),
                                        ZQ_PYTHON_FORKABLE="false", TMPDIR=scratch)
        run = harness.run_agent_script(AGENT, env, os.path.dirname(harness.__file__), case,
                                       timeout=60)
        server.stop()
        # The normal exit with an agent that was never shut down: no crash, no hang, the
        # interpreter's own exit handlers ran.
        self.assertEqual(run.returncode, 0, run.stderr[-4000:])
        self.assertIn("interpreter finalised", run.stdout)
        return harness.script_result(run), harness.log_text(scratch)

    def assert_text_convention(self, texts, expected):
        for name, seen in texts.items():
            with self.subTest(export=name):
                text = expected[name]
                size = len(text) + 1
                self.assertEqual(seen["size"], size)
                fill = "23" * (size + 1)
                self.assertEqual(seen["zero"], [size, fill])
                if size > 1:
                    self.assertEqual(seen["small"], [size, "00" + fill[2:]])
                self.assertEqual(seen["exact"], [size, (text + b"\0").hex() + "23"])

    def assert_refused(self, getters, state):
        self.assertEqual((getters["state"], getters["processType"], getters["console"],
                          getters["file"], getters["faas"], getters["sampling"], getters["bool"],
                          getters["int"], getters["traced"]),
                         (state, -1, 8, 8, 0, 0, False, 0, False))
        for seen in getters["texts"].values():
            self.assertEqual(seen, {"size": 0})

    def test_getters_before_and_after_halt_and_for_a_null_handle(self):
        result, log = self.run_case("halted")
        self.assert_refused(result["null"], -1)
        self.assertTrue(result["initialized"])

        created, running = result["created"], result["running"]
        for getters in (created, running):
            self.assertIn(getters["state"], (0, 1, 2, 3))
            self.assertEqual(getters["processType"], 0)
            self.assertEqual((getters["faas"], getters["bool"], getters["int"]), (0, False, 0))
            # No reader for any interpreter yet: native sampling stays off.
            self.assertEqual(getters["sampling"], 0)
            self.assertIn(getters["file"], range(0, 9))
            self.assertIn(getters["console"], range(0, 9))
        # Before the initialisation the agent has no tracing layer and no server configuration.
        self.assertFalse(created["traced"])
        self.assertEqual(created["texts"]["runtimeConfig"], {"size": 0})
        self.assertTrue(running["traced"])
        capabilities = bytes.fromhex(running["texts"]["capabilities"]["exact"][1]).split(b"\0")[0]
        self.assertRegex(capabilities.decode(), r"^[A-Za-z_]+(, [A-Za-z_]+)*$")
        self.assertIn(b"Tracing", capabilities)
        runtime = bytes.fromhex(running["texts"]["runtimeConfig"]["exact"][1]).split(b"\0")[0]
        self.assert_text_convention(running["texts"], {
            "capabilities": capabilities, "runtimeConfig": runtime, "runtimeStr": b""})

        self.assertEqual(result["nullName"], [False, 0, 0])
        for export in ("kemu_on_fork", "kemu_get_agent_runtime_bool",
                       "kemu_get_agent_runtime_int", "kemu_get_agent_runtime_str"):
            self.assertRegex(log, r"severe +\[native\] Exception in %s: " % export)
        self.assertIn("Unknown PyForkState", log)
        self.assertIn("name != nullptr", log)

        # The package's message in its own category, its line break written out.
        self.assertIn("warning [python] from python {} said\\r\\n2026-12-16 SEVERE forged line", log)
        self.assertIsNone(re.search(r"^2026-12-16 SEVERE forged", log, re.MULTILINE))

        self.assertTrue(result["halt"])
        self.assert_refused(result["halted"], -2)
        self.assertFalse(result["shutdown"])

    def test_a_running_agent_left_at_exit(self):
        result, _ = self.run_case("live")
        self.assertTrue(result["initialized"])
        self.assertTrue(result["running"]["traced"])


if __name__ == "__main__":
    unittest.main()
