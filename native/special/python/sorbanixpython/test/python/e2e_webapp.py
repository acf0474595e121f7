"""The traced web application end to end (webapp.py through agentdriver.py): a few hundred
requests from a thread pool against the front service, checked on what the test monitoring
server received. ZQ_WEBAPP_FLAVOUR picks the front service: "gunicorn" (Debian's gunicorn and
interpreter, three workers recycled every few dozen requests, one agent per worker made after
the fork), "master" (the same gunicorn with the application preloaded and one forkable agent
made in the master: the workers report through its companion; one worker and then the companion
are SIGKILLed during the load) or "single" (wsgiref in this interpreter); "uwsgi" (Debian's
uWSGI, --master --processes 4, --lazy-apps: an agent made in each worker, workers recycled) and
"uwsgi-master" (the same uWSGI with the application and one forkable agent loaded in the
master, which traces a request before uWSGI forks its workers in C, unannounced to the
interpreter: a worker either traces, every path of its requests reaching the server, or its
agent log says once that it runs without an agent and none of its paths arrive); "user" and
"master-user" are the two gunicorn ones started as root with the workers switched to an
unprivileged user (--user, --group), where after the load every worker is recycled once more and
the server asks the agents (the companion, in the master's) for the methods of the paths the new
workers served. The back service is always one wsgiref process of this interpreter. The whole
run happens once per class; the cases read its results."""
import json
import os
import signal
import socket
import sys
import tempfile
import threading
import time
import unittest
import urllib.request

import harness
import traceview
import webrun

FLAVOUR = os.environ.get("ZQ_WEBAPP_FLAVOUR", "single")
REQUESTS = int(os.environ.get("ZQ_WEBAPP_REQUESTS", "150"))
# The client threads of the plain load.
LOAD_THREADS = 8
# uWSGI as it is usually run: --master --processes 4.
UWSGI = {"uwsgi": "lazy", "uwsgi-master": "master"}.get(FLAVOUR)
WORKERS, MAX_REQUESTS = (4 if UWSGI else 3), 30

# The method nodes of each route in index order, as (qualified name, depth).
EXPECTED_NODES = {
    "/nested": [("Middleware.__call__", 0), ("load_cart", 1), ("price_items", 1),
                ("apply_discount", 2)],
    "/slow": [("Middleware.__call__", 0), ("spin_work", 1)],
    "/call": [("Middleware.__call__", 0), ("call_backend", 1), ("Agent.http_call", 2)],
    "/fail": [("Middleware.__call__", 0), ("checkout", 1), ("parse_order", 2)],
    "/sql": [("Middleware.__call__", 0), ("count_orders", 1), ("Agent.sql", 2)],
}
EXPECTED_STATUS = {"/nested": 200, "/slow": 200, "/call": 200, "/fail": 500, "/sql": 200}
MASTER = FLAVOUR in ("master", "master-user")
# gunicorn started as root, its workers switched to an unprivileged user.
SWITCHED = FLAVOUR in ("user", "master-user")
FORKING = FLAVOUR in ("gunicorn", "user") or MASTER or UWSGI is not None
# uWSGI's master forks its workers behind the interpreter's back.
UNANNOUNCED = UWSGI == "master"
# What a process forked that way logs, once, when it runs without an agent.
NO_AGENT_LINE = "Forked without the interpreter's fork notifications (pid %d, parent %d)"
# The recycle after the load: requests in rounds of this many until no worker of before serves.
RECYCLE_ROUND, RECYCLE_BOUND_S = 10, 90
# SIGTERM to the gunicorn master ends its whole group within this (each interpreter's teardown
# under the address sanitizer takes seconds).
GROUP_STOP_BOUND_S = 60
# A request that hangs (no worker serves) fails in this time and the run reports it, instead of
# the whole run outlasting the test's time-out.
REQUEST_TIMEOUT_S = 20
# Python runtime measurements: GC collections of generation 0, heap blocks, active threads.
TS_GC_GEN0, TS_HEAP_BLOCKS, TS_THREADS = 199001, 199013, 199014
# The companion sums the measurements of the processes that reported within one OS-metrics
# interval (500 ms here): each process reports once a second, so four intervals keep every
# live one in each sum. The series come once a sending period (3 s here): the run waits this
# long for the companion's first report.
MEASUREMENT_OPTIONS = (("optionOsMetricsMultiplierNative", 4),) if MASTER else ()
REPORT_BOUND_S = 30
W3C_TRACE = "4bf92f3577b34da6a3ce929d0e0e4736"
W3C_PARENT = "00f067aa0ba902b7"


def by_request_id(paths, application):
    found = {}
    for path in paths:
        request = path.root_request
        if request and request["application"] == application:
            request_id = request["attributes"].get("request.id")
            if request_id is not None:
                found.setdefault(request_id, []).append(path)
    return found


def counted(run):
    """The responses whose paths must be on the server exactly once: answered, by a worker that
    was not SIGKILLed (a killed worker's last paths may be lost, never doubled), nor one that
    said it runs without an agent."""
    killed = (str(run["faults"].get("worker", "")), str(run["faults"].get("worker since", "")))
    untraced = {str(p) for p in run.get("untraced", ())}
    return [r for r in run["responses"]
            if r[2] and (r[3].get("X-Served-By"), r[3].get("X-Served-Since")) != killed
            and r[3].get("X-Served-By") not in untraced]


def untraced_workers(logs, workers, master):
    """{worker pid: lines} of the workers whose agent log says they run without an agent."""
    found = {}
    for pid in workers:
        line = NO_AGENT_LINE % (pid, master)
        said = [x for x in logs.splitlines() if line in x]
        if said:
            found[pid] = said
    return found


def method_nodes(path, names):
    return [(names.get(n.method_id, "#%x" % n.method_id), n.depth)
            for n in path.ordered_nodes() if n.type == 1]


def wait_for_requests(server, responses, timeout=90):
    """Waits until each response's request has its finished path on the server: whether all
    came within the time."""
    ids = {str(r[0]) for r in responses}

    def arrived():
        # Each poll decodes all that arrived: twice a second is enough.
        time.sleep(0.5)
        paths = traceview.received_paths(server)
        front = by_request_id([p for p in paths if p.finished], "front-service")
        return ids <= set(front)
    return server.wait_for(arrived, timeout=timeout)


def front_agents(server):
    """The agent ids the front service's paths carry: in the master's flavour, its companion's."""
    return {p.agent_id for p in traceview.received_paths(server)
            if (p.root_request or {}).get("application") == "front-service"}


def front_series(server, agents):
    """Whether the front service's agents sent the three runtime series."""
    # Each poll decodes the whole record: a few times a second is enough.
    time.sleep(0.2)
    series = traceview.timeseries_sums(server, agents)
    return all(series.get(ts) for ts in (TS_GC_GEN0, TS_HEAP_BLOCKS, TS_THREADS))


def node_named(path, names, name):
    for node in path.ordered_nodes():
        if node.type == 1 and names.get(node.method_id) == name:
            return node
    return None


def link_below(path, node):
    """The link node made on the node (the next one in index order, one level deeper)."""
    nodes = path.ordered_nodes()
    at = nodes.index(node)
    for candidate in nodes[at + 1:]:
        if candidate.depth <= node.depth:
            break
        if candidate.type == 2:
            return candidate
    return None


def failure_report(run, lines=40):
    def tail(text):
        return "\n".join(text.splitlines()[-lines:])
    parts = ["--- %s output:\n%s" % (name, tail(text)) for name, text in run["outputs"].items()]
    parts += ["--- %s agent log:\n%s" % (name, tail(text)) for name, text in run["logs"].items()]
    # Where the front service waited while a request got no answer (its processes' stacks).
    parts += ["--- " + report for report in run.get("stuck", [])]
    record = run.get("record")
    if record and os.path.exists(record):
        with open(record, "rb") as f:
            text = f.read().decode("utf-8", "replace")
        # Each line holds a whole request: its first characters say enough.
        parts.append("--- server record, last lines:\n" + "\n".join(
            x[:300] for x in text.splitlines()[-lines // 4:]))
    return "\n".join(parts) + "\n"


class WebApplicationRun(harness.AgentScriptTest):
    outcome = None

    def results(self):
        if WebApplicationRun.outcome is None:
            if UWSGI and not webrun.uwsgi_available():
                WebApplicationRun.outcome = unittest.SkipTest(
                    "Debian's uwsgi and uwsgi-plugin-python3 are not installed")
            elif FORKING and not UWSGI and not webrun.gunicorn_available():
                WebApplicationRun.outcome = unittest.SkipTest("Debian's gunicorn is not installed")
            else:
                try:
                    WebApplicationRun.outcome = self.execute()
                except Exception as failure:  # noqa: BLE001 - every case reports it
                    WebApplicationRun.outcome = failure
                    raise
        if isinstance(WebApplicationRun.outcome, BaseException):
            raise WebApplicationRun.outcome
        return WebApplicationRun.outcome

    def captured(self):
        if isinstance(WebApplicationRun.outcome, dict):
            return WebApplicationRun.outcome["captured"]
        return super().captured()

    def execute(self):
        started = time.monotonic()
        scratch, server = self.start_server(webrun.SERVER_SWITCHES, server_requests=SWITCHED)
        stack = webrun.Stack(scratch, gunicorn=FORKING and not UWSGI, uwsgi=UWSGI,
                             workers=WORKERS,
                             max_requests=MAX_REQUESTS, server=server, master=MASTER,
                             user=webrun.UNPRIVILEGED if SWITCHED else None,
                             agent_options=MEASUREMENT_OPTIONS)
        phases = {"start": time.monotonic() - started}
        faults = {}
        resolved, workers_ids = {}, {}
        del webrun.stuck_reports[:]
        if SWITCHED:
            webrun.served_ids = workers_ids
        try:
            if MASTER:
                responses = self.load_with_faults(stack, server, faults)
            else:
                responses = webrun.drive(stack.front.url, REQUESTS, threads=LOAD_THREADS,
                                         on_stuck=stack.front_stacks)
            if SWITCHED:
                responses += self.recycle_and_resolve(stack, server, len(responses), resolved)
                # The workers that answered (a worker forks as root and switches before it
                # serves; one just forked may not have yet), each by its pid and start time,
                # read as its answer came: a recycled worker is gone by now, and its pid may
                # name a new worker, still root.
                webrun.served_ids = None
            phases["load"] = time.monotonic() - started
            # The W3C test-service contract: one call, continued from a traceparent.
            body = json.dumps([{"url": stack.back.url + "/inner", "arguments": [1, "two"]}])
            w3c = urllib.request.Request(
                stack.back.url + "/test", data=body.encode(), method="POST",
                headers={"traceparent": "00-%s-%s-01" % (W3C_TRACE, W3C_PARENT),
                         "tracestate": "congo=t61rcWkgMzE", "X-Request-Id": "w3c"})
            with urllib.request.urlopen(w3c, timeout=60) as response:
                w3c_status = response.status
            served = sorted({int(r[3]["X-Served-By"]) for r in responses if r[2]})
            if UNANNOUNCED:
                # A worker logs at its start whether it has no agent.
                untraced = untraced_workers(stack.agent_logs()["front"], served,
                                            stack.front.process.pid)
                faults["untraced"] = untraced
            wait_for_requests(server, counted({"responses": responses, "faults": faults,
                                               "untraced": faults.get("untraced", {})}))
            phases["arrived"] = time.monotonic() - started
            if MASTER:
                faults["front agents"] = front_agents(server)
                faults["measured"] = bool(server.wait_for(
                    lambda: front_series(server, faults["front agents"]), REPORT_BOUND_S))
                phases["measured"] = time.monotonic() - started
        finally:
            webrun.served_ids = None
            codes = stack.stop()
        phases["stopped"] = time.monotonic() - started
        outcome = {"responses": responses, "w3c": w3c_status, "codes": codes, "faults": faults,
                   "untraced": faults.get("untraced", {}), "served": served,
                   "resolved": resolved, "workers_ids": workers_ids,
                   "adopted": stack.adopted, "stop_seconds": stack.front.stop_seconds,
                   "remaining": [p for p in webrun.descendants(os.getpid())
                                 if p != server.process.pid and not webrun._zombie(p)],
                   "front timeseries": traceview.timeseries_sums(
                       server, faults.get("front agents", set())),
                   "front peaks": traceview.timeseries_sums(
                       server, faults.get("front agents", set()), traceview.STAT_MAX),
                   "leftovers": stack.leftovers(), "logs": stack.agent_logs(),
                   "stuck": list(webrun.stuck_reports),
                   "sanitizer deadlocks": list(stack.sanitizer_deadlocks),
                   "outputs": {s.name: s.log() for s in stack.services},
                   "paths": traceview.received_paths(server),
                   "duplicates": traceview.duplicate_paths(server),
                   "ambient": server.messages(99),
                   "names": webrun.names_of_application()}
        # The cases share this run, and its scratch goes with the first case: what it captured
        # is kept for their failure messages.
        outcome["captured"] = "\n".join(
            [super().captured()] + ["--- %s's output ---\n%s" % (name, text[-4000:])
                                    for name, text in outcome["outputs"].items()]
            + ["--- " + report for report in outcome["stuck"]])
        phases["decoded"] = time.monotonic() - started
        sys.stderr.write("%s run: %s\n" % (FLAVOUR, ", ".join("%s after %.1fs" % p
                                                            for p in phases.items())))
        if UNANNOUNCED:
            sys.stderr.write("%s: %d of %d workers that served ran without an agent\n"
                             % (FLAVOUR, len(outcome["untraced"]), len(served)))
        outcome["record"] = server.record
        return outcome

    def run(self, result=None):
        """uWSGI's flavours: a failing case prints the server's output, the agent logs' tails
        and the server record's last lines."""
        before = len(result.failures) + len(result.errors) if result is not None else 0
        outcome = super().run(result)
        if UWSGI and result is not None and len(result.failures) + len(result.errors) > before:
            run = WebApplicationRun.outcome
            if isinstance(run, dict):
                sys.stderr.write(failure_report(run))
        return outcome

    def load_with_faults(self, stack, server, faults):
        """The load in two halves. In the first a worker is SIGKILLed; once every request the
        other workers answered is on the server, the companion is SIGKILLed, and the second
        half starts when the watchdog has made a new one."""
        group = server.wait_for(lambda: stack.group()["companion"] and stack.group(), 60)
        self.assertTrue(group, "no companion came up")
        faults["companion"] = group["companion"]
        half = REQUESTS // 2
        killer = threading.Thread(target=self.kill_a_worker, args=(stack, faults))
        killer.start()
        try:
            first = webrun.drive(stack.front.url, half, threads=8, timeout=REQUEST_TIMEOUT_S)
        finally:
            killer.join()
        faults["first half arrived"] = wait_for_requests(
            server, counted({"responses": first, "faults": faults}))
        os.kill(group["companion"], signal.SIGKILL)
        again = server.wait_for(lambda: stack.group()["companion"] not in (0, group["companion"])
                                and stack.group(), 30)
        self.assertTrue(again, "the watchdog made no new companion")
        faults["new companion"] = again["companion"]
        faults["watchdog"] = again["watchdog"]
        return first + webrun.drive(stack.front.url, REQUESTS - half, threads=8, first_id=half,
                                    timeout=REQUEST_TIMEOUT_S)

    def recycle_and_resolve(self, stack, server, first_id, resolved):
        """Requests in rounds until every worker of before has been recycled (max_requests),
        then the server asks the agents that serve the new workers' paths (the one companion,
        or each new worker's own) for those paths' methods: resolved[agent id] = (asked ids,
        the answer, {id: worker pid}). The requests made."""
        before = set(stack.group()["workers"])
        made = []
        deadline = time.monotonic() + RECYCLE_BOUND_S
        while time.monotonic() < deadline:
            batch = webrun.drive(stack.front.url, RECYCLE_ROUND, threads=4,
                                 first_id=first_id + len(made), timeout=REQUEST_TIMEOUT_S)
            made += batch
            served = {r[3].get("X-Served-By") for r in batch}
            if not before & set(stack.group()["workers"]) and not served & {str(p) for p in before}:
                break
        after = [r for r in made if r[2] and r[3].get("X-Served-By") not in
                 {str(p) for p in before}]
        self.assertTrue(after, "no request was served after the workers were recycled")
        # Every worker that served those may have reached its max_requests and ended by the
        # time its agent is asked: then the workers serving a few more requests are asked.
        for attempt in range(3):
            self.ask_for_methods(server, after, resolved)
            if resolved or time.monotonic() >= deadline:
                break
            after = [r for r in webrun.drive(stack.front.url, WORKERS, threads=1,
                                             first_id=first_id + len(made),
                                             timeout=REQUEST_TIMEOUT_S) if r[2]]
            made += after
        self.assertTrue(resolved, "no agent of the recycled workers was left to ask")
        return made

    def ask_for_methods(self, server, after, resolved):
        """The server asks the agents that made the paths of the requests `after` for their
        methods; resolved[agent id] as in recycle_and_resolve, for those that answered or whose
        worker still lives."""
        self.assertTrue(wait_for_requests(server, after), "the recycled workers' paths are missing")
        front = by_request_id(traceview.received_paths(server), "front-service")
        asked = {}
        for request_id, _, _, headers, _ in after:
            path = front[str(request_id)][0]
            worker = (int(headers["X-Served-By"]), int(headers["X-Served-Since"]))
            for node in path.ordered_nodes():
                if node.type == 1:
                    asked.setdefault(path.agent_id, {})[node.method_id] = worker
        for agent_id, ids in asked.items():
            worker = next(iter(ids.values()))

            def gone(worker=worker):
                return not webrun.is_alive(*worker)
            # A worker's own agent answers only while it lives: one at its max_requests ends
            # (and shuts its agent down) right after its last answer. The companion stays.
            answer = server.resolve_methods(agent_id, sorted(ids),
                                            gone=None if MASTER else gone)
            if answer is not None or MASTER or not gone():
                resolved[agent_id] = (sorted(ids), answer, ids)

    @staticmethod
    def kill_a_worker(stack, faults):
        # While the load runs: a worker that has started tracing (it runs the sender thread).
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            busy = [p for p in stack.group()["workers"]
                    if any("subpathsend" in n for n in webrun.thread_names(p))]
            if busy:
                since = webrun.start_time_of(busy[0])
                time.sleep(0.5)
                # Through a descriptor of the process, once it still shows the start time: the
                # pid of a worker recycled at its max_requests meanwhile may be another's now.
                try:
                    process = os.pidfd_open(busy[0])
                except OSError:
                    continue  # recycled meanwhile: take another
                try:
                    if since is None or webrun.start_time_of(busy[0]) != since:
                        continue
                    signal.pidfd_send_signal(process, signal.SIGKILL)
                except ProcessLookupError:
                    continue
                finally:
                    os.close(process)
                faults["worker"], faults["worker since"] = busy[0], since
                return
            time.sleep(0.05)

    def test_every_request_arrives_once_with_its_uri_status_and_method_nodes(self):
        run = self.results()
        self.assertEqual(run["duplicates"], [])
        front = by_request_id(run["paths"], "front-service")
        names = run["names"]
        answered = counted(run)
        unanswered = [r for r in run["responses"] if not r[2]]
        if run["sanitizer deadlocks"]:
            # Workers that waited for good for a lock of the test build's sanitizer allocator,
            # which a thread of their parent held when it forked them (see
            # harness.in_sanitizer_allocator), were killed by the run after it took their
            # stacks: only the requests they held, at most one per client thread, go unanswered.
            sys.stderr.write("%s: killed workers waiting on the sanitizer's allocator: %s\n"
                             % (FLAVOUR, run["sanitizer deadlocks"]))
        if not MASTER:
            # Every request is answered, traced or not, but for those.
            self.assertLessEqual(len(unanswered), LOAD_THREADS * len(run["sanitizer deadlocks"]),
                                 unanswered)
        if UNANNOUNCED:
            # An untraced worker's requests leave nothing.
            untraced = {str(p) for p in run["untraced"]}
            stray = [r[0] for r in run["responses"] if r[3].get("X-Served-By") in untraced
                     and str(r[0]) in front]
            self.assertEqual(stray, [], "paths of workers that said they have no agent")
        elif not MASTER:
            self.assertEqual(answered, [r for r in run["responses"] if r[2]])
        else:
            # Only requests in flight to the killed worker go unanswered.
            self.assertGreater(len(answered), len(run["responses"]) * 3 // 4)
        for request_id, route, status, _, _ in answered:
            self.assertEqual(status, EXPECTED_STATUS[route], (request_id, route))
            paths = front.get(str(request_id), [])
            self.assertEqual(len(paths), 1, "request %s %s: %d paths" % (request_id, route,
                                                                         len(paths)))
            path = paths[0]
            self.assertTrue(path.finished)
            request = path.root_request
            self.assertEqual((request["method"], request["status"]), ("GET", status))
            self.assertTrue(request["uri"].endswith(route), request["uri"])
            self.assertEqual(method_nodes(path, names), EXPECTED_NODES[route], request_id)

    def test_the_raising_route_carries_the_exception_and_the_sql_route_its_statement(self):
        run = self.results()
        names = run["names"]
        fails = sqls = 0
        for path in run["paths"]:
            request = path.root_request or {}
            if request.get("uri", "").endswith("/fail"):
                fails += 1
                raising = node_named(path, names, "parse_order")
                self.assertEqual(raising.exceptions[0][0], "OrderError")
                self.assertIn("no order in", raising.exceptions[0][1])
                self.assertTrue(raising.exit_by_exception)
                # The caller the exception passed through ends by it, without a second record.
                caller = node_named(path, names, "checkout")
                self.assertTrue(caller.exit_by_exception)
                self.assertIsNone(caller.exceptions)
            elif request.get("uri", "").endswith("/sql"):
                sqls += 1
                sql = node_named(path, names, "Agent.sql").sql
                self.assertIn("FROM orders", sql["statement"])
                self.assertEqual(sql["rows"], 3)
        if counted(run) or not UNANNOUNCED:
            self.assertGreater(fails, 0)
            self.assertGreater(sqls, 0)

    def test_the_back_service_continues_the_trace_below_the_outgoing_call(self):
        run = self.results()
        names = run["names"]
        front = by_request_id(run["paths"], "front-service")
        back = by_request_id(run["paths"], "back-service")
        calls = [r for r in counted(run) if r[1] == "/call"]
        self.assertTrue(calls or (UNANNOUNCED and not counted(run)))
        for request_id, _, _, headers, _ in calls:
            caller = front[str(request_id)][0]
            callees = back.get(str(request_id), [])
            self.assertEqual(len(callees), 1, request_id)
            callee = callees[0]
            outgoing = node_named(caller, names, "Agent.http_call")
            self.assertEqual(outgoing.client_request["status"], 200)
            link = link_below(caller, outgoing)
            self.assertIsNotNone(link, "no link node below the outgoing call")
            self.assertEqual(callee.parent,
                             (caller.agent_id & 0xFFFFFFFF, caller.tag_id, link.link_id))
            # One trace: the id the front service answered with, and the caller's own.
            self.assertEqual(callee.trace_parent[0], headers.get("X-Trace-Id"))
            self.assertEqual(callee.trace_parent[0], caller.trace_parent[0])
            self.assertEqual(method_nodes(callee, names),
                             [("Middleware.__call__", 0), ("inner_work", 1)])

    def test_the_w3c_test_service_continues_the_incoming_trace_context(self):
        run = self.results()
        self.assertEqual(run["w3c"], 200)
        names = run["names"]
        entry = [p for p in run["paths"] if (p.root_request or {}).get("uri", "").endswith("/test")]
        self.assertEqual(len(entry), 1)
        self.assertEqual(entry[0].trace_parent, (W3C_TRACE, W3C_PARENT))
        outgoing = node_named(entry[0], names, "Agent.http_call")
        self.assertEqual(outgoing.client_request["method"], "POST")
        # The forwarded call's path: the same trace, its parent span the outgoing call's link.
        forwarded = [p for p in run["paths"] if p is not entry[0] and p.trace_parent
                     and p.trace_parent[0] == W3C_TRACE]
        self.assertEqual(len(forwarded), 1)
        link = link_below(entry[0], outgoing)
        self.assertIsNotNone(link)
        self.assertEqual(forwarded[0].trace_parent[1], link.span_id)

    @unittest.skipUnless(FORKING, "a forking server only")
    def test_requests_answered_by_recycled_workers_all_arrive(self):
        run = self.results()
        front = by_request_id(run["paths"], "front-service")
        answered = counted(run)
        if UNANNOUNCED:
            # Every fork of the master returned: recycling made more workers than it keeps,
            # and each served; those that trace report through the one companion.
            self.assertGreater(len(run["served"]), WORKERS, run["served"])
            agents = {front[str(r[0])][0].agent_id for r in answered}
            self.assertLessEqual(len(agents), 1, agents)
        elif not MASTER:
            # Each worker has an agent of its own: recycling made more agents than workers.
            agents = {front[str(r[0])][0].agent_id for r in answered}
            self.assertGreater(len(agents), WORKERS)
        else:
            # One agent for the whole server; recycling made more workers than it keeps.
            agents = {front[str(r[0])][0].agent_id for r in answered}
            self.assertEqual(len(agents), 1, agents)
            self.assertGreater(len({r[3]["X-Served-By"] for r in answered}), WORKERS)
        self.assertEqual({str(r[0]) for r in answered} - set(front), set())

    @unittest.skipUnless(SWITCHED, "gunicorn switching its workers' user only")
    def test_the_agents_resolve_the_methods_of_paths_the_recycled_workers_served(self):
        run = self.results()
        self.assertTrue(run["resolved"])
        names = run["names"]
        if MASTER:
            # One agent for all: the companion answers for what every new worker registered.
            self.assertEqual(len(run["resolved"]), 1, run["resolved"].keys())
        for agent_id, (asked, answer, servers) in run["resolved"].items():
            self.assertIsNotNone(answer, "agent %016x did not answer" % agent_id)
            for method_id in asked:
                owner, method, _ = answer.get(method_id) or ("", "#missing", "")
                self.assertEqual(owner + "." + method if owner else method, names[method_id],
                                 "agent %016x, method %016x of worker %d (started at %d)"
                                 % ((agent_id, method_id) + servers[method_id]))

    @unittest.skipUnless(SWITCHED, "gunicorn switching its workers' user only")
    def test_the_workers_run_as_the_user_and_no_agent_refused_a_peer(self):
        run = self.results()
        uid, gid = webrun.UNPRIVILEGED
        alive = {p: ids for p, ids in run["workers_ids"].items() if ids is not None}
        self.assertTrue(alive)
        self.assertEqual(set(alive.values()), {((uid,) * 4, (gid,) * 4)}, alive)
        # A peer refused by the trust rules, on either side. A connect that finds no listener
        # while the killed companion's successor starts ("Connection refused") is no refusal.
        refusals = ("worker refused the listener", "serversocket: refused connection")
        for name, log in run["logs"].items():
            refused = [line for line in log.splitlines()
                       if any(refusal in line.lower() for refusal in refusals)]
            self.assertEqual(refused, [], name)

    @unittest.skipUnless(MASTER, "the agent in a gunicorn master only")
    def test_a_killed_worker_and_a_killed_companion_lose_only_their_own(self):
        run = self.results()
        faults = run["faults"]
        self.assertIn("worker", faults, "no worker was killed")
        # Before the companion went, every path of the other workers had reached the server.
        self.assertTrue(faults["first half arrived"])
        # The watchdog made a new companion, and the second half all arrived through it (the
        # every-request case checks each path exactly once).
        self.assertNotEqual(faults["new companion"], faults["companion"])
        second = [r for r in counted(run) if r[0] >= REQUESTS // 2]
        self.assertGreater(len(second), 0)
        front = by_request_id(run["paths"], "front-service")
        self.assertEqual({str(r[0]) for r in second} - set(front), set())

    @unittest.skipUnless(MASTER, "the agent in a gunicorn master only")
    def test_the_workers_runtime_measurements_reach_the_server_through_the_companion(self):
        run = self.results()
        # The companion's reports: the back service's agent sends the same series of its own.
        self.assertTrue(run["faults"]["measured"],
                        "the companion sent no runtime series within %d s" % REPORT_BOUND_S)
        series = run["front timeseries"]
        for ts in (TS_GC_GEN0, TS_HEAP_BLOCKS, TS_THREADS):
            self.assertTrue(series.get(ts), "timeseries %d never sent" % ts)
            self.assertGreater(max(series[ts]), 0, ts)
        # Each serving process runs two Python threads (its own and the driver's metric
        # thread): a sample beyond the master's two counts the workers' reports with it.
        peaks = run["front peaks"][TS_THREADS]
        self.assertGreaterEqual(max(peaks), 2 * WORKERS, peaks)

    def test_spinning_routes_carry_samples_naming_the_applications_functions(self):
        run = self.results()
        names = run["names"]
        spin = [i for i, n in names.items() if n == "spin_work"][0]
        slow = [p for p in run["paths"]
                if (p.root_request or {}).get("uri", "").endswith("/slow")]
        if UNANNOUNCED and not slow and not counted(run):
            # No worker traced: nothing of theirs was sampled either.
            return
        sampled = [p for p in slow if any(spin in stack for stack in p.all_samples())]
        # A 10 ms rate over 50 ms of work: most such paths have a sample of it.
        self.assertGreater(len(sampled), len(slow) // 2, "%d of %d" % (len(sampled), len(slow)))
        self.assertTrue(run["ambient"], "no ambient stack-sampling packet")
        by_agent = {}
        for _, content in run["ambient"]:
            by_agent.setdefault(traceview.ambient_agent_id(content), set()).update(
                traceview.ambient_method_ids(content))
        self.assertIn(spin, set().union(*by_agent.values()))
        if not MASTER and not UNANNOUNCED:
            # No agent loses its samples: each one whose paths were sampled in spin_work names
            # it in its own packets, a recycled worker's last window sent at its shutdown. (In
            # the master the companion merges them, and the case kills one.)
            for agent in sorted({p.agent_id for p in sampled}):
                self.assertIn(spin, by_agent.get(agent, set()),
                              "agent %016x: %d packets" % (agent, len(by_agent.get(agent, ()))))

    @unittest.skipUnless(UNANNOUNCED, "uWSGI with the application loaded in the master only")
    def test_the_masters_own_path_arrives_and_an_untraced_worker_says_why_once(self):
        run = self.results()
        import webapp
        startup = [p for p in run["paths"] if (p.root_request or {}).get("attributes", {})
                   .get("request.id") == webapp.MASTER_STARTUP_REQUEST_ID]
        self.assertEqual(len(startup), 1, "the master's start-up path")
        self.assertTrue(startup[0].finished)
        for pid, lines in run["untraced"].items():
            self.assertEqual(len(lines), 1, (pid, lines))

    def test_every_process_ends_cleanly(self):
        run = self.results()
        self.assertEqual(run["codes"], {"front": 0, "back": 0}, run["outputs"])
        self.assertEqual(run["leftovers"], {})
        # Nothing below this process but the server (stopped after the cases).
        self.assertEqual(run["remaining"], [])
        if MASTER:
            # The master's SIGTERM ended workers, watchdog and companion in time. The watchdog
            # ends once the master and every worker let go of it: after the master, it comes
            # to this process (subreaper), which sees its exit 0; before (while the master tears
            # its interpreter down), the master reaps it. Either way it said goodbye.
            self.assertLess(run["stop_seconds"], GROUP_STOP_BOUND_S)
            self.assertEqual(run["adopted"].get(run["faults"]["watchdog"], 0), 0)
            self.assertIn("Shutdown complete, exiting Watchdog.", run["logs"]["front"])
        for name, output in run["outputs"].items():
            self.assertNotIn("Traceback", output, name)
            self.assertNotIn("Sanitizer", output, name)
        for name, log in run["logs"].items():
            self.assertNotRegex(log, r"Exception (of unknown type )?in kemu_", name)
            self.assertNotIn("which should be serialNo", log, name)


@unittest.skipUnless(FLAVOUR == "single", "with the wsgiref services")
class RepeatedStopSignalTest(harness.AgentScriptTest):
    """A traced wsgiref service that is told to stop again while it stops (Ctrl-C reaches it and
    the run that started it, which sends SIGTERM in turn) still ends with 0."""

    def test_stop_signals_during_the_stop_leave_a_clean_exit(self):
        scratch, server = self.start_server(webrun.SERVER_SWITCHES)
        stack = webrun.Stack(scratch, server=server, front=False)
        process = stack.back.process
        try:
            process.send_signal(signal.SIGINT)
            # SIGTERM every few milliseconds until it ended: some land in each phase of the
            # stop, the interpreter's end among them.
            deadline = time.monotonic() + 120
            while process.poll() is None and time.monotonic() < deadline:
                process.send_signal(signal.SIGTERM)
                time.sleep(0.002)
        finally:
            codes = stack.stop()
        self.assertEqual(codes, {"back": 0}, stack.back.log()[-3000:])


@unittest.skipUnless(UWSGI == "lazy", "once, in the uWSGI flavour")
class UwsgiStopTest(unittest.TestCase):
    """uWSGI alone (no agent, a plain application): a stop signal that arrives while the master
    sleeps before respawning a worker recycled too fast is passed to every worker but that one,
    which the master then starts and waits for for good. The runs' stop ends such a worker."""

    def test_a_worker_respawned_while_the_stop_is_handled_is_stopped_too(self):
        if not webrun.uwsgi_available():
            self.skipTest("Debian's uwsgi and uwsgi-plugin-python3 are not installed")
        with tempfile.TemporaryDirectory() as scratch:
            app = os.path.join(scratch, "plain.py")
            with open(app, "w") as f:
                f.write("def application(environ, start_response):\n"
                        "    start_response('200 OK', [])\n"
                        "    return [b'ok']\n")
            listener = socket.socket()
            listener.bind(("127.0.0.1", 0))
            listener.listen(16)
            url = "http://127.0.0.1:%d/" % listener.getsockname()[1]
            # Recycled after every second request; the sleep is long enough for the stop
            # to land in it on a busy machine.
            command = [webrun.UWSGI, "--plugin", "python3", "--http-socket",
                       "fd://%d" % listener.fileno(), "--master", "--processes", "1",
                       "--die-on-term", "--min-worker-lifetime", "0", "--max-requests", "2",
                       "--forkbomb-delay", "8", "--chdir", scratch, "--wsgi-file", app,
                       "--callable", "application"]
            service = webrun.Service("plain", command, dict(os.environ), scratch,
                                     pass_fds=(listener.fileno(),), late_children_stopped=True)
            listener.close()
            output = os.path.join(scratch, "plain.out")

            def sleeping():
                with open(output, errors="replace") as f:
                    return "respawning too fast" in f.read()
            enough = threading.Event()

            def load():
                while not enough.is_set():
                    try:
                        urllib.request.urlopen(url, timeout=10).read()
                    except OSError:
                        pass  # not listening yet, or the worker just recycled
            loader = threading.Thread(target=load)
            loader.start()
            try:
                deadline = time.monotonic() + 60
                while not sleeping() and time.monotonic() < deadline:
                    time.sleep(0.01)
                # At most the request in flight is left for the late worker: one of its two.
                enough.set()
                self.assertTrue(sleeping(), "uWSGI never slept before a respawn")
                code = service.stop(timeout=30)
            finally:
                enough.set()
                loader.join()
            with open(output, errors="replace") as f:
                text = f.read()
            self.assertEqual(code, 0, text[-3000:])
            self.assertEqual(len(service.late_children), 1, text[-3000:])


if __name__ == "__main__":
    unittest.main()
