#!/usr/bin/env python3
"""The hearing sets, built at run time: the real recordings copied from Debian's
pocketsphinx-testdata (bench/sets/real.tsv holds their transcripts; the tuning set), the held-out
real recordings that no setting is tuned on (bench/sets/heldout.tsv: telephone prompts read by
one speaker, asterisk-core-sounds-en-g722, 16 kHz wideband G.722), the fixtures in pink noise
and in babble at 30, 20 and 10 dB SNR, at -35 dBFS RMS and 6 dB louder (clipped), a minute each of
noise alone. Writes WAV files (16 kHz mono 16-bit) and one list per set, "path<TAB>words", to
OUT (default bench/out/hearing). Deterministic: sox runs in repeatable mode. The end-to-end
tests make their few files with the same functions.

    python3 bench/hearing.py [OUT]
"""

import array
import ctypes
import os
import random
import re
import struct
import subprocess
import sys
import wave

BENCH = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(BENCH), "tools"))

from speech_fixtures import FIXTURES, references, wav_seconds  # noqa: E402

TESTDATA = "/usr/share/pocketsphinx/test/data"
RATE = 16000

SNRS = (30, 20, 10)
QUIET_DBFS = -35  # RMS level of the quiet copies
CLIPPED_GAIN_DB = 6  # gain of the loud copies, clipped at full scale
# Noise alone, 60 s each: pink at three RMS levels (dBFS), a fan-like hum, keyboard-like clicks,
# breathing.
NOISE_SECONDS = 60
MUSIC_SECONDS = 90
PINK_LEVELS = (-50, -40, -30)


def sox(*args):
    subprocess.run(["sox", "-R", "-V1", *map(str, args)], check=True)


def rms(path):
    out = subprocess.run(["sox", path, "-n", "stat"], capture_output=True, text=True).stderr
    return float(re.search(r"RMS\s+amplitude:\s+([0-9.e+-]+)", out).group(1))


def write_list(out, name, rows):
    with open(os.path.join(out, name + ".tsv"), "w", encoding="utf-8") as f:
        for path, words in rows:
            f.write(f"{path}\t{words}\n")


def real_recording(name, target):
    """Copies the package's recording `name` (a path below its data folder, as in real.tsv)
    to `target` as WAV; raw files are 16 kHz 16-bit mono."""
    source = os.path.join(TESTDATA, name)
    if not os.path.exists(source):
        sys.exit(f"{source} is missing: install pocketsphinx-testdata (make deps)")
    raw = ["-t", "raw", "-r", RATE, "-e", "signed", "-b", 16, "-c", 1] if name.endswith(
        ".raw") else []
    sox(*raw, source, "-r", RATE, "-c", 1, "-b", 16, target)


def real_transcripts():
    """{name below the package's data folder: words} from bench/sets/real.tsv."""
    return references(os.path.join(BENCH, "sets"), "real.tsv")


def real_set(out):
    folder = os.path.join(out, "real")
    os.makedirs(folder, exist_ok=True)
    rows = []
    for name, words in real_transcripts().items():
        target = os.path.join(folder, re.sub(r"[/.]", "-", os.path.splitext(name)[0]) + ".wav")
        real_recording(name, target)
        rows.append((target, words))
    return rows


def heldout_transcripts():
    """{absolute path of a packaged prompt: words} from bench/sets/heldout.tsv."""
    return references(os.path.join(BENCH, "sets"), "heldout.tsv")


def g722_to_wav(source, target):
    """Decodes a G.722 file (64 kbit/s, as the prompts ship) to 16 kHz 16-bit mono WAV with
    Debian's libspandsp2, which sox cannot read."""
    spandsp = ctypes.CDLL("libspandsp.so.2")
    spandsp.g722_decode_init.restype = ctypes.c_void_p
    spandsp.g722_decode_init.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int]
    spandsp.g722_decode.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_int16),
                                    ctypes.c_char_p, ctypes.c_int]
    spandsp.g722_decode_free.argtypes = [ctypes.c_void_p]
    with open(source, "rb") as f:
        data = f.read()
    samples = (ctypes.c_int16 * (2 * len(data)))()  # two samples a byte at 64 kbit/s
    state = spandsp.g722_decode_init(None, 64000, 0)
    n = spandsp.g722_decode(state, samples, data, len(data))
    spandsp.g722_decode_free(state)
    pcm = array.array("h", samples[:n])
    if sys.byteorder == "big":
        pcm.byteswap()
    with wave.open(target, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(pcm.tobytes())


def heldout_set(out):
    """The held-out prompts as 16 kHz mono WAV files in OUT/heldout."""
    folder = os.path.join(out, "heldout")
    os.makedirs(folder, exist_ok=True)
    rows = []
    for source, words in heldout_transcripts().items():
        if not os.path.exists(source):
            sys.exit(f"{source} is missing: install asterisk-core-sounds-en-g722 and "
                     "libspandsp2 (make deps)")
        target = os.path.join(folder, os.path.splitext(os.path.basename(source))[0] + ".wav")
        g722_to_wav(source, target)
        rows.append((target, words))
    return rows


def at_level(source, target, dbfs):
    """`source` scaled to an RMS level of `dbfs`."""
    sox(source, target, "vol", f"{10 ** (dbfs / 20) / rms(source):.6f}")


def fixture_set():
    return [(os.path.join(FIXTURES, f), words) for f, words in references().items()]


def mixed(speech, noise, snr, target):
    """speech with noise under it at snr dB (RMS over the whole file); the noise is cut or
    repeated to the speech's length."""
    gain = rms(speech) / rms(noise) / 10 ** (snr / 20)
    length = wav_seconds(speech)
    sox("-m", "-v", 1, speech, "-v", f"{gain:.6f}", "|sox -V1 " + noise + " -p repeat 9 trim 0 "
        + f"{length}", target)


def pink_for_mixing(target):
    """The pink noise that the noisy sets mix under the fixtures: 30 s, repeated as needed."""
    sox("-n", "-r", RATE, "-c", 1, "-b", 16, target, "synth", 30, "pinknoise", "vol", 0.3)


def noisy_sets(out, fixtures):
    folder = os.path.join(out, "noisy")
    os.makedirs(folder, exist_ok=True)
    sets = {}
    pink = os.path.join(folder, "pink.wav")
    pink_for_mixing(pink)
    for i, (path, words) in enumerate(fixtures):
        name = os.path.splitext(os.path.basename(path))[0]
        # Babble: three other voices talking at once.
        others = [fixtures[(i + k) % len(fixtures)][0] for k in (5, 11, 17)]
        babble = os.path.join(folder, f"babble-{name}.wav")
        sox("-m", *others, babble, "repeat", 3)
        for snr in SNRS:
            for kind, noise in (("pink", pink), ("babble", babble)):
                target = os.path.join(folder, f"{name}-{kind}{snr}.wav")
                mixed(path, noise, snr, target)
                sets.setdefault(f"{kind}{snr}", []).append((target, words))
        quiet = os.path.join(folder, f"{name}-quiet.wav")
        at_level(path, quiet, QUIET_DBFS)
        sets.setdefault("quiet", []).append((quiet, words))
        clipped = os.path.join(folder, f"{name}-clipped.wav")
        sox(path, clipped, "gain", CLIPPED_GAIN_DB)
        sets.setdefault("clipped", []).append((clipped, words))
    return sets


def pink(target, dbfs, length):
    """Pink noise at an RMS level of `dbfs`, `length` seconds."""
    loud = target + ".full.wav"
    # -R: the same noise on every run, so that a run can be repeated.
    sox("-R", "-n", "-r", RATE, "-c", 1, "-b", 16, loud, "synth", length, "pinknoise", "vol", 0.3)
    at_level(loud, target, dbfs)
    os.remove(loud)


def hum(target, length):
    """A fan-like hum: rumble and a 120 Hz tone with its overtone, mixed down to one channel."""
    sox("-R", "-r", RATE, "-c", 3, "-n", "-b", 16, "-c", 1, target, "synth", length, "brownnoise",
        "sine", 120, "sine", 240, "remix", "-", "lowpass", 600, "gain", "-n", -24)


def clicks(target, length):
    """Keyboard-like clicks: short decaying bursts at irregular intervals over a faint floor."""
    generator = random.Random(7)
    samples = [0] * int(length * RATE)
    at = 0
    while True:
        at += int(generator.uniform(0.08, 0.45) * RATE)
        if at + 200 >= len(samples):
            break
        level = generator.uniform(0.1, 0.4) * 32767
        for n in range(160):
            samples[at + n] = int(level * generator.uniform(-1, 1) * (1 - n / 160) ** 2)
    for n in range(len(samples)):
        samples[n] += generator.randint(-8, 8)
    with wave.open(target, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(struct.pack(f"<{len(samples)}h", *samples))


def breath(target, length):
    """Breathing near the microphone: band-passed pink noise in bursts of 0.6-1 s that rise and
    fall (half a sine), 1.5-3 s apart, peaking at -26 to -16 dBFS, over pink noise at -65 dBFS
    RMS."""
    generator = random.Random(11)
    pieces = []
    at = 0.0
    while True:
        gap, seconds = generator.uniform(1.5, 3.0), generator.uniform(0.6, 1.0)
        if at + gap + seconds > length:
            break
        piece = f"{target}.{len(pieces)}.wav"
        sox("-n", "-r", RATE, "-c", 1, "-b", 16, piece, "synth", seconds, "pinknoise",
            "bandpass", int(generator.uniform(500, 1500)), f"{int(generator.uniform(2000, 3000))}h",
            "fade", "h", seconds / 2, seconds, seconds / 2, "gain", "-n",
            f"{generator.uniform(-26, -16):.1f}", "pad", gap)
        pieces.append(piece)
        at += gap + seconds
    joined = target + ".bursts.wav"
    sox(*pieces, joined, "pad", 0, length - at)
    floor = target + ".floor.wav"
    pink(floor, -65, length)
    sox("-m", "-v", 1, joined, "-v", 1, floor, target, "trim", 0, length)
    for path in pieces + [joined, floor]:
        os.remove(path)


# The notes music-like sounds are made of: two octaves of C major from C4.
NOTES = ["C4", "D4", "E4", "F4", "G4", "A4", "B4", "C5", "D5", "E5", "F5", "G5"]


def music(target, length, chords):
    """A music-like sound of about `length` s at -12 dBFS peak, from a fixed seed: a melody
    (one note at a time, 0.2-0.6 s, a triangle, sine or sawtooth with a 6 Hz tremolo) or chords
    (three notes of the scale at once, 0.4-1.2 s, plucked or as a triangle, sine or square)."""
    generator = random.Random(7 if chords else 11)
    pieces = []
    at = 0.0
    while at < length:
        if chords:
            root = generator.randrange(7)
            seconds = generator.choice([0.4, 0.6, 0.8, 1.2])
            voice = generator.choice(["pluck", "triangle", "sine", "square"])
            sound = [part for step in (0, 2, 4) for part in (voice, NOTES[root + step])]
        else:
            seconds = generator.choice([0.2, 0.3, 0.4, 0.6])
            sound = [generator.choice(["triangle", "sine", "sawtooth"]), generator.choice(NOTES),
                     "tremolo", 6, 30]
        piece = f"{target}.{len(pieces)}.wav"
        sox("-n", "-r", RATE, "-c", 1, "-b", 16, piece, "synth", seconds, *sound, "fade", 0.02,
            seconds, 0.05, "gain", "-n", -12)
        pieces.append(piece)
        at += seconds
    sox(*pieces, target)
    for path in pieces:
        os.remove(path)


def noise_only(out):
    folder = os.path.join(out, "noise")
    os.makedirs(folder, exist_ok=True)
    files = []
    for level in PINK_LEVELS:
        files.append(os.path.join(folder, f"pink{-level}.wav"))
        pink(files[-1], level, NOISE_SECONDS)
    files.append(os.path.join(folder, "hum.wav"))
    hum(files[-1], NOISE_SECONDS)
    files.append(os.path.join(folder, "clicks.wav"))
    clicks(files[-1], NOISE_SECONDS)
    files.append(os.path.join(folder, "breath.wav"))
    breath(files[-1], NOISE_SECONDS)
    return files


def music_only(out):
    folder = os.path.join(out, "music")
    os.makedirs(folder, exist_ok=True)
    files = []
    for kind, chords in (("melody", False), ("chords", True)):
        files.append(os.path.join(folder, f"{kind}.wav"))
        music(files[-1], MUSIC_SECONDS, chords)
    return files


def build(out):
    """Makes every set in `out` and writes its list there (NAME.tsv); returns {NAME: [(path,
    words)]}: real, fixtures, pink30 ... babble10, quiet, clipped, and noise and music (no
    words)."""
    os.makedirs(out, exist_ok=True)
    sets = {"real": real_set(out), "fixtures": fixture_set()}
    sets.update(noisy_sets(out, sets["fixtures"]))
    sets["noise"] = [(path, "") for path in noise_only(out)]
    sets["music"] = [(path, "") for path in music_only(out)]
    for name, rows in sets.items():
        write_list(out, name, rows)
    return sets


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(BENCH, "out", "hearing")
    build(out)
    print(out)


if __name__ == "__main__":
    main()
