"""The long call (bench.py --soak MINUTES): the fixtures over and over with pauses, in one
call-mode run. Checks that every sentence got exactly one "final" and that resident memory
stays flat, sampling it every few seconds; writes bench/out/soak.md and soak.json."""

import os
import time

import report
import stats
from session import Bench, load_set, read_call, speech_cpu
from speech_fixtures import wav_seconds, word_error_rate

AHEAD_SECONDS = 20.0  # audio kept queued on the microphone
SETTLE_SECONDS = 3.0  # how long the last sentence may take to settle
WARM_SECONDS = 60.0  # memory growth is counted from here on
FLAT_MB = 4.0  # the most growth that still counts as flat


def _slope_per_hour(points):
    """Least-squares slope of (seconds, MB) points, in MB per hour."""
    if len(points) < 2:
        return 0.0
    n = len(points)
    mx = sum(x for x, _ in points) / n
    my = sum(y for _, y in points) / n
    sxx = sum((x - mx) ** 2 for x, _ in points)
    sxy = sum((x - mx) * (y - my) for x, y in points)
    return 3600.0 * sxy / sxx if sxx else 0.0


def run(options):
    spec = load_set("soak")
    bench = Bench(options)
    try:
        return _soak(bench, spec, options)
    finally:
        bench.close()


def _soak(bench, spec, options):
    seconds = options.soak * 60.0
    cycle = [label for label, _, _ in bench.utterances(spec["cycle"])]
    pauses = spec["pauses"]
    lengths = {name: wav_seconds(bench.path(name)) for name in cycle}
    print(f"soak: {options.soak:g} minutes of call mode over {len(cycle)} sentences", flush=True)
    run = bench.start(spec["setup"], sample_seconds=1.0)
    bench.listening(run)
    first = bench.play([1.0])
    began = time.monotonic()
    queued, played, rss, next_rss, next_report = 1.0, 0, [], began, began + 60.0
    while time.monotonic() - began < seconds:
        now = time.monotonic()
        while queued - (now - began) < AHEAD_SECONDS and queued < seconds:
            name, pause = cycle[played % len(cycle)], pauses[played % len(pauses)]
            bench.play([name, pause])
            queued += lengths[name] + pause
            played += 1
        if now >= next_rss and run.samples:
            sample = run.samples[-1]
            rss.append((sample.at - began, sample.rss_kb / 1024, sample.hwm_kb / 1024))
            next_rss += spec["rss_every"]
        if now >= next_report:
            print(f"  {(now - began) / 60:4.1f} min: {played} sentences queued, "
                  f"{len(run.of('final'))} finals, RSS {rss[-1][1]:.1f} MB", flush=True)
            next_report += 60.0
        if run.wait_for("ended", 0) is not None:
            break
        time.sleep(0.2)
    entries = bench.entries(first, 1 + 2 * played, queued - (time.monotonic() - began) + 10)
    deadline = time.monotonic() + SETTLE_SECONDS
    speech = [e for e in entries if e["kind"] == "wav"]
    while len(run.of("final")) < len(speech) and time.monotonic() < deadline:
        time.sleep(0.1)
    if run.samples:
        sample = run.samples[-1]
        rss.append((sample.at - began, sample.rss_kb / 1024, sample.hwm_kb / 1024))
    ended_early = run.wait_for("ended", 0) is not None
    bench.end_run(run)

    references = [bench.references[os.path.basename(e["item"])] for e in speech]
    segs, pairs, lost, repeated, spurious, details = read_call(run, speech, references)
    warm = [(t, mb) for t, mb, _ in rss if t >= WARM_SECONDS] or [(t, mb) for t, mb, _ in rss]
    growth = warm[-1][1] - warm[0][1] if warm else 0.0
    second_half = [(t, mb) for t, mb, _ in rss if rss and t >= rss[-1][0] / 2]
    peak = run.peak_rss_kb() / 1024
    cpu, speech_seconds = speech_cpu(run, speech)
    total_seconds = speech[-1]["end_monotonic"] - began if speech else seconds
    after_change = [s.final[0] - s.last_change() for s in segs if s.last_change()]
    figures = {
        "minutes": options.soak,
        "sentences": len(speech),
        "finals": len(run.of("final")),
        "lost": lost,
        "repeated": repeated,
        "before_speech": spurious,
        "ended_early": ended_early,
        "exit_status": run.status,
        "wer": word_error_rate(pairs),
        "final_after_change_s": stats.summary(after_change),
        "cpu_per_speech_s": cpu / speech_seconds if speech_seconds else None,
        "cpu_per_s_overall": run.cpu_between(began, began + total_seconds) / total_seconds,
        "rss_first_mb": warm[0][1] if warm else None,
        "rss_last_mb": warm[-1][1] if warm else None,
        "rss_growth_mb": growth,
        "rss_slope_mb_per_hour": _slope_per_hour(warm),
        "rss_growth_second_half_mb": (second_half[-1][1] - second_half[0][1]
                                      if second_half else 0.0),
        "peak_rss_mb": peak,
        "stderr_bytes": bench.stderr_bytes(),
    }
    checks = [
        ("every sentence has its final", lost == 0),
        ("no sentence has two finals, none comes from silence", repeated + spurious == 0),
        ("the run lasted until stop and exited with 0", not ended_early and run.status == 0),
        (f"resident memory flat after the first minute (growth ≤ {FLAT_MB:g} MB)",
         growth <= FLAT_MB),
        ("peak resident memory ≤ 120 MB", peak <= 120),
    ]
    lines = [f"# Soak: {options.soak:g} minutes in call mode", "",
             "| check | result |", "|---|---|"]
    lines += [f"| {label} | {'PASS' if ok else 'MISS'} |" for label, ok in checks]
    lines += ["", "| figure | value |", "|---|---|"]
    lines += [f"| {k} | {_show(v)} |" for k, v in figures.items()]
    lines.append("")
    text = "\n".join(lines)
    with open(os.path.join(options.out, "soak.md"), "w") as f:
        f.write(text)
    report.write_json(os.path.join(options.out, "soak.json"),
                      {"figures": figures, "checks": {label: ok for label, ok in checks},
                       "rss": [{"t": t, "rss_mb": mb, "hwm_mb": h} for t, mb, h in rss],
                       "utterances": [d for d in details if len(d["finals"]) != 1]})
    print(text)
    print(f"wrote {options.out}/soak.md, soak.json")
    return 0


def _show(value):
    if isinstance(value, float):
        return f"{value:.3f}"
    if isinstance(value, dict):
        return ", ".join(f"{k} {v:.3f}" if isinstance(v, float) else f"{k} {v}"
                         for k, v in value.items())
    return str(value)
