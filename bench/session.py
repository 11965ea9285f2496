"""What the benchmark's runs share: the bench set and its fixtures, the virtual microphone,
the decoder's word times, and the reading of a call-mode run against the speech it heard."""

import json
import os
import time

import concat
import speech_fixtures
import stats
from host import ListenerRun
from virtual_mic import VirtualMic, convert_wav

BENCH = os.path.dirname(os.path.abspath(__file__))
# Capture latency allowance: CPU is counted over each speech stretch shifted this much later.
DECODE_SHIFT = 0.1


def load_set(name):
    with open(os.path.join(BENCH, "sets", name + ".json")) as f:
        return json.load(f)


class Bench:
    """Everything one `make bench` shares: the microphone, the fixtures, the decoder's word
    times, the output folder."""

    def __init__(self, options):
        self.options = options
        self.command = options.command
        self.fixtures = options.fixtures
        self.out = options.out
        self.audio = os.path.join(self.out, "audio")
        os.makedirs(self.audio, exist_ok=True)
        self.stderr_path = os.path.join(self.out, "earshot-stderr.log")
        open(self.stderr_path, "w").close()
        self.references = speech_fixtures.references(self.fixtures)
        self.mic = VirtualMic(rate=options.rate, channels=options.channels)
        # Converted to the microphone's format once, up front, so that no run waits for it.
        for name in self.references:
            convert_wav(self.path(name), options.rate, options.channels)
        self.decoded = {}  # WAV path -> its first speech_fixtures.Decoded, with its word times
        self.runs = []

    def close(self):
        """Ends any listener a failed phase left running, then the microphone."""
        for run in self.runs:
            run.kill()
        self.mic.stop()

    def stderr_bytes(self):
        return os.path.getsize(self.stderr_path)

    # --- the bench set's items ---------------------------------------------------------------

    def path(self, name):
        return os.path.join(self.fixtures, name)

    def utterances(self, spec):
        """A set's "utterances": "*" stands for every fixture with a reference; a list is one
        utterance of fixtures and silences joined. Returns [(label, script, reference)]."""
        result = []
        for entry in spec:
            if entry == "*":
                result += [(name, [name], text) for name, text in self.references.items()]
            else:
                names = [e for e in entry if isinstance(e, str)]
                label = "+".join(os.path.splitext(n)[0] for n in names) + ".wav"
                text = " ".join(self.references[n] for n in names)
                result.append((label, list(entry), text))
        return result

    def resolve(self, script):
        return [item if isinstance(item, (int, float)) else self.path(item) for item in script]

    def joined_wav(self, label, script):
        """The script as one WAV file (for the decoder and for word times)."""
        if len(script) == 1 and isinstance(script[0], str):
            return self.path(script[0])
        out = os.path.join(self.audio, label)
        concat.concatenate(out, self.resolve(script))
        return out

    def words_of(self, wav):
        if wav not in self.decoded:
            self.decoded[wav] = speech_fixtures.decode(wav)
        return self.decoded[wav].words

    # --- driving the listener ----------------------------------------------------------------

    def start(self, setup, sample_seconds=0.05):
        run = ListenerRun(self.command, self.mic.env, setup, sample_seconds, self.stderr_path)
        self.runs = [r for r in self.runs if r.status is None] + [run]
        return run

    def listening(self, run, timeout=15.0):
        got = run.wait_for("listening", timeout)
        if got is None:
            run.kill()
            raise RuntimeError(f"earshot did not start listening: {run.events()} "
                               f"(see {self.stderr_path})")
        return got[0]

    def play(self, script):
        """Queues the script; returns the number of timeline entries before it."""
        before = len(self.mic.timeline())
        self.mic.play(self.resolve(script))
        return before

    def entries(self, before, count, timeout):
        """Waits until the `count` items after `before` have all played; returns their
        timeline entries."""
        deadline = time.monotonic() + timeout
        while True:
            played = self.mic.timeline()[before : before + count]
            if len(played) == count and played[-1]["end_monotonic"] is not None:
                return played
            if time.monotonic() > deadline:
                raise RuntimeError("the virtual microphone did not play its script")
            time.sleep(0.05)

    def started_entry(self, index, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            timeline = self.mic.timeline()
            if len(timeline) > index:
                return timeline[index]
            time.sleep(0.005)
        raise RuntimeError("the virtual microphone did not start its script")

    def call(self, wav, tail=2.0, setup=None):
        """One call-mode run (or `setup`'s) that hears `wav` on the microphone, with `stop`
        sent `tail` seconds after it has played (the last utterance's pause; stop settles
        whatever is left). Returns (the ended run, the file's timeline entry)."""
        run = self.start(setup or {"mode": "call"})
        self.listening(run)
        before = self.play([wav])
        played = self.entries(before, 1, speech_fixtures.wav_seconds(wav) + 10)
        time.sleep(tail)
        self.end_run(run)
        return run, played[0]

    def end_run(self, run, timeout=10.0):
        """Sends stop (unless it was sent or the run has ended) and waits for "ended" and the
        exit."""
        if run.stop_sent is None and run.wait_for("ended", 0) is None:
            run.stop()
        run.wait_for("ended", timeout)
        run.wait_exit(5)
        return run


def speech_windows(speech):
    return [(e["start_monotonic"] + DECODE_SHIFT, e["end_monotonic"] + DECODE_SHIFT)
            for e in speech]


def speech_cpu(run, speech):
    """CPU seconds spent over the speech stretches, and their seconds."""
    windows = speech_windows(speech)
    return (sum(run.cpu_between(a, b) for a, b in windows), sum(b - a for a, b in windows))


def thread_cpu(run, windows):
    """CPU seconds per second of the windows, per thread name (threads of one name, such as
    the unnamed ones, told apart by the order of their ids)."""
    totals = {}
    for a, b in windows:
        for key, cpu in run.thread_cpu_between(a, b).items():
            totals[key] = totals.get(key, 0.0) + cpu
    seconds = sum(b - a for a, b in windows)
    named = {}
    for key in sorted(totals, key=lambda k: int(k.rsplit("/", 1)[1])):
        name = key.rsplit("/", 1)[0]
        label = name
        n = 2
        while label in named:
            label, n = f"{name}#{n}", n + 1
        named[label] = totals[key] / seconds if seconds else 0.0
    return named


def read_call(run, speech, references):
    """Reads a call-mode run against the speech stretches it heard and their reference texts.
    Returns (segments, (reference, hypothesis) pairs per stretch, stretches without a final,
    extra finals for one stretch, finals before any speech, details per stretch)."""
    segs = stats.assign(stats.segments(run.timed_events()), speech)
    by_item = {}
    spurious = 0
    for seg in segs:
        if seg.item is None or seg.final is None:
            spurious += seg.final is not None
            continue
        by_item.setdefault(seg.item, []).append(seg)
    pairs, lost, repeated = [], 0, 0
    details = []
    for i, entry in enumerate(speech):
        found = by_item.get(i, [])
        lost += not found
        repeated += max(0, len(found) - 1)
        reference = references[i]
        pairs.append((reference, " ".join(s.final[1] for s in found)))
        details.append({"item": os.path.basename(entry["item"]), "reference": reference,
                        "finals": [s.final[1] for s in found],
                        "final_after_change": [s.final[0] - s.last_change()
                                               for s in found if s.last_change()]})
    return segs, pairs, lost, repeated, spurious, details


