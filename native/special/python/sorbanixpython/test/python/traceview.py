"""The paths a test monitoring server received, decoded from its record file: every sub-path
message merged into one path per (agent id, tag id), with its nodes in index order and their
attachments (web requests in and out, SQL, exceptions, autosensor samples) as plain values; and
the paths printed as a readable tree. Texts are read inline (the agent runs with
"correlation.inlineStrings") or looked up among known texts by their hash."""
import harness

NODE_TYPES = {1: "method", 2: "link", 3: "logging", 4: "exception"}

# Fields of the sub-path message, its metadata and its nodes.
SP_TAG, SP_LAST, SP_META, SP_NODES, SP_LOCAL, SP_AGENT = 2, 4, 5, 6, 11, 12
META_PARENT_AGENT, META_PARENT_TAG, META_PARENT_LINK = 5, 6, 7
META_TRACE_PARENT, META_AUTOSENSOR = 25, 29
LOCAL_NODES = 3
N_TYPE, N_INDEX, N_DEPTH, N_METHOD, N_EXIT_BY_EXCEPTION, N_LINK = 1, 2, 3, 6, 8, 11
N_WEB, N_SQL, N_CLIENT, N_AUTOSENSOR, N_EXCEPTION, N_SPAN = 14, 19, 22, 25, 54, 81
# Web request: method, URI, status, request attributes, application id.
WEB_METHOD, WEB_URI, WEB_ATTRIBUTES, WEB_STATUS, WEB_APPLICATION = 2, 3, 9, 15, 21
CLIENT_URI, CLIENT_METHOD, CLIENT_STATUS = 1, 3, 4
SQL_TEXT, SQL_ROWS = 1, 3
EXCEPTION_DATA, EXCEPTION_CLASS, EXCEPTION_MESSAGE = 2, 2, 3


def _fields(raw):
    return harness.protobuf_fields(raw)


def _first(fields, number, default=None):
    return harness.first_field(fields, number, default)


class Node:
    def __init__(self, index):
        self.index = index
        self.depth = 0
        self.type = 0
        self.method_id = 0
        self.exit_by_exception = False
        self.link_id = None
        self.span_id = None
        # Record kind -> its fields over every message that carried a part of it.
        self.records = {}
        self.samples = []

    def merge(self, fields):
        for number, value in fields:
            if number == N_TYPE:
                self.type = value
            elif number == N_DEPTH:
                self.depth = value
            elif number == N_METHOD:
                self.method_id = value
            elif number == N_EXIT_BY_EXCEPTION:
                self.exit_by_exception = bool(value)
            elif number == N_LINK:
                self.link_id = value
            elif number == N_SPAN:
                self.span_id = value.hex()
            elif number == N_AUTOSENSOR:
                self.samples += autosensor_events(value)
            elif number in (N_WEB, N_SQL, N_CLIENT, N_EXCEPTION):
                self.records.setdefault(number, []).extend(_fields(value))

    def text(self, kind, number, known=()):
        raw = _first(self.records.get(kind, []), number)
        return harness.string_text(raw, known) if raw is not None else None

    def number(self, kind, number):
        return _first(self.records.get(kind, []), number)

    @property
    def web_request(self):
        """{method, uri, status, application, attributes} of an incoming request, or None."""
        if N_WEB not in self.records:
            return None
        attributes = {}
        for n, raw in self.records[N_WEB]:
            if n == WEB_ATTRIBUTES:
                pair = _fields(raw)
                attributes[harness.string_text(_first(pair, 1))] = \
                    harness.string_text(_first(pair, 2))
        return {"method": self.text(N_WEB, WEB_METHOD), "uri": self.text(N_WEB, WEB_URI),
                "status": self.number(N_WEB, WEB_STATUS),
                "application": self.text(N_WEB, WEB_APPLICATION), "attributes": attributes}

    @property
    def client_request(self):
        if N_CLIENT not in self.records:
            return None
        return {"method": self.text(N_CLIENT, CLIENT_METHOD),
                "uri": self.text(N_CLIENT, CLIENT_URI),
                "status": self.number(N_CLIENT, CLIENT_STATUS)}

    @property
    def sql(self):
        if N_SQL not in self.records:
            return None
        return {"statement": self.text(N_SQL, SQL_TEXT), "rows": self.number(N_SQL, SQL_ROWS)}

    @property
    def exceptions(self):
        """[(class, message)] of the exception chain, outermost first; None without one."""
        if N_EXCEPTION not in self.records:
            return None
        chain = []
        for n, raw in self.records[N_EXCEPTION]:
            if n == EXCEPTION_DATA:
                data = _fields(raw)
                chain.append((harness.string_text(_first(data, EXCEPTION_CLASS)),
                              harness.string_text(_first(data, EXCEPTION_MESSAGE))))
        return chain


class Path:
    def __init__(self, agent_id, tag_id):
        self.agent_id = agent_id
        self.tag_id = tag_id
        self.finished = False
        self.messages = 0
        self.parent = None
        self.trace_parent = None
        self.nodes = {}
        self.samples = []

    def merge(self, fields):
        self.messages += 1
        for number, value in fields:
            if number == SP_LAST:
                self.finished = self.finished or bool(value)
            elif number == SP_META:
                self._merge_meta(_fields(value))
            elif number == SP_NODES:
                self._merge_node(_fields(value))
            elif number == SP_LOCAL:
                for n, raw in _fields(value):
                    if n == LOCAL_NODES:
                        self._merge_node(_fields(raw))

    def _merge_meta(self, meta):
        parent_tag = _first(meta, META_PARENT_TAG)
        if parent_tag is not None:
            self.parent = (_first(meta, META_PARENT_AGENT, 0), parent_tag,
                           _first(meta, META_PARENT_LINK, 0))
        for number, record in meta:
            if number == META_TRACE_PARENT:
                # A message field that occurs more than once is merged field by field.
                parent = _fields(record)
                trace, span = self.trace_parent or ("", "")
                self.trace_parent = (_first(parent, 2, bytes.fromhex(trace)).hex(),
                                     _first(parent, 3, bytes.fromhex(span)).hex())
            elif number == META_AUTOSENSOR:
                for n, attachment in _fields(record):
                    if n == 4:
                        self.samples += autosensor_events(attachment)

    def _merge_node(self, fields):
        index = _first(fields, N_INDEX, 0)
        self.nodes.setdefault(index, Node(index)).merge(fields)

    def ordered_nodes(self):
        return [self.nodes[i] for i in sorted(self.nodes)]

    @property
    def root_request(self):
        for node in self.ordered_nodes():
            if node.web_request is not None:
                return node.web_request
        return None

    def all_samples(self):
        stacks = list(self.samples)
        for node in self.nodes.values():
            stacks += node.samples
        return stacks


def autosensor_events(attachment):
    """The frame lists (innermost first) of the events of one autosensor attachment. An event
    carries only the frames it does not share with the event before it: its "reuse" outermost
    frames are that event's."""
    stacks = []
    previous = []
    for number, raw in _fields(attachment):
        if number != 1:
            continue
        event = _fields(raw)
        reuse = _first(event, 1, 0)
        frames = []
        for n, value in event:
            if n == 3:
                frames += [int.from_bytes(value[i:i + 8], "little")
                           for i in range(0, len(value), 8)]
        stack = frames + (previous[len(previous) - reuse:] if reuse else [])
        stacks.append(stack)
        previous = stack
    return stacks


def autosensor_stacks(content):
    """The frame lists of every autosensor event of one sub-path message: on its nodes, on the
    nodes of its local paths and in its metadata's autosensor records."""
    path = Path(0, 0)
    path.merge(_fields(content))
    return path.all_samples()


def ambient_method_ids(content):
    """The method ids of the sample tree of one stack-sampling packet."""
    found = set()
    for number, raw in _fields(content):
        if number == 20:
            method = _first(_fields(raw), 3)
            if method is not None:
                found.add(method)
    return found


PACKET_AGENT_ID = 7


def ambient_agent_id(content):
    """The 64-bit id of the agent that sent one stack-sampling packet (0 when absent)."""
    return _first(_fields(content), PACKET_AGENT_ID, 0)


# A companion's packet: the processes whose captures it merged, in index order, and which of
# them each sample node was seen in (the node's own index or its threads').
PACKET_PROCESSES, PROCESS_PID, PROCESS_RUNS = 8, 1, 3
NODE_METHOD, NODE_THREADS, NODE_PROCESS, THREAD_PROCESS = 3, 7, 8, 4


def ambient_processes(content):
    """(pid, run count) of each process section of one stack-sampling packet, in index order."""
    found = []
    for number, raw in _fields(content):
        if number == PACKET_PROCESSES:
            fields = _fields(raw)
            found.append((_first(fields, PROCESS_PID, 0), _first(fields, PROCESS_RUNS, 0)))
    return found


def ambient_method_pids(content):
    """{method id: set of pids} of one multi-process stack-sampling packet: the processes whose
    samples reached a node of that method."""
    pids = [pid for pid, _ in ambient_processes(content)]
    found = {}
    for number, raw in _fields(content):
        if number != 20:
            continue
        fields = _fields(raw)
        indexes = [v for n, v in fields if n == NODE_PROCESS]
        indexes += [v for n, thread in fields if n == NODE_THREADS
                    for m, v in _fields(thread) if m == THREAD_PROCESS]
        seen = found.setdefault(_first(fields, NODE_METHOD), set())
        seen.update(pids[i] for i in indexes if 0 <= i < len(pids))
    return found


# Agent timeseries (AgentTimeseriesMessage3): lists of items, each with its id and statistic
# counter.
CONTENT_AGENT_TIMESERIES = 94
TS_LISTS, TS_ITEMS, TS_ID, TS_STAT = 3, 2, 2, 4
# StatCounterDataPoint: min, max, sum, count.
STAT_MAX, STAT_SUM = 2, 3


def timeseries_sums(server, senders=None, statistic=STAT_SUM):
    """{timeseries id: [sum of each data point]} over every agent-timeseries message (of the
    agents whose ids are in senders, when given); statistic=STAT_MAX: the largest sample of
    each data point instead."""
    import struct
    found = {}
    if senders is None:
        contents = [c for _, c in server.messages(CONTENT_AGENT_TIMESERIES)]
    else:
        wanted = {s & (2 ** 64 - 1) for s in senders}
        contents = [bytes.fromhex(m["content"]) for r in server.requests()
                    for e in r["envelopes"] for m in e["messages"]
                    if m["contentType"] == CONTENT_AGENT_TIMESERIES
                    and m.get("senderId64", 0) & (2 ** 64 - 1) in wanted]
    for content in contents:
        for number, metric_list in _fields(content):
            if number != TS_LISTS:
                continue
            for inner, raw in _fields(metric_list):
                if inner != TS_ITEMS:
                    continue
                item = _fields(raw)
                stat = _first(item, TS_STAT)
                if stat is None:
                    continue
                total = _first(_fields(stat), statistic, 0)
                found.setdefault(_first(item, TS_ID), []).append(
                    struct.unpack("<d", total.to_bytes(8, "little"))[0])
    return found


def received_paths(server):
    """Every path the server received, merged over its messages, in order of first arrival."""
    paths = {}
    for _, content in server.messages(harness.CONTENT_SUB_PATH):
        fields = _fields(content)
        key = (_first(fields, SP_AGENT, 0), _first(fields, SP_TAG, 0))
        if key not in paths:
            paths[key] = Path(*key)
        paths[key].merge(fields)
    return list(paths.values())


def duplicate_paths(server):
    """Keys of paths whose end arrived more than once (a path must end exactly once)."""
    ends = harness.finished_paths(server)
    return sorted({key for key in ends if ends.count(key) > 1})


def function_names(*modules):
    """{method id: qualified name} of the functions and methods of the modules, by the rule
    the sample readers and the driver's registrations share."""
    import inspect
    names = {}

    def add(function):
        # A decorated function: the wrapper's frames and the wrapped function's both show.
        for each in {function, inspect.unwrap(function)}:
            code = getattr(each, "__code__", None)
            if code is None:
                continue
            qualname = getattr(code, "co_qualname", each.__qualname__)
            owner, _, name = qualname.rpartition(".")
            names[harness.sampled_method_id(owner, name, code.co_filename)] = qualname

    for module in modules:
        for value in list(vars(module).values()):
            try:
                if inspect.isfunction(value):
                    add(value)
                elif inspect.isclass(value) and value.__module__ == module.__name__:
                    for member in list(vars(value).values()):
                        if inspect.isfunction(member):
                            add(member)
            except Exception:  # noqa: BLE001 - an odd object is passed over
                continue
    return names


def format_tree(paths, names, ambient=0, per_kind=None):
    """The paths as text: one block per path (children of a cross-service call indented below
    the call that made them), nodes by depth with their attachments and sampled frames. With
    per_kind, only that many paths of each (service, method, URI, status) are shown."""
    by_link = {}
    for path in paths:
        if path.parent is not None:
            by_link.setdefault(path.parent, []).append(path)
    shown = set()
    lines = []

    def name(method_id):
        return names.get(method_id, "#%016x" % method_id)

    def show(path, indent):
        shown.add(id(path))
        request = path.root_request or {}
        head = "%s%s %s %s -> %s" % (
            indent, request.get("application") or "?", request.get("method") or "",
            request.get("uri") or "", request.get("status"))
        head += "   (agent %016x, path %d%s)" % (path.agent_id, path.tag_id,
                                                "" if path.finished else ", unfinished")
        if path.trace_parent:
            head += " trace %s" % path.trace_parent[0]
            if path.trace_parent[1]:
                head += " parent span %s" % path.trace_parent[1]
        lines.append(head)
        for node in path.ordered_nodes():
            pad = indent + "    " + "  " * node.depth
            label = NODE_TYPES.get(node.type, str(node.type))
            text = name(node.method_id) if node.type == 1 else label
            details = []
            if node.web_request and node.web_request["attributes"]:
                details.append(" ".join("%s=%s" % kv
                                        for kv in node.web_request["attributes"].items()))
            if node.client_request:
                details.append("calls %(method)s %(uri)s -> %(status)s" % node.client_request)
            if node.sql:
                details.append("SQL %(statement)r rows=%(rows)s" % node.sql)
            if node.exceptions:
                details.append("raised " + " <- ".join("%s(%r)" % e for e in node.exceptions))
            elif node.exit_by_exception:
                details.append("left by exception")
            if node.link_id is not None:
                details.append("link %d" % node.link_id)
            lines.append(pad + text + ("   [" + "; ".join(details) + "]" if details else ""))
            if node.link_id is not None:
                for child in by_link.get(((path.agent_id & 0xFFFFFFFF), path.tag_id,
                                          node.link_id), []):
                    show(child, pad + "  => ")
        samples = path.all_samples()
        if samples:
            counted = {}
            for stack in samples:
                # Innermost first; the outermost frames (the server's loop) are left out.
                key = " < ".join(name(m) for m in stack[:6]) + (" < ..." if len(stack) > 6
                                                                   else "")
                counted[key] = counted.get(key, 0) + 1
            top = sorted(counted.items(), key=lambda kv: -kv[1])[:3]
            for stack, count in top:
                lines.append("%s    sampled %dx: %s" % (indent, count, stack))

    kinds = {}

    def wanted(path):
        request = path.root_request or {}
        kind = tuple(request.get(k) for k in ("application", "method", "uri", "status"))
        kinds[kind] = kinds.get(kind, 0) + 1
        return per_kind is None or kinds[kind] <= per_kind

    # Paths that continue no other first, each with the paths its calls started; then the rest.
    for path in paths:
        if path.parent is None and wanted(path):
            show(path, "")
    # Then those whose calling path never arrived.
    known = {(p.agent_id & 0xFFFFFFFF, p.tag_id) for p in paths}
    for path in paths:
        if (id(path) not in shown and path.parent is not None and path.parent[:2] not in known
                and wanted(path)):
            show(path, "")
    lines.append("%d paths (%d shown), %d ambient stack-sampling packets"
                 % (len(paths), len(shown), ambient))
    return "\n".join(lines)
