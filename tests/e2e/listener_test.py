"""End-to-end runs of the real binary on the virtual microphone with the real recogniser."""

import json
import os
import time
import unittest

from harness import Run, check_lines, check_stream, fixture
from speech_fixtures import quiet_after_speech, references, share_in_order, words
from virtual_mic import VirtualMic

# Fixture sentences (tests/fixtures/speech/references.tsv holds their texts).
DICTATION = fixture("weather.wav")
LONG = fixture("long.wav")
CALL = [fixture("hello.wav"), fixture("meeting.wav"), fixture("calendar.wav")]
NAME = fixture("ngozi.wav")

# Generous bounds for a loaded machine: these check behaviour, not speed (make bench does).
SPEECH_TIMEOUT = 30


class ListenerEndToEnd(unittest.TestCase):
    def setUp(self):
        self.refs = references()
        self.runs = []

    def tearDown(self):
        for run in self.runs:
            run.kill()

    def start(self, mic_env, setup=None, user=None):
        run = Run(mic_env, setup, user)
        self.runs.append(run)
        return run

    def expected(self, path):
        return self.refs[os.path.basename(path)]

    def test_dictation_ends_by_itself_after_speech_and_silence(self):
        with VirtualMic([1.0, DICTATION]) as mic:
            run = self.start(mic.env, '{"mode":"dictation"}\n')
            status = run.wait_exit(SPEECH_TIMEOUT)
        events = check_stream(self, run, status)
        types = [e["type"] for e in events]
        self.assertIn("partial", types)
        finals = [e for e in events if e["type"] == "final"]
        self.assertEqual(len(finals), 1, types)
        self.assertGreaterEqual(share_in_order(finals[0]["text"], self.expected(DICTATION)), 0.8,
                                finals)
        self.assertEqual(types[-2], "final")

    def test_dictation_stopped_mid_sentence_reports_what_was_heard(self):
        with VirtualMic([1.0, LONG]) as mic:
            run = self.start(mic.env, "{}\n")
            nth = 1
            while len(run.wait_for("partial", SPEECH_TIMEOUT, nth)[0]["text"].split()) < 4:
                nth += 1
            run.send("stop\n")
            status = run.wait_exit(10)
        events = check_stream(self, run, status)
        finals = [e for e in events if e["type"] == "final"]
        self.assertEqual(len(finals), 1)
        heard = words(finals[0]["text"])
        self.assertLess(len(heard), len(words(self.expected(LONG))), "stopped before the end")
        self.assertGreater(share_in_order(finals[0]["text"], self.expected(LONG)), 0, finals)

    def test_call_settles_each_sentence_after_its_pause(self):
        script = [1.0, CALL[0], 3.0, CALL[1], 3.0, CALL[2], 3.0]
        with VirtualMic(script) as mic:
            run = self.start(mic.env, '{"mode":"call"}\n')
            run.wait_for("final", 3 * SPEECH_TIMEOUT, nth=3)
            time.sleep(1.0)
            run.send("stop\n")
            status = run.wait_exit(10)
            timeline = {entry["item"]: entry for entry in mic.timeline()}
        events = check_stream(self, run, status)
        finals = [e for e in events if e["type"] == "final"]
        self.assertEqual(len(finals), 3, events)
        for final, path in zip(finals, CALL):
            self.assertGreaterEqual(share_in_order(final["text"], self.expected(path)), 0.6, final)
        self.assertEqual(sorted(f["at"] for f in finals), [f["at"] for f in finals])
        self.assertLess(finals[0]["at"], finals[1]["at"])
        # Each final comes once its text has been still for the pause, counted on the audio: no
        # sooner than that after its sentence's speech ended (an engine that reports its
        # partials later than it heard them makes the pause after its last partial look
        # shorter), and not much later than that after its last change of text.
        for (when, _), path in zip(run.of("final"), CALL):
            speech_end = timeline[path]["end_monotonic"] - quiet_after_speech(path)
            self.assertGreaterEqual(when - speech_end, 1.2 - 0.05, path)
        for gap in self.pauses_before_finals(run):
            self.assertLessEqual(gap, 2.0)
        self.assertEqual([e["type"] for e in events][-2:], ["final", "ended"])

    @staticmethod
    def pauses_before_finals(run):
        """For each final: the time from the last change of text before it to the final."""
        gaps, last_change, text = [], None, None
        for when, event in run.timed_events():
            if event["type"] == "partial":
                last_change, text = when, event["text"]
            elif event["type"] == "final":
                if last_change is not None and when - last_change > 0.05:
                    gaps.append(when - last_change)
                last_change = None
        return gaps

    def test_stop_before_speech_and_input_closed_after_setup_end_promptly(self):
        for how in ("stop", "close"):
            with self.subTest(how=how), VirtualMic([30.0]) as mic:
                run = self.start(mic.env, '{"mode":"call"}\n')
                run.wait_for("listening", 10)
                if how == "stop":
                    run.send("stop\n")
                else:
                    run.close_input()
                status = run.wait_exit(5)
                events = check_stream(self, run, status)
                self.assertEqual([e["type"] for e in events], ["listening", "ended"])

    def test_stop_written_with_the_setup_line_acts_after_listening(self):
        with VirtualMic([30.0]) as mic:
            run = self.start(mic.env, '{"mode":"call"}\nstop\n')
            status = run.wait_exit(10)
        events = check_stream(self, run, status)
        self.assertEqual([e["type"] for e in events], ["listening", "ended"])

    def test_only_an_exact_stop_line_stops(self):
        with VirtualMic([30.0]) as mic:
            run = self.start(mic.env, '{"mode":"call"}\n')
            run.wait_for("listening", 10)
            run.send("STOP\nstop now\n\n   \n")
            time.sleep(1.5)
            self.assertIsNone(run.poll(), "ignored lines must not stop the run")
            run.send(" \tstop\r\n")
            status = run.wait_exit(10)
        check_stream(self, run, status)

    def test_a_setup_line_that_is_not_json_means_dictation(self):
        with VirtualMic([1.0, DICTATION]) as mic:
            run = self.start(mic.env, "mode=call\n")
            status = run.wait_exit(SPEECH_TIMEOUT)
        events = check_lines(self, [raw for _, raw in run.lines], b"", status)
        self.assertEqual(sum(1 for e in events if e["type"] == "final"), 1)
        self.assertEqual(run.stderr().decode().splitlines(),
                         ["earshot: setup line: not a JSON object on one line, so the defaults "
                          "are used (dictation, no words)"])

    def test_no_sound_server(self):
        # Without a server, ALSA's default device is tried: here one of an empty configuration.
        env = dict(os.environ, PULSE_SERVER="unix:/nonexistent/earshot-test-socket",
                   ALSA_CONFIG_PATH=os.devnull)
        run = self.start(env, "{}\n")
        status = run.wait_exit(10)
        self.assertEqual(status, 1)
        self.assertEqual(run.stderr(), b"earshot: no sound server answers, and ALSA's default "
                                       b"device cannot capture; see earshot --list-devices\n")
        raw = [line for _, line in run.lines]
        self.assertIn(raw[0], (b'{"type":"error","code":"no_microphone"}\n',
                               b'{"code":"no_microphone","type":"error"}\n'))
        self.assertEqual(raw[1], b'{"type":"ended"}\n')

    def test_a_server_that_refuses_the_client_means_denied(self):
        # PocketSphinx: another user cannot read this user's cache of models.
        with VirtualMic([5.0], variant="refuse-others") as mic:
            run = self.start(mic.env, '{"model":"pocketsphinx"}\n', user=65534)
            status = run.wait_exit(10)
        events = check_stream(self, run, status)
        self.assertEqual(events[0], {"type": "denied", "what": "microphone"})
        self.assertEqual(status, 2)

    def test_a_contextual_word_is_heard_only_when_given(self):
        finals = {}
        for given in (False, True):
            setup = {"mode": "dictation", "words": ["Ngozi"] if given else []}
            with VirtualMic([1.0, NAME]) as mic:
                run = self.start(mic.env, json.dumps(setup) + "\n")
                status = run.wait_exit(SPEECH_TIMEOUT)
            events = check_stream(self, run, status)
            finals[given] = " ".join(e["text"] for e in events if e["type"] == "final")
        self.assertNotIn("Ngozi", finals[False])
        self.assertIn("Ngozi", finals[True])

    def test_nothing_is_written_before_the_setup_line(self):
        with VirtualMic([30.0]) as mic:
            run = self.start(mic.env)
            time.sleep(2.0)
            self.assertEqual(run.lines, [])
            self.assertIsNone(run.poll())
            run.send('{"mode":"call"}\n')
            run.wait_for("listening", 10)
            run.close_input()
            status = run.wait_exit(10)
        check_stream(self, run, status)


if __name__ == "__main__":
    unittest.main()
