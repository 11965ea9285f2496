#!/usr/bin/env python3
"""The check that earshot's Whisper network and search are the reference's: the greedy tokens
of every recording of the neural bench's sets over the model's 30 s window (bench/greedy_tokens,
built with `cmake --build build --target greedy_tokens`) against the reference's tokens that
bench/neural_peers.py wrote, file by file. Prints the share of files with the same tokens per
model and set, and the files that differ.

    python3 bench/greedy_check.py [--build build] [--models tiny,base.en]
"""

import argparse
import glob
import json
import os
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SETS = {"tuning": "real", "heldout": "heldout"}


def snapshot(model):
    home = os.environ.get("HF_HOME") or os.path.expanduser("~/.cache/huggingface")
    cache = os.environ.get("HF_HUB_CACHE") or os.path.join(home, "hub")
    repo = os.path.join(cache, "models--openai--whisper-" + model)
    with open(os.path.join(repo, "refs", "main")) as ref:
        return os.path.join(repo, "snapshots", ref.read().strip())


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--models", default="tiny,base.en")
    args = parser.parse_args()
    tool = os.path.join(args.build, "bench", "greedy_tokens")
    with open(os.path.join(args.build, "bench-neural", "reference-tokens.json")) as f:
        reference = json.load(f)["models"]
    audio = os.path.join(ROOT, "bench", "out", "neural")
    for model in args.models.split(","):
        for name, folder in SETS.items():
            expected = reference.get(model, {}).get(name)
            if not expected:
                continue
            files = sorted(glob.glob(os.path.join(audio, folder, "*.wav")))
            out = subprocess.run([tool, snapshot(model), *files], capture_output=True, text=True,
                                 check=True).stdout
            ours = {d["file"]: d["tokens"] for d in map(json.loads, out.splitlines())}
            differ = [f for f, v in expected.items() if ours.get(f) != v["tokens"]]
            same = len(expected) - len(differ)
            print(f"{model}, {name}: {same}/{len(expected)} files "
                  f"({100 * same / len(expected):.1f} %) with the reference's greedy tokens")
            for f in differ:
                print(f"    {f}: reference {expected[f]['tokens']}, earshot {ours.get(f)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
