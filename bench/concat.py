#!/usr/bin/env python3
"""Joins WAV files and silences into one WAV file, so that the engine's own decoder hears the
same audio as a scripted run on the virtual microphone. Inputs must share one PCM format (the
speech fixtures are 16 kHz mono, 16 bits); the output has that format.

    bench/concat.py OUT.wav 1.0 a.wav 2.5 b.wav      (numbers are seconds of silence)
"""

import sys
import wave


def concatenate(out_path, script):
    """Writes the items of `script` (WAV paths and float seconds of silence) to `out_path`;
    returns the output's duration in seconds."""
    params = None
    pieces = []
    for item in script:
        if isinstance(item, (int, float)):
            pieces.append(float(item))
            continue
        with wave.open(item, "rb") as w:
            format_of = (w.getnchannels(), w.getsampwidth(), w.getframerate())
            if params is None:
                params = format_of
            elif format_of != params:
                raise ValueError(f"{item}: format {format_of} differs from {params}")
            pieces.append(w.readframes(w.getnframes()))
    if params is None:
        params = (1, 2, 16000)
    channels, width, rate = params
    frame_bytes = channels * width
    frames = 0
    with wave.open(out_path, "wb") as out:
        out.setnchannels(channels)
        out.setsampwidth(width)
        out.setframerate(rate)
        for piece in pieces:
            if isinstance(piece, float):
                piece = bytes(int(round(piece * rate)) * frame_bytes)
            out.writeframes(piece)
            frames += len(piece) // frame_bytes
    return frames / rate


def main(argv):
    if len(argv) < 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    script = []
    for arg in argv[1:]:
        try:
            script.append(float(arg))
        except ValueError:
            script.append(arg)
    try:
        concatenate(argv[0], script)
    except (OSError, EOFError, ValueError, wave.Error) as e:
        print(f"concat: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
