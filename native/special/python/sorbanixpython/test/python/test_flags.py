"""The Python technology's runtime properties as the agent's package reads them: every property
of the reference table through the runtime getters of a fresh agent, before any configuration
from the server, typed as the table says."""
import os
import shutil
import tempfile
import unittest

import harness

# The table the native flags test reads too: one line per property, name, type, default.
FLAGS_TABLE = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, os.pardir,
                           os.pardir, "libpythonagent", "test", "python-agent-flags.tsv")

# argv: the harness folder, the table. Prints one JSON line: each property as the getter of its
# type answers it, and a boolean read through the integer getter (a name of the other type is a
# separate property: it must not read the boolean's value).
AGENT = r"""
import json, sys, sysconfig
sys.path.insert(0, sys.argv[1])
import harness
lib = harness.load()
callback = harness.declare_agent_exports(lib)
harness.declare_state_exports(lib)
on_config = callback(lambda text: None)
agent = lib.kemu_create_agent(b"", sysconfig.get_config_var("SOABI").encode(), on_config,
                              callback())
values = {}
with open(sys.argv[2]) as table:
    for line in table:
        name, kind, _ = line.rstrip("\n").split("\t")
        if kind == "bool":
            values[name] = lib.kemu_get_agent_runtime_bool(agent, name.encode())
        else:
            values[name] = lib.kemu_get_agent_runtime_int(agent, name.encode())
crossed = lib.kemu_get_agent_runtime_int(agent, b"optionPythonEnableHttpClientHooking")
print(json.dumps({"values": values, "crossed": crossed, "shutdown":
                  lib.kemu_shutdown_agent(agent)}), flush=True)
"""


def read_table():
    table = []
    with open(FLAGS_TABLE) as lines:
        for line in lines:
            name, kind, default = line.rstrip("\n").split("\t")
            table.append((name, kind, {"true": True, "false": False}[default] if kind == "bool"
                          else int(default)))
    return table


class FlagsTest(unittest.TestCase):
    def test_every_property_reads_its_default_through_the_getters(self):
        harness.server_program()
        table = read_table()
        self.assertEqual(len(table), 123)
        scratch = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, scratch, ignore_errors=True)
        server = harness.MonitoringServer(scratch)
        self.addCleanup(server.stop)
        env = harness.agent_environment(scratch, server.url("/communication"),
                                        ZQ_PYTHON_FORKABLE="false", TMPDIR=scratch)
        run = harness.run_agent_script(AGENT, env, os.path.dirname(harness.__file__),
                                       os.path.abspath(FLAGS_TABLE), timeout=60)
        result = harness.script_result(run)

        for name, kind, default in table:
            with self.subTest(flag=name):
                value = result["values"][name]
                self.assertIs(type(value), bool if kind == "bool" else int)
                self.assertEqual(value, default)
        self.assertEqual(result["crossed"], 0)
        self.assertTrue(result["shutdown"])


if __name__ == "__main__":
    unittest.main()
