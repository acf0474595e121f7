"""The scripts a developer runs (scripts/build, bench, test-tsan, fuzz, measure-build,
valgrind-python, profiled-build), each run as a user runs it but against this build
(ZQ_TEST_BUILD_TREE) through the variable that makes the script build nothing, or in the parts
that build nothing at all:
argument checks, dry runs, summaries. One ctest entry per mode picks its cases by name
(ZQ_TEST_FILTER). Every run writes below this test's scratch folder or the build tree."""
import json
import os
import re
import shutil
import subprocess
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.realpath(os.path.join(HERE, "..", "..", "..", "..", "..", ".."))
SCRIPTS = os.path.join(ROOT, "scripts")
RUN_TIMEOUT_S = 240
TSAN_SUPPRESSIONS = os.path.join(SCRIPTS, "tsan.supp")


def build_tree(case):
    tree = os.environ.get("ZQ_TEST_BUILD_TREE")
    if not tree or not os.path.isfile(os.path.join(tree, "CMakeCache.txt")):
        case.skipTest("ZQ_TEST_BUILD_TREE names no build tree")
    return os.path.realpath(tree)


def run_script(name, *args, env=None, timeout=RUN_TIMEOUT_S, cwd=None):
    """(exit code, standard output, standard error) of scripts/<name> ARGS, run in CWD; ENV's
    variables set, or unset where None."""
    environment = dict(os.environ)
    # The scripts' shells and tools run without the sanitizer runtime the harness preloads;
    # the script hands it on where a sanitized library needs it.
    environment.pop("LD_PRELOAD", None)
    for key, value in (env or {}).items():
        if value is None:
            environment.pop(key, None)
        else:
            environment[key] = value
    run = subprocess.run([os.path.join(SCRIPTS, name)] + list(args), env=environment,
                         stdin=subprocess.DEVNULL, capture_output=True, text=True,
                         timeout=timeout, cwd=cwd)
    return run.returncode, run.stdout, run.stderr


class ScriptCase(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.mkdtemp(prefix="scripts-")
        self.addCleanup(shutil.rmtree, self.scratch, ignore_errors=True)

    def assert_refused(self, result, message, code=2):
        """The run ended with CODE, saying MESSAGE, before it installed or built anything."""
        rc, out, err = result
        self.assertEqual(rc, code, out + err)
        self.assertIn(message, err)
        for started in ("install-deps", "-- Configuring", "ninja"):
            self.assertNotIn(started, out + err)


class BuildScriptTest(ScriptCase):
    def test_loads_the_built_library_and_prints_its_version(self):
        library = os.environ["ZQ_TEST_LIBRARY"]
        rc, out, err = run_script("build", env={"ZQ_BUILD_LIBRARY": library})
        self.assertEqual(rc, 0, out + err)
        version = re.search(r"^loaded, version (\S+)$", out, re.M)
        self.assertIsNotNone(version, out + err)
        # The release number the project builds, then the build stamp.
        self.assertTrue(version.group(1).startswith(os.environ["ZQ_TEST_PROJECT_VERSION"] + "."),
                        version.group(1))
        self.assertIn("library: %s\n" % os.path.realpath(library), out)
        self.assertNotIn("Sanitizer", err)

    def test_a_missing_library_is_refused(self):
        missing = os.path.join(self.scratch, "libsorbanixpython.so")
        self.assert_refused(run_script("build", env={"ZQ_BUILD_LIBRARY": missing}),
                            "ZQ_BUILD_LIBRARY names no built library: " + missing)


class LinkOrderCheckTest(ScriptCase):
    """scripts/check-link-order against this build's library and lists of its own: names the
    library has pass, a name it lacks is reported (and fails unless --warn)."""

    def write_list(self, *names):
        path = os.path.join(self.scratch, "link-order.txt")
        with open(path, "w") as f:
            f.write("# comments and blank lines are the linker's too\n\n")
            f.write("".join(name + "\n" for name in names))
        return path

    def test_names_the_functions_the_library_lacks(self):
        library = os.environ["ZQ_TEST_LIBRARY"]
        present = ("kemu_start_path_with_tags", "kemu_method_enter")
        lost = "_ZN11correlation11Correlation18noSuchFunctionHereEv"
        cases = [
            # listed names, --warn, exit code, names reported
            (present, False, 0, []),
            (present + (lost,), False, 1, [lost]),
            (present + (lost,), True, 0, [lost]),
        ]
        for names, warn, code, reported in cases:
            with self.subTest(names=names, warn=warn):
                rc, out, err = run_script("check-link-order", library,
                                          "--list", self.write_list(*names),
                                          *(["--warn"] if warn else []))
                self.assertEqual(rc, code, out + err)
                if reported:
                    self.assertIn("names 1 of its %d functions" % len(names), err)
                    self.assertIn("\n  %s\n" % lost, err)
                    self.assertEqual(err.startswith("warning: "), warn, err)
                    for name in present:
                        self.assertNotIn("  %s\n" % name, err)
                else:
                    self.assertEqual(err, "")

    def test_an_unreadable_library_or_list_is_an_error_but_fails_no_link(self):
        library = os.environ["ZQ_TEST_LIBRARY"]
        missing = os.path.join(self.scratch, "missing")
        for args in ([missing, "--list", self.write_list("kemu_method_enter")],
                     [library, "--list", missing]):
            for warn in (False, True):
                with self.subTest(args=args, warn=warn):
                    rc, out, err = run_script("check-link-order", *args,
                                              *(["--warn"] if warn else []))
                    self.assertEqual(rc, 0 if warn else 2, out + err)
                    self.assertIn("scripts/check-link-order: ", err)
                    self.assertEqual(err.startswith("warning: "), warn, err)


class ProfiledBuildTest(ScriptCase):
    """scripts/profiled-build: its arguments, and the training run against this build's
    library, which is not instrumented: the serving process runs in both modes and ends by
    itself, and the script refuses to go on without counts."""

    def test_train_fails_when_the_library_writes_no_counts(self):
        counts = os.path.join(self.scratch, "counts")
        os.makedirs(counts)
        # A stale count of an earlier training must not pass for this one's.
        with open(os.path.join(counts, "stale.gcda"), "w"):
            pass
        rc, out, err = run_script("profiled-build", "--train", os.environ["ZQ_TEST_LIBRARY"],
                                  os.environ["ZQ_TEST_MONITORING_SERVER"], counts,
                                  env={"ZQ_TRAINING_REQUESTS": "3"})
        self.assertEqual(rc, 1, out + err)
        self.assertIn("the training wrote no counts into %s" % counts, err)
        self.assertNotIn("run failed", err)
        self.assertEqual(os.listdir(counts), [])

    def test_bad_arguments_are_refused_before_building(self):
        library = os.environ["ZQ_TEST_LIBRARY"]
        server = os.environ["ZQ_TEST_MONITORING_SERVER"]
        missing = os.path.join(self.scratch, "missing")
        for args in ([], ["tree"], ["tree", "--", "-DX=1"], ["--tree", "all"],
                     ["--train", library, server],
                     ["--train", missing, server, self.scratch],
                     ["--train", library, missing, self.scratch]):
            with self.subTest(args=args):
                self.assert_refused(run_script("profiled-build", *args),
                                    "usage: scripts/profiled-build")
        self.assertEqual(os.listdir(self.scratch), [])


def ere_escaped(text):
    return re.sub(r"([.\[\]()*+?{}|^$\\])", r"\\\1", text)


class BenchScriptTest(ScriptCase):
    """Every benchmark binary of the tree runs its first benchmark for a moment (Google
    Benchmark's BENCHMARK_* variables), printing JSON after the script's "== name" line."""

    def setUp(self):
        super().setUp()
        self.tree = build_tree(self)
        folder = os.path.join(self.tree, "bench")
        self.binaries = sorted(n for n in os.listdir(folder) if n.startswith("bench_")
                               and os.access(os.path.join(folder, n), os.X_OK)
                               and os.path.isfile(os.path.join(folder, n)))
        if not self.binaries:
            self.skipTest("the tree has no benchmark binaries")
        self.first = {}
        for name in self.binaries:
            listed = subprocess.run([os.path.join(folder, name), "--benchmark_list_tests"],
                                    capture_output=True, text=True, timeout=60, check=True)
            self.first[name] = listed.stdout.split()[0]
        self.env = {
            "ZQ_BENCH_TREE": self.tree, "BENCHMARK_MIN_TIME": "0.001", "BENCHMARK_FORMAT": "json",
            "BENCHMARK_FILTER": "^(%s)$" % "|".join(ere_escaped(n) for n in self.first.values())}

    def sections(self, out):
        """{binary: its parsed JSON report} from the script's output, in the order run."""
        parts = re.split(r"^== (\S+)\n", out, flags=re.M)
        self.assertEqual(parts[0], "", out[:2000])
        return {name: json.loads(text) for name, text in zip(parts[1::2], parts[2::2])}

    def check_ran(self, report, name):
        self.assertTrue(report["context"]["executable"].endswith("/" + name), report["context"])
        ran = [b for b in report["benchmarks"] if not b.get("error_occurred")]
        self.assertTrue(ran, report["benchmarks"])
        self.assertEqual({b["run_name"] for b in ran}, {self.first[name]})

    def test_all_runs_every_benchmark_binary_of_the_tree(self):
        rc, out, err = run_script("bench", env=self.env)
        self.assertEqual(rc, 0, out[-3000:] + err[-3000:])
        reports = self.sections(out)
        self.assertEqual(list(reports), self.binaries)
        for name, report in reports.items():
            with self.subTest(binary=name):
                self.check_ran(report, name)

    def test_named_runs_the_binaries_whose_name_holds_it(self):
        for word in ("pythonagentcore", "smoke"):
            with self.subTest(name=word):
                chosen = [n for n in self.binaries if word in n]
                if not chosen:
                    continue
                rc, out, err = run_script("bench", word, env=self.env)
                self.assertEqual(rc, 0, out[-3000:] + err[-3000:])
                reports = self.sections(out)
                self.assertEqual(list(reports), chosen)
                for name in chosen:
                    self.check_ran(reports[name], name)

    def test_named_fails_when_no_binary_name_holds_it(self):
        # The word may be in the tree's path, never in a binary's name: it must not choose all.
        tree = os.path.join(self.scratch, "treeword")
        os.mkdir(tree)
        os.symlink(os.path.join(self.tree, "bench"), os.path.join(tree, "bench"))
        for word in ("nosuchbench", "treeword"):
            with self.subTest(name=word):
                rc, out, err = run_script("bench", word, env=dict(self.env, ZQ_BENCH_TREE=tree))
                self.assertEqual(rc, 2, out[-3000:] + err)
                self.assertIn("no benchmark binary in %s/bench matches '%s'" % (tree, word), err)
                self.assertNotIn("== ", out)

    def test_named_refuses_a_tree_without_benchmarks(self):
        self.assert_refused(run_script("bench", env={"ZQ_BENCH_TREE": self.scratch}),
                            "ZQ_BENCH_TREE names no built tree with benchmarks")


class TsanScriptTest(ScriptCase):
    """The script's ctest run, on a small tree of hand-written test entries that report what
    they were given: the test build is no ThreadSanitizer tree, and is refused."""

    def tree(self):
        tree = os.path.join(self.scratch, "tsan")
        os.mkdir(tree)
        with open(os.path.join(tree, "CMakeCache.txt"), "w") as f:
            f.write("ZQ_TSAN:BOOL=ON\n")
        # unit.options passes when the script hands the suppressions on; unit.failing fails;
        # other.entry (not a unit test) fails, so a run of it shows.
        expected = "suppressions=" + TSAN_SUPPRESSIONS
        entries = [
            ("unit.options", 'case "$TSAN_OPTIONS" in *"%s"*) exit 0;; esac; echo "TSAN_OPTIONS=$TSAN_OPTIONS"; exit 1' % expected, "unit"),
            ("unit.failing", "exit 1", "unit"),
            ("other.entry", "exit 1", "other"),
        ]
        with open(os.path.join(tree, "CTestTestfile.cmake"), "w") as f:
            for name, script, label in entries:
                f.write('add_test(%s "/bin/sh" "-c" [=[%s]=])\n' % (name, script))
                f.write('set_tests_properties(%s PROPERTIES LABELS "%s")\n' % (name, label))
        return tree

    def test_tree_runs_the_unit_tests_selected_with_the_suppressions(self):
        # The script's own options, not the caller's.
        env = {"ZQ_TSAN_TREE": self.tree(), "ZQ_JOBS": "1", "TSAN_OPTIONS": None}
        cases = [
            # (arguments, exit code 0?, entries run)
            (["-R", "unit.options"], True, {"unit.options"}),
            ([], False, {"unit.options", "unit.failing"}),
            (["-R", "other"], False, set()),      # not a unit test: nothing to run
            (["-R", "nosuchtest"], False, set()),
        ]
        for args, passes, ran in cases:
            with self.subTest(args=args):
                rc, out, err = run_script("test-tsan", *args, env=env)
                self.assertEqual(rc == 0, passes, out + err)
                self.assertEqual(set(re.findall(r"Test +#\d+: (\S+) ", out)), ran, out + err)
                self.assertNotIn("other.entry", out)

    def test_tree_of_another_configuration_is_refused(self):
        self.assert_refused(run_script("test-tsan", env={"ZQ_TSAN_TREE": build_tree(self)}),
                            "ZQ_TSAN_TREE names no tree configured with ZQ_TSAN=ON")


class FuzzScriptTest(ScriptCase):
    def tree(self):
        """The test build's fuzz folder in a tree under this case's scratch: the inputs and
        artifacts a run writes beside it stay there."""
        tree = os.path.join(self.scratch, "tree")
        os.mkdir(tree)
        os.symlink(os.path.join(build_tree(self), "fuzz"), os.path.join(tree, "fuzz"))
        if not os.access(os.path.join(tree, "fuzz", "smoke", "fuzzsmoke"), os.X_OK):
            self.skipTest("the tree has no fuzz driver")
        return tree

    def check_ran(self, tree, result, targets):
        rc, out, err = result
        self.assertEqual(rc, 0, out[-3000:] + err[-3000:])
        self.assertEqual(re.findall(r"^== (.*)$", out, re.M),
                         ["fuzz_%s: 1s" % name for name in targets])
        # The driver's closing line for each: it read the seeds and ran mutations of them.
        self.assertEqual(len(re.findall(r"^fuzz smoke: [1-9]\d* seeds and [1-9]\d* mutations run",
                                        out + err, re.M)), len(targets), out + err)
        for name in targets:
            self.assertTrue(os.path.isdir(os.path.join(tree, "corpus", name)))
        self.assertEqual(os.listdir(os.path.join(tree, "artifacts")), [])
        self.assertNotIn("Sanitizer", err)

    def test_seconds_runs_every_target_through_the_test_builds_driver(self):
        tree = self.tree()
        targets = sorted(name[:-len(".cpp")] for name in os.listdir(os.path.join(ROOT, "fuzz"))
                         if name.endswith(".cpp"))
        self.check_ran(tree, run_script("fuzz", "1", env={"ZQ_FUZZ_TREE": tree}), targets)

    def test_target_runs_one_target_through_the_test_builds_driver(self):
        tree = self.tree()
        self.check_ran(tree, run_script("fuzz", "1", "sqlnormalizer", env={"ZQ_FUZZ_TREE": tree}),
                       ["sqlnormalizer"])

    def test_target_and_seconds_refuse_bad_arguments_before_installing(self):
        # A tree that is not there: a check that came after the tree's would say so instead.
        env = {"ZQ_FUZZ_TREE": os.path.join(self.scratch, "none")}
        usage = "usage: scripts/fuzz [seconds > 0] [target]"
        cases = [
            (["0"], usage),
            (["00"], usage),
            (["ten"], usage),
            (["-5"], usage),
            (["1", "sqlnormalizer", "extra"], usage),
            (["5", "nosuchtarget"], "no fuzz target named 'nosuchtarget'"),
            (["5", "sql"], "no fuzz target named 'sql'"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                self.assert_refused(run_script("fuzz", *args, env=env), message)
        self.assert_refused(run_script("fuzz", "5", env=env),
                            "ZQ_FUZZ_TREE names no tree with built fuzz targets")


NINJA_LOG = """# ninja log v5
0\t4000\t0\told/a.o\t1
100\t9000\t0\told/b.o\t2
0\t3000\t0\ta.o\t11
20\t8020\t0\tb.o\t12
20\t8020\t0\tb.h\t12
8020\t9020\t0\tlib.so\t13
"""


class MeasureBuildScriptTest(ScriptCase):
    def test_log_summarises_the_last_run_of_a_ninja_log(self):
        log = os.path.join(self.scratch, ".ninja_log")
        with open(log, "w") as f:
            f.write(NINJA_LOG)
        rc, out, err = run_script("measure-build", "--log", log, "--top", "2")
        self.assertEqual(rc, 0, out + err)
        # The rerun (from a.o on) only, its two-output step once: 3 + 8 + 1 s.
        self.assertEqual(out.splitlines(), [
            "%s: 3 steps, sum of step times 12s, span 9s" % log,
            "      8.0s  b.o",
            "      3.0s  a.o",
        ])

    def test_log_summarises_the_test_builds_own_log(self):
        log = os.path.join(build_tree(self), ".ninja_log")
        rc, out, err = run_script("measure-build", "--log", log, "--top", "3")
        self.assertEqual(rc, 0, out + err)
        self.assertRegex(out, r"^%s: [1-9]\d* steps, sum of step times \d+s, span \d+s\n"
                         r"( +\d+\.\ds  \S+\n){1,3}$" % re.escape(log))

    def test_dry_run_prints_the_build_each_mode_would_run(self):
        cases = [
            ([], "ZQ_TEST_BUILD_ONLY=1 scripts/test", "remove"),
            (["--cores", "0,1"], "ZQ_TEST_BUILD_ONLY=1 taskset -c 0,1 scripts/test", "remove"),
            (["--cores", "0,1", "--full"], "taskset -c 0,1 scripts/test", "remove"),
            (["--full", "--keep", "--cores", "2-4,7"], "taskset -c 2-4,7 scripts/test", "keep"),
            (["--cores", "0,1", "--full", "--batch", "64"],
             "ZQ_UNITY_BATCH_SIZE=64 taskset -c 0,1 scripts/test", "remove"),
        ]
        for args, command, clone in cases:
            with self.subTest(args=args):
                rc, out, err = run_script("measure-build", "--dry-run", *args)
                self.assertEqual(rc, 0, out + err)
                self.assertRegex(out, r"then run there: %s\n" % re.escape(command))
                self.assertIn("and %s the clone" % clone, out)

    def test_dry_run_refuses_bad_arguments(self):
        log = os.path.join(self.scratch, "missing.log")
        # Every run that could build is a dry run, should a check let it through.
        cases = [
            (["--dry-run", "--cores"], "--cores needs a value"),
            (["--dry-run", "--cores", "--full"], "--cores needs a value"),
            (["--dry-run", "--cores", "0,,1"], "--cores takes a list of core numbers and ranges"),
            (["--dry-run", "--cores", "all"], "--cores takes a list of core numbers and ranges"),
            (["--dry-run", "--fast"], "unknown argument '--fast'"),
            (["--top", "many", "--log", log], "--top takes a count: 'many'"),
            (["--log"], "--log needs a value"),
            (["--log", log], "no Ninja log at '%s'" % log),
            (["--log", log, "--dry-run"], "--log only takes --top"),
            (["--dry-run", "--batch", "0"], "--batch takes a number of sources: '0'"),
            (["--dry-run", "--batch"], "--batch needs a value"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                rc, out, err = run_script("measure-build", *args)
                self.assertEqual(rc, 2, out + err)
                self.assertIn("scripts/measure-build: " + message, err)
                self.assertIn("usage: scripts/measure-build", err)


class ValgrindScriptTest(ScriptCase):
    def test_arguments_are_checked_before_installing(self):
        # A tree that is not there: a check that came after the tree's would say so instead.
        env = {"ZQ_VALGRIND_TREE": os.path.join(self.scratch, "none")}
        cases = [
            (["test_nosuch"], 2, "no harness test module 'test_nosuch'"),
            (["../harness"], 2, "no harness test module '../harness'"),
            (["test_tracing", "3"], 2, "'3' is no CPython major.minor"),
            (["test_tracing", "3.11", "extra"], 2, "usage: scripts/valgrind-python"),
            (["test_tracing", "3.99"], 1, "no CPython 3.99"),
        ]
        for args, code, message in cases:
            with self.subTest(args=args):
                self.assert_refused(run_script("valgrind-python", *args, env=env), message, code)
        # Valid arguments reach the tree's check.
        self.assert_refused(run_script("valgrind-python", "test_tracing.TracingTest", env=env),
                            "ZQ_VALGRIND_TREE names no built tree without the sanitizers")

    def test_arguments_refuse_a_sanitizer_tree(self):
        # A stand-in sanitized tree: the build this runs in may itself be plain, and a plain
        # tree would start the real valgrind run.
        tree = os.path.join(self.scratch, "sanitized")
        os.makedirs(os.path.join(tree, "lib"))
        with open(os.path.join(tree, "CMakeCache.txt"), "w") as cache:
            cache.write("ZQ_SANITIZE:BOOL=ON\n")
        open(os.path.join(tree, "lib", "libsorbanixpython.so"), "w").close()
        self.assert_refused(run_script("valgrind-python", env={"ZQ_VALGRIND_TREE": tree}),
                            "ZQ_VALGRIND_TREE names no built tree without the sanitizers")

    def test_a_relative_tree_is_found_from_the_harness_folder(self):
        # A tree named relative to the caller's folder, and a valgrind that only records what it
        # was handed: the script changes into the harness folder before it starts valgrind, so
        # every path it hands on must still name the tree.
        tree = os.path.join(self.scratch, "tree")
        os.makedirs(os.path.join(tree, "lib"))
        with open(os.path.join(tree, "CMakeCache.txt"), "w") as cache:
            cache.write("ZQ_SANITIZE:BOOL=OFF\n")
        open(os.path.join(tree, "lib", "libsorbanixpython.so"), "w").close()
        tools = os.path.join(self.scratch, "bin")
        os.makedirs(tools)
        record = os.path.join(self.scratch, "valgrind-call")
        for name, body in (("zq_test_monitoring_server", "exit 0"),
                           ("valgrind", 'printf "%%s\\n" "$ZQ_TEST_LIBRARY" "$ZQ_TEST_MONITORING_SERVER" "$@" > %s'
                            % record)):
            path = os.path.join(tree if name != "valgrind" else tools, name)
            with open(path, "w") as script:
                script.write("#!/bin/sh\n" + body + "\n")
            os.chmod(path, 0o755)
        rc, out, err = run_script("valgrind-python", env={
            "ZQ_VALGRIND_TREE": "tree", "PATH": tools + os.pathsep + os.environ["PATH"]},
            cwd=self.scratch)
        self.assertEqual(rc, 0, out + err)
        with open(record) as call:
            library, server, *arguments = call.read().splitlines()
        self.assertEqual(library, os.path.join(os.path.realpath(tree), "lib", "libsorbanixpython.so"))
        self.assertEqual(server, os.path.join(os.path.realpath(tree), "zq_test_monitoring_server"))
        log_file = [a for a in arguments if a.startswith("--log-file=")]
        self.assertEqual(log_file, ["--log-file=" + os.path.join(os.path.realpath(tree), "logs", "vg.%p.log")])


if __name__ == "__main__":
    unittest.main()


README = os.path.join(ROOT, "README.md")
BENCH_SERVER = "build/bench/native/shared/testsupport/zq_test_monitoring_server"
BENCH_LIBRARY = "build/bench/native/special/python/sorbanixpython/libsorbanixpython.so"


def readme_block(marker):
    """The shell lines of the README's block between its "<!-- MARKER: begin -->" and
    "<!-- MARKER: end -->" comments, as a reader copies them."""
    with open(README, encoding="utf-8") as f:
        text = f.read()
    begin_mark, end_mark = "<!-- %s: begin -->" % marker, "<!-- %s: end -->" % marker
    begin, end = text.find(begin_mark), text.find(end_mark)
    if begin < 0 or end < begin:
        raise AssertionError("README.md has no %s ... %s block" % (begin_mark, end_mark))
    block = re.search(r"```sh\n(.*?)```", text[begin:end], re.S)
    if block is None:
        raise AssertionError("the README's %s block holds no sh code" % marker)
    return block.group(1)


class ReadmeExampleTest(ScriptCase):
    """The README's first try, run line for line as written from a checkout after scripts/demo:
    the checkout here is a scratch tree whose build/bench holds this build's library and test
    monitoring server, so that examples/app.py finds them as it finds the demo's."""

    def make_checkout(self):
        checkout = os.path.join(self.scratch, "checkout")
        for name in ("examples", "native"):
            os.makedirs(checkout, exist_ok=True)
            os.symlink(os.path.join(ROOT, name), os.path.join(checkout, name))
        for relative, built in ((BENCH_SERVER, os.environ["ZQ_TEST_MONITORING_SERVER"]),
                                (BENCH_LIBRARY, os.environ["ZQ_TEST_LIBRARY"])):
            os.makedirs(os.path.dirname(os.path.join(checkout, relative)), exist_ok=True)
            os.symlink(built, os.path.join(checkout, relative))
        return checkout

    def run_example(self, exported=""):
        """(the scratch checkout, the run's captured text, the first-try block's run) with the
        EXPORTED shell lines run before the block's own."""
        lines = readme_block("readme-example")
        self.assertIn("python3 examples/app.py", lines)
        checkout = self.make_checkout()
        for path in re.findall(r"(?<![\w/$])((?:build|examples)/[\w./-]+)", lines):
            self.assertTrue(os.path.exists(os.path.join(checkout, path)),
                            "the README names %s, which the demo's tree does not have" % path)
        self.temporary = os.path.join(self.scratch, "tmp")
        os.makedirs(self.temporary)
        environment = dict(os.environ, TMPDIR=self.temporary)
        # The app finds the library where scripts/demo leaves it, as a reader's does.
        environment.pop("ZQ_TEST_LIBRARY")
        script = exported + lines
        run = subprocess.run(["bash", "-e", "-c", script], cwd=checkout, env=environment,
                             stdin=subprocess.DEVNULL, capture_output=True, text=True,
                             timeout=RUN_TIMEOUT_S)
        captured = "lines:\n%s\nexit %d\nout:\n%s\nerr:\n%s" % (
            script, run.returncode, run.stdout[-4000:], run.stderr[-4000:])
        self.assertEqual(run.returncode, 0, captured)
        return checkout, captured, run

    def agent_log(self, checkout, captured):
        # With default paths the agent's home is the library path's third parent.
        log_folder = os.path.join(checkout, "build/bench/native/special/log/python")
        logs = os.listdir(log_folder) if os.path.isdir(log_folder) else []
        self.assertEqual(len(logs), 1, captured + "\nlog folder: %s" % logs)
        with open(os.path.join(log_folder, logs[0]), errors="replace") as f:
            return f.read()

    def test_the_example_reaches_the_test_monitoring_server_as_written(self):
        checkout, captured, run = self.run_example()
        temporary = self.temporary
        self.assertIn("library: %s" % os.path.join(checkout, BENCH_LIBRARY), run.stdout, captured)
        for name in ("world", "ada", "grace"):
            self.assertIn("GET /%s -> 200 hello, %s" % (name, name), run.stdout, captured)

        import harness
        import traceview
        records = [os.path.join(temporary, d, "record.jsonl") for d in os.listdir(temporary)]
        records = [r for r in records if os.path.isfile(r)]
        self.assertEqual(len(records), 1, captured)

        class Recorded:
            @staticmethod
            def messages(content_type=None):
                return harness.recorded_messages(records[0], content_type)

        requests = {}
        for path in traceview.received_paths(Recorded):
            request = path.root_request
            if path.finished and request is not None:
                requests[request["uri"]] = (request["status"], request["application"],
                                            len(path.nodes))
        self.assertEqual(sorted(requests), ["/ada", "/grace", "/world"], captured)
        for uri, (status, application, nodes) in requests.items():
            with self.subTest(uri=uri):
                # The root node and one each for handle and greeting.
                self.assertEqual((status, application, nodes), (200, "example-app", 3))
        log = self.agent_log(checkout, captured)
        self.assertIn("Non-standard deployment detected - assuming '%s' as home"
                      % os.path.join(checkout, "build/bench/native/special"), log)

    def test_the_diagnostics_line_switches_its_flags_on(self):
        line = readme_block("readme-debug-flags").strip()
        self.assertTrue(line.startswith("ZQ_DEBUGFLAGS="), line)
        names = [entry.split("=")[0] for entry in line.split("=", 1)[1].split(",")]
        checkout, captured, _ = self.run_example("export %s\n" % line)
        log = self.agent_log(checkout, captured)
        for name in names:
            with self.subTest(flag=name):
                self.assertIn("enabled debug flag: %s" % name, log)
        self.assertRegex(log, r"Applied \d+ settings from environment variables: .*DEBUGFLAGS")
