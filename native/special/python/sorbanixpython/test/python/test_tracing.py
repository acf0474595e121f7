"""Paths, methods, links, tags and trace context driven from the interpreter through ctypes, as the
sensors drive them: against the test monitoring server (TRACED), and with no server at all for
the refusals of bad arguments (REJECTED). Each script runs once per class in a fresh interpreter;
the cases read what it printed."""
import hashlib
import os
import re
import struct
import unittest

import harness

TRACEPARENT = "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01"
TRACESTATE = "vendor=opaque"

# (class, method, file, flags) cases of kemu_register_method; None is a null pointer.
METHODS = [
    ["Handler", "get", "app.py", 0],
    ["ab", "", "c", 0],
    ["a", "bc", "", 0],
    ["a", "bc", "", 1],
    ["", "", "", -1],
    [None, None, None, 7],
    ["Klasse", "m\u00e9thode", "/srv/\u00fcn\u00ef.py", 0x7fffffff],
]

COMMON = r"""
import ctypes, json, os, sys, sysconfig, time
sys.path.insert(0, sys.argv[1])
import harness
lib = harness.load()
callback = harness.declare_agent_exports(lib)
harness.declare_state_exports(lib)
harness.declare_tracing_exports(lib)
owners = harness.Owners(lib)
on_config = callback(lambda text: None)
agent = lib.kemu_create_agent(b"", sysconfig.get_config_var("SOABI").encode(), on_config,
                              callback())
result = {"initialized": lib.kemu_initialize_agent(agent, b"CPython", b"3")}
TP, TS = sys.argv[2].encode(), sys.argv[3].encode()

def text_out(call):
    # The output-text convention: ask for the size, then fetch.
    size = call(None, 0)
    buffer = ctypes.create_string_buffer(max(size, 1))
    return [size, call(buffer, size), buffer.value.decode()]

def owned(call):
    # An owner's array: the out-argument starts null and is kept for release when set.
    slot = owners.slot()
    array = call(ctypes.byref(slot))
    return array, owners.keep(slot)

def triple(call):
    array, handed = owned(call)
    return [harness.texts_of(array, 3), handed]

def trace_data(path, trace_capacity=33, span_capacity=17):
    trace, span = ctypes.create_string_buffer(b"#", 40), ctypes.create_string_buffer(b"#", 20)
    ignored = ctypes.c_bool(True)
    ok = lib.kemu_get_trace_data(agent, path, trace, trace_capacity, span, span_capacity,
                                 ctypes.byref(ignored))
    return [ok, trace.value.decode(), span.value.decode(), ignored.value]

def to_blob(path, mode, tp=TP, ts=TS):
    size, blob = ctypes.c_int32(-5), ctypes.POINTER(ctypes.c_uint8)()
    tp_length, tp_text = ctypes.c_size_t(99), ctypes.c_char_p()
    ts_length, ts_text = ctypes.c_size_t(99), ctypes.c_char_p()
    slot = owners.slot()
    ok = lib.kemu_create_add_serialize_link_to_blob(
        agent, path, 1, True, mode, tp, ts, ctypes.byref(size), ctypes.byref(blob),
        ctypes.byref(tp_length), ctypes.byref(tp_text), ctypes.byref(ts_length),
        ctypes.byref(ts_text), ctypes.byref(slot))
    owners.keep(slot)
    data = bytes(blob[:size.value]) if blob else None
    return {"ok": ok, "size": size.value, "blob": data.hex() if data is not None else None,
            "traceparent": [tp_length.value, tp_text.value.decode() if tp_text.value else None],
            "tracestate": [ts_length.value, ts_text.value.decode() if ts_text.value else None]}

def headers(path):
    count = ctypes.c_size_t(99)
    array, handed = owned(lambda o: lib.kemu_create_response_headers(agent, path,
                                                                     ctypes.byref(count), o))
    if not array:
        return [None, count.value, handed]
    entries = []
    for i in range(count.value):
        entry, j = [], 0
        while array[i][j] is not None:
            entry.append(array[i][j].decode())
            j += 1
        entries.append(entry)
    return [entries, count.value, handed]
"""

# argv: harness folder, traceparent, tracestate, the JSON list of method cases.
TRACED = COMMON + r"""
deadline = time.monotonic() + 30
while not harness.trace_request(lib, agent) and time.monotonic() < deadline:
    time.sleep(0.05)
ended = 1

root = lib.kemu_start_path(agent, 0, 1)
outer = lib.kemu_method_enter(agent, root, 42, 0)
# Outgoing links serialised on the current node, first thing on it.
blob = to_blob(root, 1)
result["toBlob"] = {"1": blob, "2": to_blob(root, 2)}
result["serialize"] = {mode: triple(lambda o: lib.kemu_create_add_serialize_link(
    agent, root, 1, True, mode, TP, TS, o)) for mode in (0, 1, 2)}
inner = lib.kemu_method_enter(agent, root, 43, 0x80010002)
lib.kemu_method_exception(agent, root, inner)
result["methods"] = {"serials": [outer, inner],
                     "exitAfterException": lib.kemu_method_exit(agent, root, inner),
                     "ignored": lib.kemu_is_ignored_path(agent, root),
                     "reportError": lib.kemu_report_error(agent, root, outer, 42)}
lib.kemu_signal_error(agent, root, 3)
lib.kemu_set_next_node_span_kind(agent, root, 0)
lib.kemu_set_next_node_customservice(agent, root, "Zahlungsdienst \u00e4".encode())
# The sample shows the current node's method (42), so its record is sent with the node.
frames = (ctypes.c_uint64 * 3)(101, 42, 103)
result["autosensor"] = lib.kemu_add_autosensor_sample(agent, root, 3, frames, 1)
result["rootTrace"] = trace_data(root)
result["traceDataNoBuffers"] = trace_data(root, 0, 0)
result["traceDataSpanShort"] = trace_data(root, 33, 16)

link = lib.kemu_create_link(agent, root)
result["linkTags"] = triple(lambda o: lib.kemu_get_tracing_tags(agent, link, True, o))
result["linkTexts"] = [
    text_out(lambda b, c: lib.kemu_get_vostrelan_tag(agent, b, c, link)),
    text_out(lambda b, c: lib.kemu_get_traceparent_tag(agent, b, c, link)),
    text_out(lambda b, c: lib.kemu_get_tracestate_tag(agent, b, c, link, True))]
result["noLinkTags"] = triple(lambda o: lib.kemu_get_tracing_tags(agent, 0, True, o))
# Each path below continues a link of its own: one incoming link used over and over is the
# core's to refuse.
byte_link = lib.kemu_create_link(agent, root)
size = lib.kemu_get_byte_tag(agent, None, 0, byte_link)
short = (ctypes.c_uint8 * (size + 1))(*([0xee] * (size + 1)))
full = (ctypes.c_uint8 * max(size, 1))()
result["byteTag"] = {"size": size,
                     "short": [lib.kemu_get_byte_tag(agent, short, size - 1, byte_link),
                               short[0]],
                     "full": lib.kemu_get_byte_tag(agent, full, size, byte_link)}
byte_tag = bytes(full[:size])
result["merged"] = triple(lambda o: lib.kemu_create_merged_trace_tags(agent, link, True, TP, b"",
                                                                     o))

# Paths that continue the root path's trace: from a link, its text tags, its binary tag, a blob
# with W3C texts, and a local link.
blob_bytes = bytes.fromhex(blob["blob"])
local = lib.kemu_create_local_link(agent, root, 1, False)
byte_buffer = (ctypes.c_uint8 * len(byte_tag)).from_buffer_copy(byte_tag)
blob_buffer = (ctypes.c_uint8 * len(blob_bytes)).from_buffer_copy(blob_bytes)
continued = {
    "link": lib.kemu_start_path(agent, lib.kemu_duplicate_link(agent,
                                                               lib.kemu_create_link(agent, root)),
                                1),
    "tags": lib.kemu_start_path_with_tags(agent, result["linkTags"][0][0].encode(), None, None,
                                          1),
    "byteTag": lib.kemu_start_path_with_byte_tag(agent, byte_buffer, len(byte_tag), 1),
    "blobTags": lib.kemu_start_path_with_blob_tags(agent, blob_buffer, len(blob_bytes),
                                                   blob["traceparent"][1].encode(),
                                                   blob["tracestate"][1].encode(), 1),
    "local": lib.kemu_start_local_path(agent, local, 1),
}
result["continued"] = {}
for name, path in continued.items():
    serial = lib.kemu_method_enter(agent, path, 50, 0) if path else 0
    result["continued"][name] = {"path": path != 0, "serial": serial,
                                 "trace": trace_data(path)}
    if serial:
        lib.kemu_method_exit(agent, path, serial)
    if path:
        lib.kemu_end_path(agent, path)
        ended += 1 if name != "local" else 0

result["headers"] = headers(root)
lib.kemu_set_response_tags(agent, root, None, None)
result["addLink"] = lib.kemu_add_link(agent, root, lib.kemu_duplicate_link(agent, link), 1, False)

# W3C round trip: a path from a traceparent, then an outgoing W3C link from it.
w3c = lib.kemu_start_path_with_tags(agent, None, TP, TS, 1)
serial = lib.kemu_method_enter(agent, w3c, 44, 0)
result["w3c"] = {"path": w3c != 0, "trace": trace_data(w3c),
                 "out": triple(lambda o: lib.kemu_create_add_serialize_link(agent, w3c, 1, True,
                                                                            2, b"", b"", o))}
lib.kemu_method_exit(agent, w3c, serial)
lib.kemu_end_path(agent, w3c)
ended += 1

result["methodIds"] = [[lib.kemu_register_method(agent, *[None if t is None else t.encode()
                                                          for t in case[:3]], case[3])
                        for _ in range(2)] for case in json.loads(sys.argv[4])]
result["xzqc"] = [lib.kemu_deserialize_server_id_from_xzqc(agent, text.encode()) for text in
                  ('sn="srv_42"', 'sn=srv_42', 'sn="app_42"', 'x="a,b", sn="srv_9_x" ')]
count = ctypes.c_size_t(0)
array, handed = owned(lambda o: lib.kemu_get_enrichment_metadata(agent, ctypes.byref(count), o))
result["enrichment"] = [harness.texts_of(array, count.value), count.value, handed]

lib.kemu_method_exit(agent, root, outer)
lib.kemu_end_path(agent, root)
ended += 1
result["ended"] = ended
result["released"] = owners.release()
result["shutdown"] = lib.kemu_shutdown_agent(agent)
print(json.dumps(result), flush=True)
os._exit(0)
"""

# argv: harness folder, traceparent, tracestate. No server answers: the agent never opens a path,
# and every call below works on path 0 or is refused for its arguments.
REJECTED = COMMON + r"""
tag = (ctypes.c_uint8 * 8)(*range(8))
slot = owners.slot()
slot.value = 0x5a5a
result["calls"] = {
    "blobNullTag": lib.kemu_start_path_with_blob_tags(agent, None, 8, TP, TS, 1),
    "blobNegative": lib.kemu_start_path_with_blob_tags(agent, tag, -1, TP, TS, 1),
    "blobTooLarge": lib.kemu_start_path_with_blob_tags(agent, tag, 16385, TP, TS, 1),
    "byteNegative": lib.kemu_start_path_with_byte_tag(agent, tag, -8, 1),
    "byteTooLarge": lib.kemu_start_path_with_byte_tag(agent, tag, 1 << 20, 1),
    "byteNullPositive": lib.kemu_start_path_with_byte_tag(agent, None, 5, 1),
    "serializeMode": not lib.kemu_create_add_serialize_link(agent, 0, 1, True, 7, TP, TS,
                                                            ctypes.byref(slot)),
    "slotAfterBadMode": slot.value,
    "toBlobMode": to_blob(0, -1),
    "serializeSensor": not lib.kemu_create_add_serialize_link(agent, 0, 4, True, 1, TP, TS,
                                                              ctypes.byref(slot)),
    "serverIdSensor": lib.kemu_start_path_with_server_id(agent, 0, 4, 5),
    "enterPath0": lib.kemu_method_enter(agent, 0, 42, 0),
    "exitPath0": lib.kemu_method_exit(agent, 0, 1),
    "traceDataPath0": trace_data(0),
    "traceDataNullIgnored": lib.kemu_get_trace_data(agent, 0, None, 0, None, 0, None),
    "headersPath0": headers(0),
    "tagsLink0": triple(lambda o: lib.kemu_get_tracing_tags(agent, 0, True, o)),
    "autosensorNoFrames": lib.kemu_add_autosensor_sample(agent, 0, 0, None, 1),
    "xzqcNull": lib.kemu_deserialize_server_id_from_xzqc(agent, None),
}
result["released"] = owners.release()
lib.kemu_halt_agent(agent)
print(json.dumps(result), flush=True)
os._exit(0)
"""


AUTOSENSOR_FIELD, AUTOSENSOR_EVENT_FIELD, CREATION_TIME_FIELD = 25, 1, 7


def autosensor_events(server):
    """The fields of every autosensor event on every node the server received."""
    return [harness.protobuf_fields(event)
            for record in harness.node_records(server, AUTOSENSOR_FIELD, local_paths=True)
            for n, event in record if n == AUTOSENSOR_EVENT_FIELD]


def method_id(class_name, method_name, file_name, flags):
    """The id by its rule: the first 8 bytes of the MD5 of the three texts (no separators) and
    the flags as 4 big-endian bytes, read big-endian."""
    data = b"".join((t or "").encode() for t in (class_name, method_name, file_name))
    digest = hashlib.md5(data + struct.pack(">i", flags)).digest()
    return int.from_bytes(digest[:8], "big")


class TracingExportsTest(harness.AgentScriptTest):
    traced = None
    autosensor = None
    rejected = None

    def run_script(self, script, server, scratch, *args):
        url = server.url("/communication") if server else "http://127.0.0.1:9/communication"
        env = harness.agent_environment(scratch, url, ZQ_PYTHON_FORKABLE="false", TMPDIR=scratch)
        run = harness.run_agent_script(script, env, os.path.dirname(harness.__file__),
                                       TRACEPARENT, TRACESTATE, *args, timeout=240)
        return harness.script_result(run), harness.log_text(scratch)

    def traced_run(self):
        if TracingExportsTest.traced is None:
            scratch, server = self.start_server()
            enrichment = os.path.join(scratch, "varconfig", "vostrelan", "enrichment")
            os.makedirs(enrichment)
            with open(os.path.join(enrichment, "zq_metadata.properties"), "w") as f:
                f.write("team=first\nzone=eu\nteam=second\n")
            import json
            try:
                result, log = self.run_script(TRACED, server, scratch, json.dumps(METHODS))
            except AssertionError as failure:
                TracingExportsTest.traced = failure
                raise
            server.wait_for(lambda: len(harness.finished_paths(server)) >= result["ended"])
            paths = harness.finished_paths(server)
            TracingExportsTest.autosensor = autosensor_events(server)
            server.stop()
            TracingExportsTest.traced = (result, log, paths)
        if isinstance(TracingExportsTest.traced, AssertionError):
            raise TracingExportsTest.traced
        return TracingExportsTest.traced

    def rejected_run(self):
        if TracingExportsTest.rejected is None:
            import tempfile
            scratch = tempfile.mkdtemp(dir=self.top)
            TracingExportsTest.rejected = self.run_script(REJECTED, None, scratch)
        return TracingExportsTest.rejected

    def test_methods_enter_and_exit_with_serial_numbers(self):
        result, log, _ = self.traced_run()
        self.assertTrue(result["initialized"])
        methods = result["methods"]
        outer, inner = methods["serials"]
        self.assertGreater(outer, 0)
        self.assertGreater(inner, 0)
        self.assertNotEqual(outer, inner)
        # The exception exit ended the node: a normal exit finds nothing to end.
        self.assertFalse(methods["exitAfterException"])
        self.assertFalse(methods["ignored"])
        self.assertTrue(methods["reportError"])
        self.assertTrue(result["autosensor"])
        self.assertNotRegex(log, r"Exception (of unknown type )?in kemu_")

    def test_an_autosensor_sample_arrives_with_its_creation_time(self):
        result, _, _ = self.traced_run()
        self.assertTrue(result["autosensor"])
        events = TracingExportsTest.autosensor
        self.assertEqual(len(events), 1, events)
        created = harness.first_field(events[0], CREATION_TIME_FIELD)
        self.assertIsNotNone(created, "the sample's time since the path's start")
        # Microseconds since the path started, within the script's run.
        self.assertLess(created, 240 * 1000 * 1000)

    def test_paths_continue_the_trace_from_every_kind_of_incoming_tag(self):
        result, _, _ = self.traced_run()
        ok, root_trace, root_span, ignored = result["rootTrace"]
        self.assertTrue(ok)
        self.assertRegex(root_trace, r"^[0-9a-f]{32}$")
        self.assertRegex(root_span, r"^[0-9a-f]{16}$")
        self.assertFalse(ignored)
        for name, seen in result["continued"].items():
            with self.subTest(start=name):
                self.assertTrue(seen["path"])
                self.assertGreater(seen["serial"], 0)
                self.assertTrue(seen["trace"][0])
                self.assertEqual(seen["trace"][1], root_trace)
                self.assertNotEqual(seen["trace"][2], root_span)

    def test_a_w3c_trace_context_goes_round_and_the_server_receives_the_paths(self):
        result, _, paths = self.traced_run()
        w3c = result["w3c"]
        self.assertTrue(w3c["path"])
        trace_id = TRACEPARENT.split("-")[1]
        self.assertEqual(w3c["trace"][1], trace_id)
        (vendor, parent, state), handed = w3c["out"]
        self.assertTrue(handed)
        self.assertEqual(vendor, "")
        self.assertEqual(parent.split("-")[1], trace_id)
        self.assertRegex(parent, r"^00-[0-9a-f]{32}-[0-9a-f]{16}-0[01]$")
        self.assertIn(TRACESTATE, state)
        self.assertTrue(result["shutdown"])
        self.assertGreaterEqual(len(paths), result["ended"])

    def test_tag_triples_keep_their_order_in_every_mode(self):
        result, _, _ = self.traced_run()
        (vendor, parent, state), handed = result["linkTags"]
        self.assertTrue(handed)
        self.assertNotEqual(vendor, "")
        # The texts into a caller's buffer are the same texts, sized with their NUL.
        for (size, copied, text), expected in zip(result["linkTexts"], (vendor, parent, state)):
            self.assertEqual(text, expected)
            self.assertEqual(size, len(expected.encode()) + 1)
            self.assertEqual(copied, size)
        self.assertEqual(result["noLinkTags"], [["", "", ""], True])

        merged, handed = result["merged"]
        self.assertTrue(handed)
        self.assertEqual(len(merged), 3)
        self.assertEqual(merged[1].split("-")[1], TRACEPARENT.split("-")[1])

        serialize = result["serialize"]
        for mode in ("0", "1", "2"):
            self.assertTrue(serialize[mode][1])
        self.assertNotEqual(serialize["0"][0][0], "")
        self.assertEqual(serialize["0"][0][1:], ["", ""])
        self.assertNotEqual(serialize["1"][0][0], "")
        self.assertRegex(serialize["1"][0][1], r"^00-[0-9a-f]{32}-[0-9a-f]{16}-0[01]$")
        self.assertEqual(serialize["2"][0][0], "")
        self.assertRegex(serialize["2"][0][1], r"^00-[0-9a-f]{32}-[0-9a-f]{16}-0[01]$")

    def test_binary_tags_follow_their_buffer_rules(self):
        result, _, _ = self.traced_run()
        byte_tag = result["byteTag"]
        self.assertGreater(byte_tag["size"], 0)
        # One byte short: the size, nothing copied.
        self.assertEqual(byte_tag["short"], [byte_tag["size"], 0xee])
        self.assertEqual(byte_tag["full"], byte_tag["size"])

        blob = result["toBlob"]["1"]
        self.assertTrue(blob["ok"])
        self.assertGreater(blob["size"], 0)
        self.assertEqual(len(bytes.fromhex(blob["blob"])), blob["size"])
        for name in ("traceparent", "tracestate"):
            length, text = blob[name]
            self.assertEqual(length, len(text.encode()))
        w3c_only = result["toBlob"]["2"]
        self.assertTrue(w3c_only["ok"])
        self.assertEqual((w3c_only["size"], w3c_only["blob"]), (0, None))
        self.assertRegex(w3c_only["traceparent"][1], r"^00-[0-9a-f]{32}-[0-9a-f]{16}-0[01]$")

    def test_trace_data_response_headers_xzqc_and_enrichment(self):
        result, _, _ = self.traced_run()
        # No buffers wanted: nothing written, the ignored flag still set.
        self.assertEqual(result["traceDataNoBuffers"], [True, "#", "#", False])
        self.assertEqual(result["traceDataSpanShort"], [False, "#", "#", True])
        # Response tagging is off by default: no headers, neither out-argument written.
        self.assertEqual(result["headers"], [None, 99, False])
        self.assertEqual(result["xzqc"], [42, 0, 0, 9])
        texts, count, handed = result["enrichment"]
        self.assertTrue(handed)
        self.assertEqual(count % 2, 0)
        pairs = dict(zip(texts[0::2], texts[1::2]))
        self.assertEqual(len(pairs), count // 2)
        self.assertEqual(texts[0::2], sorted(texts[0::2]))
        self.assertEqual((pairs["team"], pairs["zone"]), ("second", "eu"))

    def test_method_ids_follow_the_md5_rule_once_per_id(self):
        result, _, _ = self.traced_run()
        for case, (first, second) in zip(METHODS, result["methodIds"]):
            with self.subTest(method=case):
                self.assertEqual(first, method_id(*case))
                self.assertEqual(second, first)
        # Concatenated without separators: "ab"+""+"c" and "a"+"bc"+"" are one method.
        self.assertEqual(result["methodIds"][1][0], result["methodIds"][2][0])
        self.assertNotEqual(result["methodIds"][2][0], result["methodIds"][3][0])

    def test_every_owner_is_released(self):
        result, _, _ = self.traced_run()
        # Seven tag triples (two of links, the merged one, four serialised links), two binary
        # tag results, the enrichment metadata.
        self.assertEqual(result["released"], 10)

    def test_bad_arguments_are_refused_with_one_line_each_without_a_server(self):
        result, log = self.rejected_run()
        calls = result["calls"]
        for name in ("blobNullTag", "blobNegative", "blobTooLarge", "byteNegative",
                     "byteTooLarge", "byteNullPositive", "enterPath0", "xzqcNull"):
            self.assertEqual(calls[name], 0, name)
        self.assertTrue(calls["serializeMode"])
        self.assertTrue(calls["serializeSensor"])
        self.assertEqual(calls["serverIdSensor"], 0)
        self.assertEqual(calls["slotAfterBadMode"], 0x5a5a)
        self.assertFalse(calls["toBlobMode"]["ok"])
        self.assertEqual(calls["toBlobMode"]["size"], -5)
        self.assertFalse(calls["exitPath0"])
        self.assertFalse(calls["traceDataPath0"][0])
        self.assertFalse(calls["traceDataNullIgnored"])
        self.assertEqual(calls["headersPath0"], [None, 99, False])
        self.assertEqual(calls["tagsLink0"], [["", "", ""], True])
        self.assertFalse(calls["autosensorNoFrames"])
        self.assertEqual(result["released"], 1)
        for export, text in (("kemu_start_path_with_blob_tags", "zqTag != nullptr"),
                             ("kemu_get_trace_data", "ignored != nullptr"),
                             ("kemu_add_autosensor_sample", "frameCount > 0"),
                             ("kemu_deserialize_server_id_from_xzqc", "header != nullptr")):
            self.assertEqual(len(re.findall(r"Exception in %s: .*%s" % (export, re.escape(text)),
                                            log)), 1, export)
        # Sizes, modes and sensor ids no caller can mean: one warning each.
        for text in ("unknown tagging mode 7", "unknown tagging mode -1", "unknown sensor id 4"):
            self.assertIn(text, log)
        self.assertNotIn("Exception of unknown type", log)


if __name__ == "__main__":
    unittest.main()
