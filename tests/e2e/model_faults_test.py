"""A damaged machine, end to end: damaged or missing model files (seen by the real binary at the
installed path through a private mount namespace, nothing outside changed), too little memory
or thread stack, and a microphone of many channels. The real binary and recogniser on the
virtual microphone; the recogniser is PocketSphinx, whose installed model these damage."""

import os
import random
import shlex
import shutil
import subprocess
import tempfile
import unittest

from harness import Run, check_stream, earshot, fixture, sanitized
from virtual_mic import VirtualMic

# The command that hears with PocketSphinx, whatever model the other suites hear with.
POCKETSPHINX = shlex.join(earshot("--model", "pocketsphinx"))
MODEL = "/usr/share/pocketsphinx/model/en-us"
CHECKSUMS = "/var/lib/dpkg/info/pocketsphinx-en-us.md5sums"
EXIT_TIMEOUT = 15
# A sanitized build on a loaded machine loads the model several times slower; the bound only has
# to be far above a run that works.
SPEECH_TIMEOUT = 90 if sanitized() else 30


def can_unshare():
    if os.geteuid() != 0 or not shutil.which("unshare"):
        return False
    return subprocess.run(["unshare", "-m", "true"], capture_output=True).returncode == 0


def damage(path, how):
    size = os.path.getsize(path) if os.path.exists(path) else 0
    if how == "missing":
        os.unlink(path)
    elif how == "empty":
        open(path, "wb").close()
    elif how == "truncated":
        os.truncate(path, size // 2)
    elif how == "fifo":  # a FIFO that nobody writes, in place of the file or beside the others
        if os.path.exists(path):
            os.unlink(path)
        os.mkfifo(path)
    elif how == "garbage":
        with open(path, "wb") as f:
            f.write(random.Random(1).randbytes(100000))
    elif how == "corrupted":  # runs of random bytes over the last three quarters, same size
        data = bytearray(open(path, "rb").read())
        rng = random.Random(7)
        for _ in range(20):
            at = rng.randrange(size // 4, size - 64)
            data[at : at + 64] = rng.randbytes(64)
        with open(path, "wb") as f:
            f.write(data)
    else:
        raise ValueError(how)


def run_in_namespace(env, setup, model_dir, hide_checksums=False, limits=""):
    """Starts the binary in a private mount namespace where `model_dir` is mounted over the
    installed model (and, optionally, the package's checksums are hidden)."""
    mounts = f"mount --bind {model_dir} {MODEL}"
    if hide_checksums:
        mounts += f" && mount --bind /dev/null {CHECKSUMS}"
    script = f"{mounts} && {limits} exec {POCKETSPHINX}"
    return Run(env, setup, command=["unshare", "-m", "sh", "-c", script])


# What a run on a model copy gives.
REFUSED = "no_recognizer"
LISTENS = "listening"
# Either no recogniser, or the dynamic loader's own message when the libraries do not fit.
LOADER = "loader"


def limited(limits):
    """The binary started after the shell's `ulimit` commands."""
    return ["sh", "-c", f"{limits} && exec {POCKETSPHINX}"]


@unittest.skipUnless(can_unshare(), "needs root and mount namespaces")
class DamagedModelTest(unittest.TestCase):
    # File under the model directory (None: an intact copy), damage, and what a run gives with
    # the package's checksums and without them (None: not tried). Without them, only what shows
    # in the files' structure or in the engine's own sums of its parameter files is refused: a
    # dictionary cut at a line is still a dictionary, corrupted weights or n-grams are still
    # well-formed, and the engine does without noise words.
    CASES = [
        (None, None, LISTENS, LISTENS),
        ("en-us/mdef", "truncated", REFUSED, REFUSED),
        ("en-us/mdef", "corrupted", REFUSED, REFUSED),
        ("en-us/mdef", "empty", REFUSED, REFUSED),
        ("en-us/mdef", "missing", REFUSED, REFUSED),
        ("en-us/means", "corrupted", REFUSED, REFUSED),
        ("en-us/variances", "truncated", REFUSED, REFUSED),
        ("en-us/transition_matrices", "empty", REFUSED, REFUSED),
        ("en-us/sendump", "corrupted", REFUSED, None),
        ("en-us/feat.params", "garbage", REFUSED, REFUSED),
        ("en-us/noisedict", "empty", REFUSED, LISTENS),
        ("en-us/noisedict", "missing", LISTENS, LISTENS),
        ("en-us.lm.bin", "corrupted", REFUSED, None),
        ("en-us.lm.bin", "truncated", REFUSED, REFUSED),
        ("en-us.lm.bin", "missing", REFUSED, REFUSED),
        ("cmudict-en-us.dict", "empty", REFUSED, REFUSED),
        ("cmudict-en-us.dict", "garbage", REFUSED, REFUSED),
        ("cmudict-en-us.dict", "truncated", REFUSED, None),
        # A FIFO is refused at once, not waited on: where a file must be, where one may be, and
        # where the engine only looks whether there is one.
        ("en-us/mdef", "fifo", REFUSED, REFUSED),
        ("en-us/noisedict", "fifo", REFUSED, REFUSED),
        ("en-us/feature_transform", "fifo", REFUSED, REFUSED),
        ("en-us.lm.bin", "fifo", REFUSED, REFUSED),
        ("cmudict-en-us.dict", "fifo", REFUSED, REFUSED),
    ]

    @classmethod
    def setUpClass(cls):
        cls.mic = VirtualMic()
        cls.copy = tempfile.mkdtemp(prefix="earshot-model-")

    @classmethod
    def tearDownClass(cls):
        cls.mic.stop()
        shutil.rmtree(cls.copy, ignore_errors=True)

    def fresh_copy(self):
        shutil.rmtree(self.copy, ignore_errors=True)
        shutil.copytree(MODEL, self.copy)
        return self.copy

    def expect(self, run, outcome):
        if outcome == LISTENS:
            run.wait_for("listening", EXIT_TIMEOUT)
            run.close_input()
        status = run.wait_exit(EXIT_TIMEOUT)
        events = check_stream(self, run, status)
        if outcome == REFUSED:
            self.assertEqual(events, [{"type": "error", "code": REFUSED}, {"type": "ended"}])

    def test_each_model_copy(self):
        for name, how, with_checksums, without_checksums in self.CASES:
            for hide, outcome in ((False, with_checksums), (True, without_checksums)):
                if outcome is None:
                    continue
                for mode in ("call", "dictation"):
                    with self.subTest(file=name, damage=how, checksums=not hide, mode=mode):
                        copy = self.fresh_copy()
                        if name:
                            damage(os.path.join(copy, name), how)
                        run = run_in_namespace(self.mic.env, f'{{"mode":"{mode}"}}\n', copy,
                                               hide_checksums=hide)
                        try:
                            self.expect(run, outcome)
                        finally:
                            run.kill()


class HardMachineTest(unittest.TestCase):
    # Speech heard where the machine is unusual: the shell's limits (None: none), the virtual
    # microphone's channels, and what must be heard of "hello, can you hear me".
    CASES = [
        ("ulimit -s 64", 2, "hear"),  # thread stacks from a small stack limit
        # A main thread too small to load the model on. Not 16 KB: there the dynamic loader
        # itself overflows, now and then, mapping our libraries before main.
        ("ulimit -s 32", 2, "hear"),
        (None, 8, "you hear me"),  # a microphone of many channels, mixed down by the server
    ]

    def test_speech_is_heard(self):
        for limits, channels, heard in self.CASES:
            with self.subTest(limits=limits, channels=channels):
                with VirtualMic(script=[1.0, fixture("hello.wav")], channels=channels) as mic:
                    command = limited(limits) if limits else None
                    run = Run(mic.env, '{"mode":"dictation"}\n', command=command)
                    try:
                        final, _ = run.wait_for("final", SPEECH_TIMEOUT)
                        self.assertIn(heard, final["text"].lower())
                        status = run.wait_exit(EXIT_TIMEOUT)
                        check_stream(self, run, status)
                    finally:
                        run.kill()

    # A sanitizer's runtime needs descriptors of its own: without them UndefinedBehaviorSanitizer
    # cannot read the memory map and takes std::thread's own state for an invalid object.
    @unittest.skipIf(sanitized(), "descriptor limits and sanitizers do not mix")
    def test_too_few_descriptors_are_named(self):
        # Below 11 or 12 open files the engine cannot load its model and says nothing of why:
        # standard error names the limit. A soft limit alone is raised as far as needed.
        too_low = ("earshot: the speech model cannot be loaded: the limit of {} open files "
                   "(ulimit -n) is too low: earshot needs about 16\n")
        for limits, files in (("ulimit -n 5", 5), ("ulimit -n 8", 8), ("ulimit -S -n 8", None)):
            with VirtualMic(script=[1.0, fixture("hello.wav")]) as mic:
                with self.subTest(limits=limits):
                    run = Run(mic.env, '{"mode":"dictation"}\n', command=limited(limits))
                    try:
                        if files is None:
                            final, _ = run.wait_for("final", SPEECH_TIMEOUT)
                            self.assertIn("hear", final["text"].lower())
                            check_stream(self, run, run.wait_exit(EXIT_TIMEOUT))
                            continue
                        self.assertEqual(run.wait_exit(EXIT_TIMEOUT), 1)
                        self.assertEqual(run.events()[0], {"type": "error",
                                                           "code": "no_recognizer"})
                        self.assertEqual(run.stderr().decode(), too_low.format(files))
                    finally:
                        run.kill()

    # A sanitizer's runtime reserves more address space than any limit here allows.
    @unittest.skipIf(sanitized(), "address space limits and sanitizers do not mix")
    def test_too_little_memory_is_an_error_event(self):
        # From too little address space to load the model up to enough to listen: never a
        # crash or an exit without events. The limit in KB, and the first event (None: any).
        # Where the sound server's client cannot be had (its shared memory takes 64 MB of
        # address space), standard error says so. Where the libraries themselves do not fit
        # (OpenBLAS, the system's LAPACK here, maps 30 MB, oneDNN of the Whisper engine 100 MB),
        # the dynamic loader says so and exits with 127 before earshot runs.
        no_recognizer = {"type": "error", "code": "no_recognizer"}
        with VirtualMic() as mic:
            for kilobytes, first in ((40000, LOADER), (60000, LOADER), (100000, LOADER),
                                     (150000, no_recognizer), (250000, None), (400000, None),
                                     (500000, None), (650000, None), (800000, None),
                                     (1000000, {"type": "listening"})):
                with self.subTest(kilobytes=kilobytes):
                    command = limited(f"ulimit -v {kilobytes}")
                    run = Run(mic.env, '{"mode":"call"}\n', command=command)
                    try:
                        run.close_input()
                        status = run.wait_exit(EXIT_TIMEOUT)
                        events = [e["type"] for e in run.events()]
                        if first is LOADER and status == 127:
                            self.assertEqual(events, [])
                            self.assertRegex(run.stderr().decode(),
                                             r"^\S+: error while loading shared "
                                             r"libraries: .*\n$")
                            continue
                        if first is LOADER:
                            first = no_recognizer
                        self.assertIn(status, (0, 1), events)
                        self.assertEqual(events[-1], "ended")
                        if status == 1:
                            self.assertEqual(events[0], "error")
                        if first is not None:
                            self.assertEqual(run.events()[0], first)
                        if run.events()[0] == {"type": "error", "code": "no_microphone"}:
                            self.assertRegex(run.stderr().decode(),
                                             r"^earshot: the sound server could not be reached "
                                             r"\(.*; address space limited to \d+ MB\), .*\n$")
                    finally:
                        run.kill()


if __name__ == "__main__":
    unittest.main()
