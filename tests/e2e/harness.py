"""Drives the real earshot binary as a host would and checks the event stream it writes."""

import json
import os
import re
import queue
import subprocess
import sys
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tools"))

BINARY = os.environ.get("EARSHOT_BINARY", os.path.join(ROOT, "build", "earshot"))
FIXTURES = os.path.join(ROOT, "tests", "fixtures", "speech")

# The keys each event may carry besides "type", with their JSON types.
EVENT_KEYS = {
    "listening": {},
    "partial": {"text": str},
    "final": {"text": str, "at": int},
    "error": {"code": str},
    "denied": {"what": str},
    "ended": {},
}


STRING = re.compile(r'"(?:[^"\\]|\\.)*"')
UNESCAPED_SOLIDUS = re.compile(r'(?<!\\)/')


def fixture(name):
    return os.path.join(FIXTURES, name)


class Run:
    """One listener process; lines are collected with their arrival times as they come."""

    def __init__(self, env, setup=None, user=None, command=None):
        """`command` runs instead of the binary itself (a wrapper that ends by exec'ing it)."""
        self.lines = []  # (monotonic seconds, raw bytes of the line without its LF)
        self.arrived = queue.Queue()
        self.started = time.monotonic()
        self.proc = subprocess.Popen(
            command or [BINARY],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            env=env,
            user=user,
        )
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        if setup is not None:
            self.send(setup)

    def _read(self):
        for raw in self.proc.stdout:
            entry = (time.monotonic(), raw)
            self.lines.append(entry)
            self.arrived.put(entry)
        self.arrived.put(None)

    def send(self, line):
        """Writes raw text (bytes or str) to standard input as it is."""
        data = line.encode() if isinstance(line, str) else line
        self.proc.stdin.write(data)
        self.proc.stdin.flush()

    def close_input(self):
        self.proc.stdin.close()

    def events(self):
        return [json.loads(raw) for _, raw in self.lines]

    def wait_for(self, kind, timeout, nth=1):
        """Waits until the `nth` event of type `kind` has arrived; returns it and its time."""
        deadline = time.monotonic() + timeout
        while True:
            found = [(when, raw) for when, raw in self.lines if json.loads(raw)["type"] == kind]
            if len(found) >= nth:
                when, raw = found[nth - 1]
                return json.loads(raw), when
            remaining = deadline - time.monotonic()
            if remaining <= 0 or (not self.reader.is_alive() and self.arrived.empty()):
                raise AssertionError(f"no {kind} #{nth} within {timeout} s; got {self.events()}")
            try:
                self.arrived.get(timeout=min(remaining, 0.2))
            except queue.Empty:
                pass

    def wait_exit(self, timeout):
        try:
            status = self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise AssertionError(f"still running after {timeout} s; got {self.events()}")
        self.reader.join(5)
        return status

    def stderr(self):
        return self.proc.stderr.read()

    def kill(self):
        """Ends the process if it still runs and releases its pipes."""
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.reader.join(5)
        for pipe in (self.proc.stdin, self.proc.stdout, self.proc.stderr):
            try:
                pipe.close()
            except OSError:
                pass


def check_stream(test, run, status):
    """Every line is one compact JSON object with only its documented keys; "ended" comes last
    and once; the status matches the closing lines; nothing was written to standard error."""
    events = []
    for _, raw in run.lines:
        test.assertTrue(raw.endswith(b"\n") and raw.count(b"\n") == 1, raw)
        text = raw[:-1].decode("utf-8")
        event = json.loads(text)
        test.assertIsInstance(event, dict, raw)
        strings = STRING.findall(text)
        test.assertFalse(any(c in STRING.sub("", text) for c in " \t\r"), f"not compact: {raw}")
        test.assertFalse(any(UNESCAPED_SOLIDUS.search(s) for s in strings), raw)
        kind = event.get("type")
        test.assertIn(kind, EVENT_KEYS, raw)
        keys = EVENT_KEYS[kind]
        test.assertEqual(set(event) - {"type"}, set(keys), raw)
        for key, kind_of in keys.items():
            test.assertIsInstance(event[key], kind_of, raw)
        events.append(event)
    types = [e["type"] for e in events]
    test.assertEqual(types.count("ended"), 1, types)
    test.assertEqual(types[-1], "ended", types)
    if "error" in types:
        test.assertEqual(types, ["error", "ended"])
        test.assertEqual(status, 1)
    elif "denied" in types:
        test.assertEqual(types, ["denied", "ended"])
        test.assertEqual(status, 2)
    else:
        test.assertEqual(types[0], "listening", types)
        test.assertEqual(status, 0)
        for e in events:
            if e["type"] == "final":
                test.assertEqual(e["text"], e["text"].strip(), e)
                test.assertTrue(e["text"])
    test.assertEqual(run.stderr(), b"", "nothing on standard error")
    return events
