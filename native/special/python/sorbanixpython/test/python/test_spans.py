"""Span links, span events and span attributes driven from the interpreter through ctypes:
owners built, filled and attached to a traced path against the test monitoring server, with the
core's debug lines telling what reached the nodes, and the contract and garbage-argument cases
that must end in one log line each, never in a crash."""
import os
import re

import harness

TRACE_ID = "0af7651916cd43dd8448eb211c80319c"
SPAN_ID = "b7ad6b7169203331"
TRACEPARENT = "00-%s-%s-01" % (TRACE_ID, SPAN_ID)

# argv: harness folder, traceparent.
SPANS = r"""
import ctypes, json, os, sys, sysconfig, time
sys.path.insert(0, sys.argv[1])
import harness
lib = harness.load()
callback = harness.declare_agent_exports(lib)
harness.declare_state_exports(lib)
harness.declare_tracing_exports(lib)
harness.declare_span_exports(lib)
freed = harness.freed_by_library()
on_config = callback(lambda text: None)
agent = lib.kemu_create_agent(b"", sysconfig.get_config_var("SOABI").encode(), on_config,
                              callback())
result = {"initialized": lib.kemu_initialize_agent(agent, b"CPython", b"3")}
TP = sys.argv[2].encode()
released = 0

def texts(*items):
    return (ctypes.c_char_p * max(len(items), 1))(*items)

def attach(export, owner):
    # The owner's fate, where the sanitizer can tell: live before, freed after.
    before = freed(owner) if freed else None
    export(agent, root, owner)
    return [before, freed(owner) if freed else None]

deadline = time.monotonic() + 30
while not harness.trace_request(lib, agent) and time.monotonic() < deadline:
    time.sleep(0.05)

root = lib.kemu_start_path(agent, 0, 1)
outer = lib.kemu_method_enter(agent, root, 42, 0)

# A link from W3C parts in upper case, four attributes (one key twice: the later value stays).
link = lib.kemu_create_span_link_from_w3c_parts(agent, sys.argv[3].upper().encode(),
                                                sys.argv[4].upper().encode(), b"vendor=x")
lib.kemu_span_link_add_int_attribute(agent, link, b"harness.count", 1)
lib.kemu_span_link_add_int_attribute(agent, link, b"harness.count", 2)
lib.kemu_span_link_add_str_attribute(agent, link, b"harness.none", None)
lib.kemu_span_link_add_bool_attribute(agent, link, b"harness.flag", True)
lib.kemu_span_link_add_double_attribute(agent, link, b"harness.ratio", 0.5)
lib.kemu_span_link_add_int_attribute(agent, link, b"", 3)
result["nodeLink"] = attach(lib.kemu_add_node_span_link, link)
# A trace id one digit short: all zero, attaching adds nothing.
short = lib.kemu_create_span_link_from_w3c_parts(agent, sys.argv[3][:31].encode(),
                                                 sys.argv[4].encode(), None)
result["shortLink"] = [bool(short), attach(lib.kemu_add_attachment_span_link, short)]
tagged = lib.kemu_create_span_link(agent, b"", TP, b"")
lib.kemu_span_link_add_str_attribute(agent, tagged, b"harness.from", b"traceparent")
result["tagLink"] = [bool(tagged), attach(lib.kemu_add_attachment_span_link, tagged)]

event = lib.kemu_create_span_event(agent, b"harness.event")
lib.kemu_span_event_add_str_attribute(agent, event, b"harness.text", "gr\u00fc\u00dfe".encode())
lib.kemu_span_event_add_int_attribute(agent, event, b"harness.n", -7)
result["event"] = attach(lib.kemu_attach_span_event, event)
unnamed = lib.kemu_create_span_event(agent, None)
result["unnamedEvent"] = [bool(unnamed), attach(lib.kemu_attach_span_event, unnamed)]

# Contracts: null owners, an owner of the other kind, null texts where none may be.
other = lib.kemu_create_span_event(agent, b"other")
lib.kemu_span_link_add_int_attribute(agent, other, b"k", 1)
lib.kemu_add_node_span_link(agent, root, other)
result["otherKindKept"] = freed(other) if freed else None
lib.kemu_run_cleanup(other)
released += 1
lib.kemu_span_link_add_bool_attribute(agent, None, b"k", True)
lib.kemu_span_event_add_bool_attribute(agent, None, b"k", True)
lib.kemu_attach_span_event(agent, root, None)
result["nullTraceState"] = lib.kemu_create_span_link(agent, b"", TP, None)
tag = (ctypes.c_uint8 * 4)(1, 2, 3, 4)
result["blobNegative"] = lib.kemu_create_span_link_from_blob_tag(agent, tag, -1, TP, b"")
result["blobNull"] = lib.kemu_create_span_link_from_blob_tag(agent, None, 4, TP, b"")
# Refused by the guard: the owner stays with the caller, who releases it.
kept = lib.kemu_create_span_link_from_w3c_parts(agent, sys.argv[3].encode(),
                                                sys.argv[4].encode(), None)
lib.kemu_add_node_span_link(None, root, kept)
result["refusedKept"] = freed(kept) if freed else None
lib.kemu_run_cleanup(kept)
released += 1

# Attributes of nodes: the current node, the next one, and the refusals.
lib.kemu_add_node_span_bool_attribute(agent, root, b"harness.bool", True, 0)
lib.kemu_add_node_span_int_attribute(agent, root, b"harness.int", 1 << 40, 1)
lib.kemu_add_node_span_int_attribute(agent, root, b"harness.top", 1, 2)
lib.kemu_add_node_span_double_attribute(agent, root, b"harness.double", 2.5, 0)
lib.kemu_add_node_span_str_attribute(agent, root, b"harness.str", b"\xff\xfe not utf-8", 0)
lib.kemu_add_node_span_bool_attribute(agent, root, b"", True, 0)
lib.kemu_add_node_span_str_array_attribute(agent, root, b"harness.array",
                                           texts(b"a", None, b"c"), 3, 0)
lib.kemu_add_node_span_record_attribute(agent, root, b"harness.record",
                                        b'{"s":"x","b":true,"i":1,"f":1.5,"n":{"k":"v"}}', 0)
lib.kemu_add_node_span_record_array_attribute(agent, root, b"harness.records",
                                              b'[{"a":1},{"a":2}]', 0)
lib.kemu_add_node_span_record_attribute(agent, root, b"harness.bad", b'{"a":null}', 0)
lib.kemu_add_node_span_record_attribute(agent, root, b"harness.deep",
                                        b"[" * 5000 + b"]" * 5000, 0)
lib.kemu_add_node_span_record_attribute(agent, root, b"harness.nojson", None, 0)
lib.kemu_add_node_span_attributes(agent, root, texts(b"harness.a", b"1", b"harness.odd"), 3, 0)
lib.kemu_add_node_span_attributes(agent, root, None, 4, 0)
lib.kemu_add_node_span_attributes(agent, root, texts(b"k", b"v"), ctypes.c_size_t(-1).value, 0)
lib.kemu_add_node_span_str_array_attribute(agent, root, b"k", None, 2, 0)
lib.kemu_add_resource_attributes(agent, root, texts(b"harness.resource", b"r"), 2, 2)
lib.kemu_add_next_node_hostname_span_attribute(agent, root, None, b"localhost")
lib.kemu_add_next_node_hostname_span_attribute(agent, root, b"harness.host", b"localhost")
inner = lib.kemu_method_enter(agent, root, 43, 0)
lib.kemu_method_exit(agent, root, inner)

lib.kemu_method_exit(agent, root, outer)
lib.kemu_end_path(agent, root)
result["released"] = released
result["shutdown"] = lib.kemu_shutdown_agent(agent)
print(json.dumps(result), flush=True)
os._exit(0)
"""


class SpanExportsTest(harness.AgentScriptTest):
    recorded = None

    def spans_run(self):
        if SpanExportsTest.recorded is None:
            scratch, server = self.start_server()
            env = harness.agent_environment(
                scratch, server.url("/communication"), ZQ_PYTHON_FORKABLE="false", TMPDIR=scratch,
                ZQ_DEBUGFLAGS="debugLogPathCorrelationNative=true,debugPythonLogCorrelation=true")
            try:
                run = harness.run_agent_script(SPANS, env, os.path.dirname(harness.__file__),
                                               TRACEPARENT, TRACE_ID, SPAN_ID, timeout=240)
                result = harness.script_result(run)
            except AssertionError as failure:
                SpanExportsTest.recorded = failure
                raise
            server.wait_for(lambda: len(harness.finished_paths(server)) >= 2)
            paths = harness.finished_paths(server)
            server.stop()
            SpanExportsTest.recorded = (result, harness.log_text(scratch), paths)
        if isinstance(SpanExportsTest.recorded, AssertionError):
            raise SpanExportsTest.recorded
        return SpanExportsTest.recorded

    def assertFreed(self, fate, freed=True):
        # [before, after] where the sanitizer tells; [None, None] in a plain build.
        if fate[0] is not None:
            self.assertEqual(fate, [False, freed])

    def test_links_reach_the_node_with_their_attributes_and_are_consumed(self):
        result, log, paths = self.spans_run()
        self.assertTrue(result["initialized"])
        # Upper-case digits decode as lower-case ones; the repeated key keeps its later value.
        added = re.findall(r"addSpanLinkToCurrentNode: .*adding (\{.*\})", log)
        self.assertEqual(len(added), 1, log[-3000:])
        self.assertIn('"traceId": "%s"' % TRACE_ID, added[0])
        self.assertIn('"spanId": "%s"' % SPAN_ID, added[0])
        self.assertIn('"attributeCount": 4', added[0])
        self.assertFreed(result["nodeLink"])
        self.assertIn("Exception in kemu_span_link_add_int_attribute: "
                      "Attribute(): Attribute key must not be empty", log)

        # The link from the traceparent is taken; the one with a short trace id is not.
        appended = re.findall(r"appendCurrentNodeSpanLink: .*adding (\{.*\})", log)
        self.assertEqual(len(appended), 1, appended)
        self.assertIn(TRACE_ID, appended[0])
        self.assertIn('"attributeCount": 1', appended[0])
        self.assertTrue(result["shortLink"][0])
        self.assertFreed(result["shortLink"][1])
        self.assertTrue(result["tagLink"][0])
        self.assertFreed(result["tagLink"][1])
        self.assertGreaterEqual(len(paths), 2)
        self.assertTrue(result["shutdown"])

    def test_events_reach_the_node_and_an_unnamed_one_is_refused(self):
        result, log, _ = self.spans_run()
        events = re.findall(r"appendCurrentNodeSpanEvent: .*adding (\{.*\})", log)
        self.assertEqual(len(events), 1, events)
        self.assertIn('"name": "harness.event"', events[0])
        self.assertIn('"attributeCount": 2', events[0])
        self.assertFreed(result["event"])
        self.assertTrue(result["unnamedEvent"][0])
        self.assertFreed(result["unnamedEvent"][1])
        self.assertEqual(log.count("appendCurrentNodeSpanEvent: SpanEvent name is empty"), 1)

    def test_owner_contracts_are_logged_once_and_leave_foreign_owners_alone(self):
        result, log, _ = self.spans_run()
        for export, text in (
                ("kemu_span_link_add_bool_attribute", "link != nullptr"),
                ("kemu_span_event_add_bool_attribute", "element != nullptr"),
                ("kemu_attach_span_event", "event != nullptr"),
                ("kemu_span_link_add_int_attribute", "link is not a span link"),
                ("kemu_add_node_span_link", "link is not a span link"),
                ("kemu_create_span_link", "traceState != nullptr"),
                ("kemu_create_span_link_from_blob_tag", "tagSize >= 0"),
                ("kemu_create_span_link_from_blob_tag", "tag != nullptr || tagSize == 0")):
            with self.subTest(export=export, text=text):
                self.assertEqual(len(re.findall(r"Exception in %s: .*%s" % (export, re.escape(text)),
                                                log)), 1)
        self.assertIsNone(result["nullTraceState"])
        self.assertIsNone(result["blobNegative"])
        self.assertIsNone(result["blobNull"])
        # An owner of the other kind, and one refused by the guard, stay with the caller.
        if result["otherKindKept"] is not None:
            self.assertFalse(result["otherKindKept"])
            self.assertFalse(result["refusedKept"])
        self.assertEqual(result["released"], 2)

    def test_node_attributes_and_their_refusals(self):
        _, log, _ = self.spans_run()
        # Eight adds reach a node, one of them the next node (values are logged by length and
        # hash only, keys as they are).
        added = re.findall(r"add(Current|Next)NodeSpanAttributes: .*added attributes \(\{'([^']*)'",
                           log)
        self.assertEqual(sorted(added), sorted(
            [("Current", key) for key in ("harness.bool", "harness.double", "harness.str",
                                          "harness.array", "harness.record", "harness.records",
                                          "harness.a")] + [("Next", "harness.int")]))
        self.assertEqual(len(re.findall(r"addTopNodeResourceAttributes: .*added attributes", log)),
                         1)
        for export, text in (
                ("kemu_add_node_span_int_attribute", "Invalid node target for span attribute"),
                ("kemu_add_node_span_bool_attribute", "Attribute key must not be empty"),
                ("kemu_add_node_span_record_attribute",
                 "Null value is not permitted in record attributes"),
                ("kemu_add_node_span_record_attribute",
                 "Attribute value must be valid JSON: rapidjsonutil: JSON max depth limit 1024"),
                ("kemu_add_node_span_record_attribute", "serializedJsonValue != nullptr"),
                ("kemu_add_next_node_hostname_span_attribute", "key != nullptr")):
            with self.subTest(export=export, text=text):
                self.assertEqual(len(re.findall(r"Exception in %s: .*%s" % (export, re.escape(text)),
                                                log)), 1)
        self.assertEqual(log.count("PythonCorrelation::addAttributes: invalid key or value"), 1)
        self.assertIn("PythonCorrelation::addAttributes: null array of 4 texts refused", log)
        self.assertIn("PythonCorrelation::addAttributes: oversized array of %d texts refused"
                      % (2 ** 64 - 1), log)
        self.assertIn("addNodeSpanStringArrayAttribute: null array of 2 texts refused", log)
        self.assertNotIn("Exception of unknown type", log)


if __name__ == "__main__":
    import unittest
    unittest.main()
