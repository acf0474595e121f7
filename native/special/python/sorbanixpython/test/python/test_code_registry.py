"""The code-object registry of the 3.12+ sample readers in a real interpreter: what set-up
enlists, what the code watcher adds and removes, and how the registry outlives its reader or
fails to set up."""
import ctypes
import sys
import unittest

import harness

NEEDS_WATCHER = unittest.skipIf(sys.version_info[:2] < (3, 12), "code watchers are 3.12 and later")


def outer():
    # Before set-up no function object of inner exists: its code object is reachable only
    # through the constants of outer's.
    def inner():
        def innermost():
            return 1
        return innermost
    return inner


@NEEDS_WATCHER
class CodeRegistryTest(unittest.TestCase):
    def setUp(self):
        harness.sampling_libraries()
        # Made before the registry exists and reachable from nothing the collector tracks.
        self.orphan = compile("1 + 1", "<orphan>", "eval")
        self.reader = harness.SampleReader()
        self.addCleanup(self.reader.close)

    def test_setup_enlists_functions_and_the_code_in_their_constants(self):
        inner_code = next(c for c in outer.__code__.co_consts if hasattr(c, "co_name")
                          and c.co_name == "inner")
        innermost_code = next(c for c in inner_code.co_consts if hasattr(c, "co_name"))
        for code in (outer.__code__, inner_code, innermost_code,
                     CodeRegistryTest.setUp.__code__):
            self.assertTrue(harness.code_registry_contains(code), code.co_name)
        self.assertFalse(harness.code_registry_contains(self.orphan))

    def test_watcher_adds_new_code_and_forgets_destroyed_code(self):
        created = compile("def later():\n    return 2\n", "<later>", "exec")
        nested = next(c for c in created.co_consts if hasattr(c, "co_name"))
        self.assertTrue(harness.code_registry_contains(created))
        self.assertTrue(harness.code_registry_contains(nested))
        address = id(nested)
        del created, nested
        self.assertFalse(harness.code_registry_contains(address))


@NEEDS_WATCHER
class CodeRegistryLifeTest(unittest.TestCase):
    def setUp(self):
        self.locked, self.lib = harness.sampling_libraries()
        # A registry whose reader is gone leaves with the next code event, also after a failure.
        self.addCleanup(compile, "0", "<release code registry>", "eval")

    def test_registry_outlives_its_reader_until_the_next_code_event(self):
        reader = harness.SampleReader()
        self.lib.zq_sampling_destroy(reader.handle)  # no code event in between
        reader.handle = None
        self.assertIsNotNone(harness.code_registry_contains(0))
        with self.assertRaises(harness.SamplingRefused) as refused:
            harness.SampleReader()
        self.assertIn('Assertion "globalCodeRegistry == nullptr" failed.', str(refused.exception))

        compile("0", "<the next code event>", "eval")
        self.assertIsNone(harness.code_registry_contains(0))
        again = harness.SampleReader()
        again.close()

    def test_setup_without_a_free_watcher_fails_and_leaves_no_registry(self):
        add = ctypes.pythonapi.PyCode_AddWatcher
        add.argtypes = [ctypes.c_void_p]
        add.restype = ctypes.c_int
        clear = ctypes.pythonapi.PyCode_ClearWatcher
        clear.argtypes = [ctypes.c_int]
        clear.restype = ctypes.c_int
        callback = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_int, ctypes.c_void_p)(lambda e, c: 0)
        taken = []
        try:
            for _ in range(64):
                try:
                    taken.append(add(ctypes.cast(callback, ctypes.c_void_p)))
                except RuntimeError:
                    break  # every watcher id is in use
            with self.assertRaises(harness.SamplingRefused) as refused:
                harness.SampleReader()
            self.assertIn("Failed to add watcher, are other agents injected?",
                          str(refused.exception))
            self.assertIsNone(harness.code_registry_contains(0))
        finally:
            for watcher_id in taken:
                clear(watcher_id)
        reader = harness.SampleReader()
        reader.close()


if __name__ == "__main__":
    unittest.main()
