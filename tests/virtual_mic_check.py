"""Checks of tools/virtual_mic.py that the C++ capture tests do not reach: WAV conversion to the
FIFO's format, the timeline file, and the command line's run-a-command and serving modes."""

import array
import json
import math
import os
import subprocess
import sys
import tempfile
import time
import unittest
import wave

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TOOL = os.path.join(ROOT, "tools", "virtual-mic")
sys.path.insert(0, os.path.join(ROOT, "tools"))
import virtual_mic  # noqa: E402


def write_tone(path, rate, channels, width, frequency, seconds, amplitude=0.5):
    frames = int(rate * seconds)
    full = (1 << (8 * width - 1)) - 1
    data = bytearray()
    for i in range(frames):
        value = int(amplitude * full * math.sin(2 * math.pi * frequency * i / rate))
        if width == 1:
            sample = bytes([value + 128])
        else:
            sample = value.to_bytes(width, "little", signed=True)
        data += sample * channels
    with wave.open(path, "wb") as w:
        w.setnchannels(channels)
        w.setsampwidth(width)
        w.setframerate(rate)
        w.writeframes(bytes(data))


def channel(data, channels, index):
    samples = array.array("h", data)
    if sys.byteorder == "big":
        samples.byteswap()
    return samples[index::channels]


def rms(samples):
    middle = samples[len(samples) // 10 : -len(samples) // 10]  # away from the filter's edges
    return math.sqrt(sum(v * v for v in middle) / len(middle))


def crossings_per_second(samples, rate):
    rising = sum(1 for a, b in zip(samples, samples[1:]) if a < 0 <= b)
    return rising * rate / len(samples)


class ConversionTest(unittest.TestCase):
    CASES = [
        # (rate, channels, sample width) in, (rate, channels) out
        ((16000, 1, 2), (48000, 2)),
        ((48000, 2, 2), (16000, 1)),
        ((44100, 2, 2), (48000, 2)),
        ((16000, 1, 1), (16000, 1)),
        ((22050, 1, 3), (16000, 1)),
    ]

    def test_level_pitch_and_length_survive(self):
        frequency, seconds, amplitude = 1000, 0.5, 0.5
        with tempfile.TemporaryDirectory() as tmp:
            for (rate_in, channels_in, width), (rate, channels) in self.CASES:
                with self.subTest(rate_in=rate_in, channels_in=channels_in, width=width,
                                  rate=rate, channels=channels):
                    path = os.path.join(tmp, f"tone-{rate_in}-{channels_in}-{width}.wav")
                    write_tone(path, rate_in, channels_in, width, frequency, seconds, amplitude)
                    data = virtual_mic.convert_wav(path, rate, channels)
                    self.assertEqual(len(data) % (2 * channels), 0)
                    self.assertAlmostEqual(len(data) // (2 * channels), rate * seconds, delta=1)
                    first = channel(data, channels, 0)
                    self.assertAlmostEqual(rms(first) / (amplitude * 32767 / math.sqrt(2)), 1,
                                           delta=0.03)
                    self.assertAlmostEqual(crossings_per_second(first, rate), frequency,
                                           delta=frequency * 0.01)
                    for c in range(1, channels):
                        self.assertEqual(channel(data, channels, c), first)

    def test_the_fifo_format_passes_unchanged(self):
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "tone.wav")
            write_tone(path, 48000, 2, 2, 440, 0.1)
            with wave.open(path, "rb") as w:
                original = w.readframes(w.getnframes())
            self.assertEqual(virtual_mic.convert_wav(path, 48000, 2), original)


class TimelineTest(unittest.TestCase):
    def test_items_follow_one_another_and_reach_the_file(self):
        with tempfile.TemporaryDirectory() as tmp:
            tone = os.path.join(tmp, "tone.wav")
            write_tone(tone, 16000, 1, 2, 440, 0.2)
            path = os.path.join(tmp, "timeline.json")
            created_monotonic, created_wall = time.monotonic(), time.time()
            with virtual_mic.VirtualMic(script=[0.1, tone, 0.05], rate=16000, channels=1,
                                        timeline_path=path) as mic:
                deadline = time.monotonic() + 5
                while time.monotonic() < deadline:
                    entries = mic.timeline()
                    if len(entries) == 3 and entries[2]["end_monotonic"] is not None:
                        break
                    time.sleep(0.02)
                with open(path) as f:
                    saved = json.load(f)
        self.assertEqual([e["kind"] for e in entries], ["silence", "wav", "silence"])
        self.assertEqual(entries[1]["item"], tone)
        self.assertEqual([e["frames"] for e in entries], [1600, 3200, 800])
        for before, after in zip(entries, entries[1:]):
            self.assertEqual(before["end_monotonic"], after["start_monotonic"])
        # On the callers' clocks: the script starts as the microphone does.
        self.assertLess(abs(entries[0]["start_monotonic"] - created_monotonic), 1)
        self.assertLess(abs(entries[0]["start_wall"] - created_wall), 1)
        self.assertEqual(saved, entries)


class ManyChannelsTest(unittest.TestCase):
    def test_a_wide_format_arrives_whole(self):
        # Eight channels at 48 kHz fill the smallest pipe in 5 ms, less than one tick.
        seconds, frame_bytes, rate = 2.0, 16, 48000
        with tempfile.TemporaryDirectory() as tmp:
            tone = os.path.join(tmp, "tone.wav")
            write_tone(tone, 16000, 1, 2, 440, seconds)
            with virtual_mic.VirtualMic(rate=rate, channels=8) as mic:
                recorder = subprocess.Popen(
                    ["parec", "--channels=8", f"--rate={rate}", "--format=s16le",
                     "--latency-msec=20"], env=mic.env, stdout=subprocess.PIPE)
                try:
                    data = recorder.stdout.read(frame_bytes)  # recording has begun
                    mic.play([tone])
                    want = int((seconds + 1.0) * rate) * frame_bytes
                    while len(data) < want:
                        chunk = recorder.stdout.read1(want - len(data))
                        self.assertTrue(chunk, "the recorder stopped")
                        data += chunk
                finally:
                    recorder.kill()
                    recorder.wait()
        last = channel(data[: len(data) // frame_bytes * frame_bytes], 8, 7)
        loud = [i for i, v in enumerate(last) if abs(v) > 1000]
        self.assertTrue(loud)
        # The whole tone, without holes: every 10 ms between its first and last loud sample
        # is loud too, and it lasts as long as the file.
        tick = rate // 100
        holes = [t for t in range(loud[0] // tick, loud[-1] // tick)
                 if not any(abs(v) > 1000 for v in last[t * tick : (t + 1) * tick])]
        self.assertEqual(holes, [])
        self.assertAlmostEqual((loud[-1] - loud[0]) / rate, seconds, delta=0.05)


class CommandLineTest(unittest.TestCase):
    def test_runs_the_command_against_its_server_and_cleans_up(self):
        script = ('import os, subprocess, sys; print(os.environ["PULSE_SERVER"]); '
                  'sys.stdout.flush(); subprocess.run(["pactl", "info"], check=True); '
                  'sys.exit(7)')
        done = subprocess.run([TOOL, "--rate", "16000", "--channels", "1", "--",
                               sys.executable, "-c", script],
                              capture_output=True, text=True, timeout=30)
        self.assertEqual(done.returncode, 7, done.stderr)
        lines = done.stdout.splitlines()
        socket_path = lines[0].removeprefix("unix:")
        self.assertIn("Default Source: virtual_mic", done.stdout)
        self.assertFalse(os.path.exists(os.path.dirname(socket_path)))

    def test_serves_until_killed_and_cleans_up(self):
        server = subprocess.Popen([TOOL], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                  text=True)
        try:
            line = server.stdout.readline().strip()
            socket_path = line.removeprefix("PULSE_SERVER=unix:")
            self.assertNotEqual(socket_path, line)
            time.sleep(0.3)  # its standard input has ended long since
            self.assertIsNone(server.poll())
            self.assertTrue(os.path.exists(socket_path))
        finally:
            server.terminate()
            server.wait(10)
        self.assertFalse(os.path.exists(os.path.dirname(socket_path)))

    def test_a_bad_script_fails_before_anything_starts(self):
        done = subprocess.run([TOOL, "--script", "/nonexistent.wav", "--", "true"],
                              capture_output=True, text=True, timeout=30)
        self.assertEqual(done.returncode, 1)
        self.assertIn("/nonexistent.wav", done.stderr)


if __name__ == "__main__":
    unittest.main()
