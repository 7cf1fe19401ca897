#!/usr/bin/python3
"""How often an idle helper wakes up, with and without a device watch.

    bench/idle_wakeups.py [--helper PATH] [--seconds 10] [--server pulse|pipewire]

Runs the helper three times against a private sound server
(tests/support/pulse-server or pipewire-server): idle without any watch (the
peer), idle after `watchDevices` with the server running, and idle after
`watchDevices` with no server to reach (past the first seconds, in which a
watch tries often on purpose). For each it counts the context switches of all
the helper's threads (/proc/PID/task/*/status, voluntary and involuntary)
over --seconds: a thread that wakes and sleeps again is one voluntary switch.
Target: a watching helper wakes at most once per second.
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def switches(pid):
    total = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/status") as status:
                for line in status:
                    if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                        total += int(line.split()[1])
        except FileNotFoundError:
            pass  # a thread that ended meanwhile
    return total


def measure(helper, env, commands, settle, seconds):
    process = subprocess.Popen([helper, "--stdio"], stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, env=env)
    try:
        for command in commands:
            process.stdin.write((json.dumps(command) + "\n").encode())
            process.stdin.flush()
            json.loads(process.stdout.readline())  # every command here is answered
        time.sleep(settle)
        before = switches(process.pid)
        time.sleep(seconds)
        return (switches(process.pid) - before) / seconds
    finally:
        process.stdin.close()
        process.wait(timeout=10)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--helper", default=os.path.join(ROOT, "build/release/src/plovern-speech-helper"))
    parser.add_argument("--seconds", type=float, default=10)
    parser.add_argument("--server", choices=["pulse", "pipewire"], default="pulse")
    options = parser.parse_args()

    script = os.path.join(ROOT, "tests/support",
                          "pipewire-server" if options.server == "pipewire" else "pulse-server")
    folder = tempfile.mkdtemp(prefix="plovern-idle-")
    started = subprocess.run([script, "start", folder, str(os.getpid())], check=True,
                             capture_output=True, text=True).stdout
    env = dict(os.environ)
    for line in started.splitlines():
        name, _, value = line.partition("=")
        if name in ("PULSE_SERVER", "PULSE_COOKIE", "PULSE_CLIENTCONFIG"):
            env[name] = value
    with open(os.path.join(folder, "no-alsa.conf"), "w") as conf:
        conf.write("# no devices\n")
    env["ALSA_CONFIG_PATH"] = os.path.join(folder, "no-alsa.conf")
    env.pop("PLOVERN_SPEECH_STUB_TRANSCRIPT", None)

    hello = [{"type": "hello"}]
    watch = [{"type": "watchDevices"}]
    try:
        rows = [
            ("idle, no watch (peer)", measure(options.helper, env, hello, 1, options.seconds)),
            ("watching, server running", measure(options.helper, env, watch, 1, options.seconds)),
        ]
    finally:
        subprocess.run([script, "stop", folder], check=False, capture_output=True)
    # No server: the watch's eager attempts last 5 s after it begins.
    rows.append(("watching, no server", measure(options.helper, env, watch, 6, options.seconds)))
    subprocess.run(["rm", "-rf", folder], check=False)

    print(f"wake-ups per second over {options.seconds:g} s ({options.server}):")
    for label, rate in rows:
        print(f"  {label:28s} {rate:6.2f}")
    worst = max(rate for label, rate in rows[1:])
    verdict = "PASS" if worst <= 1.0 else "MISS"
    print(f"{verdict}: a watching helper wakes {worst:.2f} times per second (target <= 1), "
          f"{worst - rows[0][1]:+.2f} against the idle peer")
    return 0 if verdict == "PASS" else 1


if __name__ == "__main__":
    sys.exit(main())
