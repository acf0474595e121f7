"""The web driver's own bookkeeping, with a stand-in for the library that records the calls."""
import ctypes
import gc
import os
import threading
import unittest

import agentdriver
import harness


class RecordingLibrary:
    """The exports the driver's thread registration calls, recorded."""

    def __init__(self):
        self.calls = []
        self.lock = threading.Lock()

    def _record(self, *call):
        with self.lock:
            self.calls.append(call)

    def kemu_register_thread_for_monitoring(self, handle, tid, kind, clock, name):
        self._record("register", tid)

    def kemu_unregister_thread_from_monitoring(self, handle, tid):
        self._record("unregister", tid)

    def kemu_track_thread_active_path(self, handle, tid, path):
        self._record("track", tid, path)
        return 1


def driver_agent(library):
    """A driver agent around the stand-in, without a library agent behind it."""
    agent = agentdriver.Agent.__new__(agentdriver.Agent)
    agent.lib = library
    agent.handle = 1
    agent.pid = os.getpid()
    agent._local = agentdriver._ThreadState()
    agent._registered_threads = set()
    agent.calls = library
    agent.handle_arg = 1
    return agent


class ThreadRegistrationTest(unittest.TestCase):
    def test_a_thread_is_registered_once_and_unregistered_when_it_ends(self):
        library = RecordingLibrary()
        agent = driver_agent(library)
        tids = []

        def serve():
            # Two requests on one thread: one registration.
            agent.track_thread(7)
            agent.track_thread(0)
            agent.track_thread(8)
            agent.track_thread(0)
            tids.append(threading.get_native_id())

        for _ in range(5):
            thread = threading.Thread(target=serve)
            thread.start()
            thread.join()
        gc.collect()
        for tid in tids:
            mine = [call[0] for call in library.calls if call[1] == tid and call[0] != "track"]
            # A later thread may reuse an ended thread's id: each use is registered anew.
            self.assertEqual(mine, ["register", "unregister"] * (len(mine) // 2))
            self.assertTrue(mine)
        self.assertEqual(agent._registered_threads, set())

    def test_threads_of_another_process_or_of_a_shut_down_agent_are_left_alone(self):
        for case in ("another process", "shut down"):
            with self.subTest(case):
                library = RecordingLibrary()
                agent = driver_agent(library)
                if case == "another process":
                    # As in a forked child that adopted the agent: the parent's threads' states
                    # go there without their registrations.
                    registration = agentdriver._Registration(agent, 4242)
                    registration.pid = os.getpid() + 1
                else:
                    registration = agentdriver._Registration(agent, 4242)
                    agent.handle = None
                del registration
                gc.collect()
                self.assertEqual(library.calls, [])


# Handles and ids above 32 bits: an argument passed narrower than the export takes it loses
# its high half on the way.
PATH, ATTACHMENT, METHOD, HANDLE = 0x1234_5678_9ABC, 0x7766_5544_3322, 0xFEDC_BA98_7654_3210, 0x5000_1000


def key_values_rows(array, count):
    """The rows of a key/values array as [key, value, ...] lists (None for a null row)."""
    rows = []
    for i in range(count):
        row = array[i]
        if not row:
            rows.append(None)
            continue
        texts = []
        while row[len(texts)] is not None:
            texts.append(row[len(texts)])
        rows.append(texts)
    return rows


class _Declared:
    """Stands in for the library where the harness declares signatures: any export name."""

    def __getattr__(self, name):
        export = type("Export", (), {})()
        setattr(self, name, export)
        return export


class CallbackExports:
    """The request path's exports as C callbacks with the declared signatures (harness), each
    recording what it was handed as the C side reads it: the driver reaches them by address, as
    it reaches the library's."""

    def __init__(self):
        self.calls = []
        self._kept = {}
        lib = _Declared()
        for declare in (harness.declare_agent_exports, harness.declare_state_exports,
                        harness.declare_tracing_exports, harness.declare_attachment_exports,
                        harness.declare_sampling_exports):
            declare(lib)
        for name, _ in agentdriver._REQUEST_EXPORTS:
            # Texts as addresses: the receivers of the trace ids are written through them.
            argtypes = [ctypes.c_void_p if kind is ctypes.c_char_p else kind
                        for kind in getattr(lib, name).argtypes]
            prototype = ctypes.CFUNCTYPE(getattr(lib, name).restype, *argtypes)
            self._kept[name] = prototype(self._recorder(name, argtypes,
                                                        getattr(lib, name).restype))

    def _recorder(self, name, argtypes, restype):
        key_values = ctypes.POINTER(ctypes.POINTER(ctypes.c_char_p))

        def record(*args):
            shown = []
            for index, (kind, value) in enumerate(zip(argtypes, args)):
                if kind is key_values:
                    shown.append(key_values_rows(value, args[index + 1]) if value else None)
                elif kind is ctypes.c_void_p and index > 0:
                    shown.append(None if value is None else ctypes.string_at(value))
                elif isinstance(value, ctypes._Pointer):
                    shown.append(bool(value))
                else:
                    shown.append(value)
            self.calls.append((name, shown))
            if name == "kemu_start_path_with_tags":
                return PATH
            if name == "kemu_get_attachment_handle":
                return ATTACHMENT
            if name == "kemu_method_enter":
                return len(self.calls)
            if name == "kemu_get_trace_data":
                ctypes.memmove(args[2], b"ab" * 16 + b"\0", 33)
                ctypes.memmove(args[4], b"cd" * 8 + b"\0", 17)
                return True
            return None if restype is None else 0
        return record

    def __getitem__(self, name):
        return ctypes.CFUNCTYPE(None)(ctypes.cast(self._kept[name], ctypes.c_void_p).value)


class RequestArgumentsTest(unittest.TestCase):
    """A traced request hands each export exactly these values (handles and ids at full width,
    texts and header rows as sent, sizes and counts), whatever the driver prepared beforehand."""

    def test_a_request_hands_the_exports_what_it_carries(self):
        exports = CallbackExports()
        library = RecordingLibrary()
        library.kemu_register_method = lambda *args: METHOD
        agent = driver_agent(library)
        agent.calls = agentdriver._RequestExports(exports)
        agent.handle, agent.handle_arg = HANDLE, ctypes.c_void_p(HANDLE)
        agent._methods, agent._method_args = {}, {}
        agent._methods_lock = threading.Lock()

        @agentdriver.traced
        def inner():
            return b"inner"

        def app(environ, start_response):
            start_response("201 Created", [("Content-Type", "text/plain"), ("X-Len", "5")])
            return [inner()]

        environ = {"REQUEST_METHOD": "POST", "PATH_INFO": "/orders", "QUERY_STRING": "a=1",
                   "SERVER_NAME": "front", "REMOTE_ADDR": "10.1.2.3", "HTTP_HOST": "shop:8001",
                   "HTTP_TRACEPARENT": "00-" + "1" * 32 + "-" + "2" * 16 + "-01",
                   "HTTP_X_REQUEST_ID": "17", "HTTP_USER_AGENT": "t\u00e9st", "wsgi.x": object()}
        answered = []
        saved = agentdriver._current
        agentdriver._current = agent
        try:
            for round in range(2):  # the second with what the first prepared
                exports.calls.clear()
                body = agentdriver.Middleware(app, "shop")(
                    environ, lambda status, headers, exc_info=None: answered.append(headers))
                self.assertEqual(body, [b"inner"])
        finally:
            agentdriver._current = saved
        tid = threading.get_native_id()
        self.assertEqual(answered[-1][-1], ("X-Trace-Id", "ab" * 16))
        request_headers = [[b"Host", b"shop:8001"],
                           [b"Traceparent", environ["HTTP_TRACEPARENT"].encode()],
                           [b"X-Request-Id", b"17"], [b"User-Agent", "t\u00e9st".encode()]]
        self.assertEqual(exports.calls, [
            ("kemu_start_path_with_tags", [HANDLE, None, environ["HTTP_TRACEPARENT"].encode(),
                                           None, 1]),
            ("kemu_get_attachment_handle", [HANDLE, PATH, 0, 22, 1, 0]),
            ("kemu_fill_web_request_attachment_enter",
             [HANDLE, PATH, ATTACHMENT, b"10.1.2.3", b"POST", b"http://shop:8001/orders", b"a=1",
              None, b"shop:8001", b"shop", b"front", b"/", False, 0, b"10.1.2.3",
              request_headers, 4, [[b"request.id", b"17"]], 1]),
            ("kemu_method_enter", [HANDLE, PATH, METHOD, 0]),
            ("kemu_track_thread_active_path", [HANDLE, tid, PATH]),
            ("kemu_get_trace_data", [HANDLE, PATH, b"ab" * 16, 33, b"cd" * 8, 17, True]),
            ("kemu_method_enter", [HANDLE, PATH, METHOD, 0]),
            ("kemu_method_exit", [HANDLE, PATH, 7]),
            ("kemu_track_thread_active_path", [HANDLE, tid, 0]),
            ("kemu_fill_web_request_attachment_exit",
             [HANDLE, PATH, ATTACHMENT, 201, [[b"Content-Type", b"text/plain"], [b"X-Len", b"5"]],
              2, None, 0]),
            ("kemu_method_exit", [HANDLE, PATH, 4]),
            ("kemu_end_path", [HANDLE, PATH]),
        ])


if __name__ == "__main__":
    unittest.main()
