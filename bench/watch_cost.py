#!/usr/bin/env python3
"""What levelIntervalMs and watchInput add to a session, in user-space
instructions (valgrind --tool=callgrind, which counts them repeatably even on
a busy machine): the helper records the same paced signal from a private
PulseAudio server for --seconds, once with a plain start and once with the
given members, each --runs times in alternation, and the totals over every
thread of the helper are compared.

    bench/watch_cost.py --helper build/release/src/plovern-speech-helper
"""
import argparse
import json
import math
import os
import re
import subprocess
import sys
import tempfile
import threading
import time

RATE = 16000
BLOCK = 160  # 10 ms, as bench/capture_bench.py writes


def start_server(workdir):
    script = os.path.join(os.path.dirname(__file__), "..", "tests", "support", "pulse-server")
    out = subprocess.run([script, "start", workdir, str(os.getpid())], check=True, capture_output=True, text=True)
    values = dict(line.split("=", 1) for line in out.stdout.split() if "=" in line)
    env = dict(os.environ)
    for name in ("PULSE_SERVER", "PULSE_COOKIE", "PULSE_CLIENTCONFIG"):
        env[name] = values[name]
    env.pop("PLOVERN_SPEECH_STUB_TRANSCRIPT", None)
    return script, env, values["PULSE_FIFO"]


def write_paced(fifo, seconds, stop):
    """A 437 Hz sine at a quarter of full scale, in 10 ms blocks on schedule."""
    import struct

    fd = os.open(fifo, os.O_WRONLY)
    begin = time.monotonic()
    n = 0
    try:
        for block in range(int(seconds * RATE / BLOCK)):
            if stop.is_set():
                break
            samples = [0.25 * math.sin(2 * math.pi * 437 * (n + i) / RATE) for i in range(BLOCK)]
            n += BLOCK
            delay = begin + block * BLOCK / RATE - time.monotonic()
            if delay > 0:
                time.sleep(delay)
            os.write(fd, struct.pack(f"<{BLOCK}f", *samples))
    finally:
        os.close(fd)


def run(helper, env, fifo, seconds, members, outfile):
    proc = subprocess.Popen(
        ["valgrind", "--tool=callgrind", f"--callgrind-out-file={outfile}", helper, "--stdio"],
        env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
    )
    start = {"type": "start", "sessionId": "cost", **members}
    # Under valgrind, loading the sound library can outlast an open's 2 s
    # deadline: a listing loads it first, and a failed open is tried again.
    proc.stdin.write(b'{"type":"listDevices"}\n')
    proc.stdin.flush()
    proc.stdout.readline()
    for _ in range(5):
        proc.stdin.write((json.dumps(start) + "\n").encode())
        proc.stdin.flush()
        first = proc.stdout.readline()
        if b'"recording"' in first:
            break
    else:
        raise RuntimeError(first.decode())
    counts = {}
    stop = threading.Event()
    writer = threading.Thread(target=write_paced, args=(fifo, seconds, stop))
    writer.start()
    reader_done = threading.Event()

    def read():
        for line in proc.stdout:
            kind = json.loads(line).get("type")
            counts[kind] = counts.get(kind, 0) + 1
        reader_done.set()

    reader = threading.Thread(target=read)
    reader.start()
    writer.join()
    proc.stdin.write(b'{"type":"stop","sessionId":"cost"}\n')
    proc.stdin.close()
    proc.wait()
    reader.join()
    total = 0
    with open(outfile) as f:
        for line in f:
            m = re.match(r"(?:summary|totals): (\d+)", line)
            if m:
                total = max(total, int(m.group(1)))
    return total, counts


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--helper", required=True)
    parser.add_argument("--seconds", type=float, default=10.0)
    parser.add_argument("--runs", type=int, default=2)
    parser.add_argument("--members", default='{"levelIntervalMs":50,"watchInput":true}')
    args = parser.parse_args()
    members = json.loads(args.members)
    workdir = tempfile.mkdtemp(prefix="plovern-watch-cost-", dir="/tmp")
    script, env, fifo = start_server(workdir)
    try:
        results = {"plain": [], "members": []}
        for i in range(args.runs):
            for label, extra in (("plain", {}), ("members", members)):
                total, counts = run(args.helper, env, fifo, args.seconds, extra,
                                    os.path.join(workdir, f"callgrind.{label}.{i}"))
                results[label].append(total)
                print(f"run {i + 1} {label:8s} {total:>12,d} instructions  events {counts}", flush=True)
        plain = sorted(results["plain"])[len(results["plain"]) // 2]
        with_members = sorted(results["members"])[len(results["members"]) // 2]
        print(f"median plain {plain:,d}, with {args.members} {with_members:,d}: "
              f"{100.0 * (with_members - plain) / plain:+.2f} %")
    finally:
        subprocess.run([script, "stop", workdir], check=False)


if __name__ == "__main__":
    sys.exit(main())
