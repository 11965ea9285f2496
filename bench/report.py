"""The benchmark's outputs: the figures against the budget and the engine's own decoder as a
Markdown table and as JSON, and a picture of one call-mode run drawn with gnuplot."""

import json
import os
import subprocess


class Times:
    """A target of at most `factor` times the decoder's figure on the same audio."""

    def __init__(self, factor=1.0):
        self.factor = factor

    def bound(self, ours, cli, cli_key, scale):
        reference = (cli.get(cli_key) or {}).get("median")
        return None if reference is None else reference * self.factor

    def text(self, unit):
        return "≤ the decoder's" if self.factor == 1 else f"≤ {self.factor:g}× the decoder's"


class Near:
    """A target of at most `points` (in the figure's unit) above another of our figures."""

    def __init__(self, key, points, label):
        self.key, self.points, self.label = key, points, label

    def bound(self, ours, cli, cli_key, scale):
        other = ours.get(self.key)
        return None if other is None else other["median"] + self.points / _scale_of(self.key)

    def text(self, unit):
        return f"≤ {self.label} + {self.points:g} {unit}"


class Least:
    """All of several targets: numbers (in the figure's unit), Times and Near."""

    def __init__(self, *targets):
        self.targets = targets

    def bound(self, ours, cli, cli_key, scale):
        bounds = [_bound(t, ours, cli, cli_key, scale) for t in self.targets]
        known = [b for b in bounds if b is not None]
        return min(known) if len(known) == len(bounds) else None

    def text(self, unit):
        return " and ".join(_goal(t, unit) for t in self.targets)


def _bound(target, ours, cli, cli_key, scale):
    if target is None:
        return None
    if isinstance(target, (int, float)):
        return target / scale
    return target.bound(ours, cli, cli_key, scale)


def _goal(target, unit):
    if target is None:
        return "(reported)"
    if isinstance(target, (int, float)):
        return f"≤ {target:g} {unit}"
    return target.text(unit)


def _session(name, label):
    """The figures of one real set heard as a session (bench/session_hearing.py)."""
    files = f"session_{name}_files"
    return [
        (files, f"word error rate, {label}, file by file (--fast)", "%", 100, Times(0.7), files),
        (f"session_{name}_joined", f"word error rate, {label}, one call-mode run (--fast)", "%",
         100, Least(Times(0.8), Near(files, 1, "file by file")), f"session_{name}_joined"),
    ] + ([("session_tuning_live", f"word error rate, {label}, one call live (virtual "
           "microphone)", "%", 100, Least(Times(0.8), Near(files, 1, "file by file")),
           "session_tuning_joined")] if name == "tuning" else []) + [
        (f"session_{name}_1s", f"word error rate, {label}, sentences 1.0 s apart", "%", 100,
         Near(f"session_{name}_3s", 1, "3.0 s apart"), f"session_{name}_1s"),
        (f"session_{name}_3s", f"word error rate, {label}, sentences 3.0 s apart", "%", 100,
         None, f"session_{name}_3s"),
        (f"session_{name}_word_lost", f"one-word utterances cut from the {label}, without a "
         "final (call and dictation)", "words", 1, 0, f"session_{name}_word_lost"),
        (f"session_{name}_word_wer", f"word error rate, one-word utterances from the {label} "
         "(call)", "%", 100, Times(), f"session_{name}_word_wer"),
    ]


# key, label, unit, scale to the unit, target (a number in the unit, Times, Near, Least, or None
# for a figure only reported), the decoder's figure to set beside it. Peak memory is judged by
# the largest run, every other figure by its median.
FIGURES = [
    ("ready", "ready: process start to \"listening\" (models loaded; the search built "
     "after)", "ms", 1000, 100, "load"),
    ("final_after_stop", "\"final\" after \"stop\", mid-utterance", "ms", 1000, 150, None),
    ("final_after_change", "\"final\" after the last change (call)", "s", 1, 1.5, None),
    ("partial_lag", "\"partial\" behind the word's audio", "ms", 1000, 250, None),
    ("cpu_speech", "CPU per second of speech", "s", 1, 0.10, "cpu_audio"),
    ("cpu_silence", "CPU per second of silence", "s", 1, 0.02, None),
    ("peak_rss", "peak memory (RSS)", "MB", 1, Least(100, Times(0.95)), "peak_rss"),
    ("private_rss", "peak private memory (RssAnon; model pages are shared)", "MB", 1, None,
     None),
    ("wer", "word error rate, fixture set (synthetic voices)", "%", 100, Times(), "wer"),
    ("wer_call", "word error rate, call script (synthetic voices, all runs)", "%", 100, Times(),
     "wer_call"),
    # The hearing sets (bench/hearing.py): each file on a fresh decoder (hearing_bench).
    ("hearing_real", "word error rate, real recordings (pocketsphinx-testdata)", "%", 100,
     Times(0.7), "hearing_real"),
    ("hearing_fixtures", "word error rate, fixtures, fresh decoder", "%", 100, Times(),
     "hearing_fixtures"),
] + [
    (f"hearing_{kind}{snr}", f"word error rate, {kind} noise {snr} dB SNR", "%", 100, Times(0.8),
     f"hearing_{kind}{snr}")
    for kind in ("pink", "babble") for snr in (30, 20, 10)
] + [
    ("hearing_quiet", "word error rate, −35 dBFS", "%", 100,
     Near("hearing_fixtures", 2, "fixtures"), "hearing_quiet"),
    ("hearing_clipped", "word error rate, +6 dB clipped", "%", 100,
     Near("hearing_fixtures", 2, "fixtures"), "hearing_clipped"),
    ("hearing_noise", "finals from 6 min of noise alone (call)", "finals", 1, 0,
     "hearing_noise"),
    ("hearing_music", "finals from music-like sound (a melody and chords, 90 s each, call)",
     "finals", 1, None, "hearing_music"),
    ("fast_fixtures", "--fast: wall per second of audio, fixture set", "s", 1, 0.2,
     "fast_fixtures"),
    ("fast_librivox", "--fast: wall per second of audio, LibriVox", "s", 1, 0.2,
     "fast_librivox"),
] + _session("tuning", "tuning set") + _session("heldout", "held-out set") + [
    ("session_peak_rss", "peak memory (RSS), the tuning set's call-mode run (--fast)", "MB", 1,
     Least(100, Times(0.95)), "session_peak_rss"),
    ("session_private", "peak private memory (RssAnon), the same run", "MB", 1, None, None),
    ("session_names_missed", "names the dictionary holds, said without \"words\", not heard",
     "names", 1, Times(), "session_names_missed"),
    ("session_tones", "finals from steady tones (50–1000 Hz, 20 s each, call)", "finals", 1, 0,
     None),
]


def _scale_of(key):
    return next(scale for k, _, _, scale, _, _ in FIGURES if k == key)


def verdicts(ours, cli):
    """{key: "PASS" | "MISS" | None}: a figure's median against its target: a number in the
    figure's unit, or a bound from the decoder's figure or another of ours."""
    result = {}
    for key, _, _, scale, target, cli_key in FIGURES:
        figure = ours.get(key)
        if figure is None:
            result[key] = None
            continue
        value = figure["max" if key == "peak_rss" else "median"]
        bound = _bound(target, ours, cli, cli_key, scale)
        result[key] = None if bound is None else ("PASS" if value <= bound + 1e-9 else "MISS")
    return result


def _number(value, unit):
    if unit in ("ms", "finals", "words", "names"):
        return f"{value:.0f}"
    if unit == "%":
        return f"{value:.1f}"
    if unit == "MB":
        return f"{value:.1f}"
    return f"{value:.3f}" if value < 1 else f"{value:.2f}"


def _spread(figure, unit, scale, p90=False):
    if figure is None:
        return "—"
    m, lo, hi = (figure[k] * scale for k in ("median", "min", "max"))
    if figure["n"] == 1:
        return _number(m, unit)
    spread = f"{_number(m, unit)} ({_number(lo, unit)}–{_number(hi, unit)})"
    if p90:
        spread += f", p90 {_number(figure['p90'] * scale, unit)}"
    return spread


def markdown(ours, cli, verdict, notes):
    lines = [
        "| figure | earshot: median (min–max) | target | | pocketsphinx_continuous | ratio |",
        "|---|---|---|---|---|---|",
    ]
    for key, label, unit, scale, target, cli_key in FIGURES:
        figure = ours.get(key)
        if figure is None and key.startswith(("hearing_", "fast_", "session_", "private_")):
            continue  # a run without that phase
        reference = cli.get(cli_key) if cli_key else None
        goal = _goal(target, unit)
        ratio = "—"
        if figure and reference and reference["median"] and unit not in ("finals", "words",
                                                                          "names"):
            ratio = f"{figure['median'] / reference['median']:.2f}×"
        cells = [f"{label} ({unit})", _spread(figure, unit, scale, key == "partial_lag"), goal,
                 verdict.get(key) or "—", _spread(reference, unit, scale), ratio]
        lines.append("| " + " | ".join(cells) + " |")
    return "\n".join(lines + [""] + [f"- {n}" for n in notes]) + "\n"


def write_json(path, document):
    with open(path, "w") as f:
        json.dump(document, f, indent=1, sort_keys=True)
        f.write("\n")


def _quote(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def timeline_png(path, run_started, speech, word_ends, events, stop_sent, title):
    """Draws the speech stretches (entries of the microphone's timeline) as bars with a tick at
    the end of each word (`word_ends`, monotonic seconds), every partial and final as a mark,
    and "listening" and "stop" as lines, in seconds since the process started; labels each
    final with its text. Returns False if gnuplot failed."""
    work = os.path.splitext(path)[0]
    partials = [(at - run_started, e.get("text", "")) for at, e in events
                if e.get("type") == "partial"]
    finals = [(at - run_started, e.get("text", "")) for at, e in events
              if e.get("type") == "final"]
    with open(work + "-partials.dat", "w") as f:
        for at, _ in partials:
            f.write(f"{at:.3f}\n")
    with open(work + "-words.dat", "w") as f:
        for at in word_ends:
            f.write(f"{at - run_started:.3f}\n")
    with open(work + "-finals.dat", "w") as f:
        for i, (at, text) in enumerate(finals):
            short = text if len(text) <= 48 else text[:45] + "..."
            f.write(f"{at:.3f} {3.0 + 0.35 * (i % 2):.2f} {_quote(short)}\n")
    end = max([at for at, _ in partials + finals] +
              [e["end_monotonic"] - run_started for e in speech if e["end_monotonic"]] + [1])
    script = [
        "set terminal pngcairo size 1600,460 font 'sans,10'",
        f"set output {_quote(path)}",
        f"set title {_quote(title)}",
        "set xlabel 'seconds since earshot was started'",
        f"set xrange [0:{end + 4.0:.2f}]",
        "set yrange [0:3.9]",
        "set ytics ('speech played' 0.5, 'partial' 1.5, 'final' 2.5)",
        "set grid xtics",
        "set key outside right top",
    ]
    for entry in speech:
        if entry["end_monotonic"] is None:
            continue
        start, stop = entry["start_monotonic"] - run_started, entry["end_monotonic"] - run_started
        script.append(f"set object rect from {start:.3f},0.15 to {stop:.3f},0.85 "
                      "fc rgb '#9ecae1' fs solid 0.8 noborder")
        script.append(f"set label {_quote(os.path.basename(entry['item']))} at {start:.3f},0.5 "
                      "left font ',8'")
    marks = [(at - run_started, e["type"]) for at, e in events if e.get("type") == "listening"]
    if stop_sent is not None:
        marks.append((stop_sent - run_started, "stop sent"))
    for at, label in marks:
        script.append(f"set arrow from {at:.3f},0 to {at:.3f},3.9 nohead dt 2 lc rgb '#636363'")
        script.append(f"set label {_quote(label)} at {at:.3f},3.75 left offset 0.3,0 "
                      "font ',8' tc rgb '#636363'")
    plots = []
    if word_ends:
        plots.append(f"{_quote(work + '-words.dat')} using 1:(0.85):(0):(0.15) with vectors "
                     "nohead lw 1.5 lc rgb '#08519c' title 'end of a word (decoder)'")
    if partials:
        plots.append(f"{_quote(work + '-partials.dat')} using 1:(1.5) with points pt 9 ps 1.0 "
                     "lc rgb '#e6550d' title 'partial'")
    if finals:
        plots.append(f"{_quote(work + '-finals.dat')} using 1:(2.5) with impulses lw 2 "
                     "lc rgb '#31a354' notitle")
        plots.append(f"{_quote(work + '-finals.dat')} using 1:(2.5) with points pt 7 ps 1.6 "
                     "lc rgb '#31a354' title 'final'")
        plots.append(f"{_quote(work + '-finals.dat')} using 1:2:3 with labels left offset 0.5,0 "
                     "font ',8' notitle")
    if not plots:
        plots.append("NaN notitle")
    script.append("plot " + ", ".join(plots))
    with open(work + ".gp", "w") as f:
        f.write("\n".join(script) + "\n")
    done = subprocess.run(["gnuplot", work + ".gp"], capture_output=True, text=True)
    return done.returncode == 0
