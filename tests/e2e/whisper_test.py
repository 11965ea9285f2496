"""The Whisper engine end to end: the real binary with the smallest model, whisper-tiny, from the
machine's hub cache (make test fetches it through earshot --download), on real recordings from a
file and live on the virtual microphone; sentences in loud pink noise are heard, the noise alone
gives no final, nor do silence and steady sound; words given never cost a sentence; a language
the setup line asks for is heard, one the model lacks gives English; a model that cannot be had
or does not load ends the run as no_recognizer with its reason."""

import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

from harness import BINARY, DETAIL_KEYS, ROOT, Run, check_lines, check_stream, fixture, sanitized
from speech_fixtures import words
from virtual_mic import VirtualMic

sys.path.insert(0, os.path.join(ROOT, "bench"))
import hearing  # noqa: E402

MODEL = "openai/whisper-tiny"
LIBRIVOX = "/usr/share/pocketsphinx/test/data/librivox"
# Real human recordings and what they say.
SENTENCES = [
    (f"{LIBRIVOX}/sense_and_sensibility_01_austen_64kb-0880.wav",
     "he was not an ill disposed young man"),
    (f"{LIBRIVOX}/sense_and_sensibility_01_austen_64kb-0930.wav",
     "he might even have been made amiable himself"),
    (f"{LIBRIVOX}/sense_and_sensibility_01_austen_64kb-0890.wav",
     "unless to be rather cold hearted and rather selfish is to be ill disposed"),
]
# Real recordings of cards read out, cut to their speech as the tuning bench joins them: [start,
# length] in seconds.
CARDS = "/usr/share/pocketsphinx/test/data/cards"
FIVE_FIVE = (f"{CARDS}/004.wav", ["0", "1.34"])
CARDS_SENTENCE = (f"{CARDS}/005.wav", ["0.09", "3.26"])
# The reader's sentences in the order read, and what the long fixture says.
READING = [
    (f"{LIBRIVOX}/sense_and_sensibility_01_austen_64kb-0870.wav",
     "and mister john dashwood had then leisure to consider how much there might be prudently "
     "in his power to do for them"),
    SENTENCES[0],
    SENTENCES[2],
    (f"{LIBRIVOX}/sense_and_sensibility_01_austen_64kb-0920.wav",
     "had he married a more amiable woman he might have been made still more respectable than "
     "he was"),
    SENTENCES[1],
]
LONG_FIXTURE = ("i wanted to let you know that the quarterly report is almost finished and i will "
                "send it to the whole team before the meeting on thursday afternoon so everyone "
                "has time to read it")
# Generous bounds for a loaded machine or a sanitizer: these check behaviour, not speed.
TIMEOUT = 120
# A live call needs decoding at least as fast as speech; the sanitizers' builds decode
# whisper-tiny several times slower, and their partials and pauses then follow the backlog.
LIVE = unittest.skipIf(sanitized(), "a sanitizer's build decodes slower than real time")


def cache_folder():
    env = os.environ
    if env.get("HF_HUB_CACHE"):
        return env["HF_HUB_CACHE"]
    home = env.get("HF_HOME") or os.path.join(os.path.expanduser("~"), ".cache", "huggingface")
    return os.path.join(home, "hub")


def model_folder():
    """The cached snapshot of MODEL, or None."""
    repo = os.path.join(cache_folder(), "models--" + MODEL.replace("/", "--"))
    try:
        with open(os.path.join(repo, "refs", "main")) as ref:
            return os.path.join(repo, "snapshots", ref.read().strip())
    except OSError:
        return None


def heard_share(expected, text):
    """The share of the expected words found, in order, in `text` (a longest common
    subsequence), so that a misheard word costs only itself."""
    want, got = words(expected), words(re.sub(r"-", " ", text))
    table = [[0] * (len(got) + 1) for _ in range(len(want) + 1)]
    for i, w in enumerate(want):
        for j, g in enumerate(got):
            table[i + 1][j + 1] = table[i][j] + 1 if w == g else max(table[i][j + 1],
                                                                       table[i + 1][j])
    return table[-1][-1] / len(want)


def run_file(path, setup='{"mode":"call"}\n', args=(), env=None):
    """earshot --fast on a file (the last --model wins); (status, raw lines, stderr)."""
    done = subprocess.run([BINARY, "--model", MODEL, *args, "--audio", path, "--fast"],
                          input=setup.encode(), capture_output=True, timeout=TIMEOUT,
                          env=env or os.environ)
    return done.returncode, done.stdout.splitlines(keepends=True), done.stderr


@unittest.skipUnless(model_folder(), f"{MODEL} is not in the hub cache (earshot --download)")
class WhisperEngine(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.mkdtemp(prefix="earshot-whisper-")

    def tearDown(self):
        shutil.rmtree(self.scratch, ignore_errors=True)

    def finals(self, status, lines, stderr, added=None):
        events = check_lines(self, lines, stderr, status, added)
        return [e for e in events if e["type"] == "final"]

    def test_a_recording_is_heard_with_its_words_and_their_times(self):
        path, expected = SENTENCES[0]
        status, lines, stderr = run_file(path, '{"mode":"call","details":true}\n')
        finals = self.finals(status, lines, stderr, DETAIL_KEYS)
        text = " ".join(f["text"] for f in finals)
        self.assertGreaterEqual(heard_share(expected, text), 0.8, text)
        self.assertTrue(text[0].isupper(), text)
        heard = [w for f in finals for w in f["words"]]
        self.assertEqual([w["text"] for w in heard], [w.strip(".,?!") for w in text.split()],
                         "one detail per word, without its punctuation")
        starts = [w["start"] for w in heard]
        self.assertEqual(starts, sorted(starts))
        self.assertTrue(all(w["end"] >= w["start"] and 0 <= w["confidence"] <= 1 for w in heard))

    def test_the_model_is_found_offline_and_from_a_folder(self):
        path, expected = SENTENCES[1]
        offline = dict(os.environ, HF_HUB_OFFLINE="1")
        for how, args in (("cached, offline", ()), ("a folder", ("--model", model_folder()))):
            with self.subTest(how=how):
                status, lines, stderr = run_file(path, args=args, env=offline)
                text = " ".join(f["text"] for f in self.finals(status, lines, stderr))
                self.assertGreaterEqual(heard_share(expected, text), 0.8, text)

    def test_a_model_that_cannot_be_had_ends_as_no_recognizer_with_its_reason(self):
        truncated = os.path.join(self.scratch, "truncated")
        shutil.copytree(model_folder(), truncated)
        weights = os.path.join(truncated, "model.safetensors")
        size = os.path.getsize(weights)
        os.remove(weights)
        with open(os.path.realpath(os.path.join(model_folder(), "model.safetensors")), "rb") as f:
            head = f.read(size // 2)
        with open(weights, "wb") as f:
            f.write(head)
        offline = dict(os.environ, HF_HUB_OFFLINE="1",
                       HF_HUB_CACHE=os.path.join(self.scratch, "empty"))
        cases = [
            ("not cached, offline", "openai/whisper-base", "not in the cache"),
            ("a truncated file", truncated, "does not load"),
            ("not a model at all", self.scratch, "has no config.json"),
        ]
        for name, model, reason in cases:
            with self.subTest(name):
                done = subprocess.run([BINARY, "--model", model], input=b'{"mode":"call"}\n',
                                      capture_output=True, timeout=TIMEOUT, env=offline)
                self.assertEqual(done.returncode, 1, done)
                self.assertEqual(done.stdout,
                                 b'{"code":"no_recognizer","type":"error"}\n{"type":"ended"}\n')
                self.assertIn(reason, done.stderr.decode())
                self.assertEqual(len(done.stderr.decode().splitlines()), 1, done.stderr)
        # A file that only the decoding thread reads, once the run may already listen: the run
        # still ends as no_recognizer with the reason, and does not hang.
        broken = os.path.join(self.scratch, "broken-vocabulary")
        shutil.copytree(model_folder(), broken)
        os.remove(os.path.join(broken, "vocab.json"))
        with open(os.path.join(broken, "vocab.json"), "w") as f:
            f.write('{"!": 0, ')
        with self.subTest("a broken vocabulary"):
            status, lines, stderr = run_file(fixture("hello.wav"), args=("--model", broken),
                                             env=offline)
            events = check_lines(self, lines, b"", status)
            self.assertEqual(events[-2:], [{"type": "error", "code": "no_recognizer"},
                                           {"type": "ended"}])
            self.assertIn("does not load", stderr.decode())
            self.assertEqual(len(stderr.decode().splitlines()), 1, stderr)

    def test_speech_longer_than_the_models_window_is_heard_to_its_end(self):
        # Five LibriVox sentences and the long fixture, 0.1 s apart: with the recordings' own
        # quiet edges the detector hears 36 s of unbroken speech, as from a reader who hardly
        # pauses. A window holds 30 s; the dictation lost everything after 11 s.
        recordings = [*READING[:2], (fixture("long.wav"), LONG_FIXTURE), *READING[2:]]
        gap = os.path.join(self.scratch, "gap.wav")
        joined = os.path.join(self.scratch, "joined.wav")
        subprocess.run(["sox", "-n", "-r", "16000", "-c", "1", "-b", "16", gap, "trim", "0",
                        "0.1"], check=True)
        parts = [part for path, _ in recordings for part in (path, gap)][:-1]
        subprocess.run(["sox", *parts, joined], check=True)
        first, last = recordings[0][1], recordings[-1][1]
        for mode in ("dictation", "call"):
            with self.subTest(mode=mode):
                status, lines, stderr = run_file(
                    joined, f'{{"mode":"{mode}","maxUtteranceSeconds":60,"details":true}}\n')
                finals = self.finals(status, lines, stderr, DETAIL_KEYS)
                text = " ".join(f["text"] for f in finals)
                self.assertGreaterEqual(heard_share(first, text), 0.8, text)
                self.assertGreaterEqual(heard_share(last, text), 0.8, text)
                # The words settled before a cut keep their places in the audio.
                heard = [w for f in finals for w in f["words"]]
                self.assertEqual(words(" ".join(w["text"] for w in heard)), words(text))
                starts = [w["start"] for w in heard]
                self.assertEqual(starts, sorted(starts))
                self.assertGreater(starts[-1], 30000)

    def test_silence_a_tone_and_a_melody_give_no_final(self):
        sounds = {
            "silence": ["-n", "synth", "20", "sine", "0", "vol", "0"],
            "a tone": ["-n", "synth", "8", "sine", "440", "vol", "0.3"],
            "a melody": ["-n", "synth", "0.4", "sine", "440", "sine", "494", "sine", "523",
                         "sine", "587", "sine", "659", "sine", "587", "sine", "523", "sine",
                         "494", "vol", "0.3", "repeat", "4"],
        }
        for name, synth in sounds.items():
            with self.subTest(name):
                path = os.path.join(self.scratch, name.replace(" ", "-") + ".wav")
                subprocess.run(["sox", *synth[:1], "-r", "16000", "-c", "1", "-b", "16", path,
                                *synth[1:]], check=True)
                status, lines, stderr = run_file(path)
                self.assertEqual(self.finals(status, lines, stderr), [])

    def test_a_word_cut_from_a_sentence_gives_no_invented_words(self):
        # "even" with 0.1 s of its neighbours, as the session bench cuts its one-word clips:
        # no temperature makes it likely, and the last one sampled "Né even 쇄.".
        path = os.path.join(self.scratch, "even.wav")
        subprocess.run(["sox", SENTENCES[1][0], path, "trim", "0.58", "=1.02", "pad", "1", "1"],
                       check=True)
        status, lines, stderr = run_file(path)
        text = " ".join(f["text"] for f in self.finals(status, lines, stderr))
        self.assertIn("even", words(text), text)
        self.assertTrue(text.isascii(), text)

    def test_sentences_in_pink_noise_at_10_db_are_heard_and_the_noise_alone_is_not(self):
        noise = os.path.join(self.scratch, "pink.wav")
        hearing.pink_for_mixing(noise)
        for name, expected in (("hello", "hello can you hear me"),
                               ("report", "please send me the report by friday")):
            with self.subTest(name):
                noisy = os.path.join(self.scratch, f"{name}-pink10.wav")
                hearing.mixed(fixture(f"{name}.wav"), noise, 10, noisy)
                text = " ".join(f["text"] for f in self.finals(*run_file(noisy)))
                self.assertGreaterEqual(heard_share(expected, text), 0.6, text)
        with self.subTest("the noise alone"):
            self.assertEqual(self.finals(*run_file(noise)), [])

    def test_a_name_given_in_words_is_written_as_given(self):
        status, lines, stderr = run_file(fixture("ngozi.wav"),
                                         '{"mode":"call","words":["Ngozi"]}\n')
        text = " ".join(f["text"] for f in self.finals(status, lines, stderr))
        self.assertIn("Ngozi", text)

    def test_words_given_cost_no_sentence(self):
        # Prompted with the name, whisper-tiny wrote the first sentence again and again at every
        # temperature (no final), and ended the second after its first word ("Anastasia.").
        cases = [("giuseppe is joining the meeting", ["Giuseppe"], "is joining the meeting"),
                 ("giuseppe is joining the meeting", ["Svetlana", "Giuseppe"],
                  "is joining the meeting"),
                 ("anastasia booked the room for friday", ["Anastasia"], "the room for friday")]
        for sentence, given, rest in cases:
            with self.subTest(sentence=sentence, words=given):
                spoken, path = (os.path.join(self.scratch, f) for f in ("flite.wav", "said.wav"))
                subprocess.run(["flite", "-voice", "kal16", "-t", sentence, "-o", spoken],
                               check=True)
                hearing.sox(spoken, "-r", hearing.RATE, "-c", 1, "-b", 16, path, "pad", 1, 1)
                setup = json.dumps({"mode": "call", "words": given}) + "\n"
                text = " ".join(f["text"] for f in self.finals(*run_file(path, setup)))
                self.assertGreaterEqual(heard_share(rest, text), 0.75, text)

    def test_a_language_is_heard_as_asked_and_one_the_model_lacks_gives_english(self):
        said = "bonjour tout le monde"
        spoken = os.path.join(self.scratch, "espeak.wav")
        path = os.path.join(self.scratch, "french.wav")
        subprocess.run(["espeak-ng", "-v", "fr", said, "-w", spoken], check=True)
        subprocess.run(["sox", spoken, "-r", "16000", "-c", "1", "-b", "16", path], check=True)
        for language in ("fr", "auto"):
            with self.subTest(language=language):
                status, lines, stderr = run_file(
                    path, f'{{"mode":"call","language":"{language}"}}\n')
                text = " ".join(f["text"] for f in self.finals(status, lines, stderr))
                self.assertGreaterEqual(heard_share(said, text), 0.75, text)
        # English, as without the key: the same events, and one line on standard error.
        _, english, _ = run_file(path)
        status, lines, stderr = run_file(path, '{"mode":"call","language":"xx"}\n')
        self.assertEqual(status, 0)
        self.assertEqual(lines, english)
        self.assertNotIn("monde", b"".join(english).decode())
        self.assertEqual(stderr.decode().splitlines(),
                         [f'earshot: setup line: "language":"xx" means nothing to {MODEL}, which '
                          'knows no such language; English ("en") is used'])

    def sox(self, name, inputs, effects):
        """OUT/name made by sox of `inputs` with `effects`."""
        path = os.path.join(self.scratch, name)
        subprocess.run(["sox", *inputs, path, *effects], check=True)
        return path

    def call_finals(self, path):
        """The finals of a call on `path` with --output text, and with JSON events."""
        status, lines, stderr = run_file(path, args=("--output", "text"))
        self.assertEqual(status, 0, stderr)
        text = [line.decode().strip() for line in lines]
        status, lines, stderr = run_file(path)
        return text, [f["text"] for f in self.finals(status, lines, stderr)]

    # Without partials the words of a sentence come only once its speech has ended, and its
    # speech was counted as pause: 1.0 s after "five five" the sentence after it was cut off
    # with --output text, and not with JSON events.
    def test_a_pause_ends_a_call_s_utterance_alike_with_and_without_partials(self):
        parts = [self.sox(f"{i}.wav", [source], ["trim", *span])
                 for i, (source, span) in enumerate((FIVE_FIVE, CARDS_SENTENCE))]
        for gap, finals in ((1.0, 1), (3.0, 2)):
            silence = self.sox(f"gap{gap}.wav", ["-n", "-r", "16000", "-c", "1", "-b", "16"],
                               ["trim", "0", str(gap)])
            path = self.sox(f"joined{gap}.wav", [parts[0], silence, parts[1]], ["pad", "1", "1"])
            for output, texts in zip(("--output text", "events"), self.call_finals(path)):
                self.assertEqual(len(texts), finals, f"{gap} s apart, {output}: {texts}")
                self.assertEqual(words(texts[-1])[-1], "hearts", texts)

    # Two prompts that say nearly the same, 0.3 s apart: one stretch, whose whole decoding stops
    # after the first sentence, and the final of --output text lost the second (the word only
    # it says); with partials the call is cut where they stalled and the next final has it.
    def test_a_decoding_that_stops_after_a_sentence_goes_on_to_the_speech_s_end(self):
        prompts = "/usr/share/asterisk/sounds/en_US_f_Allison"
        cases = {("conf-now-recording", "conf-now-unmuted"): "unmuted",
                 ("vm-rec-busy", "vm-rec-temp"): "temporary"}
        gap = self.sox("gap.wav", ["-n", "-r", "16000", "-c", "1", "-b", "16"],
                       ["trim", "0", "0.3"])
        trim = ["silence", "1", "0.01", "-45d", "reverse"] * 2
        for names, second in cases.items():
            parts = []
            for name in names:
                decoded = os.path.join(self.scratch, f"{name}-whole.wav")
                hearing.g722_to_wav(f"{prompts}/{name}.g722", decoded)
                parts += [self.sox(f"{name}.wav", [decoded], trim), gap]
            path = self.sox("+".join(names) + ".wav", parts[:-1], ["pad", "0.5", "1"])
            for output, texts in zip(("--output text", "events"), self.call_finals(path)):
                with self.subTest(names=names, output=output):
                    self.assertIn(second, words(" ".join(texts)), texts)

    # The whole decoding of this sentence, in a window padded to 15 s, writes it and starts it
    # over glued to its end without a space ("Seven of Hearts! Eight of Spades!four of ...").
    def test_a_decoding_that_starts_over_gives_the_sentence_once(self):
        source, span = CARDS_SENTENCE
        path = self.sox("cards.wav", [source], ["trim", *span, "pad", "0.15", "1"])
        for text in self.call_finals(path):
            heard = words(" ".join(text))
            self.assertEqual(heard.count("spades"), 1, text)
            self.assertEqual(heard.count("hearts"), 1, text)

    @LIVE
    def test_a_live_call_shows_partials_and_keeps_each_sentence_whole(self):
        script = [1.5]
        for path, _ in SENTENCES:
            script += [path, 2.5]
        played = sum(p if isinstance(p, float) else 0 for p in script) + 12
        with VirtualMic(script) as mic:
            run = Run(mic.env, '{"mode":"call"}\n', command=[BINARY, "--model", MODEL])
            try:
                run.wait_for("listening", TIMEOUT)
                run.wait_for("final", TIMEOUT + played, nth=len(SENTENCES))
                time.sleep(1.5)
                run.send("stop\n")
                status = run.wait_exit(TIMEOUT)
            finally:
                run.kill()
        events = check_stream(self, run, status)
        finals = [i for i, e in enumerate(events) if e["type"] == "final"]
        self.assertEqual(len(finals), len(SENTENCES), events)
        for partial in (e["text"] for e in events if e["type"] == "partial"):
            runs = [tuple(words(partial)[i:i + 3]) for i in range(len(words(partial)) - 2)]
            self.assertEqual(len(runs), len(set(runs)), f"a partial that starts over: {partial!r}")
        previous = 0
        for index, (_, expected) in zip(finals, SENTENCES):
            between = events[previous:index]
            self.assertIn("partial", [e["type"] for e in between], "a partial before the final")
            text = events[index]["text"]
            said = words(expected)
            heard = words(text.replace("-", " "))
            self.assertGreaterEqual(heard_share(expected, text), 0.6, text)
            self.assertEqual(heard[0], said[0], f"the first word of {text!r}")
            self.assertEqual(heard[-1], said[-1], f"the last word of {text!r}")
            previous = index + 1

    @LIVE
    def test_stop_in_the_middle_of_a_sentence_settles_it(self):
        path, expected = SENTENCES[2]
        with VirtualMic([1.5, path, 5.0]) as mic:
            run = Run(mic.env, '{"mode":"call"}\n', command=[BINARY, "--model", MODEL])
            try:
                run.wait_for("listening", TIMEOUT)
                run.wait_for("partial", TIMEOUT)
                run.send("stop\n")
                status = run.wait_exit(TIMEOUT)
            finally:
                run.kill()
        events = check_stream(self, run, status)
        self.assertEqual([e["type"] for e in events][-2:], ["final", "ended"], events)


if __name__ == "__main__":
    unittest.main()
