"""Process-group technologies and custom properties, reported from the interpreter and read as
the monitoring server received them: the tags of ZQ_TAGS and the technologies of
kemu_add_process_group_tech, each technology once.
"""
import ctypes
import os
import unittest

import harness

CONTENT_CUSTOM_PROPERTIES = 119
PROCESS_GROUP_TECHS = 6
AUTO_TAGS_V2 = 12

# argv: the test directory. Prints one JSON line; reports a technology twice, then another
# version of it, once the agent traces (the server then knows it and takes its messages).
AGENT = r"""
import ctypes, json, os, sys, sysconfig, time
sys.path.insert(0, sys.argv[1])
import harness
lib = harness.load()
callback = harness.declare_agent_exports(lib)
lib.kemu_add_process_group_tech.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_char_p,
                                            ctypes.c_char_p]
lib.kemu_add_process_group_tech.restype = None
on_config = callback(lambda text: None)
agent = lib.kemu_create_agent(b"", sysconfig.get_config_var("SOABI").encode(), on_config,
                              callback())
result = {"created": bool(agent)}
if agent:
    result["initialized"] = lib.kemu_initialize_agent(agent, b"CPython", b"3.11")
    deadline = time.monotonic() + 20
    traced = False
    while not traced and time.monotonic() < deadline:
        traced = harness.trace_request(lib, agent)
        time.sleep(0.05)
    result["traced"] = traced
    for version in (b"2.1", b"2.1", b"3.0"):
        lib.kemu_add_process_group_tech(agent, 177, version, b"Flask")
    # A null edition counts as empty text.
    lib.kemu_add_process_group_tech(agent, 178, b"1", None)
    # The tags task runs at once, every 90 periods of 500 ms after.
    time.sleep(2)
    result["shutdown"] = lib.kemu_shutdown_agent(agent)
print(json.dumps(result), flush=True)
os._exit(0)
"""


def text_of(string_message):
    return harness.first_field(harness.protobuf_fields(string_message), 2, b"").decode()


def properties(server):
    """(attribute, description) of every property of every CUSTOM_PROPERTIES message."""
    found = []
    for _, content in server.messages(CONTENT_CUSTOM_PROPERTIES):
        for number, group in harness.protobuf_fields(content):
            if number != 2:
                continue
            for field, prop in harness.protobuf_fields(group):
                if field != 2:
                    continue
                fields = harness.protobuf_fields(prop)
                attribute = harness.first_field(fields, 3)
                if attribute == PROCESS_GROUP_TECHS:
                    tech = harness.protobuf_fields(harness.first_field(fields, 10))
                    found.append((attribute, "%d %s/%s" % (
                        harness.first_field(tech, 1),
                        text_of(harness.first_field(tech, 3, b"")),
                        text_of(harness.first_field(tech, 4, b"")))))
                elif attribute == AUTO_TAGS_V2:
                    key = harness.protobuf_fields(harness.first_field(fields, 8))
                    found.append((attribute, "%d %s=%s" % (
                        harness.first_field(key, 1), text_of(harness.first_field(key, 2)),
                        text_of(harness.first_field(fields, 2, b"")))))
    return found


class CustomPropertiesTest(harness.AgentScriptTest):
    def test_technologies_once_each_and_the_tags_reach_the_server(self):
        scratch, server = self.start_server()
        env = harness.agent_environment(scratch, server.url("/communication"), TMPDIR=scratch,
                                        ZQ_PYTHON_FORKABLE="false",
                                        ZQ_TAGS="team=checkout bare team=other")
        run = harness.run_agent_script(AGENT, env, os.path.dirname(harness.__file__))
        result = harness.script_result(run)
        server.stop()
        self.assertTrue(result["initialized"])
        self.assertTrue(result["traced"], "the agent never opened a path")
        found = properties(server)
        technologies = [text for attribute, text in found if attribute == PROCESS_GROUP_TECHS]
        self.assertEqual(technologies.count("177 Flask/2.1"), 1, technologies)
        self.assertEqual(technologies.count("177 Flask/3.0"), 1, technologies)
        self.assertEqual(technologies.count("178 /1"), 1, technologies)
        tags = [text for attribute, text in found if attribute == AUTO_TAGS_V2]
        # The group's and the instance's, the first value of a key kept.
        self.assertEqual(tags.count("2 team=checkout"), 2, tags)
        self.assertEqual(tags.count("2 bare="), 2, tags)
        self.assertNotIn("2 team=other", tags)


if __name__ == "__main__":
    unittest.main()
