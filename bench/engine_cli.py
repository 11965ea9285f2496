"""PocketSphinx's own command-line decoder on a WAV file, with the model earshot uses: its text,
its word times, and what the whole process cost (wall time, CPU, peak memory)."""

import os
import re
import subprocess
import time

CLI = "pocketsphinx_continuous"
FILLER = re.compile(r"^(<s>|</s>|<sil>|\[.*\]|\+\+.*\+\+)$")
ALTERNATE = re.compile(r"\(\d+\)$")  # "tomorrow(2)": the second pronunciation


def model_dir():
    """The model directory that the build reads from the pocketsphinx pkg-config file."""
    try:
        base = subprocess.run(["pkg-config", "--variable=modeldir", "pocketsphinx"],
                              capture_output=True, text=True, check=True).stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        base = ""
    return os.path.join(base or "/usr/share/pocketsphinx/model", "en-us")


def model_args():
    d = model_dir()
    return ["-hmm", os.path.join(d, "en-us"), "-lm", os.path.join(d, "en-us.lm.bin"),
            "-dict", os.path.join(d, "cmudict-en-us.dict")]


class Decoded:
    """One run of the decoder on one file."""

    def __init__(self, text, words, wall, cpu, max_rss_kb, status):
        self.text = text  # the utterances' hypotheses joined by spaces
        self.words = words  # [(word, start seconds, end seconds)] without fillers
        self.wall = wall
        self.cpu = cpu  # user + system seconds
        self.max_rss_kb = max_rss_kb
        self.status = status


def decode(wav_path):
    """Runs the decoder on `wav_path` with word times on; raises RuntimeError if it fails."""
    command = [CLI, "-infile", wav_path, "-time", "yes", *model_args()]
    started = time.monotonic()
    proc = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                            stdin=subprocess.DEVNULL)
    output = proc.stdout.read().decode("utf-8", "replace")
    _, status, usage = os.wait4(proc.pid, 0)
    wall = time.monotonic() - started
    proc.returncode = os.waitstatus_to_exitcode(status)
    proc.stdout.close()
    if proc.returncode != 0:
        raise RuntimeError(f"{CLI} failed on {wav_path} with status {proc.returncode}")
    hypotheses, words = [], []
    for line in output.splitlines():
        fields = line.split()
        if len(fields) == 4 and _all_numbers(fields[1:]):
            word = ALTERNATE.sub("", fields[0])
            if not FILLER.match(word):
                words.append((word, float(fields[1]), float(fields[2])))
        elif fields:
            hypotheses.append(" ".join(fields))
    return Decoded(" ".join(hypotheses), words, wall, usage.ru_utime + usage.ru_stime,
                   usage.ru_maxrss, proc.returncode)


def _all_numbers(fields):
    try:
        [float(f) for f in fields]
    except ValueError:
        return False
    return True
