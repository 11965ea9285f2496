"""The benchmark's --fast phase: `earshot --audio FILE --fast` beside the engine's own decoder
on the same files, both on one core. Each set is joined into one file (so that each program
loads its model once) and decoded `runs` times; the figure is the wall time per second of
audio, process start to exit (0.2 is five times faster than real time)."""

import contextlib
import os
import time

import concat
import stats
from earshot_driver import Listener
from hearing import TESTDATA, fixture_set, real_transcripts
from speech_fixtures import decode, word_error_rate

GAP_SECONDS = 1.5  # between the files: long enough for call mode to settle each one
TIMEOUT = 600


@contextlib.contextmanager
def _one_core():
    """This process, and so the programs it starts meanwhile, on the last core it may use."""
    affinity = os.sched_getaffinity(0)
    core = max(affinity)
    os.sched_setaffinity(0, {core})
    try:
        yield core
    finally:
        os.sched_setaffinity(0, affinity)


def _joined(out, label, files):
    """The joined file's path and its length in seconds."""
    script = [GAP_SECONDS]
    for path in files:
        script += [path, GAP_SECONDS]
    path = os.path.join(out, label)
    return path, concat.concatenate(path, script)


def _earshot(command, path):
    """(wall seconds, the finals joined) of one --fast run in call mode, standard input kept
    open until "ended"."""
    started = time.monotonic()
    run = Listener([*command, "--audio", path, "--fast"], setup='{"mode":"call"}\n')
    status = run.wait_exit(TIMEOUT)
    wall = time.monotonic() - started
    if status != 0:
        raise RuntimeError(f"earshot --fast on {path} ended with status {status}")
    return wall, " ".join(e["text"] for _, e in run.of("final"))


def _sets():
    librivox = [(os.path.join(TESTDATA, name), words)
                for name, words in real_transcripts().items() if name.startswith("librivox/")]
    missing = [p for p, _ in librivox if not os.path.exists(p)]
    if missing:
        raise RuntimeError(f"{missing[0]} is missing: install pocketsphinx-testdata (make deps)")
    return {"fast_fixtures": ("fast-fixtures.wav", fixture_set()),
            "fast_librivox": ("fast-librivox.wav", librivox)}


def measure(command, out, runs):
    """{"earshot": {key: summary}, "cli": {key: summary}, "notes": [...]} for each set."""
    audio = os.path.join(out, "audio")
    os.makedirs(audio, exist_ok=True)
    ours, theirs, notes = {}, {}, []
    for key, (label, rows) in _sets().items():
        path, seconds = _joined(audio, label, [p for p, _ in rows])
        reference = " ".join(words for _, words in rows)
        print(f"--fast: {label}, {seconds:.0f} s of audio, {runs} runs each on one core",
              flush=True)
        walls, cli_walls = [], []
        with _one_core():
            _earshot(command, path)  # warm-up: the model into the page cache
            for _ in range(runs):
                wall, text = _earshot(command, path)
                walls.append(wall / seconds)
            for _ in range(runs):
                decoded = decode(path)
                cli_walls.append(decoded.wall / seconds)
                cli_text = decoded.text
        ours[key], theirs[key] = stats.summary(walls), stats.summary(cli_walls)
        ours_wer = 100 * word_error_rate([(reference, text)])
        cli_wer = 100 * word_error_rate([(reference, cli_text)])
        notes.append(f"--fast {label}: word error rate {ours_wer:.1f} % (the decoder "
                     f"{cli_wer:.1f} %) on {len(rows)} files joined with {GAP_SECONDS:g} s "
                     f"gaps, {seconds:.0f} s")
    return {"earshot": ours, "cli": theirs, "notes": notes}

