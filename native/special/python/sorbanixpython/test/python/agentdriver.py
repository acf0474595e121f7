"""The smallest Python side of the agent: it drives the library exactly as the agent's package
does, with the standard library and ctypes only. A WSGI middleware opens a path per request
(continuing incoming tags), a decorator makes a node per call, and helpers trace outgoing HTTP
calls, SQL statements and exceptions; fork notifications, thread registration and the periodic
runtime metrics are wired as the package wires them. The library's exports are declared by the
harness module (one declaration of each signature for the tests and this driver).

Usage: app = agentdriver.Middleware(app); functions decorated with agentdriver.traced; then
agentdriver.start() in the process that serves. A forking server starts it in its master when
the agent is forkable (each worker goes on with it), else in each worker.
The library comes from ZQ_TEST_LIBRARY; the agent's settings from the ZQ_ environment."""
import atexit
import ctypes
import gc
import json
import os
import resource
import signal
import sys
import sysconfig
import threading
import time
import traceback
import urllib.error
import urllib.request

import harness

SENSOR = 1
# Attachment kinds and the fields written by number.
WEB_REQUEST, CLIENT_WEB_REQUEST, SQL = 22, 24, 27
SQL_STATEMENT, SQL_ROWS_RETURNED = 0, 2
SQL_METHOD_EXECUTE_QUERY = 1
# Where kemu_get_attachment_handle finds or makes the attachment.
NEXT_NODE, CURRENT_NODE = 1, 2
# Outgoing tagging modes: the vendor tag and W3C trace context, or W3C alone.
TAGS_BOTH, TAGS_W3C = 1, 2
# Method flags as the sample readers name functions: ids of traced and sampled frames agree.
SAMPLED_FLAGS = -1
# The header that carries the agent's own tag between services.
VENDOR_TAG_HEADER = "X-Zq"

_current = None
# The signals a server sends its processes (to stop, reload or reap them).
HOST_SIGNALS = {signal.SIGHUP, signal.SIGINT, signal.SIGQUIT, signal.SIGTERM, signal.SIGUSR1,
                signal.SIGUSR2, signal.SIGCHLD}


def qualified_parts(function):
    """(class, function) as the sample readers name a frame: the qualified name's last part is
    the function, everything before it the class ("" for a module-level function,
    "outer.<locals>" for a closure)."""
    owner, _, name = function.__qualname__.rpartition(".")
    return owner, name


def _texts(items):
    return [(k, (v,)) for k, v in items]


class _ThreadState(threading.local):
    """What a thread of this process keeps for the agent: the path it serves, its native id
    once registered (and as the export takes it; and the registration, which ends with the
    thread)."""
    path = 0
    path_arg = None
    tid = 0
    tid_arg = None
    registration = None


class _Registration:
    """A thread's registration with the agent. It goes with the thread's local state, when the
    thread ends: a server that runs each request on a thread of its own would otherwise leave
    one registration per request behind. Only the process that registered the thread
    unregisters it (a forked child drops its parent's threads' states, not their
    registrations)."""
    __slots__ = ("agent", "tid", "pid")

    def __init__(self, agent, tid):
        self.agent, self.tid, self.pid = agent, tid, os.getpid()

    def __del__(self):
        agent = self.agent
        try:
            if os.getpid() != self.pid or agent.pid != self.pid or not agent.handle:
                return
            agent._registered_threads.discard(self.tid)
            agent.lib.kemu_unregister_thread_from_monitoring(agent.handle, self.tid)
        except Exception:
            pass  # an interpreter at its end may have torn down what this needs


# Request header names as the WSGI environ gives them ("HTTP_USER_AGENT") and as they were sent
# (b"User-Agent"), computed and encoded once per name; bounded, as the names come from the
# clients.
_header_names = {}
_HEADER_NAMES_KEPT = 256


def _header_name(key):
    name = _header_names.get(key)
    if name is None:
        name = key[5:].replace("_", "-").title().encode()
        if len(_header_names) < _HEADER_NAMES_KEPT:
            _header_names[key] = name
    return name


# The request path's exports as the driver calls them: without declared argument types, each
# argument handed over already converted to the C type the export takes (bytes or None for a
# text, a Python int only for a 32-bit one, else the converted value that the type's
# from_param makes), so that a call converts nothing. The handle, method ids, thread ids and
# fixed sizes are converted once, a request's path and attachment once per request. (ctypes'
# converters for declared types cost 0.1 to 0.4 us per argument and call, and a ctypes value
# object passed as it is about half of that.)
_u64 = ctypes.c_uint64.from_param
_i64 = ctypes.c_int64.from_param
_size_arg = ctypes.c_size_t.from_param

_REQUEST_EXPORTS = (
    ("kemu_start_path_with_tags", ctypes.c_uint64),
    ("kemu_get_attachment_handle", ctypes.c_int64),
    ("kemu_fill_web_request_attachment_enter", None),
    ("kemu_fill_web_request_attachment_exit", None),
    ("kemu_method_enter", ctypes.c_int32),
    ("kemu_method_exit", None),
    ("kemu_track_thread_active_path", None),
    ("kemu_get_trace_data", ctypes.c_bool),
    ("kemu_end_path", None),
)


class _RequestExports:
    """The exports of _REQUEST_EXPORTS, each an attribute of its name."""

    def __init__(self, lib):
        for name, restype in _REQUEST_EXPORTS:
            function = lib[name]  # a function object of its own: the declared one stays
            function.restype = restype
            setattr(self, name, function)


_NO_PATH = _u64(0)
_NO_SIZE = _size_arg(0)
_SIZES = tuple(_size_arg(n) for n in range(65))
_STATUSES = {}


def _size(count):
    return _SIZES[count] if count < 65 else _size_arg(count)


def _status(code):
    found = _STATUSES.get(code)
    if found is None:
        found = _i64(code)
        if len(_STATUSES) < 64:
            _STATUSES[code] = found
    return found


class Agent:
    """One agent per process: created here, shut down at exit or by shutdown()."""

    def __init__(self, metrics_interval=1.0):
        self.lib = lib = harness.load()
        self.callback = harness.declare_agent_exports(lib)
        harness.declare_state_exports(lib)
        harness.declare_tracing_exports(lib)
        harness.declare_attachment_exports(lib)
        harness.declare_sampling_exports(lib)
        # The callbacks must outlive the agent: the library calls them from its threads.
        self.configs = []
        self._on_config = self.callback(lambda text: self.configs.append(text))
        self._on_capabilities = self.callback(lambda text: None)
        lib.setBootstrapped2(1, 0, 0, 0, b"driver")
        soabi = (sysconfig.get_config_var("SOABI") or "").encode()
        self.handle = lib.kemu_create_agent(b"", soabi, self._on_config, self._on_capabilities)
        self.initialized = bool(self.handle) and harness.initialize_holding_the_lock(self.handle)
        # A forkable agent (the library's default) goes on in the children of this process
        # as their agent; otherwise a child has none and makes its own.
        self.forkable = os.environ.get("ZQ_PYTHON_FORKABLE", "").strip().lower() not in (
            "false", "no", "off", "0")
        self._methods = {}
        self._gc_counts = [0, 0, 0]
        self._gc_times = [0.0, 0.0, 0.0]
        self._gc_started = None
        gc.callbacks.append(self._on_gc)
        self._metrics_interval = metrics_interval
        # The request path's exports, prepared once, and the arguments that do not change. The
        # web benchmark's driver-only runs name a library whose request exports do nothing: the
        # middleware's own work stays, the library's part of a request goes.
        stub = os.environ.get("WEBAPP_DRIVER_STUB")
        self.calls = _RequestExports(ctypes.CDLL(stub) if stub else lib)
        self.handle_arg = ctypes.c_void_p.from_param(self.handle) if self.handle else None
        self._method_args = {}
        self._adopt_process()

    def _adopt_process(self):
        """This process's share of the agent: its pid, its threads, its metric thread (threads
        do not survive a fork; the method ids do)."""
        self.pid = os.getpid()
        self._local = _ThreadState()
        # A thread of the parent may have held it at the fork.
        self._methods_lock = threading.Lock()
        self._registered_threads = set()
        self._stop = threading.Event()
        self._metrics = threading.Thread(target=self._store_metrics,
                                         args=(self._metrics_interval,),
                                         name="driver-metrics", daemon=True)
        self._metrics.start()

    # --- life cycle ------------------------------------------------------------------------

    def on_fork(self, state):
        if self.handle:
            self.lib.kemu_on_fork(self.handle, state)
            if state == harness.FORK_CHILD and self.forkable:
                self._adopt_process()

    def shutdown(self):
        """Stops the metric thread and shuts the agent down (it is freed: the handle goes)."""
        handle, self.handle = self.handle, None
        if not handle or os.getpid() != self.pid:
            return False
        self._stop.set()
        self._metrics.join(10)
        if self._on_gc in gc.callbacks:
            gc.callbacks.remove(self._on_gc)
        return bool(self.lib.kemu_shutdown_agent(handle))

    def _on_gc(self, phase, info):
        if phase == "start":
            self._gc_started = time.perf_counter()
        elif self._gc_started is not None:
            generation = info.get("generation", 0)
            self._gc_times[generation] += (time.perf_counter() - self._gc_started) * 1000.0
            self._gc_started = None

    def _store_metrics(self, interval):
        # What the package measures itself, stored periodically from a thread of its own.
        # Its own reference: a profiled request swaps the agent's for a timed one meanwhile.
        # The server's process-wide signals go to its own threads, not to this one: uWSGI's
        # SIGINT handler calls exit(), and did so on this thread beside the worker's first.
        signal.pthread_sigmask(signal.SIG_BLOCK, HOST_SIGNALS)
        lib = self.lib
        while not self._stop.wait(interval):
            handle = self.handle
            if not handle:
                return
            stats = gc.get_stats()
            values = []
            for generation in stats[:3]:
                values += [generation["collections"], generation["collected"],
                           generation["uncollectable"]]
            values += [int(t) for t in self._gc_times]
            lib.kemu_store_gc_metrics(handle, *values)
            lib.kemu_store_heap_metrics(handle, sys.getallocatedblocks())
            lib.kemu_store_thread_metrics(handle, threading.active_count())

    # --- paths and nodes -------------------------------------------------------------------

    @property
    def path(self):
        return self._local.path

    def method_id(self, function):
        """The registered id of a function (class, name and file as the sampler sees them)."""
        code = function.__code__
        found = self._methods.get(code)
        if found is None:
            owner, name = qualified_parts(function)
            found = self.lib.kemu_register_method(self.handle, owner.encode(), name.encode(),
                                                  code.co_filename.encode(), SAMPLED_FLAGS)
            with self._methods_lock:
                self._methods[code] = found
        return found

    def method_arg(self, function):
        """method_id as kemu_method_enter takes it, made once per function."""
        found = self._method_args.get(function.__code__)
        if found is None:
            found = _u64(self.method_id(function))
            self._method_args[function.__code__] = found
        return found

    def call(self, function, args, kwargs):
        """The function called on a node of its own while the thread carries a path."""
        local = self._local
        path = local.path
        if not path or not self.handle:
            return function(*args, **kwargs)
        method = self._method_args.get(function.__code__) or self.method_arg(function)
        calls = self.calls
        serial = calls.kemu_method_enter(self.handle_arg, local.path_arg, method, 0)
        try:
            result = function(*args, **kwargs)
        except BaseException as raised:
            self.leave(path, serial, raised)
            raise
        if serial:
            calls.kemu_method_exit(self.handle_arg, local.path_arg, serial)
        return result

    def leave(self, path, serial, error=None):
        """Ends the node: by the exception when one left it (its chain goes on the innermost
        node that saw it, filled while the node still runs), else normally."""
        if not serial:
            return
        if error is None:
            self.calls.kemu_method_exit(self.handle_arg, _u64(path), serial)
            return
        if not getattr(error, "_zq_reported", False):
            try:
                error._zq_reported = True
            except AttributeError:
                pass
            self.fill_exception(path, serial, error)
        self.lib.kemu_method_exception(self.handle, path, serial)

    def fill_exception(self, path, serial, error):
        chain = []
        current = error
        while current is not None and len(chain) < 8:
            chain.append(current)
            current = current.__cause__ or current.__context__
        throwables = harness.c_texts([type(e).__qualname__ for e in chain])
        messages = harness.c_texts([str(e) for e in chain])
        ids = (ctypes.c_int64 * len(chain))(*[id(e) & 0x7FFFFFFFFFFFFFFF for e in chain])
        trace = "".join(traceback.format_exception(type(error), error,
                                                   error.__traceback__)).encode()
        self.lib.kemu_fill_exception_attachment(self.handle, path, serial, len(chain), throwables,
                                                messages, ids, trace, len(trace))

    def track_thread(self, path):
        """Registers the thread once and tells the sampler which path it works for (0: none)."""
        local = self._local
        tid = local.tid_arg
        if tid is None:
            tid = threading.get_native_id()
            if tid not in self._registered_threads:
                self.lib.kemu_register_thread_for_monitoring(
                    self.handle, tid, 1, 0, threading.current_thread().name.encode())
                self._registered_threads.add(tid)
                local.registration = _Registration(self, tid)
            local.tid = tid
            tid = local.tid_arg = _u64(tid)
        self.calls.kemu_track_thread_active_path(self.handle_arg, tid,
                                                 _u64(path) if path else _NO_PATH)

    # --- outgoing calls and SQL ------------------------------------------------------------

    def outgoing_tags(self, path, mode=TAGS_BOTH, traceparent=b"", tracestate=b""):
        """The headers of an outgoing call from a link made on the path's current node."""
        owners = harness.Owners(self.lib)
        slot = owners.slot()
        array = self.lib.kemu_create_add_serialize_link(self.handle, path, SENSOR, True, mode,
                                                        traceparent, tracestate,
                                                        ctypes.byref(slot))
        owners.keep(slot)
        headers = {}
        if array:
            for name, index in ((VENDOR_TAG_HEADER, 0), ("traceparent", 1), ("tracestate", 2)):
                value = array[index]
                if value:
                    headers[name] = value.decode()
        owners.release()
        return headers

    def http_call(self, url, data=None, method=None, headers=None, mode=TAGS_BOTH, timeout=30):
        """An outgoing HTTP call on a node of its own with its client web-request attachment:
        (status, body). Errors answered by the peer are returned, others raised."""
        headers = dict(headers or {})
        method = method or ("POST" if data is not None else "GET")
        path = self.path
        serial = 0
        if path and self.handle:
            serial = self.lib.kemu_method_enter(self.handle, path,
                                                self.method_id(Agent.http_call), 0)
            headers.update(self.outgoing_tags(path, mode))
        status, body, response_headers = 0, b"", []
        failure = None
        try:
            request = urllib.request.Request(url, data=data, method=method, headers=headers)
            try:
                with urllib.request.urlopen(request, timeout=timeout) as response:
                    status, body = response.status, response.read()
                    response_headers = list(response.headers.items())
            except urllib.error.HTTPError as error:
                status, body = error.code, error.read()
                response_headers = list(error.headers.items())
            return status, body
        except BaseException as error:
            failure = error
            raise
        finally:
            if serial:
                handle = self.lib.kemu_get_attachment_handle(self.handle, path, 0,
                                                             CLIENT_WEB_REQUEST, CURRENT_NODE, 0)
                sent = harness.KeyValues(_texts(headers.items()))
                received = harness.KeyValues(_texts(response_headers))
                self.lib.kemu_fill_client_web_request_attachment(
                    self.handle, path, handle, url.encode(), method.encode(), status, sent.array,
                    sent.count, received.array, received.count)
                self.leave(path, serial, failure)

    def sql(self, connection, statement, parameters=()):
        """Runs a statement on a DB-API connection on a node with its SQL attachment; the
        fetched rows."""
        path = self.path
        serial = 0
        if path and self.handle:
            serial = self.lib.kemu_method_enter(self.handle, path, self.method_id(Agent.sql), 0)
        failure = None
        try:
            rows = connection.execute(statement, parameters).fetchall()
        except BaseException as error:
            failure = error
            raise
        else:
            if serial:
                handle = self.lib.kemu_get_attachment_handle(self.handle, path, 0, SQL,
                                                             CURRENT_NODE, 0)
                self.lib.kemu_set_attachment_field_sql_string(
                    self.handle, path, handle, SQL_STATEMENT, statement.encode(),
                    SQL_METHOD_EXECUTE_QUERY, -1, False)
                self.lib.kemu_set_attachment_field_int(self.handle, path, handle,
                                                       SQL_ROWS_RETURNED, len(rows))
            return rows
        finally:
            self.leave(path, serial, failure)

    def trace_ids(self, path=None):
        """(trace id, span id) of the path's current node, or None."""
        path = path or self._local.path
        buffers = _take_buffers()
        try:
            return self._trace_ids(_u64(path), buffers)
        finally:
            _free_buffers.append(buffers)

    def _trace_ids(self, path, buffers):
        trace, trace_size, span, span_size, ignored = buffers.trace
        if not self.calls.kemu_get_trace_data(self.handle_arg, path, trace, trace_size, span,
                                              span_size, ignored):
            return None
        return trace.value.decode(), span.value.decode()


class _RequestBuffers:
    """What a request hands the exports, made once and reused (a thread-per-request server
    would otherwise make them per request): the key/values arrays of the web-request fills and
    the receivers of the trace ids with their sizes."""

    def __init__(self):
        self.headers = harness.KeyValuesBuffer()
        self.attributes = harness.KeyValuesBuffer(words=16, size=1024)
        self.trace = (ctypes.create_string_buffer(33), _size_arg(33),
                      ctypes.create_string_buffer(17), _size_arg(17),
                      ctypes.pointer(ctypes.c_bool()))


_REQUEST_ID_KEYS = [b"request.id"]


def _key_values(buffer, names, values):
    """(array, count, keep) of names and values (bytes) for a fill export: in buffer when they
    fit, else in a KeyValues of their own (keep holds it until the call is done)."""
    count = buffer.fill_keys_values(names, values)
    if count is not None:
        return buffer.array, _size(count), None
    built = harness.KeyValues([(name, (value,)) for name, value in zip(names, values)])
    return built.array, _size(built.count), built


def _checked_texts(pairs):
    """Names and values of (name, value) pairs as bytes, refusing what is neither str nor
    bytes."""
    names, values = [], []
    for name, value in pairs:
        names.append(harness.text_bytes(name))
        values.append(harness.text_bytes(value))
    return names, values


# Buffers not in use, shared by the threads (list.pop and list.append hold the interpreter lock).
_free_buffers = []


def _take_buffers():
    try:
        return _free_buffers.pop()
    except IndexError:
        return _RequestBuffers()


# --- request profile (the web benchmark's decomposition of a traced request) -----------------

# A request that carries this header is measured: "wall" times the middleware's whole call,
# "exports" times each export the request makes and, beside it, the same call's ctypes cost
# alone (a twin call with the same arguments into a C function that ignores them), by the wall
# clock and by the thread's CPU time. "light" times each export and its twin by the wall clock
# only: the thread CPU-time readings and context-switch counts of "exports" are system calls
# that lengthen the time between two exports, and the library reuses a thread's CPU-time
# reading for a call that comes within a few microseconds of the last. Requests without the
# header pay one dict lookup. The totals go to WEBAPP_PROFILE_DIR/<pid>.json when the
# process's agent is shut down (or at exit when it has none).
PROFILE_HEADER = "HTTP_X_ZQ_PROFILE"
_TWIN_TARGET = ctypes.cast(ctypes.CDLL(None).labs, ctypes.c_void_p).value


class _Profile:
    def __init__(self):
        self.requests = {"wall": 0, "exports": 0, "light": 0}
        self.wall_ns = 0
        # name: [calls, ns in the call, ns in its twin, longest call's ns, the thread's CPU ns
        # in the call, and in its twin, the thread's voluntary context switches in the call,
        # and in its twin, the calls made before their twin, and their CPU ns less the twins']
        self.exports = {}
        # name: [calls, ns in the call, ns in its twin] of the "light" requests
        self.light = {}
        clock = time.perf_counter_ns
        rounds = 2000
        started = clock()
        for _ in range(rounds):
            clock()
        # What one reading of the clock adds to a measured interval.
        self.clock_ns = (clock() - started) / (rounds + 1)
        self._twins = {}

    def timed(self, name, function, light=False):
        # WEBAPP_HOLD_GIL_IN names an export that is called, with its twin, keeping the GIL
        # (no other thread can take it meanwhile, so the call meets no hand-over on its way
        # back): what the call itself costs, apart from the GIL's.
        kind = ctypes.CFUNCTYPE
        if os.environ.get("WEBAPP_HOLD_GIL_IN") == name:
            kind = ctypes.PYFUNCTYPE
            function = kind(function.restype, *(function.argtypes or ()))(
                ctypes.cast(function, ctypes.c_void_p).value)
        twin = self._twins.get(name)
        if twin is None:
            twin = self._twins[name] = kind(None, *(function.argtypes or ()))(_TWIN_TARGET)
        clock = time.perf_counter_ns
        cpu = time.thread_time_ns
        if light:
            entry = self.light.setdefault(name, [0, 0, 0])

            def light_twin(args):
                started = clock()
                twin(*args)
                entry[2] += clock() - started

            def light_call(*args):
                # The turns as below; between two exports only the twin and four clock
                # readings (no system call).
                twin_first = entry[0] % 2 == 1
                if twin_first:
                    light_twin(args)
                started = clock()
                result = function(*args)
                entry[1] += clock() - started
                if not twin_first:
                    light_twin(args)
                entry[0] += 1
                return result
            return light_call
        entry = self.exports.setdefault(name, [0] * 10)

        def switches():
            return resource.getrusage(resource.RUSAGE_THREAD).ru_nvcsw

        def run_twin(args):
            """The twin's wall time, CPU time and voluntary context switches."""
            twin_switched = switches()
            twin_started = clock()
            twin_cpu_started = cpu()
            twin(*args)
            twin_cpu = cpu() - twin_cpu_started
            twin_wall = clock() - twin_started
            return twin_wall, twin_cpu, switches() - twin_switched

        def call(*args):
            # The thread's CPU time beside the wall time: ctypes lets the GIL go for the call,
            # and another thread that takes it meanwhile makes the call's wall time longer
            # without the library spending it.
            # Both intervals hold two CPU-time readings (a system call each), so that each
            # cancels in the difference of the wall times as in that of the CPU times.
            # A wait for the GIL on the way back is a voluntary context switch, whose futex
            # calls and wake-up take CPU too (several microseconds in a guest): counted apart,
            # outside both intervals.
            # Whichever of the two runs first meets ctypes' and the interpreter's path cold,
            # the second warm, while only the call reaches the library: in the call less its
            # twin that warmth counts once for the call and once against it. So the calls of
            # an export take turns going first, and their mean is the library's part alone.
            twin_first = entry[0] % 2 == 1
            if twin_first:
                twin_wall, twin_cpu, twin_switches = run_twin(args)
            switched = switches()
            started = clock()
            cpu_started = cpu()
            result = function(*args)
            cpu_ended = cpu()
            middle = clock()
            call_switches = switches() - switched
            if not twin_first:
                twin_wall, twin_cpu, twin_switches = run_twin(args)
                entry[8] += 1
                entry[9] += (cpu_ended - cpu_started) - twin_cpu
            entry[6] += call_switches
            entry[7] += twin_switches
            entry[2] += twin_wall
            entry[4] += cpu_ended - cpu_started
            entry[5] += twin_cpu
            spent = middle - started
            entry[1] += spent
            entry[0] += 1
            if spent > entry[3]:
                entry[3] = spent
            return result
        return call

    def dump(self):
        folder = os.environ.get("WEBAPP_PROFILE_DIR")
        if not folder or not any(self.requests.values()):
            return
        with open(os.path.join(folder, "%d.json" % os.getpid()), "w") as f:
            json.dump({"requests": self.requests, "wall_ns": self.wall_ns,
                       "clock_ns": self.clock_ns, "exports": self.exports,
                       "light": self.light}, f)


class _TimedLibrary:
    """The library's exports as a profiled request reaches them."""

    def __init__(self, lib, profile, light):
        self._lib, self._profile, self._light = lib, profile, light

    def __getattr__(self, name):
        found = self._profile.timed(name, getattr(self._lib, name), self._light)
        setattr(self, name, found)
        return found


_profile = None


def _profiled(mode, agent, environ, call):
    """call() measured as mode asks; with "exports" or "light" the agent's exports are timed
    meanwhile."""
    global _profile
    if _profile is None:
        _profile = _Profile()
    profile = _profile
    saved = None
    if mode in ("exports", "light") and agent is not None:
        saved = agent.lib, agent.calls
        kinds = agent.__dict__.setdefault("_timed", {})
        timed = kinds.get(mode)
        if timed is None or timed[0]._profile is not profile:
            light = mode == "light"
            timed = kinds[mode] = (_TimedLibrary(agent.lib, profile, light),
                                   _TimedLibrary(agent.calls, profile, light))
        agent.lib, agent.calls = timed
    elif mode != "wall":
        return call()
    started = time.perf_counter_ns()
    try:
        return call()
    finally:
        if saved is None:
            profile.wall_ns += time.perf_counter_ns() - started
        else:
            agent.lib, agent.calls = saved
        profile.requests[mode] += 1


def _dump_profile():
    if _profile is not None:
        _profile.dump()


class Middleware:
    """WSGI middleware: a path per request, continuing the incoming vendor tag or trace context,
    with its web-request attachment (the handle first, then the fills) on the root node."""

    def __init__(self, app, application_id="driver-app"):
        self.app = app
        self.application_id = application_id.encode()
        self.root_method = None
        # The web benchmark's agent-idle runs: the agent runs, but no request reaches it.
        self.bypass = os.environ.get("WEBAPP_AGENT_IDLE") == "1"

    def __call__(self, environ, start_response):
        if self.bypass:
            return self.app(environ, start_response)
        mode = environ.get(PROFILE_HEADER)
        if mode is not None:
            agent = _current
            if agent is None or not agent.handle or os.getpid() != agent.pid:
                agent = None
            return _profiled(mode, agent, environ,
                             lambda: self._call(environ, start_response))
        return self._call(environ, start_response)

    def _call(self, environ, start_response):
        agent = _current
        if agent is None or not agent.handle or os.getpid() != agent.pid:
            if PROFILE_HEADER in environ:
                # Measured like the traced call: the body joined here, not by the server.
                result = self.app(environ, start_response)
                try:
                    return [b"".join(result)]
                finally:
                    if hasattr(result, "close"):
                        result.close()
            return self.app(environ, start_response)
        calls, handle = agent.calls, agent.handle_arg
        get = environ.get
        tag, parent, state = (get("HTTP_X_ZQ"), get("HTTP_TRACEPARENT"),
                              get("HTTP_TRACESTATE"))
        path = calls.kemu_start_path_with_tags(handle, tag.encode() if tag else None,
                                               parent.encode() if parent else None,
                                               state.encode() if state else None, SENSOR)
        if not path:
            return self.app(environ, start_response)
        path_arg = _u64(path)
        attachment = _i64(calls.kemu_get_attachment_handle(handle, path_arg, 0, WEB_REQUEST,
                                                           NEXT_NODE, 0))
        buffers = _take_buffers()
        names, values = [], []
        try:
            for key, value in environ.items():
                # The first letter first: a server may pass its whole process environment along.
                if key[0] == "H" and key.startswith("HTTP_"):
                    names.append(_header_names.get(key) or _header_name(key))
                    values.append(value.encode())
        except AttributeError:
            # Not a native string (the server breaks the rule): what the checked fill makes of it.
            names, values = _checked_texts((_header_name(k), v) for k, v in environ.items()
                                           if k[0] == "H" and k.startswith("HTTP_"))
        headers, header_count, kept = _key_values(buffers.headers, names, values)
        request_id = get("HTTP_X_REQUEST_ID")
        if request_id is not None:
            attributes, attribute_count, kept_too = _key_values(
                buffers.attributes, _REQUEST_ID_KEYS, [request_id.encode()])
        else:
            attributes, attribute_count, kept_too = None, _NO_SIZE, None
        host = get("HTTP_HOST") or get("SERVER_NAME", "")
        uri = ("http://%s%s" % (host, get("PATH_INFO", "/"))).encode()
        remote = get("REMOTE_ADDR", "").encode()
        calls.kemu_fill_web_request_attachment_enter(
            handle, path_arg, attachment, remote, get("REQUEST_METHOD", "GET").encode(), uri,
            get("QUERY_STRING", "").encode(), None, host.encode(), self.application_id,
            get("SERVER_NAME", "").encode(), b"/", None, _NO_SIZE, remote, headers,
            header_count, attributes, attribute_count)
        kept = kept_too = None
        root_method = self.root_method
        if root_method is None:
            root_method = self.root_method = agent.method_arg(Middleware.__call__)
        serial = calls.kemu_method_enter(handle, path_arg, root_method, 0)
        local = agent._local
        local.path, local.path_arg = path, path_arg
        tid = local.tid_arg
        if tid is None:
            agent.track_thread(path)  # registers the thread first
        else:
            calls.kemu_track_thread_active_path(handle, tid, path_arg)
        status_code, response_headers = 500, None
        failure = None

        def traced_start_response(status, headers, exc_info=None):
            nonlocal status_code, response_headers
            status_code = int(status.split(" ", 1)[0])
            response_headers = headers
            ids = agent._trace_ids(path_arg, buffers)
            if ids:
                headers = list(headers) + [("X-Trace-Id", ids[0])]
            return start_response(status, headers, exc_info)

        try:
            result = self.app(environ, traced_start_response)
            try:
                body = b"".join(result)
            finally:
                if hasattr(result, "close"):
                    result.close()
            return [body]
        except BaseException as error:
            failure = error
            raise
        finally:
            calls.kemu_track_thread_active_path(handle, local.tid_arg, _NO_PATH)
            local.path, local.path_arg = 0, None
            if response_headers:
                try:
                    names = [name.encode() for name, _ in response_headers]
                    values = [value.encode() for _, value in response_headers]
                except AttributeError:
                    names, values = _checked_texts(response_headers)
                headers, header_count, kept = _key_values(buffers.headers, names, values)
            else:
                headers, header_count = None, _NO_SIZE
            calls.kemu_fill_web_request_attachment_exit(
                handle, path_arg, attachment, _status(status_code), headers, header_count, None,
                _NO_SIZE)
            kept = None
            _free_buffers.append(buffers)
            if failure is None:
                if serial:
                    calls.kemu_method_exit(handle, path_arg, serial)
            else:
                agent.leave(path, serial, failure)
            calls.kemu_end_path(handle, path_arg)


def traced(function):
    """A node per call of the function while the thread carries a path of this process's
    agent (made before or after the decoration: a forking server makes it in each worker)."""
    code = function.__code__

    def wrapper(*args, **kwargs):
        # Agent.call, inlined: one frame less on every traced call.
        agent = _current
        if agent is None:
            return function(*args, **kwargs)
        local = agent._local
        if not local.path or not agent.handle:
            return function(*args, **kwargs)
        method = agent._method_args.get(code) or agent.method_arg(function)
        calls, path = agent.calls, local.path_arg
        serial = calls.kemu_method_enter(agent.handle_arg, path, method, 0)
        try:
            result = function(*args, **kwargs)
        except BaseException as raised:
            agent.leave(local.path, serial, raised)
            raise
        if serial:
            calls.kemu_method_exit(agent.handle_arg, path, serial)
        return result
    wrapper.__wrapped__ = function
    wrapper.__name__ = function.__name__
    wrapper.__qualname__ = function.__qualname__
    wrapper.__doc__ = function.__doc__
    return wrapper


def start(metrics_interval=1.0):
    """The process's agent, made once; fork notifications and the shutdown at exit wired."""
    global _current
    if _current is not None and _current.pid == os.getpid():
        return _current
    agent = Agent(metrics_interval)
    if _current is None:
        # Registered once per interpreter; each hook finds the process's agent of the moment.
        os.register_at_fork(before=lambda: _notify(harness.FORK_BEFORE),
                            after_in_child=lambda: _notify(harness.FORK_CHILD),
                            after_in_parent=lambda: _notify(harness.FORK_PARENT))
        atexit.register(shutdown)
    _current = agent
    return agent


def current():
    return _current


def _notify(state):
    if _current is not None:
        _current.on_fork(state)


def shutdown():
    _dump_profile()
    return _current.shutdown() if _current is not None else False
