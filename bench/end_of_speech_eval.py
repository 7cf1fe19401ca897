#!/usr/bin/env python3
"""The end-of-speech evaluation: does a hands-free session end after the
user's speech in everyday rooms, how long after it, and does it ever cut the
speech short?

Made from Debian's data only: speech from pocketsphinx-testdata (people
reading) and espeak-ng; backgrounds of pink noise from sox (a fan), synthetic
typing, babble of four other recordings, and the instrumental recordings of
asc-music; at SNR 20, 10 and 5 dB, plus a quiet talker (-40 dBFS peak over a
-60 dBFS room) and no background.

Each trial: 1 s of background, the speech at -26 dBFS, then 6 s of
background; endOnSilenceMs 1500. Three ways to end each trial are compared:
  - the helper's rule (plovern_bench_end_of_speech: the session's VoiceWatch,
    fed the trial as a session delivers it);
  - the model alone through the same 1.5 s silence rule (the same program);
  - sox `silence 1 0.1 3% 1 1.5 3%`, as Node recorders run it.

A trial has ended when the method stopped it before the trial's audio ran
out; the delay is from the last speech sample to the sample where it ended
(a session's `stopped` follows that sample within its delivery, well under
the 400 ms allowed); an early cut is an end before the last speech sample.
The rule decides from the samples alone, not from when they arrive, so
running the trials faster than real time gives what sessions playing them in
real time decide; tests/capture/end_on_silence_test.cpp plays one recording
per background through a private PulseAudio server into the helper itself.

  bench/end-of-speech (which builds the engine), or
  bench/end_of_speech_eval.py --engine build/release/bench/plovern_bench_end_of_speech
                              [--json FILE] [--work DIR] [--trials N]
"""

import argparse
import glob
import json
import os
import statistics
import subprocess
import sys
import tempfile
import wave
import zlib

import numpy as np

RATE = 16000
LEAD_S = 1.0
TAIL_S = 6.0
SPEECH_DBFS = -26.0
END_MS = 1500
SNRS = (20, 10, 5)
NO_SPEECH_S = 10.0
DATA = "/usr/share/pocketsphinx/test/data"
MUSIC = sorted(glob.glob("/usr/share/games/asc/music/*.mp3"))

# The talkers of the trials, and the others that make the babble.
SPEECH = [
    f"{DATA}/librivox/sense_and_sensibility_01_austen_64kb-0880.wav",
    f"{DATA}/librivox/sense_and_sensibility_01_austen_64kb-0890.wav",
    f"{DATA}/librivox/sense_and_sensibility_01_austen_64kb-0930.wav",
    f"{DATA}/goforward.raw",
    f"{DATA}/something.raw",
    f"{DATA}/cards/005.wav",
    ("en-us", "Please remind me to call the plumber tomorrow morning about the kitchen sink."),
    ("en+f3", "The meeting moved to Thursday, so send the slides to everyone before noon."),
]
BABBLE = [
    f"{DATA}/librivox/sense_and_sensibility_01_austen_64kb-0870.wav",
    f"{DATA}/librivox/sense_and_sensibility_01_austen_64kb-0920.wav",
    f"{DATA}/numbers.raw",
    f"{DATA}/cards/002.wav",
    f"{DATA}/cards/004.wav",
    ("en-gb", "Has anyone seen the blue folder that was on the shelf by the window?"),
    ("en-us+m3", "I think the train leaves at half past six, but we should check."),
    ("en+f2", "She said the garden needs water twice a week in the summer."),
]


def db(x):
    return 10 * np.log10(max(float(np.mean(np.square(x, dtype=np.float64))), 1e-12))


def frame_levels(x, frame=160):
    n = len(x) // frame
    power = np.mean(np.square(x[: n * frame].reshape(n, frame), dtype=np.float64), axis=1)
    return 10 * np.log10(np.maximum(power, 1e-12))


def load(source, work):
    if isinstance(source, tuple):
        voice, text = source
        path = os.path.join(work, f"espeak-{voice}-{zlib.crc32(text.encode()):08x}.wav")
        if not os.path.exists(path):
            raw = path + ".22k.wav"
            subprocess.run(["espeak-ng", "-v", voice, "-w", raw, text], check=True)
            subprocess.run(["sox", raw, "-r", str(RATE), "-c", "1", "-b", "16", path], check=True)
            os.remove(raw)
    else:
        path = source
    if path.endswith(".raw"):
        data = np.fromfile(path, dtype="<i2")
    else:
        with wave.open(path) as w:
            assert w.getframerate() == RATE and w.getnchannels() == 1 and w.getsampwidth() == 2
            data = np.frombuffer(w.readframes(w.getnframes()), dtype="<i2")
    return data.astype(np.float32) / 32768.0


def trim_speech(x):
    """The speech without its leading and trailing room: from the first to the
    last 10 ms frame within 40 dB of the loudest one."""
    levels = frame_levels(x)
    loud = np.nonzero(levels > levels.max() - 40)[0]
    return x[loud[0] * 160 : (loud[-1] + 1) * 160]


def active_level(x):
    """The level of the speech itself: the RMS of its frames within 30 dB of
    the loudest (pauses between words left out)."""
    levels = frame_levels(x)
    keep = levels > levels.max() - 30
    n = len(levels)
    frames = x[: n * 160].reshape(n, 160)[keep]
    return db(frames)


def scale_to(x, dbfs, level):
    return (x * 10 ** ((dbfs - level) / 20)).astype(np.float32)


def pink(seconds, seed, work):
    path = os.path.join(work, f"pink-{seed}.f32")
    if not os.path.exists(path):
        subprocess.run(
            ["sox", "-R", "-n", "-r", str(RATE), "-c", "1", "-t", "f32", path,
             "synth", str(seconds), "pinknoise", "gain", "-6"],
            check=True, env={**os.environ, "SOX_OPTS": ""})
    x = np.fromfile(path, dtype="<f4")
    # sox's generator repeats between runs; a seeded offset makes each trial's fan its own.
    return np.roll(x, seed * 7919)


def typing(n, rng):
    """Keys struck 20-60 ms apart in bursts of 3-12, bursts 0.2-0.9 s apart:
    each a few milliseconds of a decaying click with a soft body."""
    out = np.zeros(n, dtype=np.float32)
    at = int(rng.uniform(0, 0.3) * RATE)
    while at < n:
        for _ in range(int(rng.integers(3, 13))):
            if at >= n:
                break
            length = int(RATE * rng.uniform(0.004, 0.012))
            t = np.arange(length)
            click = rng.standard_normal(length) * np.exp(-t / (RATE * 0.0015))
            body = np.sin(2 * np.pi * rng.uniform(150, 400) * t / RATE) * np.exp(-t / (RATE * 0.004))
            key = (click + 0.5 * body) * rng.uniform(0.5, 1.0)
            end = min(n, at + length)
            out[at:end] += key[: end - at].astype(np.float32)
            at += int(RATE * rng.uniform(0.020, 0.060))
        at += int(RATE * rng.uniform(0.2, 0.9))
    return out


def babble(n, pool, rng):
    out = np.zeros(n, dtype=np.float32)
    for x in pool:
        x = scale_to(x, -30.0, active_level(x))
        reps = np.tile(x, n // len(x) + 2)
        start = int(rng.integers(0, len(x)))
        out += reps[start : start + n]
    return out


def music(n, index, work):
    track = MUSIC[index % len(MUSIC)]
    path = os.path.join(work, os.path.basename(track) + ".f32")
    if not os.path.exists(path):
        subprocess.run(["sox", track, "-r", str(RATE), "-c", "1", "-t", "f32", path], check=True)
    x = np.fromfile(path, dtype="<f4")
    # Past the intro, at a different place for each trial.
    start = int((20 + 23 * index) * RATE) % (len(x) - n)
    return x[start : start + n].copy()


def make_trials(work, only):
    talkers = [trim_speech(load(s, work)) for s in SPEECH]
    others = [trim_speech(load(s, work)) for s in BABBLE]
    trials = []
    conditions = [("none", None)] + [(f"{bg} {snr}", (bg, snr)) for bg in ("fan", "typing", "music", "babble") for snr in SNRS] + [("quiet talker", None)]
    for name, spec in conditions:
        for i, speech in enumerate(talkers[:only]):
            rng = np.random.default_rng(1000 * len(trials) + i)
            lead, tail = int(LEAD_S * RATE), int(TAIL_S * RATE)
            n = lead + len(speech) + tail
            if name == "quiet talker":
                voice = (speech * (10 ** (-40 / 20) / np.max(np.abs(speech)))).astype(np.float32)
                room = pink(20, i, work)[:n]
                background = scale_to(room, -60.0, db(room))
            else:
                voice = scale_to(speech, SPEECH_DBFS, active_level(speech))
                background = np.zeros(n, dtype=np.float32)
                if spec:
                    kind, snr = spec
                    if kind == "fan":
                        raw = pink(20, i, work)[:n]
                    elif kind == "typing":
                        raw = typing(n, rng)
                    elif kind == "music":
                        raw = music(n, i, work)
                    else:
                        pool = [others[(i + k) % len(others)] for k in range(4)]
                        raw = babble(n, pool, rng)
                    background = scale_to(raw, SPEECH_DBFS - snr, db(raw))
            mix = background.copy()
            mix[lead : lead + len(voice)] += voice
            path = os.path.join(work, f"trial-{len(trials):03d}.f32")
            np.clip(mix, -1, 1).astype("<f4").tofile(path)
            trials.append({"condition": name, "talker": i, "path": path, "samples": n,
                           "speech_end": lead + len(voice)})
    # No speech at all, the background as loud as the speech would be: these
    # must never end.
    for kind in ("fan", "typing", "music"):
        for i in range(only):
            n = int(NO_SPEECH_S * RATE)
            rng = np.random.default_rng(5000 + len(trials))
            raw = {"fan": lambda: pink(20, i, work)[:n], "typing": lambda: typing(n, rng),
                   "music": lambda: music(n, i + 3, work)}[kind]()
            path = os.path.join(work, f"trial-{len(trials):03d}.f32")
            scale_to(raw, SPEECH_DBFS, db(raw)).clip(-1, 1).astype("<f4").tofile(path)
            trials.append({"condition": f"{kind} alone, no speech", "talker": None, "path": path,
                           "samples": n, "speech_end": None})
    return trials


def sox_end(path, samples):
    """Where sox `silence 1 0.1 3% 1 1.5 3%` stops: it drops the audio before
    the first 0.1 s above 3 %, then keeps what follows until 1.5 s below it,
    which it leaves out, and stops there."""
    def kept(*effect):
        out = subprocess.run(["sox", "-t", "f32", "-r", str(RATE), "-c", "1", path,
                              "-t", "f32", "-", "silence", *effect],
                             check=True, capture_output=True).stdout
        return len(out) // 4
    after_start = kept("1", "0.1", "3%")
    if after_start == 0:
        return None
    start = samples - after_start
    end = start + kept("1", "0.1", "3%", "1", "1.5", "3%") + int(1.5 * RATE)
    return end if end <= samples else None


def summarise(trials, key):
    out = {}
    for trial in trials:
        row = out.setdefault(trial["condition"], {"ended": 0, "delays": [], "early": 0, "n": 0})
        row["n"] += 1
        end = trial[key]
        if end is None:
            continue
        if trial["speech_end"] is None:
            row["ended"] += 1  # without speech: wrongly
            continue
        if end < trial["speech_end"]:
            row["early"] += 1
        else:
            row["ended"] += 1
            row["delays"].append((end - trial["speech_end"]) / RATE)
    return out


def cell(row, speech=True):
    if not speech:
        return f"{row['ended']} ended" if row["ended"] else "none ended"
    text = f"{row['ended']}"
    if row["delays"]:
        text += f" · {statistics.median(row['delays']):.2f} s"
    if row["early"]:
        text += f" ({row['early']} early cut{'s' if row['early'] > 1 else ''})"
    return text


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--engine", required=True)
    parser.add_argument("--json")
    parser.add_argument("--work", help="keep the trials' audio here (default: a temporary folder)")
    parser.add_argument("--trials", type=int, default=8, help="talkers per condition (8)")
    args = parser.parse_args()
    if args.work:
        os.makedirs(args.work, exist_ok=True)
        return evaluate(args, args.work)
    with tempfile.TemporaryDirectory(prefix="plovern-eos-") as work:
        return evaluate(args, work)


def evaluate(args, work):
    trials = make_trials(work, args.trials)
    run = subprocess.run([args.engine, "--end-on-silence-ms", str(END_MS)],
                         input="".join(t["path"] + "\n" for t in trials),
                         capture_output=True, text=True, check=True)
    for trial, line in zip(trials, run.stdout.splitlines()):
        result = json.loads(line)
        trial["rule"] = result["end"]
        trial["plain"] = result["plain_end"]
        trial["changes"] = result["changes"]
        trial["sox"] = sox_end(trial["path"], trial["samples"])
    methods = {"helper's rule": "rule", "the model alone, same 1.5 s rule": "plain",
               "sox silence 3 %": "sox"}
    tables = {label: summarise(trials, key) for label, key in methods.items()}
    print(f"| background | {' | '.join(methods)} |")
    print("|---|" + "---|" * len(methods))
    for condition, speech in {t["condition"]: t["speech_end"] is not None for t in trials}.items():
        print(f"| {condition} | " + " | ".join(cell(tables[m][condition], speech) for m in methods) + " |")
    delays = [d for row in tables["helper's rule"].values() for d in row["delays"]]
    if delays:
        print(f"\nhelper's rule: median delay {statistics.median(delays):.2f} s over {len(delays)} "
              f"ended trials, max {max(delays):.2f} s")
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"trials": trials}, f, indent=1)


if __name__ == "__main__":
    sys.exit(main())
