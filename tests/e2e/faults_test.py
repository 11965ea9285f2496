"""Faults from outside, end to end: a host that stops reading or dies, standard output that
cannot be written, a sound server that restarts, a microphone that delivers nothing, garbage on
standard input, a huge phrase list, and many short runs in a row. The real binary, the real
recogniser, the virtual microphone."""

import array
import concurrent.futures
import ctypes
import fcntl
import json
import os
import random
import shlex
import signal
import subprocess
import sys
import tempfile
import termios
import time
import unittest
import uuid

from harness import (Listener, Process, Run, check_lines, check_stream, earshot, fixture,
                     parse_event, recording_clients, sanitized, wait_until)
from speech_fixtures import reference, share_heard, share_in_order, wav_seconds, words
from virtual_mic import VirtualMic

CALL = [fixture("weather.wav"), fixture("meeting.wav"), fixture("hello.wav")]
LONG = fixture("long.wav")

# Generous bounds for a loaded machine: these check behaviour, not speed.
SPEECH_TIMEOUT = 30
EXIT_TIMEOUT = 10
STOP_FALLBACK = 4.0
SHORT_RUNS = int(os.environ.get("EARSHOT_SHORT_RUNS", "300"))

PR_SET_CHILD_SUBREAPER = 36

# Stands in for a host application: starts the listener (the command after its output, error
# file and setup line) with its standard input on a pipe and its standard output on a pipe
# (which it copies to its own) or a file, writes the setup line, reports the listener's process
# id, and then does nothing until it is killed.
HOST = r"""
import subprocess, sys
output, errors, setup, *command = sys.argv[1:]
with open(errors, "wb") as err:
    if output == "pipe":
        child = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=err)
    else:
        with open(output, "wb") as out:
            child = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=out, stderr=err)
child.stdin.write(setup.encode())
child.stdin.flush()
print(child.pid, flush=True)
if output == "pipe":
    for line in child.stdout:
        sys.stdout.buffer.write(line)
        sys.stdout.flush()
sys.stdin.read()
"""


def resident_kilobytes(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def processes_with(marker):
    """Process ids whose environment holds `marker` (zombies have none and are not counted)."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/environ", "rb") as f:
                if marker.encode() in f.read().split(b"\0"):
                    found.append(int(entry))
        except OSError:
            pass
    return found


def wait_child(pid, timeout):
    """Reaps child `pid`; returns its exit status, or None if it is still running."""
    deadline = time.monotonic() + timeout
    while True:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return os.waitstatus_to_exitcode(status)
        if time.monotonic() > deadline:
            return None
        time.sleep(0.05)


class FaultsEndToEnd(unittest.TestCase):
    def setUp(self):
        self.runs = []
        # Marks this test's listeners, so that leftovers can be found whoever their parent is.
        self.marker = "EARSHOT_FAULTS_TEST=" + uuid.uuid4().hex
        self.tmp = tempfile.TemporaryDirectory(prefix="earshot-faults-")

    def tearDown(self):
        for run in self.runs:
            run.kill()
        for pid in processes_with(self.marker):
            os.kill(pid, signal.SIGKILL)
        self.tmp.cleanup()

    def env(self, mic):
        name, _, value = self.marker.partition("=")
        return dict(mic.env, **{name: value})

    def start(self, mic, setup=None):
        run = Run(self.env(mic), setup)
        self.runs.append(run)
        return run

    def assertNothingLeft(self, mic=None):
        self.assertTrue(wait_until(lambda: not processes_with(self.marker), 5),
                        f"listeners left running: {processes_with(self.marker)}")
        if mic is not None:
            self.assertTrue(wait_until(lambda: not recording_clients(mic), 5),
                            f"microphone still open: {recording_clients(mic)}")

    # --- the host ------------------------------------------------------------------------

    def test_closed_output_ends_the_run(self):
        # Standard input stays open and no "stop" comes: only the closed output can end it.
        # Mid-sentence, the lines written after the close fail: the process must not die of
        # that either, and dictation still ends as usual.
        # Some hosts (Node.js) give their children sockets rather than pipes.
        cases = [
            ("before the setup line", "", [], None, "pipe"),
            ("call in silence", '{"mode":"call"}\n', [], "listening", "pipe"),
            ("call in silence, socket", '{"mode":"call"}\n', [], "listening", "socket"),
            ("call mid-sentence", '{"mode":"call"}\n', [1.0, LONG], "partial", "pipe"),
            ("dictation mid-sentence", "{}\n", [1.0, LONG], "partial", "pipe"),
        ]
        for name, setup, script, close_after, channel in cases:
            with self.subTest(name), VirtualMic(script) as mic:
                listener = Listener(earshot(), self.env(mic), setup, output=channel)
                self.addCleanup(listener.kill)
                if close_after:
                    self.assertIsNotNone(listener.wait_for(close_after, SPEECH_TIMEOUT),
                                         listener.events())
                    self.assertEqual(listener.events()[0]["type"], "listening")
                listener.close_output()
                status = listener.wait_exit(STOP_FALLBACK + EXIT_TIMEOUT)
                self.assertIsNotNone(status, "still running with nobody reading its output")
                self.assertEqual(status, 0)
                self.assertEqual(listener.stderr(), b"")
                self.assertNothingLeft(mic)

    def test_a_host_that_dies_leaves_a_listener_that_settles_and_ends(self):
        # The host is killed mid-sentence. With the output on a file the listener's last lines
        # can be read afterwards; with it on the host's pipe, input and output go at once.
        libc = ctypes.CDLL(None, use_errno=True)
        self.assertEqual(libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0), 0)
        self.addCleanup(libc.prctl, PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0)
        for output in ("file", "pipe"):
            with self.subTest(output=output), VirtualMic([1.0, LONG]) as mic:
                events_path = os.path.join(self.tmp.name, "events")
                errors_path = os.path.join(self.tmp.name, "errors")
                host = Process([sys.executable, "-c", HOST,
                                "pipe" if output == "pipe" else events_path, errors_path,
                                '{"mode":"call"}\n', *earshot()], self.env(mic))
                self.addCleanup(host.kill)
                pid = int(host.wait_line(lambda raw: True, EXIT_TIMEOUT)[1])
                if output == "pipe":
                    partial = host.wait_line(lambda raw: (parse_event(raw) or {}).get("type")
                                             == "partial", SPEECH_TIMEOUT)
                    self.assertIsNotNone(partial, host.lines)
                else:
                    self.assertTrue(wait_until(lambda: b'"partial"' in self.read(events_path),
                                               SPEECH_TIMEOUT), self.read(events_path))
                host.kill()
                status = wait_child(pid, STOP_FALLBACK + EXIT_TIMEOUT)
                if status is None:
                    os.kill(pid, signal.SIGKILL)
                    wait_child(pid, EXIT_TIMEOUT)
                    self.fail("the listener outlived its host")
                self.assertEqual(status, 0)
                self.assertEqual(self.read(errors_path), b"")
                if output == "file":
                    lines = self.read(events_path).splitlines(keepends=True)
                    events = check_lines(self, lines, b"", status)
                    self.assertEqual([e["type"] for e in events][-2:], ["final", "ended"])
                self.assertNothingLeft(mic)

    def test_standard_output_that_cannot_be_written_ends_the_run(self):
        # A full device, a full file system and a file size limit (whose signal would kill the
        # process): nothing more can be written, so the run ends at once with status 1 and one
        # line on standard error, rather than going on through the speech unheard.
        tiny = tempfile.mkdtemp(prefix="earshot-full-")
        self.addCleanup(os.rmdir, tiny)
        mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=4k", "tmpfs", tiny],
                                 capture_output=True).returncode == 0
        if mounted:
            self.addCleanup(subprocess.run, ["umount", tiny], check=True)
            filler = os.open(os.path.join(tiny, "filler"), os.O_WRONLY | os.O_CREAT)
            try:
                while os.write(filler, bytes(4096)):
                    pass
            except OSError:
                pass  # full
            os.close(filler)
        cases = [
            ("/dev/full", "", "/dev/full", "No space left on device"),
            ("a full file system", "", os.path.join(tiny, "events"), "No space left on device"),
            ("ulimit -f 1", "ulimit -f 1; ", os.path.join(self.tmp.name, "events"),
             "File too large"),
        ]
        for name, limit, target, reason in cases:
            with self.subTest(name):
                if target.startswith(tiny) and not mounted:
                    self.skipTest("no tmpfs could be mounted here")
                with VirtualMic([1.0, LONG]) as mic:
                    wrapper = ["sh", "-c", limit + 'exec "$@" > "$0"', target, *earshot()]
                    run = Run(self.env(mic), '{"mode":"call"}\n', command=wrapper)
                    self.runs.append(run)
                    # Well before the sentence's end: the call would go on until "stop".
                    status = run.wait_exit(wav_seconds(LONG))
                self.assertEqual(status, 1)
                self.assertEqual(run.stderr(), f"earshot: cannot write to standard output "
                                 f"({reason}); the run ends\n".encode())
                self.assertNothingLeft()

    @staticmethod
    def read(path):
        try:
            with open(path, "rb") as f:
                return f.read()
        except FileNotFoundError:
            return b""

    # --- the sound server and the microphone ------------------------------------------------

    def test_a_restarted_sound_server_is_heard_again(self):
        # The server goes mid-sentence, stopped in order or killed outright, and comes back.
        for how in ("terminated", "killed"):
            with self.subTest(how), VirtualMic([1.0, LONG]) as mic:
                run = self.start(mic, '{"mode":"call"}\n')
                run.wait_for("partial", SPEECH_TIMEOUT)
                if how == "killed":
                    os.kill(mic.server.pid, signal.SIGKILL)
                mic.restart_server(downtime=0.5)
                finals_before = self.finals(run)
                # The sentence cut off by the restart is settled by the pause rule; the next
                # one comes after the rest of it, once the listener has reconnected.
                mic.play([3.0, CALL[1], 3.0])
                expected = reference(CALL[1])
                deadline = time.monotonic() + 2 * SPEECH_TIMEOUT
                while not any(share_heard(text, expected) >= 0.6
                              for text in self.finals(run)[len(finals_before):]):
                    if time.monotonic() > deadline:
                        self.fail(f"later speech not heard: {run.events()}")
                    self.assertIsNone(run.poll(), f"the run ended: {run.events()}")
                    time.sleep(0.2)
                run.send("stop\n")
                status = run.wait_exit(STOP_FALLBACK + EXIT_TIMEOUT)
                check_stream(self, run, status)

    def test_a_sound_server_gone_for_good_ends_the_run(self):
        # Reconnection is tried for 30 s; a server that never comes back ends the run with the
        # microphone error, so that the host can start it again. It goes mid-sentence: what was
        # heard is settled into a final first, as "stop" would settle it.
        with VirtualMic([1.0, LONG]) as mic:
            run = self.start(mic, '{"mode":"call"}\n')
            def heard():
                return [e["text"] for e in run.events()
                        if e["type"] == "partial" and len(words(e["text"])) >= 5]

            self.assertTrue(wait_until(heard, SPEECH_TIMEOUT), run.events())
            os.kill(mic.server.pid, signal.SIGKILL)
            partial = heard()[0]
            lost = time.monotonic()
            error, when = run.wait_for("error", 30 + SPEECH_TIMEOUT)
            self.assertEqual(error, {"type": "error", "code": "no_microphone"})
            self.assertGreaterEqual(when - lost, 29)
            status = run.wait_exit(EXIT_TIMEOUT)
        events = check_stream(self, run, status)
        types = [e["type"] for e in events]
        self.assertEqual(types[-3:], ["final", "error", "ended"], types)
        self.assertEqual(types.count("final"), 1, types)
        self.assertGreaterEqual(share_heard(events[-3]["text"], partial), 0.6, events)

    def test_a_frozen_sound_server_at_start(self):
        # The server takes the connection and then says nothing (stopped): its answer is waited
        # for 2 s, ALSA's default device (which goes to the same server) is not tried, and the
        # run ends with the microphone error; a stop signal meanwhile ends it at once with
        # "ended", and so do a stop line and the end of input once the wait has lasted 1 s (a
        # server that answers by then is slow, not stuck: the run listens, then stops). A stop
        # written with the setup line waits, as it would for a run that listens.
        said = ("earshot: the sound server could not be reached (it took the connection but "
                "did not answer within 2 s); see earshot --list-devices\n")
        for how, types, status, stderr in (
                ("waiting", ["error", "ended"], 1, said),
                ("SIGTERM", ["ended"], 0, ""),
                ("stop line", ["ended"], 0, ""),
                ("end of input", ["ended"], 0, ""),
                ("stop with the setup line", ["error", "ended"], 1, said)):
            with self.subTest(how), VirtualMic([1.0, LONG]) as mic:
                os.kill(mic.server.pid, signal.SIGSTOP)
                try:
                    setup = '{"mode":"call"}\n'
                    run = self.start(mic, setup + ("stop\n" if how.endswith("setup line") else ""))
                    time.sleep(1.0)
                    if how == "SIGTERM":
                        run.proc.send_signal(signal.SIGTERM)
                    elif how == "stop line":
                        run.send("stop\n")
                    elif how == "end of input":
                        run.close_input()
                    ended = run.wait_exit(EXIT_TIMEOUT)
                finally:
                    os.kill(mic.server.pid, signal.SIGCONT)
                self.assertEqual(ended, status)
                self.assertEqual([e["type"] for e in run.events()], types)
                self.assertEqual(run.stderr().decode(), stderr)
                if "error" in types:
                    self.assertEqual(run.events()[0]["code"], "no_microphone")

    def test_a_host_that_stops_reading_loses_no_sentence(self):
        # The host stops reading while sentences 2 s apart are spoken, and the pipe fills: the
        # listener goes on hearing meanwhile, each sentence ends at its pause as when the host
        # reads, and all of them come once it reads again, with memory flat meanwhile.
        sentences = [fixture(name) for name in
                     ("weather.wav", "meeting.wav", "hello.wav", "calendar.wav", "milk.wav",
                      "screen.wav")]
        # The long sentence's partials fill the small pipe.
        script = [1.0, LONG, 2.0]
        for path in sentences:
            script += [path, 2.0]
        with VirtualMic(script) as mic:
            run = Run(mic.env, '{"mode":"call"}\n', pipe_bytes=4096)
            self.runs.append(run)
            run.wait_for("partial", SPEECH_TIMEOUT)
            run.pause_reading()
            started = time.monotonic()
            # An engine's working memory grows with an utterance's audio (a neural one's by
            # 30 MB over the long sentence, host reading or not): the stall's memory is measured
            # from the time the long sentence has been settled, through the sentences after it.
            time.sleep(wav_seconds(LONG) + 3.0)
            before = resident_kilobytes(run.pid)
            played = sum(wav_seconds(p) if isinstance(p, str) else p for p in script)
            time.sleep(max(0.0, started + played + 3.0 - time.monotonic()))
            during = resident_kilobytes(run.pid)
            unread = array.array("i", [0])
            fcntl.ioctl(run.proc.stdout.fileno(), termios.FIONREAD, unread)
            self.assertGreater(unread[0], 4096 - 512, "the pipe never filled")
            self.assertIsNone(run.poll())
            run.resume_reading()
            run.send("stop\n")
            status = run.wait_exit(SPEECH_TIMEOUT)
        events = check_stream(self, run, status)
        finals = [e["text"] for e in events if e["type"] == "final"]
        heard = " ".join(finals)
        # A lost sentence leaves none of its words, or one by chance; heard live, one may lose
        # a word or two to where the capture began ("remind me to buy" as "reminded to buy",
        # with or without the stall), and the smallest Whisper model on a busy machine may
        # mishear more ("Remind Mutal by Milkenbred").
        for path in [LONG] + sentences:
            self.assertGreaterEqual(share_in_order(heard, reference(path)), 0.25, (path, heard))
        for text in finals:
            # Each sentence ended at its pause: no final holds most of two of them. (A sentence
            # misheard so far that another's final holds as much of it is no merge.)
            held = [p for p in sentences if share_in_order(text, reference(p)) >= 0.5]
            self.assertLessEqual(len(held), 1, (text, held, finals))
        if not sanitized():  # a sanitizer keeps freed memory in quarantine
            self.assertLess(during - before, 10 * 1024, "resident memory grew during the stall")

    @staticmethod
    def finals(run):
        return [e["text"] for e in run.events() if e["type"] == "final"]

    def test_a_microphone_that_delivers_nothing(self):
        for mode in ("call", "dictation"):
            with self.subTest(mode=mode), VirtualMic(variant="mute") as mic:
                run = self.start(mic, json.dumps({"mode": mode}) + "\n")
                run.wait_for("listening", EXIT_TIMEOUT)
                time.sleep(1.0)
                self.assertIsNone(run.poll())
                run.send("stop\n")
                sent = time.monotonic()
                status = run.wait_exit(STOP_FALLBACK + EXIT_TIMEOUT)
                _, ended = run.wait_for("ended", 0)
                self.assertLessEqual(ended - sent, STOP_FALLBACK + 1.0)
                events = check_stream(self, run, status)
                self.assertEqual([e["type"] for e in events], ["listening", "ended"])
                self.assertNothingLeft(mic)

    # --- waits that must end --------------------------------------------------------------

    def test_a_fifo_nobody_writes_ends_at_stop_or_a_signal(self):
        # A hang is for ever: the bound only has to be far above a run that ends at once. The
        # end of input does not end a file's run (the file's end does), but a signal after it
        # still does.
        fifo = os.path.join(self.tmp.name, "audio.fifo")
        os.mkfifo(fifo)
        # Where the FIFO stands, with and without --fast; what ends the run.
        cases = [
            ("nobody writes", [], "stop"),
            ("nobody writes", ["--fast"], "end of input, then SIGTERM"),
            ("nobody writes", [], "SIGTERM"),
            ("a writer stalls in the header", ["--fast"], "stop"),
            ("a writer stalls in the header", [], "SIGTERM"),
        ]
        for writer, pace, end in cases:
            with self.subTest(writer=writer, pace=pace, end=end):
                held = None
                if writer != "nobody writes":
                    held = os.open(fifo, os.O_RDWR)  # a writer that never closes
                    os.write(held, b"RIFF\x24\x10\x00\x00WAVEfmt ")
                try:
                    run = Run(dict(os.environ, PULSE_SERVER="unix:/nonexistent"),
                              '{"mode":"call"}\n', command=earshot("--audio", fifo, *pace))
                    self.runs.append(run)
                    run.wait_for("listening", EXIT_TIMEOUT)
                    sent = time.monotonic()
                    if end == "stop":
                        run.send("stop\n")
                    elif end == "end of input, then SIGTERM":
                        run.close_input()
                        time.sleep(0.5)
                        self.assertIsNone(run.proc.poll(), run.events())
                        sent = time.monotonic()
                        run.proc.send_signal(signal.SIGTERM)
                    else:
                        run.proc.send_signal(signal.SIGTERM)
                    status = run.wait_exit(EXIT_TIMEOUT)
                    self.assertLess(time.monotonic() - sent, EXIT_TIMEOUT)
                finally:
                    if held is not None:
                        os.close(held)
                events = check_stream(self, run, status)
                self.assertEqual([e["type"] for e in events], ["listening", "ended"])

    def test_closed_standard_streams(self):
        # A closed standard input is an empty one, a closed output discards: the run goes its
        # usual way (here a file's run, which ends with the file) instead of waiting on a descriptor
        # of its own that took the closed one's number.
        audio = ["--audio", fixture("hello.wav"), "--fast"]
        cases = [
            ("0<&-", audio, None, 0),
            ("1>&-", audio, "{}\n", 0),
            ("2>&-", [], '{"device":"no_such_device"}\n', 1),
        ]
        env = dict(os.environ, PULSE_SERVER="unix:/nonexistent", ALSA_CONFIG_PATH=os.devnull)
        for closing, args, setup, expected in cases:
            with self.subTest(closing):
                script = f"exec {shlex.join(earshot(*args))} {closing}"
                run = Run(env, setup, command=["sh", "-c", script])
                self.runs.append(run)
                run.close_input()
                self.assertEqual(run.wait_exit(EXIT_TIMEOUT), expected, run.events())
                if closing != "1>&-":
                    self.assertEqual(run.events()[-1], {"type": "ended"})

    # --- what the host writes ------------------------------------------------------------

    def test_garbage_on_input_is_ignored_until_stop(self):
        rng = random.Random(7)
        noise = bytearray(rng.randbytes(3 << 20))
        pieces = [
            bytes(noise).replace(b"stop", b"spot"),  # random bytes, with their LFs and NULs
            b"\0" * 100000 + b"\n",
            b"\xff\xfe\xc0\xaf\xed\xa0\x80\xf4\x90\x80\x80\n" * 5000,  # invalid UTF-8
            b"x" * (3 << 20) + b"\n",  # longer than the reader keeps
            b"y" * (1 << 20) + b"stop\n",  # a stop word beyond what the reader keeps
            # Lines that look like a stop command but are not one: other case, NULs, an
            # invalid byte, a line separator, a zero-width space, full-width letters, CRs.
            b"STOP\nStop\nstop!\n\x00stop\nstop\x00\n\xffstop\n\rstop\nstop\rstop\n",
            "\u2028stop\nst\u200bop\n\uff53\uff54\uff4f\uff50\n\"stop\"\n\n\r\n".encode(),
        ]
        with VirtualMic() as mic:
            run = self.start(mic, '{"mode":"call"}\n')
            run.wait_for("listening", EXIT_TIMEOUT)
            for piece in pieces:
                run.send(piece)
            time.sleep(1.5)
            self.assertIsNone(run.poll(), f"garbage ended the run: {run.events()}")
            self.assertEqual(len(run.lines), 1, run.events())
            run.send(" \t\u3000stop\xa0\r\n".encode())
            status = run.wait_exit(STOP_FALLBACK + EXIT_TIMEOUT)
        events = check_stream(self, run, status)
        self.assertEqual([e["type"] for e in events], ["listening", "ended"])

    def test_endless_bytes_on_input_end_it(self):
        # /dev/zero: the setup line of NULs ends at the line cap and means nothing, and bytes
        # without a line feed for long after it end the input instead of being read for ever:
        # on the microphone the run ends as at the end of input, a file is heard to its end.
        said = "earshot: setup line: not a JSON object on one line, so the defaults are used "
        for args, mode, types in (([], "dictation", ["listening", "ended"]),
                                  (["--audio", CALL[2], "--fast"], "call",
                                   ["listening", "final", "ended"])):
            with self.subTest(args=args), VirtualMic() as mic, \
                    open("/dev/zero", "rb") as zero:
                done = subprocess.run(earshot(*args), stdin=zero, capture_output=True,
                                      env=mic.env, timeout=SPEECH_TIMEOUT)
                lines = done.stdout.splitlines(keepends=True)
                events = check_lines(self, lines, b"", done.returncode)
                self.assertEqual([e["type"] for e in events if e["type"] != "partial"], types)
                self.assertEqual(done.stderr.decode(), f"{said}({mode}, no words)\n")

    def test_two_hundred_long_phrases_of_mixed_scripts(self):
        # Each unit is one extended grapheme cluster: combining marks, a ZWJ sequence, a flag,
        # conjoining jamo, Indic and Thai vowel signs, CJK, Arabic with harakat, symbols.
        units = ["e\u0301", "\U0001F469\u200D\U0001F4BB", "\U0001F1F3\U0001F1EC",
                 "\u1100\u1161\u11A8", "\u0915\u093F", "\u0E01\u0E33", "\u8A9E", "\u0628\u064E",
                 "\u00DF", "\u03A9", "\u0416", "\u05D0", "\u20AC", "/", "\\", '"', " ", "-",
                 "7", "\U0001D11E", "\u2603", "Z", "q", "\U0001F600", "'", ".", "&", "\u00A0"]
        rng = random.Random(11)
        phrases = ["".join(rng.choice(units) for _ in range(60)) for _ in range(200)]
        with VirtualMic([1.0, CALL[0], 3.0]) as mic:
            run = self.start(mic, json.dumps({"mode": "call", "words": phrases}) + "\n")
            run.wait_for("listening", SPEECH_TIMEOUT)
            final, _ = run.wait_for("final", SPEECH_TIMEOUT)
            run.send("stop\n")
            status = run.wait_exit(STOP_FALLBACK + EXIT_TIMEOUT)
        check_stream(self, run, status)
        self.assertGreater(share_heard(final["text"], reference(CALL[0])), 0, final)

    # --- many runs -----------------------------------------------------------------------

    def test_many_short_runs_each_end_once_and_leave_nothing(self):
        rng = random.Random(5)
        ways = ["stop", "close", "stop with setup", "no setup"]
        plans = [(rng.choice(["call", "dictation"]), rng.choice(ways), rng.uniform(0.0, 1.5))
                 for _ in range(SHORT_RUNS)]
        speech = [1.0]
        for i in range(60):
            speech += [CALL[i % 3], rng.uniform(0.2, 1.5)]
        with VirtualMic(speech) as mic:
            with concurrent.futures.ThreadPoolExecutor(8) as pool:
                outcomes = list(pool.map(lambda plan: self.short_run(mic, *plan), plans))
            self.assertNothingLeft(mic)
        failures = [(plan, outcome) for plan, outcome in zip(plans, outcomes) if outcome]
        self.assertEqual(failures, [], f"{len(failures)} of {len(plans)} runs went wrong")

    def short_run(self, mic, mode, way, delay):
        """One run; returns what went wrong, or None."""
        setup = json.dumps({"mode": mode}) + "\n"
        try:
            if way == "stop with setup":
                run = self.start(mic, setup + "stop\n")
            else:
                run = self.start(mic, None if way == "no setup" else setup)
                time.sleep(delay)
                if way == "stop":
                    run.send("stop\n")  # a dictation run may have ended by itself
                else:
                    run.close_input()
            status = run.wait_exit(STOP_FALLBACK + 2 * EXIT_TIMEOUT)
            check_stream(self, run, status)
            return None
        except (AssertionError, OSError) as e:
            return str(e)[:500]


if __name__ == "__main__":
    unittest.main()
