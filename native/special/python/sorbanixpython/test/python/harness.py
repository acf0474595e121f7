"""Shared helpers for tests of the exported C interface."""
import ctypes
import hashlib
import json
import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import unittest

EXPORTED_NAMES = ("setBootstrapped2", "setAgentCorePath")
EXPORTED_PREFIX = "kemu_"


def library_path():
    path = os.environ.get("ZQ_TEST_LIBRARY")
    if not path:
        raise RuntimeError("ZQ_TEST_LIBRARY is not set; run through run-python-harness")
    return path


# Where the platform layer looks for the cloud metadata services and the Kubernetes API. The
# tests reach no address but loopback: by default a closed port, else a case's stand-in.
PLATFORM_ENDPOINTS_VARIABLE = "ZQ_INTERNAL_PLATFORM_ENDPOINTS"
CLOSED_LOOPBACK_URL = "http://127.0.0.1:1"


def platform_endpoints(metadata_url=CLOSED_LOOPBACK_URL):
    """The variable's text: every metadata service at metadata_url."""
    names = ("ec2InstanceMetadata", "azureInstanceMetadata", "gceMetadata", "ecsTaskMetadata")
    entries = ["%s=%s" % (name, metadata_url) for name in names]
    entries.append("kubernetesApi=https://127.0.0.1:1")
    return ";".join(entries)


# Before any load of the library in this interpreter, which reads its environment once; an
# agent script keeps the stand-in its case named.
os.environ.setdefault(PLATFORM_ENDPOINTS_VARIABLE, platform_endpoints())

_library = None


def load():
    """The library under test, loaded once per interpreter like the agent does."""
    global _library
    if _library is None:
        _library = ctypes.CDLL(library_path())
    return _library


def defined_dynamic_symbols(path):
    out = subprocess.run(["nm", "-D", "--defined-only", path], check=True,
                         capture_output=True, text=True).stdout
    names = []
    for line in out.splitlines():
        parts = line.split()
        if len(parts) >= 3:
            names.append(parts[2].split("@")[0])
    return names


# --- The agent's life cycle against the stand-in monitoring server ---------------------------

CONTENT_IDENTIFICATION = 32
CONTENT_AGENT_STATE = 34
CONTENT_SUB_PATH = 36
CONTENT_INITIAL_SETUP = 59

FORK_BEFORE, FORK_CHILD, FORK_PARENT = 1, 2, 3


def declare_agent_exports(lib):
    """Argument and result types of the life-cycle and path exports."""
    callback = ctypes.CFUNCTYPE(None, ctypes.c_char_p)
    lib.kemu_create_agent.argtypes = [ctypes.c_char_p, ctypes.c_char_p, callback, callback]
    lib.kemu_create_agent.restype = ctypes.c_void_p
    lib.kemu_initialize_agent.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_char_p]
    lib.kemu_initialize_agent.restype = ctypes.c_bool
    lib.kemu_shutdown_agent.argtypes = [ctypes.c_void_p]
    lib.kemu_shutdown_agent.restype = ctypes.c_bool
    lib.kemu_on_fork.argtypes = [ctypes.c_void_p, ctypes.c_int]
    lib.kemu_on_fork.restype = None
    lib.kemu_start_path.argtypes = [ctypes.c_void_p, ctypes.c_int64, ctypes.c_int32]
    lib.kemu_start_path.restype = ctypes.c_uint64
    lib.kemu_start_path_with_server_id.argtypes = [ctypes.c_void_p, ctypes.c_int64, ctypes.c_int32,
                                                   ctypes.c_int32]
    lib.kemu_start_path_with_server_id.restype = ctypes.c_uint64
    lib.kemu_end_path.argtypes = [ctypes.c_void_p, ctypes.c_uint64]
    lib.kemu_end_path.restype = None
    lib.kemu_method_enter.argtypes = [ctypes.c_void_p, ctypes.c_uint64, ctypes.c_uint64,
                                      ctypes.c_uint32]
    lib.kemu_method_enter.restype = ctypes.c_int32
    lib.kemu_method_exit.argtypes = [ctypes.c_void_p, ctypes.c_uint64, ctypes.c_int32]
    lib.kemu_method_exit.restype = ctypes.c_bool
    lib.setBootstrapped2.argtypes = [ctypes.c_int] * 4 + [ctypes.c_char_p]
    return callback


def declare_state_exports(lib):
    """Argument and result types of the state, configuration, log and serverless exports."""
    handle, text, size = ctypes.c_void_p, ctypes.c_char_p, ctypes.c_size_t
    for name, argtypes, restype in (
            ("kemu_halt_agent", [handle], ctypes.c_bool),
            ("kemu_get_agent_state", [handle], ctypes.c_int),
            ("kemu_get_process_type", [handle], ctypes.c_int),
            ("kemu_get_agent_capabilities", [handle, ctypes.c_char_p, size], size),
            ("kemu_get_agent_runtime_config", [handle, ctypes.c_char_p, size], size),
            ("kemu_get_agent_runtime_bool", [handle, text], ctypes.c_bool),
            ("kemu_get_agent_runtime_int", [handle, text], ctypes.c_int),
            ("kemu_get_agent_runtime_str", [handle, ctypes.c_char_p, size, text], size),
            ("kemu_log_message", [handle, ctypes.c_int, text], None),
            ("kemu_get_console_log_level", [handle], ctypes.c_int),
            ("kemu_get_file_log_level", [handle], ctypes.c_int),
            ("kemu_get_faas_type", [handle], ctypes.c_int),
            ("kemu_on_faas_invocation_enter", [handle], None),
            ("kemu_on_faas_invocation_exit", [handle], None),
            ("kemu_notify_faas_ready", [handle], None),
            ("kemu_add_process_group_tech", [handle, ctypes.c_uint, text, text], None),
            ("kemu_debug_finalize_worker_init", [handle], None),
            ("kemu_get_sampling_configstate", [handle], ctypes.c_int),
            ("kemu_run_cleanup", [ctypes.c_void_p], None)):
        function = getattr(lib, name, None)
        if function is not None:
            function.argtypes = argtypes
            function.restype = restype


def initialize_holding_the_lock(agent, edition=b"CPython", version=b"3"):
    """kemu_initialize_agent as the agent's package calls it: holding the interpreter's lock,
    which the stack-sample reader's set-up needs (a plain ctypes call releases it)."""
    locked = ctypes.PyDLL(library_path())
    locked.kemu_initialize_agent.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_char_p]
    locked.kemu_initialize_agent.restype = ctypes.c_bool
    return locked.kemu_initialize_agent(agent, edition, version)


def declare_sampling_exports(lib):
    """Argument and result types of the sampling, thread-registry, metric and software-component
    exports."""
    handle, text, u64 = ctypes.c_void_p, ctypes.c_char_p, ctypes.c_uint64
    for name, argtypes, restype in (
            ("kemu_store_gc_metrics", [handle] + [u64] * 12, None),
            ("kemu_store_heap_metrics", [handle, u64], None),
            ("kemu_store_thread_metrics", [handle, u64], None),
            ("kemu_store_software_component", [handle, text, text, text], None),
            ("kemu_get_sampling_configstate", [handle], ctypes.c_int),
            ("kemu_register_thread_for_monitoring", [handle, u64, ctypes.c_int, ctypes.c_int,
                                                     text], None),
            ("kemu_unregister_thread_from_monitoring", [handle, u64], None),
            ("kemu_track_thread_active_path", [handle, u64, u64], ctypes.c_int),
            ("kemu_pause_ambient_sampling", [handle], None),
            ("kemu_store_ambient_sampling_stacksample",
             [handle, u64, ctypes.c_int, ctypes.c_int64, text, ctypes.POINTER(u64), ctypes.c_int,
              ctypes.c_bool], None)):
        function = getattr(lib, name)
        function.argtypes = argtypes
        function.restype = restype


def sampled_method_id(cls, name, filename):
    """The id the sample readers give a function met in a stack: the first 8 bytes of the MD5
    digest of class, function and file name and the flags -1, read big-endian."""
    digest = hashlib.md5((cls + name + filename).encode() + b"\xff\xff\xff\xff").digest()
    return int.from_bytes(digest[:8], "big")


def declare_tracing_exports(lib):
    """Argument and result types of the path, method, link, tag and trace-context exports."""
    handle, text, size = ctypes.c_void_p, ctypes.c_char_p, ctypes.c_size_t
    path, link, sensor = ctypes.c_uint64, ctypes.c_int64, ctypes.c_int32
    owner = ctypes.POINTER(ctypes.c_void_p)
    texts = ctypes.POINTER(ctypes.c_char_p)
    byte_pointer = ctypes.POINTER(ctypes.c_uint8)
    for name, argtypes, restype in (
            ("kemu_start_path_with_tags", [handle, text, text, text, sensor], path),
            ("kemu_start_path_with_blob_tags", [handle, ctypes.c_void_p, ctypes.c_int32, text,
                                                text, sensor], path),
            ("kemu_start_path_with_byte_tag", [handle, ctypes.c_void_p, ctypes.c_int32, sensor],
             path),
            ("kemu_start_local_path", [handle, link, sensor], path),
            ("kemu_is_ignored_path", [handle, path], ctypes.c_bool),
            ("kemu_signal_error", [handle, path, ctypes.c_uint8], None),
            ("kemu_report_error", [handle, path, ctypes.c_int32, ctypes.c_uint64], ctypes.c_bool),
            ("kemu_method_exception", [handle, path, ctypes.c_int32], None),
            ("kemu_register_method", [handle, text, text, text, ctypes.c_int32], ctypes.c_uint64),
            ("kemu_add_autosensor_sample", [handle, path, size, ctypes.POINTER(ctypes.c_uint64),
                                            ctypes.c_uint64], ctypes.c_bool),
            ("kemu_set_next_node_span_kind", [handle, path, ctypes.c_int32], None),
            ("kemu_set_next_node_customservice", [handle, path, text], None),
            ("kemu_create_link", [handle, path], link),
            ("kemu_create_local_link", [handle, path, sensor, ctypes.c_bool], link),
            ("kemu_duplicate_link", [handle, link], link),
            ("kemu_delete_link", [handle, link], None),
            ("kemu_add_link", [handle, path, link, ctypes.c_int32, ctypes.c_bool], ctypes.c_bool),
            ("kemu_get_vostrelan_tag", [handle, ctypes.c_char_p, size, link], size),
            ("kemu_get_traceparent_tag", [handle, ctypes.c_char_p, size, link], size),
            ("kemu_get_tracestate_tag", [handle, ctypes.c_char_p, size, link, ctypes.c_bool],
             size),
            ("kemu_get_byte_tag", [handle, ctypes.c_void_p, size, link], size),
            ("kemu_get_tracing_tags", [handle, link, ctypes.c_bool, owner], texts),
            ("kemu_create_merged_trace_tags", [handle, link, ctypes.c_bool, text, text, owner],
             texts),
            ("kemu_create_add_serialize_link", [handle, path, sensor, ctypes.c_bool,
                                                ctypes.c_int32, text, text, owner], texts),
            ("kemu_create_add_serialize_link_to_blob",
             [handle, path, sensor, ctypes.c_bool, ctypes.c_int32, text, text,
              ctypes.POINTER(ctypes.c_int32), ctypes.POINTER(byte_pointer),
              ctypes.POINTER(size), ctypes.POINTER(ctypes.c_char_p), ctypes.POINTER(size),
              ctypes.POINTER(ctypes.c_char_p), owner], ctypes.c_bool),
            ("kemu_create_response_headers", [handle, path, ctypes.POINTER(size), owner],
             ctypes.POINTER(texts)),
            ("kemu_set_response_tags", [handle, path, text, text], None),
            ("kemu_get_trace_data", [handle, path, ctypes.c_char_p, size, ctypes.c_char_p, size,
                                     ctypes.POINTER(ctypes.c_bool)], ctypes.c_bool),
            ("kemu_deserialize_server_id_from_xzqc", [handle, text], ctypes.c_int32),
            ("kemu_get_enrichment_metadata", [handle, ctypes.POINTER(size), owner], texts),
            ("kemu_run_cleanup", [ctypes.c_void_p], None)):
        function = getattr(lib, name)
        function.argtypes = argtypes
        function.restype = restype


def declare_attachment_exports(lib):
    """Argument and result types of the attachment exports."""
    handle, text, size = ctypes.c_void_p, ctypes.c_char_p, ctypes.c_size_t
    path, attachment, field = ctypes.c_uint64, ctypes.c_int64, ctypes.c_int32
    key_values = ctypes.POINTER(ctypes.POINTER(ctypes.c_char_p))
    texts = ctypes.POINTER(ctypes.c_char_p)
    for name, argtypes, restype in (
            ("kemu_get_attachment_handle", [handle, path, ctypes.c_int32, ctypes.c_int32,
                                            ctypes.c_int32, ctypes.c_int32], attachment),
            ("kemu_begin_attachment_fast_access", [handle, path, attachment], attachment),
            ("kemu_end_attachment_fast_access", [handle, attachment], ctypes.c_bool),
            ("kemu_set_attachment_field_int", [handle, path, attachment, field, ctypes.c_int64],
             ctypes.c_bool),
            ("kemu_set_attachment_field_boolean", [handle, path, attachment, field,
                                                   ctypes.c_bool], ctypes.c_bool),
            ("kemu_set_attachment_field_double", [handle, path, attachment, field,
                                                  ctypes.c_double], ctypes.c_bool),
            ("kemu_set_attachment_field_string", [handle, path, attachment, field, text,
                                                  ctypes.c_int32, ctypes.c_bool], ctypes.c_bool),
            ("kemu_set_attachment_field_string_unavailable", [handle, path, attachment, field],
             ctypes.c_bool),
            ("kemu_set_attachment_field_bytes", [handle, path, attachment, field,
                                                 ctypes.c_void_p, size], ctypes.c_bool),
            ("kemu_set_attachment_field_sql_string", [handle, path, attachment, field, text,
                                                      ctypes.c_int32, ctypes.c_int32,
                                                      ctypes.c_bool], ctypes.c_bool),
            ("kemu_set_webrequest_attachment_field_key_values_array",
             [handle, path, attachment, field, key_values, size], None),
            ("kemu_fill_web_request_attachment_enter",
             [handle, path, attachment] + [text] * 9 + [texts, size, text, key_values, size,
                                                        key_values, size], None),
            ("kemu_fill_web_request_attachment_exit",
             [handle, path, attachment, ctypes.c_int64, key_values, size, key_values, size],
             None),
            ("kemu_fill_client_web_request_attachment",
             [handle, path, attachment, text, text, ctypes.c_int64, key_values, size, key_values,
              size], None),
            ("kemu_fill_remote_call_client_attachment",
             [handle, path, attachment, text, text, text, ctypes.c_int64, text, ctypes.c_int64,
              text], None),
            ("kemu_fill_exception_attachment",
             [handle, path, ctypes.c_int32, size, texts, texts, ctypes.POINTER(ctypes.c_int64),
              ctypes.c_char_p, size], None),
            ("kemu_fill_aws_lambda_client_attachment_enter", [handle, path, attachment, text,
                                                              text], None),
            ("kemu_fill_aws_lambda_client_attachment_exit", [handle, path, attachment, text,
                                                             text], None),
            ("kemu_fill_faas_invocation_attachment", [handle, path, attachment, text, text, text,
                                                      text], None),
            ("kemu_create_and_fill_azure_faas_invocation_attachment",
             [handle, path, ctypes.c_int32, text], attachment)):
        function = getattr(lib, name)
        function.argtypes = argtypes
        function.restype = restype


def declare_span_exports(lib):
    """Argument and result types of the span link, span event and span attribute exports."""
    handle, text, size, owner = ctypes.c_void_p, ctypes.c_char_p, ctypes.c_size_t, ctypes.c_void_p
    path, target = ctypes.c_uint64, ctypes.c_int32
    texts = ctypes.POINTER(ctypes.c_char_p)
    for kind in ("link", "event"):
        for name, value in (("bool", ctypes.c_bool), ("int", ctypes.c_int64),
                            ("double", ctypes.c_double), ("str", text)):
            function = getattr(lib, "kemu_span_%s_add_%s_attribute" % (kind, name))
            function.argtypes = [handle, owner, text, value]
            function.restype = None
    for name, value in (("bool", ctypes.c_bool), ("int", ctypes.c_int64),
                        ("double", ctypes.c_double), ("str", text)):
        function = getattr(lib, "kemu_add_node_span_%s_attribute" % name)
        function.argtypes = [handle, path, text, value, target]
        function.restype = None
    for name, argtypes, restype in (
            ("kemu_create_span_link", [handle, text, text, text], owner),
            ("kemu_create_span_link_from_blob_tag", [handle, ctypes.c_void_p, ctypes.c_int32,
                                                     text, text], owner),
            ("kemu_create_span_link_from_w3c_parts", [handle, text, text, text], owner),
            ("kemu_add_node_span_link", [handle, path, owner], None),
            ("kemu_add_attachment_span_link", [handle, path, owner], None),
            ("kemu_create_span_event", [handle, text], owner),
            ("kemu_attach_span_event", [handle, path, owner], None),
            ("kemu_add_node_span_str_array_attribute", [handle, path, text, texts, size, target],
             None),
            ("kemu_add_node_span_record_attribute", [handle, path, text, text, target], None),
            ("kemu_add_node_span_record_array_attribute", [handle, path, text, text, target],
             None),
            ("kemu_add_node_span_attributes", [handle, path, texts, size, target], None),
            ("kemu_add_resource_attributes", [handle, path, texts, size, target], None),
            ("kemu_add_next_node_hostname_span_attribute", [handle, path, text, text], None)):
        function = getattr(lib, name)
        function.argtypes = argtypes
        function.restype = restype


# ctypes keeps array types only as long as something uses them: a type made per call is made
# again at the next one (a few microseconds each) and leaves a reference cycle for the collector.
# The types of the usual lengths are kept here.
_array_types = {}
_ARRAY_TYPES_KEPT = 256


def array_type(item, length):
    """The ctypes array type of length items."""
    key = (item, length)
    found = _array_types.get(key)
    if found is None:
        found = item * length
        if len(_array_types) < _ARRAY_TYPES_KEPT:
            _array_types[key] = found
    return found


class KeyValues:
    """A key/values array for the attachment exports: entries of (key, [values]); None as an
    entry is a null entry, None as a key or value a null pointer. Keeps its buffers alive.
    Every row lies in one array of texts and the rows array points into it: a request's
    headers cost two ctypes arrays, not two per header, and no reference cycle."""

    _WORD = ctypes.sizeof(ctypes.c_void_p)
    _ROW = ctypes.POINTER(ctypes.c_char_p)

    def __init__(self, entries):
        texts = []
        starts = []
        for entry in entries:
            if entry is None:
                starts.append(None)
                continue
            key, values = entry
            starts.append(len(texts))
            texts.append(key)
            texts.extend(values)
            texts.append(None)
        self.texts = array_type(ctypes.c_char_p, max(len(texts), 1))(
            *[t.encode() if isinstance(t, str) else t for t in texts])
        base, word = ctypes.addressof(self.texts), self._WORD
        rows = array_type(ctypes.c_void_p, max(len(starts), 1))(
            *[None if start is None else base + start * word for start in starts])
        # The rows array seen as the pointer type the exports declare (it keeps rows alive).
        self.array = array_type(self._ROW, len(rows)).from_buffer(rows)
        self.count = len(starts)


class KeyValuesBuffer:
    """A key/values array made once and filled anew for each call (the exports copy what they
    read before they return). Filling it makes no ctypes object (a few microseconds each, per
    request, and work for the collector). Used by one call at a time.

    Rows of a key and one value (headers, fill_pairs) keep a layout laid out once: row i's
    pointer is word i, its key, value and null are the words rows + 3i to rows + 3i + 2, and a
    fill only points the keys and values at the caller's bytes (the buffer keeps them alive
    until the next fill), without copying them. Rows of any length (fill) go as the rows array
    at the start of the words, each row's text pointers and its null behind them, the texts
    with their NULs copied into one byte buffer."""

    _WORD = ctypes.sizeof(ctypes.c_void_p)

    def __init__(self, words=256, size=16384):
        self._chars = (ctypes.c_char * size)()
        self._bytes = memoryview(self._chars).cast("B")
        self._words = (ctypes.c_void_p * words)()
        # The rows array as the exports declare it (it keeps the words alive).
        self.array = (ctypes.POINTER(ctypes.c_char_p) * words).from_buffer(self._words)
        # The same words as text pointers: assigning bytes points a word at them and keeps them.
        self._texts = (ctypes.c_char_p * words).from_buffer(self._words)
        self._char_base = ctypes.addressof(self._chars)
        self._word_base = ctypes.addressof(self._words)
        self._size, self._capacity = size, words
        self._pair_rows = words // 4
        self._pairs_laid = False

    def fill(self, rows):
        """The rows' count, or None (and nothing written) when they do not fit."""
        texts = []
        slots = []
        starts = []
        for row in rows:
            starts.append(len(slots))
            for text in row:
                if text is None:
                    slots.append(-1)
                else:
                    slots.append(len(texts))
                    texts.append(text.encode() if text.__class__ is str else text)
            slots.append(-1)
        return self._write(texts, slots, starts)

    def fill_pairs(self, pairs):
        """fill for rows of a key and one value each (str or bytes), neither None: the pairs'
        count, or None (and nothing written) when there are more than the buffer has rows."""
        keys, values = [], []
        for key, value in pairs:
            keys.append(text_bytes(key))
            values.append(text_bytes(value))
        return self.fill_keys_values(keys, values)

    def fill_keys_values(self, keys, values):
        """fill_pairs for keys and values already bytes, in two lists of one length (anything
        else but bytes or None is refused by ctypes or taken as an address: callers pass bytes
        alone)."""
        count = len(keys)
        rows = self._pair_rows
        if count > rows:
            return None
        if not self._pairs_laid:
            self._lay_pairs()
        end = rows + 3 * count
        texts = self._texts
        texts[rows:end:3] = keys
        texts[rows + 1:end:3] = values
        return count

    def _lay_pairs(self):
        rows, word = self._pair_rows, self._WORD
        first = self._word_base + rows * word
        struct.pack_into("%dQ" % rows, self._words, 0,
                         *range(first, first + rows * 3 * word, 3 * word))
        self._texts[rows + 2:rows * 4:3] = [None] * rows
        self._pairs_laid = True

    def _write(self, texts, slots, starts):
        blob = b"\0".join(texts) + b"\0"
        count = len(starts)
        if len(blob) > self._size or count + len(slots) > self._capacity:
            return None
        addresses = []
        at = self._char_base
        for text in texts:
            addresses.append(at)
            at += len(text) + 1
        first, word = self._word_base + count * self._WORD, self._WORD
        values = [first + start * word for start in starts]
        values += [0 if slot < 0 else addresses[slot] for slot in slots]
        self._bytes[:len(blob)] = blob
        struct.pack_into("%dQ" % len(values), self._words, 0, *values)
        # The row pointers of the pairs' layout are overwritten.
        self._pairs_laid = False
        return count


def text_bytes(text):
    """A text as the exports take it: str encoded, bytes as they are; nothing else (an int in a
    pointer array would be taken for an address)."""
    if text.__class__ is str:
        return text.encode()
    if isinstance(text, bytes):
        return text
    raise TypeError("a text must be str or bytes, not %s" % type(text).__name__)


def key_values(buffer, pairs):
    """(array, count, keep) of (key, value) pairs for an export: in buffer when they fit, else
    in a KeyValues of their own (keep holds it until the call is done)."""
    count = buffer.fill_pairs(pairs)
    if count is not None:
        return buffer.array, count, None
    built = KeyValues([(key, (value,)) for key, value in pairs])
    return built.array, built.count, built


def c_texts(values):
    """A C array of texts (None: a null pointer)."""
    return array_type(ctypes.c_char_p, max(len(values), 1))(
        *[v.encode() if isinstance(v, str) else v for v in values])


def freed_by_library():
    """Whether an address was freed, where the sanitizer runtime can tell (None elsewhere): a
    freed block stays poisoned while it waits in the sanitizer's quarantine."""
    poisoned = getattr(ctypes.CDLL(None), "__asan_address_is_poisoned", None)
    if poisoned is None:
        return None
    poisoned.argtypes = [ctypes.c_void_p]
    poisoned.restype = ctypes.c_int
    return lambda address: bool(poisoned(address))


class Owners:
    """The owners the exports hand out, each released once by kemu_run_cleanup. An export may
    hand out an owner while it returns null, so each call starts from a null out-argument and
    whatever is non-null afterwards is kept for release."""

    def __init__(self, lib):
        self.lib = lib
        self.kept = []

    def slot(self):
        return ctypes.c_void_p(None)

    def keep(self, slot):
        if slot.value:
            self.kept.append(slot.value)
        return bool(slot.value)

    def release(self):
        released = len(self.kept)
        for owner in self.kept:
            self.lib.kemu_run_cleanup(owner)
        self.kept = []
        return released


def texts_of(array, count):
    """The C strings of an owner's array as Python strings (None for a null array)."""
    if not array:
        return None
    return [array[i].decode() for i in range(count)]


# A forked child that waits for ever on a lock of the address sanitizer's own allocator, which
# another thread of the parent held at the fork (GCC 12's sanitizer does not take its allocator's
# locks around fork). The sanitizer's fault, not the agent's: the stacks prove where it waits.
SANITIZER_HUNG = "hung in the sanitizer's allocator"


def in_sanitizer_allocator(stacks):
    """Whether a thread of a forked child (thread_stacks' report) waits in the sanitizer
    allocator's lock."""
    for thread in ("\n" + stacks).split("\nThread ")[1:] or [stacks]:
        frames = [l for l in thread.splitlines() if l.startswith("#")]
        if frames and "__sanitizer::" in frames[0] \
                and any("Allocator" in f for f in frames[:10]):
            return True
    return False


def ended_well(status):
    """A child's status from reap_child: exit code 0, or held by the sanitizer (above)."""
    return status == 0 or status == SANITIZER_HUNG


def joined(thread, what, seconds=120.0):
    """Joins the thread within seconds. One still running can't be given up on (the
    interpreter's exit would wait for it too): the process says what it waited for, with every
    thread's stack, and ends at once with exit code 70."""
    thread.join(seconds)
    if thread.is_alive():
        sys.stdout.flush()
        sys.stderr.write("gave up after %g s waiting for %s\n%s\n"
                         % (seconds, what, thread_stacks(os.getpid())))
        sys.stderr.flush()
        os._exit(70)


def reap_child(pid, seconds):
    """The child's exit code once it ended within seconds; otherwise its threads' stacks go
    to stderr, and it is killed, reaped and reported as "hung" (or SANITIZER_HUNG)."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        done, raw = os.waitpid(pid, os.WNOHANG)
        if done:
            return os.waitstatus_to_exitcode(raw)
        time.sleep(0.01)
    stacks = thread_stacks(pid)
    sys.stderr.write("hung child: %s\n" % stacks)
    os.kill(pid, 9)
    os.waitpid(pid, 0)
    return SANITIZER_HUNG if in_sanitizer_allocator(stacks) else "hung"


def trace_request(lib, agent, sensor_id=1, server_id=None):
    """A path with one method node, as a sensor reports a request: True when it was opened.
    With a server id the path is started for that server (span mode has no server of its own)."""
    if server_id is None:
        path = lib.kemu_start_path(agent, 0, sensor_id)
    else:
        path = lib.kemu_start_path_with_server_id(agent, 0, sensor_id, server_id)
    if not path:
        return False
    serial = lib.kemu_method_enter(agent, path, 42, 0)
    if serial:
        lib.kemu_method_exit(agent, path, serial)
    lib.kemu_end_path(agent, path)
    return True


def server_program():
    path = os.environ.get("ZQ_TEST_MONITORING_SERVER")
    if not path:
        raise unittest.SkipTest("ZQ_TEST_MONITORING_SERVER is not set")
    return path


def recorded_requests(record):
    """Every request in the server's record file so far (complete lines only); agent scripts
    read it while the server runs."""
    try:
        with open(record, "rb") as f:
            data = f.read()
    except FileNotFoundError:
        return []
    lines = data.split(b"\n")[:-1]
    return [json.loads(line) for line in lines]


def recorded_messages(record, content_type=None):
    """(content type, content bytes) of every envelope message in the record, in arrival
    order."""
    found = []
    for request in recorded_requests(record):
        for envelope in request["envelopes"]:
            for message in envelope["messages"]:
                if content_type is None or message["contentType"] == content_type:
                    found.append((message["contentType"], bytes.fromhex(message["content"])))
    return found


def recorded_responses(record, content_type):
    """{message id: (sender id, content bytes)} of the agents' RESPONSE messages of the content
    type: their answers to the server's requests."""
    found = {}
    for request in recorded_requests(record):
        for envelope in request["envelopes"]:
            for message in envelope["messages"]:
                if (message["contentType"] == content_type and message["mepType"] == MEP_RESPONSE
                        and "messageId" in message):
                    found[message["messageId"]] = (message["senderId64"],
                                                   bytes.fromhex(message["content"]))
    return found


MEP_RESPONSE = 3
CONTENT_METHOD_METADATA = 38


class MonitoringServer:
    """The stand-in monitoring server program on 127.0.0.1, recording every request to a file."""

    _next_message_id = 900000

    def __init__(self, directory, runtime_config=None, own_session=False, server_requests=False,
                 cpus=None, record=True, idle=False):
        """runtime_config: a JSON-able runtime configuration the cluster answers hand the agent
        (its "agentOptionMap" feeds the structured configuration), with the monitoring mode
        FULL, which grants every capability the agent supports. own_session: out of the
        caller's process group, so that a Ctrl-C meant for the caller does not stop the server
        before the agents it stops have sent their last data. server_requests: ask() can hand
        an agent requests of the server. cpus: a CPU list (taskset's form) the server runs on,
        as a remote server would, off the CPUs of the application it serves. record=False:
        the server answers as usual but writes no record (what a benchmark's sink would spend
        on it is not the agent's cost); requests(), messages() and responses() refuse then.
        idle: the server runs in the idle scheduling class, taking only the CPU time that the
        processes beside it leave (a benchmark's sink sharing the application's CPUs)."""
        self.record = os.path.join(directory, "requests.jsonl") if record else None
        self.requests_dir = None
        self.mode_file = os.path.join(directory, "mode")
        port_file = os.path.join(directory, "port")
        command = [server_program(), "--port-file", port_file] + (
            ["--record", self.record] if record else []) + [
            "--mode-file", self.mode_file, "--cluster"]
        if runtime_config is not None:
            config_file = os.path.join(directory, "runtime-config.json")
            with open(config_file, "w") as f:
                json.dump(runtime_config, f)
            command += ["--runtime-config", config_file]
        if server_requests:
            self.requests_dir = os.path.join(directory, "server-requests")
            os.makedirs(self.requests_dir, exist_ok=True)
            command += ["--server-requests", self.requests_dir]
        if cpus:
            # taskset execs the server: the pid stays the server's.
            command = ["taskset", "-c", cpus] + command
        if idle:
            # chrt execs the server too.
            command = ["chrt", "--idle", "0"] + command
        self.process = subprocess.Popen(command, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL, start_new_session=own_session)
        deadline = time.monotonic() + 30
        while True:
            try:
                with open(port_file) as f:
                    text = f.read()
                if text.endswith("\n"):
                    self.port = int(text)
                    break
            except FileNotFoundError:
                pass
            if self.process.poll() is not None or time.monotonic() > deadline:
                self.stop()
                raise RuntimeError("the test monitoring server did not start")
            time.sleep(0.02)

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.port, path)

    def mode_switch(self):
        """What set_server_mode needs, for an agent script that quiets this server itself."""
        return [self.process.pid, self.mode_file]

    def _recorded(self):
        if self.record is None:
            raise RuntimeError("this monitoring server was started without a record")
        return self.record

    def requests(self):
        """Every request recorded so far (complete lines only)."""
        return recorded_requests(self._recorded())

    def messages(self, content_type=None):
        """(content type, content bytes) of every envelope message, in arrival order."""
        return recorded_messages(self._recorded(), content_type)

    def ask(self, agent_id, content_type, content):
        """Hands the agent a request of the server with its next heartbeat's answer: the
        message id its answer will carry."""
        MonitoringServer._next_message_id += 1
        message_id = MonitoringServer._next_message_id
        name = os.path.join(self.requests_dir, "%016x.%d.%d" % (agent_id & (2 ** 64 - 1),
                                                                content_type, message_id))
        # Whole or not at all: the server lists the folder while this writes.
        with open(os.path.join(self.requests_dir, ".partial"), "wb") as f:
            f.write(content)
        os.replace(os.path.join(self.requests_dir, ".partial"), name)
        return message_id

    def responses(self, content_type):
        """{message id: (sender id, content)} of the agents' answers to the server's requests."""
        return recorded_responses(self._recorded(), content_type)

    def resolve_methods(self, agent_id, method_ids, timeout=60, gone=None):
        """{method id: (class, method, file)} as the agent's method registry answers the
        server's method-metadata request for the ids; None when no answer came in time, or
        once gone() says the agent's process has ended."""
        # MethodMetaDataRequest: the ids as repeated fixed64 (field 2).
        content = b"".join(b"\x11" + int(m).to_bytes(8, "little") for m in method_ids)
        message_id = self.ask(agent_id, CONTENT_METHOD_METADATA, content)

        def answered():
            # Each poll reads the whole record: a few times a second is enough.
            time.sleep(0.2)
            return (self.responses(CONTENT_METHOD_METADATA).get(message_id)
                    or (gone is not None and gone() and "gone"))
        answer = self.wait_for(answered, timeout)
        if not answer or answer == "gone":
            return None
        found = {}
        for number, entry in protobuf_fields(answer[1]):
            if number != 2:
                continue
            fields = protobuf_fields(entry)
            texts = {}
            for field in (2, 4, 9):
                raw = first_field(fields, field)
                value = first_field(protobuf_fields(raw), 2) if raw is not None else None
                texts[field] = value.decode("utf-8", "replace") if value is not None else None
            found[first_field(fields, 1)] = (texts[4], texts[2], texts[9])
        return found

    def wait_for(self, predicate, timeout=20.0):
        """Polls until predicate() is true; returns its last value."""
        deadline = time.monotonic() + timeout
        while True:
            value = predicate()
            if value or time.monotonic() > deadline:
                return value
            time.sleep(0.05)

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


SERVER_MODE_SIGNALS = {"silent": signal.SIGUSR1, "slow": signal.SIGUSR2}


def set_server_mode(pid, mode_file, mode):
    """Makes the server program silent (it reads requests and never answers) or slow (every
    answer one byte a second); returns once the server applies the mode to the next request."""
    os.kill(int(pid), SERVER_MODE_SIGNALS[mode])
    deadline = time.monotonic() + 20
    while True:
        try:
            with open(mode_file) as f:
                if f.read() == mode + "\n":
                    return
        except FileNotFoundError:
            pass
        if time.monotonic() > deadline:
            raise RuntimeError("the test monitoring server did not turn " + mode)
        time.sleep(0.02)


def protobuf_fields(data):
    """The fields of one protobuf message as (number, value) pairs: varints as ints, fixed
    widths as ints, length-delimited fields as bytes."""
    fields = []
    i = 0

    def varint():
        nonlocal i
        shift = value = 0
        while True:
            byte = data[i]
            i += 1
            value |= (byte & 0x7F) << shift
            if byte < 0x80:
                return value
            shift += 7

    while i < len(data):
        key = varint()
        number, wire = key >> 3, key & 7
        if wire == 0:
            fields.append((number, varint()))
        elif wire == 1:
            fields.append((number, int.from_bytes(data[i:i + 8], "little")))
            i += 8
        elif wire == 2:
            size = varint()
            fields.append((number, bytes(data[i:i + size])))
            i += size
        elif wire == 5:
            fields.append((number, int.from_bytes(data[i:i + 4], "little")))
            i += 4
        else:
            raise ValueError("wire type %d" % wire)
    return fields


MASK64 = (1 << 64) - 1


def string_hash(data, ccsid=1209):
    """The protocol hash of a text (what a String record sent by key carries): MurmurHash64A
    (seed 0xe17a1465) over the CCSID as a block of its own and the bytes, the length rounded up
    to even, a short tail read in byte-swapped 16-bit lanes."""
    m, r = 0xc6a4a7935bd1e995, 47

    def mix(h, k):
        k = (k * m) & MASK64
        k ^= k >> r
        k = (k * m) & MASK64
        return ((h ^ k) * m) & MASK64

    h = 0xe17a1465 ^ ((((len(data) + 1) & ~1) * m) & MASK64)
    h = mix(h, ccsid)
    blocks = len(data) // 8
    for i in range(blocks):
        h = mix(h, int.from_bytes(data[8 * i:8 * i + 8], "little"))
    tail = data[8 * blocks:]
    value = int.from_bytes(tail, "little") if tail else 0
    if len(tail) == 7:
        h = mix(h, value)
    elif tail:
        swapped = ((value & 0x00ff00ff00ff00ff) << 8) | ((value >> 8) & 0x00ff00ff00ff00ff)
        h = ((h ^ swapped) * m) & MASK64
    h ^= h >> r
    h = (h * m) & MASK64
    h ^= h >> r
    return h


def string_text(raw, known=()):
    """The text of a hashable-string record of the trace messages (1 hash, 2 CCSID, 3 bytes,
    4 truncated, 5 unavailable); one sent by its hash alone is looked up among the known texts
    ("#<hash>" when none matches), an unavailable one is None."""
    fields = protobuf_fields(raw)
    value = first_field(fields, 3)
    if value is not None:
        return value.decode("utf-8", "replace")
    if first_field(fields, 5):
        return None
    digest = first_field(fields, 1)
    for text in known:
        if string_hash(text.encode()) == digest:
            return text
    return "#%s" % digest


def first_field(fields, number, default=None):
    for n, value in fields:
        if n == number:
            return value
    return default


SUB_PATH_NODE_FIELD, SUB_PATH_LOCAL_PATH_FIELD, LOCAL_PATH_NODE_FIELD = 6, 11, 3


def sub_path_nodes(content, local_paths):
    """The nodes of a sub-path message in order; with local_paths also those of its local-path
    entries (a main path's own nodes travel there)."""
    for number, value in protobuf_fields(content):
        if number == SUB_PATH_NODE_FIELD:
            yield value
        elif number == SUB_PATH_LOCAL_PATH_FIELD and local_paths:
            for field, node in protobuf_fields(value):
                if field == LOCAL_PATH_NODE_FIELD:
                    yield node


def node_records(server, record_field, local_paths=False):
    """The fields of every record of that kind on every node of the sub-path messages the server
    received, in order."""
    records = []
    for _, content in server.messages(CONTENT_SUB_PATH):
        for node in sub_path_nodes(content, local_paths):
            for field, value in protobuf_fields(node):
                if field == record_field:
                    records.append(protobuf_fields(value))
    return records


def finished_paths(server):
    """(agent id, tag id) of every sub-path message that ends its path."""
    ends = []
    for _, content in server.messages(CONTENT_SUB_PATH):
        fields = protobuf_fields(content)
        if first_field(fields, 4, 0):
            ends.append((first_field(fields, 12, 0), first_field(fields, 2, 0)))
    return ends


def identifications(server):
    """The identification messages the server received, alone or inside the initial setup."""
    found = [protobuf_fields(c) for _, c in server.messages(CONTENT_IDENTIFICATION)]
    for _, content in server.messages(CONTENT_INITIAL_SETUP):
        inner = first_field(protobuf_fields(content), 2)
        if inner is not None:
            found.append(protobuf_fields(inner))
    return found


def bootstrap_version(identification):
    """(major, minor, revision, label) of the identification's bootstrap version, or None."""
    raw = first_field(identification, 2)
    if raw is None:
        return None
    version = protobuf_fields(raw)
    label = first_field(version, 4)
    text = first_field(protobuf_fields(label), 2, b"").decode() if label is not None else None
    return (first_field(version, 1), first_field(version, 2), first_field(version, 3), text)


def agent_environment(scratch, server_url, **extra):
    """The environment of an agent process: every path below scratch, the server on loopback."""
    env = dict(os.environ)
    for name in list(env):
        if name.startswith(("ZQ_", "ZEMBO_")) and name not in ("ZQ_TEST_LIBRARY",):
            del env[name]
    for sub in ("logs", "storage", "data", "varconfig"):
        os.makedirs(os.path.join(scratch, sub), exist_ok=True)
    env.update({
        "ZQ_TEST_LIBRARY": library_path(),
        "ZQ_TENANT": "harness",
        "ZQ_TENANTTOKEN": "harnesstoken",
        "ZQ_CONNECTION_POINT": server_url,
        "ZQ_LOGDIR": os.path.join(scratch, "logs"),
        "ZQ_STORAGE": os.path.join(scratch, "storage"),
        "ZQ_DATASTORAGE": os.path.join(scratch, "data"),
        "ZQ_VAR_CONFIG_DIR": os.path.join(scratch, "varconfig"),
        "ZQ_PERIODICTASKINTERVALMS": "500",
        PLATFORM_ENDPOINTS_VARIABLE: platform_endpoints(),
    })
    gate = fork_gate()
    if gate:
        # In front of the sanitizer runtime (which then must not insist on coming first): the
        # allocator's entry points and pthread_create behind the fork gate, so that a child
        # forked amid the agent's threads never hangs on the sanitizer's allocator locks.
        env["LD_PRELOAD"] = gate + (":" + env["LD_PRELOAD"] if env.get("LD_PRELOAD") else "")
    watch = os.environ.get("ZQ_TEST_EXIT_HANDLER_WATCH")
    if watch:
        # In front of everything, the sanitizer runtime included (which then must not insist
        # on coming first): it sees each registration before passing it on.
        env["LD_PRELOAD"] = watch + (":" + env["LD_PRELOAD"] if env.get("LD_PRELOAD") else "")
        env["ZQ_TEST_EXIT_HANDLER_LOG"] = os.path.join(scratch, "exit-handlers.log")
        env["ZQ_TEST_MAPPING_LOG"] = os.path.join(scratch, "loaded-object-mappings.log")
    env.update(extra)
    if (watch or gate) and "ASAN_OPTIONS" in env:
        env["ASAN_OPTIONS"] += ":verify_asan_link_order=0"
    return env


def fork_gate():
    """The sanitizer build's fork gate library for agent processes (ZQ_TEST_FORK_GATE), or
    None: not a sanitized run, or no gate given."""
    gate = os.environ.get("ZQ_TEST_FORK_GATE")
    if gate and "ASAN_OPTIONS" in os.environ and os.path.exists(gate):
        return gate
    return None


def exit_handlers_registered_off_the_first_thread(env):
    """The watch's records of exit handlers for the processes that ran with env, frames
    symbolised where the tools allow; empty when there were none (or no watch)."""
    return watch_records(env, "ZQ_TEST_EXIT_HANDLER_LOG")


def loaded_object_mapping_calls(env):
    """The watch's records of calls that gave back, unmapped, moved or re-protected pages of a
    loaded object (the program, a shared library) in the processes that ran with env, as
    exit_handlers_registered_off_the_first_thread gives its records."""
    return watch_records(env, "ZQ_TEST_MAPPING_LOG")


def watch_records(env, variable):
    """What the preloaded watch wrote to the file env's variable names, frames symbolised where
    the tools allow; empty when it wrote nothing (or no watch). The file goes."""
    path = env.get(variable)
    if not path or not os.path.exists(path):
        return ""
    with open(path, encoding="utf-8", errors="replace") as f:
        lines = f.read().splitlines()
    os.unlink(path)  # a later run with the same scratch starts clean
    # One symboliser call per object file: they are large, and a call reads all of it.
    frames = {}
    for index, line in enumerate(lines):
        match = re.match(r"(/[^(]+)\(\+(0x[0-9a-f]+)\)", line)
        if match:
            frames.setdefault(match.group(1), []).append((index, match.group(2)))
    if shutil.which("addr2line"):
        for objfile, places in frames.items():
            try:
                out = subprocess.run(["addr2line", "-f", "-C", "-e", objfile]
                                     + [address for _, address in places],
                                     capture_output=True, text=True, timeout=120).stdout
            except (OSError, subprocess.SubprocessError):
                continue
            names = out.split("\n")
            for number, (index, _) in enumerate(places):
                if 2 * number + 1 < len(names):
                    lines[index] += "  %s %s" % (names[2 * number], names[2 * number + 1])
    return "\n".join(lines)


def log_text(scratch):
    """Everything the agent logged below scratch/logs."""
    parts = []
    for root, _, files in os.walk(os.path.join(scratch, "logs")):
        for name in sorted(files):
            with open(os.path.join(root, name), "rb") as f:
                parts.append(f.read().decode("utf-8", "replace"))
    return "".join(parts)


def process_log_lines(log, pid):
    """The lines of the agent log (log_text) that process pid wrote, in their order."""
    tag = "[%d/" % pid
    return [line for line in log.splitlines() if tag in line]


def process_log_tail(log, pid, count=40, width=300):
    """The last count lines process pid wrote, each cut at width, for a failure's message."""
    lines = process_log_lines(log, pid)[-count:] if pid else []
    return "\n".join(line[:width] for line in lines) or "(nothing from pid %s)" % pid


# The agent scripts the running case has run (run_agent_script), for its failure messages
# (AgentScriptTest.captured); each case starts the list anew.
_case_runs = []


def run_agent_script(script, env, *args, timeout=120):
    """Runs script in a fresh interpreter (one per case: the agent's environment is fixed when
    it is created); returns the completed process. Its last stdout line is JSON."""
    run = subprocess.run([sys.executable, "-c", script] + [str(a) for a in args], env=env,
                         capture_output=True, text=True, timeout=timeout)
    _case_runs.append(run)
    # A registration off the first thread is a fork hazard wherever the case looks: any child
    # forked in that moment hangs at its exit.
    registered = exit_handlers_registered_off_the_first_thread(env)
    if registered:
        raise AssertionError("exit handler registered off the first thread (a child forked "
                             "meanwhile waits for ever at its exit):\n" + registered)
    # The pages of the program and its libraries are the loader's: one given back loses what
    # the loader wrote into it (a swapped-out relocated page comes back as the file's bytes).
    touched = loaded_object_mapping_calls(env)
    if touched:
        raise AssertionError("a loaded object's pages were given back, unmapped or "
                             "re-protected:\n" + touched)
    return run


def thread_stacks(pid, timeout=60, only_through=None):
    """Every thread's stack of a live process through gdb (for the message of a case that
    found it hung); a short note when there is no debugger or it could not attach.
    only_through: just the threads with a frame whose line holds this text or one of these
    texts (the agent's threads and those inside its exports, say, without the interpreter's)."""
    # The debugger itself runs without the sanitizer's preload.
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "ASAN_OPTIONS")}
    try:
        # The innermost frames say where a thread waits: each stack's first 24, each frame's
        # line cut short, so that the tail a failure message keeps still starts at a top.
        run = subprocess.run(["gdb", "-p", str(pid), "-batch", "-ex", "thread apply all bt 24"],
                             capture_output=True, text=True, timeout=timeout, env=env)
    except (OSError, subprocess.TimeoutExpired) as failure:
        return "no stacks of %d: %r" % (pid, failure)
    lines = [l[:240] for l in run.stdout.splitlines()
             if l.startswith(("#", "Thread ")) or "in ?? ()" in l]
    if only_through is not None:
        texts = (only_through,) if isinstance(only_through, str) else only_through
        threads, kept = [], []
        for line in lines + ["Thread "]:
            if line.startswith("Thread "):
                if any(t in l for l in kept[1:] for t in texts):
                    threads.extend(kept)
                kept = []
            kept.append(line)
        lines = threads
    return "stacks of %d:\n%s" % (pid, _tail("\n".join(lines), 12000))


def script_result(run):
    lines = [line for line in run.stdout.splitlines() if line.startswith("{")]
    if run.returncode != 0 or not lines:
        raise AssertionError("agent script failed (%s):\n%s\n%s"
                             % (run.returncode, run.stdout, run.stderr[-4000:]))
    return json.loads(lines[-1])


def _tail(text, size):
    return text if len(text) <= size else "[...]" + text[-size:]


def captured_text(runs, scratches_and_servers, stderr_bytes=12000, log_bytes=6000,
                  record_lines=20):
    """What a case captured, for its failure message: the error stream's tail of each agent
    script it ran (where harness.reap_child and harness.joined put a hung child's or thread's
    stacks), then per scratch directory the agent logs' tail (every "logs" folder below it) and
    the last requests of its server's record, a line each."""
    parts = []
    for number, run in enumerate(runs, 1):
        if run.stderr:
            parts.append("--- agent script %d (exit %s): error stream ---\n%s"
                         % (number, run.returncode, _tail(run.stderr, stderr_bytes)))
    for scratch, server in scratches_and_servers:
        logs = []
        for folder, _, files in sorted(os.walk(scratch)):
            if "/logs/" not in folder + "/":
                continue
            for name in sorted(files):
                try:
                    with open(os.path.join(folder, name), "rb") as f:
                        logs.append(f.read().decode("utf-8", "replace"))
                except OSError:
                    pass
        if logs:
            parts.append("--- agent log below %s ---\n%s" % (scratch, _tail("".join(logs),
                                                                           log_bytes)))
        if server is not None and server.record and os.path.exists(server.record):
            requests = recorded_requests(server.record)
            shown = []
            for number, request in enumerate(requests[-record_lines:],
                                              max(1, len(requests) - record_lines + 1)):
                messages = [m for e in request.get("envelopes") or [] for m in e["messages"]]
                shown.append("#%d %s %s, %d messages: %s" % (
                    number, request.get("method"), request.get("target"), len(messages),
                    " ".join("%s/%x" % (m.get("contentType"), m.get("senderId64", 0))
                             for m in messages)[:300]))
            parts.append("--- the server's record: %d requests, the last %d (content type/"
                         "sender of each message) ---\n%s"
                         % (len(requests), len(shown), "\n".join(shown)))
    return "\n".join(parts)


class AgentScriptTest(unittest.TestCase):
    """Cases that run an agent script in a child interpreter, each against a test monitoring
    server of its own in a scratch directory of its own. Every failed assertion of a case
    carries what the case captured (captured_text)."""

    def setUp(self):
        server_program()
        del _case_runs[:]
        self._started = []
        self.top = tempfile.mkdtemp()
        # ZQ_TEST_KEEP_SCRATCH=1 keeps every scratch directory (logs, storage) for a look after
        # a failed run; the directory is written to stderr.
        if os.environ.get("ZQ_TEST_KEEP_SCRATCH") == "1":
            sys.stderr.write("scratch kept in %s\n" % self.top)
        else:
            self.addCleanup(shutil.rmtree, self.top, ignore_errors=True)

    def start_server(self, runtime_config=None, server_requests=False):
        """A server and a scratch directory of its own for one agent process."""
        scratch = tempfile.mkdtemp(dir=self.top)
        server = MonitoringServer(scratch, runtime_config, server_requests=server_requests)
        self.addCleanup(server.stop)
        self._started.append((scratch, server))
        return scratch, server

    def captured(self):
        """What this case captured so far (captured_text)."""
        return captured_text(_case_runs, getattr(self, "_started", []))

    def _formatMessage(self, msg, standardMsg):
        # Every assertion's failure message (unittest builds them all here): a failure of a
        # process, fork or end-to-end case shows its stacks, logs and server record, so that a
        # slow machine can be told from a hang.
        message = super()._formatMessage(msg, standardMsg)
        captured = self.captured()
        return message + ("\n" + captured if captured else "")


# The stack-sample readers through the test-only sampling library (zq_sampling_*), which the
# runner names in ZQ_TEST_SAMPLING_LIBRARY. Never the shipped library.
SAMPLING_ABI_IDS = {(3, 14): 0, (3, 13): 1, (3, 12): 2, (3, 11): 3}


def sampling_library_path():
    return os.environ.get("ZQ_TEST_SAMPLING_LIBRARY")


class SamplingRefused(Exception):
    """The factory made no reader; the text is its exception's."""


_sampling = None


def sampling_libraries():
    """(PyDLL, CDLL) views of the sampling library: the factory runs holding the interpreter's
    lock, captures without it, as the sampler thread's do."""
    global _sampling
    if _sampling is None:
        path = sampling_library_path()
        if not path:
            raise unittest.SkipTest("ZQ_TEST_SAMPLING_LIBRARY is not set")
        locked, free = ctypes.PyDLL(path), ctypes.CDLL(path)
        locked.zq_sampling_create.argtypes = [ctypes.c_int] * 5
        locked.zq_sampling_create.restype = ctypes.c_void_p
        locked.zq_sampling_registry_contains.argtypes = [ctypes.c_int, ctypes.c_void_p]
        free.zq_sampling_last_error.argtypes = [ctypes.c_char_p, ctypes.c_int]
        free.zq_sampling_destroy.argtypes = [ctypes.c_void_p]
        free.zq_sampling_destroy.restype = None
        free.zq_sampling_set_limits.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int]
        free.zq_sampling_set_limits.restype = None
        free.zq_sampling_capture.argtypes = [ctypes.c_void_p]
        free.zq_sampling_thread.argtypes = [ctypes.c_void_p, ctypes.c_int,
                                            ctypes.POINTER(ctypes.c_uint64)]
        free.zq_sampling_thread.restype = None
        free.zq_sampling_frame.argtypes = [ctypes.c_void_p, ctypes.c_int]
        free.zq_sampling_frame.restype = ctypes.c_uint64
        free.zq_sampling_describe.argtypes = [ctypes.c_void_p, ctypes.c_uint64, ctypes.c_char_p,
                                              ctypes.c_int]
        free.zq_sampling_log.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        free.zq_sampling_start_loop.argtypes = [ctypes.c_void_p, ctypes.c_int]
        free.zq_sampling_start_loop.restype = None
        free.zq_sampling_loop_captures.argtypes = [ctypes.c_void_p]
        free.zq_sampling_loop_captures.restype = ctypes.c_uint64
        free.zq_sampling_time_captures.argtypes = [ctypes.c_void_p, ctypes.c_int]
        free.zq_sampling_time_captures.restype = ctypes.c_double
        _sampling = (locked, free)
    return _sampling


def _sampling_text(function, *args):
    size = function(*args, None, 0)
    if size <= 0:
        return None
    buffer = ctypes.create_string_buffer(size)
    function(*args, buffer, size)
    return buffer.value.decode("utf-8", "replace")


def code_registry_contains(code, abi_id=None):
    """Whether this interpreter's build's code registry enlists the code object; None while
    the build has no registry."""
    locked, _ = sampling_libraries()
    if abi_id is None:
        abi_id = SAMPLING_ABI_IDS[sys.version_info[:2]]
    found = locked.zq_sampling_registry_contains(abi_id, code if isinstance(code, int) else id(code))
    return None if found < 0 else bool(found)


class SampleReader:
    """A sample reader of this interpreter's version build (or abi_id's)."""

    def __init__(self, frame_limit=1000, thread_limit=1000, allow_insecure=False, debug=0,
                 abi_id=None):
        locked, self.lib = sampling_libraries()
        if abi_id is None:
            abi_id = SAMPLING_ABI_IDS[sys.version_info[:2]]
        self.handle = locked.zq_sampling_create(abi_id, frame_limit, thread_limit,
                                                int(allow_insecure), debug)
        if not self.handle:
            raise SamplingRefused(_sampling_text(self.lib.zq_sampling_last_error))

    def set_limits(self, frame_limit, thread_limit):
        self.lib.zq_sampling_set_limits(self.handle, frame_limit, thread_limit)

    def capture(self):
        """[(native thread id, [method id, ...] innermost first)] in thread-list order."""
        count = self.lib.zq_sampling_capture(self.handle)
        if count < 0:
            raise AssertionError("the capture threw")
        record = (ctypes.c_uint64 * 3)()
        threads = []
        for index in range(count):
            self.lib.zq_sampling_thread(self.handle, index, record)
            first, frames = record[1], record[2]
            ids = [self.lib.zq_sampling_frame(self.handle, first + i) for i in range(frames)]
            threads.append((record[0], ids))
        return threads

    def describe(self, method_id):
        """(class, method, file) of a sampled method id."""
        text = _sampling_text(self.lib.zq_sampling_describe, self.handle, method_id)
        return tuple(text.split("\t")) if text is not None else None

    def names(self, ids):
        """Qualified names ("Class.method", or "function") of the ids."""
        names = []
        for method_id in ids:
            cls, method, _ = self.describe(method_id)
            names.append(cls + "." + method if cls else method)
        return names

    def log(self):
        return _sampling_text(self.lib.zq_sampling_log, self.handle) or ""

    def close(self):
        """Frees the reader; the next code event removes its code watcher, so one is made
        here, and a later reader of the same build can be set up."""
        if self.handle:
            self.lib.zq_sampling_destroy(self.handle)
            self.handle = None
            compile("0", "<release code registry>", "eval")
