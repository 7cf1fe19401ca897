#!/usr/bin/env python3
"""End-to-end capture benchmark: the helper against the capture tools a parent
would otherwise spawn (parecord, arecord through the ALSA pulse plugin).

One private server with a FIFO-fed virtual microphone serves every program in
the run: PulseAudio, or with --server pipewire PipeWire's PulseAudio-protocol
server (tests/support/pipewire-server). A paced feeder process writes a known float signal
into the FIFO with short markers at known times; each program records the
same stream in turn, and the harness reads its standard output as a parent
would (one reader, waking only when output arrives, large reads from a pipe
of the default size); the write and the arrival of every marker are timed on
one CLOCK_MONOTONIC.

Per program and round it measures CPU per second of audio (per-thread
schedstat, nanoseconds), peak resident memory (the program's own VmHWM), marker delay, the helper's
command latencies, and whether every sample arrived exactly as written.
See docs/performance.md for how to read the report.
"""

import argparse
import array
import base64
import bisect
import json
import math
import mmap
import os
import select
import shutil
import signal
import statistics
import struct
import subprocess
import sys
import tempfile
import time

RATE = 16000
MARK_LEN = 6
MARK_IDS = 4096  # ids repeat after 4096 markers (205 s); runs are shorter
BACKGROUND_PERIOD = 16000  # one second; 437 Hz fits it a whole number of times
PRE_ROLL_MS = 500  # the armed helper's pre-roll
ARMED_IDLE = ", armed idle"
ARMED_SESSION = ", session on armed"
NOTHING_RECORDING = "nothing recording"

# Set by configure_blocks(): samples per FIFO write, its duration, and every
# how many blocks a marker closes a block (about every 50 ms).
BLOCK = BLOCK_NS = MARK_EVERY = MARK_POS = BLOCKS_PER_PERIOD = 0


def configure_blocks(samples):
    global BLOCK, BLOCK_NS, MARK_EVERY, MARK_POS, BLOCKS_PER_PERIOD
    if samples < 2 * MARK_LEN or BACKGROUND_PERIOD % samples:
        raise SystemExit(f"a block of {samples} samples does not divide {BACKGROUND_PERIOD}")
    BLOCK = samples
    BLOCK_NS = samples * 1_000_000_000 // RATE
    MARK_EVERY = max(1, round(800 / samples))
    MARK_POS = BLOCK - MARK_LEN
    BLOCKS_PER_PERIOD = BACKGROUND_PERIOD // BLOCK


configure_blocks(160)
MARK_PEAK = 0.96875  # 248/256: exact in float32, far above the background

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def now_ns():
    return time.clock_gettime_ns(time.CLOCK_MONOTONIC)


def f32(value):
    return struct.unpack("<f", struct.pack("<f", value))[0]


# How each program turns a float sample into 16 bits. The helper scales by
# 32767 and rounds half away from zero in single precision; PulseAudio (which
# converts for parecord and arecord) scales by 32768 and rounds to nearest.
def convert_plovern(x):
    if x > 1.0:
        return 32767
    if x < -1.0:
        return -32767
    scaled = f32(32767.0 * x)
    if x >= 0.0:
        return int(f32(scaled + 0.5))
    return int(f32(scaled - 0.5))


def convert_pulse(x):
    return max(-32768, min(32767, round(x * 32768.0)))


CONVERSIONS = {"plovern": convert_plovern, "pulse": convert_pulse}


def marker_floats(mark):
    hi, lo = divmod(mark % MARK_IDS, 64)
    return [MARK_PEAK, -MARK_PEAK, (160 + lo) / 256, -(160 + hi) / 256, MARK_PEAK, -MARK_PEAK]


def decode_marker(values):
    """The marker id (mod MARK_IDS) of six 16-bit samples, or None."""
    peak = [values[0], -values[1], values[4], -values[5]]
    if min(peak) < 30000 or max(peak) > 32767:
        return None
    lo = round(values[2] / 128) - 160
    hi = round(-values[3] / 128) - 160
    if not (0 <= lo < 64 and 0 <= hi < 64):
        return None
    return hi * 64 + lo


class Signal:
    """The stream written into the FIFO, as a function of the block index."""

    def __init__(self):
        background = array.array(
            "f", [0.25 * math.sin(2 * math.pi * 437 * n / RATE) for n in range(BACKGROUND_PERIOD)]
        )
        self.background = background
        self.base_bytes = [
            background[b * BLOCK:(b + 1) * BLOCK].tobytes() for b in range(BLOCKS_PER_PERIOD)
        ]
        self.expected_base = {}
        for kind, convert in CONVERSIONS.items():
            values = array.array("h", [convert(x) for x in background])
            self.expected_base[kind] = [
                values[b * BLOCK:(b + 1) * BLOCK] for b in range(BLOCKS_PER_PERIOD)
            ]
        self.header = {
            kind: struct.pack("<hh", convert(MARK_PEAK), convert(-MARK_PEAK))
            for kind, convert in CONVERSIONS.items()
        }

    @staticmethod
    def is_marker_block(block):
        return block % MARK_EVERY == MARK_EVERY - 1

    @staticmethod
    def marker_of_block(block):
        return block // MARK_EVERY

    def block_bytes(self, block):
        base = self.base_bytes[block % BLOCKS_PER_PERIOD]
        if not self.is_marker_block(block):
            return base
        mark = struct.pack("<6f", *marker_floats(self.marker_of_block(block)))
        return base[: MARK_POS * 4] + mark

    def expected_block(self, block, kind):
        values = self.expected_base[kind][block % BLOCKS_PER_PERIOD]
        if not self.is_marker_block(block):
            return values
        values = array.array("h", values)
        convert = CONVERSIONS[kind]
        for i, x in enumerate(marker_floats(self.marker_of_block(block))):
            values[MARK_POS + i] = convert(f32(x))
        return values


class WriteTimes:
    """Block index -> CLOCK_MONOTONIC time of its write, for the blocks the
    feeder wrote (a read-only mapping over the feeder's shared table)."""

    def __init__(self, writer):
        self.writer = writer

    def get(self, block, default=None):
        if 0 <= block < self.writer.capacity:
            t = self.writer.times[block]
            if t:
                return t
        return default

    def __contains__(self, block):
        return self.get(block) is not None

    def __getitem__(self, block):
        t = self.get(block)
        if t is None:
            raise KeyError(block)
        return t

    def items(self):
        times = self.writer.times
        for block in range(min(self.writer.current_block(), self.writer.capacity)):
            if times[block]:
                yield block, times[block]


class Writer:
    """Feeds the FIFO in real time, one block per period on an absolute
    schedule, while the gate is open. Block indices advance with time whether
    or not the gate is open, so a block index is a point in time.

    The feeding runs in a process of its own, as a microphone is not the
    parent: the harness then wakes only when the measured program writes (as
    a parent reading its pipe does) and for its 100 ms CPU sample, so none of
    the program's wake-ups or pipe work is shaped by the harness's own
    timer. The feeder records each write's time in a table shared with the
    harness."""

    HEADER = 4  # t0, gate, quit, stalls
    capacity = 1 << 20  # blocks (about 3 hours of 10 ms blocks)

    def __init__(self, fifo, signal_):
        self.signal = signal_
        # The server opened the FIFO for reading; a non-blocking write end
        # never waits, and a reader of our own lets us empty stale data.
        self.read_fd = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
        self.fd = os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
        self.shared = mmap.mmap(-1, 8 * (self.HEADER + 2 * self.capacity), flags=mmap.MAP_SHARED)
        cells = memoryview(self.shared).cast("q")
        self.header = cells[: self.HEADER]
        # When each block's write began (it finds the block a marker
        # belongs to) and when it returned (a marker's delay runs from it,
        # as a microphone's period is there once the server has it).
        self.times = cells[self.HEADER : self.HEADER + self.capacity]
        self.done = cells[self.HEADER + self.capacity :]
        self.t0 = self.header[0] = now_ns()
        self.write_times = WriteTimes(self)
        parent = os.getpid()
        self.pid = os.fork()
        if self.pid == 0:
            code = 0
            try:
                self.feed(parent)
            except BaseException:  # noqa: BLE001 - the child must never return into the harness
                code = 1
            os._exit(code)
        os.close(self.fd)

    def feed(self, parent):
        """The feeder process: one write per block while the gate is open,
        until told to quit or the harness is gone."""
        block = 0
        while not self.header[2] and os.getppid() == parent:
            due = self.t0 + block * BLOCK_NS
            now = now_ns()
            if due > now:
                time.sleep((due - now) / 1e9)
            if block >= self.capacity:
                return
            if self.header[1]:
                # The time is taken as the write begins and stored before it,
                # so that it is there (and earlier) when the audio arrives:
                # the feeder can lose the CPU between the write and anything
                # after it.
                self.times[block] = now_ns()
                try:
                    os.write(self.fd, self.signal.block_bytes(block))
                    self.done[block] = now_ns()
                except BlockingIOError:
                    self.times[block] = 0
                    self.header[3] += 1
            block += 1

    def close(self):
        self.header[2] = 1
        os.waitpid(self.pid, 0)
        os.close(self.read_fd)

    @property
    def stalls(self):
        return self.header[3]

    @property
    def lags(self):
        return array.array("q", (t - (self.t0 + b * BLOCK_NS) for b, t in self.write_times.items()))

    @property
    def gate(self):
        return bool(self.header[1])

    @gate.setter
    def gate(self, open_):
        self.header[1] = 1 if open_ else 0

    def written_at(self, block):
        """When the write of `block` returned (its start if that is not
        recorded yet)."""
        return self.done[block] or self.times[block]

    def current_block(self):
        """The first block not yet due."""
        return (now_ns() - self.t0) // BLOCK_NS + 1

    def open_gate(self):
        # Whatever is left in the FIFO was written before this program ran.
        while True:
            try:
                if not os.read(self.read_fd, 1 << 16):
                    break
            except BlockingIOError:
                break
        self.gate = True

    def last_block_written_by(self, t):
        block = self.current_block()
        while block >= 0 and self.write_times.get(block, t + 1) > t:
            block -= 1
            if self.current_block() - block > 100000:
                return -1
        return block

    def block_of_marker(self, mark_mod, before):
        """The latest marker block written no later than `before` whose id
        is `mark_mod` modulo MARK_IDS."""
        last = self.current_block()
        block = last - (last + 1) % MARK_EVERY
        for _ in range(MARK_IDS):
            if block < 0:
                return None
            if (
                Signal.marker_of_block(block) % MARK_IDS == mark_mod
                and self.write_times.get(block, before + 1) <= before
            ):
                return block
            block -= MARK_EVERY
        return None


class CpuSampler:
    """CPU time of every thread of some processes over a window, from
    /proc/PID/task/TID/schedstat (nanoseconds on CPU, and run count), and
    how many of those runs followed a preemption (nonvoluntary_ctxt_switches
    in the thread's status). A thread's last sample is kept when it exits, so
    sampling often bounds what an exiting thread can hide."""

    def __init__(self, pids):
        self.pids = pids
        self.base = None
        self.last = {}

    @staticmethod
    def read(pid):
        threads = {}
        try:
            tids = os.listdir(f"/proc/{pid}/task")
        except OSError:
            return threads
        for tid in tids:
            try:
                with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                    run_ns, _, count = f.read().split()
                with open(f"/proc/{pid}/task/{tid}/comm") as f:
                    name = f.read().strip()
                with open(f"/proc/{pid}/task/{tid}/status") as f:
                    status = f.read()
                preempted = int(status.split("nonvoluntary_ctxt_switches:", 1)[1].split()[0])
            except (OSError, ValueError, IndexError):
                continue
            threads[(pid, int(tid))] = (int(run_ns), int(count), preempted, name)
        return threads

    def sample(self):
        for pid in self.pids:
            self.last.update(self.read(pid))

    def begin(self):
        self.sample()
        self.base = dict(self.last)

    def totals(self, pid):
        run_ns = count = 0
        per_thread = []
        for key, (ns, n, preempted, name) in self.last.items():
            if key[0] != pid:
                continue
            base_ns, base_n, base_preempted, _ = self.base.get(key, (0, 0, 0, name))
            run_ns += ns - base_ns
            count += n - base_n
            per_thread.append(
                {
                    "tid": key[1],
                    "name": name,
                    "cpu_ns": ns - base_ns,
                    "runs": n - base_n,
                    "preempted": preempted - base_preempted,
                }
            )
        return run_ns, count, per_thread


def vm_hwm_kib(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


class Output:
    """A program's standard output as it arrives: raw s16le bytes, or the
    helper's event lines with the main session's `pcm` data decoded."""

    def __init__(self, kind, session_id=None):
        self.kind = kind  # "raw" or "events"
        self.session_id = session_id
        self.pending = b""
        self.pcm = bytearray()
        self.arrival_end = array.array("q")  # samples received after each read
        self.arrival_t = array.array("q")
        self.events = []  # (t, event) for every event except pcm
        self.eof = False
        self.pcm_line_tail = (
            b'","sessionId":' + json.dumps(session_id).encode() + b',"type":"pcm"}' if session_id else None
        )

    def feed(self, data, t):
        if not data:
            self.eof = True
            return
        if self.kind == "raw":
            self.pcm += data
            self.arrival_end.append(len(self.pcm) // 2)
            self.arrival_t.append(t)
            return
        self.pending += data
        *lines, self.pending = self.pending.split(b"\n")
        for line in lines:
            if line.startswith(b'{"data":"') and line.endswith(b'"type":"pcm"}'):
                if self.pcm_line_tail and line.endswith(self.pcm_line_tail):
                    self.pcm += base64.b64decode(line[9 : -len(self.pcm_line_tail)])
                    self.arrival_end.append(len(self.pcm) // 2)
                    self.arrival_t.append(t)
                continue
            try:
                self.events.append((t, json.loads(line)))
            except ValueError:
                self.events.append((t, {"type": "unparsable", "line": line[:200].decode("utf-8", "replace")}))

    def samples(self):
        return len(self.pcm) // 2

    def find_event(self, predicate, since=0):
        for i in range(since, len(self.events)):
            if predicate(self.events[i][1]):
                return self.events[i]
        return None


class Process:
    """A child started with posix_spawn (a vfork and an exec, as a parent
    written in C would), so the start-up figures carry little of our own
    overhead."""

    def __init__(self, argv, env):
        in_r, in_w = os.pipe()
        out_r, out_w = os.pipe()
        self.stderr_file = tempfile.TemporaryFile()
        actions = [
            (os.POSIX_SPAWN_DUP2, in_r, 0),
            (os.POSIX_SPAWN_DUP2, out_w, 1),
            (os.POSIX_SPAWN_DUP2, self.stderr_file.fileno(), 2),
        ]
        self.t_spawn = now_ns()
        self.pid = os.posix_spawnp(argv[0], argv, env, file_actions=actions)
        os.close(in_r)
        os.close(out_w)
        self.stdin = os.fdopen(in_w, "wb", buffering=0)
        self.stdout_fd = out_r
        self.returncode = None

    def __iter__(self):
        return iter((self, self.t_spawn))

    def send_signal(self, signum):
        if self.returncode is None:
            os.kill(self.pid, signum)

    def kill(self):
        self.send_signal(signal.SIGKILL)


class Harness:
    def __init__(self, args, env, fifo, server_pids):
        self.args = args
        self.env = env
        self.server_pids = server_pids
        self.signal = Signal()
        self.writer = Writer(fifo, self.signal)
        self.poller = select.epoll()
        self.readers = {}
        self.sampler = None
        self.next_sample = 0

    def watch(self, fd, output):
        os.set_blocking(fd, False)
        self.readers[fd] = output
        self.poller.register(fd, select.EPOLLIN | select.EPOLLHUP)

    def unwatch(self, fd):
        if fd in self.readers:
            self.poller.unregister(fd)
            del self.readers[fd]

    def pump(self, until, timeout_s):
        """Runs the readers and the CPU sampler until `until()`
        is true (returns True) or `timeout_s` passes (returns False)."""
        deadline = now_ns() + int(timeout_s * 1e9)
        while True:
            now = now_ns()
            if self.sampler and now >= self.next_sample:
                self.sampler.sample()
                self.next_sample = now + 100_000_000
            if until():
                return True
            now = now_ns()
            if now >= deadline:
                return False
            wake = deadline
            if self.sampler:
                wake = min(wake, self.next_sample)
            timeout = max(0.0, (wake - now) / 1e9)
            for fd, _ in self.poller.poll(timeout):
                output = self.readers.get(fd)
                if output is None:
                    continue
                try:
                    data = os.read(fd, 1 << 16)
                except BlockingIOError:
                    continue
                output.feed(data, now_ns())
                if not data:
                    self.unwatch(fd)

    def sleep(self, seconds):
        self.pump(lambda: False, seconds)

    def spawn(self, argv):
        """Starts a program with pipes on its standard input and output;
        returns it and the monotonic time just before it was spawned."""
        return Process(argv, self.env)

    def reap(self, proc, timeout_s=5.0):
        """Waits for exit, killing after `timeout_s`; returns (status, rusage)."""
        deadline = time.monotonic() + timeout_s
        while True:
            pid, status, usage = os.wait4(proc.pid, os.WNOHANG)
            if pid:
                proc.returncode = os.waitstatus_to_exitcode(status)
                self.unwatch(proc.stdout_fd)
                os.close(proc.stdout_fd)
                if not proc.stdin.closed:
                    proc.stdin.close()
                return proc.returncode, usage
            if time.monotonic() > deadline:
                proc.kill()
                deadline = time.monotonic() + 5
            self.sleep(0.005)

    @staticmethod
    def stderr_text(proc):
        proc.stderr_file.seek(0)
        return proc.stderr_file.read().decode("utf-8", "replace").strip()

    def send(self, proc, command):
        line = json.dumps(command).encode() + b"\n"
        t = now_ns()
        proc.stdin.write(line)
        return t

    # --- one measured capture ---------------------------------------------

    def locate_start(self, output, kind):
        """Once the first whole marker has arrived: the absolute sample index
        of the first sample on the program's output."""
        header = self.signal.header[kind]
        pos = 0
        while True:
            hit = output.pcm.find(header, pos)
            if hit < 0 or hit + 2 * MARK_LEN > len(output.pcm):
                return None
            if hit % 2 == 0:
                values = struct.unpack_from("<6h", output.pcm, hit)
                mark = decode_marker(values)
                if mark is not None:
                    block = self.writer.block_of_marker(mark, now_ns())
                    if block is not None:
                        return block * BLOCK + MARK_POS - hit // 2, hit // 2
            pos = hit + 1

    def measure(self, name, proc, output, conversion, window_s, warmup_s):
        """Waits for audio, measures one window, then waits until everything
        written in the window has arrived. Returns the window's figures."""
        result = {"program": name, "error": None}
        start = {}

        def started():
            if output.eof:
                return True
            if "first" not in start and output.samples():
                start["first"] = now_ns()
            if "first" in start and "s0" not in start:
                found = self.locate_start(output, conversion)
                if found is not None:
                    start["s0"], start["anchor"] = found
            return "s0" in start

        if not self.pump(started, 10.0) or output.eof:
            result["error"] = "no audio arrived" + (" (output closed)" if output.eof else "")
            return result
        s0 = start["s0"]
        self.sampler = CpuSampler([proc.pid, *self.server_pids])
        self.sleep(warmup_s)
        t0 = now_ns()
        self.sampler.begin()
        self.next_sample = t0 + 100_000_000
        ok = self.pump(lambda: output.eof, window_s)
        t1 = now_ns()
        self.sampler.sample()
        sampler, self.sampler = self.sampler, None
        if ok:
            result["error"] = "output closed during the window"
            return result
        last_block = self.writer.last_block_written_by(t1)
        needed = (last_block + 1) * BLOCK - s0
        self.pump(lambda: output.samples() >= needed or output.eof, 6.0)
        if self.args.server == "pipewire":
            # Padding zeros make the count arrive before the audio does.
            self.sleep(0.3)
        result["tail_complete"] = output.samples() >= needed
        # VmHWM is the process's own high-water mark (wait4's ru_maxrss is
        # not: Linux carries the spawning process's peak into the child's at
        # exec, so every child showed the harness's size).
        result["vm_hwm_kib"] = vm_hwm_kib(proc.pid)
        cpu_ns, runs, threads = sampler.totals(proc.pid)
        server_ns = server_runs = 0
        for pid in self.server_pids:
            ns, n, _ = sampler.totals(pid)
            server_ns += ns
            server_runs += n
        audio_s = (t1 - t0) / 1e9
        result.update(
            window=(t0, t1),
            s0=s0,
            anchor=start["anchor"],
            audio_s=audio_s,
            cpu_ms_per_s=cpu_ns / 1e6 / audio_s,
            runs_per_s=runs / audio_s,
            server_cpu_ms_per_s=server_ns / 1e6 / audio_s,
            server_runs_per_s=server_runs / audio_s,
            threads=threads,
        )
        return result

    def run_peer(self, name, argv):
        self.writer.open_gate()
        proc, _ = self.spawn(argv)
        output = Output("raw")
        self.watch(proc.stdout_fd, output)
        result = self.measure(name, proc, output, "pulse", self.args.seconds, self.args.warmup)
        self.writer.gate = False
        hwm = vm_hwm_kib(proc.pid)
        if hwm is not None:
            result["vm_hwm_kib"] = max(hwm, result.get("vm_hwm_kib") or 0)
        proc.send_signal(signal.SIGINT)
        self.pump(lambda: output.eof, 5.0)
        status, usage = self.reap(proc)
        self.unwatch(proc.stdout_fd)
        result["exit_status"] = status
        result["rusage_cpu_s"] = usage.ru_utime + usage.ru_stime
        if result["error"]:
            result["stderr"] = self.stderr_text(proc)
        result["output"] = output
        result["conversion"] = "pulse"
        return result

    def wait_event(self, output, predicate, timeout_s, since=0):
        found = {}

        def seen():
            hit = output.find_event(predicate, since)
            if hit:
                found["hit"] = hit
            return bool(hit) or output.eof

        self.pump(seen, timeout_s)
        return found.get("hit")

    def run_helper(self, name, argv, members=None):
        self.writer.open_gate()
        session = "bench-main"
        proc, t_spawn = self.spawn(argv)
        output = Output("events", session)
        self.watch(proc.stdout_fd, output)
        result = {"program": name, "error": None}
        self.send(proc, {"type": "hello"})
        hello = self.wait_event(output, lambda e: e.get("type") == "hello", 5.0)
        if hello:
            result["hello_ms"] = (hello[0] - t_spawn) / 1e6
        # A second hello in the running process: the command loop alone.
        count = len(output.events)
        t_rtt = self.send(proc, {"type": "hello"})
        rtt = self.wait_event(output, lambda e: e.get("type") == "hello", 5.0, count)
        if rtt:
            result["hello_rtt_ms"] = (rtt[0] - t_rtt) / 1e6

        def session_event(sid, kinds):
            return lambda e: e.get("sessionId") == sid and e.get("type") in kinds

        count = len(output.events)
        t_start = self.send(proc, {"type": "start", "sessionId": session, **(members or {})})
        recording = self.wait_event(output, session_event(session, ("recording", "error", "stopped")), 10.0, count)
        starts, stops = [], []
        if not recording or recording[1]["type"] != "recording":
            result["error"] = "start failed: " + json.dumps(recording[1] if recording else "no reply")
        else:
            starts.append((recording[0] - t_start) / 1e6)
            measured = self.measure(name, proc, output, "plovern", self.args.seconds, self.args.warmup)
            error = measured.pop("error")
            result.update(measured)
            result["error"] = error
            count = len(output.events)
            t_stop = self.send(proc, {"type": "stop", "sessionId": session})
            stopped = self.wait_event(output, session_event(session, ("stopped", "error")), 10.0, count)
            if stopped and stopped[1]["type"] == "stopped":
                stops.append((stopped[0] - t_stop) / 1e6)
            elif not result["error"]:
                result["error"] = "stop failed: " + json.dumps(stopped[1] if stopped else "no reply")
        # More sessions in the same process for the start and stop latencies.
        for cycle in range(self.args.cycles if not result["error"] else 0):
            sid = f"bench-cycle-{cycle}"
            # `stopped` goes out just before the helper is idle again, so a
            # start sent at once may still find the old session active.
            for _ in range(100):
                count = len(output.events)
                t_start = self.send(proc, {"type": "start", "sessionId": sid})
                event = self.wait_event(output, session_event(sid, ("recording", "error", "stopped")), 10.0, count)
                if not event or event[1].get("code") != "session_active":
                    break
                result["session_active_retries"] = result.get("session_active_retries", 0) + 1
                self.sleep(0.002)
            if not event or event[1]["type"] != "recording":
                result["error"] = "cycle start failed: " + json.dumps(event[1] if event else "no reply")
                break
            starts.append((event[0] - t_start) / 1e6)
            self.sleep(0.25)
            count = len(output.events)
            t_stop = self.send(proc, {"type": "stop", "sessionId": sid})
            event = self.wait_event(output, session_event(sid, ("stopped", "error")), 10.0, count)
            if not event or event[1]["type"] != "stopped":
                result["error"] = "cycle stop failed: " + json.dumps(event[1] if event else "no reply")
                break
            stops.append((event[0] - t_stop) / 1e6)
        result["start_ms"] = starts
        result["stop_ms"] = stops
        self.writer.gate = False
        # The high-water mark after every session, just before the exit.
        hwm = vm_hwm_kib(proc.pid)
        if hwm is not None:
            result["vm_hwm_kib"] = max(hwm, result.get("vm_hwm_kib") or 0)
        proc.stdin.close()
        self.pump(lambda: output.eof, 5.0)
        status, usage = self.reap(proc)
        self.unwatch(proc.stdout_fd)
        result["exit_status"] = status
        result["rusage_cpu_s"] = usage.ru_utime + usage.ru_stime
        errors = [e for _, e in output.events if e.get("type") == "error" and e.get("code") != "session_active"]
        if errors:
            result["helper_errors"] = errors
            result["error"] = result["error"] or "helper error: " + json.dumps(errors[0])
        if result["error"]:
            result["stderr"] = self.stderr_text(proc)
        result["output"] = output
        result["conversion"] = "plovern"
        return result

    def measure_idle(self, pid, window_s):
        """CPU and wake-ups of `pid` (None: nobody) and of the server over a
        window in which the program is expected to send nothing."""
        self.sampler = CpuSampler([p for p in (pid, *self.server_pids) if p is not None])
        t0 = now_ns()
        self.sampler.begin()
        self.next_sample = t0 + 100_000_000
        self.sleep(window_s)
        t1 = now_ns()
        self.sampler.sample()
        sampler, self.sampler = self.sampler, None
        audio_s = (t1 - t0) / 1e9
        result = {"audio_s": audio_s, "cpu_ms_per_s": 0.0, "runs_per_s": 0.0, "threads": []}
        if pid is not None:
            cpu_ns, runs, threads = sampler.totals(pid)
            result.update(cpu_ms_per_s=cpu_ns / 1e6 / audio_s, runs_per_s=runs / audio_s, threads=threads)
        server_ns = server_runs = 0
        for server_pid in self.server_pids:
            ns, n, _ = sampler.totals(server_pid)
            server_ns += ns
            server_runs += n
        result.update(server_cpu_ms_per_s=server_ns / 1e6 / audio_s, server_runs_per_s=server_runs / audio_s)
        return result

    def run_idle_server(self):
        """The server with the microphone fed and nobody recording."""
        self.writer.open_gate()
        result = {"program": NOTHING_RECORDING, "error": None, "round_kind": "idle"}
        result.update(self.measure_idle(None, self.args.seconds))
        self.writer.gate = False
        return result

    def run_armed(self, name, argv):
        """An armed helper with nothing recording (its idle cost), then a
        session on the armed device: its cost, and the pre-roll seam (the
        session's audio must be the written stream, exact, from about
        PRE_ROLL_MS before the start on)."""
        self.writer.open_gate()
        session = "bench-armed"
        proc, _ = self.spawn(argv)
        output = Output("events", session)
        self.watch(proc.stdout_fd, output)
        idle = {"program": name + ARMED_IDLE, "error": None}
        result = {"program": name + ARMED_SESSION, "error": None}
        self.send(proc, {"type": "arm", "preRollMs": PRE_ROLL_MS})
        armed = self.wait_event(output, lambda e: e.get("type") in ("armed", "error"), 10.0)
        if not armed or armed[1]["type"] != "armed":
            idle["error"] = result["error"] = "arm failed: " + json.dumps(armed[1] if armed else "no reply")
        else:
            self.sleep(self.args.warmup)
            idle.update(self.measure_idle(proc.pid, self.args.seconds))
            t_start = self.send(proc, {"type": "start", "sessionId": session})
            start_block = self.writer.last_block_written_by(t_start)
            recording = self.wait_event(
                output, lambda e: e.get("sessionId") == session and e.get("type") in ("recording", "error", "stopped"), 10.0
            )
            if not recording or recording[1]["type"] != "recording":
                result["error"] = "start failed: " + json.dumps(recording[1] if recording else "no reply")
            else:
                result["start_ms"] = [(recording[0] - t_start) / 1e6]
                measured = self.measure(result["program"], proc, output, "plovern", self.args.seconds, self.args.warmup)
                error = measured.pop("error")
                result.update(measured)
                result["error"] = error
                if measured.get("s0") is not None:
                    # Audio the session carried from before the start.
                    result["pre_roll_ms"] = ((start_block + 1) * BLOCK - measured["s0"]) * 1000 / RATE
                count = len(output.events)
                self.send(proc, {"type": "stop", "sessionId": session})
                stopped = self.wait_event(
                    output, lambda e: e.get("sessionId") == session and e.get("type") in ("stopped", "error"), 10.0, count
                )
                if (not stopped or stopped[1]["type"] != "stopped") and not result["error"]:
                    result["error"] = "stop failed: " + json.dumps(stopped[1] if stopped else "no reply")
        self.writer.gate = False
        proc.stdin.close()
        self.pump(lambda: output.eof, 5.0)
        status, _ = self.reap(proc)
        self.unwatch(proc.stdout_fd)
        errors = [e for _, e in output.events if e.get("type") == "error"]
        if errors and not result["error"]:
            result["error"] = "helper error: " + json.dumps(errors[0])
        if result["error"]:
            result["stderr"] = self.stderr_text(proc)
        result["exit_status"] = idle["exit_status"] = status
        result["output"] = output
        result["conversion"] = "plovern"
        return idle, result

    def spawn_latencies(self, helper, count):
        """Process start to `hello` reply, over fresh processes; and, for
        scale, process start to first output byte of /bin/echo."""
        hello, echo = [], []
        for _ in range(count):
            proc, t = self.spawn([helper, "--stdio"])
            output = Output("events")
            self.watch(proc.stdout_fd, output)
            self.send(proc, {"type": "hello"})
            event = self.wait_event(output, lambda e: e.get("type") == "hello", 5.0)
            if event:
                hello.append((event[0] - t) / 1e6)
            proc.stdin.close()
            self.pump(lambda: output.eof, 5.0)
            self.unwatch(proc.stdout_fd)
            self.reap(proc)
            proc, t = self.spawn(["/bin/echo", "x"])
            raw = Output("raw")
            self.watch(proc.stdout_fd, raw)
            self.pump(lambda: raw.samples() > 0 or raw.eof, 5.0)
            if raw.arrival_t:
                echo.append((raw.arrival_t[0] - t) / 1e6)
            self.pump(lambda: raw.eof, 5.0)
            self.unwatch(proc.stdout_fd)
            self.reap(proc)
        return hello, echo


# --- analysis ------------------------------------------------------------------


def percentile(values, fraction):
    if not values:
        return None
    ordered = sorted(values)
    rank = fraction * (len(ordered) - 1)
    low = math.floor(rank)
    high = min(low + 1, len(ordered) - 1)
    return ordered[low] + (ordered[high] - ordered[low]) * (rank - low)


def walk(samples, anchor, position, signal_, writer, kind, padded):
    """Matches the output from index `anchor` (written sample `position`) on
    against the written stream, sample by sample: a zero where another sample
    was due is padding (PipeWire only), a jump ahead that the next samples
    confirm is a loss, a jump back a repeat, anything else a mismatch."""
    counts = {"mismatched": 0, "first_mismatch": None, "unwritten": 0, "padding": 0, "lost": 0,
              "losses": [], "repeated": 0}
    cache = {}

    def expected(i):
        block = i // BLOCK
        if block not in writer.write_times:
            return None
        values = cache.get(block)
        if values is None:
            values = cache[block] = signal_.expected_block(block, kind)
        return values[i - block * BLOCK]

    def confirms(j, i):
        return all(j + k < len(samples) and samples[j + k] == expected(i + k) for k in range(8))

    j = anchor
    i = position
    n = len(samples)
    while j < n:
        want = expected(i)
        got = samples[j]
        if want is None:
            counts["unwritten"] += 1
        elif got == want:
            pass
        elif padded and got == 0:
            counts["padding"] += 1
            j += 1
            continue
        else:
            jump = next((k for k in range(1, 4097) if confirms(j, i + k)), None)
            if jump is not None:
                counts["lost"] += jump
                counts["losses"].append((i, jump))
                i += jump
            else:
                back = next((k for k in range(1, 4097) if i - k >= 0 and confirms(j, i - k)), None)
                if back is not None:
                    counts["repeated"] += back
                    i -= back
                else:
                    counts["mismatched"] += 1
                    if counts["first_mismatch"] is None:
                        counts["first_mismatch"] = j
        i += 1
        j += 1
    return counts


def analyse(result, signal_, writer, padded=False):
    """Integrity (every sample as written, every marker once and exact), lost
    samples and marker delays for one program run."""
    output = result.pop("output")
    if result.get("s0") is None:
        return
    kind = result["conversion"]
    samples = array.array("h")
    samples.frombytes(bytes(output.pcm[: output.samples() * 2]))
    s0 = result["s0"]
    n = len(samples)

    # Every sample against the stream that was written, from the first
    # marker on (before it, PipeWire's padding makes positions unknown).
    anchor = result.get("anchor", 0) if padded else 0
    counts = walk(samples, anchor, s0 + anchor, signal_, writer, kind, padded)
    mismatched = counts["mismatched"]
    first_mismatch = counts["first_mismatch"]
    unwritten = counts["unwritten"]

    # Markers, found by their pattern wherever they are, so that a gap or a
    # repeat shows up as a missing or doubled marker.
    header = signal_.header[kind]
    found = {}
    inexact = 0
    pos = 0
    data = bytes(output.pcm)
    while True:
        hit = data.find(header, pos)
        if hit < 0 or hit + 2 * MARK_LEN > len(data):
            break
        pos = hit + 1
        if hit % 2:
            continue
        j = hit // 2
        mark = decode_marker(samples[j : j + MARK_LEN])
        if mark is None:
            # The tail of a marker cut off by the start of the output is no fault.
            if j >= MARK_LEN - 2:
                inexact += 1
            continue
        end = bisect.bisect_right(output.arrival_end, j + MARK_LEN - 1)
        arrived = output.arrival_t[end]
        block = writer.block_of_marker(mark, arrived)
        if block is None:
            inexact += 1
            continue
        want = signal_.expected_block(block, kind)[MARK_POS:]
        if samples[j : j + MARK_LEN] != want:
            inexact += 1
        found.setdefault(block, []).append((j, arrived))
        # A marker ends with the same two samples it starts with.
        pos = hit + 2 * MARK_LEN

    t0, t1 = result["window"]
    in_window = [b for b, t in writer.write_times.items() if t0 <= t <= t1 and Signal.is_marker_block(b)]
    delays = []
    missing = doubled = 0
    in_window = set(in_window)
    for block in sorted(in_window):
        hits = found.get(block, [])
        if not hits:
            missing += 1
            continue
        if len(hits) > 1:
            doubled += 1
        delays.append((hits[0][1] - writer.written_at(block)) / 1e6)
    # A marker seen twice anywhere (also outside the window) is a repeat.
    doubled += sum(1 for b, hits in found.items() if len(hits) > 1 and b not in in_window)
    lost_markers = sum(
        1 for b in in_window if not found.get(b) and any(i <= b * BLOCK + MARK_POS < i + k for i, k in counts["losses"])
    )
    result["integrity"] = {
        "samples": n,
        "mismatched_samples": mismatched,
        "first_mismatch": first_mismatch,
        "samples_never_written": unwritten,
        "padding_zeros": counts["padding"],
        "lost_samples": counts["lost"],
        "losses": counts["losses"][:50],
        "repeated_samples": counts["repeated"],
        "markers_in_window": len(in_window),
        "markers_missing": missing,
        "markers_missing_in_losses": lost_markers,
        "markers_doubled": doubled,
        "markers_inexact": inexact,
        # Exact: every sample that arrived is the written one (padding aside),
        # in order; losses are counted apart.
        "exact": mismatched == 0 and unwritten == 0 and counts["repeated"] == 0 and doubled == 0
        and inexact == 0 and missing == lost_markers,
    }
    result["integrity"]["ok"] = result["integrity"]["exact"] and counts["lost"] == 0
    result["delay_ms"] = {
        "p50": percentile(delays, 0.5),
        "p99": percentile(delays, 0.99),
        "max": max(delays) if delays else None,
        "count": len(delays),
    }


# --- report --------------------------------------------------------------------


def med(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None


def worst(values, high=True):
    values = [v for v in values if v is not None]
    if not values:
        return None
    return max(values) if high else min(values)


def fmt(value, digits=2):
    if value is None:
        return "-"
    if isinstance(value, int):
        return str(value)
    return f"{value:.{digits}f}"


def per_wake_us(run):
    """CPU per wake-up, microseconds: what one trip through the program costs."""
    return run["cpu_ms_per_s"] * 1000 / run["runs_per_s"] if run["runs_per_s"] else None


def thread_summary(rs):
    """Each thread's CPU and wake-ups per second, median over runs, in
    creation order (main thread first); in brackets, how many of the
    wake-ups were the thread's return after a preemption (another task
    woken onto its CPU, or a busy machine), which is where two programs
    doing the same work usually differ."""
    columns = {}
    for r in rs:
        for i, t in enumerate(sorted(r["threads"], key=lambda t: t["tid"])):
            columns.setdefault((i, t["name"]), []).append(
                (t["cpu_ns"] / 1e6 / r["audio_s"], t["runs"] / r["audio_s"], t.get("preempted", 0) / r["audio_s"])
            )
    return "; ".join(
        f"#{i} {label}: {fmt(med([v[0] for v in vals]))} ms/s, {fmt(med([v[1] for v in vals]), 0)} wake/s "
        f"({fmt(med([v[2] for v in vals]), 0)} preempted)"
        for (i, label), vals in sorted(columns.items())
    )


def verdict(value, limit):
    if value is None:
        return "n/a "
    return "PASS" if value <= limit else "MISS"


def report(runs, programs, extras, args, machine):
    lines = []
    out = lines.append
    out("")
    out(f"Machine: {machine}")
    out(
        f"Run: {args.rounds} round(s), {args.seconds:g} s of audio per program per round "
        f"(after {args.warmup:g} s warm-up), {args.cycles} extra helper sessions per round;"
    )
    if args.nice:
        out(f"everything ran at nice {os.nice(0)}")
    out(f"the virtual microphone delivers {BLOCK} samples every {BLOCK_NS / 1e6:g} ms, a marker every {MARK_EVERY * BLOCK_NS / 1e6:g} ms")
    out("")
    header = (
        f"{'program':<26}{'CPU ms/s':>10}{'(worst)':>9}{'wake/s':>8}{'us/wake':>8}{'server':>8}"
        f"{'RSS MiB':>9}{'(worst)':>9}{'delay p50':>10}{'p99':>8}{'max':>8}{'exact':>7}{'lost':>7}"
    )
    out(f"Server: {args.server}")
    out("Per program, median over rounds (worst in brackets). CPU and server CPU are")
    out("milliseconds of CPU per second of audio; wake/s: wake-ups per second of audio,")
    out("the times any of the program's threads was put on a CPU (schedstat run count);")
    out("us/wake: CPU per wake-up, microseconds; delay is marker write -> stdout, ms;")
    out("RSS is the program's own peak (VmHWM); exact: every sample that arrived is the")
    out("written one, in order (PipeWire's padding zeros aside); lost: written samples")
    out("that never arrived, summed over rounds.")
    out(header)
    out("-" * len(header))
    for name in programs:
        rs = [r for r in runs if r["program"] == name and not r.get("error")]
        failed = [r for r in runs if r["program"] == name and r.get("error")]
        if not rs:
            why = failed[0]["error"] if failed else "not run"
            out(f"{name:<26}  FAILED: {why}")
            continue
        delays = [r.get("delay_ms", {}) for r in rs]
        exact = all(r.get("integrity", {}).get("exact") for r in rs)
        lost = sum(r.get("integrity", {}).get("lost_samples", 0) for r in rs)
        rss = [r["vm_hwm_kib"] / 1024 for r in rs if r.get("vm_hwm_kib")]
        out(
            f"{name:<26}"
            f"{fmt(med([r['cpu_ms_per_s'] for r in rs])):>10}"
            f"{'(' + fmt(worst([r['cpu_ms_per_s'] for r in rs])) + ')':>9}"
            f"{fmt(med([r['runs_per_s'] for r in rs]), 0):>8}"
            f"{fmt(med([per_wake_us(r) for r in rs]), 1):>8}"
            f"{fmt(med([r['server_cpu_ms_per_s'] for r in rs])):>8}"
            f"{fmt(med(rss)):>9}{'(' + fmt(worst(rss)) + ')':>9}"
            f"{fmt(med([d.get('p50') for d in delays])):>10}"
            f"{fmt(med([d.get('p99') for d in delays])):>8}"
            f"{fmt(worst([d.get('max') for d in delays])):>8}"
            f"{('yes' if exact else 'NO'):>7}{lost:>7}"
        )
        if failed:
            out(f"{'':<26}  ({len(failed)} failed round(s): {failed[0]['error']})")
    out("")
    for name in programs:
        rs = [r for r in runs if r["program"] == name and not r.get("error") and r.get("threads")]
        if not rs:
            continue
        out(f"Threads of {name} (median): " + thread_summary(rs))
    for r in runs:
        integrity = r.get("integrity")
        if integrity and not integrity["ok"]:
            out(f"Integrity, {r['program']} round {r['round']}: {json.dumps(integrity)}")

    helper = programs[0]
    reference = "parecord --latency-msec=10"
    by_round = {}
    for r in runs:
        if not r.get("error"):
            by_round.setdefault(r["round"], {})[r["program"]] = r
    cpu_ratio, wake_ratio, p50_diff, p99_diff, p50_ratio = [], [], [], [], []
    for rnd in sorted(by_round):
        pair = by_round[rnd]
        if helper in pair and reference in pair:
            h, p = pair[helper], pair[reference]
            cpu_ratio.append(h["cpu_ms_per_s"] / p["cpu_ms_per_s"])
            if p["runs_per_s"]:
                wake_ratio.append(h["runs_per_s"] / p["runs_per_s"])
            hd, pd = h.get("delay_ms", {}), p.get("delay_ms", {})
            if hd.get("p50") is not None and pd.get("p50") is not None:
                p50_diff.append(hd["p50"] - pd["p50"])
                p50_ratio.append(hd["p50"] / pd["p50"])
                p99_diff.append(hd["p99"] - pd["p99"])
    starts = [v for r in runs if r["program"] == helper for v in r.get("start_ms", [])]
    stops = [v for r in runs if r["program"] == helper for v in r.get("stop_ms", [])]
    rtts = [r["hello_rtt_ms"] for r in runs if r.get("hello_rtt_ms") is not None]
    hellos = extras["hello_ms"] + [r["hello_ms"] for r in runs if r.get("hello_ms") is not None]
    rss_ratio = None
    helper_rss = [r["vm_hwm_kib"] for r in runs if r["program"] == helper and not r.get("error") and r.get("vm_hwm_kib")]
    ref_rss = [r["vm_hwm_kib"] for r in runs if r["program"] == reference and not r.get("error") and r.get("vm_hwm_kib")]
    if helper_rss and ref_rss:
        rss_ratio = med(helper_rss) / med(ref_rss)

    out(f"Helper against {reference}, same round, median over rounds:")
    out(f"  CPU ratio                 {fmt(med(cpu_ratio))}   (per round: {', '.join(fmt(v) for v in cpu_ratio)})")
    out(f"  wake-ups ratio            {fmt(med(wake_ratio))}   (per round: {', '.join(fmt(v) for v in wake_ratio)})")
    out(f"  delay p50 ratio           {fmt(med(p50_ratio))}")
    out(f"  delay p50 difference      {fmt(med(p50_diff))} ms   (per round: {', '.join(fmt(v) for v in p50_diff)})")
    out(f"  delay p99 difference      {fmt(med(p99_diff))} ms   (per round: {', '.join(fmt(v) for v in p99_diff)})")
    out(f"  peak RSS ratio            {fmt(med([rss_ratio]))}")
    out("Helper commands, ms (p50 / max over all samples):")
    out(f"  process start -> hello    {fmt(percentile(hellos, 0.5))} / {fmt(worst(hellos))}   (n={len(hellos)})")
    out(
        f"    for scale: start -> first byte of /bin/echo  {fmt(percentile(extras['echo_ms'], 0.5))}; "
        f"hello round trip in a running helper {fmt(percentile(rtts, 0.5), 3)}"
    )
    out(f"  start -> recording        {fmt(percentile(starts, 0.5))} / {fmt(worst(starts))}   (n={len(starts)})")
    firsts = [r["start_ms"][0] for r in runs if r["program"] == helper and r.get("start_ms")]
    out(f"    first start in a process (loads the sound library): {fmt(percentile(firsts, 0.5))} / {fmt(worst(firsts))}")
    out(f"  stop -> stopped           {fmt(percentile(stops, 0.5))} / {fmt(worst(stops))}   (n={len(stops)})")
    pcm = extras.get("emit_pcm_us")
    out(f"emit_pcm, 1600 samples:     {fmt(pcm, 3) + ' us' if pcm is not None else '-'}   {extras.get('emit_pcm_note', '')}")
    lag = extras["writer_lag_ms"]
    out(
        f"Writer lateness against its schedule, ms: p50 {fmt(lag['p50'])}, p99 {fmt(lag['p99'])}, "
        f"max {fmt(lag['max'])}; {extras['writer_stalls']} blocks found the FIFO full"
    )
    out("")
    targets = [
        ("CPU per audio second, helper / parecord --latency-msec=10", med(cpu_ratio), 1.25, "x"),
        ("delay p50, helper - parecord --latency-msec=10", med(p50_diff), 1.0, "ms"),
        ("delay p99, helper - parecord --latency-msec=10", med(p99_diff), 3.0, "ms"),
        ("start -> recording p50", percentile(starts, 0.5), 15.0, "ms"),
        ("stop -> stopped p50", percentile(stops, 0.5), 10.0, "ms"),
        ("process start -> hello p50", percentile(hellos, 0.5), 5.0, "ms"),
        ("peak RSS, helper / parecord --latency-msec=10", rss_ratio, 1.5, "x"),
        ("emit_pcm of 1600 samples", pcm, 10.0, "us"),
    ]
    out("Targets:")
    for label, value, limit, unit in targets:
        out(f"  {verdict(value, limit)}  {label:<58} {fmt(value):>8} {unit:<2} (target <= {limit:g})")
    # (An armed helper's idle window and the idle server carry no audio.)
    integrity_ok = all(
        r.get("integrity", {}).get("ok")
        for r in runs
        if not r.get("error") and not r["program"].endswith(ARMED_IDLE) and r["program"] != NOTHING_RECORDING
    )
    out(f"  {'PASS' if integrity_ok else 'MISS'}  every sample and marker exact in every run, none lost")
    return "\n".join(lines), {
        "cpu_ratio": cpu_ratio,
        "wake_ratio": wake_ratio,
        "p50_diff_ms": p50_diff,
        "p99_diff_ms": p99_diff,
        "rss_ratio": rss_ratio,
        "start_ms": starts,
        "stop_ms": stops,
        "hello_ms": hellos,
        "emit_pcm_us": pcm,
    }


def spread(values, digits=2):
    """Median [lowest-highest] over rounds."""
    values = [v for v in values if v is not None]
    if not values:
        return "-"
    if len(values) == 1:
        return fmt(values[0], digits)
    return f"{fmt(med(values), digits)} [{fmt(min(values), digits)}-{fmt(max(values), digits)}]"


def report_armed(runs, helpers):
    """The armed microphone beside a plain session, parecord and nothing
    recording: the program's and the server's CPU and wake-ups per second,
    median [lowest-highest] over rounds, and the pre-roll seam."""
    lines = []
    out = lines.append
    out("")
    out(f"Armed microphone (preRollMs {PRE_ROLL_MS}), per second of audio, median [lowest-highest] over rounds:")
    header = f"{'':<44}{'CPU ms/s':>20}{'wake/s':>18}{'server ms/s':>20}{'server wake/s':>18}  seam"
    out(header)
    out("-" * len(header))
    rows = []
    for helper in helpers:
        rows += [helper + ARMED_IDLE, helper + ARMED_SESSION, helper]
    rows += ["parecord --latency-msec=10", NOTHING_RECORDING]
    for name in rows:
        rs = [r for r in runs if r["program"] == name and not r.get("error")]
        failed = [r for r in runs if r["program"] == name and r.get("error")]
        label = name if name not in helpers else name + ", plain session"
        if not rs:
            if failed:
                out(f"{label:<44}  FAILED: {failed[0]['error']}")
            continue
        seam = ""
        if name.endswith(ARMED_SESSION):
            exact = all(r.get("integrity", {}).get("ok") for r in rs)
            seam = f"{'exact' if exact else 'BROKEN'}, pre-roll {spread([r.get('pre_roll_ms') for r in rs], 0)} ms"
        own = name != NOTHING_RECORDING
        out(
            f"{label:<44}"
            f"{spread([r['cpu_ms_per_s'] for r in rs]) if own else '-':>20}"
            f"{spread([r['runs_per_s'] for r in rs], 0) if own else '-':>18}"
            f"{spread([r['server_cpu_ms_per_s'] for r in rs]):>20}"
            f"{spread([r['server_runs_per_s'] for r in rs], 0):>18}  {seam}"
        )
        if failed:
            out(f"{'':<44}  ({len(failed)} failed round(s): {failed[0]['error']})")
    for helper in helpers:
        rs = [r for r in runs if r["program"] == helper + ARMED_IDLE and not r.get("error")]
        if rs:
            out(f"Threads of {helper}, armed idle (median): " + thread_summary(rs))
    return "\n".join(lines)


# --- setup -----------------------------------------------------------------------


SERVER_SCRIPTS = {"pulseaudio": "pulse-server", "pipewire": "pipewire-server"}


def server_script(kind):
    return os.path.join(REPO, "tests", "support", SERVER_SCRIPTS[kind])


def start_server(workdir, kind):
    """Starts the private server with the tests' script; returns (env, fifo,
    the pids whose CPU counts as the server's)."""
    out = subprocess.run(
        [server_script(kind), "start", workdir, str(os.getpid())], check=True, capture_output=True, text=True
    )
    values = dict(line.split("=", 1) for line in out.stdout.split() if "=" in line)
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "PULSE_SINK", "PULSE_SOURCE")}
    env.update(
        HOME=os.path.join(workdir, "home"),
        XDG_CONFIG_HOME=os.path.join(workdir, "config"),
        XDG_RUNTIME_DIR=os.path.join(workdir, "runtime"),
        PULSE_SERVER=values["PULSE_SERVER"],
        PULSE_COOKIE=values["PULSE_COOKIE"],
        PULSE_CLIENTCONFIG=values["PULSE_CLIENTCONFIG"],
    )
    env.pop("PLOVERN_SPEECH_STUB_TRANSCRIPT", None)
    pids = [int(values["PULSE_PID"])]
    # PipeWire's audio work is split between its pulse server, the daemon
    # running the graph and the session manager.
    for name in ("pipewire.pid", "wireplumber.pid"):
        try:
            with open(os.path.join(workdir, name)) as f:
                pids.append(int(f.read()))
        except OSError:
            pass
    return env, values["PULSE_FIFO"], pids


def stop_server(workdir, kind):
    subprocess.run([server_script(kind), "stop", workdir], check=False, capture_output=True)


def alsa_pulse_works(env):
    """arecord through the pulse plugin: usable when it records a moment."""
    if not shutil.which("arecord"):
        return False
    probe = subprocess.Popen(
        ["arecord", "-q", "-D", "pulse", "-f", "S16_LE", "-r", "16000", "-c", "1", "-t", "raw"],
        env=env,
        stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL,
    )
    try:
        # Without the plugin it fails at once; with it, it waits for audio,
        # which does not flow until the writer runs.
        return probe.wait(timeout=1.5) == 0
    except subprocess.TimeoutExpired:
        probe.kill()
        probe.wait()
        return True


def emit_pcm_figure(binary):
    """Runs the encoder micro-benchmark; returns (microseconds for 1600
    samples or None, a note)."""
    if not binary or not os.path.exists(binary):
        return None, "(plovern_bench_pcm not built)"
    try:
        with tempfile.NamedTemporaryFile(suffix=".json") as report_file:
            subprocess.run(
                [
                    binary,
                    "--benchmark_repetitions=3",
                    f"--benchmark_out={report_file.name}",
                    "--benchmark_out_format=json",
                ],
                capture_output=True,
                timeout=300,
                check=True,
            )
            data = json.load(report_file)
    except (subprocess.SubprocessError, ValueError) as error:
        return None, f"(plovern_bench_pcm failed: {error})"
    units = {"ns": 1e-3, "us": 1.0, "ms": 1e3, "s": 1e6}
    benchmarks = data.get("benchmarks", [])
    if any(b.get("run_type") == "aggregate" for b in benchmarks):
        benchmarks = [b for b in benchmarks if b.get("aggregate_name") == "median"]
    # CPU time, not wall time: on a busy machine the wall clock counts other
    # programs' turns.
    figures = {b.get("run_name", b["name"]): b["cpu_time"] * units[b.get("time_unit", "ns")] for b in benchmarks}
    emit = [name for name in figures if "emit" in name.lower()]
    if not emit:
        return None, "(no emit_pcm row in plovern_bench_pcm output)"
    others = ", ".join(f"{name} {value:.3f} us" for name, value in figures.items() if name != emit[0])
    return figures[emit[0]], f"(CPU time of {emit[0]}; {others})"


def machine_description():
    model = "?"
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    load = os.getloadavg()
    return f"{os.cpu_count()} CPUs, {model}, Linux {os.uname().release}, load {load[0]:.2f} {load[1]:.2f} {load[2]:.2f}"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--helper", required=True, help="path of plovern-speech-helper")
    parser.add_argument("--pcm-bench", help="path of plovern_bench_pcm")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--seconds", type=float, default=30.0, help="audio measured per program per round")
    parser.add_argument("--warmup", type=float, default=1.0)
    parser.add_argument(
        "--block-ms", type=float, default=10.0, help="the virtual microphone's write size (default 10 ms)"
    )
    parser.add_argument("--cycles", type=int, default=5, help="extra start/stop sessions per helper run")
    parser.add_argument("--spawns", type=int, default=5, help="fresh processes per round for start -> hello")
    parser.add_argument("--quick", action="store_true", help="1 round of 8 s, 3 cycles, 3 spawns")
    parser.add_argument("--only", help="comma-separated program labels to run (the helper always runs)")
    parser.add_argument(
        "--also",
        action="append",
        default=[],
        metavar="LABEL=PATH",
        help="another helper binary to run in the same rounds (e.g. a variant under test)",
    )
    parser.add_argument(
        "--also-members",
        action="append",
        default=[],
        metavar="LABEL=JSON",
        help="the helper again in the same rounds, its measured session started with these "
        'members (e.g. levels=\'{"levelIntervalMs":50,"watchInput":true}\')',
    )
    parser.add_argument(
        "--no-armed",
        dest="armed",
        action="store_false",
        help="leave out the armed runs (each helper armed and idle, then a session on it) and the idle server",
    )
    parser.add_argument("--json", help="write every figure to this file")
    parser.add_argument(
        "--server", choices=sorted(SERVER_SCRIPTS), default="pulseaudio", help="the private server to run against"
    )
    parser.add_argument(
        "--nice",
        type=int,
        default=0,
        help="add this to the nice value of the harness, the server and every program "
        "(e.g. -10 as root, to keep a busy machine's other work from dominating the delays)",
    )
    args = parser.parse_args()
    if args.quick:
        args.rounds, args.seconds, args.cycles, args.spawns = 1, 8.0, 3, 3
    configure_blocks(round(args.block_ms * RATE / 1000))

    if args.nice:
        os.nice(args.nice)
    workdir = tempfile.mkdtemp(prefix="plovern-bench-", dir="/tmp")
    try:
        env, fifo, server_pids = start_server(workdir, args.server)
        pcm_us, pcm_note = emit_pcm_figure(args.pcm_bench)
        raw = ["--raw", "--format=s16le", "--rate=16000", "--channels=1"]
        programs = [
            ("plovern-speech-helper", "helper", [args.helper, "--stdio"]),
            ("parecord", "peer", ["parecord", *raw]),
            ("parecord --latency-msec=10", "peer", ["parecord", *raw, "--latency-msec=10"]),
        ]
        for extra in args.also:
            label, _, path = extra.partition("=")
            programs.append((label, "helper", [path, "--stdio"]))
        members = {}
        for extra in args.also_members:
            label, _, text = extra.partition("=")
            members[label] = json.loads(text)
            programs.append((label, "helper", [args.helper, "--stdio"]))
        if alsa_pulse_works(env):
            programs.append(
                ("arecord -D pulse", "peer", ["arecord", "-q", "-D", "pulse", "-f", "S16_LE", "-r", "16000", "-c", "1", "-t", "raw"])
            )
        else:
            print("arecord through the ALSA pulse plugin does not work here; left out", file=sys.stderr)
        if args.only:
            wanted = {w.strip() for w in args.only.split(",")}
            programs = [p for p in programs if p is programs[0] or p[0] in wanted or p[0] in dict(
                a.partition("=")[::2] for a in args.also + args.also_members)]
        names = [p[0] for p in programs]

        harness = Harness(args, env, fifo, server_pids)
        runs = []
        extras = {"hello_ms": [], "echo_ms": []}
        for rnd in range(args.rounds):
            order = programs[rnd % len(programs):] + programs[: rnd % len(programs)]
            for name, role, argv in order:
                print(f"round {rnd + 1}/{args.rounds}: {name} ...", file=sys.stderr, flush=True)
                if role == "helper":
                    results = [harness.run_helper(name, argv, members.get(name))]
                    if args.armed:
                        print(f"round {rnd + 1}/{args.rounds}: {name}, armed ...", file=sys.stderr, flush=True)
                        results += harness.run_armed(name, argv)
                else:
                    results = [harness.run_peer(name, argv)]
                for result in results:
                    result["round"] = rnd
                    if "output" in result:
                        analyse(result, harness.signal, harness.writer, padded=args.server == "pipewire")
                    if result.get("error"):
                        print(f"  {result['program']} failed: {result['error']}", file=sys.stderr)
                        if result.get("stderr"):
                            print("  stderr: " + result["stderr"][-2000:], file=sys.stderr)
                    runs.append(result)
            if args.armed:
                print(f"round {rnd + 1}/{args.rounds}: {NOTHING_RECORDING} ...", file=sys.stderr, flush=True)
                result = harness.run_idle_server()
                result["round"] = rnd
                runs.append(result)
            hello, echo = harness.spawn_latencies(args.helper, args.spawns)
            extras["hello_ms"] += hello
            extras["echo_ms"] += echo
        extras["emit_pcm_us"], extras["emit_pcm_note"] = pcm_us, pcm_note
        lags = [v / 1e6 for v in harness.writer.lags]
        extras["writer_lag_ms"] = {"p50": percentile(lags, 0.5), "p99": percentile(lags, 0.99), "max": max(lags, default=0)}
        extras["writer_stalls"] = harness.writer.stalls
        harness.writer.close()
        machine = machine_description()
        text, summary = report(runs, names, extras, args, machine)
        print(text)
        if args.armed:
            print(report_armed(runs, [p[0] for p in programs if p[1] == "helper"]))
        if args.json:
            for r in runs:
                r.pop("window", None)
            with open(args.json, "w") as f:
                json.dump({"machine": machine, "args": vars(args), "runs": runs, "extras": extras, "summary": summary}, f, indent=1)
            print(f"\nAll figures: {args.json}")
    finally:
        stop_server(workdir, args.server)
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    main()
