"""No word lost between utterances: call-mode runs of the real binary on the virtual microphone
with sentences about a second apart, the pause that natural speech makes all the time, and a
monologue that never pauses long enough to end an utterance."""

import glob
import json
import os
import signal
import sys
import tempfile
import time
import unittest

from harness import (DETAIL_KEYS, MICROPHONE_EVENTS, ROOT, Run, check_stream, earshot, fixture,
                     sanitized, wait_until)
from speech_fixtures import reference, share_in_order, wav_seconds, words
from virtual_mic import VirtualMic

sys.path.insert(0, os.path.join(ROOT, "bench"))
import concat  # noqa: E402

SENTENCES = [fixture(name) for name in
             ("server.wav", "hello.wav", "lights.wav", "calendar.wav", "morning.wav")]
# Generous bounds for a loaded machine: these check behaviour, not speed (make bench does).
SPEECH_TIMEOUT = 60
MONOLOGUE_TIMEOUT = 600  # three minutes of speech, under a sanitizer


class NoWordLost(unittest.TestCase):
    def setUp(self):
        self.runs = []

    def tearDown(self):
        for run in self.runs:
            run.kill()

    def call(self, script):
        """Runs a call over `script` and stops once all of it has played and the last
        utterance has had its pause. Returns the finals."""
        played = sum(wav_seconds(part) if isinstance(part, str) else part for part in script)
        with VirtualMic(script) as mic:
            run = Run(mic.env, '{"mode":"call"}\n')
            self.runs.append(run)
            run.wait_for("listening", SPEECH_TIMEOUT)
            time.sleep(played + 1.5)
            run.send("stop\n")
            status = run.wait_exit(SPEECH_TIMEOUT)
        events = check_stream(self, run, status)
        return [e for e in events if e["type"] == "final"]

    def test_every_word_reaches_a_final_in_order_whatever_the_gap(self):
        spoken = " ".join(reference(path) for path in SENTENCES)
        for gap in (0.6, 0.8, 1.0, 1.2, 1.6, 2.0):
            with self.subTest(gap=gap):
                script = [1.0]
                for path in SENTENCES:
                    script += [path, gap]
                script.append(3.0)
                finals = self.call(script)
                heard = " ".join(f["text"] for f in finals)
                # Where the pause rule ends an utterance while the next sentence has begun, the
                # word it falls in is split and misheard on both sides; the lost-audio fault
                # dropped the words spoken while a final was being settled, several at each cut.
                # So of the words inside the sentences (a sentence's first and last aside) at
                # most one per cut may be missing, and the rest reach a final in order.
                inner = [w for path in SENTENCES for w in words(reference(path))[1:-1]]
                missing = round((1 - share_in_order(heard, " ".join(inner))) * len(inner))
                self.assertLessEqual(missing, len(finals) - 1, finals)
                self.assertGreaterEqual(share_in_order(heard, spoken), 0.8, finals)
                self.assertEqual(sorted(f["at"] for f in finals), [f["at"] for f in finals])
                if gap >= 1.6:
                    self.assertEqual(len(finals), len(SENTENCES), finals)

    def test_a_sentence_right_after_a_long_talk_is_reported(self):
        script = [1.0, fixture("long.wav"), 1.6, fixture("hello.wav"), 3.0]
        finals = self.call(script)
        self.assertEqual(len(finals), 2, finals)
        self.assertGreaterEqual(share_in_order(finals[1]["text"], reference(fixture("hello.wav"))),
                                0.8, finals)


class LongMonologue(unittest.TestCase):
    # Every fixture sentence once, 0.3 s apart: a minute of speech with no pause the pause rule
    # takes, heard as one call with the shortest longest utterance a host may choose.
    LONGEST = 5
    GAP = 0.3

    def setUp(self):
        self.folder = tempfile.TemporaryDirectory(prefix="earshot-monologue-")
        self.sentences = sorted(glob.glob(fixture("*.wav")))

    def tearDown(self):
        self.folder.cleanup()

    def hear(self, times):
        """The monologue `times` over through a --fast call: (finals, peak RSS in kB)."""
        script = [1.0]
        for _ in range(times):
            for path in self.sentences:
                script += [path, self.GAP]
        wav = os.path.join(self.folder.name, f"monologue-{times}.wav")
        concat.concatenate(wav, script)
        setup = {"mode": "call", "details": True, "maxUtteranceSeconds": self.LONGEST}
        run = Run(None, json.dumps(setup) + "\n", command=earshot("--audio", wav, "--fast"))
        peak, deadline = 0, time.monotonic() + MONOLOGUE_TIMEOUT
        try:
            while run.poll() is None and time.monotonic() < deadline:
                with open(f"/proc/{run.pid}/status") as f:
                    peak = max([peak] + [int(line.split()[1]) for line in f
                                         if line.startswith("VmHWM:")])
                time.sleep(0.05)
        except FileNotFoundError:  # gone between poll() and open()
            pass
        try:
            status = run.wait_exit(1)
        finally:
            run.kill()
        events = check_stream(self, run, status, DETAIL_KEYS)
        self.assertEqual(status, 0, events)
        return [e for e in events if e["type"] == "final"], peak

    def test_utterances_end_at_the_longest_in_flat_memory(self):
        finals, once = self.hear(1)
        spoken = " ".join(reference(path) for path in self.sentences)
        heard = " ".join(f["text"] for f in finals)
        self.assertGreaterEqual(share_in_order(heard, spoken), 0.8, heard)
        # Each ended at the first gap between words after the longest: a little later at most.
        for final in finals:
            said = final["words"][-1]["end"] - final["words"][0]["start"]
            self.assertLessEqual(said, (self.LONGEST + 1.5) * 1000, final)
        played = sum(wav_seconds(path) + self.GAP for path in self.sentences)
        self.assertGreaterEqual(len(finals), played / (self.LONGEST + 1.5), finals)
        # Three times as long a monologue: no more memory than a little noise. (A sanitizer's
        # allocator holds freed memory back for a while, so there the figure grows anyway.)
        if not sanitized():
            _, thrice = self.hear(3)
            self.assertLess(thrice - once, 8 * 1024, (once, thrice))


class StoppedAndContinued(unittest.TestCase):
    """earshot itself stopped (SIGSTOP) and continued (SIGCONT) while a call goes on. The sound
    server keeps what its buffer holds (about 11 s of 48 kHz stereo) and hands it over at once
    after SIGCONT, and drops what did not fit. The sentences on either side of a pause in what
    it held, or of the audio it dropped, come as finals of their own, and what it held is
    heard."""

    def setUp(self):
        self.runs = []

    def tearDown(self):
        for run in self.runs:
            run.kill()

    def stopped_call(self, script, stop_when, stopped_seconds, played_after, last):
        """A PocketSphinx call over `script`; earshot is stopped once `stop_when(run)` returns,
        for `stopped_seconds`, and `played_after` is queued 5.5 s into the stop. Returns the
        finals' words once a final of the sentence `last` has come. The microphone events
        asked for say nothing: the stop is neither a loss nor a silence of the source."""
        setup = {"mode": "call", "model": "pocketsphinx", "events": ["microphone"]}
        with VirtualMic(script) as mic:
            run = Run(mic.env, json.dumps(setup) + "\n")
            self.runs.append(run)
            stop_when(run)
            run.proc.send_signal(signal.SIGSTOP)
            try:
                time.sleep(5.5)
                mic.play(played_after)
                time.sleep(stopped_seconds - 5.5)
            finally:
                run.proc.send_signal(signal.SIGCONT)
            self.assertTrue(wait_until(
                lambda: any(share_in_order(e["text"], reference(last)) >= 0.6
                            for e in run.events() if e["type"] == "final"), SPEECH_TIMEOUT),
                run.events())
            run.send("stop\n")
            status = run.wait_exit(SPEECH_TIMEOUT)
        events = check_stream(self, run, status, MICROPHONE_EVENTS)
        self.assertEqual([e for e in events if e["type"] == "microphone"], [], events)
        return [words(e["text"]) for e in events if e["type"] == "final"]

    def test_a_pause_in_the_audio_held_ends_the_utterance(self):
        # Stopped 8 s from the first partial of the first sentence: the rest of it, the pause
        # and the second sentence all wait in the server's buffer and come at once.
        first, second = fixture("lights.wav"), fixture("meeting.wav")
        finals = self.stopped_call(
            [1.0, first, 1.5, second, 4.0],
            lambda run: run.wait_for("partial", SPEECH_TIMEOUT), 8.0, [], second)
        self.assertEqual(len(finals), 2, finals)
        for final, sentence in zip(finals, (first, second)):
            self.assertGreaterEqual(share_in_order(" ".join(final), reference(sentence)), 0.8,
                                    finals)

    def test_audio_dropped_ends_the_utterance_before_it(self):
        # Stopped 20 s: the server holds the first 11 s or so (5.5 s of silence, then the long
        # sentence up to its middle) and drops the rest; the next sentence follows at once
        # after SIGCONT. The long sentence's first half and the next sentence stay apart.
        long, meeting = fixture("long.wav"), fixture("meeting.wav")
        finals = self.stopped_call(
            [], lambda run: (run.wait_for("listening", SPEECH_TIMEOUT), time.sleep(1.0)),
            20.0, [long, 3.5, meeting, 3.0], meeting)
        long_only = set(words(reference(long))) - set(words(reference(meeting)))
        with_meeting = [f for f in finals if share_in_order(" ".join(f), reference(meeting)) >= 0.6]
        self.assertEqual(len(with_meeting), 1, finals)
        self.assertFalse(long_only & set(with_meeting[0]), finals)
        # What the server held of the long sentence: its beginning.
        held = "i wanted to let you know that the quarterly report"
        self.assertGreaterEqual(max(share_in_order(" ".join(f), held) for f in finals), 0.7,
                                finals)


if __name__ == "__main__":
    unittest.main()
