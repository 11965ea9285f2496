"""One earshot process driven as a host drives it (tools/earshot_driver.py), with its CPU time
and memory sampled from /proc while it runs."""

import os
import threading
import time

from earshot_driver import Listener

CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


class Sample:
    __slots__ = ("at", "cpu", "rss_kb", "hwm_kb", "private_kb", "threads")

    def __init__(self, at, cpu, rss_kb, hwm_kb, private_kb, threads):
        self.at, self.cpu, self.rss_kb, self.hwm_kb = at, cpu, rss_kb, hwm_kb
        self.private_kb = private_kb  # RssAnon: resident memory not backed by a file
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


class ListenerRun(Listener):
    """A Listener whose CPU time and memory (and each thread's CPU time, with `per_thread`)
    are sampled every `sample_seconds` until it exits; standard error goes to `stderr_path`."""

    def __init__(self, binary, env, setup, sample_seconds=0.05, stderr_path=os.devnull,
                 per_thread=True):
        self.samples = []
        self.sample_seconds = sample_seconds
        self.per_thread = per_thread
        super().__init__(binary, env, setup, stderr=stderr_path)
        self.sampler = threading.Thread(target=self._sample, daemon=True)
        self.sampler.start()

    def _sample(self):
        stat_path = f"/proc/{self.pid}/stat"
        status_path = f"/proc/{self.pid}/status"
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
            threads = _threads(self.pid) if self.per_thread else {}
            memory = {}
            for line in status.splitlines():
                key, _, value = line.partition(":")
                if key in ("VmRSS", "VmHWM", "RssAnon"):
                    memory[key] = int(value.split()[0])
            if "VmRSS" not in memory:  # a zombie has no memory left to report
                return
            self.samples.append(Sample(at, cpu, memory["VmRSS"], memory["VmHWM"],
                                       memory.get("RssAnon", 0), threads))
            time.sleep(self.sample_seconds)

    def wait_exit(self, timeout):
        status = super().wait_exit(timeout)
        self.sampler.join(5)
        return status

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
        """The process's high-water mark of resident memory, as last sampled. (The kernel's
        maximum RSS of a child counts the bench's own memory, copied into it by the fork
        before the exec.)"""
        return max((x.hwm_kb for x in self.samples), default=0)

    def peak_private_kb(self):
        """The largest private (anonymous) resident memory sampled."""
        return max((x.private_kb for x in self.samples), default=0)
