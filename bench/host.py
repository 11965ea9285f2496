"""One earshot process driven as a host drives it: the setup line written right after the
process starts, every event line timed on arrival (monotonic clock, the same one the virtual
microphone's timeline uses), and the process's CPU time and memory sampled from /proc."""

import json
import os
import signal
import subprocess
import threading
import time

CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


class Sample:
    __slots__ = ("at", "cpu", "rss_kb", "hwm_kb", "threads")

    def __init__(self, at, cpu, rss_kb, hwm_kb, threads):
        self.at, self.cpu, self.rss_kb, self.hwm_kb = at, cpu, rss_kb, hwm_kb
        self.threads = threads  # {"name/tid": CPU seconds} of the threads alive then


def _cpu_of(stat):
    """User + system seconds from the text of a /proc stat file."""
    fields = stat[stat.rindex(")") + 2 :].split()
    return (int(fields[11]) + int(fields[12])) / CLOCK_TICKS


def _threads(pid):
    threads = {}
    task_dir = f"/proc/{pid}/task"
    try:
        tids = os.listdir(task_dir)
    except OSError:
        return threads
    for tid in tids:
        try:
            with open(f"{task_dir}/{tid}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        name = stat[stat.index("(") + 1 : stat.rindex(")")]
        threads[f"{name}/{tid}"] = _cpu_of(stat)
    return threads


class ListenerRun:
    def __init__(self, binary, env, setup, sample_seconds=0.05, stderr_path=os.devnull,
                 per_thread=True):
        self.events = []  # (arrival, event object)
        self.bad_lines = []
        self.samples = []
        self.sample_seconds = sample_seconds
        self.per_thread = per_thread
        self.arrived = threading.Condition()
        self.stop_sent = None
        self.usage = None
        self.status = None
        with open(stderr_path, "ab") as stderr:
            self.started = time.monotonic()
            self.proc = subprocess.Popen([binary], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                         stderr=stderr, env=env)
        self.send(json.dumps(setup) + "\n")
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        self.sampler = threading.Thread(target=self._sample, daemon=True)
        self.sampler.start()

    def _read(self):
        for raw in self.proc.stdout:
            at = time.monotonic()
            try:
                event = json.loads(raw)
            except ValueError:
                event = None
            with self.arrived:
                if isinstance(event, dict):
                    self.events.append((at, event))
                else:
                    self.bad_lines.append(raw)
                self.arrived.notify_all()
        with self.arrived:
            self.reader_done = True
            self.arrived.notify_all()

    reader_done = False

    def _sample(self):
        stat_path = f"/proc/{self.proc.pid}/stat"
        status_path = f"/proc/{self.proc.pid}/status"
        while self.status is None:
            try:
                with open(stat_path) as f:
                    stat = f.read()
                with open(status_path) as f:
                    status = f.read()
            except OSError:
                return
            at = time.monotonic()
            cpu = _cpu_of(stat)
            threads = _threads(self.proc.pid) if self.per_thread else {}
            memory = {}
            for line in status.splitlines():
                key, _, value = line.partition(":")
                if key in ("VmRSS", "VmHWM"):
                    memory[key] = int(value.split()[0])
            if "VmRSS" not in memory:  # a zombie has no memory left to report
                return
            self.samples.append(Sample(at, cpu, memory["VmRSS"], memory["VmHWM"], threads))
            time.sleep(self.sample_seconds)

    def send(self, text):
        try:
            os.write(self.proc.stdin.fileno(), text.encode())  # unbuffered: on its way at once
        except BrokenPipeError:  # it has exited or closed its input
            pass

    def stop(self):
        self.stop_sent = time.monotonic()
        self.send("stop\n")

    def of(self, kind, after=None):
        """The (arrival, event) pairs of `kind`, optionally those arriving after `after`."""
        with self.arrived:
            return [(t, e) for t, e in self.events
                    if e.get("type") == kind and (after is None or t > after)]

    def wait_for(self, kind, timeout, nth=1, after=None):
        """The nth event of `kind` (after `after`) as (arrival, event), or None at the end of
        output or after `timeout` seconds."""
        deadline = time.monotonic() + timeout
        with self.arrived:
            while True:
                found = self.of(kind, after)
                if len(found) >= nth:
                    return found[nth - 1]
                remaining = deadline - time.monotonic()
                if remaining <= 0 or self.reader_done:
                    return None
                self.arrived.wait(remaining)

    def finish(self, timeout=10.0):
        """Waits for the process to exit (killing it after `timeout`); keeps its status and
        resource usage. Returns the exit status, or None if it had to be killed."""
        deadline = time.monotonic() + timeout
        killed = False
        while True:
            pid, status, usage = os.wait4(self.proc.pid, os.WNOHANG)
            if pid:
                break
            if time.monotonic() > deadline and not killed:
                os.kill(self.proc.pid, signal.SIGKILL)
                killed = True
            time.sleep(0.01)
        self.usage = usage
        self.status = os.waitstatus_to_exitcode(status)
        self.proc.returncode = self.status
        self.reader.join(5)
        self.sampler.join(5)
        for pipe in (self.proc.stdin, self.proc.stdout):
            try:
                pipe.close()
            except BrokenPipeError:
                pass
        return None if killed else self.status

    def cpu_at(self, at):
        """CPU seconds used by `at`, interpolated between samples."""
        s = self.samples
        if not s:
            return 0.0
        if at <= s[0].at:
            return s[0].cpu
        for a, b in zip(s, s[1:]):
            if a.at <= at <= b.at:
                return a.cpu + (b.cpu - a.cpu) * (at - a.at) / (b.at - a.at)
        return s[-1].cpu

    def cpu_between(self, start, end):
        return self.cpu_at(end) - self.cpu_at(start)

    def thread_cpu_between(self, start, end):
        """{"name/tid": CPU seconds} per thread between the samples nearest `start` and
        `end` (threads that began or ended in between count from 0 or to their last)."""
        if not self.samples:
            return {}
        first = min(self.samples, key=lambda x: abs(x.at - start)).threads
        last = min(self.samples, key=lambda x: abs(x.at - end)).threads
        return {k: v - first.get(k, 0.0) for k, v in last.items()}

    def peak_rss_kb(self):
        """The larger of the last sampled high-water mark and the kernel's maximum RSS."""
        sampled = max((x.hwm_kb for x in self.samples), default=0)
        return max(sampled, self.usage.ru_maxrss if self.usage else 0)

    def total_cpu(self):
        return self.usage.ru_utime + self.usage.ru_stime if self.usage else None

    def kill(self):
        if self.status is None:
            self.finish(0)
