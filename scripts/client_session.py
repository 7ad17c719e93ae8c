"""The session in which the checks of the real client (tests/shell/run_app_check.py, scripts/check-playback) run it,
started one way for both:

- a network namespace of their own with loopback up, so the stand-in takes the build's fixed port whatever else on
  the machine holds it (as root, or else through a user namespace);
- a display, a session bus and a runtime folder (scripts/gui-session);
- a home of a new user's, and a sound server with speakers nobody listens to and a microphone that hears a tone
  (PulseAudio) or noise (PipeWire);
- the accessibility bus and its registry, answering before the client or the check asks for them: their start on a
  busy machine can outlast a first request, which then gives up for good (in a check's own process, fatally).

    isolate()                          # first thing: runs this program again, isolated, and returns only there
    with Session("playback") as session:
        app = session.run_app(build)   # scripts/run-app, as `make run` starts the stand-in and the client
        client = session.client(app, build)

Each `make run` inside writes the build's stand-in ready file (BUILD/standin/ready), so the checks take turns
(CTest's lock standin-ready).
"""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
INSIDE = "PELLOMAR_CLIENT_SESSION_INSIDE"


class SessionError(Exception):
    """Something the session needs did not start; the message says what."""


def isolate():
    """Runs this program again, with the same arguments, inside a network namespace and a GUI session of its own;
    returns at once when it already runs there."""
    if os.environ.pop(INSIDE, None):
        return
    inner = ["/bin/sh", "-c", 'ip link set lo up && exec "$@"', "sh", os.path.join(ROOT, "scripts", "gui-session"),
             sys.executable, os.path.abspath(sys.argv[0])] + sys.argv[1:]
    flags = ["--net"] if os.geteuid() == 0 else ["--map-root-user", "--net"]
    sys.stdout.flush()
    os.execvpe("unshare", ["unshare"] + flags + ["--"] + inner, dict(os.environ, **{INSIDE: "1"}))


def wait_until(check, limit, step=0.1):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        value = check()
        if value:
            return value
        time.sleep(step)
    return None


# ---- processes

def proc_field(pid, name):
    try:
        with open("/proc/%d/status" % pid) as status:
            for line in status:
                if line.startswith(name + ":"):
                    return line.split()[1]
    except OSError:
        return None
    return None


def alive(pid):
    state = proc_field(pid, "State")
    return state is not None and state != "Z"


def pids():
    """Every process's pid."""
    return [int(entry) for entry in os.listdir("/proc") if entry.isdigit()]


def descendants(pid):
    parents = {}
    for each in pids():
        parent = proc_field(each, "PPid")
        if parent is not None:
            parents.setdefault(int(parent), []).append(each)
    found, pending = [], [pid]
    while pending:
        for child in parents.get(pending.pop(), []):
            found.append(child)
            pending.append(child)
    return found


def exe(pid):
    try:
        return os.path.realpath("/proc/%d/exe" % pid)
    except OSError:
        return ""


def session_services(bus):
    """The processes started for the session bus at `bus`: the bus starts them outside its own process tree."""
    found = []
    for pid in pids():
        try:
            with open("/proc/%d/environ" % pid, "rb") as environ:
                if ("DBUS_SESSION_BUS_ADDRESS=%s" % bus).encode() in environ.read().split(b"\0"):
                    found.append(pid)
        except OSError:
            continue
    return found


def wchan(pid):
    try:
        with open("/proc/%d/wchan" % pid) as where:
            return where.read().strip() or "-"
    except OSError:
        return "?"


def comm(pid):
    try:
        with open("/proc/%d/comm" % pid) as name:
            return name.read().strip()
    except OSError:
        return ""


def programs_under(pid, path):
    """The processes of the program at `path` below `pid`; not a child it forked to start another."""
    return [p for p in descendants(pid) if exe(p) == path and exe(int(proc_field(p, "PPid") or 0) or pid) != path]


def client_path(build):
    return os.path.realpath(os.path.join(build, "Sources", "pellomar"))


def standin_path(build):
    return os.path.realpath(os.path.join(build, "tools", "pellomar-standin"))


def kill_tree(pid):
    """SIGKILL to `pid` and everything below it (sessions of their own included)."""
    for each in [pid] + descendants(pid):
        try:
            os.kill(each, signal.SIGKILL)
        except OSError:
            pass


# ---- what the accessibility bus shows

def accessible_application(pid):
    """The accessible application of the process `pid`, or None."""
    import gi
    gi.require_version("Atspi", "2.0")
    from gi.repository import Atspi

    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        try:
            app = desktop.get_child_at_index(i)
            if app is not None and app.get_process_id() == pid:
                return app
        except Exception:  # an application that went away while being read
            continue
    return None


# ---- the session

class Session:
    """A home, a sound server and the accessibility bus, in a folder that goes when the session ends; `env` is the
    environment for what runs in it."""

    def __init__(self, name, sound="pulseaudio"):
        self.name = name
        self.sound = sound
        self.folder = tempfile.mkdtemp(prefix="pellomar-%s-" % name)
        self.env = dict(os.environ)
        self.started = []  # ended in the reverse order

    def open(self):
        """Starts what the session holds; SessionError says what did not start."""
        try:
            self._make_home()
            self._start_sound_server()
            self._start_accessibility()
        except BaseException:
            self.close()
            raise

    def __enter__(self):
        self.open()
        return self

    def __exit__(self, *ended):
        self.close()

    def log(self, name):
        """The path of the log `name` in the session's folder."""
        return os.path.join(self.folder, name)

    def tail(self, name, lines=20):
        """The last lines of the log `name`."""
        try:
            with open(self.log(name), errors="replace") as log:
                return "".join(log.readlines()[-lines:])
        except OSError:
            return ""

    def start(self, argv, log, env=None, **options):
        """Starts a program of the session's, its output to `log` in the session's folder; it is ended with the
        session."""
        with open(self.log(log), "ab") as out:
            process = subprocess.Popen(argv, env=env or self.env, stdin=subprocess.DEVNULL, stdout=out,
                                       stderr=subprocess.STDOUT, **options)
        self.started.append(process)
        return process

    def run_app(self, build):
        """scripts/run-app BUILD: the stand-in and the client, as `make run` starts them (its output in run-app.log).
        Ending it (stop()) hands the client a quit request, and run-app then ends the stand-in."""
        return self.start([os.path.join(ROOT, "scripts", "run-app"), build], "run-app.log")

    def client(self, app, build, limit=120):
        """The pid of the client that run-app `app` started."""
        path = client_path(build)

        def found():
            if app.poll() is not None:
                raise SessionError("run-app ended with %s before it started the client:\n%s"
                                   % (app.returncode, self.tail("run-app.log")))
            return (programs_under(app.pid, path) or [None])[0]

        pid = wait_until(found, limit)
        if pid is None:
            raise SessionError("run-app started no client within %d s" % limit)
        return pid

    def stop(self, process, limit=30):
        """Asks `process` to end (run-app hands it on to the client as a quit request), and kills what is left of it
        after `limit` seconds."""
        if process.poll() is None:
            process.send_signal(signal.SIGTERM)
            try:
                process.wait(limit)
            except subprocess.TimeoutExpired:
                kill_tree(process.pid)
                process.wait()

    def close(self):
        while self.started:
            process = self.started.pop()
            below = descendants(process.pid)
            self.stop(process, limit=10)
            for pid in below:  # what it started in sessions of their own and left behind
                if alive(pid):
                    try:
                        os.kill(pid, signal.SIGKILL)
                    except OSError:
                        pass
        shutil.rmtree(self.folder, ignore_errors=True)

    def _make_home(self):
        home = os.path.join(self.folder, "home")
        for name, sub in (("HOME", ""), ("XDG_CONFIG_HOME", "config"), ("XDG_DATA_HOME", "data"),
                          ("XDG_CACHE_HOME", "cache")):
            self.env[name] = os.path.join(home, sub)
            os.makedirs(self.env[name], exist_ok=True)
        self.env["GTK_A11Y"] = "atspi"

    def _pactl(self, *arguments):
        return subprocess.run(["pactl"] + list(arguments), env=self.env, capture_output=True, text=True)

    def _start_sound_server(self):
        if self.sound == "pulseaudio":
            runtime = os.path.join(self.folder, "pulse")
            os.makedirs(runtime, mode=0o700)
            self.env["PULSE_SERVER"] = "unix:%s/native" % runtime
            self.start(["pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
                        "-L", "module-native-protocol-unix socket=%s/native auth-anonymous=1" % runtime,
                        "-L", "module-null-sink sink_name=speakers", "-L", "module-null-sink sink_name=microphone",
                        "-L", "module-sine sink=microphone frequency=440",
                        "-L", "module-remap-source master=microphone.monitor source_name=mic"],
                       "sound.log", env=dict(self.env, HOME=runtime, XDG_RUNTIME_DIR=runtime), cwd=runtime)
            if not wait_until(lambda: self._pactl("info").returncode == 0, 30):
                raise SessionError("the sound server did not start:\n" + self.tail("sound.log"))
        else:
            # PipeWire's daemons keep their sockets in a runtime folder of their own and use the session's bus.
            runtime = os.path.join(self.folder, "pipewire")
            os.makedirs(runtime, mode=0o700)
            self.env["PULSE_SERVER"] = "unix:%s/pulse/native" % runtime
            daemons = dict(self.env, XDG_RUNTIME_DIR=runtime, PIPEWIRE_RUNTIME_DIR=runtime)
            for daemon in ("pipewire", "wireplumber", "pipewire-pulse"):
                self.start([daemon], "sound.log", env=daemons)
                if daemon == "pipewire":
                    wait_until(lambda: os.path.exists(os.path.join(runtime, "pipewire-0")), 10)
            if not wait_until(lambda: self._pactl("info").returncode == 0, 15):
                raise SessionError("the sound server did not start:\n" + self.tail("sound.log"))
            for module in (["module-null-sink", "sink_name=speakers"], ["module-null-sink", "sink_name=microphone"],
                           ["module-remap-source", "master=microphone.monitor", "source_name=mic"]):
                if self._pactl("load-module", *module).returncode != 0:
                    raise SessionError("the sound server made no devices:\n" + self.tail("sound.log"))
            with open("/dev/urandom", "rb") as noise:
                self.started.append(subprocess.Popen(
                    ["pacat", "--playback", "--raw", "--format=s16le", "--rate=24000", "--channels=1",
                     "--device=microphone"], env=self.env, stdin=noise))
        # A session manager makes the defaults known once it has seen the new devices.
        if not wait_until(lambda: self._pactl("set-default-sink", "speakers").returncode == 0 and
                          self._pactl("set-default-source", "mic").returncode == 0, 15) or \
                self._pactl("get-default-source").stdout.strip() != "mic":
            raise SessionError("the sound server has no default microphone:\n" + self.tail("sound.log"))
        self.sound_server = self._pactl("info").stdout.partition("Server Name: ")[2].partition("\n")[0]

    def _start_accessibility(self):
        last = []  # what the last attempt's calls said, for the failure
        ended = []  # the services ended after a silent start, as they were

        def call(*arguments):
            done = subprocess.run(["gdbus", "call", "--timeout", "20"] + list(arguments), env=self.env,
                                  capture_output=True, text=True)
            last.append("gdbus %s: %s" % (arguments[-1], (done.stderr or done.stdout).strip() or done.returncode))
            return done

        def answers():
            del last[:]
            asked = call("--session", "--dest", "org.a11y.Bus", "--object-path", "/org/a11y/bus", "--method",
                         "org.a11y.Bus.GetAddress")
            address = asked.stdout.strip()
            if asked.returncode != 0 or not (address.startswith("('") and address.endswith("',)")):
                return False
            return call("--address", address[2:-3], "--dest", "org.a11y.atspi.Registry", "--object-path",
                        "/org/a11y/atspi/accessible/root", "--method", "org.freedesktop.DBus.Properties.Get",
                        "org.a11y.atspi.Accessible", "ChildCount").returncode == 0

        # On two starved cores the registry has once stayed silent until the display went, its name taken (it
        # connects to the display after that): a start that does not answer in a minute is ended and made again.
        for attempt in range(2):
            if wait_until(answers, 60, step=1):
                return
            services = [pid for pid in session_services(self.env["DBUS_SESSION_BUS_ADDRESS"])
                        if comm(pid) in ("at-spi-bus-laun", "at-spi2-registr")]
            ended.extend("ended %s %d: state %s, waiting in %s" % (comm(pid), pid, proc_field(pid, "State"),
                                                                    wchan(pid)) for pid in services)
            for pid in services:
                kill_tree(pid)
        raise SessionError("the session's accessibility bus does not start:\n" + "\n".join(ended + last))
