#!/usr/bin/env python3
"""The hearing sets heard by earshot's Whisper engine: every file on a fresh
`earshot --model M --audio FILE --fast --output text` process, call mode unless said, finals
only (one a line). WER with the Whisper papers' English normaliser on both sides (as
neural_peers.py scores). The audio is the hearing and session benches' own:

  fixtures   the fixtures clean, in pink noise and babble at 30, 20 and 10 dB SNR, at -35 dBFS
             and +6 dB clipped (hearing.py): WER per set
  one word   single words cut from the tuning and held-out recordings as session_hearing.py
             cuts them (where the PocketSphinx engine's details and its CLI agree): how many
             give a final in call and dictation mode, in how many the call's final holds the
             word, and the WER (the clips hold some of their neighbours' sounds)
  spacing    the recordings' speech joined 1.0 s and 3.0 s apart (session_hearing.py): WER,
             with `--output text` and with JSON events (partials decoded, as a host has them)
  no speech  noise alone (6 x 60 s), music (melody, chords, 90 s each), tones (20 s each):
             finals, with their texts (there must be none)

    build/bench-venv/bin/python bench/whisper_hearing.py --binary build/earshot \
        [--models base.en,tiny] [--jobs 4] [--out DIR]

Writes OUT/whisper-hearing.json (every figure and text) and prints the table.
"""

import argparse
import concurrent.futures
import json
import os
import sys
import time

BENCH = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(BENCH), "tools"))
sys.path.insert(0, BENCH)

import hearing  # noqa: E402
import neural_models  # noqa: E402
import neural_peers  # noqa: E402
import session_hearing  # noqa: E402
from speech_fixtures import decode  # noqa: E402

MODELS = ("base.en", "tiny")
SPEECH_SETS = ("fixtures", "pink30", "pink20", "pink10", "babble30", "babble20", "babble10",
               "quiet", "clipped")
CALL = '{"mode":"call"}'
DICTATION = '{"mode":"dictation"}'
POCKETSPHINX_DETAILS = '{"mode":"call","details":true,"model":"pocketsphinx"}'


def finals(binary, model, path, setup=CALL, events=False):
    """The finals of one `--fast --output text` run of earshot on `path`; with `events`, of a
    run with JSON events (partials decoded too, as a host gets them)."""
    command = [binary, "--model", model, "--audio", path, "--fast"]
    run = neural_peers.measure(command + ([] if events else ["--output", "text"]),
                               stdin_text=setup + "\n", until_event="ended" if events else None)
    if run.status != 0:
        raise RuntimeError(f"earshot --model {model} on {path}: status {run.status}: "
                           f"{run.stderr.strip()}")
    lines = [line.strip() for line in run.stdout.decode("utf-8", "replace").splitlines()
             if line.strip()]
    if not events:
        return lines
    return [e["text"] for e in map(json.loads, lines) if e.get("type") == "final"]


def audio(binary, out, pool):
    """{"speech": {set: [(path, words)]}, "cuts": {tuning|heldout: [(path, word)]},
    "spaced": {"tuning 1.0s"...: (path, reference)}, "silent": [path]}, made with the hearing
    and session benches' own functions."""
    fixtures = hearing.fixture_set()
    speech = {"fixtures": fixtures, **hearing.noisy_sets(out, fixtures)}
    silent = (hearing.noise_only(out) + hearing.music_only(out) +
              session_hearing.tone_files(out))
    cuts, spaced = {}, {}
    for name, recordings in (("tuning", hearing.real_set(out)),
                             ("heldout", hearing.heldout_set(out))):
        paths = [p for p, _ in recordings]
        ours = pool.map(lambda p: session_hearing.earshot([binary], p, POCKETSPHINX_DETAILS),
                        paths)
        cli = pool.map(decode, paths)
        ours, cli = list(ours), list(cli)
        folder = os.path.join(out, f"{name}-words")
        os.makedirs(folder, exist_ok=True)
        cuts[name] = []
        for (path, ref), heard, decoded in zip(recordings, ours, cli):
            for i, (word, a, b) in enumerate(session_hearing.agreed_words(heard, decoded, ref)):
                target = os.path.join(folder, f"{os.path.splitext(os.path.basename(path))[0]}"
                                              f"-{i}-{word}.wav")
                session_hearing.cut(path, target, a, b)
                cuts[name].append((target, word))
        folder = os.path.join(out, f"{name}-speech")
        os.makedirs(folder, exist_ok=True)
        speech_parts = [session_hearing.speech_only(p, d, folder) for p, d in zip(paths, cli)]
        reference = " ".join(w for _, w in recordings)
        for spacing in session_hearing.SPACINGS:
            key = f"{name} {spacing:.1f}s"
            spaced[key] = (session_hearing.joined(out, f"{name}-{spacing:.1f}s.wav",
                                                  speech_parts, (spacing,)), reference)
    return {"speech": speech, "cuts": cuts, "spaced": spaced, "silent": silent}


def measure_model(binary, name, sets, pool):
    """Every figure of one model: {"wer": {set: fraction}, "one_word": {set: {...}},
    "spaced": {key: fraction}, "silent": {file: [finals]}, "texts": [lines]}."""
    model = f"openai/whisper-{name}"
    scorer = neural_peers.Scorer(neural_models.reference_dir(name))

    def heard(rows, setup=CALL, events=False):
        return list(pool.map(lambda row: finals(binary, model, row[0], setup, events), rows))

    figures = {"wer": {}, "one_word": {}, "spaced": {}, "silent": {}, "texts": []}
    texts = figures["texts"]
    for set_name in SPEECH_SETS:
        rows = sets["speech"][set_name]
        texts_heard = [" ".join(f) for f in heard(rows)]
        figures["wer"][set_name] = scorer.wer([(w, t) for (_, w), t in zip(rows, texts_heard)])
        texts += [f"{set_name} {os.path.basename(p)}: {t!r}" for (p, _), t in
                  zip(rows, texts_heard)]
    for set_name, cuts in sets["cuts"].items():
        call, dictation = heard(cuts), heard(cuts, DICTATION)
        figures["one_word"][set_name] = {
            "n": len(cuts),
            "final_call": sum(bool(f) for f in call),
            "final_dictation": sum(bool(f) for f in dictation),
            "word_call": sum(scorer.normalise(w) in scorer.normalise(" ".join(f)).split()
                             for (_, w), f in zip(cuts, call)),
            "wer_call": scorer.wer([(w, " ".join(f)) for (_, w), f in zip(cuts, call)]),
            "wer_dictation": scorer.wer([(w, " ".join(f))
                                         for (_, w), f in zip(cuts, dictation)])}
        texts += [f"word {set_name} {os.path.basename(p)}: call {c}, dictation {d}"
                  for (p, _), c, d in zip(cuts, call, dictation)]
    keys = list(sets["spaced"])
    for events in (False, True):
        label = ", events" if events else ""
        for key, got in zip(keys, heard([sets["spaced"][k] for k in keys], CALL, events)):
            figures["spaced"][key + label] = scorer.wer([(sets["spaced"][key][1],
                                                          " ".join(got))])
            texts.append(f"{key}{label}: {got}")
    silent = sets["silent"]
    for path, got in zip(silent, heard([(p, "") for p in silent])):
        figures["silent"][os.path.basename(path)] = got
    return figures


def table(results):
    lines = []
    for name, f in results.items():
        wer = {k: f"{100 * v:.1f}" for k, v in f["wer"].items()}
        lines.append(f"openai/whisper-{name} (--fast, call mode, finals; WER %, Whisper "
                     "normaliser)")
        lines.append(f"  clean {wer['fixtures']}; pink 30/20/10 dB {wer['pink30']} / "
                     f"{wer['pink20']} / {wer['pink10']}; babble {wer['babble30']} / "
                     f"{wer['babble20']} / {wer['babble10']}; -35 dBFS {wer['quiet']}; "
                     f"+6 dB clipped {wer['clipped']}")
        for set_name, o in f["one_word"].items():
            lines.append(f"  one word, {set_name}: {o['n']} clips, a final for "
                         f"{o['final_call']} (call), {o['final_dictation']} (dictation), "
                         f"the word among the call's words {o['word_call']}; WER "
                         f"call {100 * o['wer_call']:.1f}, dictation "
                         f"{100 * o['wer_dictation']:.1f}")
        lines.append("  sentences apart: " + "; ".join(
            f"{k} {100 * v:.1f}" for k, v in f["spaced"].items()))
        silent = f["silent"]
        lines.append(f"  no speech: {sum(len(v) for v in silent.values())} finals from "
                     f"{len(silent)} files")
        lines += [f"    {file}: {got}" for file, got in silent.items() if got]
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--binary", required=True)
    parser.add_argument("--models", default=",".join(MODELS))
    parser.add_argument("--jobs", type=int, default=4, help="earshot processes at once")
    parser.add_argument("--out", default=os.path.join(BENCH, "out", "whisper-hearing"))
    args = parser.parse_args()
    binary = os.path.abspath(args.binary)
    started = time.monotonic()
    os.makedirs(args.out, exist_ok=True)
    with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
        sets = audio(binary, args.out, pool)
        results = {name: measure_model(binary, name, sets, pool)
                   for name in args.models.split(",")}
    with open(os.path.join(args.out, "whisper-hearing.json"), "w", encoding="utf-8") as f:
        json.dump(results, f, indent=1)
    print(table(results))
    print(f"({time.monotonic() - started:.0f} s)")


if __name__ == "__main__":
    main()
