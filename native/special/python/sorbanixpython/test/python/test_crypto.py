"""The library's cryptographic start-up, and that it leaves the interpreter's own alone.

The start-up runs once, when the library is loaded, so each case that depends on the files
beside the library runs a fresh interpreter on a copy of it in a temporary directory.
"""
import importlib
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

import harness

HERE = os.path.dirname(os.path.abspath(__file__))
DUMP = "ZQ_DUMP_OPENSSL_INIT_MESSAGES"
MARKER = "zq_fips_disabled.flag"
CONFIG = "fipsmodule.cnf"
DONE = "interpreter cryptography works"

# argv: test directory, library, "load-first" or "use-first", a module to load before the
# library or "". Nothing may touch OpenSSL before the library in the load-first order.
CHILD = r"""
import ctypes, sys
here, library, order, preload = sys.argv[1:5]
if preload:
    ctypes.CDLL(preload)
if order == "load-first":
    assert "ssl" not in sys.modules and "_hashlib" not in sys.modules
    ctypes.CDLL(library)
sys.path.insert(0, here)
import test_crypto
test_crypto.check_interpreter_cryptography()
if order == "use-first":
    ctypes.CDLL(library)
    test_crypto.check_interpreter_cryptography()
print(test_crypto.DONE, flush=True)
"""


def tls_roundtrip(ssl):
    """A TLS 1.2 handshake and one record between two contexts of the interpreter, in memory.

    Anonymous key exchange needs no certificate; it still runs ECDH, AES and SHA through the
    interpreter's OpenSSL."""
    def context(side):
        ctx = ssl.SSLContext(side)
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        ctx.maximum_version = ssl.TLSVersion.TLSv1_2
        ctx.set_ciphers("aNULL:@SECLEVEL=0")
        return ctx

    to_server, to_client = ssl.MemoryBIO(), ssl.MemoryBIO()
    from_client, from_server = ssl.MemoryBIO(), ssl.MemoryBIO()
    client = context(ssl.PROTOCOL_TLS_CLIENT).wrap_bio(to_client, from_client)
    server = context(ssl.PROTOCOL_TLS_SERVER).wrap_bio(to_server, from_server, server_side=True)
    for _ in range(10):
        for end in (client, server):
            try:
                end.do_handshake()
            except ssl.SSLWantReadError:
                pass
        to_server.write(from_client.read())
        to_client.write(from_server.read())
    client.write(b"ping")
    to_server.write(from_client.read())
    return server.read()


def check_interpreter_cryptography():
    """Raises unless hashlib and ssl of this interpreter work as without the library.

    MD5 is not FIPS-approved: it fails as soon as OpenSSL's default context is switched to
    FIPS, and so does every context of the ssl module when no FIPS provider is there."""
    import hashlib
    import ssl
    assert hashlib.md5(b"abc").hexdigest() == "900150983cd24fb0d6963f7d28e17f72"
    assert hashlib.new("md5", b"abc").hexdigest() == "900150983cd24fb0d6963f7d28e17f72"
    assert hashlib.sha256(b"abc").hexdigest().startswith("ba7816bf8f01cfea")
    ctx = ssl.create_default_context()
    assert ctx.get_ciphers()
    assert tls_roundtrip(ssl) == b"ping"


def extension_module_file():
    """Some shared object of the interpreter that is harmless to load with ctypes."""
    for name in ("_bisect", "_json", "_struct", "math", "select"):
        path = getattr(importlib.import_module(name), "__file__", None) or ""
        if path.endswith(".so"):
            return path
    return None


class InterpreterCryptographyTest(unittest.TestCase):
    def test_hashlib_and_ssl_work_with_the_library_loaded(self):
        harness.load()
        check_interpreter_cryptography()

    def test_hashlib_and_ssl_work_when_used_before_or_after_loading(self):
        for order in ("load-first", "use-first"):
            with self.subTest(order=order):
                run = StartupScenarioTest.run_child(harness.library_path(), order=order)
                self.assertEqual(run.returncode, 0, run.stderr)
                self.assertIn(DONE, run.stdout)


class StartupScenarioTest(unittest.TestCase):
    @staticmethod
    def run_child(library, order="load-first", dump=False, preload=""):
        env = dict(os.environ)
        env.pop(DUMP, None)
        if dump:
            env[DUMP] = "1"
        return subprocess.run([sys.executable, "-c", CHILD, HERE, library, order, preload],
                              env=env, capture_output=True, text=True, timeout=300)

    def start(self, files=(), parent_files=(), dump=True, preload_as=None):
        """Loads a copy of the library in <tmp>/lib with the given files beside it (and in
        <tmp>) in a fresh interpreter. Returns the copy's directory and what it printed."""
        top = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, top)
        directory = os.path.join(top, "lib")
        os.mkdir(directory)
        library = os.path.join(directory, os.path.basename(harness.library_path()))
        shutil.copy(harness.library_path(), library)
        for name, content in dict(files).items():
            with open(os.path.join(directory, name), "w") as f:
                f.write(content)
        for name in parent_files:
            open(os.path.join(top, name), "w").close()
        preload = ""
        if preload_as:
            source = extension_module_file()
            if source is None:
                self.skipTest("no extension module file to pose as a FIPS module")
            os.mkdir(os.path.join(top, "other"))
            preload = os.path.join(top, "other", preload_as)
            shutil.copy(source, preload)
        run = self.run_child(library, dump=dump, preload=preload)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertTrue(run.stdout.endswith(DONE + "\n"), run.stdout)
        return directory, run.stdout

    def test_missing_configuration(self):
        directory, out = self.start()
        self.assertIn('Failed to find FIPS module config (expected in directory "%s")\n'
                      % directory, out)
        # The search for the module goes on in the library's directory.
        self.assertIn('Failed to load FIPS provider (module directory: "%s")\n' % directory, out)
        self.assertIn(os.path.join(directory, "fips.so"), out)
        self.assertNotIn("Failed to load base provider", out)
        self.assertNotIn("Failed to determine current module location", out)

    def test_messages_are_printed_only_when_asked(self):
        _, out = self.start(dump=False)
        self.assertEqual(out, DONE + "\n")

    def test_configuration_beside_the_library(self):
        directory, out = self.start(files={CONFIG: "# nothing to configure\n"})
        self.assertNotIn("Failed to find FIPS module config", out)
        self.assertNotIn("Failed to load FIPS module config file", out)
        self.assertIn('Failed to load FIPS provider (module directory: "%s")\n' % directory, out)

    def test_unreadable_configuration(self):
        directory, out = self.start(files={CONFIG: "[unterminated section\n"})
        self.assertIn('Failed to load FIPS module config file "%s": '
                      % os.path.join(directory, CONFIG), out)
        # OpenSSL's reason follows on its own line.
        line = out.index("Failed to load FIPS module config file")
        self.assertIn("error:", out[line:].splitlines()[1])

    def test_marker_beside_the_library_disables_fips_mode(self):
        directory, out = self.start(files={MARKER: ""})
        self.assertIn('FIPS mode disabled by marker file "%s"\n'
                      % os.path.join(directory, MARKER), out)
        self.assertNotIn("Failed", out)

    def test_marker_above_the_library_is_ignored(self):
        _, out = self.start(parent_files=[MARKER])
        self.assertNotIn("FIPS mode disabled", out)
        self.assertIn("Failed to find FIPS module config", out)

    def test_fips_module_loaded_by_someone_else_is_not_shared(self):
        for mapped, ours in (("fips.so", "fips1.so"), ("fips3.so", "fips4.so"),
                             ("fips3x.so", "fips.so")):
            with self.subTest(mapped=mapped):
                directory, out = self.start(preload_as=mapped)
                self.assertIn(os.path.join(directory, ours), out)


if __name__ == "__main__":
    unittest.main()
