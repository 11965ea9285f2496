"""The platform pieces for host applications, run by the listener in tests/host_probe.cc: a file
heard in real time and fast, a microphone chosen by name, the list of sources, and ALSA without
a sound server (a private ALSA configuration whose default device reads a paced FIFO)."""

import json
import os
import subprocess
import tempfile
import threading
import time
import unittest

from harness import fixture
from virtual_mic import VirtualMic

PROBE = os.environ.get("EARSHOT_HOST_PROBE", "")
CALL = [fixture("hello.wav"), fixture("meeting.wav"), fixture("calendar.wav")]
TIMEOUT = 60


def words(text):
    return [w.strip(".,?!").lower() for w in text.split()]


def probe(args, setup='{"mode":"call"}', env=None):
    """Runs the probe to its end with standard input kept open; (status, events, stderr, wall)."""
    started = time.monotonic()
    proc = subprocess.Popen([PROBE, *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, env=env)
    proc.stdin.write((setup + "\n").encode())
    proc.stdin.flush()
    killer = threading.Timer(TIMEOUT, proc.kill)
    killer.start()
    try:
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
    return status, [json.loads(line) for line in out.splitlines()], err, out, time.monotonic() - started


def finals(events):
    return [e["text"] for e in events if e["type"] == "final"]


@unittest.skipUnless(PROBE, "EARSHOT_HOST_PROBE is not set")
class HostControls(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.TemporaryDirectory()
        d = cls.dir.name
        cls.call = os.path.join(d, "call.wav")
        gap = os.path.join(d, "gap.wav")
        subprocess.run(["sox", "-n", "-r", "16000", "-c", "1", "-b", "16", gap, "trim", "0", "2"],
                       check=True)
        subprocess.run(["sox", CALL[0], gap, CALL[1], gap, CALL[2], gap, cls.call], check=True)
        cls.formats = {}
        for name, options in (("8k-mono.wav", ["-r", "8000", "-c", "1"]),
                              ("44k-stereo.flac", ["-r", "44100", "-c", "2"]),
                              ("22k-mono.ogg", ["-r", "22050", "-c", "1"])):
            path = os.path.join(d, name)
            subprocess.run(["sox", cls.call, *options, path], check=True)
            cls.formats[name] = path

    @classmethod
    def tearDownClass(cls):
        cls.dir.cleanup()

    def assert_heard_call(self, events):
        heard = finals(events)
        self.assertEqual(len(heard), 3, events)
        self.assertEqual(words(heard[1]), words("The meeting has been moved to next week."))
        self.assertEqual(words(heard[2]), words("Let me check my calendar."))

    def test_fast_file_is_the_same_on_every_run_and_faster_than_real_time(self):
        runs = [probe(["--audio", self.call, "--fast"]) for _ in range(3)]
        for status, events, err, _, wall in runs:
            self.assertEqual(status, 0)
            self.assertEqual(err, b"")
            self.assertEqual(events[0]["type"], "listening")
            self.assertEqual(events[-1]["type"], "ended")
            self.assert_heard_call(events)
            self.assertLess(wall, 11.9 / 2, "well faster than the audio's 11.9 s")
            ats = [e["at"] for e in events if e["type"] == "final"]
            self.assertEqual(ats, sorted(ats))
            self.assertLessEqual(ats[-1], 11900 + 4000)
        self.assertEqual(runs[0][3], runs[1][3], "byte-identical output")
        self.assertEqual(runs[0][3], runs[2][3], "byte-identical output")

    def test_file_in_real_time_takes_its_length_and_gives_the_same_texts(self):
        status, events, err, _, wall = probe(["--audio", self.call])
        self.assertEqual((status, err), (0, b""))
        self.assert_heard_call(events)
        self.assertGreater(wall, 11.5)
        _, fast, _, _, _ = probe(["--audio", self.call, "--fast"])
        self.assertEqual([words(t) for t in finals(events)[1:]],
                         [words(t) for t in finals(fast)[1:]])

    def test_formats(self):
        for name, path in self.formats.items():
            with self.subTest(name):
                status, events, err, _, _ = probe(["--audio", path, "--fast"])
                self.assertEqual((status, err), (0, b""))
                self.assertEqual(words(finals(events)[-1]), words("Let me check my calendar."))

    def test_a_file_that_cannot_be_read(self):
        for path in (os.path.join(self.dir.name, "missing.wav"), __file__):
            with self.subTest(path):
                status, events, err, _, _ = probe(["--audio", path, "--fast"], setup="{}")
                self.assertEqual(status, 1)
                self.assertEqual(events, [{"type": "error", "code": "no_microphone"},
                                          {"type": "ended"}])
                lines = err.decode().splitlines()
                self.assertEqual(len(lines), 1, err)
                self.assertTrue(lines[0].startswith(f"earshot: cannot read {path}: "), err)

    def test_device_by_name_and_the_list_of_sources(self):
        with VirtualMic([1.0, fixture("weather.wav"), 3.0]) as mic:
            pactl = ["pactl"]
            subprocess.run(pactl + ["load-module", "module-sine-source", "source_name=tone"],
                           env=mic.env, check=True, capture_output=True)
            subprocess.run(pactl + ["load-module", "module-null-sink", "sink_name=speakers"],
                           env=mic.env, check=True, capture_output=True)
            subprocess.run(pactl + ["set-default-source", "tone"], env=mic.env, check=True)

            listed = subprocess.run([PROBE, "--list-devices"], env=mic.env, capture_output=True,
                                    text=True, check=True).stdout.splitlines()
            sources = {f[0]: (f[2], f[3]) for f in (line.split("\t") for line in listed)}
            self.assertEqual(sources["tone"], ("1", "0"))
            self.assertEqual(sources["virtual_mic"], ("0", "0"))
            self.assertEqual(sources["speakers.monitor"], ("0", "1"))
            environment = dict(mic.env, PULSE_SOURCE="virtual_mic")
            listed = subprocess.run([PROBE, "--list-devices"], env=environment,
                                    capture_output=True, text=True, check=True).stdout
            self.assertIn("virtual_mic\t", [l[: len("virtual_mic\t")] for l in listed.splitlines()
                                            if l.endswith("\t1\t0")])

            status, events, err, _, _ = probe(["--device", "virtual_mic"], setup="{}",
                                              env=mic.env)
            self.assertEqual((status, err), (0, b""))
            self.assertEqual(words(finals(events)[0]), words("The weather is nice today."))

            status, events, _, _, _ = probe(["--device", "no_such_source"], setup="{}",
                                            env=mic.env)
            self.assertEqual(status, 1)
            self.assertEqual(events, [{"type": "error", "code": "no_microphone"},
                                      {"type": "ended"}])

    def test_alsa_without_a_sound_server(self):
        d = self.dir.name
        fifo = os.path.join(d, "alsa.fifo")
        os.mkfifo(fifo)
        config = os.path.join(d, "asound.conf")
        with open(config, "w") as f:
            f.write(f'pcm.!default {{ type file slave.pcm "silence" file "/dev/null" '
                    f'infile "{fifo}" format "raw" }}\npcm.silence {{ type null }}\n')
        raw = subprocess.run(["sox", fixture("weather.wav"), "-t", "raw", "-r", "16000", "-c",
                              "1", "-e", "signed", "-b", "16", "-"], capture_output=True,
                             check=True).stdout
        stop = threading.Event()

        # 20 ms at a time, as the device reads it, at real-time pace: ALSA's file plugin reads
        # what the FIFO holds and the null device does not pace itself.
        def feed():
            audio = bytes(32000) + raw + bytes(32000 * 4)
            step = 640
            fd = os.open(fifo, os.O_WRONLY)
            due = time.monotonic()
            try:
                for i in range(0, len(audio), step):
                    if stop.is_set():
                        break
                    os.write(fd, audio[i:i + step])
                    due += 0.02
                    time.sleep(max(0, due - time.monotonic()))
                while not stop.is_set():
                    os.write(fd, bytes(step))
                    time.sleep(0.02)
            except BrokenPipeError:
                pass
            finally:
                os.close(fd)

        feeder = threading.Thread(target=feed, daemon=True)
        feeder.start()
        env = dict(os.environ, ALSA_CONFIG_PATH=config, PULSE_SERVER="unix:/nonexistent")
        try:
            status, events, err, _, _ = probe(["--alsa"], setup="{}", env=env)
        finally:
            stop.set()
            feeder.join(5)
        self.assertEqual((status, err), (0, b""))
        self.assertEqual(words(finals(events)[0]), words("The weather is nice today."))
        status, events, err, _, _ = probe(["--alsa", "--device", "hw:7,0"], setup="{}", env=env)
        self.assertEqual((status, err), (1, b""))
        self.assertEqual(events[0], {"type": "error", "code": "no_microphone"})


if __name__ == "__main__":
    unittest.main()
