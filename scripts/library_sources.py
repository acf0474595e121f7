"""The library's own C and C++ sources under native/, for the checks that read them.

Tests, test support and end-to-end suites are left out: they are not part of the library.
"""
import os

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SOURCES = os.path.join(ROOT, "native")


def without_comments(text):
    """The text with comments blanked (line breaks kept), strings left as they are."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if c == '"' or c == "'":
            j = i + 1
            while j < n and text[j] != c:
                j += 2 if text[j] == "\\" else 1
            out.append(text[i:j + 1])
            i = j + 1
        elif text.startswith("//", i):
            j = text.find("\n", i)
            i = n if j < 0 else j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append("\n" * text.count("\n", i, j))
            i = j
        else:
            out.append(c)
            i += 1
    return "".join(out)


def source_files():
    """Every .c, .cpp and .h file of the library, in a stable order."""
    for folder, dirs, files in os.walk(SOURCES):
        dirs[:] = sorted(d for d in dirs if d not in ("test", "testsupport", "e2e"))
        for name in sorted(files):
            if name.endswith((".c", ".cpp", ".h")):
                yield os.path.join(folder, name)
