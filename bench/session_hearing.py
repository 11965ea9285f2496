#!/usr/bin/env python3
"""How well earshot hears a session beside one file at a time, and beside the engine's own CLI,
on the tuning set (bench/sets/real.tsv) and the held-out set (bench/sets/heldout.tsv) apart:

  files     a fresh `earshot --audio FILE --fast` per recording, call mode; WER over the set
  joined    the recordings joined into one file (1 s of silence, then gaps of 0.8, 1.2, 2 and 3 s
            in turn) heard by one call-mode process; WER of all finals against all references
            joined, so that a word moved across a cut still counts right
  cli       pocketsphinx_continuous with the same model on the joined file, and file by file
  1.0s/3.0s the same recordings joined 1.0 s apart and 3.0 s apart
  memory    peak RSS (the kernel's) and peak private memory (RssAnon, sampled every 20 ms) of
            the joined run, beside the CLI's peak RSS on the same file
  one word  single words cut from the recordings (where earshot's details and the CLI both
            put a word of the reference), 0.1 s margin, 1 s of silence around: how
            many give a final in call and dictation mode, and the WER beside the CLI
  names     sentences with rare names the dictionary holds, made with flite, said without
            "words": how many come out with the name, beside the CLI
  tones     sine tones at -20 dBFS peak, 20 s each, call mode: finals (there must be none)

    python3 bench/session_hearing.py --binary build/earshot [--texts] [--jobs N] [--out DIR]
"""

import argparse
import concurrent.futures
import os
import subprocess
import sys
import time

BENCH = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(BENCH), "tools"))

import concat  # noqa: E402
from earshot_driver import Listener  # noqa: E402
from hearing import RATE, heldout_set, real_set, sox  # noqa: E402
from speech_fixtures import decode, word_error_rate, words  # noqa: E402

LEAD_IN = 1.0  # silence before the first recording of a joined file
GAPS = (0.8, 1.2, 2.0, 3.0)  # between recordings of a joined file, in turn
SPACINGS = (1.0, 3.0)
MARGIN = 0.1  # around a word cut from a recording
WORDS_PER_RECORDING = 2
TONES = (50, 120, 440, 1000)
TONE_SECONDS = 20
TIMEOUT = 600
# Rare names the dictionary holds, each in a sentence, with the flite voice that says it.
NAMES = (
    ("siobhan", "slt", "please call siobhan tomorrow morning"),
    ("dmitri", "rms", "dmitri will send the report tonight"),
    ("nakamura", "awb", "ask nakamura about the budget"),
    ("giuseppe", "kal16", "giuseppe is joining the meeting"),
    ("svetlana", "slt", "svetlana wrote the new design"),
    ("takahashi", "rms", "takahashi has the latest numbers"),
    ("anastasia", "awb", "anastasia booked the room for friday"),
    ("bjorn", "kal16", "bjorn will be late today"),
)


class Heard:
    """One earshot run on one file: its finals (event dicts), peak RSS and peak private memory
    in kB."""

    def __init__(self, finals, rss_kb, anon_kb):
        self.finals = finals
        self.text = " ".join(f["text"] for f in finals)
        self.rss_kb = rss_kb
        self.anon_kb = anon_kb


def private_kb(pid):
    """RssAnon of a running process in kB, or 0 once it has gone."""
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("RssAnon:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def earshot(binary, path, setup='{"mode":"call"}'):
    """Runs `earshot --audio path --fast` with standard input open until it ends."""
    run = Listener([binary, "--audio", path, "--fast"], setup=setup + "\n")
    anon = 0
    deadline = time.monotonic() + TIMEOUT
    while run.poll() is None and time.monotonic() < deadline:
        anon = max(anon, private_kb(run.pid))
        time.sleep(0.02)
    if run.wait_exit(1) != 0:
        raise RuntimeError(f"earshot on {path} ended with status {run.status}: {run.stderr()}")
    return Heard([e for _, e in run.of("final")], run.usage.ru_maxrss, anon)


def joined(out, label, files, gaps):
    """The files joined into OUT/label after LEAD_IN of silence, `gaps` (cycled) after each."""
    script = [LEAD_IN]
    for i, path in enumerate(files):
        script += [path, gaps[i % len(gaps)]]
    path = os.path.join(out, label)
    concat.concatenate(path, script)
    return path


def agreed_words(heard, decoded, reference):
    """[(word, start, end)] of the words earshot (details) and the CLI both heard as the same
    reference word at overlapping times; the span is where both put it."""
    wanted = set(words(reference))
    found = []
    ours = [w for f in heard.finals for w in f.get("words", [])]
    for w in ours:
        text = w["text"].lower()
        start, end = w["start"] / 1000, w["end"] / 1000
        if text not in wanted or len(text) < 3:
            continue
        for word, a, b in decoded.words:
            if word.lower() == text and a < end and b > start:
                found.append((text, max(a, start), min(b, end)))
                break
    found.sort(key=lambda w: w[1] - w[2])  # longest first
    return found[:WORDS_PER_RECORDING]


def cut(source, target, start, end):
    sox(source, target, "trim", max(0.0, start - MARGIN), f"={end + MARGIN:.3f}", "pad", 1, 1)


def names(out):
    """The name sentences as 16 kHz WAV files with 1 s of silence around: [(path, name)]."""
    folder = os.path.join(out, "names")
    os.makedirs(folder, exist_ok=True)
    said = []
    for name, voice, sentence in NAMES:
        spoken = os.path.join(folder, f"{name}.flite.wav")
        subprocess.run(["flite", "-voice", voice, "-t", sentence, "-o", spoken], check=True)
        target = os.path.join(folder, f"{name}.wav")
        sox(spoken, "-r", RATE, "-c", 1, "-b", 16, target, "pad", 1, 1)
        said.append((target, name))
    return said


def tone_files(out):
    folder = os.path.join(out, "tones")
    os.makedirs(folder, exist_ok=True)
    tones = []
    for hz in TONES:
        target = os.path.join(folder, f"sine{hz}.wav")
        sox("-n", "-r", RATE, "-c", 1, "-b", 16, target, "synth", TONE_SECONDS, "sine", hz,
            "gain", "-n", -20)
        tones.append(target)
    return tones


def percent(pairs):
    return f"{100 * word_error_rate(pairs):5.1f}"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--binary", required=True)
    parser.add_argument("--out", default=os.path.join(BENCH, "out", "session-hearing"))
    parser.add_argument("--jobs", type=int, default=min(12, os.cpu_count() or 2))
    parser.add_argument("--texts", action="store_true", help="print each run's finals")
    args = parser.parse_args()
    binary = os.path.abspath(args.binary)
    started = time.monotonic()
    pool = concurrent.futures.ThreadPoolExecutor(args.jobs)

    def each(function, items):
        """Submits function(item) for every item; the futures in order."""
        return [pool.submit(function, item) for item in items]

    def results(futures):
        return [f.result() for f in futures]

    os.makedirs(args.out, exist_ok=True)
    sets = {"tuning": real_set(args.out), "heldout": heldout_set(args.out)}
    said = names(args.out)
    tones = tone_files(args.out)
    # Everything that needs no other result goes to the pool at once; the joined CLI runs are
    # the longest, so first.
    details = '{"mode":"call","details":true}'
    work = {}
    for name, recordings in sets.items():
        files = [p for p, _ in recordings]
        runs = {"joined": joined(args.out, f"{name}-joined.wav", files, GAPS)}
        for spacing in SPACINGS:
            runs[f"{spacing:.1f}s"] = joined(args.out, f"{name}-{spacing:.1f}s.wav", files,
                                             (spacing,))
        work[name] = {"cli_joined": {k: pool.submit(decode, p) for k, p in runs.items()},
                      "ours_joined": {k: pool.submit(earshot, binary, p)
                                      for k, p in runs.items()},
                      "ours_files": each(lambda p: earshot(binary, p, details), files),
                      "cli_files": each(decode, files)}
    ours_names = each(lambda s: earshot(binary, s[0]), said)
    cli_names = each(lambda s: decode(s[0]), said)
    ours_tones = each(lambda t: earshot(binary, t), tones)

    texts = []

    def show(label, text):
        texts.append(f"  {label}: {text}")

    rows, memory, one_word = [], [], []
    for name, recordings in sets.items():
        files = [p for p, _ in recordings]
        references = [w for _, w in recordings]
        reference = " ".join(references)
        ours_files = results(work[name]["ours_files"])
        cli_files = results(work[name]["cli_files"])
        # Single words cut from the recordings, heard while the joined runs go on.
        folder = os.path.join(args.out, f"{name}-words")
        os.makedirs(folder, exist_ok=True)
        cuts = []
        for path, heard, decoded, ref in zip(files, ours_files, cli_files, references):
            for i, (word, a, b) in enumerate(agreed_words(heard, decoded, ref)):
                target = os.path.join(folder, f"{os.path.splitext(os.path.basename(path))[0]}"
                                      f"-{i}-{word}.wav")
                cut(path, target, a, b)
                cuts.append((target, word))
        work[name]["cuts"] = cuts
        work[name]["call"] = each(lambda c: earshot(binary, c[0]), cuts)
        work[name]["dictation"] = each(lambda c: earshot(binary, c[0], "{}"), cuts)
        work[name]["cli_cuts"] = each(lambda c: decode(c[0]), cuts)
        work[name]["ours_files"], work[name]["cli_files"] = ours_files, cli_files

    for name, recordings in sets.items():
        files = [p for p, _ in recordings]
        references = [w for _, w in recordings]
        reference = " ".join(references)
        ours_files, cli_files = work[name]["ours_files"], work[name]["cli_files"]
        ours_joined = {k: f.result() for k, f in work[name]["ours_joined"].items()}
        cli_joined = {k: f.result() for k, f in work[name]["cli_joined"].items()}
        for path, heard, decoded in zip(files, ours_files, cli_files):
            show(f"{name} file {os.path.basename(path)}", f"{heard.text!r} (CLI {decoded.text!r})")
        for k in ours_joined:
            show(f"{name} {k}", ours_joined[k].text)
            show(f"{name} {k} CLI", cli_joined[k].text)
        rows.append((name, len(files), len(words(reference)),
                     percent(zip(references, [h.text for h in ours_files])),
                     percent([(reference, ours_joined["joined"].text)]),
                     percent(zip(references, [d.text for d in cli_files])),
                     percent([(reference, cli_joined["joined"].text)]),
                     *[percent([(reference, ours_joined[f"{s:.1f}s"].text)]) for s in SPACINGS],
                     *[percent([(reference, cli_joined[f"{s:.1f}s"].text)]) for s in SPACINGS]))
        j = ours_joined["joined"]
        memory.append(f"{name:8} joined run: peak RSS {j.rss_kb / 1024:.1f} MB, private "
                      f"{j.anon_kb / 1024:.1f} MB; CLI peak RSS "
                      f"{cli_joined['joined'].max_rss_kb / 1024:.1f} MB")
        cuts = work[name]["cuts"]
        call, dictation = results(work[name]["call"]), results(work[name]["dictation"])
        cli = results(work[name]["cli_cuts"])
        for (path, word), c, d, e in zip(cuts, call, dictation, cli):
            show(f"{name} word {os.path.basename(path)}",
                 f"call {c.text!r}, dictation {d.text!r}, CLI {e.text!r}")
        n = len(cuts)
        one_word.append(
            f"{name:8} {n} words: a final for {sum(bool(c.finals) for c in call)}/{n} (call), "
            f"{sum(bool(d.finals) for d in dictation)}/{n} (dictation); WER call "
            f"{percent([(w, c.text) for (_, w), c in zip(cuts, call)]).strip()} %, dictation "
            f"{percent([(w, d.text) for (_, w), d in zip(cuts, dictation)]).strip()} %, CLI "
            f"{percent([(w, e.text) for (_, w), e in zip(cuts, cli)]).strip()} % (a word for "
            f"{sum(bool(words(e.text)) for e in cli)}/{n})")

    ours_names, cli_names = results(ours_names), results(cli_names)
    for (path, name), h, d in zip(said, ours_names, cli_names):
        show(f"name {name}", f"{h.text!r} (CLI {d.text!r})")
    ours_hit = sum(name in words(h.text) for (_, name), h in zip(said, ours_names))
    cli_hit = sum(name in words(d.text) for (_, name), d in zip(said, cli_names))
    ours_tones = results(ours_tones)
    for hz, h in zip(TONES, ours_tones):
        show(f"tone {hz} Hz", h.text)
    pool.shutdown()

    if args.texts:
        print("finals:")
        print("\n".join(texts))
    head = ("set", "recs", "words", "files", "joined", "CLI files", "CLI joined", "1.0s", "3.0s",
            "CLI 1.0s", "CLI 3.0s")
    print("word error rate, % (earshot --fast, call mode; CLI = pocketsphinx_continuous)")
    widths = [8, 4, 5, 6, 6, 9, 10, 6, 6, 8, 8]
    for row in [head] + rows:
        print("  ".join(str(v).rjust(w) for v, w in zip(row, widths)))
    print("memory:")
    for line in memory:
        print("  " + line)
    print("one word:")
    for line in one_word:
        print("  " + line)
    print(f"names without \"words\": earshot {ours_hit}/{len(said)} with the name, "
          f"CLI {cli_hit}/{len(said)}")
    print("steady tones, call mode, finals: " +
          ", ".join(f"{hz} Hz {len(h.finals)}" for hz, h in zip(TONES, ours_tones)))
    print(f"({time.monotonic() - started:.0f} s)")


if __name__ == "__main__":
    main()
