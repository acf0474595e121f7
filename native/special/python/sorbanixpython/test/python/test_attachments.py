"""Attachments driven from the interpreter through ctypes, as the sensors drive them: a web request
traced end to end (handle first, then the enter fill, then the exit fill) with an outgoing request,
a remote call and an exception on its nodes, read back from what the test monitoring server
received (TRACED); and the contract of the exports on path 0 with no server at all (CONTRACT).
Each script runs once per class in a fresh interpreter; the cases read what it printed."""
import gc
import os
import unittest

import harness

WEB_REQUEST_TYPE = 22
CLIENT_WEB_REQUEST_TYPE = 24
REMOTE_CALL_CLIENT_TYPE = 92
NEXT_NODE = 1

# Node message fields and web-request record fields of the sub-path message.
WEB_REQUEST_FIELD, CLIENT_WEB_REQUEST_FIELD = 14, 22
URI, QUERY, METHOD, CLIENT_IP, HOST = 3, 4, 2, 1, 11
REQUEST_HEADERS, REQUEST_ATTRIBUTES, RESPONSE_STATUS, RESPONSE_HEADERS = 8, 9, 15, 18

SECRETS = ("s3cret", "hunter2", "Bearer-abc", "pa55word")

COMMON = r"""
import ctypes, json, os, sys, sysconfig, time
sys.path.insert(0, sys.argv[1])
import harness
lib = harness.load()
callback = harness.declare_agent_exports(lib)
harness.declare_state_exports(lib)
harness.declare_tracing_exports(lib)
harness.declare_attachment_exports(lib)
on_config = callback(lambda text: None)
agent = lib.kemu_create_agent(b"", sysconfig.get_config_var("SOABI").encode(), on_config,
                              callback())
result = {"initialized": lib.kemu_initialize_agent(agent, b"CPython", b"3")}
"""

# argv: harness folder.
TRACED = COMMON + r"""
deadline = time.monotonic() + 30
while not harness.trace_request(lib, agent) and time.monotonic() < deadline:
    time.sleep(0.05)

path = lib.kemu_start_path(agent, 0, 1)
handle = lib.kemu_get_attachment_handle(agent, path, 0, 22, 1, 0)
# A location other than the next node, the current node and a serial number gives none.
result["location4"] = lib.kemu_get_attachment_handle(agent, path, 0, 22, 4, 0)
headers = harness.KeyValues([("Accept", ["text/html", "application/json"]), None,
                             ("Authorization", ["Bearer-abc"]), (None, ["lost"]),
                             ("X-Empty", []), ("Content-Length", ["12"])])
attributes = harness.KeyValues([("route", ["/cart/<step>"])])
forwarded = harness.c_texts(["203.0.113.1", "203.0.113.2"])
lib.kemu_fill_web_request_attachment_enter(
    agent, path, handle, b"192.0.2.7", b"POST",
    b"http://alice:s3cret@shop.example:8081/cart/checkout?item=42&coupon=SAVE", b"", b"tag-1",
    b"", b"shop-app", b"server-1", b"/", forwarded, 2, b"198.51.100.9", headers.array,
    headers.count, attributes.array, attributes.count)
outer = lib.kemu_method_enter(agent, path, 42, 0)

# An outgoing request on a node of its own: its URL carries credentials.
client = lib.kemu_get_attachment_handle(agent, path, 0, 24, 1, 0)
client_headers = harness.KeyValues([("Authorization", ["Basic pa55word"])])
lib.kemu_fill_client_web_request_attachment(
    agent, path, client, b"https://bob:pa55word@api.example/v1/items?page=2#top", b"GET", 200,
    client_headers.array, client_headers.count, None, 0)
inner = lib.kemu_method_enter(agent, path, 43, 0)
lib.kemu_method_exit(agent, path, inner)

# A remote call whose endpoint names a user and password; the endpoint keeps neither.
remote = lib.kemu_get_attachment_handle(agent, path, 0, 92, 1, 0)
lib.kemu_fill_remote_call_client_attachment(
    agent, path, remote, b"GetUser", b"users.Users", None, 4,
    b"scheme://carol:hunter2@rpc.internal:7000/x", 7, b"grpc")
inner = lib.kemu_method_enter(agent, path, 44, 0)
lib.kemu_method_exit(agent, path, inner)

# Fast access: the pinned attachment is written with the path -3.
fast = lib.kemu_get_attachment_handle(agent, path, 0, 22, 2, 0)
direct = lib.kemu_begin_attachment_fast_access(agent, path, fast)
result["fast"] = {"handle": fast == handle, "direct": direct not in (0, -2, -3),
                  "set": lib.kemu_set_attachment_field_string(agent, (1 << 64) - 3, direct, 27,
                                                              b"/shop", -1, False),
                  "end": lib.kemu_end_attachment_fast_access(agent, direct)}

throwables = harness.c_texts(["ValueError", "KeyError"])
messages = harness.c_texts(["bad value", None])
ids = (ctypes.c_int64 * 2)(11, -1)
trace = b"frame\x00one"
lib.kemu_fill_exception_attachment(agent, path, outer, 2, throwables, messages, ids, trace,
                                   len(trace))

response = harness.KeyValues([("Content-Type", ["text/plain"]), ("Set-Cookie", ["id=pa55word"])])
parameters = harness.KeyValues([("item", ["42"])])
lib.kemu_fill_web_request_attachment_exit(agent, path, handle, 201, response.array,
                                          response.count, parameters.array, parameters.count)
lib.kemu_method_exit(agent, path, outer)
lib.kemu_end_path(agent, path)
result["handles"] = [handle, client, remote]
result["shutdown"] = lib.kemu_shutdown_agent(agent)
print(json.dumps(result), flush=True)
os._exit(0)
"""

# argv: harness folder. No server answers: the agent never opens a path, and every call works on
# path 0 or the harmless handle -2, or is refused for its arguments.
CONTRACT = COMMON + r"""
tag = b"\xff\xfe not utf-8 \xc3"
kv = harness.KeyValues([(None, ["x"]), ("k", [tag]), None])
calls = {}
calls["handleLocation4"] = lib.kemu_get_attachment_handle(agent, 0, 0, 22, 4, 0)
calls["handlePath0"] = lib.kemu_get_attachment_handle(agent, 0, 0, 22, 1, 0)
calls["beginPath0"] = lib.kemu_begin_attachment_fast_access(agent, 0, 5)
calls["beginMinus3"] = lib.kemu_begin_attachment_fast_access(agent, 0, -3)
calls["end0"] = lib.kemu_end_attachment_fast_access(agent, 0)
calls["endMinus3"] = lib.kemu_end_attachment_fast_access(agent, -3)
calls["endMinus2"] = lib.kemu_end_attachment_fast_access(agent, -2)
calls["intPath0"] = lib.kemu_set_attachment_field_int(agent, 0, 5, 14, 200)
calls["boolPath0"] = lib.kemu_set_attachment_field_boolean(agent, 0, 5, 6, True)
calls["limitZero"] = lib.kemu_set_attachment_field_string(agent, 0, 5, 0, b"x", 0, False)
calls["limitMinus1"] = lib.kemu_set_attachment_field_string(agent, 0, 5, 0, b"y", -1, False)
# A sensor that passes a bad limit code passes it on every call.
for _ in range(5000):
    lib.kemu_set_attachment_field_string(agent, 0, 5, 0, b"x", 0, False)
lib.kemu_set_attachment_field_string(agent, 0, 5, 0, b"z", -7, False)
calls["bytesNull"] = lib.kemu_set_attachment_field_bytes(agent, 0, 5, 0, None, 4)
calls["sqlPath0"] = lib.kemu_set_attachment_field_sql_string(agent, 0, 5, 0, b"SELECT 1", 1, -1,
                                                             True)
calls["azure"] = lib.kemu_create_and_fill_azure_faas_invocation_attachment(agent, 0, 1, None)
# The harmless handle and garbage arrays: nothing written, nothing read past the caller's data.
for h in (-2, 0):
    lib.kemu_set_webrequest_attachment_field_key_values_array(agent, 0, h, 8, kv.array,
                                                              kv.count)
    lib.kemu_set_webrequest_attachment_field_key_values_array(agent, 0, h, 8, None, 1 << 40)
    lib.kemu_fill_web_request_attachment_enter(agent, 0, h, tag, None, tag, None, None, None,
                                               None, None, None, None, 1 << 40, None, None, 7,
                                               None, 7)
    lib.kemu_fill_web_request_attachment_exit(agent, 0, h, 200, None, 3, kv.array, kv.count)
    lib.kemu_fill_client_web_request_attachment(agent, 0, h, tag, None, 200, None, 9, None, 9)
    lib.kemu_fill_remote_call_client_attachment(agent, 0, h, None, None, None, 1, None, 0, None)
    lib.kemu_fill_aws_lambda_client_attachment_enter(agent, 0, h, None, None)
    lib.kemu_fill_aws_lambda_client_attachment_exit(agent, 0, h, None, None)
    lib.kemu_fill_faas_invocation_attachment(agent, 0, h, None, None, None, None)
    calls["setMinus2" if h == -2 else "set0"] = lib.kemu_set_attachment_field_double(agent, 0, h,
                                                                                     3, 1.5)
lib.kemu_fill_exception_attachment(agent, 0, 1, 1 << 40, None, None, None, None, 0)
lib.kemu_fill_exception_attachment(agent, 0, 1, 0, None, None, None, None, 0)
result["calls"] = calls
lib.kemu_halt_agent(agent)
result["afterHalt"] = [
    lib.kemu_create_and_fill_azure_faas_invocation_attachment(agent, 0, 1, b"function"),
    lib.kemu_set_attachment_field_int(agent, 0, -2, 14, 1),
    lib.kemu_set_attachment_field_string_unavailable(agent, 0, -2, 0)]
print(json.dumps(result), flush=True)
os._exit(0)
"""


# Every text the traced script hands over: texts of 8 bytes and more leave the process by their
# hash alone (the string cache), and are recognised by it.
KNOWN = ("/cart/checkout", "item=42&coupon=SAVE", "shop.example:8081", "text/html",
         "application/json", "Content-Length", "Authorization", "/cart/<step>", "Content-Type",
         "text/plain", "/shop", "POST", "Accept", "route", "12", "<masked-value-qv>",
         "<masked>", "server-1", "shop-app", "192.0.2.7")


def text_of(raw):
    return harness.string_text(raw, KNOWN)


def key_values_of(fields, number):
    """[(key, [values])] of the repeated key/values records of a field."""
    found = []
    for n, raw in fields:
        if n == number:
            record = harness.protobuf_fields(raw)
            key = text_of(harness.first_field(record, 1))
            found.append((key, [text_of(v) for m, v in record if m == 2]))
    return found


def web_request_records(server):
    return harness.node_records(server, WEB_REQUEST_FIELD)


class AttachmentExportsTest(harness.AgentScriptTest):
    traced = None
    clients = None
    contract = None

    def run_script(self, script, server, scratch):
        url = server.url("/communication") if server else "http://127.0.0.1:9/communication"
        env = harness.agent_environment(scratch, url, ZQ_PYTHON_FORKABLE="false", TMPDIR=scratch)
        run = harness.run_agent_script(script, env, os.path.dirname(harness.__file__),
                                       timeout=240)
        return harness.script_result(run), harness.log_text(scratch)

    def traced_run(self):
        if AttachmentExportsTest.traced is None:
            scratch, server = self.start_server()
            try:
                result, log = self.run_script(TRACED, server, scratch)
            except AssertionError as failure:
                AttachmentExportsTest.traced = failure
                raise
            server.wait_for(lambda: web_request_records(server) and harness.finished_paths(server))
            contents = [c for _, c in server.messages(harness.CONTENT_SUB_PATH)]
            records = web_request_records(server)
            AttachmentExportsTest.clients = harness.node_records(server,
                                                                  CLIENT_WEB_REQUEST_FIELD)
            server.stop()
            AttachmentExportsTest.traced = (result, log, records, contents)
        if isinstance(AttachmentExportsTest.traced, AssertionError):
            raise AttachmentExportsTest.traced
        return AttachmentExportsTest.traced

    def contract_run(self):
        if AttachmentExportsTest.contract is None:
            import tempfile
            scratch = tempfile.mkdtemp(dir=self.top)
            AttachmentExportsTest.contract = self.run_script(CONTRACT, None, scratch)
        return AttachmentExportsTest.contract

    def merged_web_request(self, records):
        """The web request's fields over all the messages that carried a part of it."""
        merged = []
        for record in records:
            merged.extend(record)
        return merged

    def test_a_web_request_arrives_with_uri_query_headers_and_status(self):
        result, log, records, _ = self.traced_run()
        self.assertTrue(result["initialized"])
        self.assertTrue(all(h not in (0, -2) for h in result["handles"]), result["handles"])
        self.assertEqual(result["location4"], 0)
        self.assertTrue(records, "no web request reached the server")
        fields = self.merged_web_request(records)
        texts = {n: text_of(v) for n, v in fields
                 if n in (URI, QUERY, METHOD, CLIENT_IP, HOST)}
        self.assertEqual(texts[URI], "/cart/checkout")
        # The query came from the URI: its values are kept unless query masking is configured.
        self.assertEqual(texts[QUERY], "item=42&coupon=SAVE")
        self.assertEqual(texts[METHOD], "POST")
        # The requested host name came from the URI's authority, without its user information.
        self.assertEqual(texts[HOST], "shop.example:8081")
        self.assertEqual(harness.first_field(fields, RESPONSE_STATUS), 201)
        headers = dict(key_values_of(fields, REQUEST_HEADERS))
        self.assertEqual(headers["Accept"], ["text/html", "application/json"])
        self.assertEqual(headers["Content-Length"], ["12"])
        # A credential header leaves the process as a placeholder only; an entry without a key
        # or without values is not sent.
        self.assertEqual(headers["Authorization"], ["<masked-value-qv>"])
        self.assertNotIn(None, headers)
        self.assertNotIn("X-Empty", headers)
        self.assertEqual(dict(key_values_of(fields, REQUEST_ATTRIBUTES)).get("route"),
                         ["/cart/<step>"])
        response = dict(key_values_of(fields, RESPONSE_HEADERS))
        self.assertEqual(response["Content-Type"], ["text/plain"])
        self.assertNotRegex(log, r"Exception (of unknown type )?in kemu_")

    def test_no_credential_reaches_the_server(self):
        result, _, _, contents = self.traced_run()
        self.assertTrue(result["shutdown"])
        everything = b"".join(contents)
        self.assertIn(b"api.example", everything)
        self.assertIn(b"rpc.internal", everything)
        for secret in SECRETS:
            self.assertNotIn(secret.encode(), everything, secret)

    def test_an_outgoing_request_keeps_its_url_without_credentials_query_or_fragment(self):
        self.traced_run()
        clients = AttachmentExportsTest.clients
        self.assertTrue(clients, "no outgoing request reached the server")
        fields = self.merged_web_request(clients)
        known = ("https://api.example/v1/items", "page=2", "GET")
        self.assertEqual(harness.string_text(harness.first_field(fields, 1), known),
                         "https://api.example/v1/items")
        self.assertEqual(harness.string_text(harness.first_field(fields, 2), known), "page=2")
        self.assertEqual(harness.first_field(fields, 4), 200)

    def test_fast_access_pins_the_attachment_until_it_is_released(self):
        result, _, records, _ = self.traced_run()
        fast = result["fast"]
        self.assertTrue(fast["handle"])
        self.assertTrue(fast["direct"])
        self.assertTrue(fast["set"])
        self.assertTrue(fast["end"])
        contexts = [text_of(v) for n, v in self.merged_web_request(records) if n == 27]
        self.assertIn("/shop", contexts)

    def test_the_contract_holds_on_path_0_without_a_server(self):
        result, log = self.contract_run()
        calls = result["calls"]
        for name in ("handleLocation4", "handlePath0", "beginPath0", "beginMinus3", "azure"):
            self.assertEqual(calls[name], 0, name)
        for name in ("end0", "endMinus3", "intPath0", "boolPath0", "limitZero", "limitMinus1",
                     "bytesNull", "sqlPath0", "set0"):
            self.assertFalse(calls[name], name)
        self.assertTrue(calls["endMinus2"])
        self.assertEqual(result["afterHalt"], [0, False, False])
        # Limit code 0 warns once however often it comes (within the minute the run takes),
        # another bad code once of its own; -1 is the standard limit and says nothing.
        self.assertEqual(log.count("Attempt to use invalid non-positive limit 0, using default"),
                         1)
        self.assertEqual(log.count("Attempt to use invalid non-positive limit -7, using default"),
                         1)
        self.assertNotIn("non-positive limit -1", log)
        # The exception arrays without data: one refusal, logged under the export's name.
        self.assertEqual(log.count("Exception in kemu_fill_exception_attachment: "), 1)
        self.assertIn("throwables != nullptr", log)
        self.assertNotIn("Exception of unknown type", log)
        for export in ("kemu_fill_web_request_attachment_enter",
                       "kemu_set_webrequest_attachment_field_key_values_array",
                       "kemu_fill_client_web_request_attachment"):
            self.assertNotIn("Exception in %s" % export, log)


if __name__ == "__main__":
    unittest.main()


class KeyValuesTest(unittest.TestCase):
    """The key/values arrays the attachment exports read, as the driver builds one per request's
    headers: what a reader of the C array finds, and no garbage left behind for the collector
    (a reference cycle per array would make the collector run every few requests)."""

    def test_rows_read_back_and_leave_nothing_for_the_collector(self):
        entries = [("Accept", ["text/html", "application/json"]), None, (None, ["x"]),
                   ("k", []), ("Host", ["\u00e9"])]
        gc.collect()
        gc.disable()
        try:
            built = harness.KeyValues(entries)
            rows = [None if not built.array[i] else
                    [built.array[i][j] for j in range(len(entries[i][1]) + 2)]
                    for i in range(built.count)]
            del built
            garbage = gc.collect()
        finally:
            gc.enable()
        self.assertEqual(rows, [[b"Accept", b"text/html", b"application/json", None], None,
                                [None, b"x", None], [b"k", None],
                                [b"Host", "\u00e9".encode(), None]])
        self.assertEqual(garbage, 0)

    def test_reused_buffer_reads_back_and_hands_over_what_does_not_fit(self):
        # The driver refills one buffer per request: what an export reads is this fill's rows
        # alone, whatever the fill before left behind.
        buffer = harness.KeyValuesBuffer(words=8, size=64)
        buffer.fill([("Accept", "text/html", "application/json"), (None, "x"), ("k",)])
        cases = [
            ("rows", buffer.fill, [("Host", "\u00e9"), ("k", None)],
             [[b"Host", "\u00e9".encode(), None], [b"k", None, None]]),
            ("pairs", buffer.fill_pairs, [("Host", "a"), ("X-Id", b"17")],
             [[b"Host", b"a", None], [b"X-Id", b"17", None]]),
        ]
        for name, fill, rows, expected in cases:
            with self.subTest(name):
                count = fill(rows)
                self.assertEqual(count, len(expected))
                self.assertEqual([[buffer.array[i][j] for j in range(3)] for i in range(count)],
                                 expected)
        self.assertEqual(buffer.fill_pairs([]), 0)
        # Pairs point at the texts they were given, without copying them: a text longer than
        # the byte buffer fits, and the buffer keeps it alive until the next fill.
        self.assertEqual(buffer.fill_pairs([("k", "v" * 64), ("x", b"y")]), 2)
        gc.collect()
        self.assertEqual([[buffer.array[i][j] for j in range(3)] for i in range(2)],
                         [[b"k", b"v" * 64, None], [b"x", b"y", None]])
        # Rows of any length after pairs, and pairs after them, each read back as filled.
        self.assertEqual(buffer.fill([("a", "b", "c")]), 1)
        self.assertEqual([buffer.array[0][j] for j in range(4)], [b"a", b"b", b"c", None])
        self.assertEqual(buffer.fill_pairs([("Host", "h")]), 1)
        self.assertEqual([buffer.array[0][j] for j in range(3)], [b"Host", b"h", None])
        # Too many rows: nothing written, and key_values builds its own.
        pairs = [("k%d" % i, "v") for i in range(3)]
        self.assertIsNone(buffer.fill_pairs(pairs))
        array, count, kept = harness.key_values(buffer, pairs)
        self.assertIsNotNone(kept)
        self.assertEqual([array[i][1] for i in range(count)], [b"v"] * 3)
        # What is neither text nor bytes is refused, never taken for an address.
        with self.assertRaises(TypeError):
            buffer.fill_pairs([("k", 5)])

