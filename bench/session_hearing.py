#!/usr/bin/env python3
"""How well earshot hears a session beside one file at a time, and beside the engine's own CLI,
on the tuning set (bench/sets/real.tsv) and the held-out set (bench/sets/heldout.tsv) apart:

  files     a fresh `earshot --audio FILE --fast` per recording, call mode; WER over the set
  joined    the recordings joined into one file (1 s of silence, then gaps of 0.8, 1.2, 2 and 3 s
            in turn) heard by one call-mode process; WER of all finals against all references
            joined, so that a word moved across a cut still counts right
  cli       pocketsphinx_continuous with the same model on the joined file, and file by file
  1.0s/3.0s the recordings' speech (from 0.1 s before the CLI's first word to 0.1 s after its
            last) joined 1.0 s apart and 3.0 s apart, beside the CLI on the same files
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
MARGIN = 0.1  # around a word, or a sentence's speech, cut from a recording
WORDS_PER_RECORDING = 2
TONES = (50, 120, 440, 1000)
TONE_SECONDS = 20
TIMEOUT = 600
JOBS = min(12, os.cpu_count() or 2)  # processes at once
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


def memory_kb(pid):
    """(VmHWM, RssAnon) of a running process in kB, or zeros once it has gone. The high-water
    mark, not the kernel's maximum RSS of a child, which counts the memory of the process that
    forked it."""
    found = {"VmHWM:": 0, "RssAnon:": 0}
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                key = line.split(maxsplit=1)[0] if line.strip() else ""
                if key in found:
                    found[key] = int(line.split()[1])
    except OSError:
        pass
    return found["VmHWM:"], found["RssAnon:"]


def earshot(command, path, setup='{"mode":"call"}'):
    """Runs `COMMAND --audio path --fast` (the binary and its --model) with standard input
    open until it ends."""
    run = Listener([*command, "--audio", path, "--fast"], setup=setup + "\n")
    peak = anon = 0
    deadline = time.monotonic() + TIMEOUT
    while run.poll() is None and time.monotonic() < deadline:
        hwm, private = memory_kb(run.pid)
        peak, anon = max(peak, hwm), max(anon, private)
        time.sleep(0.02)
    if run.wait_exit(1) != 0:
        raise RuntimeError(f"earshot on {path} ended with status {run.status}: {run.stderr()}")
    return Heard([e for _, e in run.of("final")], peak, anon)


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


def speech_only(path, decoded, folder):
    """The recording from MARGIN before the CLI's first word to MARGIN after its last (all of
    it if the CLI heard none), in `folder`."""
    if not decoded.words:
        return path
    target = os.path.join(folder, os.path.basename(path))
    sox(path, target, "trim", max(0.0, decoded.words[0][1] - MARGIN),
        f"={decoded.words[-1][2] + MARGIN:.3f}")
    return target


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


def measure(command, out, jobs):
    """Runs every measurement with up to `jobs` processes at once. Returns {"sets": {"tuning"
    and "heldout": {"recordings", "words", "wer": {run: fraction}, "rss_mb", "private_mb",
    "cli_rss_mb", "one_word": {...}, "joined": (the joined file, its reference)}}, "names":
    {"n", "earshot", "cli"}, "tones": {hz: finals}, "texts": [lines]}."""
    pool = concurrent.futures.ThreadPoolExecutor(jobs)

    def each(function, items):
        """Submits function(item) for every item; the futures in order."""
        return [pool.submit(function, item) for item in items]

    def results(futures):
        return [f.result() for f in futures]

    os.makedirs(out, exist_ok=True)
    sets = {"tuning": real_set(out), "heldout": heldout_set(out)}
    said = names(out)
    tones = tone_files(out)
    # Everything that needs no other result goes to the pool at once; the joined CLI runs are
    # the longest, so first.
    details = '{"mode":"call","details":true}'
    work = {}
    for name, recordings in sets.items():
        files = [p for p, _ in recordings]
        runs = {"joined": joined(out, f"{name}-joined.wav", files, GAPS)}
        work[name] = {"runs": runs,
                      "cli_joined": {k: pool.submit(decode, p) for k, p in runs.items()},
                      "ours_joined": {k: pool.submit(earshot, command, p)
                                      for k, p in runs.items()},
                      "ours_files": each(lambda p: earshot(command, p, details), files),
                      "cli_files": each(decode, files)}
    ours_names = each(lambda s: earshot(command, s[0]), said)
    cli_names = each(lambda s: decode(s[0]), said)
    ours_tones = each(lambda t: earshot(command, t), tones)

    # Sentences at a given spacing, and single words, cut from the recordings where the CLI
    # heard them (its times do not change with the binary measured), heard while the joined
    # runs go on.
    for name, recordings in sets.items():
        w = work[name]
        w["ours_files"], w["cli_files"] = results(w["ours_files"]), results(w["cli_files"])
        folder = os.path.join(out, f"{name}-speech")
        os.makedirs(folder, exist_ok=True)
        speech = [speech_only(path, decoded, folder)
                  for (path, _), decoded in zip(recordings, w["cli_files"])]
        for spacing in SPACINGS:
            key = f"{spacing:.1f}s"
            w["runs"][key] = joined(out, f"{name}-{key}.wav", speech, (spacing,))
            w["cli_joined"][key] = pool.submit(decode, w["runs"][key])
            w["ours_joined"][key] = pool.submit(earshot, command, w["runs"][key])
        folder = os.path.join(out, f"{name}-words")
        os.makedirs(folder, exist_ok=True)
        w["cuts"] = []
        for (path, ref), heard, decoded in zip(recordings, w["ours_files"], w["cli_files"]):
            for i, (word, a, b) in enumerate(agreed_words(heard, decoded, ref)):
                target = os.path.join(folder, f"{os.path.splitext(os.path.basename(path))[0]}"
                                      f"-{i}-{word}.wav")
                cut(path, target, a, b)
                w["cuts"].append((target, word))
        w["call"] = each(lambda c: earshot(command, c[0]), w["cuts"])
        w["dictation"] = each(lambda c: earshot(command, c[0], "{}"), w["cuts"])
        w["cli_cuts"] = each(lambda c: decode(c[0]), w["cuts"])

    texts = []
    figures = {"sets": {}, "texts": texts}
    for name, recordings in sets.items():
        w = work[name]
        references = [ref for _, ref in recordings]
        reference = " ".join(references)
        ours_joined = {k: f.result() for k, f in w["ours_joined"].items()}
        cli_joined = {k: f.result() for k, f in w["cli_joined"].items()}
        for (path, _), heard, decoded in zip(recordings, w["ours_files"], w["cli_files"]):
            texts.append(f"{name} file {os.path.basename(path)}: {heard.text!r} "
                         f"(CLI {decoded.text!r})")
        wer = {"files": word_error_rate(zip(references, [h.text for h in w["ours_files"]])),
               "cli_files": word_error_rate(zip(references, [d.text for d in w["cli_files"]]))}
        for k in w["runs"]:
            texts.append(f"{name} {k}: {ours_joined[k].text}")
            texts.append(f"{name} {k} CLI: {cli_joined[k].text}")
            wer[k] = word_error_rate([(reference, ours_joined[k].text)])
            wer[f"cli_{k}"] = word_error_rate([(reference, cli_joined[k].text)])
        cuts = w["cuts"]
        call, dictation = results(w["call"]), results(w["dictation"])
        cli = results(w["cli_cuts"])
        for (path, _), c, d, e in zip(cuts, call, dictation, cli):
            texts.append(f"{name} word {os.path.basename(path)}: call {c.text!r}, dictation "
                         f"{d.text!r}, CLI {e.text!r}")
        figures["sets"][name] = {
            "recordings": len(recordings), "words": len(words(reference)), "wer": wer,
            "rss_mb": ours_joined["joined"].rss_kb / 1024,
            "private_mb": ours_joined["joined"].anon_kb / 1024,
            "cli_rss_mb": cli_joined["joined"].max_rss_kb / 1024,
            "joined": (w["runs"]["joined"], reference),
            "one_word": {
                "n": len(cuts),
                "final_call": sum(bool(c.finals) for c in call),
                "final_dictation": sum(bool(d.finals) for d in dictation),
                "cli_word": sum(bool(words(e.text)) for e in cli),
                "wer_call": word_error_rate([(t, c.text) for (_, t), c in zip(cuts, call)]),
                "wer_dictation": word_error_rate([(t, d.text)
                                                  for (_, t), d in zip(cuts, dictation)]),
                "wer_cli": word_error_rate([(t, e.text) for (_, t), e in zip(cuts, cli)])}}

    ours_names, cli_names = results(ours_names), results(cli_names)
    for (_, name), h, d in zip(said, ours_names, cli_names):
        texts.append(f"name {name}: {h.text!r} (CLI {d.text!r})")
    figures["names"] = {
        "n": len(said),
        "earshot": sum(name in words(h.text) for (_, name), h in zip(said, ours_names)),
        "cli": sum(name in words(d.text) for (_, name), d in zip(said, cli_names))}
    figures["tones"] = {hz: len(h.finals) for hz, h in zip(TONES, results(ours_tones))}
    pool.shutdown()
    return figures


def table(figures):
    """The figures as compact text."""
    lines = ["word error rate, % (earshot --fast, call mode; CLI = pocketsphinx_continuous)"]
    columns = [("set", 8), ("recs", 4), ("words", 5), ("files", 6), ("joined", 6),
               ("CLI files", 9), ("CLI joined", 10), ("1.0s", 6), ("3.0s", 6), ("CLI 1.0s", 8),
               ("CLI 3.0s", 8)]
    lines.append("  ".join(h.rjust(w) for h, w in columns))
    for name, f in figures["sets"].items():
        wer = f["wer"]
        row = [name, f["recordings"], f["words"]] + [
            f"{100 * wer[k]:.1f}" for k in ("files", "joined", "cli_files", "cli_joined", "1.0s",
                                            "3.0s", "cli_1.0s", "cli_3.0s")]
        lines.append("  ".join(str(v).rjust(w) for v, (_, w) in zip(row, columns)))
    lines.append("memory of the joined run:")
    for name, f in figures["sets"].items():
        lines.append(f"  {name:8} peak RSS {f['rss_mb']:.1f} MB, private {f['private_mb']:.1f} "
                     f"MB; CLI peak RSS {f['cli_rss_mb']:.1f} MB")
    lines.append("one word:")
    for name, f in figures["sets"].items():
        o = f["one_word"]
        n = o["n"]
        lines.append(f"  {name:8} {n} words: a final for {o['final_call']}/{n} (call), "
                     f"{o['final_dictation']}/{n} (dictation); WER call {100 * o['wer_call']:.1f} "
                     f"%, dictation {100 * o['wer_dictation']:.1f} %, CLI "
                     f"{100 * o['wer_cli']:.1f} % (a word for {o['cli_word']}/{n})")
    names_ = figures["names"]
    lines.append(f"names without \"words\": earshot {names_['earshot']}/{names_['n']} with the "
                 f"name, CLI {names_['cli']}/{names_['n']}")
    lines.append("steady tones, call mode, finals: " +
                 ", ".join(f"{hz} Hz {n}" for hz, n in figures["tones"].items()))
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--binary", required=True)
    parser.add_argument("--model", default="pocketsphinx",
                        help="what earshot hears with (the CLI beside it is PocketSphinx's)")
    parser.add_argument("--out", default=os.path.join(BENCH, "out", "session-hearing"))
    parser.add_argument("--jobs", type=int, default=JOBS)
    parser.add_argument("--texts", action="store_true", help="print each run's finals")
    args = parser.parse_args()
    started = time.monotonic()
    figures = measure([os.path.abspath(args.binary), "--model", args.model], args.out, args.jobs)
    if args.texts:
        print("finals:")
        print("\n".join("  " + line for line in figures["texts"]))
    print(table(figures))
    print(f"({time.monotonic() - started:.0f} s)")


if __name__ == "__main__":
    main()
