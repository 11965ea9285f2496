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
  names      the session bench's name sentences (flite, eight rare names), each without
             "words", with "words":[ITS NAME], and with each other sentence's name (a wrong
             name, which must not come out): how many finals hold the name given;
             names-live: the same sentences on the virtual microphone, one call each, with
             and without their name
  babble     the hearing bench's babble (three fixtures at once) without a speaker, joined to
             BABBLE_SECONDS, as mixed and at -40 dBFS RMS: the finals (reported)
  live       the tuning and held-out sets joined (as neural_peers.py joins them) played in one
             call each on the virtual microphone (48 kHz stereo), JSON events with partials, as
             a host hears them: WER, each word's first text behind its audio, CPU per second of
             the file and of its recordings, peak RSS
  stream     whisper.cpp's `stream` approach (neural_peers.stream_steps, step 0.5 s,
             length 5 s, keep 0.2 s, 4 threads) on the same joined files, paced on a virtual
             clock by each step's measured wall time (--stream-sets) and with every step
             heard (--every-step): WER, text behind audio, CPU per second of audio

    build/bench-venv/bin/python bench/whisper_hearing.py --binary build/earshot \
        [--models base.en,tiny] [--jobs 4] [--out DIR] [--only PARTS]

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
import stats  # noqa: E402
from speech_fixtures import FIXTURES, decode, wav_seconds  # noqa: E402

MODELS = ("base.en", "tiny")
SPEECH_SETS = ("fixtures", "pink30", "pink20", "pink10", "babble30", "babble20", "babble10",
               "quiet", "clipped")
CALL = '{"mode":"call"}'
DICTATION = '{"mode":"dictation"}'
POCKETSPHINX_DETAILS = '{"mode":"call","details":true,"model":"pocketsphinx"}'
PARTS = ("fixtures", "one-word", "spacing", "no-speech", "names", "babble", "names-live", "live",
         "stream")
BABBLE_SECONDS = 180
BABBLE_QUIET_DBFS = -40
MIC_RATE, MIC_CHANNELS = 48000, 2
# whisper.cpp's stream example as issue-sized steps: --step 500 --length 5000 --keep 200, its
# own defaults otherwise (4 threads, the whole 30 s encoder window).
STREAM = {"threads": 4, "step": 0.5, "length": 5.0, "keep": 0.2, "audio_ctx": 0}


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


def babble_alone(out, noisy):
    """The hearing bench's babble files (three fixtures at once, no speaker over them) joined
    to BABBLE_SECONDS: [(path, label)] as mixed and at BABBLE_QUIET_DBFS."""
    folder = os.path.join(noisy, "noisy")
    files = sorted(os.path.join(folder, f) for f in os.listdir(folder)
                   if f.startswith("babble-") and f.endswith(".wav"))
    chosen, seconds = [], 0.0
    for path in files:
        if seconds >= BABBLE_SECONDS:
            break
        chosen.append(path)
        seconds += wav_seconds(path)
    mixed = os.path.join(out, "babble-alone.wav")
    hearing.sox(*chosen, mixed, "trim", 0, BABBLE_SECONDS)
    quiet = os.path.join(out, f"babble-alone{BABBLE_QUIET_DBFS}.wav")
    hearing.at_level(mixed, quiet, BABBLE_QUIET_DBFS)
    return [(mixed, "as mixed"), (quiet, f"{BABBLE_QUIET_DBFS} dBFS")]


def audio(binary, out, pool, parts, joined_sets=("tuning", "heldout")):
    """{"speech": {set: [(path, words)]}, "cuts": {tuning|heldout: [(path, word)]},
    "spaced": {"tuning 1.0s"...: (path, reference)}, "silent": [path], "names": [(path,
    name)], "babble": [(path, label)], "joined": {set: (rows, path, reference)}}, made with the
    hearing and session benches' own functions, for the parts asked for."""
    fixtures = hearing.fixture_set()
    speech, silent, names, babble, joined = {}, [], [], [], {}
    if "fixtures" in parts or "babble" in parts:
        speech = {"fixtures": fixtures, **hearing.noisy_sets(out, fixtures)}
    if "babble" in parts:
        babble = babble_alone(out, out)
    if "no-speech" in parts:
        silent = (hearing.noise_only(out) + hearing.music_only(out) +
                  session_hearing.tone_files(out))
    if "names" in parts or "names-live" in parts:
        names = session_hearing.names(out)
    if "live" in parts or "stream" in parts:
        joined, _ = neural_peers.build_sets(out, joined_sets)
    cuts, spaced = {}, {}
    wanted = [("tuning", hearing.real_set), ("heldout", hearing.heldout_set)]
    for name, recordings in ((n, made(out)) for n, made in wanted
                             if "one-word" in parts or "spacing" in parts):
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
    return {"speech": speech, "cuts": cuts, "spaced": spaced, "silent": silent,
            "names": names, "babble": babble, "joined": joined}


def measure_model(binary, name, sets, pool, parts):
    """Every --fast figure of one model, for the parts asked for: {"wer": {set: fraction},
    "one_word": {set: {...}}, "spaced": {key: fraction}, "silent": {file: [finals]},
    "names": {...}, "babble": {label: [finals]}, "texts": [lines]}."""
    model = f"openai/whisper-{name}"
    scorer = neural_peers.Scorer(neural_models.reference_dir(name))

    def heard(rows, setup=CALL, events=False):
        return list(pool.map(lambda row: finals(binary, model, row[0], setup, events), rows))

    figures = {"wer": {}, "one_word": {}, "spaced": {}, "silent": {}, "babble": {},
               "texts": []}
    texts = figures["texts"]
    for set_name in SPEECH_SETS if "fixtures" in parts else ():
        rows = sets["speech"][set_name]
        texts_heard = [" ".join(f) for f in heard(rows)]
        figures["wer"][set_name] = scorer.wer([(w, t) for (_, w), t in zip(rows, texts_heard)])
        texts += [f"{set_name} {os.path.basename(p)}: {t!r}" for (p, _), t in
                  zip(rows, texts_heard)]
    for set_name, cuts in sets["cuts"].items() if "one-word" in parts else ():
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
    keys = list(sets["spaced"]) if "spacing" in parts else []
    for events in (False, True) if keys else ():
        label = ", events" if events else ""
        for key, got in zip(keys, heard([sets["spaced"][k] for k in keys], CALL, events)):
            figures["spaced"][key + label] = scorer.wer([(sets["spaced"][key][1],
                                                          " ".join(got))])
            texts.append(f"{key}{label}: {got}")
    silent = sets["silent"]
    for path, got in zip(silent, heard([(p, "") for p in silent])):
        figures["silent"][os.path.basename(path)] = got
    if "names" in parts:
        figures["names"] = names_with_words(
            lambda runs: list(pool.map(lambda r: finals(binary, model, *r), runs)), scorer,
            sets["names"], texts)
    babble = sets["babble"]
    for (_, label), got in zip(babble, heard(babble, CALL, True)):
        figures["babble"][label] = got
    return figures


def names_with_words(heard, scorer, said, texts):
    """The name sentences without "words", with their own name as "words", and with every
    other sentence's name (`heard([(path, setup)])` gives each run's finals): {"n", "without",
    "with", "wrong_pairs", "wrong_heard" (finals that hold the wrong name given), and the
    sentences' WER without words, with their own and with the wrong names}."""
    spoken = {name: sentence for name, _, sentence in session_hearing.NAMES}

    def setup(name):
        return json.dumps({"mode": "call", "words": [name.capitalize()]})

    def holds(name, got):
        return scorer.normalise(name) in scorer.normalise(" ".join(got)).split()

    wrong = [(path, name, other) for path, name in said for _, other in said if other != name]
    got = heard([(path, CALL) for path, _ in said] +
                [(path, setup(name)) for path, name in said] +
                [(path, setup(other)) for path, _, other in wrong])
    without, own, wrong_got = got[:len(said)], got[len(said):2 * len(said)], got[2 * len(said):]
    texts += [f"name {name}: without {w}, with words {o}" for (_, name), w, o in
              zip(said, without, own)]
    texts += [f"name {name} given {other}: {g}" for (_, name, other), g in zip(wrong, wrong_got)
              if holds(other, g)]
    return {
        "n": len(said),
        "without": sum(holds(name, got) for (_, name), got in zip(said, without)),
        "with": sum(holds(name, got) for (_, name), got in zip(said, own)),
        "wrong_pairs": len(wrong),
        "wrong_heard": sum(holds(other, g) for (_, _, other), g in zip(wrong, wrong_got)),
        "wer_without": scorer.wer([(spoken[name], " ".join(got))
                                   for (_, name), got in zip(said, without)]),
        "wer_own": scorer.wer([(spoken[name], " ".join(got))
                               for (_, name), got in zip(said, own)]),
        "wer_wrong": scorer.wer([(spoken[name], " ".join(g))
                                 for (_, name, _), g in zip(wrong, wrong_got)])}


def recording_spans(rows):
    """(start, end) in seconds of each recording in the file session_hearing.joined made of
    them with session_hearing.GAPS."""
    spans, at = [], session_hearing.LEAD_IN
    for i, (path, _) in enumerate(rows):
        seconds = wav_seconds(path)
        spans.append((at, at + seconds))
        at += seconds + session_hearing.GAPS[i % len(session_hearing.GAPS)]
    return spans


def lag_figures(lags, missed):
    ordered = stats.summary([lag for _, lag in lags]) or {}
    return {"median": ordered.get("median"), "p90": ordered.get("p90"), "timed": len(lags),
            "never_shown": missed}


def half_way_rss_kb(run, start, seconds):
    """The high-water mark of resident memory half way through a call of `seconds` from
    `start`: against the peak at its end, what utterances of lengths not heard before add
    (kernels kept for each window's shape, say)."""
    return max((x.hwm_kb for x in run.samples if x.at <= start + seconds / 2), default=0)


def measure_live(binary, name, joined, out):
    """The joined sets live in one call each on the virtual microphone: {set: {"earshot":
    {...}}}."""
    import session
    model = f"openai/whisper-{name}"
    scorer = neural_peers.Scorer(neural_models.reference_dir(name))
    figures = {}
    options = argparse.Namespace(command=[binary, "--model", model], fixtures=FIXTURES,
                                 out=out, rate=MIC_RATE, channels=MIC_CHANNELS)
    words_of = {set_name: decode(wav).words for set_name, (_, wav, _) in joined.items()}
    bench = session.Bench(options)
    try:
        for set_name, (rows, wav, reference) in joined.items():
            seconds = wav_seconds(wav)
            print(f"live: {model} on the {set_name} set joined, {seconds:.0f} s on the "
                  "virtual microphone", flush=True)
            played = os.path.join(out, f"{set_name}-joined-mic.wav")
            hearing.sox(wav, "-r", MIC_RATE, "-c", MIC_CHANNELS, "-b", 16, played)
            run, entry = bench.call(played)
            start = entry["start_monotonic"]
            texts = [(at, e.get("text", "")) for at, e in run.timed_events()
                     if e.get("type") in ("partial", "final")]
            finals_heard = [e["text"] for _, e in run.of("final")]
            spans = recording_spans(rows)
            speech_cpu = sum(run.cpu_between(start + a + session.DECODE_SHIFT,
                                             start + b + session.DECODE_SHIFT)
                             for a, b in spans)
            figures[set_name] = {"earshot": {
                "wer": scorer.wer([(reference, " ".join(finals_heard))]),
                "finals": len(finals_heard), "recordings": len(rows),
                "partials": len(texts) - len(finals_heard),
                "lag": lag_figures(*stats.shown_lags(texts, start, words_of[set_name])),
                "cpu_per_s": run.cpu_between(start, start + seconds) / seconds,
                "cpu_per_speech_s": speech_cpu / sum(b - a for a, b in spans),
                "peak_rss_mb": run.peak_rss_kb() / 1024,
                "half_way_rss_mb": half_way_rss_kb(run, start, seconds) / 1024,
                "texts": finals_heard}}
    finally:
        bench.close()
    return figures


def measure_names_live(binary, name, said, out):
    """The name sentences on the virtual microphone, one call each, without "words" and with
    their own name: {"n", "without", "with", "texts"}."""
    import session
    scorer = neural_peers.Scorer(neural_models.reference_dir(name))
    options = argparse.Namespace(command=[binary, "--model", f"openai/whisper-{name}"],
                                 fixtures=FIXTURES, out=out, rate=MIC_RATE,
                                 channels=MIC_CHANNELS)
    bench = session.Bench(options)
    figures = {"n": len(said), "without": 0, "with": 0, "texts": []}
    try:
        for path, spoken in said:
            played = os.path.join(out, f"{spoken}-mic.wav")
            hearing.sox(path, "-r", MIC_RATE, "-c", MIC_CHANNELS, "-b", 16, played)
            for key, setup in (("without", {"mode": "call"}),
                               ("with", {"mode": "call", "words": [spoken.capitalize()]})):
                run, _ = bench.call(played, setup=setup)
                got = " ".join(e["text"] for _, e in run.of("final"))
                figures[key] += scorer.normalise(spoken) in scorer.normalise(got).split()
                figures["texts"].append(f"{spoken} {key} words, live: {got!r}")
    finally:
        bench.close()
    return figures


def measure_stream(binary, name, joined, out, paced_sets, every_sets):
    """whisper.cpp's stream approach on the joined sets: paced on `paced_sets`, every step
    heard on `every_sets`: {set: {"stream paced": {...}, "stream every step": {...}}}."""
    scorer = neural_peers.Scorer(neural_models.reference_dir(name))
    ggml = neural_models.ggml_file(name, os.path.join(os.path.dirname(binary), "bench-neural"))
    scratch = os.path.join(out, "scratch")
    os.makedirs(scratch, exist_ok=True)
    figures = {}
    runs = [(s, "stream paced", True) for s in paced_sets] + [
        (s, "stream every step", False) for s in every_sets]
    for set_name, label, paced in runs:
        _, wav, reference = joined[set_name]
        seconds = wav_seconds(wav)
        words_heard = decode(wav).words
        print(f"live: whisper.cpp's stream approach ({label}) on the {set_name} set joined",
              flush=True)
        run, result = neural_peers.run_stream(ggml, wav, scratch, paced=paced, **STREAM)
        steps = result["steps"]
        walls = [b["shown"] - a["shown"] for a, b in zip(steps, steps[1:])]
        figures.setdefault(set_name, {})[
            f"{label}, step {STREAM['step']:g} s, {STREAM['threads']} threads"] = {
            "wer": scorer.wer([(reference, " ".join(result["lines"]))]),
            "lag": lag_figures(*stats.shown_lags([(x["shown"], x["text"]) for x in steps],
                                                 0.0, words_heard)),
            "step_cpu_median": stats.summary([x["cpu"] for x in steps])["median"],
            "steps": len(steps), "dropped_s": result["dropped_s"],
            "cpu_per_s": sum(x["cpu"] for x in steps) / seconds,
            "process_cpu_s": run.cpu, "load_s": result["load_seconds"],
            "step_wall_median": stats.summary(walls)["median"] if paced and walls else None,
            "peak_rss_mb": run.peak_kb / 1024, "lines": result["lines"]}
    return figures


def live_table(live):
    lines = ["  live in one call (JSON events, partials on) beside whisper.cpp's stream "
             f"approach (length {STREAM['length']:g} s, keep {STREAM['keep']:g} s, "
             f"{STREAM['threads']} threads)"]
    for set_name, runs in live.items():
        for label, f in runs.items():
            lag = f["lag"]
            median = "-" if lag["median"] is None else f"{1000 * lag['median']:.0f}"
            p90 = "-" if lag["p90"] is None else f"{1000 * lag['p90']:.0f}"
            extra = (f" ({f['half_way_rss_mb']:.0f} MB half way), {f['finals']} finals for "
                     f"{f['recordings']} recordings, CPU per s of speech "
                     f"{f['cpu_per_speech_s']:.3f}" if label == "earshot" else
                     f", {f['steps']} steps, {f['dropped_s']:.0f} s of audio dropped, CPU "
                     f"per step {f['step_cpu_median']:.2f} s (median)")
            lines.append(f"    {set_name:8} {label:28} WER {100 * f['wer']:.1f} %, text behind "
                         f"audio median {median} ms p90 {p90} ms ({lag['timed']} words, "
                         f"{lag['never_shown']} never shown), CPU per s of audio "
                         f"{f['cpu_per_s']:.3f}, peak RSS {f['peak_rss_mb']:.0f} MB{extra}")
    return "\n".join(lines)


def table(results):
    lines = []
    for name, f in results.items():
        wer = {k: f"{100 * v:.1f}" for k, v in f["wer"].items()}
        lines.append(f"openai/whisper-{name} (--fast, call mode, finals; WER %, Whisper "
                     "normaliser)")
        if wer:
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
        if f["spaced"]:
            lines.append("  sentences apart: " + "; ".join(
                f"{k} {100 * v:.1f}" for k, v in f["spaced"].items()))
        silent = f["silent"]
        if silent:
            lines.append(f"  no speech: {sum(len(v) for v in silent.values())} finals from "
                         f"{len(silent)} files")
        lines += [f"    {file}: {got}" for file, got in silent.items() if got]
        n = f.get("names")
        if n:
            lines.append(f"  names ({n['n']}): heard without words {n['without']}, with "
                         f"words {n['with']}; a wrong name given: in {n['wrong_heard']} of "
                         f"{n['wrong_pairs']} finals; WER without words "
                         f"{100 * n['wer_without']:.1f}, own name {100 * n['wer_own']:.1f}, "
                         f"a wrong name {100 * n['wer_wrong']:.1f}")
        n = f.get("names_live")
        if n:
            lines.append(f"  names live ({n['n']}): heard without words {n['without']}, with "
                         f"words {n['with']}")
        for label, got in f["babble"].items():
            lines.append(f"  babble alone, {BABBLE_SECONDS} s {label}: {len(got)} finals "
                         f"{got}")
        if f.get("live"):
            lines.append(live_table(f["live"]))
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--binary", required=True)
    parser.add_argument("--models", default=",".join(MODELS))
    parser.add_argument("--jobs", type=int, default=4, help="earshot processes at once")
    parser.add_argument("--out", default=os.path.join(BENCH, "out", "whisper-hearing"))
    parser.add_argument("--only", default=",".join(PARTS[:-3]),
                        help="a comma-separated subset of " + ",".join(PARTS) + " (default: "
                        "all but names-live, live, which plays 12 minutes of audio, and stream)")
    parser.add_argument("--live-sets", default="tuning,heldout",
                        help="the joined sets that live and stream hear")
    parser.add_argument("--stream-sets", default="tuning,heldout",
                        help="of those, the ones the stream approach runs on, paced")
    parser.add_argument("--every-step", default="tuning",
                        help="the joined sets it runs on with every step heard")
    parser.add_argument("--stream-step", type=float, default=STREAM["step"],
                        help="the stream approach's step (its --step, in seconds)")
    parser.add_argument("--stream-length", type=float, default=STREAM["length"],
                        help="its window (--length, in seconds)")
    parser.add_argument("--stream-threads", type=int, default=STREAM["threads"],
                        help="its threads (-t)")
    args = parser.parse_args()
    binary = os.path.abspath(args.binary)
    parts = set(args.only.split(","))
    STREAM.update(step=args.stream_step, length=args.stream_length,
                  threads=args.stream_threads)
    args.out = os.path.abspath(args.out)
    started = time.monotonic()
    os.makedirs(args.out, exist_ok=True)
    with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
        sets = audio(binary, args.out, pool, parts, args.live_sets.split(","))
        results = {name: measure_model(binary, name, sets, pool, parts)
                   for name in args.models.split(",")}
    for name in args.models.split(","):
        live = results[name]["live"] = {}
        if "names-live" in parts:
            results[name]["names_live"] = measure_names_live(binary, name, sets["names"],
                                                             args.out)
        if "live" in parts:
            live.update(measure_live(binary, name, sets["joined"], args.out))
        if "stream" in parts:
            streamed = measure_stream(binary, name, sets["joined"], args.out,
                                      [s for s in args.stream_sets.split(",") if s],
                                      [s for s in args.every_step.split(",") if s])
            for set_name, runs in streamed.items():
                live.setdefault(set_name, {}).update(runs)
    with open(os.path.join(args.out, "whisper-hearing.json"), "w", encoding="utf-8") as f:
        json.dump(results, f, indent=1)
    print(table(results))
    print(f"({time.monotonic() - started:.0f} s)")


if __name__ == "__main__":
    main()
