"""A virtual microphone: a private PulseAudio server whose default source is fed, at real-time
pace, from a script of WAV files and silences. Used by the tests, the demo and the benchmark,
either as the class VirtualMic or through the command line tool tools/virtual-mic.

The server runs with its own home, runtime folder and socket in a temporary directory, and its
source is a module-pipe-source reading a FIFO. The feeder writes to that FIFO without blocking
and drops what the server does not read (the pipe source reads only while a client records), so
a client hears what a live microphone would hear at that moment. Everything started here is
stopped by process id; a server also dies with the thread that started it (PR_SET_PDEATHSIG).
"""

import argparse
import array
import atexit
import concurrent.futures
import ctypes
import errno
import fcntl
import json
import math
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import wave

# "mute": the source is there but nobody writes its FIFO, so it never delivers any audio.
VARIANTS = ("normal", "no-source", "refuse-others", "mute")
PULSEAUDIO = "pulseaudio"
SOURCE_NAME = "virtual_mic"
TICK_SECONDS = 0.01
PIPE_BYTES = 4096  # the smallest pipe Linux allows, enough for two ticks of stereo at 48 kHz
PIPE_BUF = 4096  # writes up to this size are atomic
BACKLOG_SECONDS = 0.2  # kept for a reader that falls behind; older audio is dropped
F_SETPIPE_SZ = 1031
PR_SET_PDEATHSIG = 1


class VirtualMicError(RuntimeError):
    pass


def parse_script(text):
    """'a.wav,1.5,b.wav' -> ['a.wav', 1.5, 'b.wav']: numbers are seconds of silence."""
    items = []
    for part in text.split(","):
        part = part.strip()
        if not part:
            continue
        try:
            items.append(float(part))
        except ValueError:
            items.append(part)
    return items


# ---------------------------------------------------------------------------------------------
# Audio conversion: any PCM WAV to interleaved s16le at the FIFO's rate and channel count.


def _read_wav(path):
    """Returns (rate, list of channels, each a list of floats in [-1, 1))."""
    try:
        with wave.open(path, "rb") as w:
            width, channels, rate = w.getsampwidth(), w.getnchannels(), w.getframerate()
            raw = w.readframes(w.getnframes())
    except (OSError, EOFError, wave.Error) as e:
        raise VirtualMicError(f"cannot read {path}: {e}") from e
    if width == 1:
        values = [b - 128 for b in raw]
        scale = 128.0
    elif width == 2:
        samples = array.array("h")
        samples.frombytes(raw)
        if sys.byteorder == "big":
            samples.byteswap()
        values, scale = samples, 32768.0
    elif width in (3, 4):
        values = [
            int.from_bytes(raw[i : i + width], "little", signed=True)
            for i in range(0, len(raw) - width + 1, width)
        ]
        scale = float(1 << (8 * width - 1))
    else:
        raise VirtualMicError(f"{path}: unsupported sample width {width}")
    return rate, [[v / scale for v in values[c::channels]] for c in range(channels)]


def _map_channels(planes, channels):
    if len(planes) == channels:
        return planes
    if len(planes) == 1:
        return planes * channels
    mix = [sum(frame) / len(planes) for frame in zip(*planes)]
    return [mix] * channels


def _sinc_table(cutoff, reach, phases):
    """Kaiser-windowed sinc taps, 2 * reach of them, for `phases` fractional offsets between
    input samples; cutoff is relative to the input's Nyquist frequency."""
    beta = 8.0
    i0_beta = _bessel_i0(beta)
    table = []
    for p in range(phases):
        frac = p / phases
        taps = []
        for k in range(-reach + 1, reach + 1):
            x = k - frac
            window_arg = 1 - (x / reach) ** 2
            window = _bessel_i0(beta * math.sqrt(window_arg)) / i0_beta if window_arg > 0 else 0.0
            s = cutoff * (math.sin(math.pi * cutoff * x) / (math.pi * cutoff * x) if x else 1.0)
            taps.append(s * window)
        table.append(taps)
    return table


def _bessel_i0(x):
    total, term, k = 1.0, 1.0, 1
    while term > 1e-10 * total:
        term *= (x / (2 * k)) ** 2
        total += term
        k += 1
    return total


def _resample(plane, rate_in, rate_out):
    """Band-limited resampling; the filter spans 8 zero crossings of the lower of the two
    Nyquist frequencies on each side."""
    if rate_in == rate_out or not plane:
        return plane
    phases = 64
    ratio = rate_out / rate_in
    cutoff = min(1.0, ratio) * 0.95
    reach = math.ceil(8 / cutoff)
    table = _sinc_table(cutoff, reach, phases)
    padded = [0.0] * reach + list(plane) + [0.0] * reach
    out = [0.0] * int(len(plane) * ratio)
    step = rate_in / rate_out
    for n in range(len(out)):
        pos = n * step
        base = int(pos)
        phase = int((pos - base) * phases + 0.5)
        if phase == phases:
            base, phase = base + 1, 0
        window = padded[base + 1 : base + 1 + 2 * reach]
        out[n] = sum(map(float.__mul__, table[phase], window))
    return out


def _to_s16le(planes):
    frames = len(planes[0])
    out = array.array("h", bytes(2 * frames * len(planes)))
    for c, plane in enumerate(planes):
        out[c :: len(planes)] = array.array(
            "h", (max(-32768, min(32767, round(v * 32768.0))) for v in plane)
        )
    if sys.byteorder == "big":
        out.byteswap()
    return out.tobytes()


_converted = {}


def convert_wav(path, rate, channels):
    """The WAV file's audio as interleaved s16le bytes at `rate` and `channels`."""
    try:
        with wave.open(path, "rb") as w:
            if (w.getsampwidth(), w.getframerate(), w.getnchannels()) == (2, rate, channels):
                return w.readframes(w.getnframes())  # the FIFO's format already
        stat = os.stat(path)
    except (OSError, EOFError, wave.Error) as e:
        raise VirtualMicError(f"cannot read {path}: {e}") from e
    key = (os.path.abspath(path), stat.st_mtime_ns, stat.st_size, rate, channels)
    if key not in _converted:
        rate_in, planes = _read_wav(path)
        planes = _map_channels(planes, channels)
        resampled = {}  # a mono file copied to several channels is resampled once
        for plane in planes:
            if id(plane) not in resampled:
                resampled[id(plane)] = _resample(plane, rate_in, rate)
        planes = [resampled[id(plane)] for plane in planes]
        _converted[key] = _to_s16le(planes)
    return _converted[key]


# ---------------------------------------------------------------------------------------------
# The paced feeder.


class _Item:
    def __init__(self, label, kind, data):
        self.label, self.kind, self.data = label, kind, data
        self.played = 0  # bytes of data handed out so far
        self.entry = None  # its timeline entry once it has started


class _Feeder(threading.Thread):
    """Writes queued items, then silence, into the FIFO at real-time pace, one tick at a time.
    What the pipe has no room for waits a little, then is dropped; a FIFO that went away
    (server restart) is reopened on a later tick, and the audio in between is lost."""

    def __init__(self, fifo, rate, channels, timeline_path):
        super().__init__(name="virtual-mic feeder", daemon=True)
        self.fifo, self.rate, self.channels = fifo, rate, channels
        self.frame_bytes = 2 * channels
        self.timeline_path = timeline_path
        self.lock = threading.Lock()
        self.items = []
        self.entries = []
        self.stopping = threading.Event()
        self.fd = None
        self.origin_monotonic = time.monotonic()
        self.origin_wall = time.time()
        self.frames_written = 0  # frames taken from the script so far, written or dropped
        self.backlog = bytearray()
        self.backlog_bytes = int(rate * BACKLOG_SECONDS) * self.frame_bytes
        self.tick_frames = max(1, int(rate * TICK_SECONDS))
        # One tick per write, so that a partly full pipe still takes it.
        self.piece_bytes = min(self.tick_frames, PIPE_BUF // self.frame_bytes) * self.frame_bytes

    def queue(self, items):
        with self.lock:
            self.items.extend(items)

    def timeline(self):
        with self.lock:
            return [dict(e) for e in self.entries]

    def stop(self):
        self.stopping.set()
        self.join()
        self._close()

    def run(self):
        while not self.stopping.is_set():
            due = int((time.monotonic() - self.origin_monotonic) * self.rate)
            while self.frames_written < due:
                self._write(self._next_frames(min(self.tick_frames, due - self.frames_written)))
            next_tick = (self.frames_written + self.tick_frames) / self.rate
            self.stopping.wait(max(0.0, next_tick - (time.monotonic() - self.origin_monotonic)))

    def _next_frames(self, count):
        """Takes `count` frames from the script, marking the items that start or end in them."""
        chunks = []
        needed = count
        marked = False
        with self.lock:
            while needed and self.items:
                item = self.items[0]
                if item.entry is None:
                    item.entry = self._entry_for(item, self.frames_written + count - needed)
                    self.entries.append(item.entry)
                    marked = True
                take = min(needed, (len(item.data) - item.played) // self.frame_bytes)
                chunks.append(item.data[item.played : item.played + take * self.frame_bytes])
                item.played += take * self.frame_bytes
                needed -= take
                if item.played == len(item.data):
                    self._close_entry(item.entry, self.frames_written + count - needed)
                    self.items.pop(0)
                    marked = True
        chunks.append(bytes(needed * self.frame_bytes))
        if marked:
            self._save_timeline()
        self.frames_written += count
        return b"".join(chunks)

    def _entry_for(self, item, frame):
        seconds = frame / self.rate
        return {
            "item": item.label,
            "kind": item.kind,
            "frames": len(item.data) // self.frame_bytes,
            "start_monotonic": self.origin_monotonic + seconds,
            "start_wall": self.origin_wall + seconds,
            "end_monotonic": None,
            "end_wall": None,
        }

    def _close_entry(self, entry, frame):
        seconds = frame / self.rate
        entry["end_monotonic"] = self.origin_monotonic + seconds
        entry["end_wall"] = self.origin_wall + seconds

    def _save_timeline(self):
        if not self.timeline_path:
            return
        tmp = self.timeline_path + ".tmp"
        with open(tmp, "w") as f:
            json.dump(self.timeline(), f, indent=1)
        os.replace(tmp, self.timeline_path)

    def _write(self, data):
        """Queues `data` behind what the pipe had no room for yet, writes what fits, and keeps
        at most BACKLOG_SECONDS of the rest: a reader that falls behind for a moment loses
        nothing, and one that reads nothing finds only the latest audio when it starts."""
        self.backlog += data
        if self.fd is None:
            self._open()
        while self.fd is not None and self.backlog:
            piece = self.backlog[: self.piece_bytes]
            try:
                os.write(self.fd, piece)  # below PIPE_BUF: all or nothing
            except BlockingIOError:
                break
            except OSError:  # the server and its FIFO went away
                self._close()
                break
            del self.backlog[: len(piece)]
        excess = len(self.backlog) - self.backlog_bytes
        if excess > 0:
            del self.backlog[:excess]

    def _pipe_bytes(self):
        """Room for two ticks, so that the server can read one while the next is written."""
        size = PIPE_BYTES
        while size < 2 * self.tick_frames * self.frame_bytes:
            size *= 2
        return size

    def _open(self):
        try:
            self.fd = os.open(self.fifo, os.O_WRONLY | os.O_NONBLOCK | os.O_CLOEXEC)
        except OSError:  # no FIFO yet, or nobody holds it open for reading
            return
        try:
            fcntl.fcntl(self.fd, F_SETPIPE_SZ, self._pipe_bytes())
        except OSError:
            pass

    def _close(self):
        if self.fd is not None:
            os.close(self.fd)
            self.fd = None


# ---------------------------------------------------------------------------------------------
# The server.


def _die_with_parent():
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGTERM)


def stop_process(proc, timeout=3.0):
    """Ends one child by its process id: SIGTERM, then SIGKILL if it lingers."""
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


class VirtualMic:
    """A private PulseAudio server with a paced microphone. Starts on construction; use it as a
    context manager or call stop(). `env` is the environment for clients (PULSE_SERVER set)."""

    def __init__(self, script=(), rate=48000, channels=2, variant="normal", timeline_path=None,
                 startup_timeout=5.0):
        if variant not in VARIANTS:
            raise ValueError(f"variant must be one of {VARIANTS}")
        if channels < 1 or rate < 1:
            raise ValueError("rate and channels must be positive")
        self.rate, self.channels, self.variant = int(rate), int(channels), variant
        self.startup_timeout = startup_timeout
        self.dir = tempfile.mkdtemp(prefix="virtual-mic-")
        os.chmod(self.dir, 0o755)  # clients of another user id must reach the socket
        self.socket_path = os.path.join(self.dir, "native")
        self.fifo = os.path.join(self.dir, "mic.fifo")
        self.log_path = os.path.join(self.dir, "server.log")
        self.timeline_path = timeline_path or os.path.join(self.dir, "timeline.json")
        self.server_address = "unix:" + self.socket_path
        self.env = dict(os.environ, PULSE_SERVER=self.server_address)
        self.server = None
        self.feeder = None
        # Servers are started from this one long-lived thread, whose end their
        # PR_SET_PDEATHSIG watches.
        self.launcher = concurrent.futures.ThreadPoolExecutor(1, "virtual-mic launcher")
        atexit.register(self.stop)
        try:
            items = self._items(script)
            self._write_server_script()
            self._start_server()
            if variant not in ("no-source", "mute"):
                feeder = _Feeder(self.fifo, self.rate, self.channels, self.timeline_path)
                feeder.queue(items)
                feeder.start()
                self.feeder = feeder
        except BaseException:
            self.stop()
            raise

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()

    def play(self, script):
        """Queues WAV paths and silences (numbers of seconds) after what is queued already."""
        items = self._items(script)
        if items:
            self.feeder.queue(items)

    def _items(self, script):
        items = []
        for entry in script:
            if isinstance(entry, (int, float)):
                frames = int(round(entry * self.rate))
                items.append(_Item(f"{entry:g}", "silence", bytes(frames * 2 * self.channels)))
            else:
                items.append(_Item(str(entry), "wav", convert_wav(entry, self.rate, self.channels)))
        if items and self.variant in ("no-source", "mute"):
            raise VirtualMicError(f"a {self.variant} server cannot play")
        return items

    def timeline(self):
        """One entry per item that has started: item, kind, frames, and the monotonic and wall
        times (seconds) at which its first frame and the frame after its last were due in the
        pipe on the feeder's real-time schedule; the end is None while it plays."""
        return self.feeder.timeline() if self.feeder else []

    def restart_server(self, downtime=0.0):
        """Stops the server and starts a new one on the same socket, as a desktop's audio
        service restart would; the feeder keeps its pace and finds the new FIFO."""
        self._stop_server()
        time.sleep(downtime)
        self._start_server()

    def stop(self):
        atexit.unregister(self.stop)
        if self.feeder is not None:
            self.feeder.stop()
            self.feeder = None
        self._stop_server()
        self.launcher.shutdown()
        shutil.rmtree(self.dir, ignore_errors=True)

    def _write_server_script(self):
        lines = []
        if self.variant != "no-source":
            lines += [
                f"load-module module-pipe-source source_name={SOURCE_NAME} file={self.fifo} "
                f"format=s16le rate={self.rate} channels={self.channels}",
                f"set-default-source {SOURCE_NAME}",
            ]
        anonymous = 0 if self.variant == "refuse-others" else 1
        # Loaded last: once the socket exists, the source is there too.
        lines.append(f"load-module module-native-protocol-unix socket={self.socket_path} "
                     f"auth-anonymous={anonymous}")
        with open(os.path.join(self.dir, "server.pa"), "w") as f:
            f.write("\n".join(lines) + "\n")

    def _server_env(self):
        env = {k: v for k, v in os.environ.items()
               if not k.startswith(("PULSE_", "XDG_", "DBUS_")) and k != "DISPLAY"}
        runtime = os.path.join(self.dir, "runtime")
        os.makedirs(runtime, mode=0o700, exist_ok=True)
        env.update(HOME=self.dir, PULSE_RUNTIME_PATH=runtime, XDG_RUNTIME_DIR=runtime,
                   PULSE_STATE_PATH=os.path.join(self.dir, "state"),
                   XDG_CONFIG_HOME=os.path.join(self.dir, "config"))
        return env

    def _start_server(self):
        for leftover in (self.fifo, self.socket_path):
            if os.path.lexists(leftover):
                os.unlink(leftover)
        command = [PULSEAUDIO, "-n", "-F", os.path.join(self.dir, "server.pa"),
                   "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
                   "--realtime=no", "--high-priority=no", "--log-target=stderr"]
        with open(self.log_path, "ab") as log:
            self.server = self.launcher.submit(
                subprocess.Popen, command, env=self._server_env(), stdin=subprocess.DEVNULL,
                stdout=log, stderr=log, cwd=self.dir, preexec_fn=_die_with_parent).result()
        self._wait_for_socket()

    def _wait_for_socket(self):
        deadline = time.monotonic() + self.startup_timeout
        while time.monotonic() < deadline:
            if self.server.poll() is not None:
                raise VirtualMicError(
                    f"pulseaudio exited with status {self.server.returncode}:\n{self._log_tail()}")
            if os.path.exists(self.socket_path):
                with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
                    try:
                        s.connect(self.socket_path)
                        return
                    except OSError as e:
                        if e.errno not in (errno.ECONNREFUSED, errno.ENOENT):
                            raise
            time.sleep(0.005)
        raise VirtualMicError(f"pulseaudio did not open {self.socket_path} within "
                              f"{self.startup_timeout:g} s:\n{self._log_tail()}")

    def _log_tail(self):
        try:
            with open(self.log_path, errors="replace") as f:
                return "".join(f.readlines()[-10:])
        except OSError:
            return ""

    def _stop_server(self):
        if self.server is not None:
            stop_process(self.server)
            self.server = None


# ---------------------------------------------------------------------------------------------
# The command line.

DESCRIPTION = """A private PulseAudio server with a paced virtual microphone.

With a COMMAND: runs it with PULSE_SERVER set, stops everything when it exits, and exits with
its status. Without: prints PULSE_SERVER=... and serves until killed (SIGTERM, SIGINT, SIGHUP);
with --control it instead reads commands from standard input, stops when that input ends or
says "stop", and answers each command with one line:
  play ITEMS          queue more items                        -> ok
  restart [SECONDS]   restart the server, down for SECONDS    -> ok
  timeline            the timeline so far                     -> one line of JSON
"""


def _parse_args(argv):
    command = []
    if "--" in argv:
        split = argv.index("--")
        argv, command = argv[:split], argv[split + 1 :]
    parser = argparse.ArgumentParser(
        prog="virtual-mic", usage="%(prog)s [options] [-- COMMAND...]", description=DESCRIPTION,
        formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--script", type=parse_script, default=[],
                        help="WAV files and seconds of silence, e.g. a.wav,1.5,b.wav")
    parser.add_argument("--rate", type=int, default=48000)
    parser.add_argument("--channels", type=int, default=2)
    parser.add_argument("--variant", choices=VARIANTS, default="normal")
    parser.add_argument("--timeline", dest="timeline_path", metavar="PATH",
                        help="where to keep the timeline as JSON")
    parser.add_argument("--control", action="store_true",
                        help="take commands from standard input (without a COMMAND)")
    options = vars(parser.parse_args(argv))
    control = options.pop("control")
    return options, command, control


def _serve(mic, control):
    print(f"PULSE_SERVER={mic.server_address}", flush=True)
    if not control:
        while True:
            signal.pause()
    for line in sys.stdin:
        verb, _, rest = line.strip().partition(" ")
        try:
            if verb == "stop":
                break
            elif verb == "play":
                mic.play(parse_script(rest))
                answer = "ok"
            elif verb == "restart":
                mic.restart_server(float(rest or 0))
                answer = "ok"
            elif verb == "timeline":
                answer = json.dumps(mic.timeline())
            elif not verb:
                continue
            else:
                answer = f"error: unknown command {verb}"
        except (VirtualMicError, ValueError, OSError) as e:
            answer = "error: " + str(e).replace("\n", " ")
        print(answer, flush=True)
    return 0


def _run(mic, command):
    child = subprocess.Popen(command, env=mic.env, preexec_fn=_die_with_parent)
    try:
        status = child.wait()
    finally:
        stop_process(child)
    return status if status >= 0 else 128 - status


def _exit_on_signal(signum, frame):
    raise SystemExit(128 + signum)


def main(argv):
    signal.signal(signal.SIGTERM, _exit_on_signal)
    signal.signal(signal.SIGHUP, _exit_on_signal)
    try:
        options, command, control = _parse_args(argv)
        with VirtualMic(**options) as mic:
            return _run(mic, command) if command else _serve(mic, control)
    except (VirtualMicError, ValueError) as e:
        print(f"virtual-mic: {e}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        return 130


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
