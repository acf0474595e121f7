"""The stack-sample readers in a real interpreter: threads parked in known nested functions are
captured by the reader of this interpreter's version, reading its own process's memory."""
import os
import subprocess
import sys
import threading
import time
import unittest

import harness

HERE = os.path.dirname(os.path.abspath(__file__))
IS_311 = sys.version_info[:2] == (3, 11)


def level_three(release, ready):
    ready.set()
    release.wait()


def level_two(release, ready):
    level_three(release, ready)


def level_one(release, ready):
    level_two(release, ready)


class Parked:
    def run(self, release, ready):
        level_one(release, ready)


def recursive(depth, release, ready):
    if depth == 0:
        level_one(release, ready)
    else:
        recursive(depth - 1, release, ready)


def through_c(release, ready):
    # map calls the lambda from C: the interpreter puts a frame of its own between them.
    list(map(lambda _: level_one(release, ready), [0]))


PARKED_TOP = ["Condition.wait", "Event.wait", "level_three", "level_two", "level_one"]
THREAD_BOTTOM = ["Thread.run", "Thread._bootstrap_inner", "Thread._bootstrap"]


class ParkedThreads:
    """Threads parked in known functions until close()."""

    def __init__(self, targets):
        self.release = threading.Event()
        self.threads = {}
        for name, target, args in targets:
            ready = threading.Event()
            thread = threading.Thread(target=target, args=args + (self.release, ready),
                                      name=name, daemon=True)
            thread.start()
            ready.wait(10)
            self.threads[name] = thread

    def native_id(self, name):
        return self.threads[name].native_id

    def close(self):
        self.release.set()
        for thread in self.threads.values():
            thread.join(10)


def reader_for_this_interpreter(**options):
    if IS_311:
        options.setdefault("allow_insecure", True)
    return harness.SampleReader(**options)


class SampleReaderCaptureTest(unittest.TestCase):
    def setUp(self):
        harness.sampling_libraries()
        self.parked = ParkedThreads([
            ("parked", Parked().run, ()),
            ("recursive", recursive, (5,)),
            ("through_c", through_c, ()),
        ])
        self.addCleanup(self.parked.close)

    def capture_parked(self, reader):
        """A capture in which every parked thread waits in its lock (they may still be on the
        way there at first)."""
        deadline = time.monotonic() + 20
        while True:
            threads = dict(reader.capture())
            stacks = {name: reader.names(threads.get(self.parked.native_id(name), []))
                      for name in self.parked.threads}
            if all(stack[:2] == PARKED_TOP[:2] for stack in stacks.values()):
                return threads, stacks
            if time.monotonic() > deadline:
                self.fail("threads never parked: %r" % stacks)
            time.sleep(0.01)

    def test_each_thread_is_captured_innermost_first(self):
        reader = reader_for_this_interpreter()
        self.addCleanup(reader.close)
        threads, stacks = self.capture_parked(reader)

        self.assertEqual(stacks["parked"], PARKED_TOP + ["Parked.run"] + THREAD_BOTTOM)
        # The recursion shows its function once.
        self.assertEqual(stacks["recursive"], PARKED_TOP + ["recursive"] + THREAD_BOTTOM)
        # The interpreter's own frame between map and the lambda is passed over.
        self.assertEqual(stacks["through_c"],
                         PARKED_TOP + ["through_c.<locals>.<lambda>", "through_c"]
                         + THREAD_BOTTOM)
        # This thread, caught in the ctypes call of the capture.
        main = reader.names(threads[threading.main_thread().native_id])
        self.assertEqual(main[0], "SampleReader.capture")
        self.assertEqual(reader.describe(threads[self.parked.native_id("parked")][2]),
                         ("", "level_three", level_three.__code__.co_filename))

    def test_limits_bound_threads_and_frames(self):
        reader = reader_for_this_interpreter(frame_limit=3)
        self.addCleanup(reader.close)
        _, stacks = self.capture_parked(reader)
        for stack in stacks.values():
            self.assertEqual(stack, PARKED_TOP[:3])

        reader.set_limits(1000, 2)
        self.assertEqual(len(reader.capture()), 2)
        reader.set_limits(1000, 0)
        self.assertEqual(reader.capture(), [])

    def test_two_captures_of_parked_threads_agree(self):
        reader = reader_for_this_interpreter(debug=2)
        self.addCleanup(reader.close)
        threads, _ = self.capture_parked(reader)
        again = dict(reader.capture())
        for name in self.parked.threads:
            native_id = self.parked.native_id(name)
            self.assertEqual(again[native_id], threads[native_id])
        log = reader.log()
        self.assertIn("Captured a total of", log)
        self.assertIn(" (N/A recent code events)" if IS_311 else " recent code events)", log)
        self.assertNotIn("not captureable", " ".join(reader.names(threads[self.parked.native_id(
            "parked")])))


class SampleReaderFactoryTest(unittest.TestCase):
    def setUp(self):
        harness.sampling_libraries()

    def test_only_this_interpreters_build_makes_a_reader(self):
        own = harness.SAMPLING_ABI_IDS[sys.version_info[:2]]
        prefixes = {0: "3.14.", 1: "3.13.", 2: "3.12.", 3: "3.11."}
        for abi_id, prefix in prefixes.items():
            if abi_id == own:
                continue
            with self.subTest(build=prefix):
                with self.assertRaises(harness.SamplingRefused) as refused:
                    harness.SampleReader(abi_id=abi_id, allow_insecure=True)
                self.assertEqual(str(refused.exception),
                                 "Python version is %s, but implementation version is for %s"
                                 % (sys.version, prefix))

    @unittest.skipUnless(IS_311, "the 3.11 reader's opt-in")
    def test_311_reader_needs_the_insecure_reading_opt_in(self):
        with self.assertRaises(harness.SamplingRefused) as refused:
            harness.SampleReader()
        self.assertEqual(str(refused.exception), "No secure implementation available for 3.11.")
        reader = harness.SampleReader(allow_insecure=True)
        reader.close()


# A process that exits while a capture loop samples it every 10 ms, with threads that keep
# creating code objects (each one a code event that waits for the capture's lock).
EXIT_SCRIPT = r"""
import sys, threading, time
sys.path.insert(0, sys.argv[1])
import harness

def churn():
    n = 0
    while True:
        compile("x = %d" % n, "<churn>", "exec")
        n += 1

def parked(release):
    release.wait()

reader = harness.SampleReader(allow_insecure=sys.version_info[:2] == (3, 11))
release = threading.Event()
for _ in range(4):
    threading.Thread(target=churn, daemon=True).start()
    threading.Thread(target=parked, args=(release,), daemon=True).start()
reader.lib.zq_sampling_start_loop(reader.handle, 10)
deadline = time.monotonic() + 10
while reader.lib.zq_sampling_loop_captures(reader.handle) < 3 and time.monotonic() < deadline:
    time.sleep(0.005)
print("captures", reader.lib.zq_sampling_loop_captures(reader.handle), flush=True)
"""


class ExitWhileCapturingTest(unittest.TestCase):
    RUNS = 50
    PARALLEL = 4

    @unittest.skipIf(IS_311, "checked on 3.12 and later")
    def test_exit_while_a_capture_loop_runs(self):
        harness.sampling_libraries()
        failures = []
        for start in range(0, self.RUNS, self.PARALLEL):
            runs = [subprocess.Popen([sys.executable, "-c", EXIT_SCRIPT, HERE],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                    for _ in range(min(self.PARALLEL, self.RUNS - start))]
            for run in runs:
                out, err = run.communicate(timeout=120)
                if run.returncode != 0 or not out.startswith("captures ") or err.strip():
                    failures.append((run.returncode, out, err[-3000:]))
        self.assertEqual(failures, [])


if __name__ == "__main__":
    unittest.main()
