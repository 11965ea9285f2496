#!/usr/bin/env python3
"""Voice input for a Python application: runs earshot as a child process.

Starts earshot in call mode, shows the text as it is heard, and sends "stop"
after --seconds or when Enter is pressed. Prints each settled utterance as
"final: TEXT" and, at the end, "exit status: N"; exits with earshot's status.
With --details, each final is followed by its words and their confidences, as
"words: hello 0.91, there 0.84".

    python3 examples/host.py [--earshot PATH] [--seconds N] [--words W,W] [--device NAME] [--details]

The program is --earshot, else $EARSHOT, else build/earshot of this checkout
if it exists, else earshot on PATH. The microphone is --device, a name that
"earshot --list-devices" prints, else the sound server's default source.
"""

import argparse
import json
import os
import signal
import subprocess
import sys
import threading
from pathlib import Path

# After "stop" earshot settles the current utterance within 4 seconds.
STOP_GRACE_SECONDS = 10


def default_program():
    if os.environ.get("EARSHOT"):
        return os.environ["EARSHOT"]
    built = Path(__file__).resolve().parent.parent / "build" / "earshot"
    return str(built) if built.exists() else "earshot"


def main():
    parser = argparse.ArgumentParser(description="Voice input through earshot.")
    parser.add_argument("--earshot", default=default_program(), help="the earshot program")
    parser.add_argument("--seconds", type=float, default=30, help="stop after this long")
    parser.add_argument("--words", default="earshot", help="comma-separated words to expect")
    parser.add_argument("--details", action="store_true", help="print each word's confidence")
    parser.add_argument("--device", help="the microphone, by a name from earshot --list-devices")
    args = parser.parse_args()

    try:
        listener = subprocess.Popen(
            [args.earshot],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            text=True,
            encoding="utf-8",
            bufsize=1,  # line-buffered, so each line we write goes out at once
        )
    except OSError as err:
        print(f"cannot start {args.earshot}: {err.strerror}", flush=True)
        sys.exit(1)

    stop_sent = threading.Event()

    def send(line):
        try:
            listener.stdin.write(line + "\n")
            listener.stdin.flush()
        except (BrokenPipeError, ValueError):
            pass  # earshot has already ended; its events say why

    def stop():
        if stop_sent.is_set():
            return
        stop_sent.set()
        send("stop")
        # A listener that hangs must not hang the application too.
        kill = threading.Timer(STOP_GRACE_SECONDS, listener.kill)
        kill.daemon = True
        kill.start()

    def stop_on_enter():
        if sys.stdin.readline():  # "" is the end of our own input: keep listening
            stop()

    words = [w for w in args.words.split(",") if w]
    setup = {"mode": "call", "words": words}
    if args.details:
        setup["details"] = True
    if args.device:
        setup["device"] = args.device
    send(json.dumps(setup, separators=(",", ":")))
    timer = threading.Timer(args.seconds, stop)
    timer.daemon = True
    timer.start()
    threading.Thread(target=stop_on_enter, daemon=True).start()

    live = sys.stdout.isatty()
    for line in listener.stdout:
        event = json.loads(line)
        kind = event["type"]
        if kind == "listening":
            print("listening; press Enter to stop", flush=True)
        elif kind == "partial":
            if live:  # rewrite the same terminal line as the text grows
                print("\r\033[K... " + event["text"], end="", flush=True)
            else:
                print("... " + event["text"], flush=True)
        elif kind == "final":
            print(("\r\033[K" if live else "") + "final: " + event["text"], flush=True)
            if "words" in event:
                heard = ", ".join(f'{w["text"]} {w["confidence"]:.2f}' for w in event["words"])
                print("words: " + heard, flush=True)
        elif kind == "error":
            print("error: " + event["code"], flush=True)
        elif kind == "denied":
            print("denied: " + event["what"], flush=True)

    status = listener.wait()
    if status >= 0:
        print(f"exit status: {status}", flush=True)
    else:
        print(f"exit status: signal {signal.Signals(-status).name}", flush=True)
    # os._exit: the thread waiting for Enter may still be blocked in a read.
    os._exit(status if status >= 0 else 1)


if __name__ == "__main__":
    main()
