import ctypes
import os
import unittest

import harness


class LoadTest(unittest.TestCase):
    def test_loads_and_reports_version(self):
        lib = harness.load()
        lib.kemu_get_version.restype = ctypes.c_char_p
        self.assertEqual(lib.kemu_get_version(), b"1.345.79.20260910-140959")

    def test_only_the_c_interface_is_visible(self):
        names = harness.defined_dynamic_symbols(harness.library_path())
        self.assertIn("setBootstrapped2", names)
        self.assertIn("setAgentCorePath", names)
        stray = [n for n in names
                 if n not in harness.EXPORTED_NAMES and not n.startswith(harness.EXPORTED_PREFIX)]
        self.assertEqual(stray, [], "symbols outside the exported interface")

    def test_stays_loaded_after_its_last_close(self):
        # A thread that used the exports keeps a thread-key destructor in the library's code:
        # a close must not unload it while the thread still lives.
        script = r"""
import ctypes, _ctypes, json, os, sys, threading
sys.path.insert(0, sys.argv[1])
import harness
path = harness.library_path()
lib = ctypes.CDLL(path)
lib.kemu_get_version.restype = ctypes.c_char_p
ready, done = threading.Event(), threading.Event()
def user():
    lib.kemu_get_version()
    ready.set()
    done.wait(60)
thread = threading.Thread(target=user)
thread.start()
ready.wait(60)
_ctypes.dlclose(lib._handle)
try:
    ctypes.CDLL(path, mode=os.RTLD_NOLOAD)
    loaded = True
except OSError:
    loaded = False
done.set()
thread.join()
print(json.dumps({"loaded": loaded}))
"""
        run = harness.run_agent_script(script, dict(os.environ), os.path.dirname(__file__))
        self.assertEqual(harness.script_result(run), {"loaded": True})


class BootstrapExportsTest(unittest.TestCase):
    def test_bootstrap_calls_accept_odd_input(self):
        lib = harness.load()
        lib.setBootstrapped2.argtypes = [ctypes.c_int] * 4 + [ctypes.c_char_p]
        lib.setAgentCorePath.argtypes = [ctypes.c_char_p]
        lib.setBootstrapped2(1, 2, 3, 4, b"x" * 100)
        lib.setBootstrapped2(1, 2, 3, 4, None)   # must not crash the interpreter
        lib.setAgentCorePath(b"/p" * 3000)
        lib.setAgentCorePath(None)


if __name__ == "__main__":
    unittest.main()
