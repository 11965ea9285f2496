"""The setup keys for host applications, end to end: microphone events (a source unloaded and
loaded again, a restarted server, digital silence), word details (with dictionary words in
"words" too), the longest utterance after long silence, the no-speech limit in both modes, and
today's setup lines giving today's output beside them. The real binary and recogniser on the
virtual microphone, and its fast file decoding (--audio FILE --fast) where the same audio must
give the same bytes."""

import json
import os
import subprocess
import tempfile
import threading
import time
import wave
import unittest

from harness import (DETAIL_KEYS, MICROPHONE_EVENTS, Run, check_lines, check_stream, earshot,
                     fixture, wait_until)
from speech_fixtures import reference, share_in_order, words
from virtual_mic import SOURCE_NAME, VirtualMic

SENTENCES = [fixture("weather.wav"), fixture("meeting.wav")]

# Generous bounds for a loaded machine: these check behaviour, not speed.
SPEECH_TIMEOUT = 30
EXIT_TIMEOUT = 10
STOP_FALLBACK = 4.0
SILENT_SECONDS = 10
# Sentences said without a pause between them (22.9 s).
UNBROKEN = ("long", "report", "house", "screen", "call-back", "lights")
# Quiet before a sentence: longer than an utterance's longest (30 s).
LONG_SILENCE = 40.0
# How far a word's time may lie outside the audio it was heard in: the capture's and the
# decoder's latency, and the time between start-up and "listening".
WORD_SLACK = 0.6


def states(run):
    return [e["state"] for e in run.events() if e["type"] == "microphone"]


def pactl(mic, *args):
    return subprocess.run(["pactl", *args], env=mic.env, check=True, capture_output=True,
                          text=True).stdout


def wav_seconds(path):
    with wave.open(path, "rb") as w:
        return w.getnframes() / w.getframerate()


def check_words(test, final, begin, end):
    """The final's words are timed (on the scale of "at") inside [begin, end] ms, in order, with
    probabilities; its alternatives differ from its text."""
    words = final["words"]
    test.assertTrue(words, final)
    previous = 0
    for word in words:
        test.assertEqual(set(word), {"text", "start", "end", "confidence"}, word)
        test.assertIsInstance(word["start"], int, word)
        test.assertIsInstance(word["end"], int, word)
        test.assertLessEqual(word["start"], word["end"], word)
        test.assertGreaterEqual(word["start"], previous, final)
        test.assertLessEqual(word["end"], final["at"], final)
        test.assertGreaterEqual(word["start"], begin, final)
        test.assertLessEqual(word["end"], end, final)
        test.assertTrue(0.0 <= word["confidence"] <= 1.0, word)
        previous = word["start"]
    heard = " ".join(w["text"] for w in words).lower()
    test.assertEqual(heard, " ".join(w.strip(".,?!").lower() for w in final["text"].split()))
    test.assertLessEqual(len(final["alternatives"]), 3, final)
    for alternative in final["alternatives"]:
        test.assertEqual(set(alternative), {"text"})
        test.assertNotEqual(alternative["text"], final["text"])


def check_one_sentence(test, events, sentence):
    """The events hold one final, with the sentence's first and last words."""
    finals = [e["text"] for e in events if e["type"] == "final"]
    test.assertEqual(len(finals), 1, finals)
    said = words(reference(sentence))
    heard = words(finals[0])
    test.assertEqual((heard[0], heard[-1]), (said[0], said[-1]), finals)
    test.assertGreaterEqual(share_in_order(finals[0], reference(sentence)), 0.8, finals)


class HostEventsEndToEnd(unittest.TestCase):
    def setUp(self):
        self.runs = []

    def tearDown(self):
        for run in self.runs:
            run.kill()

    def start(self, mic, setup):
        run = Run(mic.env, json.dumps(setup) + "\n")
        self.runs.append(run)
        return run

    def stop(self, run, added=None):
        run.send("stop\n")
        status = run.wait_exit(STOP_FALLBACK + EXIT_TIMEOUT)
        return check_stream(self, run, status, added)

    def wait_state(self, run, state, timeout, count=1):
        """Waits until the microphone was reported `state` `count` times, the run going on."""
        def reached():
            return states(run).count(state) >= count
        if not wait_until(lambda: reached() or run.poll() is not None, timeout) or not reached():
            self.fail(f"no microphone {state} #{count} within {timeout} s: {run.events()}")

    # --- microphone events ---------------------------------------------------------------

    def test_a_source_unloaded_and_loaded_again_is_lost_then_restored(self):
        with VirtualMic([1.0]) as mic:
            run = self.start(mic, {"mode": "call", "events": ["microphone"]})
            plain = self.start(mic, {"mode": "call"})
            run.wait_for("listening", SPEECH_TIMEOUT)
            plain.wait_for("listening", SPEECH_TIMEOUT)
            pactl(mic, "unload-module", "module-pipe-source")
            self.wait_state(run, "lost", EXIT_TIMEOUT)
            time.sleep(1.0)
            self.assertEqual(states(run), ["lost"])
            pactl(mic, "load-module", "module-pipe-source", f"source_name={SOURCE_NAME}",
                  f"file={mic.fifo}", "format=s16le", f"rate={mic.rate}",
                  f"channels={mic.channels}")
            pactl(mic, "set-default-source", SOURCE_NAME)
            self.wait_state(run, "restored", EXIT_TIMEOUT)
            # Capture goes on: the next sentence is heard (live, a word may be misheard, as on
            # any microphone).
            mic.play([SENTENCES[0], 3.0])
            final, _ = run.wait_for("final", SPEECH_TIMEOUT)
            self.assertGreaterEqual(share_in_order(final["text"], reference(SENTENCES[0])), 0.6,
                                    final)
            events = self.stop(run, MICROPHONE_EVENTS)
            self.assertEqual(states(run), ["lost", "restored"])
            self.assertLess(events.index({"type": "microphone", "state": "lost"}),
                            events.index({"type": "microphone", "state": "restored"}))
            plain_events = self.stop(plain)
            self.assertNotIn("microphone", [e["type"] for e in plain_events])

    def test_a_restarted_server_is_lost_then_restored(self):
        with VirtualMic([1.0]) as mic:
            run = self.start(mic, {"mode": "call", "events": ["microphone"]})
            run.wait_for("listening", SPEECH_TIMEOUT)
            mic.restart_server(downtime=0.5)
            self.wait_state(run, "restored", EXIT_TIMEOUT + 5)
            self.stop(run, MICROPHONE_EVENTS)
            self.assertEqual(states(run), ["lost", "restored"])

    def test_digital_silence_is_reported_once_per_stretch(self):
        # The virtual microphone delivers exact zeros between its items.
        with VirtualMic() as mic:
            run = self.start(mic, {"mode": "call", "events": ["microphone"]})
            plain = self.start(mic, {"mode": "call"})
            _, listening = run.wait_for("listening", SPEECH_TIMEOUT)
            plain.wait_for("listening", SPEECH_TIMEOUT)
            self.wait_state(run, "silent", SILENT_SECONDS + 5)
            silent_at = run.of("microphone")[0][0]
            self.assertGreaterEqual(silent_at - listening, SILENT_SECONDS - 0.5)
            # Speech ends the stretch without an event; the zeros after it begin the next one.
            mic.play([SENTENCES[0]])
            run.wait_for("final", SPEECH_TIMEOUT)
            self.assertEqual(states(run), ["silent"])
            self.wait_state(run, "silent", SILENT_SECONDS + 8, count=2)
            events = self.stop(run, MICROPHONE_EVENTS)
            self.assertEqual(states(run), ["silent", "silent"])
            silents = [i for i, e in enumerate(events) if e["type"] == "microphone"]
            finals = [i for i, e in enumerate(events) if e["type"] == "final"]
            self.assertLess(silents[0], finals[0])
            self.assertLess(finals[0], silents[1])
            plain_events = self.stop(plain)
            self.assertNotIn("microphone", [e["type"] for e in plain_events])

    # --- word details --------------------------------------------------------------------

    def test_word_details_are_timed_inside_their_sentences(self):
        with VirtualMic([1.0, SENTENCES[0], 3.0, SENTENCES[1], 3.0]) as mic:
            run = self.start(mic, {"mode": "call", "details": True})
            _, listening = run.wait_for("listening", SPEECH_TIMEOUT)
            run.wait_for("final", 2 * SPEECH_TIMEOUT, nth=2)
            events = self.stop(run, DETAIL_KEYS)
            timeline = {entry["item"]: entry for entry in mic.timeline()}
        finals = [e for e in events if e["type"] == "final"]
        for final, sentence in zip(finals, SENTENCES):
            # Start-up came before "listening" and after the process started.
            item = timeline[sentence]
            begin = (item["start_monotonic"] - listening - WORD_SLACK) * 1000
            end = (item["end_monotonic"] - run.started + WORD_SLACK) * 1000
            check_words(self, final, begin, end)

    # --- the longest utterance ------------------------------------------------------------

    def test_a_sentence_after_long_silence_is_one_final(self):
        # The longest an utterance runs counts its speech, not the 40 s of quiet before it.
        with VirtualMic([LONG_SILENCE, SENTENCES[1], 3.0]) as mic:
            run = self.start(mic, {"mode": "call"})
            run.wait_for("listening", SPEECH_TIMEOUT)
            run.wait_for("final", LONG_SILENCE + SPEECH_TIMEOUT)
            time.sleep(2.0)  # time for a second final, were the sentence cut
            events = self.stop(run)
        check_one_sentence(self, events, SENTENCES[1])

    # --- the no-speech limit ---------------------------------------------------------------

    def test_dictation_with_nothing_heard_ends_at_the_limit(self):
        with VirtualMic() as mic:
            run = self.start(mic, {"noSpeechSeconds": 2})
            _, listening = run.wait_for("listening", SPEECH_TIMEOUT)
            status = run.wait_exit(2 + EXIT_TIMEOUT)
            _, ended = run.wait_for("ended", 0)
        events = check_stream(self, run, status)
        self.assertEqual([e["type"] for e in events], ["listening", "ended"])
        self.assertGreaterEqual(ended - listening, 2.0 - 0.05)
        self.assertLess(ended - listening, 2.0 + 2.0)

    def test_call_ends_at_the_limit_after_its_last_final(self):
        with VirtualMic([1.0, SENTENCES[0]]) as mic:
            run = self.start(mic, {"mode": "call", "noSpeechSeconds": 3})
            run.wait_for("listening", SPEECH_TIMEOUT)
            # The sentence comes within the limit, so the run goes on to settle it.
            _, final = run.wait_for("final", SPEECH_TIMEOUT)
            status = run.wait_exit(3 + EXIT_TIMEOUT)
            _, ended = run.wait_for("ended", 0)
        events = check_stream(self, run, status)
        self.assertEqual([e["type"] for e in events][-2:], ["final", "ended"])
        self.assertEqual([e["type"] for e in events].count("final"), 1)
        self.assertGreaterEqual(ended - final, 3.0 - 0.05)
        self.assertLess(ended - final, 3.0 + 2.0)


def run_binary(args, setup):
    """Runs earshot with `args` to its end with standard input kept open (its end would stop
    the run); (status, raw output, standard error)."""
    proc = subprocess.Popen(earshot(*args), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)
    killer = threading.Timer(60, proc.kill)
    killer.start()
    try:
        proc.stdin.write((setup + "\n").encode())
        proc.stdin.flush()
        out = proc.stdout.read()
        status = proc.wait()
        err = proc.stderr.read()
    finally:
        killer.cancel()
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        for pipe in (proc.stdin, proc.stdout, proc.stderr):
            pipe.close()
    return status, out, err


class HostKeysOnAFile(unittest.TestCase):
    """The same file decoded fast gives the same bytes on every run: what a setup key must not
    change, and what it adds, can be compared exactly."""

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.TemporaryDirectory()
        cls.call = os.path.join(cls.dir.name, "call.wav")
        cls.gap = gap = os.path.join(cls.dir.name, "gap.wav")
        subprocess.run(["sox", "-n", "-r", "16000", "-c", "1", "-b", "16", gap, "trim", "0", "2"],
                       check=True)
        subprocess.run(["sox", SENTENCES[0], gap, SENTENCES[1], gap, cls.call], check=True)
        # Where each sentence lies in the file, in ms.
        first = wav_seconds(SENTENCES[0])
        second = first + 2
        cls.sentences = [(0, first * 1000),
                         (second * 1000, (second + wav_seconds(SENTENCES[1])) * 1000)]

    @classmethod
    def tearDownClass(cls):
        cls.dir.cleanup()

    def run_file(self, setup, added=None):
        status, out, err = run_binary(["--audio", self.call, "--fast"], setup)
        events = check_lines(self, out.splitlines(keepends=True), err, status, added)
        return out, events

    def test_todays_setup_lines_give_todays_bytes_beside_the_new_keys(self):
        for mode in ("call", "dictation"):
            with self.subTest(mode):
                today, events = self.run_file(json.dumps({"mode": mode}))
                self.assertIn("final", [e["type"] for e in events])
                for neutral in ({"details": False, "events": []},
                                # Asked for, but nothing to say: no loss, no ten silent seconds,
                                # and speech well within the limit.
                                {"events": ["microphone"], "noSpeechSeconds": 600}):
                    setup = json.dumps(dict(neutral, mode=mode))
                    self.assertEqual(self.run_file(setup)[0], today, setup)

    def test_a_setup_line_that_means_nothing_says_so_on_standard_error_alone(self):
        today = {mode: self.run_file(json.dumps({"mode": mode}))[0]
                 for mode in ("call", "dictation")}
        today["pocketsphinx"] = self.run_file('{"mode":"call","model":"pocketsphinx"}')[0]
        # A sound file is heard in call mode where the line names no mode that means something.
        # (setup line, the line whose output it gives, what standard error says of it)
        for setup, mode, said in (
                ('{"mode":"Dictation"}', "call",
                 ['"mode":"Dictation" means nothing; call is used']),
                ('{"Mode":"dictation"}', "call", ['the key "Mode" is not read']),
                ("not json", "call", ["not a JSON object"]),
                # Pretty-printed: its first line is not an object, the others are commands.
                ('{\n  "mode": "dictation"\n}', "call", ["not a JSON object"]),
                # An unknown key, or one whose value the parser cannot read: the line is used.
                ('{"mode":"dictation","colour":{"a":[1]}}', "dictation",
                 ['the key "colour" is not one earshot reads, ignored']),
                ('{"mode":"dictation","words":["\\ud800"],"noSpeechSeconds":1e400}', "dictation",
                 ['the key "words" is not read: it holds a lone surrogate',
                  'the key "noSpeechSeconds" is not read: the number 1e400 is out of range']),
                ('{"mode":"call","events":["later"],"details":"yes","noSpeechSeconds":"3"}',
                 "call", ['"later" is not an event name', '"details":"yes" means nothing',
                          '"noSpeechSeconds":"3" means nothing']),
                # Not a language code; a code that PocketSphinx, of English alone, does not hear.
                ('{"mode":"call","language":"French"}', "call",
                 ['"language":"French" means nothing; English ("en") is used']),
                ('{"mode":"call","language":"fr","model":"pocketsphinx"}', "pocketsphinx",
                 ['"language":"fr" means nothing to pocketsphinx, which hears English alone'])):
            with self.subTest(setup):
                status, out, err = run_binary(["--audio", self.call, "--fast"], setup)
                self.assertEqual((status, out), (0, today[mode]))
                lines = err.decode().splitlines()
                self.assertEqual(len(lines), len(said), lines)
                for line, part in zip(lines, said):
                    self.assertTrue(line.startswith("earshot: setup line: "), line)
                    self.assertIn(part, line)

    def test_details_add_words_inside_their_sentences_and_change_nothing_else(self):
        _, plain = self.run_file('{"mode":"call"}')
        _, detailed = self.run_file('{"mode":"call","details":true}', DETAIL_KEYS)
        strip = [{k: v for k, v in e.items() if k not in ("words", "alternatives")}
                 for e in detailed]
        self.assertEqual(strip, plain, "the text and time of every event are unchanged")
        finals = [e for e in detailed if e["type"] == "final"]
        self.assertEqual(len(finals), 2, detailed)
        for final, (begin, end) in zip(finals, self.sentences):
            # On the file's own clock: inside the sentence, give or take a frame's rounding.
            check_words(self, final, begin - 100, end + 100)

    def test_a_sentence_after_long_silence_is_one_final(self):
        # The longest an utterance runs counts its speech, not the 40 s of quiet before it.
        path = os.path.join(self.dir.name, "after-silence.wav")
        subprocess.run(["sox", "-n", "-r", "16000", "-c", "1", "-b", "16", path + ".quiet.wav",
                        "trim", "0", str(LONG_SILENCE)], check=True)
        subprocess.run(["sox", path + ".quiet.wav", SENTENCES[1], self.gap, path], check=True)
        status, out, err = run_binary(["--audio", path, "--fast"], '{"mode":"call"}')
        check_one_sentence(self, check_lines(self, out.splitlines(keepends=True), err, status),
                           SENTENCES[1])

    def test_a_cut_in_unbroken_speech_loses_no_word(self):
        # At its longest an utterance is cut after a word, and the next word begins the next
        # utterance whole: the words are those of the same file heard uncut ("the meeting" came
        # out as "the" + "the thing" at 7 s, "the whole team" as "the whole" + "old team" at 6;
        # whisper-tiny wrote "the whole team" as "the" + "All team", "I" twice, and lost "are
        # free").
        path = os.path.join(self.dir.name, "unbroken.wav")
        subprocess.run(["sox", *(fixture(f"{name}.wav") for name in UNBROKEN), path], check=True)

        def heard(longest):
            setup = json.dumps({"mode": "call", "maxUtteranceSeconds": longest})
            status, out, err = run_binary(["--audio", path, "--fast"], setup)
            events = check_lines(self, out.splitlines(keepends=True), err, status)
            return [e["text"] for e in events if e["type"] == "final"]

        uncut = heard(300)
        self.assertEqual(len(uncut), 1, uncut)
        for longest in (6, 7):
            with self.subTest(longest=longest):
                cut = heard(longest)
                self.assertGreater(len(cut), 1, cut)
                self.assertEqual(words(" ".join(cut)), words(uncut[0]), cut)

    def test_details_name_the_words_heard_when_words_are_dictionary_words(self):
        # Dictionary words given in "words" are heard through likelier copies of them; the
        # details name the words themselves, as the text does ("remind#" came out in milk.wav).
        for name, words in (("milk.wav", ["remind me"]), ("meeting.wav", ["the meeting", "can"]),
                            ("hello.wav", ["can", "hear"])):
            with self.subTest(name):
                setup = {"mode": "call", "details": True, "words": words}
                status, out, err = run_binary(["--audio", fixture(name), "--fast"],
                                              json.dumps(setup))
                events = check_lines(self, out.splitlines(keepends=True), err, status,
                                     DETAIL_KEYS)
                finals = [e for e in events if e["type"] == "final"]
                self.assertEqual(len(finals), 1, events)
                check_words(self, finals[0], 0, wav_seconds(fixture(name)) * 1000 + 100)


if __name__ == "__main__":
    unittest.main()
