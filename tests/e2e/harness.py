"""Drives the real earshot binary as a host would and checks the event stream it writes. The
end-to-end tests import the driver (tools/earshot_driver.py) through this module, which puts
tools/ on the path."""

import json
import os
import re
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tools"))

from earshot_driver import BINARY, Listener, Process, parse_event  # noqa: E402,F401
from speech_fixtures import FIXTURES, fixture  # noqa: E402

# The model the runs hear with, as --model takes it: EARSHOT_TEST_MODEL ("openai/whisper-tiny"
# runs the cases on the neural engine); without it, the binary's own choice. A case that names
# a model itself (`--model` after these arguments, or the "model" key) hears with that one.
MODEL = os.environ.get("EARSHOT_TEST_MODEL", "")
# The keys each event may carry besides "type", with their JSON types.
EVENT_KEYS = {
    "listening": {},
    "partial": {"text": str},
    "final": {"text": str, "at": int},
    "error": {"code": str},
    "denied": {"what": str},
    "ended": {},
}

# What the host's setup keys add: "details" two keys to every final, "events" a new event.
DETAIL_KEYS = {"final": {"words": list, "alternatives": list}}
MICROPHONE_EVENTS = {"microphone": {"state": str}}


STRING = re.compile(r'"(?:[^"\\]|\\.)*"')
UNESCAPED_SOLIDUS = re.compile(r'(?<!\\)/')


def earshot(*args):
    """The command that runs the binary with `args`, hearing with MODEL."""
    return [BINARY, *(["--model", MODEL] if MODEL else []), *args]


def recording_clients(mic):
    """The record streams open on the virtual microphone's server."""
    out = subprocess.run(["pactl", "list", "short", "source-outputs"], env=mic.env,
                         capture_output=True, check=True).stdout
    return [line for line in out.splitlines() if line.strip()]


def wait_until(condition, timeout, step=0.02):
    """Whether `condition()` came true within `timeout` seconds, asked every `step`."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(step)
    return condition()


def sanitized():
    """Whether the binary runs under a sanitizer, whose runtime changes its memory figures."""
    with open(BINARY, "rb") as f:
        image = f.read()
    return b"__asan_init" in image or b"__tsan_init" in image


class Run(Listener):
    """A Listener whose waits fail the test: wait_for returns (event, arrival) or raises
    AssertionError, and so does wait_exit when the process had to be killed. The setup is
    written as it is (str or bytes)."""

    def __init__(self, env, setup=None, user=None, command=None, pipe_bytes=None):
        """`command` runs instead of the binary itself (a wrapper that ends by exec'ing it)."""
        super().__init__(command or earshot(), env, setup, user=user, pipe_bytes=pipe_bytes)

    def wait_for(self, kind, timeout, nth=1, after=None):
        """Waits until the `nth` event of type `kind` (arriving after `after`) has arrived;
        returns it and its time."""
        found = super().wait_for(kind, timeout, nth, after)
        if found is None:
            raise AssertionError(f"no {kind} #{nth} within {timeout} s; got {self.events()}")
        when, event = found
        return event, when

    def wait_exit(self, timeout):
        status = super().wait_exit(timeout)
        if status is None:
            raise AssertionError(f"still running after {timeout} s; got {self.events()}")
        return status


def check_stream(test, run, status, added=None):
    """check_lines over a run's lines and standard error."""
    return check_lines(test, [raw for _, raw in run.lines], run.stderr(), status, added)


def check_lines(test, lines, stderr, status, added=None):
    """Every line (raw bytes) is one compact JSON object with only its documented keys (and
    those that `added` gives an event type, such as DETAIL_KEYS);
    "ended" comes last and once; the status matches the closing lines; nothing was written to
    standard error. Returns the events."""
    events = []
    for raw in lines:
        test.assertTrue(raw.endswith(b"\n") and raw.count(b"\n") == 1, raw)
        text = raw[:-1].decode("utf-8")
        event = json.loads(text)
        test.assertIsInstance(event, dict, raw)
        strings = STRING.findall(text)
        test.assertFalse(any(c in STRING.sub("", text) for c in " \t\r"), f"not compact: {raw}")
        test.assertFalse(any(UNESCAPED_SOLIDUS.search(s) for s in strings), raw)
        kind = event.get("type")
        keys = dict(EVENT_KEYS.get(kind, {}), **(added or {}).get(kind, {}))
        test.assertTrue(kind in EVENT_KEYS or kind in (added or {}), raw)
        test.assertEqual(set(event) - {"type"}, set(keys), raw)
        for key, kind_of in keys.items():
            test.assertIsInstance(event[key], kind_of, raw)
        events.append(event)
    types = [e["type"] for e in events]
    test.assertEqual(types.count("ended"), 1, types)
    test.assertEqual(types[-1], "ended", types)
    if "error" in types:
        # Before "listening", or (a microphone gone for good) to end a run that listened.
        test.assertEqual(types[-2:], ["error", "ended"])
        before = types[:-2]
        test.assertTrue(not before or before[0] == "listening", types)
        test.assertNotIn("error", before)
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
    test.assertEqual(stderr, b"", "nothing on standard error")
    return events
