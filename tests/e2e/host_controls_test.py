"""What a host chooses on the command line and in the setup line, end to end on the real binary:
a sound file heard in real time and with --fast (in every sample format), a microphone chosen by
name among the virtual server's sources, the list of sources, ALSA where no sound server
answers (a private ALSA configuration whose devices read a paced FIFO), device names that would
make ALSA's plugins write files or run commands, and today's setup lines giving today's
output."""

import contextlib
import json
import os
import random
import re
import shutil
import signal
import struct
import subprocess
import tempfile
import threading
import time
import unittest
import wave

from harness import BINARY, Run, check_lines, check_stream, earshot, fixture, wait_until
from speech_fixtures import share_in_order, words
from virtual_mic import VirtualMic

CALL = [fixture("hello.wav"), fixture("meeting.wav"), fixture("calendar.wav")]
CALL_SECONDS = 11.9  # the three sentences, each followed by two seconds of quiet
QUIET_AFTER = 30
TIMEOUT = 60
REFUSAL_TIMEOUT = 10  # a refused device ends the run at once
NO_SERVER = "unix:/nonexistent/earshot-test-socket"
NO_MICROPHONE = [{"type": "error", "code": "no_microphone"}, {"type": "ended"}]
# ALSA's stock configuration: it defines the file, tee and plug forms that act on their names.
STOCK_ALSA = "/usr/share/alsa/alsa.conf"
NO_SERVER_LEAD = "no sound server answers, and "


def finals(events):
    return [e["text"] for e in events if e["type"] == "final"]


def listen(args=(), setup='{"mode":"call"}', env=None):
    """Runs earshot to its own end with standard input kept open; (status, run, wall seconds)."""
    started = time.monotonic()
    with Run(env or dict(os.environ), setup + "\n", command=earshot(*args)) as run:
        status = run.wait_exit(TIMEOUT)
    return status, run, time.monotonic() - started


def raw_lines(run):
    return [raw for _, raw in run.lines]


def write_double_caf(wav, path):
    """Writes the 16-bit mono WAV `wav` as a CAF file of 64-bit floats, full scale 1.0. (sox
    writes such a CAF with its samples unscaled, 32768 times too loud.)"""
    with wave.open(wav) as source:
        rate, count = source.getframerate(), source.getnframes()
        samples = struct.unpack(f"<{count}h", source.readframes(count))
    data = struct.pack(f">{count}d", *(sample / 32768 for sample in samples))
    desc = struct.pack(">d4sIIIII", rate, b"lpcm", 1, 8, 1, 1, 64)  # big-endian floats
    with open(path, "wb") as f:
        f.write(b"caff" + struct.pack(">HH", 1, 0))
        f.write(b"desc" + struct.pack(">q", len(desc)) + desc)
        f.write(b"data" + struct.pack(">qI", len(data) + 4, 0) + data)


def read_cues(test, written, kind):
    """SubRip or WebVTT read back: (start ms, end ms, lines) for each cue."""
    separator = "," if kind == "srt" else "."
    stamp = r"(\d\d):(\d\d):(\d\d)" + re.escape(separator) + r"(\d\d\d)"
    timing = re.compile(stamp + " --> " + stamp + "$")
    blocks = written.split("\n\n")
    test.assertEqual(blocks[-1], "", "ends with a blank line")
    blocks = blocks[:-1]
    if kind == "vtt":
        test.assertEqual(blocks.pop(0), "WEBVTT")
    cues = []
    for number, block in enumerate(blocks, 1):
        lines = block.split("\n")
        if kind == "srt":
            test.assertEqual(lines.pop(0), str(number))
        found = timing.match(lines.pop(0))
        test.assertIsNotNone(found, block)
        h1, m1, s1, ms1, h2, m2, s2, ms2 = (int(g) for g in found.groups())
        cues.append((((h1 * 60 + m1) * 60 + s1) * 1000 + ms1,
                     ((h2 * 60 + m2) * 60 + s2) * 1000 + ms2, lines))
    return cues


def list_devices(env):
    return subprocess.run([BINARY, "--list-devices"], env=env, capture_output=True, timeout=TIMEOUT)


class AlsaFifo:
    """A private ALSA configuration whose devices read a FIFO: the default device and
    "fifo_mic", which ALSA lists (they have a hint), and "unlisted_mic", which it does not.
    Readable by every user; feeding() fills the FIFO with a sentence at real-time pace."""

    def __enter__(self):
        self.dir = tempfile.mkdtemp(prefix="earshot-alsa-")
        os.chmod(self.dir, 0o755)
        self.fifo = os.path.join(self.dir, "alsa.fifo")
        os.mkfifo(self.fifo)
        os.chmod(self.fifo, 0o666)
        self.config = os.path.join(self.dir, "asound.conf")
        with open(self.config, "w") as f:
            f.write(f'pcm.!default {{ type file slave.pcm "silence" file "/dev/null" '
                    f'infile "{self.fifo}" format "raw" '
                    f'hint.description "The FIFO by default" }}\n'
                    f'pcm.silence {{ type null }}\n'
                    f'pcm.fifo_mic {{ type plug slave.pcm "default" '
                    f'hint.description "The FIFO by name" }}\n'
                    f'pcm.unlisted_mic {{ type plug slave.pcm "default" }}\n')
        os.chmod(self.config, 0o644)
        self.raw = subprocess.run(["sox", fixture("weather.wav"), "-t", "raw", "-r", "16000",
                                   "-c", "1", "-e", "signed", "-b", "16", "-"],
                                  capture_output=True, check=True).stdout
        return self

    def __exit__(self, *exc):
        shutil.rmtree(self.dir, ignore_errors=True)

    @contextlib.contextmanager
    def feeding(self):
        stop = threading.Event()
        feeder = threading.Thread(target=self.feed, args=(stop,), daemon=True)
        feeder.start()
        try:
            yield
        finally:
            stop.set()
            feeder.join(5)

    # 20 ms at a time, as the device reads it, at real-time pace: ALSA's file plugin reads what
    # the FIFO holds and the null device does not pace itself.
    def feed(self, stop):
        audio = bytes(32000) + self.raw + bytes(32000 * 4)
        step = 640
        fd = os.open(self.fifo, os.O_WRONLY)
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


class HostControls(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.TemporaryDirectory(prefix="earshot-host-")
        d = cls.dir.name
        cls.call = os.path.join(d, "call.wav")
        gap = os.path.join(d, "gap.wav")
        subprocess.run(["sox", "-n", "-r", "16000", "-c", "1", "-b", "16", gap, "trim", "0", "2"],
                       check=True)
        subprocess.run(["sox", CALL[0], gap, CALL[1], gap, CALL[2], gap, cls.call], check=True)
        # The call with half a minute of quiet after it: cheap to decode, long to wait for.
        cls.long_call = os.path.join(d, "long-call.wav")
        subprocess.run(["sox", cls.call, cls.long_call, "pad", "0", str(QUIET_AFTER)], check=True)
        # Two sentences whose words every sample format keeps, even 8 bits.
        cls.short = os.path.join(d, "short.wav")
        subprocess.run(["sox", fixture("hello.wav"), gap, fixture("calendar.wav"), gap,
                        cls.short], check=True)

    @classmethod
    def tearDownClass(cls):
        cls.dir.cleanup()

    def assert_heard_call(self, events):
        heard = finals(events)
        self.assertEqual(len(heard), 3, events)
        self.assertEqual(words(heard[1]), words("The meeting has been moved to next week."))
        self.assertEqual(words(heard[2]), words("Let me check my calendar."))

    def assert_heard_live(self, events):
        """The sentence heard from a live source: a slow decoder (under the sanitizers) may
        mishear a word, as it may on any microphone, so most of it in order is enough."""
        heard = finals(events)
        self.assertTrue(heard, events)
        self.assertGreaterEqual(share_in_order(heard[0], "The weather is nice today."), 0.8,
                                heard)

    def assert_no_microphone(self, run, status, reason):
        """The run ended with no_microphone, and standard error gave `reason` on one line."""
        self.assertEqual(status, 1)
        self.assertEqual(run.events(), NO_MICROPHONE)
        self.assertEqual(run.stderr().decode(),
                         f"earshot: {reason}; see earshot --list-devices\n")

    # --- a file -------------------------------------------------------------------------------

    def test_fast_file_is_the_same_on_every_run_and_faster_than_real_time(self):
        runs = [listen(["--audio", self.long_call, "--fast"]) for _ in range(3)]
        for status, run, wall in runs:
            events = check_stream(self, run, status)
            self.assert_heard_call(events)
            self.assertLess(wall, (CALL_SECONDS + QUIET_AFTER) / 2, "not paced by the clock")
            ats = [e["at"] for e in events if e["type"] == "final"]
            self.assertEqual(ats, sorted(ats))
            self.assertLessEqual(ats[-1], CALL_SECONDS * 1000 + 4000)
        for _, run, _ in runs[1:]:
            self.assertEqual(raw_lines(runs[0][1]), raw_lines(run), "byte-identical output")

    def test_file_in_real_time_takes_its_length_and_gives_the_same_texts(self):
        status, run, wall = listen(["--audio", self.call])
        events = check_stream(self, run, status)
        self.assert_heard_call(events)
        self.assertGreater(wall, CALL_SECONDS - 0.5)
        status, fast, _ = listen(["--audio", self.call, "--fast"])
        self.assertEqual([words(t) for t in finals(events)[1:]],
                         [words(t) for t in finals(check_stream(self, fast, status))[1:]])

    def test_every_sample_format_gives_the_words_of_the_16_bit_copy(self):
        # (file name, sox options for it): the encodings and containers libsndfile reads.
        cases = [
            ("u8.wav", ["-b", "8", "-e", "unsigned-integer"]),
            ("s24.wav", ["-b", "24"]),
            ("s32.wav", ["-b", "32", "-e", "signed-integer"]),
            ("f32.wav", ["-b", "32", "-e", "floating-point"]),
            ("f64.wav", ["-b", "64", "-e", "floating-point"]),
            ("ulaw.wav", ["-e", "u-law"]),
            ("alaw.wav", ["-e", "a-law"]),
            ("s16.caf", ["-b", "16"]),
            ("f32.caf", ["-b", "32", "-e", "floating-point"]),
            ("s8.aiff", ["-b", "8"]),
            ("s24.aiff", ["-b", "24"]),
            ("f32.aifc", ["-b", "32", "-e", "floating-point"]),
            ("s24.flac", ["-b", "24"]),
            ("8k-mono.wav", ["-r", "8000"]),
            ("44k-stereo.flac", ["-r", "44100", "-c", "2"]),
            ("f32-48k-stereo.wav", ["-b", "32", "-e", "floating-point", "-r", "48000", "-c", "2"]),
            ("22k-mono.ogg", ["-r", "22050"]),
            ("mono.mp3", ["-C", "64"]),
        ]
        status, run, _ = listen(["--audio", self.short, "--fast"])
        expected = [words(text) for text in finals(check_stream(self, run, status))]
        self.assertEqual(expected, [words("Hello can you hear me."),
                                    words("Let me check my calendar.")])
        for name, options in cases:
            with self.subTest(name):
                path = os.path.join(self.dir.name, name)
                # -D: no dither, so that the 8-bit files are the same on every run.
                subprocess.run(["sox", "-D", self.short, *options, path], check=True)
                status, run, _ = listen(["--audio", path, "--fast"])
                events = check_stream(self, run, status)
                self.assertEqual([words(text) for text in finals(events)], expected)
        with self.subTest("f64.caf"):
            path = os.path.join(self.dir.name, "f64.caf")
            write_double_caf(self.short, path)
            status, run, _ = listen(["--audio", path, "--fast"])
            events = check_stream(self, run, status)
            self.assertEqual([words(text) for text in finals(events)], expected)

    def test_a_file_through_a_fifo(self):
        # As a shell's <(...) gives it: the run listens before the writer comes, and hears the
        # file as its bytes arrive.
        fifo = os.path.join(self.dir.name, "call.fifo")
        os.mkfifo(fifo)

        def write():
            time.sleep(0.5)
            with open(self.call, "rb") as source, open(fifo, "wb") as sink:
                shutil.copyfileobj(source, sink)

        for pace in ([], ["--fast"]):
            with self.subTest(pace=pace):
                writer = threading.Thread(target=write, daemon=True)
                writer.start()
                status, run, _ = listen(["--audio", fifo, *pace])
                writer.join(TIMEOUT)
                self.assert_heard_call(check_stream(self, run, status))

    def test_a_file_that_cannot_be_read(self):
        # Said on standard error at start-up, before any setup line, on one line in earshot's
        # own words, the path's control characters escaped; the events come after it.
        d = self.dir.name
        not_sound = "not a sound file that earshot reads (WAV, FLAC, Ogg, MP3, CAF, AIFF, ...)"
        empty, noise = os.path.join(d, "empty.wav"), os.path.join(d, "noise.mp3")
        open(empty, "wb").close()
        with open(noise, "wb") as f:
            f.write(random.Random(3).randbytes(50000))
        for path, shown, reason in (
                (os.path.join(d, "missing.wav"), None, "No such file or directory"),
                (d, None, "it is a directory"),
                (empty, None, "it is empty"),
                (noise, None, not_sound),
                (__file__, None, not_sound),
                (os.path.join(d, "a\nb\x1b[31m.wav"), os.path.join(d, "a\\nb\\e[31m.wav"),
                 "No such file or directory")):
            for pace in ([], ["--fast"]):
                with self.subTest(path=path, pace=pace):
                    with Run(dict(os.environ), command=earshot("--audio", path, *pace)) as run:
                        said = f"earshot: cannot read {shown or path}: {reason}\n".encode()
                        self.assertTrue(wait_until(lambda: said in run.stderr(), TIMEOUT),
                                        run.stderr())
                        self.assertEqual(run.events(), [])
                        run.send(b"{}\n")
                        status = run.wait_exit(TIMEOUT)
                    self.assertEqual(status, 1)
                    self.assertEqual(run.events(), NO_MICROPHONE)
                    self.assertEqual(run.stderr(), said)

    def test_a_file_run_ends_with_the_file_not_with_its_input(self):
        # The one-liners people type: the input ends before a word is decoded, and every
        # final of the file still comes, as when the input stays open. A file is heard whole
        # (call mode) unless the setup line asks for dictation.
        call, dictation = '{"mode":"call"}', '{"mode":"dictation"}'
        kept_open = {setup: raw_lines(listen(["--audio", self.call, "--fast"], setup=setup)[1])
                     for setup in (call, dictation)}
        self.assert_heard_call([json.loads(line) for line in kept_open[call]])
        self.assertEqual(len(finals([json.loads(line) for line in kept_open[dictation]])), 1)
        for name, stdin, same_as in (
                ("EOF after the setup line", b'{"mode":"call"}\n', call),
                ("no setup line: </dev/null", None, call),
                ("empty input", b"", call),
                ("a setup line that names no mode", b'{"details":false}\n', call),
                ("EOF after a dictation line", b'{"mode":"dictation"}\n', dictation)):
            with self.subTest(name):
                given = {"stdin": subprocess.DEVNULL} if stdin is None else {"input": stdin}
                done = subprocess.run(earshot("--audio", self.call, "--fast"), **given,
                                      capture_output=True, timeout=TIMEOUT)
                self.assertEqual((done.returncode, done.stderr), (0, b""))
                self.assertEqual(done.stdout.splitlines(keepends=True), kept_open[same_as])

    def test_a_stop_line_or_a_signal_still_stops_a_file(self):
        for how in ("stop line", "SIGTERM after the end of input"):
            with self.subTest(how), Run(dict(os.environ), '{"mode":"call"}\n',
                                        command=earshot("--audio", self.call)) as run:
                if how == "stop line":
                    run.wait_for("final", TIMEOUT)
                    run.send(b"stop\n")
                else:
                    run.close_input()
                    run.wait_for("final", TIMEOUT)
                    run.proc.send_signal(signal.SIGTERM)
                status = run.wait_exit(TIMEOUT)
            events = check_stream(self, run, status)
            self.assertLess(len(finals(events)), 3, "ended before the file did")

    def test_subtitles_and_text_read_back_as_the_finals(self):
        status, run, _ = listen(["--audio", self.call, "--fast"])
        events = check_stream(self, run, status)
        expected = finals(events)
        self.assert_heard_call(events)
        last_at = max(e["at"] for e in events if e["type"] == "final")
        # With a call line and without any setup line, the whole file.
        for output, stdin in (("srt", b'{"mode":"call"}\n'), ("vtt", b'{"mode":"call"}\n'),
                              ("text", b'{"mode":"call"}\n'), ("srt", b""), ("text", b"")):
            with self.subTest(output, stdin=stdin):
                done = subprocess.run(earshot("--audio", self.call, "--fast", "--output", output),
                                      input=stdin, capture_output=True, timeout=TIMEOUT)
                self.assertEqual((done.returncode, done.stderr), (0, b""))
                written = done.stdout.decode()
                if output == "text":
                    self.assertEqual(written.splitlines(), expected)
                    continue
                cues = read_cues(self, written, output)
                self.assertEqual(" ".join(" ".join(lines) for _, _, lines in cues),
                                 " ".join(expected))
                ends = 0
                for start, end, lines in cues:
                    self.assertLessEqual(ends, start)
                    self.assertLess(start, end)
                    ends = end
                    self.assertLessEqual(end - start, 7000)
                    self.assertLessEqual(len(lines), 2)
                    self.assertTrue(all(len(line) <= 42 for line in lines), lines)
                self.assertLessEqual(ends, last_at)

    def test_todays_setup_lines_give_todays_output(self):
        # The new key is opt-in: a value that is not a name, or none, changes no byte of the
        # output (standard error names such values: see host_events_test).
        for setup, with_new_keys in (
                ('{"mode":"call"}', '{"mode":"call","device":7,"unknown":"x"}'),
                ('{"mode":"call","words":["calendar"]}',
                 '{"device":null,"words":["calendar"],"mode":"call"}'),
                ("{}", '{"device":["hw:0"]}'),
                ("not json", '{"device":{}}')):
            with self.subTest(setup):
                status, today, _ = listen(["--audio", self.call, "--fast"], setup=setup)
                check_lines(self, raw_lines(today), b"", status)
                status, run, _ = listen(["--audio", self.call, "--fast"], setup=with_new_keys)
                self.assertEqual(raw_lines(today), raw_lines(run))

    # --- the sound server's sources -----------------------------------------------------------

    def test_device_by_name_and_the_list_of_sources(self):
        with VirtualMic() as mic:
            for module in (["module-sine-source", "source_name=tone"],
                           ["module-null-sink", "sink_name=speakers"]):
                subprocess.run(["pactl", "load-module", *module], env=mic.env, check=True,
                               capture_output=True)
            subprocess.run(["pactl", "set-default-source", "tone"], env=mic.env, check=True)

            listed = list_devices(mic.env)
            self.assertEqual((listed.returncode, listed.stderr), (0, b""))
            devices = {}
            for raw in listed.stdout.splitlines(keepends=True):
                self.assertTrue(raw.endswith(b"\n"))
                device = json.loads(raw)
                self.assertEqual(device["type"], "device")
                self.assertIsInstance(device["description"], str)
                self.assertEqual(set(device) - {"monitor"},
                                 {"type", "name", "description", "default"}, device)
                devices[device["name"]] = (device["default"], device.get("monitor", False))
            self.assertEqual(devices["tone"], (True, False))
            self.assertEqual(devices["virtual_mic"], (False, False))
            self.assertEqual(devices["speakers.monitor"], (False, True))
            listed = list_devices(dict(mic.env, PULSE_SOURCE="virtual_mic"))
            chosen = [json.loads(raw) for raw in listed.stdout.splitlines()]
            self.assertEqual([d["name"] for d in chosen if d["default"]], ["virtual_mic"])

            # The default source plays a tone; the one named plays the sentence, from the moment
            # the listener listens (what plays before is lost, as on a live microphone).
            with Run(mic.env, '{"device":"virtual_mic"}\n') as run:
                run.wait_for("listening", TIMEOUT)
                mic.play([fixture("weather.wav"), 3.0])
                status = run.wait_exit(TIMEOUT)
            self.assert_heard_live(check_stream(self, run, status))

            # A source is the one listed by that name, all of it: not one the server finds by
            # another name, nor by the name cut at a NUL.
            for device, reason in (
                    ("no_such_source", 'the sound server has no source "no_such_source"'),
                    ("@DEFAULT_SOURCE@", 'the sound server has no source "@DEFAULT_SOURCE@"'),
                    ("virtual_mic\0x", 'the sound server has no source "virtual_mic?x"'),
                    ("hw:7,0", '"hw:7,0" is not an ALSA capture device')):
                with self.subTest(device):
                    status, run, _ = listen(setup=json.dumps({"device": device}), env=mic.env)
                    self.assert_no_microphone(run, status, reason)

    # --- ALSA ---------------------------------------------------------------------------------

    def test_alsa_without_a_sound_server(self):
        with AlsaFifo() as alsa:
            env = dict(os.environ, ALSA_CONFIG_PATH=alsa.config, PULSE_SERVER=NO_SERVER)
            for setup in ("{}", '{"device":"fifo_mic"}'):
                with self.subTest(setup), alsa.feeding():
                    status, run, _ = listen(setup=setup, env=env)
                    self.assert_heard_live(check_stream(self, run, status))
            for device in ("hw:7,0", "no_such_device", "unlisted_mic"):
                with self.subTest(device):
                    status, run, _ = listen(setup=json.dumps({"device": device}), env=env)
                    lead = "" if device == "hw:7,0" else NO_SERVER_LEAD
                    self.assert_no_microphone(run, status,
                                              f'{lead}"{device}" is not an ALSA capture device')

    def test_alsa_devices_are_listed_without_a_sound_server(self):
        with AlsaFifo() as alsa:
            listed = list_devices(dict(os.environ, ALSA_CONFIG_PATH=alsa.config,
                                       PULSE_SERVER=NO_SERVER))
        self.assertEqual((listed.returncode, listed.stderr), (0, b""))
        devices = [json.loads(raw) for raw in listed.stdout.splitlines()]
        self.assertEqual(listed.stdout.count(b"\n"), len(devices))
        self.assertEqual(sorted(devices, key=lambda d: d["name"]), [
            {"type": "device", "name": "default", "description": "The FIFO by default",
             "default": True, "alsa": True},
            {"type": "device", "name": "fifo_mic", "description": "The FIFO by name",
             "default": False, "alsa": True}])
        # Neither a server nor an ALSA device: nothing to list.
        listed = list_devices(dict(os.environ, ALSA_CONFIG_PATH=os.devnull,
                                   PULSE_SERVER=NO_SERVER))
        self.assertEqual((listed.returncode, listed.stdout), (1, b""))
        self.assertEqual(listed.stderr, b"earshot: no sound server answers, and ALSA lists no "
                                        b"capture device\n")

    def test_plugins_that_talk_to_other_programs_are_neither_listed_nor_opened(self):
        # Debian's ALSA plugins define devices for other sound servers and programs (jack, a
        # PulseAudio server, shared memory, OSS) and some that cannot capture (null, the rate
        # converters, upmix): listed, they would be opened, and the jack plugin creates files in
        # /dev/shm and writes on standard error.
        plugins = ["jack", "pulse", "oss", "shm", "null", "lavrate", "samplerate", "speexrate",
                   "speex", "upmix", "vdownmix"]
        env = dict(os.environ, ALSA_CONFIG_PATH=STOCK_ALSA, PULSE_SERVER=NO_SERVER)
        listed = list_devices(env)
        names = [json.loads(raw)["name"] for raw in listed.stdout.splitlines()]
        self.assertFalse(set(names) & set(plugins), names)
        shared = sorted(os.listdir("/dev/shm"))
        for device in plugins:
            with self.subTest(device):
                status, run, _ = listen(setup=json.dumps({"device": device}), env=env)
                self.assert_no_microphone(run, status,
                                          f'{NO_SERVER_LEAD}"{device}" is not an ALSA capture '
                                          f'device')
                self.assertEqual(sorted(os.listdir("/dev/shm")), shared)

    def test_an_alsa_name_asks_the_sound_server_nothing(self):
        # A server that refuses this user: a run on its default source is denied, one on ALSA's
        # default device (through a configuration of its own) never asks it. (PocketSphinx:
        # another user cannot read this user's cache of models.)
        with AlsaFifo() as alsa, VirtualMic(variant="refuse-others") as mic:
            env = dict(mic.env, ALSA_CONFIG_PATH=alsa.config)
            for setup, first in (("{}", "denied"), ('{"device":"default"}', "listening")):
                with self.subTest(setup), alsa.feeding():
                    with Run(env, setup + "\n", user=65534,
                             command=earshot("--model", "pocketsphinx")) as run:
                        run.wait_for(first, TIMEOUT)
                        run.close_input()
                        status = run.wait_exit(TIMEOUT)
                    check_stream(self, run, status)

    def test_hostile_device_names_change_nothing_on_disk(self):
        d = tempfile.mkdtemp(dir=self.dir.name)
        victim = os.path.join(d, "victim")
        with open(victim, "wb") as f:
            f.write(b"precious\n")
        env = dict(os.environ, ALSA_CONFIG_PATH=STOCK_ALSA, PULSE_SERVER=NO_SERVER)

        def at(name):
            return os.path.join(d, name)

        # What ALSA itself does with such a name: the file plugin creates what it is given.
        subprocess.run(["arecord", "-q", "-D", f"file:{at('premise')},raw", "-d", "1", "-f",
                        "S16_LE", os.devnull], env=env, capture_output=True, timeout=TIMEOUT)
        self.assertTrue(os.path.exists(at("premise")), "ALSA's file plugin no longer writes")
        os.unlink(at("premise"))

        def snapshot():
            files = {}
            for entry in os.scandir(d):
                with open(entry.path, "rb") as f:
                    files[entry.name] = (entry.stat().st_mtime_ns, f.read())
            return files

        before = snapshot()
        for device in (f"file:{victim},raw",
                       f"file:{victim}",
                       f"file:{at('new')}",
                       f"file:'|touch {at('mark')}'",
                       f"file:\"|touch {at('mark')}\",raw",
                       f"tee:null,'{at('new')}',raw",
                       f"plug:file:{at('new')}",
                       f"plug:'file:{at('new')},raw'",
                       f"plughw:0,file:{at('new')}",
                       f'{{ type file file "{at("new")}" slave.pcm null }}',
                       f'plug:{{ type file file "{at("new")}" slave.pcm null }}',
                       f"hw:{{type file file {at('new')}}}",
                       f"hw:CARD={at('new')}"):
            with self.subTest(device):
                # The input ends at once, so that a name that did reach ALSA writes little.
                with Run(env, json.dumps({"device": device}) + "\n") as run:
                    run.close_input()
                    status = run.wait_exit(REFUSAL_TIMEOUT)
                self.assertEqual(snapshot(), before, "nothing created or changed")
                self.assert_no_microphone(
                    run, status, f'{NO_SERVER_LEAD}"{device}" is not an ALSA capture device')


if __name__ == "__main__":
    unittest.main()
