#!/usr/bin/env python3
"""The neural engine's bench: earshot's Whisper engine beside faster-whisper (CTranslate2, int8),
whisper.cpp (its Python binding, pywhispercpp) and the reference implementation (transformers on
PyTorch, greedy), on the same model and the same audio: the tuning set (bench/sets/real.tsv) and
the held-out set (bench/sets/heldout.tsv), reported apart.

Every run is a child process of its own, measured from outside: CPU seconds (user + system, all
threads, from wait4), wall seconds, and peak RSS (VmHWM sampled every 20 ms, and the child's own
at its exit). Per peer, model and set:

  load    the program on 0.1 s of audio: start, model load, exit
  files   every recording on a fresh decoder (the peers: one process, one transcription call per
          file; earshot: one `--audio FILE --fast` process per file); CPU per second of audio is
          the decoding alone (the runs' CPU less their loads')
  joined  the recordings joined as the session bench joins them (1 s of silence, then gaps of
          0.8, 1.2, 2 and 3 s in turn) in one process: the peer's own long-form transcription,
          earshot in call mode; CPU per second of audio with the load

Peers run greedy (beam 1, English, transcribe), once on one thread and once at their own
default (faster-whisper 4 threads, whisper.cpp min(4, cores)). WER: the Whisper papers' English
normaliser (transformers' EnglishTextNormalizer with the model's normalizer.json) on the
references and on every hypothesis alike, then words and edit distance as the rest of the bench.

    build/bench-venv/bin/python bench/neural_peers.py --binary build/earshot [--models tiny,base.en]
        [--sets tuning,heldout] [--peers reference,faster-whisper,whisper.cpp,earshot] [--jobs 4]

Writes OUT/neural.json (every figure and text), OUT/neural.md (the table) and
build/bench-neural/reference-tokens.json (the reference's greedy token ids per file, for
the check that earshot's greedy tokens are the same).
Runs in the bench's virtual environment (bench/setup-venv); its worker mode is this file too.
"""

import argparse
import concurrent.futures
import json
import os
import subprocess
import sys
import threading
import time
import wave

BENCH = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(BENCH)
sys.path.insert(0, os.path.join(ROOT, "tools"))
sys.path.insert(0, BENCH)

MODELS = ("tiny", "base.en")
SETS = ("tuning", "heldout")
PEERS = ("reference", "faster-whisper", "whisper.cpp", "earshot")
TIMED_PEERS = ("faster-whisper", "whisper.cpp")  # run on one thread and at their default
RATE = 16000
TIMEOUT = 1800
SAMPLE_SECONDS = 0.02
LOADS = 5  # runs on 0.1 s of audio; their median is the load taken off the file-by-file CPU
ONE_THREAD = ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS")


# --- the worker: one peer, one model, one process ----------------------------------------------


def _samples(path):
    import numpy
    with wave.open(path, "rb") as w:
        if (w.getnchannels(), w.getsampwidth(), w.getframerate()) != (1, 2, RATE):
            raise ValueError(f"{path}: not 16 kHz mono 16-bit")
        pcm = w.readframes(w.getnframes())
    return numpy.frombuffer(pcm, dtype=numpy.int16).astype(numpy.float32) / 32768.0


def _own_peak_kb():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


class FasterWhisper:
    def __init__(self, model, threads):
        from faster_whisper import WhisperModel
        self.model = WhisperModel(model, device="cpu", compute_type="int8", cpu_threads=threads)

    def transcribe(self, audio, long_form):
        segments, _ = self.model.transcribe(audio, language="en", task="transcribe",
                                            beam_size=1, without_timestamps=not long_form)
        return {"text": " ".join(s.text.strip() for s in segments)}


class WhisperCpp:
    def __init__(self, model, threads):
        from pywhispercpp.model import Model
        options = {"n_threads": threads} if threads else {}
        self.model = Model(model, redirect_whispercpp_logs_to=None, print_progress=False,
                           print_realtime=False, language="en", **options)

    def transcribe(self, audio, long_form):
        segments = self.model.transcribe(audio, no_timestamps=not long_form)
        return {"text": " ".join(s.text.strip() for s in segments)}


class Reference:
    """transformers' Whisper, greedy, no timestamps (long-form: timestamps, as it requires)."""

    def __init__(self, model, threads):
        import torch
        from transformers import WhisperForConditionalGeneration, WhisperProcessor
        torch.set_num_threads(threads or 4)
        self.torch = torch
        self.processor = WhisperProcessor.from_pretrained(model)
        self.model = WhisperForConditionalGeneration.from_pretrained(
            model, dtype=torch.float32).eval()
        multilingual = self.model.config.vocab_size >= 51865
        self.options = {"language": "en", "task": "transcribe"} if multilingual else {}

    def transcribe(self, audio, long_form):
        tokenizer = self.processor.tokenizer
        if long_form:
            inputs = self.processor(audio, sampling_rate=RATE, return_tensors="pt",
                                    truncation=False, padding="longest",
                                    return_attention_mask=True)
            with self.torch.inference_mode():
                ids = self.model.generate(inputs.input_features,
                                          attention_mask=inputs.attention_mask, num_beams=1,
                                          do_sample=False, return_timestamps=True,
                                          **self.options)
            return {"text": tokenizer.decode(ids[0], skip_special_tokens=True).strip()}
        features = self.processor(audio, sampling_rate=RATE, return_tensors="pt").input_features
        with self.torch.inference_mode():
            ids = self.model.generate(features, num_beams=1, do_sample=False,
                                      return_timestamps=False, **self.options)[0].tolist()
        text = tokenizer.decode(ids, skip_special_tokens=True).strip()
        special = set(tokenizer.all_special_ids)
        return {"text": text, "tokens": [i for i in ids if i not in special]}


WORKERS = {"faster-whisper": FasterWhisper, "whisper.cpp": WhisperCpp, "reference": Reference}


def stream_steps(transcribe, audio, step, length, keep, paced=True):
    """whisper.cpp's `stream` example in its sliding-window mode (a step given, no VAD) over
    `audio` as a microphone would deliver it, on a virtual clock: each step waits for `step`
    seconds of new audio after the last, or, when the transcription took longer than that,
    takes only the latest `step` seconds (the example's capture buffer hands out the newest
    audio, and what came before it is lost); the window is the new audio after up to
    `length` + `keep` - `step` seconds of the previous window; the clock then moves on by the
    transcription's measured wall time (`paced`), or not at all: every step heard, each text
    shown its own wall time after its audio, as on a machine with cores enough to run steps
    side by side. Every max(1, length / step - 1) steps the line is settled and the next
    window starts from the last `keep` seconds. Returns {"steps": [{"audio_end", "shown" (the
    virtual time its text was printed), "window", "cpu", "text"}], "lines": the settled lines
    and the last one, "dropped_s"}."""
    import numpy
    n_step, n_keep = int(step * RATE), int(keep * RATE)
    n_length = int(length * RATE)
    new_line = max(1, round(length / step) - 1)
    seconds = len(audio) / RATE
    clock = cleared = dropped = 0.0
    old = numpy.zeros(0, dtype=numpy.float32)
    steps, lines, text = [], [], ""
    while True:
        dropped += max(0.0, clock - cleared - step)
        clock = max(clock, cleared + step)
        if clock > seconds:
            break
        end = int(round(clock * RATE))
        new = audio[end - n_step : end]
        cleared = clock
        take = min(len(old), max(0, n_keep + n_length - len(new)))
        window = numpy.concatenate([old[len(old) - take :], new])
        old = window
        wall, cpu = time.monotonic(), time.process_time()
        text = transcribe(window)
        shown = clock + time.monotonic() - wall
        if paced:
            clock = shown
        steps.append({"audio_end": end / RATE, "shown": shown, "window": len(window) / RATE,
                      "cpu": time.process_time() - cpu, "text": text})
        if len(steps) % new_line == 0:
            lines.append(text)
            old = window[len(window) - n_keep :]
            text = ""
    if text:
        lines.append(text)
    return {"steps": steps, "lines": lines, "dropped_s": dropped}


def stream_worker(argv):
    """stream GGML THREADS STEP LENGTH KEEP AUDIO_CTX paced|every OUT.json WAV: whisper.cpp's stream
    approach (stream_steps) through its Python binding with the example's decoding settings
    (greedy, one segment, no timestamps printed, no context carried over, temperature
    fallback on, English); writes stream_steps' result with "load_seconds" and "peak_kb"."""
    model, threads, step, length, keep, audio_ctx, pacing, out, path = argv
    from pywhispercpp.model import Model
    started = time.monotonic()
    engine = Model(model, redirect_whispercpp_logs_to=None, print_progress=False,
                   print_realtime=False, print_timestamps=False, single_segment=True,
                   max_tokens=0, no_context=True, language="en", n_threads=int(threads),
                   audio_ctx=int(audio_ctx))
    loaded = time.monotonic() - started

    def transcribe(window):
        return " ".join(s.text.strip() for s in engine.transcribe(window)).strip()

    result = stream_steps(transcribe, _samples(path), float(step), float(length), float(keep),
                          pacing == "paced")
    with open(out, "w") as f:
        json.dump({**result, "load_seconds": loaded, "peak_kb": _own_peak_kb()}, f)
    return 0


def worker(argv):
    """worker PEER MODEL THREADS long|short OUT.json WAV...: transcribes each WAV on a fresh
    decoder call and writes {"results": [...], "load_seconds", "peak_kb"}."""
    peer, model, threads, form, out, paths = (argv[0], argv[1], int(argv[2]), argv[3], argv[4],
                                              argv[5:])
    started = time.monotonic()
    engine = WORKERS[peer](model, threads)
    loaded = time.monotonic() - started
    results = [engine.transcribe(_samples(p), form == "long") for p in paths]
    with open(out, "w") as f:
        json.dump({"results": results, "load_seconds": loaded, "peak_kb": _own_peak_kb()}, f)
    return 0


# --- measuring a child process ------------------------------------------------------------------


class Run:
    """One child's figures: cpu (user + system seconds), wall seconds, peak_kb (VmHWM), maxrss_kb
    (wait4's, which counts the parent's pages from before the exec too), status, stdout and
    stderr."""

    def __init__(self, cpu, wall, peak_kb, maxrss_kb, status, stdout, stderr):
        self.cpu, self.wall, self.peak_kb, self.maxrss_kb = cpu, wall, peak_kb, maxrss_kb
        self.status, self.stdout, self.stderr = status, stdout, stderr


def _hwm_kb(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def measure(command, stdin_text=None, until_event=None, env=None):
    """Runs `command` to its end. `stdin_text` is written first and standard input kept open
    until an event line of type `until_event` is read (a host's way with earshot), else closed.
    CPU from wait4 on this child alone; peak RSS from its VmHWM, sampled, since a child's
    ru_maxrss also counts the memory of the process that forked it."""
    started = time.monotonic()
    proc = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, env=env)
    out, err = [], []

    def read_stdout():
        for line in proc.stdout:
            out.append(line)
            if until_event and _event_type(line) == until_event:
                _close(proc.stdin)

    def read_stderr():
        err.append(proc.stderr.read())

    readers = [threading.Thread(target=read_stdout), threading.Thread(target=read_stderr)]
    for r in readers:
        r.start()
    if stdin_text:
        try:
            proc.stdin.write(stdin_text.encode())
            proc.stdin.flush()
        except OSError:
            pass
    if not until_event:
        _close(proc.stdin)
    peak, deadline = 0, started + TIMEOUT
    while True:
        pid, status, usage = os.wait4(proc.pid, os.WNOHANG)
        if pid:
            break
        peak = max(peak, _hwm_kb(proc.pid))
        if time.monotonic() > deadline:
            proc.kill()
        time.sleep(SAMPLE_SECONDS)
    wall = time.monotonic() - started
    proc.returncode = os.waitstatus_to_exitcode(status)
    _close(proc.stdin)
    for r in readers:
        r.join()
    return Run(usage.ru_utime + usage.ru_stime, wall, peak, usage.ru_maxrss, proc.returncode,
               b"".join(out),
               b"".join(err).decode(errors="replace"))


def _event_type(line):
    try:
        return json.loads(line).get("type")
    except ValueError:
        return None


def _close(stream):
    try:
        stream.close()
    except OSError:
        pass


def run_worker(arguments, out, what, env=None):
    """(Run, the JSON written to `out`) of this script run again with `arguments` (a worker that
    writes its result to `out`); its peak RSS is the larger of the two measures."""
    run = measure([sys.executable, os.path.abspath(__file__)] + arguments, env=env)
    if run.status != 0:
        raise RuntimeError(f"{what} ended with status {run.status}: "
                           f"{run.stderr.strip().splitlines()[-1:] or ''}")
    with open(out) as f:
        result = json.load(f)
    os.unlink(out)
    run.peak_kb = max(run.peak_kb, result["peak_kb"])
    return run, result


def run_peer(peer, model, threads, form, paths, scratch):
    """(Run, the worker's JSON) of one worker process."""
    out = os.path.join(scratch, f"{peer}-{os.path.basename(model)}-{threads}-{form}-"
                                f"{time.monotonic_ns()}.json")
    env = dict(os.environ)
    if threads == 1:  # numpy's BLAS and any OpenMP pool too, not only the peer's own threads
        env.update({name: "1" for name in ONE_THREAD})
    return run_worker(["worker", peer, model, str(threads), form, out] + list(paths), out,
                      f"{peer} on {model}", env=env)


def run_earshot(binary, model, path):
    """(Run, the finals joined) of `earshot --model MODEL --audio PATH --fast --output text` in
    call mode: the finals alone, one a line, as the peers give them (the live phases measure
    the partials' cost)."""
    run = measure([binary, "--model", model, "--audio", path, "--fast", "--output", "text"],
                  stdin_text='{"mode":"call"}\n')
    lines = run.stdout.decode("utf-8", "replace") if isinstance(run.stdout, bytes) else run.stdout
    return run, " ".join(line.strip() for line in lines.splitlines() if line.strip())


def run_stream(ggml, path, scratch, threads, step, length, keep, audio_ctx=0, paced=True):
    """(Run, stream_steps' result) of the stream approach (stream_worker) on one file."""
    out = os.path.join(scratch, f"stream-{time.monotonic_ns()}.json")
    return run_worker(["stream", ggml, str(threads), str(step), str(length), str(keep),
                       str(audio_ctx), "paced" if paced else "every", out, path], out,
                      f"the stream approach on {path}")


def earshot_missing(binary, model, empty):
    """None if earshot runs MODEL, else the reason (no --model yet, no engine, no model)."""
    if not (os.path.isfile(binary) and os.access(binary, os.X_OK)):
        return f"no program at {binary}"
    run, _ = run_earshot(binary, model, empty)
    if run.status == 0:
        return None
    lines = run.stderr.strip().splitlines()
    return f"exit status {run.status}" + (f": {lines[0]}" if lines else "")


# --- word error rate ----------------------------------------------------------------------------


class Scorer:
    """WER with the Whisper papers' English normaliser on both sides."""

    def __init__(self, reference_dir):
        from transformers.models.whisper.english_normalizer import EnglishTextNormalizer
        with open(os.path.join(reference_dir, "normalizer.json")) as f:
            self.normalise = EnglishTextNormalizer(json.load(f))

    def wer(self, pairs):
        from speech_fixtures import word_error_rate
        return word_error_rate([(self.normalise(r), self.normalise(h)) for r, h in pairs])


# --- the bench ----------------------------------------------------------------------------------


def audio_seconds(path):
    with wave.open(path, "rb") as w:
        return w.getnframes() / w.getframerate()


def build_sets(out, names):
    """{set: (rows [(wav, words)], joined wav, joined reference)} in OUT."""
    import concat
    import hearing
    import session_hearing
    made = {"tuning": hearing.real_set, "heldout": hearing.heldout_set}
    sets = {}
    for name in names:
        rows = made[name](out)
        joined = session_hearing.joined(out, f"{name}-joined.wav", [p for p, _ in rows],
                                        session_hearing.GAPS)
        sets[name] = (rows, joined, " ".join(w for _, w in rows))
    empty = os.path.join(out, "empty.wav")
    concat.concatenate(empty, [0.1])
    return sets, empty


def _figure(runs, seconds, load=None, count=1):
    """CPU and wall per second of audio (less `count` loads where given) and peak RSS (MB)."""
    cpu = sum(r.cpu for r in runs) - (load.cpu * count if load else 0)
    wall = sum(r.wall for r in runs) - (load.wall * count if load else 0)
    return {"cpu_per_s": max(0.0, cpu) / seconds, "wall_per_s": max(0.0, wall) / seconds,
            "cpu_s": cpu, "wall_s": wall, "peak_rss_mb": max(r.peak_kb for r in runs) / 1024,
            "ru_maxrss_mb": max(r.maxrss_kb for r in runs) / 1024,
            "audio_s": seconds}


def _median_run(runs):
    """The run of median CPU."""
    runs = sorted(runs, key=lambda r: r.cpu)
    return runs[len(runs) // 2]


def write_tokens(path, tokens):
    """Adds {model: {set: {file: {"tokens", "text"}}}} to the token file at `path`, keeping the
    models and sets this run did not measure."""
    document = {"models": {}}
    if os.path.isfile(path):
        with open(path) as f:
            document = json.load(f)
    document["about"] = ("transformers' greedy token ids per file (num_beams=1, no timestamps, "
                         "English, transcribe): the text's tokens, without the forced prefix "
                         "and the end of text")
    for model, sets in tokens.items():
        document["models"].setdefault(model, {}).update(sets)
    with open(path + ".partial", "w") as f:
        json.dump(document, f, indent=1)
    os.replace(path + ".partial", path)


class Jobs:
    """Runs, keyed by what they measure: those that may share the machine `jobs` at a time,
    then those that must run alone one by one. results[key] lists the results in order."""

    def __init__(self):
        self.items, self.results = [], {}

    def add(self, key, call, alone=False):
        self.items.append((key, call, alone))

    def run(self, jobs):
        done = {}
        with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
            futures = {i: pool.submit(call[0], *call[1:])
                       for i, (_, call, alone) in enumerate(self.items) if not alone}
            done.update({i: f.result() for i, f in futures.items()})
        for i, (_, call, alone) in enumerate(self.items):
            if alone:
                done[i] = call[0](*call[1:])
        for i, (key, _, _) in enumerate(self.items):
            self.results.setdefault(key, []).append(done[i])


def bench(options):
    import neural_models
    out = options.out
    scratch = os.path.join(out, "scratch")
    os.makedirs(scratch, exist_ok=True)
    sets, empty = build_sets(out, options.sets)
    document = {"models": {}, "notes": [], "options": vars(options)}
    tokens = {}
    for model in options.models:
        reference_dir = neural_models.reference_dir(model)
        paths = {"reference": reference_dir,
                 "faster-whisper": neural_models.ctranslate2_dir(model, options.models_dir),
                 "whisper.cpp": neural_models.ggml_file(model, options.models_dir)}
        scorer = Scorer(reference_dir)
        earshot_model = reference_dir
        figures = document["models"][model] = {"paths": paths, "earshot_model": earshot_model,
                                               "sets": {}}
        peers = [p for p in options.peers if p != "earshot"]
        runs = []  # (peer, threads) for each peer configuration
        for peer in peers:
            runs += ([(peer, 1), (peer, 0)] if peer in TIMED_PEERS else [(peer, 0)])
        jobs = Jobs()
        for peer, threads in runs:
            # A peer on its default threads runs alone, so that no other run slows its threads.
            alone = peer == "reference" or threads != 1
            job = lambda form, files, peer=peer, threads=threads: (
                run_peer(peer, paths[peer], threads, form, files, scratch))
            for _ in range(LOADS):
                jobs.add((peer, threads, "load"), [job, "short", [empty]], alone)
            for name, (rows, joined, _) in sets.items():
                jobs.add((peer, threads, name, "files"), [job, "short", [p for p, _ in rows]],
                         alone)
                for _ in range(options.runs if peer != "reference" else 1):
                    jobs.add((peer, threads, name, "joined"), [job, "long", [joined]], alone)
        missing = None
        if "earshot" in options.peers:
            missing = earshot_missing(options.binary, earshot_model, empty)
            if missing:
                document["notes"].append(f"earshot on {model}: skipped ({missing})")
                print(f"neural: earshot skipped on {model}: {missing}", file=sys.stderr)
            else:
                def earshot_job(path):
                    return run_earshot(options.binary, earshot_model, path)
                # Alone too: its own threads, whatever their number, keep the machine to
                # themselves, so that its wall time is its own.
                for _ in range(LOADS):
                    jobs.add(("earshot", 0, "load"), [earshot_job, empty], True)
                for name, (rows, joined, _) in sets.items():
                    for p, _ in rows:
                        jobs.add(("earshot", 0, name, "files"), [earshot_job, p], True)
                    for _ in range(options.runs):
                        jobs.add(("earshot", 0, name, "joined"), [earshot_job, joined], True)
                runs.append(("earshot", 0))
        print(f"neural: whisper-{model}: {len(jobs.items)} runs", flush=True)
        jobs.run(options.jobs)
        for name, (rows, joined, reference) in sets.items():
            seconds = sum(audio_seconds(p) for p, _ in rows)
            joined_seconds = audio_seconds(joined)
            per_set = figures["sets"][name] = {"files": len(rows), "audio_s": seconds,
                                               "joined_audio_s": joined_seconds, "peers": {}}
            for peer, threads in runs:
                label = peer if peer not in TIMED_PEERS else (
                    f"{peer} {'1 thread' if threads == 1 else 'default threads'}")
                load_run = _median_run([r for r, _ in jobs.results[(peer, threads, "load")]])
                done = jobs.results[(peer, threads, name, "files")]
                joined_done = jobs.results[(peer, threads, name, "joined")]
                if peer == "earshot":
                    file_runs = [r for r, _ in done]
                    texts = [t for _, t in done]
                    joined_text = joined_done[0][1]
                else:
                    file_runs = [done[0][0]]
                    texts = [r["text"] for r in done[0][1]["results"]]
                    joined_text = joined_done[0][1]["results"][0]["text"]
                    if peer == "reference":
                        tokens.setdefault(model, {})[name] = {
                            os.path.basename(p): {"tokens": r["tokens"], "text": r["text"]}
                            for (p, _), r in zip(rows, done[0][1]["results"])}
                joined_run = _median_run([r for r, _ in joined_done])
                per_set["peers"][label] = {
                    "threads": threads,
                    "load": {"cpu_s": load_run.cpu, "wall_s": load_run.wall,
                             "peak_rss_mb": load_run.peak_kb / 1024},
                    "files": {**_figure(file_runs, seconds, load_run, len(file_runs)),
                              "wer": scorer.wer(zip([w for _, w in rows], texts))},
                    "joined": {**_figure([joined_run], joined_seconds),
                               "wer": scorer.wer([(reference, joined_text)]),
                               "runs": len(joined_done)},
                    "texts": {"files": [{"file": os.path.basename(p), "reference": w,
                                         "text": t} for (p, w), t in zip(rows, texts)],
                              "joined": joined_text}}
                print(f"neural: {model} {name} {label}: files WER "
                      f"{100 * per_set['peers'][label]['files']['wer']:.1f} %, joined "
                      f"{100 * per_set['peers'][label]['joined']['wer']:.1f} %", flush=True)
        figures["earshot_missing"] = missing
    write_tokens(os.path.join(options.models_dir, "reference-tokens.json"), tokens)
    with open(os.path.join(out, "neural.json"), "w") as f:
        json.dump(document, f, indent=1)
    text = markdown(document)
    with open(os.path.join(out, "neural.md"), "w") as f:
        f.write(text)
    return document


# --- the report ---------------------------------------------------------------------------------

SET_LABELS = {"tuning": "tuning set (real.tsv)", "heldout": "held-out set (heldout.tsv)"}
ANCHOR = "faster-whisper 1 thread"  # the figure earshot's CPU and memory targets refer to
TARGET = 0.8
REFERENCE_POINTS = 0.3  # earshot's WER file by file at most this far above the reference's


def _verdict(value, bound):
    return "PASS" if value <= bound + 1e-9 else "MISS"


def markdown(document):
    """One table per model and set: WER file by file and joined, CPU and wall per second of
    audio, peak RSS; earshot's CPU and RSS against 0.8x faster-whisper int8 on one thread."""
    lines = []
    for model, figures in document["models"].items():
        for name, per_set in figures["sets"].items():
            lines += [f"### whisper-{model}, {SET_LABELS[name]}: {per_set['files']} files, "
                      f"{per_set['audio_s']:.0f} s of audio ({per_set['joined_audio_s']:.0f} s "
                      "joined)", "",
                      "| peer | WER files | WER joined | CPU/s files | CPU/s joined | wall/s "
                      "files | wall/s joined | peak RSS joined (MB) | load: CPU s, RSS MB |",
                      "|---|---|---|---|---|---|---|---|---|"]
            anchor = per_set["peers"].get(ANCHOR)
            for label, p in per_set["peers"].items():
                f, j = p["files"], p["joined"]
                cells = [label, f"{100 * f['wer']:.1f} %", f"{100 * j['wer']:.1f} %",
                         f"{f['cpu_per_s']:.3f}", f"{j['cpu_per_s']:.3f}",
                         f"{f['wall_per_s']:.3f}", f"{j['wall_per_s']:.3f}",
                         f"{j['peak_rss_mb']:.0f}",
                         f"{p['load']['cpu_s']:.2f}, {p['load']['peak_rss_mb']:.0f}"]
                reference = per_set["peers"].get("reference")
                if label == "earshot" and reference:
                    bound = reference["files"]["wer"] + REFERENCE_POINTS / 100
                    cells[1] += f" ({_verdict(f['wer'], bound)} ≤ {100 * bound:.1f})"
                if label == "earshot" and anchor:
                    for cell, value, bound in (
                            (3, f["cpu_per_s"], TARGET * anchor["files"]["cpu_per_s"]),
                            (4, j["cpu_per_s"], TARGET * anchor["joined"]["cpu_per_s"]),
                            (7, j["peak_rss_mb"], TARGET * anchor["joined"]["peak_rss_mb"])):
                        cells[cell] += f" ({_verdict(value, bound)} ≤ {bound:.3g})"
                lines.append("| " + " | ".join(cells) + " |")
            if figures.get("earshot_missing"):
                lines.append(f"| earshot | skipped: {figures['earshot_missing']} |" + " |" * 8)
            lines.append("")
    lines += [f"- {n}" for n in document["notes"]]
    return "\n".join(lines) + "\n"


def parse_args(argv):
    parser = argparse.ArgumentParser(prog="neural_peers.py", description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--binary", default=os.path.join(ROOT, "build", "earshot"))
    parser.add_argument("--out", default=os.path.join(BENCH, "out", "neural"))
    parser.add_argument("--models-dir", default=os.path.join(ROOT, "build", "bench-neural"),
                        help="where converted peer models are kept")
    parser.add_argument("--models", default=",".join(MODELS))
    parser.add_argument("--sets", default=",".join(SETS))
    parser.add_argument("--peers", default=",".join(PEERS))
    parser.add_argument("--runs", type=int, default=1, help="joined runs per peer (median)")
    parser.add_argument("--jobs", type=int, default=4, help="processes at once")
    options = parser.parse_args(argv)
    for key in ("models", "sets", "peers"):
        setattr(options, key, getattr(options, key).split(","))
    options.binary = os.path.abspath(options.binary)
    return options


def main(argv):
    if argv[:1] == ["worker"]:
        return worker(argv[1:])
    if argv[:1] == ["stream"]:
        return stream_worker(argv[1:])
    options = parse_args(argv)
    os.makedirs(options.out, exist_ok=True)
    bench(options)
    print(f"neural: wrote {options.out}/neural.md, neural.json; {options.models_dir}/"
          "reference-tokens.json", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
