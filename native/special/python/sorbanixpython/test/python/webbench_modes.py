"""The web benchmark's runs (webrun.py bench, and the Stack it starts) against this build's
library: in a traced run the middleware hands the agent every request; in a driver-only run it
calls the request exports of the stub library (ZQ_WEBAPP_DRIVER_STUB, webapp_driver_stub.c)
instead, doing all its own work; in an agent-idle run it hands the agent none. The agent runs in
each. A mode that measured something else (the library behind a driver-only run, a request
traced in an agent-idle one, no agent at all) fails here, as does a bench run without figures."""
import collections
import ctypes
import itertools
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
from unittest import mock

import harness
import webrun

STUB = os.environ.get("ZQ_WEBAPP_DRIVER_STUB")
# The trace id the stub's kemu_get_trace_data hands out.
STUB_TRACE_ID = "4bf92f3577b34da6a3ce929d0e0e4736"
REQUESTS = 12


@unittest.skipUnless(STUB, "no driver stub library (ZQ_WEBAPP_DRIVER_STUB)")
class WebBenchModesTest(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.mkdtemp(prefix="zq-webbench-modes-")

    def tearDown(self):
        shutil.rmtree(self.scratch, ignore_errors=True)

    def serve(self, **mode):
        """The trace ids the front service answered REQUESTS requests with, whether its process
        ran the agent's threads meanwhile, and the paths that reached the server once every
        agent had shut down (a stopping agent sends everything it still holds)."""
        # A folder of its own: a run's port files must not be found by the next one.
        scratch = tempfile.mkdtemp(dir=self.scratch)
        server = harness.MonitoringServer(scratch, webrun.SERVER_SWITCHES)
        try:
            stack = webrun.Stack(scratch, server=server, **mode)
            try:
                answers = [webrun.request(stack.front.url + "/nested", i)
                           for i in range(REQUESTS)]
                threads = webrun.thread_names(stack.front.process.pid)
            finally:
                codes = stack.stop()
            self.assertTrue(all(code == 0 for code in codes.values()), codes)
            self.assertEqual([status for status, _, _ in answers], [200] * REQUESTS)
            paths = harness.finished_paths(server)
        finally:
            server.stop()
        agent = any(name.endswith("subpathsender") for name in threads)
        return [headers.get("X-Trace-Id") for _, headers, _ in answers], agent, paths

    def test_each_run_hands_the_agent_what_it_measures(self):
        cases = [
            # mode, trace ids answered, whether the front service's agent traced the requests
            ({}, "own", True),
            ({"driver_stub": STUB}, "stub", False),
            ({"agent_idle": True}, "none", False),
        ]
        for mode, ids, traced in cases:
            with self.subTest(mode=mode):
                answered, agent, arrived = self.serve(**mode)
                self.assertTrue(agent, "the front service ran no agent")
                if ids == "own":
                    self.assertTrue(all(i and i != STUB_TRACE_ID for i in answered), answered)
                elif ids == "stub":
                    self.assertEqual(answered, [STUB_TRACE_ID] * REQUESTS)
                else:
                    self.assertEqual(answered, [None] * REQUESTS)
                # Paths by agent: each service's agent traces the one readiness request it
                # answers at its start, the front's also every request it is handed.
                counts = sorted(collections.Counter(agent for agent, _ in arrived).values())
                if traced:
                    self.assertGreaterEqual(counts[-1] if counts else 0, REQUESTS, arrived)
                else:
                    self.assertTrue(all(count <= 1 for count in counts), arrived)

    def test_every_bench_mode_prints_its_figures(self):
        for mode in ([], ["--untraced"], ["--driver-stub", STUB], ["--agent-idle"]):
            with self.subTest(mode=mode):
                out = subprocess.run(
                    [sys.executable, webrun.__file__, "bench",
                     "--library", os.environ["ZQ_TEST_LIBRARY"],
                     "--server", os.environ["ZQ_TEST_MONITORING_SERVER"],
                     "--requests", "20", "--profile-requests", "4"] + mode,
                    capture_output=True, text=True, timeout=240)
                self.assertEqual(out.returncode, 0, out.stderr[-2000:])
                lines = out.stdout.splitlines()
                self.assertEqual(len(lines), 2, out.stdout)
                p50, p99, rss, anon = (float(word) for word in lines[0].split())
                self.assertTrue(0 < p50 <= p99, lines[0])
                figures = dict(word.split("=", 1) for word in lines[1].split())
                self.assertIn("sink_cpu_us", figures)
                self.assertIn("pss_kib", figures)
                # Only a traced run's profile pass times the library's exports.
                self.assertEqual("lib_us" in figures, mode == [], sorted(figures))
                # Beside the wall time inside the exports, the serving thread's CPU there.
                self.assertEqual("lib_cpu_us" in figures, mode == [], sorted(figures))
                # What going first adds, and the exports timed by the wall clock alone.
                for name in ("first_cpu_us", "light_lib_us",
                             "light_lib_us.kemu_start_path_with_tags"):
                    self.assertEqual(name in figures, mode == [], (name, sorted(figures)))
                # And the voluntary context switches in each export beyond its twin's.
                self.assertEqual("switches.kemu_start_path_with_tags" in figures, mode == [],
                                 sorted(figures))


class ProfileTurnsTest(unittest.TestCase):
    """The profile pass times each export beside a ctypes twin of the same arguments. Whichever
    of the two runs first pays for going first (ctypes' path met cold, the GIL handed to a
    waiting thread); the calls take turns, so that this cost leaves the library's figure and is
    reported apart. Here a fake clock charges every first interval of a pair."""

    BASE_NS, FIRST_NS, CALLS, REQUESTS = 1000, 7000, 10, 5

    def fake_clock(self):
        readings = itertools.count()
        now = [0]

        def reading():
            k = next(readings)
            if k % 2 == 1:
                # An interval ends: the first of its pair took longer.
                now[0] += self.BASE_NS + (self.FIRST_NS if (k // 2) % 2 == 0 else 0)
            return now[0]
        return reading

    def run_calls(self, light):
        import agentdriver
        profile = agentdriver._Profile()
        labs = ctypes.CDLL(None).labs
        labs.argtypes, labs.restype = [ctypes.c_long], ctypes.c_long
        clock = "time.perf_counter_ns" if light else "time.thread_time_ns"
        with mock.patch(clock, self.fake_clock()):
            call = profile.timed("kemu_probe", labs, light)
            for _ in range(self.CALLS):
                self.assertEqual(call(-3), 3)
        profile.requests["light" if light else "exports"] = self.REQUESTS
        return webrun.profile_figures({"requests": profile.requests, "wall_ns": 0,
                                       "clock_ns": 0, "exports": profile.exports,
                                       "light": profile.light})

    def test_going_first_leaves_the_library_figure(self):
        figures = self.run_calls(light=False)
        self.assertAlmostEqual(figures["lib_cpu_us.kemu_probe"], 0.0, places=6, msg=figures)
        per_request = self.FIRST_NS * self.CALLS / self.REQUESTS / 1e3
        self.assertAlmostEqual(figures["first_cpu_us.kemu_probe"], per_request, places=6,
                               msg=figures)
        self.assertAlmostEqual(figures["first_cpu_us"], per_request, places=6, msg=figures)
        # Without light requests, the figures of the "exports" requests are all there.
        self.assertIn("ctypes_us", figures)
        self.assertNotIn("light_lib_us", figures)

    def test_the_light_pass_takes_turns_too(self):
        figures = self.run_calls(light=True)
        self.assertAlmostEqual(figures["light_lib_us.kemu_probe"], 0.0, places=6, msg=figures)
        self.assertAlmostEqual(figures["light_lib_us"], 0.0, places=6, msg=figures)
        self.assertNotIn("lib_cpu_us", figures)


if __name__ == "__main__":
    unittest.main()
