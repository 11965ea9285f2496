"""Hearing real people and ignoring noise, on PocketSphinx (whose words and rates these are; the
neural engine's own hearing is whisper_test's and the bench's): the real binary on the virtual
microphone with real human recordings of Debian's pocketsphinx-testdata (converted with sox
into a temporary folder at test time), one of them quiet; short phrases recorded by people (the speaker-test voices of
alsa-utils); a single word cut from a real recording, which must give a final in both modes;
names the dictionary holds, said by flite without "words"; noise alone (pink noise, a hum,
clicks, breathing, steady tones, a melody) in both modes, which must yield no "final", and breathing before
speech, which must add nothing to it, nor a hum after it (in words or in the details); and real recordings 1.0 s apart in one call, which must
keep every sentence's first and last words, and two of them 0.6 s apart, in one utterance, must
read as each alone. Only the first recordings play on the virtual
microphone; the rest are decoded from the file with --fast so that every run hears exactly the
same audio (the virtual microphone's audio starts wherever the listener connects)."""

import glob
import json
import os
import subprocess
import sys
import tempfile
import time
import unittest

from harness import DETAIL_KEYS, ROOT, Run, check_stream, earshot
from speech_fixtures import share_in_order, wav_seconds, words
from virtual_mic import VirtualMic

sys.path.insert(0, os.path.join(ROOT, "bench"))
import concat  # noqa: E402
import hearing  # noqa: E402

POCKETSPHINX = ("--model", "pocketsphinx")

# (case, recording below the package's data folder, RMS level in dBFS or None as recorded,
# mode)
SPEECH = [
    ("go forward, dictation", "goforward.raw", None, "dictation"),
    ("go somewhere, call", "something.raw", None, "call"),
    ("go forward at -35 dBFS", "goforward.raw", hearing.QUIET_DBFS, "dictation"),
]
NAME_RECORDING = "librivox/sense_and_sensibility_01_austen_64kb-0870.wav"
NOISE_SECONDS = 8
NOISES = {
    "pink noise": lambda target: hearing.pink(target, -40, NOISE_SECONDS),
    "hum": lambda target: hearing.hum(target, NOISE_SECONDS),
    "clicks": lambda target: hearing.clicks(target, NOISE_SECONDS),
    "breath": lambda target: hearing.breath(target, NOISE_SECONDS),
    "120 Hz tone": lambda target: tone(target, 120),
    "440 Hz tone": lambda target: tone(target, 440),
    "a melody": lambda target: hearing.music(target, NOISE_SECONDS, chords=False),
}
# A single word cut from a real recording: (recording, start, end in seconds, the word). The
# span is where the engine's CLI (`-time yes`) puts "eight", 0.05 s each side.
ONE_WORD = ("cards/005.wav", 0.14, 0.44, "eight")
# Names the dictionary holds, each in a sentence said by a flite voice: (name, voice, sentence).
NAMES = [
    ("dmitri", "rms", "dmitri will send the report tonight"),
    ("giuseppe", "kal16", "giuseppe is joining the meeting"),
]
# Real recordings for one continuous call, 1.0 s apart: (recording, start, end in seconds), the
# speech from 0.05 s before its first word to 0.05 s after its last, where earshot's word times
# and the engine's CLI's (`-time yes`) put them (the earlier start and the later end). A fresh
# process hears each one's first and last words.
SESSION = [
    ("goforward.raw", 0.41, 2.21),
    ("librivox/sense_and_sensibility_01_austen_64kb-0880.wav", 0.16, 2.84),
    ("cards/005.wav", 0.14, 3.35),
    ("something.raw", 0.38, 2.21),
    ("cards/001.wav", 0.0, 1.05),
    ("tidigits/dhd.2934z.raw", 0.17, 1.71),
    ("cards/003.wav", 0.01, 1.47),
]
SESSION_GAP = 1.0
# Two real recordings 0.6 s apart, well within the pause rule's wait, so that one call-mode
# utterance holds both: each is cut from 0.1 s before the engine's CLI's first word to 0.1 s
# after its last. Decoded as one stretch, the silence between them read as a pause inside one
# sentence, and the words on either side of it changed ("something two" as "something to",
# "respectable many watts" as "respectable that he was").
ONE_UTTERANCE = [
    (("something.raw", 0.33, 2.21), ("tidigits/dhd.2934z.raw", 0.12, 1.71)),
    (("librivox/sense_and_sensibility_01_austen_64kb-0920.wav", 0.12, 5.93),
     ("cards/001.wav", 0.0, 1.04)),
]
ONE_UTTERANCE_GAP = 0.6
TONE_SECONDS = 20
# Front_Center.wav says "front center".
PHRASES = "/usr/share/sounds/alsa"

# Generous bounds for a loaded machine: these check behaviour, not speed (make bench does).
TIMEOUT = 30


def tone(target, hz):
    """A steady sine of `hz` at -20 dBFS peak."""
    hearing.sox("-n", "-r", hearing.RATE, "-c", 1, "-b", 16, target, "synth", TONE_SECONDS,
                "sine", hz, "gain", "-n", -20)


class Hearing(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.TemporaryDirectory(prefix="earshot-hearing-")

    @classmethod
    def tearDownClass(cls):
        cls.folder.cleanup()

    def setUp(self):
        self.runs = []

    def tearDown(self):
        for run in self.runs:
            run.kill()

    def path(self, name):
        return os.path.join(self.folder.name, name)

    def listen(self, wav, mode):
        """Plays `wav` after a second of silence in `mode`, stops once it has played and a
        pause has passed; returns the finals."""
        with VirtualMic([1.0, wav, 3.0]) as mic:
            run = Run(mic.env, f'{{"mode":"{mode}"}}\n', command=earshot(*POCKETSPHINX))
            self.runs.append(run)
            run.wait_for("listening", TIMEOUT)
            time.sleep(wav_seconds(wav) + 3.5)
            run.send("stop\n")
            status = run.wait_exit(TIMEOUT)
        events = check_stream(self, run, status)
        return [e for e in events if e["type"] == "final"]

    def decode(self, wav, mode, words_to_add=None, details=False):
        """Decodes `wav` with --fast in `mode` (and the setup's words, and details) to its end;
        returns the finals of a run that listened and ended well (one that failed has no finals
        either)."""
        setup = {"mode": mode, **({"words": words_to_add} if words_to_add else {}),
                 **({"details": True} if details else {})}
        run = Run(None, json.dumps(setup) + "\n",
                  command=earshot(*POCKETSPHINX, "--audio", wav, "--fast"))
        self.runs.append(run)
        status = run.wait_exit(TIMEOUT)
        events = check_stream(self, run, status, DETAIL_KEYS if details else None)
        self.assertEqual((status, events[0]["type"]), (0, "listening"), events)
        return [e for e in events if e["type"] == "final"]

    def test_real_voices_are_heard(self):
        transcripts = hearing.real_transcripts()
        for case, name, level, mode in SPEECH:
            with self.subTest(case):
                wav = self.path(os.path.splitext(name)[0] + ".wav")
                hearing.real_recording(name, wav)
                if level is not None:
                    quiet = self.path(f"quiet-{os.path.basename(wav)}")
                    hearing.at_level(wav, quiet, level)
                    wav = quiet
                finals = self.listen(wav, mode)
                heard = " ".join(f["text"] for f in finals)
                self.assertGreaterEqual(share_in_order(heard, transcripts[name]), 0.8, finals)

    def test_a_name_of_the_dictionary_is_heard_from_a_real_voice(self):
        # The reader says "mister John Dashwood": a name of the dictionary, which the whole
        # vocabulary holds; the host's adding it changes nothing.
        wav = self.path("dashwood.wav")
        hearing.real_recording(NAME_RECORDING, wav)
        for words_to_add, heard in ((None, True), (["Dashwood"], True)):
            with self.subTest(words=words_to_add):
                finals = self.decode(wav, "call", words_to_add)
                said = words(" ".join(f["text"] for f in finals))
                self.assertEqual("dashwood" in said, heard, finals)

    def test_a_name_the_dictionary_holds_is_heard_without_words(self):
        for name, voice, sentence in NAMES:
            with self.subTest(name=name):
                spoken, wav = self.path(f"{name}-flite.wav"), self.path(f"{name}.wav")
                subprocess.run(["flite", "-voice", voice, "-t", sentence, "-o", spoken],
                               check=True)
                hearing.sox(spoken, "-r", hearing.RATE, "-c", 1, "-b", 16, wav, "pad", 1, 1)
                finals = self.decode(wav, "call")
                self.assertIn(name, words(" ".join(f["text"] for f in finals)), finals)

    def test_a_real_one_word_utterance_gives_a_final(self):
        name, start, end, word = ONE_WORD
        whole, wav = self.path("one-word-source.wav"), self.path(f"one-word-{word}.wav")
        hearing.real_recording(name, whole)
        hearing.sox(whole, wav, "trim", start, f"={end}", "pad", 1, 1)
        for mode in ("dictation", "call"):
            with self.subTest(mode=mode):
                finals = self.decode(wav, mode)
                self.assertEqual(len(finals), 1, finals)
                self.assertIn(word, words(finals[0]["text"]), finals)

    def phrases(self):
        """{recording of a short phrase: its words}."""
        paths = sorted(glob.glob(os.path.join(PHRASES, "*_*.wav")))
        self.assertTrue(paths, f"no phrases in {PHRASES}: install alsa-utils (make deps)")
        return {p: os.path.basename(p)[:-4].replace("_", " ").lower() for p in paths}

    def test_short_phrases_are_heard(self):
        for path, phrase in self.phrases().items():
            for mode in ("dictation", "call"):
                with self.subTest(phrase=phrase, mode=mode):
                    finals = self.decode(path, mode)
                    self.assertEqual(len(finals), 1, finals)
                    self.assertGreaterEqual(share_in_order(finals[0]["text"], phrase), 0.5,
                                            finals)

    def test_breath_before_speech_adds_nothing(self):
        breath = self.path("breath-before.wav")
        hearing.breath(breath, NOISE_SECONDS)
        recorded, phrase = self.path("goforward.wav"), self.path("front-center.wav")
        hearing.real_recording("goforward.raw", recorded)
        hearing.sox(os.path.join(PHRASES, "Front_Center.wav"), "-r", hearing.RATE, phrase)
        speech = {recorded: hearing.real_transcripts()["goforward.raw"], phrase: "front center"}
        for path, reference in speech.items():
            wav = self.path("breath-then-" + os.path.basename(path))
            hearing.sox(breath, path, wav, "pad", 0, 2)
            for mode in ("dictation", "call"):
                with self.subTest(speech=reference, mode=mode):
                    finals = self.decode(wav, mode)
                    self.assertEqual(len(finals), 1, finals)
                    heard = finals[0]["text"]
                    self.assertGreaterEqual(share_in_order(heard, reference), 0.5, finals)
                    self.assertLessEqual(len(words(heard)), len(words(reference)), finals)

    def test_a_hum_after_speech_adds_nothing(self):
        # The hum goes on to the end of the audio: its words are being heard when the pause
        # settles the utterance, and are cut off with their stretch; the other hypotheses of
        # the speech before them are still given.
        hum, said = self.path("hum-after.wav"), os.path.join(hearing.FIXTURES, "hello.wav")
        hearing.hum(hum, 2)
        alone = self.decode(said, "call", details=True)
        wav = self.path("hello-then-hum.wav")
        concat.concatenate(wav, [1.0, said, 1.0, hum])
        finals = self.decode(wav, "call", details=True)
        self.assertEqual(len(finals), 1, finals)
        self.assertEqual(finals[0]["text"], alone[0]["text"], finals)
        self.assertEqual([w["text"] for w in finals[0]["words"]],
                         [w["text"] for w in alone[0]["words"]], finals)
        self.assertTrue(finals[0]["alternatives"], finals)

    def test_a_session_keeps_every_sentences_first_and_last_words(self):
        transcripts = hearing.real_transcripts()
        script, ends = [SESSION_GAP], []
        for name, start, end in SESSION:
            speech = self.speech(name, start, end)
            said = words(transcripts[name])
            ends.append((said[0], said[-1]))
            script += [speech, SESSION_GAP]
            with self.subTest(alone=name):
                heard = words(" ".join(f["text"] for f in self.decode(speech, "call")))
                self.assertEqual(heard[:1] + heard[-1:], [said[0], said[-1]], heard)
        session = self.path("session.wav")
        concat.concatenate(session, script)
        finals = self.decode(session, "call")
        # In order over the whole run, so that a word moved across a cut still counts.
        expected = " ".join(w for pair in ends for w in pair)
        heard = " ".join(f["text"] for f in finals)
        self.assertEqual(share_in_order(heard, expected), 1.0,
                         (expected, [f["text"] for f in finals]))

    def test_sentences_in_one_utterance_read_as_each_alone(self):
        for cuts in ONE_UTTERANCE:
            first, second = (self.speech(*cut) for cut in cuts)
            with self.subTest(sentences=[name for name, _, _ in cuts]):
                alone = [words(" ".join(f["text"] for f in self.decode(path, "call")))
                         for path in (first, second)]
                both = self.path("both-" + os.path.basename(second))
                concat.concatenate(both, [1.0, first, ONE_UTTERANCE_GAP, second, 1.0])
                finals = self.decode(both, "call")
                self.assertEqual(len(finals), 1, finals)
                self.assertEqual(words(finals[0]["text"]), alone[0] + alone[1], finals)

    def speech(self, name, start, end):
        """The recording `name` from `start` to `end` seconds, as a file of its own."""
        whole = self.path("whole-" + name.replace("/", "-") + ".wav")
        hearing.real_recording(name, whole)
        speech = self.path("speech-" + name.replace("/", "-") + ".wav")
        hearing.sox(whole, speech, "trim", start, f"={end}")
        return speech

    def test_noise_alone_makes_no_final(self):
        for noise, make in NOISES.items():
            wav = self.path(noise.replace(" ", "-") + ".wav")
            make(wav)
            for mode in ("dictation", "call"):
                with self.subTest(noise=noise, mode=mode):
                    self.assertEqual(self.decode(wav, mode), [])


if __name__ == "__main__":
    unittest.main()
