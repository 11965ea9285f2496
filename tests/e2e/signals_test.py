"""SIGTERM, SIGINT, SIGHUP and SIGXCPU end a run cleanly, end to end: the first acts like
"stop", a second ends at once (even while the host does not read), and one before "listening"
ends the run without opening the microphone, whatever threads a library has started. The real
binary, the real recogniser, the virtual microphone."""

import array
import fcntl
import json
import os
import signal
import termios
import time
import unittest

from harness import Run, check_stream, fixture, recording_clients, wait_until
from virtual_mic import VirtualMic

LONG = fixture("long.wav")
STOP_SIGNALS = [signal.SIGTERM, signal.SIGINT, signal.SIGHUP]
# A soft CPU limit's signal settles the run as the stop signals do.
SETTLING_SIGNALS = STOP_SIGNALS + [signal.SIGXCPU]
# The variables that size the thread pools of OpenBLAS and of OpenMP runtimes.
POOL_VARIABLES = ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS")

# Generous bounds for a loaded machine and the sanitizer builds: behaviour, not speed.
SPEECH_TIMEOUT = 30
EXIT_TIMEOUT = 10
STOP_FALLBACK = 4.0


def signal_mask(pid, field, task=None):
    """The signals in the SigBlk, SigIgn or SigCgt line of /proc/PID/status (of one thread's
    status with `task`)."""
    path = f"/proc/{pid}/task/{task}/status" if task else f"/proc/{pid}/status"
    with open(path, encoding="ascii") as f:
        for line in f:
            name, _, value = line.partition(":")
            if name == field:
                bits = int(value, 16)
                return {s for s in signal.Signals if bits & (1 << (s - 1))}
    raise AssertionError(f"no {field} for process {pid}")


class SignalsEndToEnd(unittest.TestCase):
    def setUp(self):
        self.runs = []

    def tearDown(self):
        for run in self.runs:
            run.kill()

    def start(self, mic, setup=None, env=None):
        run = Run(dict(mic.env, **(env or {})), setup)
        self.runs.append(run)
        return run

    def wait_watching(self, run, signals=STOP_SIGNALS):
        """Waits until the program has taken the signals over; one sent before would end it the
        default way, as for any program that is not yet running its own code."""
        self.assertTrue(wait_until(lambda: set(signals) <= signal_mask(run.proc.pid, "SigCgt"),
                                   EXIT_TIMEOUT), "the signals were never taken")

    def signal(self, run, sig):
        run.proc.send_signal(sig)
        return time.monotonic()

    def assertEndedCleanly(self, run, mic, sent):
        """Status 0 and a well-formed stream ending in one "ended", within the stop fallback
        of `sent`; nothing on the sound server afterwards. Returns the event types."""
        status = run.wait_exit(STOP_FALLBACK + EXIT_TIMEOUT)
        _, ended = run.wait_for("ended", 0)
        self.assertLessEqual(ended - sent, STOP_FALLBACK + 1.0, run.events())
        types = [e["type"] for e in run.events()]
        if types == ["ended"]:
            self.assertEqual(status, 0)
            self.assertEqual(run.stderr(), b"")
        else:
            check_stream(self, run, status)
        self.assertTrue(wait_until(lambda: not recording_clients(mic), 5),
                        f"microphone still open: {recording_clients(mic)}")
        return types

    def test_before_the_setup_line_the_run_ends_at_once_without_the_microphone(self):
        for sig in SETTLING_SIGNALS:
            with self.subTest(sig.name), VirtualMic([1.0, LONG]) as mic:
                run = self.start(mic)
                self.wait_watching(run)
                sent = self.signal(run, sig)
                self.assertEqual(self.assertEndedCleanly(run, mic, sent), ["ended"])

    def test_racing_start_up_the_run_ends_once_either_way(self):
        # Sent as soon as the setup line is written: the signal lands anywhere from reading the
        # setup line to capture having started. Before "listening" the run ends at once; after,
        # it ends like "stop".
        for sig in STOP_SIGNALS:
            for attempt in range(4):
                with self.subTest(sig.name, attempt=attempt), VirtualMic([0.2, LONG]) as mic:
                    run = self.start(mic)
                    self.wait_watching(run)
                    run.send('{"mode":"call"}\n')
                    time.sleep(attempt * 0.03)
                    sent = self.signal(run, sig)
                    types = self.assertEndedCleanly(run, mic, sent)
                    self.assertIn(types[0], ("ended", "listening"), types)

    def test_mid_utterance_the_utterance_is_settled_then_the_run_ends(self):
        for sig in STOP_SIGNALS:
            for mode in ("call", "dictation"):
                with self.subTest(sig.name, mode=mode), VirtualMic([1.0, LONG]) as mic:
                    run = self.start(mic, json.dumps({"mode": mode}) + "\n")
                    run.wait_for("partial", SPEECH_TIMEOUT)
                    sent = self.signal(run, sig)
                    types = self.assertEndedCleanly(run, mic, sent)
                    self.assertEqual(types[-2:], ["final", "ended"])
                    self.assertEqual(types.count("final"), 1, types)

    def threads_while_hearing(self, env):
        """The threads of a run in call mode once it hears speech, with `env` for the variables
        that size the libraries' thread pools; the run is left going."""
        mic = self.enterContext(VirtualMic([1.0, LONG]))
        base = {k: v for k, v in mic.env.items() if k not in POOL_VARIABLES}
        run = Run(dict(base, **env), '{"mode":"call"}\n')
        self.runs.append(run)
        run.wait_for("partial", SPEECH_TIMEOUT)
        return mic, run, len(os.listdir(f"/proc/{run.proc.pid}/task"))

    def test_beside_a_library_thread_pool_the_utterance_is_settled_then_the_run_ends(self):
        # OpenBLAS, the system's LAPACK here, starts as many threads as it is told to (up to one
        # per core) while it loads, before earshot's own code runs, with every signal
        # unblocked: the kernel may hand the signal to any of them. Left to itself it starts
        # one per core; earshot bounds it to none of its own unless the user asks for a number.
        *_, bounded = self.threads_while_hearing({})
        *_, one = self.threads_while_hearing({"OPENBLAS_NUM_THREADS": "1"})
        self.assertLessEqual(bounded, one)
        for sig in SETTLING_SIGNALS:
            with self.subTest(sig.name):
                mic, run, threads = self.threads_while_hearing({"OPENBLAS_NUM_THREADS": "16"})
                if os.cpu_count() > 1:
                    self.assertGreater(threads, bounded, "no library thread pool")
                sent = self.signal(run, sig)
                types = self.assertEndedCleanly(run, mic, sent)
                self.assertEqual(types[-2:], ["final", "ended"])
                self.assertEqual(types.count("final"), 1, types)

    def test_while_settling_after_stop_one_final_then_ended(self):
        for sig in STOP_SIGNALS:
            with self.subTest(sig.name), VirtualMic([1.0, LONG]) as mic:
                run = self.start(mic, '{"mode":"call"}\n')
                run.wait_for("partial", SPEECH_TIMEOUT)
                run.send("stop\n")
                sent = self.signal(run, sig)
                types = self.assertEndedCleanly(run, mic, sent)
                self.assertEqual(types[-2:], ["final", "ended"])
                self.assertEqual(types.count("final"), 1, types)

    def test_a_second_signal_ends_the_run_at_once(self):
        # The first signal's settling may or may not have given its final by the time the
        # second arrives; after the second, nothing but "ended" may come.
        pairs = [(signal.SIGTERM, signal.SIGTERM), (signal.SIGINT, signal.SIGINT),
                 (signal.SIGHUP, signal.SIGHUP), (signal.SIGINT, signal.SIGTERM)]
        for first, second in pairs:
            with self.subTest(f"{first.name} then {second.name}"), VirtualMic([1.0, LONG]) as mic:
                run = self.start(mic, '{"mode":"call"}\n')
                run.wait_for("partial", SPEECH_TIMEOUT)
                self.signal(run, first)
                sent = self.signal(run, second)
                types = self.assertEndedCleanly(run, mic, sent)
                self.assertLessEqual(types.count("final"), 1, types)

    def test_a_second_signal_ends_the_run_at_once_while_the_host_does_not_read(self):
        # With the output pipe full, the first signal's settling waits for the host, as "stop"
        # does; the second ends the run all the same, and what could not be written is lost.
        with VirtualMic([1.0, LONG, 1.0, LONG]) as mic:
            run = Run(mic.env, '{"mode":"call"}\n', pipe_bytes=4096)
            self.runs.append(run)
            run.wait_for("listening", SPEECH_TIMEOUT)
            run.pause_reading()
            unread = array.array("i", [0])

            def full():
                fcntl.ioctl(run.proc.stdout.fileno(), termios.FIONREAD, unread)
                return unread[0] > 4096 - 512

            self.assertTrue(wait_until(full, 2 * SPEECH_TIMEOUT, step=0.2),
                            "the pipe never filled")
            time.sleep(2.0)  # the partials of the speech meanwhile block the writer
            self.signal(run, signal.SIGTERM)
            time.sleep(0.5)
            self.assertIsNone(run.poll(), "the first signal waits for the host")
            self.signal(run, signal.SIGTERM)
            self.assertTrue(wait_until(lambda: run.poll() is not None, 2.0),
                            "the second signal waited for the host")
            run.resume_reading()
            status = run.wait_exit(EXIT_TIMEOUT)
        self.assertEqual(status, 0)
        self.assertEqual(run.stderr(), b"")
        self.assertTrue(all(raw.endswith(b"\n") for _, raw in run.lines), "whole lines only")
        self.assertNotIn("ended", [e["type"] for e in run.events()],
                         "the ended line did not fit into the full pipe")

    def test_a_signal_the_parent_ignores_stays_ignored(self):
        # As under nohup: SIGHUP ignored by the parent is left ignored, not watched. A child
        # inherits the ignored disposition.
        with VirtualMic([1.0, LONG]) as mic:
            previous = signal.signal(signal.SIGHUP, signal.SIG_IGN)
            try:
                run = self.start(mic, '{"mode":"call"}\n')
            finally:
                signal.signal(signal.SIGHUP, previous)
            self.wait_watching(run, [signal.SIGTERM, signal.SIGINT])
            self.assertIn(signal.SIGHUP, signal_mask(run.proc.pid, "SigIgn"))
            self.assertNotIn(signal.SIGHUP, signal_mask(run.proc.pid, "SigCgt"))
            run.wait_for("partial", SPEECH_TIMEOUT)
            self.signal(run, signal.SIGHUP)
            sent = self.signal(run, signal.SIGTERM)
            types = self.assertEndedCleanly(run, mic, sent)
            # SIGTERM was the first stop signal: the utterance was settled.
            self.assertEqual(types[-2:], ["final", "ended"])


if __name__ == "__main__":
    unittest.main()
