"""The host examples in examples/, run as a user runs them, against the real listener on the
virtual microphone; and the README's copies of them, which must match the files."""

import os
import shutil
import subprocess
import sys
import unittest

from harness import BINARY, ROOT, Process, fixture
from speech_fixtures import reference, wav_seconds, words

try:
    from virtual_mic import VirtualMic
except ImportError:
    VirtualMic = None

SENTENCE = fixture("lights.wav")
EXAMPLES = {
    "python": (sys.executable, os.path.join(ROOT, "examples", "host.py")),
    "node": ("node", os.path.join(ROOT, "examples", "host.js")),
}
LEAD_SILENCE = 1.0
# Generous bounds for a loaded machine: these check behaviour, not speed.
OUTPUT_TIMEOUT = 30
EXIT_TIMEOUT = 15


def missing_parts():
    missing = []
    if VirtualMic is None:
        missing.append("tools/virtual_mic.py")
    if not os.access(BINARY, os.X_OK):
        missing.append(os.path.relpath(BINARY, ROOT))
    if not os.path.exists(SENTENCE):
        missing.append(os.path.relpath(SENTENCE, ROOT))
    return missing


class Example(Process):
    """One run of an example program; its output lines are collected as they come."""

    def __init__(self, name, env, extra_args):
        interpreter, script = EXAMPLES[name]
        command = [shutil.which(interpreter) or interpreter, script, "--earshot", BINARY]
        super().__init__(command + extra_args, env)

    def texts(self):
        """The output lines so far as text, without their line ends."""
        return [raw.decode().rstrip("\n") for _, raw in self.lines]

    def wait_for_line(self, prefix, timeout):
        if self.wait_line(lambda raw: raw.startswith(prefix.encode()), timeout) is None:
            raise AssertionError(f"no line starting {prefix!r} within {timeout} s: "
                                 f"{self.texts()}")

    def press_enter(self):
        self.send("\n")

    def finish(self, timeout):
        if self.wait_exit(timeout) is None:
            raise AssertionError(f"still running after {timeout} s: {self.texts()}")
        self.wait_for_line("exit status:", 5)
        return self.status, self.stderr().decode()


@unittest.skipIf(missing_parts(), f"not built yet: {', '.join(missing_parts())}")
class HostExamples(unittest.TestCase):
    """Each example hears the fixture sentence, prints its final text and exit status 0,
    whether it is stopped by Enter after the sentence or by its timer in mid-sentence."""

    def setUp(self):
        if shutil.which("node") is None:
            self.fail("node is not on PATH; scripts/install-deps installs Debian's nodejs")
        self.expected = set(words(reference(SENTENCE)))

    def check_output(self, example, status, stderr):
        lines = example.texts()
        self.assertEqual(status, 0, lines)
        self.assertEqual(lines[-1], "exit status: 0", lines)
        self.assertEqual(stderr, "", lines)
        self.assertIn("listening; press Enter to stop", lines)
        self.assertTrue(any(line.startswith("... ") for line in lines), f"no partial: {lines}")
        finals = [line[len("final: "):] for line in lines if line.startswith("final: ")]
        self.assertTrue(finals, lines)
        for text in finals:
            self.assertTrue(text.strip(), lines)
        heard = set(words(" ".join(finals)))
        self.assertTrue(heard & self.expected, f"{finals} shares no word with {self.expected}")

    def test_stopped_by_enter_after_the_first_final(self):
        for name in EXAMPLES:
            with self.subTest(example=name), VirtualMic([LEAD_SILENCE, SENTENCE]) as mic:
                example = Example(name, mic.env, ["--seconds", "120"])
                self.addCleanup(example.kill)
                example.wait_for_line("final: ", OUTPUT_TIMEOUT)
                example.press_enter()
                self.check_output(example, *example.finish(EXIT_TIMEOUT))

    def test_stopped_by_its_timer_in_mid_sentence(self):
        stop_after = LEAD_SILENCE + 0.7 * wav_seconds(SENTENCE)
        for name in EXAMPLES:
            with self.subTest(example=name), VirtualMic([LEAD_SILENCE, SENTENCE]) as mic:
                example = Example(name, mic.env, ["--seconds", f"{stop_after:.2f}"])
                self.addCleanup(example.kill)
                self.check_output(example, *example.finish(stop_after + EXIT_TIMEOUT))

    def test_python_details_print_each_final_words_confidences(self):
        with VirtualMic([LEAD_SILENCE, SENTENCE]) as mic:
            example = Example("python", mic.env, ["--seconds", "120", "--details"])
            self.addCleanup(example.kill)
            example.wait_for_line("words: ", OUTPUT_TIMEOUT)
            example.press_enter()
            self.check_output(example, *example.finish(EXIT_TIMEOUT))
        lines = example.texts()
        final = next(i for i, line in enumerate(lines) if line.startswith("final: "))
        self.assertTrue(lines[final + 1].startswith("words: "), lines)
        for word in lines[final + 1][len("words: "):].split(", "):
            text, confidence = word.rsplit(" ", 1)
            self.assertTrue(text)
            self.assertTrue(0 <= float(confidence) <= 1, word)

    def test_the_python_host_records_from_the_device_it_names(self):
        with VirtualMic([LEAD_SILENCE, SENTENCE]) as mic:
            # The default source only plays a tone; the sentence comes from the one named.
            subprocess.run(["pactl", "load-module", "module-sine-source", "source_name=tone"],
                           env=mic.env, check=True, capture_output=True)
            subprocess.run(["pactl", "set-default-source", "tone"], env=mic.env, check=True)
            example = Example("python", mic.env, ["--seconds", "120", "--device", "virtual_mic"])
            self.addCleanup(example.kill)
            example.wait_for_line("final: ", OUTPUT_TIMEOUT)
            example.press_enter()
            self.check_output(example, *example.finish(EXIT_TIMEOUT))

    def test_a_listener_without_microphone_ends_with_its_status(self):
        for name in EXAMPLES:
            with self.subTest(example=name), VirtualMic(variant="no-source") as mic:
                example = Example(name, mic.env, [])
                self.addCleanup(example.kill)
                status, stderr = example.finish(EXIT_TIMEOUT)
                self.assertEqual(example.texts(), ["error: no_microphone", "exit status: 1"])
                self.assertEqual(status, 1)
                # earshot's own reason, which the examples pass on.
                self.assertEqual(stderr, "earshot: the sound server has no default source; "
                                         "see earshot --list-devices\n")


class ReadmeCopies(unittest.TestCase):
    """The README shows both examples complete; those copies must be the files themselves."""

    def test_readme_shows_the_examples_as_they_are(self):
        with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as f:
            text = f.read()
        for _, script in EXAMPLES.values():
            with self.subTest(example=os.path.basename(script)):
                with open(script, encoding="utf-8") as f:
                    self.assertIn(f.read(), text)


if __name__ == "__main__":
    unittest.main()
