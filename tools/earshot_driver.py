"""Runs a child process as a host runs earshot: its output read line by line as it comes, each
line timed on arrival (monotonic clock, the one the virtual microphone's timeline uses), waits
for a line or an event with a timeout, its exit status and resource usage, and a kill when it
hangs. Used by the end-to-end tests, the benchmark, the examples' tests and the demo.

    listener = Listener(env=mic.env, setup={"mode": "call"})
    at, final = listener.wait_for("final", 30)    # None on timeout or the end of output
    listener.stop()
    status = listener.wait_exit(10)               # None if it had to be killed
    listener.kill()                               # releases its pipes (idempotent)

Process drives any command (the examples' hosts); Listener adds the setup line, the event
lines parsed as JSON, and "stop". One reader thread per output; every method may be called
from any thread.
"""

import fcntl
import json
import os
import select
import signal
import socket
import subprocess
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BINARY = os.environ.get("EARSHOT_BINARY", os.path.join(ROOT, "build", "earshot"))

# Arguments to Process(stderr=...) besides a file path to append to.
COLLECT = "collect"  # kept in memory; see Process.stderr()
INHERIT = "inherit"  # the caller's own standard error


def setup_line(setup):
    """The text to write first: a dict as one line of JSON, a str or bytes as it is."""
    if isinstance(setup, dict):
        return json.dumps(setup) + "\n"
    return setup


def parse_event(raw):
    """The event a line holds as a dict, or None if it is not one JSON object."""
    try:
        event = json.loads(raw)
    except ValueError:
        return None
    return event if isinstance(event, dict) else None



class Process:
    """One child process with standard input and output on pipes (or its output on a socket,
    as Node.js gives its children). Started on construction, `first_input` written to it
    before anything else; its lines are collected in `lines` as (arrival, raw bytes ending in
    LF unless the output ended without one), and `on_line(arrival, raw)` is called for each
    on the reader thread."""

    def __init__(self, command, env=None, stderr=COLLECT, user=None, output="pipe",
                 first_input=None, on_line=None, pipe_bytes=None):
        self.lines = []
        self._reading = threading.Event()  # cleared while the host "stops reading"
        self._reading.set()
        self.on_line = on_line  # called as on_line(arrival, raw) on the reader thread
        self.status = None  # the exit status once reaped (negative: the signal's number)
        self.usage = None  # its resource.struct_rusage once reaped
        self.killed = False
        self._arrived = threading.Condition()
        self._output_done = False
        self._errors = bytearray()
        if output not in ("pipe", "socket"):
            raise ValueError("output must be 'pipe' or 'socket'")
        self._wake_read, self._wake_write = os.pipe()
        socket_ends = socket.socketpair() if output == "socket" else None
        child_output = socket_ends[1] if socket_ends else subprocess.PIPE
        error_file = None
        try:
            if stderr == COLLECT:
                error_target = subprocess.PIPE
            elif stderr == INHERIT:
                error_target = None
            else:
                error_file = error_target = open(stderr, "ab")
            self.started = time.monotonic()
            self.proc = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=child_output,
                                         stderr=error_target, env=env, user=user)
        except BaseException:
            os.close(self._wake_read)
            os.close(self._wake_write)
            if socket_ends:
                socket_ends[0].close()
            raise
        finally:
            if socket_ends:
                socket_ends[1].close()
            if error_file:
                error_file.close()
        if socket_ends:
            self._output = open(socket_ends[0].detach(), "rb", buffering=0)
        else:
            self._output = self.proc.stdout
            if pipe_bytes:  # a small pipe fills soon, so that a stalled reader blocks the writer
                fcntl.fcntl(self._output.fileno(), fcntl.F_SETPIPE_SZ, pipe_bytes)
        self.pid = self.proc.pid
        if first_input is not None:  # before the readers start: on its way at once
            self.send(first_input)
        self.reader = threading.Thread(target=self._read, name="earshot-driver output",
                                        daemon=True)
        self.reader.start()
        self.error_reader = None
        if self.proc.stderr is not None:
            self.error_reader = threading.Thread(target=self._read_errors, daemon=True,
                                                  name="earshot-driver errors")
            self.error_reader.start()

    def _read(self):
        pending = b""
        output = self._output.fileno()
        waiting = select.poll()  # not select(): a test may hold more than 1024 descriptors
        waiting.register(output, select.POLLIN)
        waiting.register(self._wake_read, select.POLLIN)
        woken = select.poll()
        woken.register(self._wake_read, select.POLLIN)
        try:
            while True:
                if not self._reading.is_set():
                    if woken.poll(100):
                        break
                    continue
                ready = [fd for fd, _ in waiting.poll()]
                if self._wake_read in ready:
                    break
                chunk = os.read(output, 65536)
                if not chunk:
                    break
                at = time.monotonic()
                pending += chunk
                while b"\n" in pending:
                    raw, _, pending = pending.partition(b"\n")
                    self._add(at, raw + b"\n")
            if pending:
                self._add(time.monotonic(), pending)
        finally:
            self._output.close()
            with self._arrived:
                self._output_done = True
                self._arrived.notify_all()

    def pause_reading(self):
        """Stops reading its output, as a host that is busy elsewhere: once the pipe is full,
        its writes wait."""
        self._reading.clear()

    def resume_reading(self):
        self._reading.set()

    def _add(self, at, raw):
        with self._arrived:
            self._took(at, raw)
            self._arrived.notify_all()
        self._heard(at, raw)

    def _took(self, at, raw):
        """Keeps one line; called with the lock held."""
        self.lines.append((at, raw))

    def _heard(self, at, raw):
        """Tells the caller of a line, outside the lock."""
        if self.on_line:
            self.on_line(at, raw)

    def _read_errors(self):
        for chunk in iter(lambda: self.proc.stderr.read1(65536), b""):
            self._errors += chunk

    # --- input ---------------------------------------------------------------------------------

    def send(self, data):
        """Writes text (str or bytes) to its standard input at once, unbuffered. Returns False
        if it no longer reads its input (it has exited or closed it)."""
        data = data.encode() if isinstance(data, str) else bytes(data)
        try:
            view = memoryview(data)
            while view:
                view = view[os.write(self.proc.stdin.fileno(), view) :]
        except (BrokenPipeError, ValueError):  # ValueError: our end was closed already
            return False
        return True

    def close_input(self):
        """Closes its standard input: the end of input, as a host that closes its pipe."""
        try:
            self.proc.stdin.close()
        except BrokenPipeError:
            pass

    def close_output(self):
        """Stops reading and closes our end of its output, as a host that stops reading."""
        if self.reader.is_alive():
            os.write(self._wake_write, b"x")
            self.reader.join(5)

    # --- output --------------------------------------------------------------------------------

    def wait_until(self, found, timeout):
        """Calls `found()` (under the lines' lock) whenever a line arrives, until it returns
        something other than None, which is returned; None after `timeout` seconds or at the
        end of output."""
        deadline = time.monotonic() + timeout
        with self._arrived:
            while True:
                result = found()
                if result is not None:
                    return result
                remaining = deadline - time.monotonic()
                if remaining <= 0 or self._output_done:
                    return None
                self._arrived.wait(remaining)

    def wait_line(self, match, timeout, nth=1):
        """The nth line for which `match(raw)` is true, as (arrival, raw), or None after
        `timeout` seconds or at the end of output."""
        def found():
            hits = [line for line in self.lines if match(line[1])]
            return hits[nth - 1] if len(hits) >= nth else None
        return self.wait_until(found, timeout)

    def output_ended(self):
        with self._arrived:
            return self._output_done

    def stderr(self):
        """What it wrote on standard error (with stderr=COLLECT); complete once it has exited."""
        return bytes(self._errors)

    # --- the end ------------------------------------------------------------------------------

    def poll(self):
        """Its exit status if it has exited (reaping it), else None."""
        if self.status is None:
            try:
                pid, status, usage = os.wait4(self.pid, os.WNOHANG)
            except ChildProcessError:  # reaped through self.proc already
                pid, status, usage = self.pid, None, None
            if pid:
                self.usage = usage
                self.status = (self.proc.returncode if status is None
                               else os.waitstatus_to_exitcode(status))
                self.proc.returncode = self.status  # reaped here; Popen must not wait again
        return self.status

    def wait_exit(self, timeout):
        """Waits for it to exit, killing it (SIGKILL) after `timeout` seconds; keeps `status`
        and `usage`, reads its output to the end and releases its pipes. Returns the status,
        or None if it had to be killed."""
        if self.status is None or self._wake_write >= 0:
            deadline = time.monotonic() + timeout
            while self.poll() is None:
                if time.monotonic() > deadline and not self.killed:
                    os.kill(self.pid, signal.SIGKILL)
                    self.killed = True
                time.sleep(0.01)
            self._release()
        return None if self.killed else self.status

    def _release(self):
        self.reader.join(5)  # longer only if another process holds its output open
        self.close_output()
        self.close_input()
        if self.error_reader is not None:
            self.error_reader.join(5)
            self.proc.stderr.close()
        os.close(self._wake_read)
        os.close(self._wake_write)
        self._wake_read = self._wake_write = -1

    def kill(self):
        """Kills it if it still runs and releases its pipes; safe to call more than once, and
        silent in subclasses whose wait_exit reports a kill as a failure."""
        Process.wait_exit(self, 0)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.kill()


class Listener(Process):
    """One earshot process (`binary` a path, or a command that ends by running it): the setup
    line (a dict, str or bytes; None for none) written right after the start, and each line
    parsed as an event. `on_event(arrival, event)` is called on
    the reader thread for each event line."""

    def __init__(self, binary=BINARY, env=None, setup=None, stderr=COLLECT, user=None,
                 output="pipe", on_event=None, pipe_bytes=None):
        self._events = []  # (arrival, event dict) for each line that is a JSON object
        self._bad = []  # lines that are not
        self.stop_sent = None  # when stop() wrote "stop"
        self.on_event = on_event
        command = [binary] if isinstance(binary, str) else list(binary)
        super().__init__(command, env, stderr, user, output,
                         None if setup is None else setup_line(setup), pipe_bytes=pipe_bytes)

    def _took(self, at, raw):
        super()._took(at, raw)
        event = parse_event(raw)
        if event is None:
            self._bad.append(raw)
        else:
            self._events.append((at, event))

    def _heard(self, at, raw):
        if self.on_event:
            event = parse_event(raw)
            if event is not None:
                self.on_event(at, event)

    def timed_events(self):
        """[(arrival, event)] of every event so far."""
        with self._arrived:
            return list(self._events)

    def events(self):
        """The events so far, without their times."""
        return [event for _, event in self.timed_events()]

    def bad_lines(self):
        """The raw lines that were not a JSON object."""
        with self._arrived:
            return list(self._bad)

    def of(self, kind, after=None):
        """[(arrival, event)] of type `kind`, those arriving after `after` if given."""
        with self._arrived:
            return [(at, e) for at, e in self._events
                    if e.get("type") == kind and (after is None or at > after)]

    def wait_for(self, kind, timeout, nth=1, after=None):
        """The nth event of `kind` (arriving after `after`) as (arrival, event), or None after
        `timeout` seconds or at the end of output."""
        def found():
            hits = self.of(kind, after)
            return hits[nth - 1] if len(hits) >= nth else None
        return self.wait_until(found, timeout)

    def stop(self):
        """Writes "stop" and notes when in `stop_sent`; False if it no longer reads input."""
        self.stop_sent = time.monotonic()
        return self.send("stop\n")
