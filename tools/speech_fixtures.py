"""The speech fixtures and how a text is scored against them: the recordings' reference texts
(references.tsv), words as compared (lower case, punctuation dropped), a WAV file's length, the
word edit distance and error rate, and PocketSphinx's own command-line decoder on a file with
the model earshot uses. Used by the end-to-end tests and the benchmark; plain functions, no
state but what the caller passes.
"""

import array
import math
import os
import re
import subprocess
import threading
import time
import wave

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
FIXTURES = os.path.join(ROOT, "tests", "fixtures", "speech")
REFERENCES = "references.tsv"


def fixture(name, folder=FIXTURES):
    """The path of a fixture file by its name."""
    return os.path.join(folder, name)


def references(folder=FIXTURES, table_name=REFERENCES):
    """{file name: words spoken} from the folder's table (references.tsv), whose first line
    names its tab-separated columns ("file" and "words" are read); rows without words are left
    out."""
    table = {}
    with open(os.path.join(folder, table_name), encoding="utf-8") as f:
        columns = f.readline().rstrip("\n").split("\t")
        for line in f:
            row = dict(zip(columns, line.rstrip("\n").split("\t")))
            if row.get("words", "").strip():
                table[row["file"]] = row["words"]
    return table


def reference(path, folder=FIXTURES):
    """The words spoken in the fixture at `path` (by its file name); KeyError if none."""
    return references(folder)[os.path.basename(path)]


def wav_seconds(path):
    """The length of a WAV file's audio in seconds."""
    with wave.open(path, "rb") as w:
        return w.getnframes() / w.getframerate()


def quiet_after_speech(path, floor_dbfs=-40.0):
    """The seconds of quiet at the end of a 16-bit WAV file: after its last 10 ms whose level
    stands above `floor_dbfs`."""
    with wave.open(path, "rb") as w:
        rate, channels = w.getframerate(), w.getnchannels()
        samples = array.array("h", w.readframes(w.getnframes()))
    frame = rate // 100 * channels
    floor = 32768.0 * 10 ** (floor_dbfs / 20)
    frames = len(samples) // frame
    for i in range(frames - 1, -1, -1):
        chunk = samples[i * frame:(i + 1) * frame]
        if math.sqrt(sum(x * x for x in chunk) / len(chunk)) > floor:
            return (len(samples) - (i + 1) * frame) / channels / rate
    return len(samples) / channels / rate


# --- words and their errors ---------------------------------------------------------------------

_NOT_WORD = re.compile(r"[^\w']+")


def words(text):
    """'Schedule a call, please.' -> ['schedule', 'a', 'call', 'please']: a recogniser that
    capitalises and punctuates is scored on its words alone."""
    return [w.strip("'") for w in _NOT_WORD.sub(" ", text.lower()).split() if w.strip("'")]


def word_errors(reference, hypothesis):
    """Substitutions, deletions and insertions turning the reference's words into the
    hypothesis's (their edit distance), and the reference's word count."""
    ref, hyp = words(reference), words(hypothesis)
    row = list(range(len(hyp) + 1))
    for i, r in enumerate(ref, 1):
        previous, row[0] = row[0], i
        for j, h in enumerate(hyp, 1):
            previous, row[j] = row[j], min(row[j] + 1, row[j - 1] + 1, previous + (r != h))
    return row[len(hyp)], len(ref)


def word_error_rate(pairs):
    """The word error rate over (reference, hypothesis) pairs: all errors over all words."""
    total_errors = total_words = 0
    for reference_text, hypothesis in pairs:
        e, n = word_errors(reference_text, hypothesis)
        total_errors += e
        total_words += n
    return total_errors / total_words if total_words else 0.0


def share_in_order(heard, expected):
    """The share of the expected words that were heard in their order (the longest common
    subsequence of words over the expected count)."""
    a, b = words(heard), words(expected)
    table = [[0] * (len(b) + 1) for _ in range(len(a) + 1)]
    for i, x in enumerate(a):
        for j, y in enumerate(b):
            table[i + 1][j + 1] = (table[i][j] + 1 if x == y
                                   else max(table[i][j + 1], table[i + 1][j]))
    return table[-1][-1] / max(1, len(b))


def share_heard(heard, expected):
    """The share of the distinct expected words that were heard anywhere."""
    want = set(words(expected))
    return len(set(words(heard)) & want) / max(1, len(want))


# --- the engine's own decoder -------------------------------------------------------------------

ENGINE_CLI = "pocketsphinx_continuous"
_FILLER = re.compile(r"^(<s>|</s>|<sil>|\[.*\]|\+\+.*\+\+)$")
_ALTERNATE = re.compile(r"\(\d+\)$")  # "tomorrow(2)": the second pronunciation


def model_dir():
    """The model directory that the build reads from the pocketsphinx pkg-config file."""
    try:
        base = subprocess.run(["pkg-config", "--variable=modeldir", "pocketsphinx"],
                              capture_output=True, text=True, check=True).stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        base = ""
    return os.path.join(base or "/usr/share/pocketsphinx/model", "en-us")


def model_args():
    """The decoder's options that select earshot's acoustic model, language model and
    dictionary."""
    d = model_dir()
    return ["-hmm", os.path.join(d, "en-us"), "-lm", os.path.join(d, "en-us.lm.bin"),
            "-dict", os.path.join(d, "cmudict-en-us.dict")]


class Decoded:
    """One run of the decoder on one file."""

    def __init__(self, hypotheses, words_timed, wall, cpu, max_rss_kb, status):
        self.hypotheses = hypotheses  # one text per utterance
        self.text = " ".join(hypotheses)
        self.words = words_timed  # [(word, start seconds, end seconds)] without fillers
        self.wall = wall
        self.cpu = cpu  # user + system seconds
        self.max_rss_kb = max_rss_kb
        self.status = status


def decode(wav_path):
    """Runs the decoder on `wav_path` with word times on; raises RuntimeError if it fails."""
    command = [ENGINE_CLI, "-infile", wav_path, "-time", "yes", *model_args()]
    started = time.monotonic()
    proc = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                            stdin=subprocess.DEVNULL)
    peak = _HighWaterMark(proc.pid)
    output = proc.stdout.read().decode("utf-8", "replace")
    peak.stop()
    _, status, usage = os.wait4(proc.pid, 0)
    wall = time.monotonic() - started
    proc.returncode = os.waitstatus_to_exitcode(status)
    proc.stdout.close()
    if proc.returncode != 0:
        raise RuntimeError(f"{ENGINE_CLI} failed on {wav_path} with status {proc.returncode}")
    hypotheses, timed = [], []
    for line in output.splitlines():
        fields = line.split()
        if len(fields) == 4 and _all_numbers(fields[1:]):
            word = _ALTERNATE.sub("", fields[0])
            if not _FILLER.match(word):
                timed.append((word, float(fields[1]), float(fields[2])))
        elif fields:
            hypotheses.append(" ".join(fields))
    return Decoded(hypotheses, timed, wall, usage.ru_utime + usage.ru_stime,
                   peak.kilobytes, proc.returncode)


class _HighWaterMark:
    """A process's high-water mark of resident memory (VmHWM), sampled every 10 ms on a thread
    until stop(). (The kernel's maximum RSS of a child counts its parent's memory, copied into it
    by the fork before the exec.)"""

    def __init__(self, pid):
        self.kilobytes = 0
        self._done = threading.Event()
        self._path = f"/proc/{pid}/status"
        self._thread = threading.Thread(target=self._watch, daemon=True)
        self._thread.start()

    def _watch(self):
        while not self._done.is_set():
            try:
                with open(self._path) as f:
                    for line in f:
                        if line.startswith("VmHWM:"):
                            self.kilobytes = max(self.kilobytes, int(line.split()[1]))
            except OSError:
                return
            self._done.wait(0.01)

    def stop(self):
        self._done.set()
        self._thread.join()


def _all_numbers(fields):
    try:
        [float(f) for f in fields]
    except ValueError:
        return False
    return True
