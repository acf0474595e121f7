"""Shared helpers for tests of the exported C interface."""
import ctypes
import os
import subprocess

EXPORTED_NAMES = ("setBootstrapped2", "setAgentCorePath")
EXPORTED_PREFIX = "kemu_"


def library_path():
    path = os.environ.get("ZQ_TEST_LIBRARY")
    if not path:
        raise RuntimeError("ZQ_TEST_LIBRARY is not set; run through run-python-harness")
    return path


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
