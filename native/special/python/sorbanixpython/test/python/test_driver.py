"""The web driver's own bookkeeping, with a stand-in for the library that records the calls."""
import gc
import os
import threading
import unittest

import agentdriver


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
    agent._track_active_path = library.kemu_track_thread_active_path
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


if __name__ == "__main__":
    unittest.main()
