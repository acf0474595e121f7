"""Runs the traced web application against the test monitoring server: the server, the back
service (wsgiref, one process), the front service (wsgiref, or gunicorn with recycled workers),
a load from a thread pool, and a clean stop. The end-to-end test, scripts/demo and the web
benchmark share it.

    webrun.py demo --library L --server S [--python P] [--gunicorn [--master]] [--requests N]
    webrun.py w3c-service --library L --server S --port PORT
    webrun.py bench --library L --server S [--python P] [--gunicorn [--master]] [--requests N]
                    [--untraced | --driver-stub STUB | --agent-idle]

--master: the agent is made in the gunicorn master (the application preloaded, the agent
forkable) and the workers report through its companion. Stack(user=(uid, gid)): gunicorn starts
as root and switches its workers to that user (--user, --group). Stack(uwsgi="lazy" or "master"):
the front service under Debian's uWSGI instead (uwsgi_app.py), its application loaded in each
worker or in the master.

Everything it writes stays below a scratch directory; everything binds 127.0.0.1."""
import argparse
import concurrent.futures
import http.client
import json
import os
import shutil
import signal
import socket
import stat
import subprocess
import threading
import sys
import tempfile
import time
import urllib.error
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import harness  # noqa: E402

WEBAPP = os.path.join(HERE, "webapp.py")
GUNICORN_CONFIG = os.path.join(HERE, "gunicorn_config.py")
UWSGI_APP = os.path.join(HERE, "uwsgi_app.py")
DEBIAN_PYTHON = "/usr/bin/python3"
UWSGI = "/usr/bin/uwsgi"

# What the server hands the structured configuration: the autosensor and ambient sampling on.
SERVER_SWITCHES = {"agentOptionMap": {"ambientSampling.enabled": True,
                                      "autoSensor.enabled": True}}
ROUTES = ("/nested", "/slow", "/call", "/fail", "/sql")
# The user gunicorn switches its workers to in the switched-user runs.
UNPRIVILEGED = (65534, 65534)


def python_version(python):
    out = subprocess.run([python, "-c", "import sys; print('%d.%d' % sys.version_info[:2])"],
                         capture_output=True, text=True, check=True).stdout
    return tuple(int(p) for p in out.strip().split("."))


def gunicorn_available(python=DEBIAN_PYTHON):
    return os.path.exists(python) and subprocess.run(
        [python, "-c", "import gunicorn"], capture_output=True).returncode == 0


def uwsgi_available():
    """Debian's uWSGI with its plugin for the system's CPython 3."""
    return os.path.exists(UWSGI) and os.path.exists("/usr/lib/uwsgi/plugins/python3_plugin.so")


def children_of(pid):
    """The process's children (from its main thread's list, which holds those it forked)."""
    try:
        with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
            return [int(c) for c in f.read().split()]
    except OSError:
        return []


def descendants(pid):
    """Process ids below pid (from /proc), children first."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                stat = f.read()
        except OSError:
            continue
        parent = int(stat[stat.rindex(")") + 2:].split()[1])
        children.setdefault(parent, []).append(int(entry))
    found, queue = [], [pid]
    while queue:
        for child in children.get(queue.pop(), []):
            found.append(child)
            queue.append(child)
    return found


class Service:
    """One service process (wsgiref, or a gunicorn or uWSGI master with its workers)."""

    def __init__(self, name, command, env, scratch, pass_fds=(), stacks_after_s=None,
                 late_children_stopped=False):
        """stacks_after_s: a stop that has not ended after this long writes the stacks of the
        service's processes (uWSGI kills a worker that does not end only after a minute).
        late_children_stopped: a child that the master starts after the stop signal is sent
        SIGINT (uWSGI: a worker respawned while the stop signal was handled is never told to
        stop, and the master waits for it for good)."""
        self.name = name
        self.stacks_after_s = stacks_after_s
        self.late_children_stopped = late_children_stopped
        self.late_children = []
        self.port_file = os.path.join(scratch, name + ".port")
        self.output = open(os.path.join(scratch, name + ".out"), "wb")
        self.process = subprocess.Popen(command, env=env, stdout=self.output,
                                         stderr=subprocess.STDOUT, cwd=scratch,
                                         pass_fds=pass_fds)
        self.port = None
        self.children_at_stop = []
        self.stop_seconds = None

    def wait_ready(self, timeout=120, port=None):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                raise RuntimeError("%s ended at start (%s):\n%s"
                                   % (self.name, self.process.returncode, self.log()[-3000:]))
            if port is None and os.path.exists(self.port_file):
                with open(self.port_file) as f:
                    port = int(f.read())
            if port is not None:
                try:
                    urllib.request.urlopen("http://127.0.0.1:%d/ready" % port, timeout=5).read()
                except urllib.error.HTTPError:
                    self.port = port
                    return port
                except OSError:
                    pass
            time.sleep(0.05)
        raise RuntimeError("%s did not start:\n%s" % (self.name, self.log()[-3000:]))

    @property
    def url(self):
        return "http://127.0.0.1:%d" % self.port

    def stop(self, timeout=60, also=()):
        """SIGTERM, then waits; the exit code (None when it had to be killed) and whatever
        process of its tree (or of also) was still there afterwards; stop_seconds: from the
        signal until the last of them ended."""
        if self.process.poll() is None:
            tree = descendants(self.process.pid) + list(also)
            signalled = time.monotonic()
            self.process.send_signal(signal.SIGTERM)
            try:
                try:
                    self._wait_stopping(min(timeout, self.stacks_after_s or timeout), tree)
                except subprocess.TimeoutExpired:
                    if not self.stacks_after_s:
                        raise
                    # What keeps it (a worker that does not end: the server kills it only
                    # after its own grace time), into the test's output while it still runs.
                    for pid in [self.process.pid] + descendants(self.process.pid):
                        sys.stderr.write("%s still stopping after %d s: %s\n"
                                         % (self.name, self.stacks_after_s,
                                            harness.thread_stacks(pid)))
                    self._wait_stopping(max(timeout - self.stacks_after_s, 0), tree)
            except subprocess.TimeoutExpired:
                # Where it hangs, into the test's output, before it goes.
                for pid in [self.process.pid] + descendants(self.process.pid):
                    sys.stderr.write("%s did not stop: %s\n" % (self.name,
                                                                  harness.thread_stacks(pid)))
                self.process.kill()
                self.process.wait()
                self.output.close()
                return None
            deadline = time.monotonic() + 10
            while time.monotonic() < deadline:
                self.children_at_stop = [p for p in tree if os.path.exists("/proc/%d" % p)
                                         and not _zombie(p)]
                if not self.children_at_stop:
                    self.stop_seconds = time.monotonic() - signalled
                    break
                time.sleep(0.05)
        self.output.close()
        return self.process.returncode

    def _wait_stopping(self, seconds, tree):
        """Waits for the stopping master as Popen.wait does; meanwhile, with
        late_children_stopped, stops each child that was not there at the signal: SIGINT once
        a second until it ends (one sent right after the fork meets the handler the child
        inherited from the master, which ignores it then), through a descriptor of the
        process, so that a pid the master reaped and the system gave away is never signalled."""
        if not self.late_children_stopped:
            self.process.wait(seconds)
            return
        deadline = time.monotonic() + seconds
        late = {}
        try:
            while True:
                try:
                    self.process.wait(0.1)
                    return
                except subprocess.TimeoutExpired:
                    if time.monotonic() >= deadline:
                        raise
                for pid in children_of(self.process.pid):
                    if pid in tree or pid in late or _zombie(pid):
                        continue
                    try:
                        late[pid] = [os.pidfd_open(pid), 0.0]
                    except OSError:
                        continue  # ended meanwhile
                    self.late_children.append(pid)
                    sys.stderr.write("%s: child %d started after the stop signal; stopping it\n"
                                     % (self.name, pid))
                now = time.monotonic()
                for pid, entry in late.items():
                    if now - entry[1] >= 1.0:
                        entry[1] = now
                        try:
                            signal.pidfd_send_signal(entry[0], signal.SIGINT)
                        except ProcessLookupError:
                            pass
        finally:
            for descriptor, _ in late.values():
                os.close(descriptor)

    def log(self):
        if not self.output.closed:
            self.output.flush()
        with open(self.output.name, "rb") as f:
            return f.read().decode("utf-8", "replace")


def parent_of(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            stat = f.read()
        return int(stat[stat.rindex(")") + 2:].split()[1])
    except (OSError, ValueError):
        return None


def session_of(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            stat = f.read()
        return int(stat[stat.rindex(")") + 2:].split()[3])
    except (OSError, ValueError):
        return None


def start_time_of(pid):
    """When the process started (clock ticks after boot, field 22 of /proc/<pid>/stat); None
    once it is gone. A pid and its start time name one process: the pid alone may already be
    a new process's (pid_max may be 32768), a recycled worker's successor among them."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            stat = f.read()
        return int(stat[stat.rindex(")") + 2:].split()[19])
    except (OSError, ValueError, IndexError):
        return None


def is_alive(pid, started):
    """Whether the process that started at `started` (start_time_of) still runs as pid."""
    return start_time_of(pid) == started and not _zombie(pid)


def ids_of(pid, started=None):
    """(real, effective, saved, file-system uids), (the same gids) of a process; None once it
    is gone, or, with its start time, once the pid names another process."""
    found = {}
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith(("Uid:", "Gid:")):
                    found[line[0]] = tuple(int(n) for n in line.split()[1:5])
    except OSError:
        return None
    # Read after the status: the same process both times when it still has the start time.
    if started is not None and start_time_of(pid) != started:
        return None
    return (found["U"], found["G"]) if len(found) == 2 else None


def thread_names(pid):
    names = []
    try:
        tasks = os.listdir("/proc/%d/task" % pid)
    except OSError:
        return names
    for task in tasks:
        try:
            with open("/proc/%d/task/%s/comm" % (pid, task)) as f:
                names.append(f.read().strip())
        except OSError:
            pass
    return names


def is_companion(pid):
    """The companion runs the command receive thread (its name cut at 15 characters)."""
    return not _zombie(pid) and any("socketcompan" in n or "messagequeuec" in n
                                    for n in thread_names(pid))


def become_subreaper():
    """Orphans below this process come to it, not to init: the daemonised watchdog of a forking
    server (and its companion) stay in view, and their end is seen and reaped here."""
    import ctypes
    PR_SET_CHILD_SUBREAPER = 36
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "prctl(PR_SET_CHILD_SUBREAPER)")


def reap_adopted(pids):
    """Reaps those of pids that are ended children of this process: {pid: exit code, or
    -signal}. Only named pids: the subprocess module reaps its own."""
    found = {}
    for pid in pids:
        try:
            done, status = os.waitpid(pid, os.WNOHANG)
        except ChildProcessError:
            continue
        if done == pid:
            found[pid] = os.waitstatus_to_exitcode(status)
    return found


def _zombie(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            stat = f.read()
        return stat[stat.rindex(")") + 2] == "Z"
    except OSError:
        return False


class Stack:
    """The monitoring server and both services, each agent with its own scratch folders."""

    def __init__(self, scratch, python=None, gunicorn=False, traced=True, workers=3,
                 max_requests=0, runtime_config=SERVER_SWITCHES, server=None,
                 sample_rate_ms=10, master=False, front=True, back_port=0, user=None,
                 agent_options=(), profile_dir=None, server_cpus=None, server_record=True,
                 server_idle=False, driver_stub=None, agent_idle=False, test_settings=True,
                 uwsgi=None):
        """master: the front service's agent is made in the gunicorn master (forkable) and the
        workers report through its companion; this process becomes child subreaper so that the
        daemonised watchdog and companion stay its descendants. front=False: the back service
        alone (front is None then), on back_port when that is not 0. user: (uid, gid) that
        gunicorn, started as root, switches its workers to. agent_options: (name, value) runtime
        options of both agents on top of the usual ones (a bool value goes to the boolean list).
        profile_dir: where the front service writes its request profile (agentdriver).
        server_cpus: the CPUs the monitoring server this makes runs on (taskset's list).
        server_record=False: that server writes no record of what it receives; server_idle:
        it runs in the idle scheduling class. driver_stub: a library whose request exports the
        front service's middleware calls instead of the agent's (the driver's own share).
        agent_idle: the front service's agent runs, but its middleware hands it no request.
        test_settings=False: the agents keep their own periodic task interval and send texts
        by reference, as deployed (a benchmark), instead of the tests' half-second interval and
        texts inline (which the tests' decoding of paths needs). uwsgi: "lazy" (the application
        and an agent made in each worker, --lazy-apps) or "master" (the application and the one
        forkable agent made in the uWSGI master, which traces a request before its workers are
        forked in C) runs the front service under uWSGI (workers and max_requests as for
        gunicorn)."""
        self.test_settings = test_settings
        self.driver_stub = driver_stub
        self.agent_idle = agent_idle
        self.scratch = scratch
        self.agent_options = tuple(agent_options)
        self.profile_dir = profile_dir
        self.user = user if gunicorn else None
        self.python = python or sys.executable
        self.gunicorn = gunicorn
        self.uwsgi = uwsgi
        self.master = gunicorn and master
        # The application and its agent in the uWSGI master, workers forked behind the
        # interpreter's back.
        self.uwsgi_master = uwsgi == "master"
        # {pid: exit code} of the adopted processes of the group (watchdog, companions).
        self.adopted = {}
        self.sanitizer_deadlocks = []
        if self.master or self.uwsgi_master:
            become_subreaper()
        self.traced = traced
        self.services = []
        # None: the agent's default rates (the benchmarks measure those).
        self.sample_rate_ms = sample_rate_ms
        self.server = server or harness.MonitoringServer(scratch, runtime_config,
                                                         cpus=server_cpus, record=server_record,
                                                         idle=server_idle)
        self.own_server = server is None
        self.front = None
        try:
            self._start_services(gunicorn, traced, workers, max_requests, front, back_port)
        except BaseException:
            # Nothing started stays behind when a later start fails.
            self.stop()
            raise

    def _start_services(self, gunicorn, traced, workers, max_requests, front, back_port):
        front_python = DEBIAN_PYTHON if gunicorn or self.uwsgi else self.python
        # Both services start at once (each agent takes a while to start). Each binds a port of
        # its own choosing and writes it to its port file; the front service reads the back
        # service's file at its first call (a port chosen here and bound later could be taken
        # meanwhile by a test running beside this one). An explicit back port is told as is.
        self.back = self._start("back", self.python, [], port=back_port)
        if not front:
            self.back.wait_ready()
            return
        if back_port:
            extra = {"WEBAPP_BACKEND": "http://127.0.0.1:%d" % back_port}
        else:
            extra = {"WEBAPP_BACKEND_PORT_FILE": self.back.port_file}
        if gunicorn:
            extra.update({"WEBAPP_PORT": "0", "WEBAPP_PORT_FILE": os.path.join(self.scratch, "front.port"),
                          "WEBAPP_WORKERS": str(workers),
                          "WEBAPP_MAX_REQUESTS": str(max_requests),
                          "WEBAPP_UNTRACED": "0" if traced else "1",
                          "WEBAPP_MASTER": "1" if self.master else "0"})
            if self.master:
                extra["ZQ_PYTHON_FORKABLE"] = "true"
            switch = []
            if self.user:
                self._open_for_user(front_python)
                switch = ["--user", str(self.user[0]), "--group", str(self.user[1])]
            self.front = self._start("front", front_python,
                                     ["-m", "gunicorn", "-c", GUNICORN_CONFIG, "--chdir", HERE]
                                     + switch + ["webapp:front_app"], extra, module=True)
            self.front.wait_ready()
        elif self.uwsgi:
            self._start_uwsgi(front_python, traced, workers, max_requests, extra)
        else:
            self.front = self._start("front", front_python, [], extra)
            self.front.wait_ready()
        self.back.wait_ready()

    def _start_uwsgi(self, python, traced, workers, max_requests, extra):
        """The front service under uWSGI on a socket this process bound (127.0.0.1, a port the
        kernel chose), handed over as an open descriptor: no port is chosen here and bound later."""
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            listener.bind(("127.0.0.1", 0))
            listener.listen(128)
            port = listener.getsockname()[1]
            extra.update({"WEBAPP_UNTRACED": "0" if traced else "1",
                          "WEBAPP_MASTER": "1" if self.uwsgi_master else "0",
                          "ZQ_PYTHON_FORKABLE": "true" if self.uwsgi_master else "false"})
            # --enable-threads: the driver's metric thread (as an agent's package's) runs only
            # with it. --py-call-osafterfork: with threads, a worker that uWSGI forked again
            # after a recycle ignores the master's SIGINT at the stop otherwise (with or without
            # an agent), and is killed after a minute; it runs the interpreter's after-fork
            # handlers in the child only (nothing runs before the fork). --die-on-term: SIGTERM
            # stops the server (uWSGI 2.0 reloads on it otherwise). --min-worker-lifetime 0:
            # recycled at max_requests from the start, not after a minute. --worker-reload-mercy:
            # a worker that still ignores the stop (rarely, with threads, agent or not) is killed
            # by uWSGI after 10 s instead of a minute, within the stop's own bound: a recycled
            # one (--worker-reload-mercy), and one that sits in its accept loop at the master's
            # own stop (--reload-mercy). --forkbomb-delay 0: a worker recycled within a second
            # of its start is respawned at once, not after a 2 s sleep; a stop signal handled
            # in that sleep told every worker but the one being respawned, which the master then
            # started and waited for for good (the stop also stops such a late worker itself,
            # for the narrower window left around the fork).
            command = [UWSGI, "--plugin", "python3", "--http-socket",
                       "fd://%d" % listener.fileno(), "--master", "--processes", str(workers),
                       "--enable-threads", "--py-call-osafterfork", "--die-on-term",
                       "--worker-reload-mercy", "10", "--reload-mercy", "10",
                       "--forkbomb-delay", "0",
                       "--need-app",
                       "--min-worker-lifetime", "0", "--chdir", HERE,
                       "--wsgi-file", UWSGI_APP, "--callable", "application"]
            if max_requests:
                command += ["--max-requests", str(max_requests)]
            if not self.uwsgi_master:
                command.append("--lazy-apps")
            env = self.agent_env("front", python, extra)
            self.front = Service("front", command, env, self.scratch,
                                 pass_fds=(listener.fileno(),), stacks_after_s=20,
                                 late_children_stopped=True)
            self.services.append(self.front)
        finally:
            listener.close()
        self.front.wait_ready(port=port)

    def _open_for_user(self, python):
        """What the switched workers need: the scratch tree traversable (never writable) for
        them, and the library, the interpreter's preloads and the application readable; a clear
        failure before the start when one of them is not. The agent's folders stay root's, as
        an installation's do (an agent running as root trusts no folder of another user)."""
        uid, gid = self.user
        top = os.path.realpath(tempfile.gettempdir())
        folder = os.path.realpath(self.scratch)
        while True:
            mode = os.stat(folder).st_mode
            if not mode & stat.S_IXOTH:
                os.chmod(folder, stat.S_IMODE(mode) | stat.S_IXOTH)
            if folder == top or os.path.dirname(folder) == folder or not folder.startswith(top):
                break
            folder = os.path.dirname(folder)
        library = harness.library_path()
        needed = [library, WEBAPP, GUNICORN_CONFIG, os.path.join(HERE, "agentdriver.py"),
                  os.path.join(HERE, "harness.py")]
        needed += [p for p in sanitizer_preload(library).split(":") if p]
        check = ("import os, sys\n"
                 "bad = [p for p in sys.argv[1:] if not os.access(p, os.R_OK)]\n"
                 "sys.exit('not readable by uid %d: %s' % (os.getuid(), bad) if bad else 0)")
        run = subprocess.run([python, "-S", "-c", check] + needed, user=uid, group=gid,
                             extra_groups=[], capture_output=True, text=True,
                             env={"PATH": os.environ.get("PATH", "/usr/bin:/bin")})
        if run.returncode != 0:
            raise RuntimeError("the switched workers could not run: %s%s"
                               % (run.stdout, run.stderr))

    def agent_env(self, name, python, extra):
        folder = os.path.join(self.scratch, name)
        os.makedirs(folder, exist_ok=True)
        booleans = ["optionPythonStackSamplingAutoSensorEnabled=true",
                    "optionPythonStackSamplingAmbientEnabled=true"]
        if self.test_settings:
            # Texts inline, so that the decoded paths read without string requests.
            booleans.append("correlation.inlineStrings=true")
        if (self.master or self.uwsgi_master) and name == "front":
            # Ambient sampling in a forking server is an opt-in.
            booleans.append("optionPythonStackSamplingAmbientAllowMultiprocess=true")
        if python_version(python) == (3, 11):
            # The 3.11 reader reads interpreter strings without the code registry's check.
            booleans.append("optionPythonStackSamplingAllowInsecureStringReading=true")
        env = harness.agent_environment(folder, self.server.url("/communication"),
                                        ZQ_PYTHON_FORKABLE="false", TMPDIR=folder,
                                        ZQ_AGENTOPTIONS_BOOL=",".join(booleans))
        if not self.test_settings:
            del env["ZQ_PERIODICTASKINTERVALMS"]
        integers = {}
        if self.sample_rate_ms is not None:
            integers = {"optionPythonStackSamplingAmbientSampleRateMillis": self.sample_rate_ms,
                        "optionPythonStackSamplingAmbientDurationBetweenPacketSendMillis": 1000}
        if self.master or self.uwsgi_master:
            # A killed companion is made again within a second, not ten.
            integers["optionCompanionRecreationTimeoutNative"] = 1000
        for option, value in self.agent_options:
            if isinstance(value, bool):
                booleans.append("%s=%s" % (option, "true" if value else "false"))
            else:
                integers[option] = value
        env["ZQ_AGENTOPTIONS_BOOL"] = ",".join(booleans)
        if integers:
            env["ZQ_AGENTOPTIONS_INT"] = ",".join("%s=%d" % i for i in integers.items())
        if self.profile_dir and name == "front":
            env["WEBAPP_PROFILE_DIR"] = self.profile_dir
        if self.driver_stub and name == "front":
            env["WEBAPP_DRIVER_STUB"] = self.driver_stub
        if self.agent_idle and name == "front":
            env["WEBAPP_AGENT_IDLE"] = "1"
        env.update(extra)
        preload = sanitizer_preload(harness.library_path())
        if preload and preload not in env.get("LD_PRELOAD", ""):
            env["LD_PRELOAD"] = preload + (":" + env["LD_PRELOAD"] if env.get("LD_PRELOAD")
                                           else "")
            env.setdefault("ASAN_OPTIONS", "detect_leaks=0")
        if os.environ.get("ASAN_OPTIONS") is not None:
            env["ASAN_OPTIONS"] = os.environ["ASAN_OPTIONS"] + ":malloc_context_size=0"
        env["PYTHONPATH"] = HERE
        # Nothing written next to the sources.
        env["PYTHONDONTWRITEBYTECODE"] = "1"
        return env

    def _start(self, name, python, args, extra=None, module=False, port=0):
        env = self.agent_env(name, python, extra or {})
        command = [python] + (args if module else
                              [WEBAPP, "--service", name, "--port", str(port),
                               "--port-file", os.path.join(self.scratch, name + ".port")] + args)
        if not self.traced and not module:
            command.append("--untraced")
        service = Service(name, command, env, self.scratch)
        self.services.append(service)
        return service

    def group(self):
        """The front service's processes when its agent is in the gunicorn master: {"master",
        "workers", "watchdog", "companion"} (pids; 0 or [] for what is not there). The watchdog
        leads a session of its own (it is daemonised): a child of the master, or of this
        process once the master ended; the companion runs below it."""
        master = self.front.process.pid
        own = {s.process.pid for s in self.services} | {self.server.process.pid}
        children = [p for p in descendants(master) if parent_of(p) == master and not _zombie(p)]
        adopted = [p for p in descendants(os.getpid())
                   if parent_of(p) == os.getpid() and p not in own and not _zombie(p)]
        leaders = [p for p in children + adopted if session_of(p) == p]
        watchdog = leaders[0] if leaders else 0
        companions = [p for p in descendants(watchdog) if is_companion(p)] if watchdog else []
        return {"master": master, "workers": [p for p in children if p not in leaders],
                "watchdog": watchdog, "companion": companions[0] if companions else 0}

    def front_stacks(self, stuck=None):
        """Every thread's stack of the front service's master and workers (for a request that
        waits for its answer: which worker holds it, and on what). A worker that waits for good
        on the sanitizer's allocator (harness.in_sanitizer_allocator: the test build's runtime
        takes none of its locks across fork, so a child forked while another thread of the
        parent held one waits for ever) is killed and kept in sanitizer_deadlocks: the server
        then answers its requests' clients with a closed connection and respawns it."""
        group = self.group()
        reports = []
        for pid in [group["master"]] + group["workers"]:
            report = harness.thread_stacks(pid, timeout=30)
            if pid != group["master"] and harness.in_sanitizer_allocator(report):
                try:
                    os.kill(pid, signal.SIGKILL)
                    self.sanitizer_deadlocks.append(pid)
                    report += "\n(killed: it waits for a lock of the sanitizer's allocator)"
                except ProcessLookupError:
                    pass
            reports.append(report)
        return "\n".join(reports)

    def stop(self):
        """Stops the front, then the back service, then the server: {name: exit code}. With
        the agent in the gunicorn master, the front's watchdog and companion count as its
        processes, and the watchdog's exit code is kept in adopted."""
        codes = {}
        try:
            for service in reversed(self.services):
                also = []
                if (self.master or self.uwsgi_master) and service is self.front:
                    group = self.group()
                    also = [p for p in (group["watchdog"], group["companion"]) if p]
                codes[service.name] = service.stop(also=also)
                if also:
                    self.adopted.update(reap_adopted(also))
        finally:
            if self.own_server:
                self.server.stop()
        return codes

    def leftovers(self):
        return {s.name: s.children_at_stop for s in self.services if s.children_at_stop}

    def agent_log_files(self):
        """{(service, file name): text} of every agent log file (one per process)."""
        found = {}
        for service in self.services:
            top = os.path.join(self.scratch, service.name, "logs")
            for folder, _, files in os.walk(top):
                for name in sorted(files):
                    with open(os.path.join(folder, name), "rb") as f:
                        found[(service.name, name)] = f.read().decode("utf-8", "replace")
        return found

    def agent_logs(self):
        return {s.name: harness.log_text(os.path.join(self.scratch, s.name))
                for s in self.services}


def sanitizer_preload(library):
    """What an interpreter must preload to load a sanitizer build of the library: the
    sanitizer's runtime first, the C++ runtime behind it (as run-python-harness does); empty
    for a build without sanitizers."""
    out = subprocess.run(["ldd", library], capture_output=True, text=True).stdout
    found = {}
    for line in out.splitlines():
        parts = line.split()
        for name in ("libasan", "libstdc++"):
            if parts and parts[0].startswith(name) and len(parts) >= 3:
                found[name] = parts[2]
    return ":".join([found["libasan"], found.get("libstdc++", "")]).rstrip(":") \
        if "libasan" in found else ""


# While set ({}), each answer's worker (X-Served-By, X-Served-Since) gets its ids (ids_of) read
# the moment the answer arrives, under "pid@start": a worker recycled later is gone by the time
# a test could look, and its pid may name a new worker then.
served_ids = None
_served_ids_lock = threading.Lock()


def _note_served_ids(headers):
    store = served_ids
    if store is None:
        return
    try:
        key = (int(headers["X-Served-By"]), int(headers["X-Served-Since"]))
    except (KeyError, TypeError, ValueError):
        # A header missing from a message is None, not a KeyError.
        return
    if store.get("%d@%d" % key) is not None:
        return
    ids = ids_of(*key)
    with _served_ids_lock:
        if store.get("%d@%d" % key) is None:
            store["%d@%d" % key] = ids


def request(url, request_id, timeout=60, headers=None):
    """(status, response headers, seconds) of one GET with the request id header (and headers);
    status 0 when no answer came (the connection failed or broke, e.g. its worker was killed)."""
    started = time.perf_counter()
    sent = {"X-Request-Id": str(request_id)}
    if headers:
        sent.update(headers)
    req = urllib.request.Request(url, headers=sent)
    try:
        with urllib.request.urlopen(req, timeout=timeout) as response:
            response.read()
            _note_served_ids(response.headers)
            return response.status, dict(response.headers), time.perf_counter() - started
    except urllib.error.HTTPError as error:
        try:
            error.read()
        except (OSError, http.client.HTTPException):
            # An error answer cut off (its worker was killed while writing it) is no answer.
            return 0, {}, time.perf_counter() - started
        return error.code, dict(error.headers), time.perf_counter() - started
    except (OSError, http.client.HTTPException):
        return 0, {}, time.perf_counter() - started


def drive(base, count, threads=8, routes=ROUTES, first_id=0, timeout=60, on_stuck=None,
          stuck_after_s=20):
    """count requests over the routes in turn from a thread pool: [(id, route, status,
    headers, seconds)] in id order. on_stuck: called (from a watching thread) when requests
    have waited stuck_after_s for their answer, with the ids and routes newly waiting that
    long; what it returns is kept in stuck_reports, so that a failure can show where the server
    waited."""
    jobs = [(first_id + i, routes[i % len(routes)]) for i in range(count)]
    waiting = {}
    lock = threading.Lock()

    def one(job):
        request_id, route = job
        with lock:
            waiting[request_id] = (route, time.monotonic())
        try:
            status, headers, seconds = request(base + route, request_id, timeout)
        finally:
            with lock:
                waiting.pop(request_id, None)
        return request_id, route, status, headers, seconds

    done = threading.Event()
    reported = set()

    def watch():
        while not done.wait(0.5):
            now = time.monotonic()
            with lock:
                stuck = sorted((i, r) for i, (r, t) in waiting.items()
                               if now - t >= stuck_after_s)
                stuck = [job for job in stuck if job[0] not in reported]
            if stuck:
                reported.update(i for i, _ in stuck)
                try:
                    report = on_stuck(stuck)
                except Exception as failure:  # noqa: BLE001 - a diagnostic only
                    report = "no report: %r" % failure
                stuck_reports.append("requests waiting %d s or more: %s\n%s"
                                     % (stuck_after_s, stuck, report))

    watcher = threading.Thread(target=watch, daemon=True) if on_stuck else None
    if watcher:
        watcher.start()
    try:
        with concurrent.futures.ThreadPoolExecutor(threads) as pool:
            return list(pool.map(one, jobs))
    finally:
        done.set()
        if watcher:
            watcher.join()


# What drive's on_stuck reported, for the failure messages of the case that drove.
stuck_reports = []


def names_of_application():
    """{method id: name} of the application's functions, and of the standard library's that
    serve it (sampled frames name those too; same interpreter, same file names)."""
    import importlib
    import traceview
    for name in ("agentdriver", "webapp", "socketserver", "selectors", "wsgiref.simple_server",
                 "wsgiref.handlers", "http.server", "http.client", "urllib.request", "socket",
                 "threading", "sqlite3", "gunicorn.workers.sync", "gunicorn.arbiter"):
        try:
            importlib.import_module(name)
        except ImportError:
            pass
    modules = [m for m in list(sys.modules.values()) if getattr(m, "__file__", None)]
    names = traceview.function_names(*modules)
    # The application's own names win over a clash.
    names.update(traceview.function_names(sys.modules["webapp"], sys.modules["agentdriver"]))
    return names


def wait_for_paths(server, count, timeout=60):
    """Waits until count finished paths arrived (or the time is up)."""
    return server.wait_for(lambda: len(harness.finished_paths(server)) >= count, timeout)


# --- command line ----------------------------------------------------------------------------

def environment_for(options):
    os.environ["ZQ_TEST_LIBRARY"] = os.path.realpath(options.library)
    os.environ["ZQ_TEST_MONITORING_SERVER"] = os.path.realpath(options.server)


def exit_code_of(stack, codes):
    """0 when every service ended with 0; otherwise 1, after the codes and, for each service
    that did not, the end of its output (its scratch folder goes with the run)."""
    print("exit codes: %s" % codes, flush=True)
    failed = [s for s in stack.services if codes.get(s.name) != 0]
    for service in failed:
        print("%s ended with %s; the end of its output:\n%s"
              % (service.name, codes.get(service.name), service.log()[-4000:]), flush=True)
    return 1 if failed else 0


def demo(options):
    import traceview
    scratch = tempfile.mkdtemp(prefix="zq-demo-")
    try:
        use_gunicorn = options.gunicorn and gunicorn_available()
        stack = Stack(scratch, options.python, gunicorn=use_gunicorn, workers=2,
                      max_requests=20 if use_gunicorn else 0, master=options.master)
        try:
            kind = ("gunicorn, agent in the master" if stack.master else "gunicorn") \
                if use_gunicorn else "wsgiref"
            print("front service %s (%s), back service %s, monitoring server %s"
                  % (stack.front.url, kind, stack.back.url, stack.server.url("")), flush=True)
            results = drive(stack.front.url, options.requests, threads=4)
            print("%d requests: %s" % (len(results), sorted({(r[1], r[2]) for r in results})),
                  flush=True)
        finally:
            codes = stack.stop()
        wait_for_paths(stack.server, 1, timeout=5)
        paths = traceview.received_paths(stack.server)
        ambient = len(stack.server.messages(99))
        print(traceview.format_tree(paths, names_of_application(), ambient, per_kind=2))
        return exit_code_of(stack, codes)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


def w3c_service(options):
    """The back service alone on 127.0.0.1:port, traced into a test monitoring server of its
    own, until SIGINT or SIGTERM; then what the server received, as a tree. The server runs
    in a session of its own: a Ctrl-C reaches this process and the service, which stop in
    order, while the server still takes the service's last paths."""
    import traceview
    scratch = tempfile.mkdtemp(prefix="zq-w3c-")
    server = harness.MonitoringServer(scratch, SERVER_SWITCHES, own_session=True)
    try:
        stack = Stack(scratch, options.python, server=server, front=False,
                      back_port=options.port)
        try:
            # Blocked only now: the service must not inherit the mask.
            signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT, signal.SIGTERM})
            print("W3C test service: POST %s/test (traces to %s); Ctrl-C stops"
                  % (stack.back.url, stack.server.url("")), flush=True)
            signal.sigwait({signal.SIGINT, signal.SIGTERM})
        finally:
            codes = stack.stop()
        print(traceview.format_tree(traceview.received_paths(server), names_of_application()))
        return exit_code_of(stack, codes)
    finally:
        server.stop()
        shutil.rmtree(scratch, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("command", choices=("demo", "w3c-service", "bench"))
    parser.add_argument("--library", required=True)
    parser.add_argument("--server", required=True)
    parser.add_argument("--python")
    parser.add_argument("--gunicorn", action="store_true")
    parser.add_argument("--master", action="store_true",
                        help="with --gunicorn: one forkable agent made in the master")
    parser.add_argument("--requests", type=int, default=60)
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--untraced", action="store_true")
    parser.add_argument("--driver-stub",
                        help="bench, traced: the middleware calls this library's request exports "
                             "(which do nothing) instead of the agent's")
    parser.add_argument("--agent-idle", action="store_true",
                        help="bench, traced: the agent runs, but the middleware passes every "
                             "request by it")
    parser.add_argument("--agent-option", type=option_value, action="append", default=[],
                        metavar="NAME=VALUE", help="bench: a runtime option of the agents")
    parser.add_argument("--smaps-dir", default=os.environ.get("ZQ_WEBRUN_SMAPS_DIR"),
                        help="bench: copies of the serving processes' smaps go there")
    parser.add_argument("--profile-requests", type=int, default=1500,
                        help="bench: requests of the profile pass after the timed ones")
    options = parser.parse_args()
    environment_for(options)
    if options.command == "demo":
        return demo(options)
    if options.command == "w3c-service":
        return w3c_service(options)
    return bench(options)


def pss_and_private_kib(pid):
    """(proportional, private) sizes in KiB of one process, from smaps_rollup; the private size
    counts clean and dirty pages. The library's code and that of its dependencies are mapped
    from the one page cache: each process's resident size counts them whole, its proportional
    size only its share among the processes that map them, and its private size not at all;
    the private size is what one more worker costs."""
    with open("/proc/%d/smaps_rollup" % pid) as f:
        fields = dict(line.split(":", 1) for line in f if ":" in line)
    return (int(fields["Pss"].split()[0]),
            int(fields["Private_Clean"].split()[0]) + int(fields["Private_Dirty"].split()[0]))


def rss_kib(pids):
    """(resident, anonymous resident, proportional, private) sizes in KiB of each process: the
    second leaves out the file pages (the library's code and its dependencies'), which every
    process maps from the one page cache."""
    sizes = []
    for pid in pids:
        try:
            with open("/proc/%d/status" % pid) as f:
                fields = dict(line.split(":", 1) for line in f if ":" in line)
            sizes.append((int(fields["VmRSS"].split()[0]), int(fields["RssAnon"].split()[0]))
                         + pss_and_private_kib(pid))
        except (OSError, KeyError, ValueError):
            pass
    return sizes


def task_cpu_ns(pid):
    """{thread id: (name, ns on a CPU)} of a process's threads (schedstat: exact, not ticks)."""
    found = {}
    try:
        tasks = os.listdir("/proc/%d/task" % pid)
    except OSError:
        return found
    for task in tasks:
        try:
            with open("/proc/%d/task/%s/comm" % (pid, task)) as f:
                name = f.read().strip()
            with open("/proc/%d/task/%s/schedstat" % (pid, task)) as f:
                found[int(task)] = (name, int(f.read().split()[0]))
        except (OSError, ValueError, IndexError):
            pass
    return found


def runqueue_wait_ns(pid):
    """How long a process's main thread has waited for a CPU while runnable (schedstat)."""
    try:
        with open("/proc/%d/task/%d/schedstat" % (pid, pid)) as f:
            return int(f.read().split()[1])
    except (OSError, ValueError, IndexError):
        return 0


def warm_up(url, workers, least=50, bound_s=120):
    """Requests until each of the serving processes has answered at least `least` of them (or
    the bound has passed): a worker that joins late, or served none, would otherwise serve its
    first, cold requests among the timed ones, and miss from the per-process figures."""
    served = {}
    deadline = time.monotonic() + bound_s
    while True:
        for response in drive(url, least, threads=2, routes=("/nested",)):
            by = response[3].get("X-Served-By")
            served[by] = served.get(by, 0) + 1
        if (len(served) >= workers and min(served.values()) >= least) or \
                time.monotonic() > deadline:
            return served


def process_cpu_ns(pid):
    """User and system time of a process, its ended threads included (clock ticks)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read()
        fields = fields[fields.rindex(")") + 2:].split()
        return (int(fields[11]) + int(fields[12])) * 1000000000 // os.sysconf("SC_CLK_TCK")
    except (OSError, ValueError, IndexError):
        return 0


class AgentThreads:
    """CPU of the agent's own threads in the serving processes between start() and stop(): a
    thread of a serving process that the library named (the interpreter's threads keep the
    process's name), and every thread of the agent's own processes (watchdog, companion).
    {name: ns}, names cut as the kernel keeps them."""

    def __init__(self, serving, own):
        self.serving, self.own = list(serving), list(own)

    def _read(self):
        found = {}
        for pid in self.serving + self.own:
            tasks = task_cpu_ns(pid)
            main = tasks.get(pid, ("", 0))[0]
            for tid, (name, ns) in tasks.items():
                if pid in self.own or name != main:
                    found[(pid, tid)] = (name if pid not in self.own else
                                         "%s/%s" % ("companion" if is_companion(pid)
                                                    else "watchdog", name), ns)
        return found

    def start(self):
        self._before = self._read()

    def stop(self):
        by_name = {}
        for key, (name, ns) in self._read().items():
            spent = ns - self._before.get(key, (name, 0))[1]
            by_name[name] = by_name.get(name, 0) + spent
        return by_name


def request_profile(folder):
    """The front service's request profiles (agentdriver), summed over its processes."""
    total = {"requests": {"wall": 0, "exports": 0, "light": 0}, "wall_ns": 0, "exports": {},
             "light": {}, "clock_ns": 0}
    files = [n for n in os.listdir(folder) if n.endswith(".json")] if os.path.isdir(folder) else []
    for name in files:
        with open(os.path.join(folder, name)) as f:
            found = json.load(f)
        for mode in ("wall", "exports", "light"):
            total["requests"][mode] += found["requests"].get(mode, 0)
        total["wall_ns"] += found["wall_ns"]
        total["clock_ns"] += found["clock_ns"] / len(files)
        for export, figures in found["exports"].items():
            summed = total["exports"].setdefault(export, [0] * 10)
            for i in (0, 1, 2, 4, 5, 6, 7, 8, 9):
                summed[i] += figures[i]
            summed[3] = max(summed[3], figures[3])
        for export, figures in found["light"].items():
            summed = total["light"].setdefault(export, [0, 0, 0])
            for i in range(3):
                summed[i] += figures[i]
    return total


def profile_figures(profile):
    """The figures of the profile pass (request_profile's sums), by name."""
    figures = {}
    walls, timed = profile["requests"]["wall"], profile["requests"]["exports"]
    if walls:
        figures["wall_us"] = profile["wall_ns"] / walls / 1e3
    if timed:
        clock = profile["clock_ns"]
        lib = ctypes_ns = lib_cpu = warmth = 0
        for export, (calls, inside, twin, longest, cpu_inside, cpu_twin, switched,
                     twin_switched, call_first, call_first_cpu) in sorted(
                         profile["exports"].items()):
            # Each interval holds one clock reading's cost beside the call.
            lib += inside - twin
            ctypes_ns += twin - calls * clock
            lib_cpu += cpu_inside - cpu_twin
            figures["calls." + export] = calls / timed
            figures["lib_us." + export] = (inside - twin) / timed / 1e3
            # The serving thread's CPU in the call less its twin's: lib_us without the time
            # spent waiting for the GIL on the way back, but with the CPU that the waits'
            # switches take (switches.<export> counts them beyond the twin's: on a fresh thread
            # the first call that lets the GIL go often meets one).
            figures["lib_cpu_us." + export] = (cpu_inside - cpu_twin) / timed / 1e3
            figures["switches." + export] = (switched - twin_switched) / timed
            # The calls take turns going before their twin: half the difference between the
            # two turns is what running first adds (ctypes' and the interpreter's path met
            # cold, the GIL handed over), which the mean above leaves out.
            twin_first = calls - call_first
            if call_first and twin_first:
                added = (call_first_cpu / call_first -
                         (cpu_inside - cpu_twin - call_first_cpu) / twin_first) / 2
                figures["first_cpu_us." + export] = added * calls / timed / 1e3
                warmth += added * calls
            figures["max_us." + export] = longest / 1e3
        figures["lib_us"] = lib / timed / 1e3
        figures["lib_cpu_us"] = lib_cpu / timed / 1e3
        figures["first_cpu_us"] = warmth / timed / 1e3
        figures["ctypes_us"] = ctypes_ns / timed / 1e3
    light = profile["requests"]["light"]
    if light:
        # Each interval holds one clock reading's cost beside the call, as its twin's does.
        inside = 0
        for export, (calls, in_call, in_twin) in sorted(profile["light"].items()):
            inside += in_call - in_twin
            figures["light_lib_us." + export] = (in_call - in_twin) / light / 1e3
        figures["light_lib_us"] = inside / light / 1e3
    return figures


def bench(options):
    """Per-request latency of the front service's /nested route from one client thread, and
    the resident size of each serving process after the load: prints "p50_us p99_us rss_kib
    anon_kib" (the mean over the gunicorn workers, or the one process; with --master the workers
    only, not the watchdog and companion). Sampling at the agent's default rate.

    A second line of name=value figures takes the request apart: the CPU of the agent's own
    threads during the timed requests (agent_threads_cpu_us, and cpu_us.<thread> each) and of
    the monitoring server (sink_cpu_us), what the gunicorn workers' serving threads waited for a
    CPU while runnable (serving_wait_us), and, from a profile pass after it (agentdriver's
    request profile, requests taking turns timing the middleware's whole call and each export
    with its ctypes twin): wall_us (the middleware's call), lib_us and ctypes_us (inside the
    exports, and the ctypes cost of the same calls), lib_cpu_us (the thread's CPU time in them),
    first_cpu_us (what going before its twin adds to a call), light_lib_us (inside the exports
    by the wall clock alone, the time between two exports lengthened least), and per export
    calls.<export>, lib_us.<export>, lib_cpu_us.<export>, light_lib_us.<export> (per request)
    and max_us.<export> (its longest call)."""
    scratch = tempfile.mkdtemp(prefix="zq-bench-")
    profile_dir = os.path.join(scratch, "profile")
    os.makedirs(profile_dir)
    try:
        stack = Stack(scratch, options.python, gunicorn=options.gunicorn,
                      traced=not options.untraced, workers=2, sample_rate_ms=None,
                      master=options.master, agent_options=options.agent_option,
                      profile_dir=profile_dir,
                      server_cpus=os.environ.get("ZQ_WEBBENCH_SERVER_CPUS") or None,
                      # The sink stands in for a remote server, whose work is not on the
                      # application's CPUs: it writes no record (nor its writeback) and, unless
                      # ZQ_WEBBENCH_SERVER_CLASS=normal, takes only the CPU time left over.
                      server_record=False,
                      server_idle=os.environ.get("ZQ_WEBBENCH_SERVER_CLASS") != "normal",
                      driver_stub=options.driver_stub, agent_idle=options.agent_idle,
                      # The agents as deployed: the benchmark measures their defaults.
                      test_settings=False)
        figures = {}
        try:
            # Warm-up: every worker has started its agent and seen the route.
            warm_up(stack.front.url, 2 if options.gunicorn else 1)
            if stack.master:
                group = stack.group()
                tree, own = group["workers"] + [group["master"]], [
                    p for p in (group["watchdog"], group["companion"]) if p]
            else:
                tree = descendants(stack.front.process.pid) if options.gunicorn else []
                own = []
            serving = tree or [stack.front.process.pid]
            threads = AgentThreads(serving + ([stack.front.process.pid] if tree else []), own)
            threads.start()
            # A gunicorn worker serves on its main thread (wsgiref on a thread per request).
            request_threads = [p for p in tree if p != stack.front.process.pid]
            waited_before = sum(runqueue_wait_ns(p) for p in request_threads)
            sink_before = process_cpu_ns(stack.server.process.pid)
            latencies = sorted(r[4] for r in drive(stack.front.url, options.requests, threads=1,
                                                   routes=("/nested",)))
            sink = process_cpu_ns(stack.server.process.pid) - sink_before
            waited = sum(runqueue_wait_ns(p) for p in request_threads) - waited_before
            agent_threads = threads.stop()
            if stack.master:
                serving = [p for p in serving if p != stack.front.process.pid]
            sizes = rss_kib(serving)
            import residentmemory
            objects = residentmemory.mean_objects(serving, options.library)
            if options.smaps_dir:
                residentmemory.dump_smaps(options.smaps_dir, serving, stack.front.process.pid,
                                          "untraced" if options.untraced else "traced",
                                          options.library)
            count = options.requests
            figures["agent_threads_cpu_us"] = sum(agent_threads.values()) / count / 1e3
            for name, ns in agent_threads.items():
                if ns / count >= 100:
                    figures["cpu_us." + name.replace(" ", "_")] = ns / count / 1e3
            figures["sink_cpu_us"] = sink / count / 1e3
            if request_threads:
                # What the workers' serving threads waited for a CPU while runnable.
                figures["serving_wait_us"] = waited / count / 1e3
            # The profile pass: "wall", "exports" and "light" requests in turn, one client
            # thread. None
            # when the library does not serve the requests: it would time what it measures not.
            passes = 0 if options.driver_stub or options.agent_idle else options.profile_requests
            for i in range(passes):
                request(stack.front.url + "/nested", i, headers={
                    "X-Zq-Profile": ("wall", "exports", "light")[i % 3]})
        finally:
            stack.stop()
        profile = request_profile(profile_dir)
        figures.update(profile_figures(profile))
        def at(q):
            return latencies[min(len(latencies) - 1, int(q * len(latencies)))] * 1e6
        count = max(len(sizes), 1)
        print("%.1f %.1f %.0f %.0f" % (at(0.5), at(0.99), sum(s[0] for s in sizes) / count,
                                       sum(s[1] for s in sizes) / count))
        # Proportional and private size go with the other named figures.
        figures["pss_kib"] = sum(s[2] for s in sizes) / count
        figures["private_kib"] = sum(s[3] for s in sizes) / count
        for name, (rss, pss, private, anon) in objects.items():
            # One word each: a mapped file's name may hold spaces (" (deleted)").
            name = name.replace(" ", "_")
            figures["rss_kib." + name] = rss
            figures["pss_kib." + name] = pss
            figures["private_kib." + name] = private
            figures["anon_kib." + name] = anon
        print(" ".join("%s=%.3f" % item for item in sorted(figures.items())))
        return 0
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


def option_value(text):
    """--agent-option NAME=VALUE: true/false a boolean, else an integer."""
    name, _, value = text.partition("=")
    if value.lower() in ("true", "false"):
        return name, value.lower() == "true"
    return name, int(value)


if __name__ == "__main__":
    sys.exit(main())
