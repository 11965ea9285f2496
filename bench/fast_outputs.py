#!/usr/bin/env python3
"""Every `--fast` output of the bench's sets, one file per run, so that two binaries can be
compared byte for byte (`diff -r`): a change meant to keep behaviour keeps all of them. Each
recording of the hearing sets (tuning, held-out, fixtures and their noisy, quiet and clipped
copies, noise and music) in call mode with details and in dictation, and the joined files of
the --fast phase and of the session measurement in call mode, all heard with PocketSphinx.

    python3 bench/fast_outputs.py --binary build/earshot --out OUT [--sets DIR] [--jobs N]
"""

import argparse
import concurrent.futures
import os
import subprocess

import hearing  # first: puts tools/ on the path
import fast  # noqa: E402
import session_hearing  # noqa: E402

SETUPS = {"call": '{"mode":"call","details":true}', "dictation": "{}"}
TIMEOUT = 900


# PocketSphinx, whatever the machine's model cache holds: with no Whisper model to be found a
# run hears with it, as binaries from before the Whisper engine did.
POCKETSPHINX = dict(os.environ, HF_HUB_CACHE=os.devnull, HF_HUB_OFFLINE="1")


def run(binary, path, setup, target):
    done = subprocess.run([binary, "--audio", path, "--fast"], input=(setup + "\n").encode(),
                          capture_output=True, timeout=TIMEOUT, env=POCKETSPHINX)
    with open(target, "wb") as f:
        f.write(done.stdout)
        f.write(f"status {done.returncode}\n".encode())


def recordings(sets):
    """[(label, path)] of every recording of the hearing sets, built in `sets` first."""
    built = hearing.build(sets)
    built["heldout"] = hearing.heldout_set(sets)
    return [(f"{name}-{os.path.splitext(os.path.basename(path))[0]}", path)
            for name, rows in built.items() for path, _ in rows], built


def joined(sets, built):
    """[(label, path)] of the joined files."""
    files = []
    for key, (label, rows) in fast._sets().items():
        files.append((key, fast._joined(sets, label, [p for p, _ in rows])[0]))
    for name in ("real", "heldout"):
        label = f"{name}-joined.wav"
        files.append((label, session_hearing.joined(sets, label, [p for p, _ in built[name]],
                                                    session_hearing.GAPS)))
    return files


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--sets", default=os.path.join(hearing.BENCH, "out", "fast-outputs"))
    parser.add_argument("--jobs", type=int, default=4)
    args = parser.parse_args()
    os.makedirs(args.out, exist_ok=True)
    files, built = recordings(args.sets)
    work = [(label, path, mode) for label, path in files for mode in SETUPS]
    work += [(label, path, "call") for label, path in joined(args.sets, built)]
    with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
        for future in [pool.submit(run, args.binary, path, SETUPS[mode],
                                   os.path.join(args.out, f"{label}.{mode}"))
                       for label, path, mode in work]:
            future.result()
    print(f"{len(work)} outputs in {args.out}")


if __name__ == "__main__":
    main()
