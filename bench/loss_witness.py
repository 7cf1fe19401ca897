#!/usr/bin/env python3
"""Whose loss is it? The helper and parecord record the same private source at
the same time, under optional CPU load, and every sample each of them got is
matched against what was written.

    bench/loss_witness.py --server pipewire --seconds 20 --runs 3 --load 2

The microphone is fed a counter: sample i is ((i mod 32767) + 1) / 32767,
which the helper converts to the 16-bit value (i mod 32767) + 1 and parecord
(--format=float32le) passes on as written, so both outputs tell each sample's
index. A loss shows as a jump in the indices: (index before the gap, samples
missing). Zeros are PipeWire's padding of short graph cycles and are counted
apart. A block missing from both outputs at the same index was lost before
either client saw it, in the server.

It also prints how much later the helper hands a sample to its parent than
parecord does, for the same samples recorded at the same time: on PipeWire
the pipe source's backlog (it reads one graph cycle per cycle, so every late
write adds delay that stays) is the same for both, and cancels out.
"""

import argparse
import base64
import json
import os
import select
import struct
import subprocess
import sys
import tempfile
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SCRIPTS = {"pulseaudio": "pulse-server", "pipewire": "pipewire-server"}
PERIOD = 32767


def value(i):
    return ((i % PERIOD) + 1) / PERIOD


def indices(values):
    """Unwrapped sample indices of nonzero values; zeros counted."""
    out, zeros, last = [], 0, -1
    for v in values:
        if v == 0:
            zeros += 1
            continue
        i = v - 1
        while i < last - PERIOD // 2:
            i += PERIOD
        out.append(i)
        last = i
    return out, zeros


def gaps(ids):
    return [(a, b - a - 1) for a, b in zip(ids, ids[1:]) if b != a + 1]


def one_run(helper, env, fifo, seconds):
    h = subprocess.Popen([helper, "--stdio"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env)
    rec = subprocess.Popen(
        ["parecord", "--raw", "--format=float32le", "--rate=16000", "--channels=1", "--latency-msec=10"],
        stdout=subprocess.PIPE,
        env=env,
    )
    h.stdin.write(b'{"type":"start","sessionId":"w"}\n')
    h.stdin.flush()
    first = h.stdout.readline()
    if b'"recording"' not in first:
        raise SystemExit(f"the helper did not start: {first!r}")
    fd = os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
    outputs = {h.stdout.fileno(): bytearray(), rec.stdout.fileno(): bytearray()}
    # (monotonic time, bytes received so far) after each read
    arrivals = {f: [] for f in outputs}

    def take(f):
        data = os.read(f, 1 << 16)
        outputs[f] += data
        arrivals[f].append((time.monotonic(), len(outputs[f])))
    for f in outputs:
        os.set_blocking(f, False)
    blocks = int(seconds * 100)
    t0 = time.monotonic()
    k = 0
    stalls = 0
    while True:
        # Read first: a reader starved by the writer would make the helper
        # fall behind, which is not what is measured here.
        for f in select.select(list(outputs), [], [], 0)[0]:
            take(f)
        now = time.monotonic()
        if k < blocks and now >= t0 + k * 0.01:
            try:
                os.write(fd, struct.pack("<160f", *[value(k * 160 + i) for i in range(160)]))
                k += 1
            except BlockingIOError:
                stalls += 1
            continue
        if k >= blocks and now > t0 + blocks * 0.01 + 1.0:
            break
        for f in select.select(list(outputs), [], [], 0.002)[0]:
            take(f)
    os.close(fd)
    h.stdin.write(b'{"type":"stop","sessionId":"w"}\n')
    h.stdin.close()
    rec.send_signal(2)
    for proc in (h, rec):
        os.set_blocking(proc.stdout.fileno(), True)
        outputs[proc.stdout.fileno()] += proc.stdout.read()
        proc.wait()
    pcm = bytearray()
    errors = []
    helper_times = []  # arrival time of each helper sample
    data = bytes(outputs[h.stdout.fileno()])
    reads = arrivals[h.stdout.fileno()]
    r = 0
    offset = 0
    for line in data.split(b"\n"):
        offset += len(line) + 1
        while r < len(reads) and reads[r][1] < offset:
            r += 1
        when = reads[r][0] if r < len(reads) else float("inf")
        if line.startswith(b'{"data":'):
            chunk = base64.b64decode(json.loads(line)["data"])
            pcm += chunk
            helper_times += [when] * (len(chunk) // 2)
        elif b'"error"' in line:
            errors.append(line.decode())
    helper_values = struct.unpack(f"<{len(pcm) // 2}h", pcm)
    raw = bytes(outputs[rec.stdout.fileno()])
    parecord_values = [round(x * PERIOD) for x in struct.unpack(f"<{len(raw) // 4}f", raw[: len(raw) // 4 * 4])]
    parecord_times = []
    last = 0
    for when, total in arrivals[rec.stdout.fileno()]:
        parecord_times += [when] * (total // 4 - last)
        last = total // 4
    parecord_times += [float("inf")] * (len(parecord_values) - len(parecord_times))
    return helper_values, helper_times, parecord_values, parecord_times, errors, stalls, k * 160


def arrival_by_index(values, times):
    by_index = {}
    ids, _ = indices(values)
    it = iter(ids)
    for v, t in zip(values, times):
        if v != 0:
            by_index[next(it)] = t
    return by_index


def percentile(values, fraction):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(fraction * len(ordered)))] if ordered else float("nan")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--server", choices=sorted(SCRIPTS), default="pipewire")
    parser.add_argument("--helper", default=os.path.join(REPO, "build/release/src/plovern-speech-helper"))
    parser.add_argument("--seconds", type=float, default=20.0)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--load", type=int, default=0, help="busy-looping processes to run alongside")
    args = parser.parse_args()

    script = os.path.join(REPO, "tests", "support", SCRIPTS[args.server])
    workdir = tempfile.mkdtemp(prefix="plovern-witness-", dir="/tmp")
    hogs = [subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in range(args.load)]
    try:
        out = subprocess.run([script, "start", workdir, str(os.getpid())], check=True, capture_output=True, text=True)
        values = dict(line.split("=", 1) for line in out.stdout.split() if "=" in line)
        env = dict(os.environ, ALSA_CONFIG_PATH="/dev/null")
        for name in ("PULSE_SERVER", "PULSE_COOKIE", "PULSE_CLIENTCONFIG"):
            env[name] = values[name]
        env.pop("PLOVERN_SPEECH_STUB_TRANSCRIPT", None)
        print(f"server {args.server}, {args.runs} runs of {args.seconds:g} s, {args.load} busy loops, "
              f"load average {os.getloadavg()[0]:.2f}")
        for run in range(args.runs):
            helper_values, helper_times, parecord_values, parecord_times, errors, stalls, written = one_run(
                args.helper, env, values["PULSE_FIFO"], args.seconds
            )
            h_at = arrival_by_index(helper_values, helper_times)
            p_at = arrival_by_index(parecord_values, parecord_times)
            # Per 160-sample block: when its last sample reached each parent.
            diffs = [
                (h_at[i] - p_at[i]) * 1000
                for i in range(159, written, 160)
                if i in h_at and i in p_at and h_at[i] != float("inf") and p_at[i] != float("inf")
            ]
            h_ids, h_zeros = indices(helper_values)
            p_ids, p_zeros = indices(parecord_values)
            h_gaps, p_gaps = gaps(h_ids), gaps(p_ids)
            both = sorted(set(h_gaps) & set(p_gaps))
            print(f"run {run + 1}: {written} written, {stalls} writes found the FIFO full")
            print(f"  helper:   {len(h_ids)} samples + {h_zeros} zeros, gaps {h_gaps}" + (f", {errors}" if errors else ""))
            print(f"  parecord: {len(p_ids)} samples + {p_zeros} zeros, gaps {p_gaps}")
            print(f"  the same gap in both: {len(both)}; only the helper's: {len(set(h_gaps) - set(p_gaps))}; "
                  f"only parecord's: {len(set(p_gaps) - set(h_gaps))}")
            print(f"  helper later than parecord by, ms: p50 {percentile(diffs, 0.5):.2f}, "
                  f"p99 {percentile(diffs, 0.99):.2f} (n={len(diffs)})")
    finally:
        for hog in hogs:
            hog.kill()
            hog.wait()
        subprocess.run([script, "stop", workdir], check=False, capture_output=True)
        subprocess.run(["rm", "-rf", workdir], check=False)


if __name__ == "__main__":
    main()
