#!/usr/bin/python3
"""`make run` as a newcomer uses it, in a terminal of its own (a pseudo-terminal whose foreground process group
runs make, as a shell runs it):

1. the stand-in's first line names the file it logs its requests to, and no request reaches the terminal;
2. a second `make run` while the first runs uses the first's stand-in, says nothing that reads as a failure, and
   hands its start to the running client;
3. the user signs in;
4. Ctrl+C in the terminal while the client records reaches the client alone: the quit question shows over the
   page, the page's web processes and the stand-in live on, and Cancel leaves the client recording; a second
   Ctrl+C and Quit end the client, and only then the stand-in;
5. a relaunch is still signed in, the README's example link opens its page, and Ctrl+C quits a client that
   records nothing without a question.

    tests/shell/run_app_check.py BUILD-FOLDER

It runs itself in the session the checks of the real client share (scripts/client_session.py): a network namespace
of its own (the stand-in listens on the build's fixed port, which another `make run` on the machine may hold), a
private display, session bus, home and sound server. PELLOMAR_SCREENSHOT=FILE keeps a picture of the question over
the page.
"""

import os
import pty
import re
import socket
import ssl
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.dont_write_bytecode = True  # no cache folder in the source tree
sys.path.insert(0, os.path.join(ROOT, "scripts"))
import client_session  # noqa: E402
from client_session import SessionError, Session, accessible_application, alive, comm, descendants, isolate, \
    kill_tree, programs_under  # noqa: E402

QUESTION = "Recording in progress \u2014 quit anyway?"
# The home page's line on call prompts, which says whether someone is signed in.
NOT_SIGNED_IN = "Sign in to be offered call recording"
SIGNED_IN = "Pellomar offers to record the call for one of these projects"


# The client whose accessible texts a failure shows, and the terminals whose output it shows.
WATCHED = {"client": None, "terminals": []}


def fail(message):
    print("run_app_check: FAILED: " + message, file=sys.stderr, flush=True)
    if WATCHED["client"]:
        try:
            texts = [t for t in accessible_texts(WATCHED["client"]) if t.strip() and t != "\ufffc"]
            print("run_app_check: the client shows: %r" % texts[:80], file=sys.stderr, flush=True)
        except Exception as error:
            print("run_app_check: the client's texts cannot be read: %s" % error, file=sys.stderr)
    for terminal in WATCHED["terminals"]:
        print("run_app_check: %s said, at the end:\n%s" % (terminal.name, terminal.text()[-3000:]), file=sys.stderr)
    raise SystemExit(1)


def say(message):
    print("run_app_check: " + message, flush=True)


def wait_for(what, check, limit=90.0, step=0.2):
    value = client_session.wait_until(check, limit, step)
    if value:
        return value
    fail("waited %d s for %s" % (limit, what))


# ---- processes

class Terminal:
    """A command run as a shell runs a job in a terminal: session leader, foreground process group."""

    def __init__(self, argv, env, name):
        self.name = name
        self.output = b""
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            try:
                os.execvpe(argv[0], argv, env)
            finally:
                os._exit(127)
        self.status = None
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        while True:
            try:
                data = os.read(self.fd, 4096)
            except OSError:
                return
            if not data:
                return
            self.output += data

    def text(self):
        return self.output.decode("utf-8", "replace")

    def interrupt(self):
        os.write(self.fd, b"\x03")  # the terminal's Ctrl+C: SIGINT to its foreground process group

    def foreground_group(self):
        return os.tcgetpgrp(self.fd)

    def ended(self):
        if self.status is None:
            pid, status = os.waitpid(self.pid, os.WNOHANG)
            if pid == self.pid:
                self.status = status
        return self.status is not None

    def processes(self, path):
        """The processes of the program at `path` under this terminal; not a child it forked to start another."""
        return programs_under(self.pid, path)

    def stop(self):
        if not self.ended():
            kill_tree(self.pid)
            os.waitpid(self.pid, 0)


# ---- what the user sees

def accessible_texts(pid):
    """Every name and text the client's accessible objects show: its dialogs' and its page's."""
    import gi
    gi.require_version("Atspi", "2.0")
    from gi.repository import Atspi

    texts = []

    def walk(node, depth):
        if node is None or depth > 60:
            return
        try:
            name = node.get_name()
            if name:
                texts.append(name)
            if "Text" in node.get_interfaces():
                texts.append(Atspi.Text.get_text(node, 0, Atspi.Text.get_character_count(node)))
            for i in range(node.get_child_count()):
                walk(node.get_child_at_index(i), depth + 1)
        except Exception:  # a node that went away while being read
            return

    walk(accessible_application(pid), 0)
    return texts


def press(pid, label):
    """Presses the shown push button `label` of the client's, as a screen reader user would."""
    import gi
    gi.require_version("Atspi", "2.0")
    from gi.repository import Atspi

    def find(node, depth):
        if node is None or depth > 40:
            return None
        try:
            if node.get_role() == Atspi.Role.PUSH_BUTTON and node.get_name() == label and \
                    node.get_state_set().contains(Atspi.StateType.SHOWING):
                return node
            for i in range(node.get_child_count()):
                found = find(node.get_child_at_index(i), depth + 1)
                if found:
                    return found
        except Exception:
            return None
        return None

    button = find(accessible_application(pid), 0)
    return bool(button) and "Action" in button.get_interfaces() and Atspi.Action.do_action(button, 0)


def shows(pid, text):
    return any(text in shown for shown in accessible_texts(pid))


def standin_answers(port):
    """A page of the stand-in's, over TLS, as a browser asks for it."""
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=10) as raw:
            with context.wrap_socket(raw, server_hostname="localhost") as tls:
                tls.sendall(b"GET / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")
                reply = b""
                while b"\r\n" not in reply:
                    data = tls.recv(4096)
                    if not data:
                        break
                    reply += data
                return reply.startswith(b"HTTP/1.1 200")
    except OSError:
        return False


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    build = os.path.abspath(sys.argv[1])
    isolate()

    client_path = client_session.client_path(build)
    standin_path = client_session.standin_path(build)
    entries = [e for e in os.listdir(os.path.join(build, "applications")) if e.endswith(".desktop")]
    if len(entries) != 1:
        fail("expected one desktop entry in %s/applications" % build)
    application_id = entries[0][: -len(".desktop")]

    session = Session("run-app")
    folder = session.folder
    terminals = []
    try:
        session.open()
        env = dict(session.env, TERM="xterm")

        makefile = os.path.join(folder, "Makefile")
        with open(makefile, "w") as out:
            out.write("run:\n\t%s/scripts/run-app %s\n" % (ROOT, build))
        make = ["make", "-s", "-f", makefile, "run"]

        def start(name):
            terminal = Terminal(make, env, name)
            terminals.append(terminal)
            WATCHED["terminals"] = terminals
            return terminal

        def one(terminal, path, what):
            return wait_for(what, lambda: (terminal.processes(path) or [None])[0] if not terminal.ended() else
                            fail("%s ended early:\n%s" % (terminal.name, terminal.text())))

        def web_processes(client):
            return sorted(p for p in descendants(client) if comm(p).startswith("WebKit"))

        def ready_port():
            with open(os.path.join(build, "standin", "ready")) as ready:
                origin = ready.read().strip()
            return int(origin.rsplit(":", 1)[1]) if re.search(r":\d+$", origin) else 443

        def out_of_the_foreground(terminal, pids, what):
            group = terminal.foreground_group()
            for pid in pids:
                if os.getpgid(pid) == group:
                    fail("%s (%d, %s) is in the terminal's foreground process group" % (what, pid, comm(pid)))

        # ---- the first `make run`
        first = start("the first make run")
        standin = one(first, standin_path, "the stand-in")
        client = one(first, client_path, "the client")
        WATCHED["client"] = client
        # Its window by the title the accessibility bus gives it: the X listing of windows by pid missed the shown
        # window for 240 s in one loaded run of the whole suite, while the accessible window and page were there.
        wait_for("the client's window", lambda: shows(client, "Pellomar (Development)"), 240)
        port = wait_for("the stand-in to answer", lambda: standin_answers(ready_port()) and ready_port(), 60)
        wait_for("the home page", lambda: shows(client, NOT_SIGNED_IN), 120)
        say("the first make run: stand-in %d on port %d, client %d, web processes %s"
            % (standin, port, client, web_processes(client)))

        # The stand-in's requests go to its log file, which its first line names; the terminal keeps the client's
        # own messages.
        request_log = os.path.join(build, "standin", "requests.log")
        standin_lines = [line for line in first.text().splitlines() if line.startswith("pellomar-standin:")]
        if not standin_lines or standin_lines[0] != "pellomar-standin: logs the requests it serves to " + request_log:
            fail("the stand-in's first line does not name its request log %s: %r" % (request_log, standin_lines[:1]))
        with open(request_log, encoding="utf-8", errors="replace") as log:
            logged = log.read()
        if not re.search(r"^GET / *$", logged, re.M) or "\n  User-Agent: " not in logged:
            fail("the request log does not hold the home page's request:\n%s" % logged[-2000:])
        if "  User-Agent: " in first.text():
            fail("request headers reach the terminal")
        say("the stand-in logs its requests to %s (%d lines); the terminal holds %d lines"
            % (request_log, logged.count("\n"), first.text().count("\n")))

        # ---- (b) a second `make run` while the first runs: the first's stand-in, the first's client
        second = start("the second make run")
        wait_for("the second make run to end", second.ended, 120)
        said = second.text()
        if not os.WIFEXITED(second.status) or os.WEXITSTATUS(second.status) != 0:
            fail("the second make run ended with %r:\n%s" % (second.status, said))
        for failure in ("cannot listen", "Address already in use"):
            if failure in said:
                fail("the second make run says %r:\n%s" % (failure, said))
        if "using the stand-in that already serves" not in said:
            fail("the second make run does not say it uses the running stand-in:\n%s" % said)
        if not alive(standin) or not alive(client) or not standin_answers(port):
            fail("the first make run's stand-in or client did not survive the second")
        say("the second make run handed its start over: %r" % said.strip())

        # ---- sign in, through the gateway, in the running client
        subprocess.run([client_path, "pellomar://cdn-cgi/access/login"], env=env, check=True, timeout=60)
        wait_for("the page to say who signed in", lambda: shows(client, SIGNED_IN), 60)
        say("signed in")

        # ---- (a) Ctrl+C while the client records
        subprocess.run(["gdbus", "call", "--session", "--dest", application_id, "--object-path",
                        "/" + application_id.replace(".", "/"), "--method", "org.gtk.Actions.Activate",
                        "startMicRecordingFromMenu", "[]", "{}"], env=env, check=True, capture_output=True)
        wait_for("the client to record", lambda: subprocess.run(
            ["pactl", "list", "short", "source-outputs"], env=env, capture_output=True, text=True).stdout.strip(), 60)
        web = web_processes(client)
        if not web:
            fail("the client has no web processes")
        out_of_the_foreground(first, [standin, client] + web, "a process of the client's or the stand-in's")

        first.interrupt()
        wait_for("the quit question", lambda: shows(client, QUESTION), 60)
        time.sleep(1)  # what a stray interrupt would have ended has ended by now
        if not alive(client) or not alive(standin):
            fail("the client or the stand-in ended on Ctrl+C")
        gone = [p for p in web if not alive(p)]
        if gone:
            fail("Ctrl+C ended the client's web processes %s" % gone)
        if not shows(client, SIGNED_IN):
            fail("the page is not shown under the question")
        if not standin_answers(port):
            fail("the stand-in does not answer while the client asks")
        shot = os.environ.get("PELLOMAR_SCREENSHOT") or os.path.join(folder, "question.png")
        subprocess.run(["import", "-window", "root", shot], env=env, check=True)
        say("Ctrl+C: the question shows over the page (%s); web processes %s and the stand-in live on" % (shot, web))

        wait_for("Cancel to be pressed", lambda: press(client, "Cancel"), 30)
        wait_for("the question to go", lambda: not shows(client, QUESTION), 30)
        time.sleep(1)
        if not alive(client) or not standin_answers(port) or not shows(client, SIGNED_IN):
            fail("after Cancel the client, its page or the stand-in is gone")
        if not subprocess.run(["pactl", "list", "short", "source-outputs"], env=env, capture_output=True,
                              text=True).stdout.strip():
            fail("after Cancel the client no longer records")
        say("Cancel: the client records on, its page and the stand-in answer")

        first.interrupt()
        wait_for("the quit question again", lambda: shows(client, QUESTION), 60)
        wait_for("Quit to be pressed", lambda: press(client, "Quit"), 30)
        while alive(client):
            if not alive(standin):
                fail("the stand-in ended before the client")
            time.sleep(0.1)
        wait_for("the first make run to end", first.ended, 60)
        if alive(standin):
            fail("the stand-in outlived make run")
        for failure in ("cannot listen", "Address already in use", "make: ***"):
            if failure in first.text():
                fail("the first make run says %r:\n%s" % (failure, first.text()))
        say("Ctrl+C and Quit: the client ended, then the stand-in, then make")

        # ---- (c) a relaunch is still signed in; Ctrl+C quits a client that records nothing at once
        again = start("the relaunch")
        client = one(again, client_path, "the relaunched client")
        WATCHED["client"] = client
        standin = one(again, standin_path, "the relaunch's stand-in")
        wait_for("the relaunched page to say who is signed in", lambda: shows(client, SIGNED_IN), 120)
        say("relaunched: still signed in")
        # The README's example link opens a page of the stand-in's.
        subprocess.run([client_path, "pellomar://projects/12?tab=minutes"], env=env, check=True, timeout=60)
        wait_for("the project's page", lambda: shows(client, "Project 12") and shows(client, "Tab: minutes"), 60)
        say("the README's link opens the project's page")
        again.interrupt()
        wait_for("the relaunch to end on Ctrl+C", again.ended, 60)
        if alive(standin):
            fail("the relaunch's stand-in outlived make run")
        say("Ctrl+C without a recording: the client quit, then the stand-in")
        return 0
    except SessionError as error:
        fail(str(error))
    finally:
        for terminal in terminals:
            terminal.stop()
        session.close()


if __name__ == "__main__":
    sys.exit(main())
