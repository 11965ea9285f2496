#!/usr/bin/env python3
"""make bench: earshot on the virtual microphone, driven as a host drives it, over the bench
set in bench/sets/, beside PocketSphinx's own command-line decoder on the same audio and model.
Prints each figure with its target and PASS or MISS, and writes bench/out/results.md,
results.json and call-timeline.png. With --soak MINUTES it runs one long call instead."""

import argparse
import json
import os
import subprocess
import sys
import time
from concurrent.futures import ThreadPoolExecutor

BENCH = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(BENCH)
sys.path.insert(0, os.path.join(ROOT, "tools"))

import concat  # noqa: E402
import fast  # noqa: E402
import hearing  # noqa: E402
import report  # noqa: E402
import session_hearing  # noqa: E402
import stats  # noqa: E402
from earshot_driver import BINARY  # noqa: E402
from session import Bench, load_set, read_call, speech_cpu, speech_windows, thread_cpu  # noqa: E402
from speech_fixtures import FIXTURES, decode, wav_seconds, word_error_rate  # noqa: E402
from virtual_mic import VirtualMicError  # noqa: E402

# --- the phases ---------------------------------------------------------------------------------


def add_memory(results, run):
    results["peak_rss_mb"].append(run.peak_rss_kb() / 1024)
    results["private_mb"].append(run.peak_private_kb() / 1024)


def measure_ready(bench, spec, results):
    print(f"ready: {spec['runs']} starts", flush=True)
    warm = bench.start(spec["setup"])
    bench.listening(warm)
    bench.end_run(warm)
    for _ in range(spec["runs"]):
        run = bench.start(spec["setup"])
        at = bench.listening(run)
        bench.end_run(run)
        results["ready"].append(at - run.started)
        results["idle_rss_mb"].append(run.peak_rss_kb() / 1024)


def add_lags(results, item, lags, missed):
    results["partial_lag"] += [lag for _, lag in lags]
    results["partial_lag_words"] += [(item, word, round(lag, 3)) for word, lag in lags]
    results["words_never_shown"] += missed


def measure_dictation(bench, spec, results):
    items = bench.utterances(spec["utterances"])
    print(f"dictation: {len(items)} sentences", flush=True)
    for label, script, reference in items:
        wav = bench.joined_wav(label, script)
        run = bench.start(spec["setup"])
        bench.listening(run)
        before = bench.play([spec["lead"]] + script)
        played = bench.entries(before, 1 + len(script), wav_seconds(wav) + spec["lead"] + 10)
        speech = [e for e in played[1:] if e["kind"] == "wav"]
        if run.wait_for("ended", 10.0) is None:
            results["notes"].append(f"dictation {label}: did not end by itself; stop sent")
        bench.end_run(run)
        texts = [e["text"] for _, e in run.of("final")]
        hypothesis = " ".join(texts)
        results["wer_pairs"].append((reference, hypothesis))
        results["dictation"].append({"item": label, "reference": reference, "final": texts})
        lags, missed = stats.word_lags([(t, e["text"]) for t, e in run.of("partial")],
                                       played[1]["start_monotonic"], bench.words_of(wav))
        add_lags(results, label, lags, missed)
        cpu, seconds = speech_cpu(run, speech)
        results["cpu_speech_runs"].append(cpu / seconds)
        add_memory(results, run)


def measure_stop(bench, spec, results):
    items = bench.utterances(spec["utterances"])
    print(f"stop mid-utterance: {len(items)} sentences", flush=True)
    for label, script, _ in items:
        duration = wav_seconds(bench.joined_wav(label, script))
        run = bench.start(spec["setup"])
        bench.listening(run)
        before = bench.play([spec["lead"]] + script)
        speech = bench.started_entry(before + 1, spec["lead"] + 5)
        time.sleep(max(0.0, speech["start_monotonic"] + spec["stop_at"] * duration
                       - time.monotonic()))
        run.stop()
        stop_sent = run.stop_sent
        got = run.wait_for("final", 6.0, after=stop_sent)
        ended = run.wait_for("ended", 6.0, after=stop_sent)
        bench.end_run(run)
        if got is None:
            results["notes"].append(f"stop in {label}: no final (nothing heard yet?)")
        else:
            results["final_after_stop"].append(got[0] - stop_sent)
        if ended:
            results["ended_after_stop"].append(ended[0] - stop_sent)
        bench.entries(before, 1 + len(script), duration + spec["lead"] + 10)  # let it drain


def measure_call(bench, spec, results, runs):
    script = spec["script"]
    names = [n for n in script if isinstance(n, str)]
    references = [bench.references[n] for n in names]
    print(f"call: {runs} runs of {len(names)} sentences with pauses", flush=True)
    wav = bench.joined_wav("call-script.wav", script)
    for r in range(runs):
        run = bench.start(spec["setup"])
        bench.listening(run)
        before = bench.play(script)
        played = bench.entries(before, len(script), wav_seconds(wav) + 10)
        speech = [e for e in played if e["kind"] == "wav"]
        deadline = time.monotonic() + 3.0  # the last sentence settles within the budget
        while len(run.of("final")) < len(speech) and time.monotonic() < deadline:
            time.sleep(0.05)
        bench.end_run(run)
        segs, pairs, lost, repeated, spurious, details = read_call(run, speech, references)
        results["wer_call_pairs"] += pairs
        results["wer_pairs"] += pairs  # with the dictation runs: the fixture set
        results["call_lost"] += lost
        results["call_repeated"] += repeated + spurious
        for seg in segs:
            if seg.last_change():
                results["final_after_change"].append(seg.final[0] - seg.last_change())
            if seg.item is not None:
                fixture = names[seg.item]
                lags, missed = stats.word_lags(seg.partials, speech[seg.item]["start_monotonic"],
                                               bench.words_of(bench.path(fixture)))
                add_lags(results, fixture, lags, missed)
        cpu, seconds = speech_cpu(run, speech)
        results["cpu_speech_runs"].append(cpu / seconds)
        results["threads_speech"].append(thread_cpu(run, speech_windows(speech)))
        add_memory(results, run)
        results["call"].append({"run": r, "utterances": details})
        if r == 0:
            png = os.path.join(bench.out, "call-timeline.png")
            title = (f"earshot, call mode: {len(names)} sentences on the virtual microphone "
                     f"({bench.options.rate} Hz, {bench.options.channels} ch)")
            word_ends = [entry["start_monotonic"] + end for entry, name in zip(speech, names)
                         for _, _, end in bench.words_of(bench.path(name))]
            if not report.timeline_png(png, run.started, speech, word_ends, run.timed_events(),
                                       run.stop_sent, title):
                results["notes"].append("gnuplot failed to draw call-timeline.png")


def measure_silence(bench, spec, results, meanwhile=None):
    """The listener on silence; `meanwhile` runs as it listens (the engine's own decoder: its
    own CPU time and memory are its process's, and it leaves the listener's alone)."""
    seconds = sum(spec["script"])
    print(f"silence: {seconds:g} s", flush=True)
    run = bench.start(spec["setup"])
    bench.listening(run)
    before = bench.play(spec["script"])
    if meanwhile:
        meanwhile()
    played = bench.entries(before, len(spec["script"]), seconds + 10)
    bench.end_run(run)
    start, stop = played[0]["start_monotonic"] + 1.0, played[-1]["end_monotonic"]
    step = spec["window"]
    t = start
    while t + step <= stop + 1e-6:
        results["cpu_silence"].append(run.cpu_between(t, t + step) / step)
        t += step
    results["threads_silence"] = thread_cpu(run, [(start, stop)])
    results["silence_events"] = len(run.of("partial")) + len(run.of("final"))
    add_memory(results, run)


def measure_cli(bench, dictation_spec, runs):
    """The decoder's figures: load time and memory from a near-empty file; CPU per second of
    speech beyond that load from the fixtures joined into one file (so that the load is paid
    once); word error rates on each fixture and on the call script as one file."""
    empty = os.path.join(bench.audio, "empty.wav")
    concat.concatenate(empty, [0.1])
    call_script = load_set("call")["script"]
    files = [(bench.joined_wav(label, script), reference)
             for label, script, reference in bench.utterances(dictation_spec["utterances"])]
    # The call script's fixtures weigh as much as in the listener's figure, heard in every run.
    called = [(bench.path(n), bench.references[n]) for n in call_script if isinstance(n, str)]
    weights = [1] * len(files) + [runs] * len(called)
    files += called
    joined_script = [0.5]
    for path, _ in files:
        joined_script += [path, 0.5]
    joined = os.path.join(bench.audio, "fixtures-joined.wav")
    concat.concatenate(joined, joined_script)
    speech_seconds = sum(wav_seconds(path) for path, _ in files)
    print(f"pocketsphinx_continuous: {runs} loads, {runs} decodings of {speech_seconds:.0f} s "
          f"of speech, {len(files)} files", flush=True)
    decode(empty)  # warm-up
    loads, load_cpus, rss = [], [], []
    for _ in range(runs):
        d = decode(empty)
        loads.append(d.wall)
        load_cpus.append(d.cpu)
        rss.append(d.max_rss_kb / 1024)
    load_cpu = stats.summary(load_cpus)["median"]
    cpu_speech = []
    for _ in range(runs):
        d = decode(joined)
        cpu_speech.append(max(0.0, d.cpu - load_cpu) / speech_seconds)
        rss.append(d.max_rss_kb / 1024)
    pairs = []
    for (path, reference), weight in zip(files, weights):
        bench.words_of(path)
        pairs += [(reference, bench.decoded[path].text)] * weight
    reference = " ".join(bench.references[n] for n in call_script if isinstance(n, str))
    call_wav = bench.joined_wav("call-script.wav", call_script)
    return {"load": stats.summary(loads), "cpu_audio": stats.summary(cpu_speech),
            "peak_rss": stats.summary(rss), "load_cpu": load_cpu,
            "wer": _single(word_error_rate(pairs)),
            "wer_call": _single(word_error_rate([(reference, decode(call_wav).text)])),
            "texts": [{"file": os.path.basename(p), "text": bench.decoded[p].text}
                      for p, _ in files]}


# Processes at once in the hearing phase: each file is decoded on a fresh decoder, by
# hearing_bench and by the engine's CLI.
HEARING_WORKERS = 6


def measure_hearing(options):
    """The hearing sets (bench/hearing.py) through hearing_bench, each file on a fresh decoder,
    and through the engine's CLI: word error rates per set, finals from noise alone in call
    mode. Returns (ours, the decoder's, notes)."""
    out = os.path.join(options.out, "hearing")
    sets = hearing.build(out)
    files = sum(len(rows) for rows in sets.values())
    print(f"hearing: {len(sets)} sets, {files} files, each on a fresh decoder, beside "
          f"pocketsphinx_continuous", flush=True)

    def ours_on(name):
        command = [options.hearing_bench, "--tsv", os.path.join(out, name + ".tsv")]
        if name in ("noise", "music"):
            command.insert(1, "--call")
        lines = subprocess.run(command, capture_output=True, text=True, check=True).stdout
        heard = {}
        for line in lines.splitlines():
            path, cpu, seconds, *finals = line.split("\t")
            heard[path] = (float(cpu), float(seconds), finals)
        return name, heard

    with ThreadPoolExecutor(HEARING_WORKERS) as pool:
        # The largest sets first, so that no worker is left with a long one at the end.
        order = sorted(sets, key=lambda n: -sum(os.path.getsize(p) for p, _ in sets[n]))
        heard = dict(pool.map(ours_on, order))
        paths = [path for rows in sets.values() for path, _ in rows]
        theirs = dict(zip(paths, pool.map(decode, paths)))
    ours, cli, cpu = {}, {}, []
    for name, rows in sets.items():
        if name in ("noise", "music"):
            continue
        ours[f"hearing_{name}"] = _single(word_error_rate(
            [(words, " ".join(heard[name][path][2])) for path, words in rows]))
        cli[f"hearing_{name}"] = _single(word_error_rate(
            [(words, theirs[path].text) for path, words in rows]))
        cpu.append((name, sum(c for c, _, _ in heard[name].values()) /
                    sum(s for _, s, _ in heard[name].values())))
    music = heard["music"]
    ours["hearing_music"] = _single(sum(len(finals) for _, _, finals in music.values()))
    cli["hearing_music"] = _single(sum(len([h for h in theirs[path].hypotheses if h.strip()])
                                       for path, _ in sets["music"]))
    noise = heard["noise"]
    ours["hearing_noise"] = _single(sum(len(finals) for _, _, finals in noise.values()))
    cli["hearing_noise"] = _single(sum(len([h for h in theirs[path].hypotheses if h.strip()])
                                       for path, _ in sets["noise"]))
    notes = [
        "Hearing sets: each file on a fresh decoder (hearing_bench), the decoder's CLI on the "
        "same files; finals from noise alone: the CLI's figure is its non-empty utterances.",
        "Finals from noise alone and from music, per file (earshot / CLI): " + ", ".join(
            f"{os.path.basename(path)} {len(heard[name][path][2])} / "
            f"{len([h for h in theirs[path].hypotheses if h.strip()])}"
            for name in ("noise", "music") for path, _ in sets[name]) + ".",
        "Decoding CPU per second of audio (hearing_bench, without capture and queues): " +
        ", ".join(f"{name} {value:.3f}" for name, value in cpu) + ".",
    ]
    texts = {name: [{"file": os.path.basename(path), "reference": words,
                     "finals": heard[name][path][2], "cli": theirs[path].text}
                    for path, words in rows] for name, rows in sets.items()}
    return ours, cli, notes, texts


def measure_session(options):
    """The real sets heard as a session (bench/session_hearing.py): file by file, one joined
    call-mode run, sentences 1.0 and 3.0 s apart, one-word utterances, names, steady tones, all
    with --fast and beside the decoder's CLI. Returns (ours, the decoder's, notes, figures)."""
    print("session: the tuning and held-out sets file by file and joined, one-word "
          "utterances, names, tones (--fast), beside pocketsphinx_continuous", flush=True)
    figures = session_hearing.measure(options.command, os.path.join(options.out, "session"),
                                      session_hearing.JOBS)
    ours, cli = {}, {}
    for name, f in figures["sets"].items():
        for key, run in (("files", "files"), ("joined", "joined"), ("1s", "1.0s"),
                         ("3s", "3.0s")):
            ours[f"session_{name}_{key}"] = _single(f["wer"][run])
            cli[f"session_{name}_{key}"] = _single(f["wer"]["cli_" + run])
        o = f["one_word"]
        ours[f"session_{name}_word_lost"] = _single(2 * o["n"] - o["final_call"] -
                                                    o["final_dictation"])
        cli[f"session_{name}_word_lost"] = _single(o["n"] - o["cli_word"])
        ours[f"session_{name}_word_wer"] = _single(o["wer_call"])
        cli[f"session_{name}_word_wer"] = _single(o["wer_cli"])
    tuning, heldout = figures["sets"]["tuning"], figures["sets"]["heldout"]
    ours["session_peak_rss"] = _single(tuning["rss_mb"])
    cli["session_peak_rss"] = _single(tuning["cli_rss_mb"])
    ours["session_private"] = _single(tuning["private_mb"])
    names = figures["names"]
    ours["session_names_missed"] = _single(names["n"] - names["earshot"])
    cli["session_names_missed"] = _single(names["n"] - names["cli"])
    ours["session_tones"] = _single(sum(figures["tones"].values()))
    words_of = {name: f["one_word"] for name, f in figures["sets"].items()}
    notes = [
        f"Session: the tuning set is bench/sets/real.tsv ({tuning['recordings']} recordings, "
        f"{tuning['words']} words), the held-out set bench/sets/heldout.tsv "
        f"({heldout['recordings']} recordings, {heldout['words']} words: telephone prompts "
        "read by one speaker, 16 kHz wideband G.722), which no setting is tuned on. One "
        "call-mode run: the recordings joined after 1 s of silence with gaps of 0.8, 1.2, 2 "
        "and 3 s in turn, all finals against all references; live: the same file "
        "on the virtual microphone. Sentences 1.0 / 3.0 s apart: the recordings' speech alone "
        "(0.1 s around the CLI's words) joined so.",
        "One-word utterances (words cut from the recordings where earshot and the CLI both put "
        "a word of the reference, 0.1 s margin, 1 s of silence around): " + "; ".join(
            f"{name} set {o['n']} words, a final for {o['final_call']} in call mode and "
            f"{o['final_dictation']} in dictation, word error rate in dictation "
            f"{100 * o['wer_dictation']:.1f} %" for name, o in words_of.items()) +
        "; the CLI's figure for words without a final is those it wrote nothing for.",
        f"Names: {names['n']} flite sentences, each with a rare name the dictionary holds, said "
        f"without \"words\": earshot heard {names['earshot']}, the CLI {names['cli']}. Tones: "
        + ", ".join(f"{hz} Hz {n}" for hz, n in figures["tones"].items()) + " finals.",
        f"Held-out set's call-mode run: peak RSS {heldout['rss_mb']:.1f} MB, private "
        f"{heldout['private_mb']:.1f} MB (the CLI {heldout['cli_rss_mb']:.1f} MB).",
    ]
    return ours, cli, notes, figures


def measure_neural(options):
    """The neural engine beside faster-whisper, whisper.cpp and the reference implementation
    (bench/neural_peers.py, in the bench's own venv). Returns (its figures or None, its table or
    a note why it did not run)."""
    python = os.path.join(options.venv, "bin", "python")
    if not os.access(python, os.X_OK):
        return None, f"Neural peers: skipped, no venv at {options.venv} (run bench/setup-venv)."
    out = os.path.join(options.out, "neural")
    print("neural: earshot's Whisper engine beside faster-whisper, whisper.cpp and the "
          "reference on the tuning and held-out sets", flush=True)
    command = [python, os.path.join(BENCH, "neural_peers.py"), "--binary", options.binary,
               "--out", out, "--runs", str(options.runs), "--models", options.neural_models]
    if subprocess.run(command).returncode != 0:
        return None, "Neural peers: bench/neural_peers.py failed (its errors are above)."
    with open(os.path.join(out, "neural.json")) as f:
        document = json.load(f)
    with open(os.path.join(out, "neural.md")) as f:
        return document, f.read()


def measure_session_live(bench, wav, reference, results):
    """The joined tuning set on the virtual microphone in one call."""
    seconds = wav_seconds(wav)
    print(f"session: the tuning set's {seconds:.0f} s call on the virtual microphone",
          flush=True)
    run, _ = bench.call(wav)
    finals = [e["text"] for _, e in run.of("final")]
    results["session_live"] = word_error_rate([(reference, " ".join(finals))])
    results["session_live_finals"] = finals
    add_memory(results, run)


def _single(value):
    return {"median": value, "min": value, "max": value, "n": 1}


def _ready_to_run(options):
    problems = []
    if not (os.path.isfile(options.binary) and os.access(options.binary, os.X_OK)):
        problems.append(f"no program at {options.binary} (build first: make)")
    if "hearing" in _phases(options) and not os.access(options.hearing_bench, os.X_OK):
        problems.append(f"no hearing_bench at {options.hearing_bench} "
                        "(cmake --build build --target hearing_bench)")
    if not os.path.isfile(os.path.join(options.fixtures, "references.tsv")):
        problems.append(f"no references.tsv in {options.fixtures}")
    for problem in problems:
        print(f"bench: {problem}", file=sys.stderr)
    return not problems


PHASES = ("ready", "call", "dictation", "stop", "silence", "cli", "hearing", "session", "fast",
          "neural")


def _phases(options):
    return options.only.split(",") if options.only else PHASES


def measure_on_microphone(options, phases, results, cli, live=None):
    """The phases that drive the binary on the virtual microphone, and the decoder's CLI;
    `live` is the session phase's (joined file, reference) to play in one call."""
    bench = Bench(options)
    try:
        if live:
            measure_session_live(bench, *live, results)
        if "ready" in phases:
            measure_ready(bench, load_set("ready"), results)
        if "call" in phases:
            measure_call(bench, load_set("call"), results, options.runs)
        if "dictation" in phases:
            measure_dictation(bench, load_set("dictation"), results)
        if "stop" in phases:
            measure_stop(bench, load_set("stop"), results)
        def decoder():
            cli.update(measure_cli(bench, load_set("dictation"), options.runs))
        with_decoder = decoder if "cli" in phases else None
        if "silence" in phases and not options.no_silence:
            measure_silence(bench, load_set("silence"), results, with_decoder)
        elif with_decoder:
            with_decoder()
    finally:
        bench.close()
    if bench.stderr_bytes():
        results["notes"].append(f"earshot wrote {bench.stderr_bytes()} bytes on standard error "
                                f"(kept in {bench.stderr_path}); it should write none.")


def microphone_notes(options, results, ours):
    """The notes under the table on the runs on the virtual microphone."""
    notes = [
        f"{options.rate} Hz {options.channels}-channel virtual microphone; "
        f"{options.runs} call runs, {len(results['dictation'])} dictation sentences, "
        f"{len(results['final_after_stop'])} stops, {len(results['partial_lag'])} words timed "
        f"({results['words_never_shown']} of the decoder's words never shown in a partial).",
        "The decoder's ready figure is its whole run on 0.1 s of audio (load and exit); its CPU "
        "is per second of speech beyond that load, on the fixtures joined into one file; its "
        "memory is the largest of its runs.",
        f"Call runs: {results['call_lost']} utterances without a final, "
        f"{results['call_repeated']} extra finals.",
    ]
    if ours["partial_lag"]:
        slow = sorted(results["partial_lag_words"], key=lambda x: -x[2])[:3]
        notes.append(f"Partial lag p90 {ours['partial_lag']['p90'] * 1000:.0f} ms; slowest: " +
                     ", ".join(f"\"{w}\" in {i} {lag * 1000:.0f} ms" for i, w, lag in slow) +
                     " (a word first guessed wrong shows late).")
    for label, by_thread in (("speech (first call run)", (results["threads_speech"] or [{}])[0]),
                             ("silence", results["threads_silence"])):
        if by_thread:
            shares = sorted(((n, c) for n, c in by_thread.items() if c >= 0.0005),
                            key=lambda kv: -kv[1])
            notes.append(f"CPU per second of {label}, by thread: " +
                         ", ".join(f"{name} {cpu:.3f}" for name, cpu in shares))
    return notes


def run_bench(options):
    results = {k: [] for k in ("ready", "idle_rss_mb", "final_after_stop", "ended_after_stop",
                               "final_after_change", "partial_lag", "partial_lag_words",
                               "cpu_speech_runs", "cpu_silence", "peak_rss_mb", "private_mb",
                               "wer_pairs", "wer_call_pairs",
                               "dictation", "call", "notes", "threads_speech")}
    results.update(words_never_shown=0, call_lost=0, call_repeated=0, threads_silence={})
    started = time.monotonic()
    phases = _phases(options)
    cli, hearing_figures, hearing_notes, hearing_texts = {}, {}, [], {}
    if "hearing" in phases:
        hearing_figures, hearing_cli, hearing_notes, hearing_texts = measure_hearing(options)
        cli.update(hearing_cli)
    session_figures, session_notes, session = {}, [], None
    if "session" in phases:
        session_figures, session_cli, session_notes, session = measure_session(options)
        cli.update(session_cli)
    on_microphone = set(phases) - {"hearing", "fast", "neural"}
    if on_microphone:
        live = session["sets"]["tuning"]["joined"] if session else None
        measure_on_microphone(options, phases, results, cli, live)
    if "session_live" in results:
        session_figures["session_tuning_live"] = _single(results["session_live"])
    fast_files = {"earshot": {}, "cli": {}, "notes": []}
    if "fast" in phases:
        fast_files = fast.measure(options.command, options.out, options.runs)
        cli.update(fast_files["cli"])
    ours = {
        "ready": stats.summary(results["ready"]),
        "final_after_stop": stats.summary(results["final_after_stop"]),
        "final_after_change": stats.summary(results["final_after_change"]),
        "partial_lag": stats.summary(results["partial_lag"]),
        "cpu_speech": stats.summary(results["cpu_speech_runs"]),
        "cpu_silence": stats.summary(results["cpu_silence"]),
        "peak_rss": stats.summary(results["peak_rss_mb"]),
        "private_rss": (stats.summary(results["private_mb"]) if results["private_mb"]
                        else None),
        "wer": _single(word_error_rate(results["wer_pairs"])) if results["wer_pairs"] else None,
        "wer_call": (_single(word_error_rate(results["wer_call_pairs"]))
                     if results["wer_call_pairs"] else None),
        **hearing_figures,
        **session_figures,
        **fast_files["earshot"],
    }
    neural, neural_table = (measure_neural(options) if "neural" in phases
                            else (None, ""))
    verdict = report.verdicts(ours, cli)
    notes = microphone_notes(options, results, ours) if on_microphone - {"session"} else []
    notes += hearing_notes + session_notes + fast_files["notes"] + results["notes"]
    table = report.markdown(ours, cli, verdict, notes)
    if neural_table:
        table += "\n## The neural engine beside its peers (bench/neural_peers.py)\n\n" + \
            neural_table
    with open(os.path.join(options.out, "results.md"), "w") as f:
        f.write(table)
    document = {"earshot": ours, "pocketsphinx_continuous": cli, "verdicts": verdict,
                "notes": notes, "options": {k: v for k, v in vars(options).items()},
                "raw": {k: results[k] for k in ("ready", "idle_rss_mb", "final_after_stop",
                                                "ended_after_stop", "final_after_change",
                                                "partial_lag", "partial_lag_words",
                                                "cpu_speech_runs", "cpu_silence",
                                                "peak_rss_mb", "private_mb", "dictation",
                                                "call", "silence_events", "threads_speech",
                                                "threads_silence")
                        if k in results},
                "hearing": hearing_texts,
                "session": session and {
                    "texts": session["texts"], "live_finals": results.get("session_live_finals"),
                    "sets": {name: {k: v for k, v in f.items() if k != "joined"}
                             for name, f in session["sets"].items()},
                    "names": session["names"], "tones": session["tones"]},
                "neural": neural,
                "seconds": time.monotonic() - started}
    report.write_json(os.path.join(options.out, "results.json"), document)
    print()
    print(table)
    for key, label, *_ in report.FIGURES:
        print(f"{verdict.get(key) or '----':4}  {label}")
    print(f"\nwrote {options.out}/results.md, results.json, call-timeline.png "
          f"in {time.monotonic() - started:.0f} s")
    return 0


def parse_args(argv):
    parser = argparse.ArgumentParser(prog="bench.py", description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--binary", default=BINARY)
    parser.add_argument("--model", default="pocketsphinx",
                        help="what earshot hears with in the phases beside PocketSphinx's CLI "
                        "(pocketsphinx, or a Whisper model such as openai/whisper-base.en to "
                        "measure it live); the neural phase names its own models")
    parser.add_argument("--hearing-bench", help="the hearing_bench program (default: "
                        "bench/hearing_bench beside the binary)")
    parser.add_argument("--fixtures", default=FIXTURES)
    parser.add_argument("--out", default=os.path.join(BENCH, "out"))
    parser.add_argument("--runs", type=int, default=3,
                        help="repetitions of the call script and of the decoder's runs")
    parser.add_argument("--rate", type=int, default=48000, help="the microphone's rate")
    parser.add_argument("--channels", type=int, default=2, help="the microphone's channels")
    parser.add_argument("--no-silence", action="store_true",
                        help="skip the minute of silence")
    parser.add_argument("--only", metavar="PHASES",
                        help="a comma-separated subset of " + ",".join(PHASES))
    parser.add_argument("--venv", help="the bench's Python environment for the neural peers "
                        "(default: bench-venv beside the binary; bench/setup-venv makes it)")
    parser.add_argument("--neural-models", default="tiny,base.en",
                        help="the Whisper models of the neural phase (openai/whisper-NAME)")
    parser.add_argument("--soak", type=float, metavar="MINUTES",
                        help="run one call of this many minutes instead")
    return parser.parse_args(argv)


def main(argv):
    options = parse_args(argv)
    options.binary = os.path.abspath(options.binary)
    options.command = [options.binary, "--model", options.model]
    options.venv = os.path.abspath(options.venv or os.path.join(
        os.path.dirname(options.binary), "bench-venv"))
    options.hearing_bench = os.path.abspath(options.hearing_bench or os.path.join(
        os.path.dirname(options.binary), "bench", "hearing_bench"))
    os.makedirs(options.out, exist_ok=True)
    if not _ready_to_run(options):
        return 1
    try:
        if options.soak:
            import soak
            return soak.run(options)
        return run_bench(options)
    except (RuntimeError, VirtualMicError) as e:
        print(f"bench: {e}", file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
