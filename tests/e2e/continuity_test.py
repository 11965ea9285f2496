"""No word lost between utterances: call-mode runs of the real binary on the virtual microphone
with sentences about a second apart, the pause that natural speech makes all the time, and a
monologue that never pauses long enough to end an utterance."""

import glob
import json
import os
import sys
import tempfile
import time
import unittest

from harness import DETAIL_KEYS, ROOT, Run, earshot, check_stream, fixture, sanitized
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


if __name__ == "__main__":
    unittest.main()
