"""python -m plovern_speech: records one dictation session into a WAV file,
or lists the microphones."""

from __future__ import annotations

import argparse
import array
import math
import os
import signal
import sys
import threading
import time
import wave
from types import FrameType
from typing import Any, BinaryIO, Dict, List, Optional, TextIO, Tuple

from . import (
    HELPER_NAME,
    SAMPLE_RATE,
    Audio,
    Device,
    Helper,
    HelperError,
    HelperNotFoundError,
    InputState,
    Level,
    Session,
    UnsupportedCommandError,
)

# What the helper reports for digital silence.
SILENCE_DBFS = -120.0
CHECK_SECONDS = 3.0
# Below this peak the check calls the microphone very quiet.
VERY_QUIET_DBFS = -40.0
# The helper's own bound for "not a sound": every sample within +-3.
SILENT_PEAK = 3

PROG = "python -m plovern_speech"

DESCRIPTION = f"""\
Records the default microphone (or the device ID from --list-devices) until
Enter is pressed, standard input ends or Ctrl-C, or for N seconds, and
writes OUT.wav (16 kHz mono 16-bit), with a level meter and a line each time
the microphone turns muted, silent or OK again. --list-devices prints the
microphones, one per line: '*' for the default, the ID, a tab, the name;
--watch-devices prints that list again each time it changes, until Ctrl-C.
--check records about {CHECK_SECONDS:g} s and prints one verdict: OK, Muted, Silent or
Very quiet (exit status 0 only for OK).
The helper is PATH, else $PLOVERN_HELPER, else the {HELPER_NAME} bundled with
this package, else {HELPER_NAME} on $PATH.
"""

# How often the helper reports the level for the meter.
METER_INTERVAL_MS = 100

# What the input state means to the person at the microphone.
INPUT_STATES = {
    "muted": "Microphone is muted in the sound settings",
    "silent": "No sound from the microphone",
    "ok": "Microphone OK",
}


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog=PROG,
        usage=f"{PROG} [--seconds N] [--device ID] [--helper PATH] OUT.wav\n"
        f"       {PROG} --check [--device ID] [--helper PATH]\n"
        f"       {PROG} --list-devices | --watch-devices [--helper PATH]",
        description=DESCRIPTION,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    parser.add_argument("out", nargs="?", metavar="OUT.wav")
    parser.add_argument("--seconds", type=float, metavar="N")
    parser.add_argument("--device", metavar="ID")
    parser.add_argument("--helper", metavar="PATH")
    parser.add_argument("--list-devices", action="store_true")
    parser.add_argument("--watch-devices", action="store_true")
    parser.add_argument("--check", action="store_true")
    return parser


def _peak(chunk: bytes) -> int:
    samples = array.array("h", chunk)
    if sys.byteorder == "big":
        samples.byteswap()
    return max(max(samples, default=0), -min(samples, default=0))


def dbfs(peak: int) -> str:
    return f"{20 * math.log10(peak / 32767):.1f} dBFS" if peak > 0 else "-inf dBFS"


def _clock(seconds: float) -> str:
    minutes = int(seconds // 60)
    return f"{minutes:02d}:{seconds - minutes * 60:04.1f}"


def _meter(level_dbfs: Optional[float]) -> str:
    # A 30-column bar over -60..0 dBFS.
    width = 30
    filled = 0 if level_dbfs is None else max(0, min(width, round((level_dbfs + 60) / 60 * width)))
    return "#" * filled + "." * (width - filled)


def _level(level_dbfs: Optional[float]) -> str:
    return "-inf dBFS" if level_dbfs is None or level_dbfs <= SILENCE_DBFS else f"{level_dbfs:.1f} dBFS"


def _fail(message: str) -> int:
    print(f"{PROG}: {message}", file=sys.stderr)
    return 1


def _open_helper(path: Optional[str]) -> Helper:
    try:
        return Helper(path)
    except HelperNotFoundError as error:
        raise SystemExit(_fail(f"{error.message} Pass --helper PATH, set PLOVERN_HELPER or put it on PATH."))
    except HelperError as error:
        raise SystemExit(_fail(error.message))


def _print_devices(devices: List[Device]) -> None:
    for device in devices:
        print(f"{'*' if device.is_default else ' '} {device.id}\t{device.name}")


def _list_devices(path: Optional[str]) -> int:
    with _open_helper(path) as helper:
        try:
            devices = helper.list_devices()
        except UnsupportedCommandError:
            return _too_old(helper, "cannot list devices", "0.2.0")
        except HelperError as error:
            return _fail(str(error))
    _print_devices(devices)
    if not devices:
        print(f"{PROG}: no microphones found", file=sys.stderr)
    return 0


def _too_old(helper: Helper, what: str, version: str) -> int:
    return _fail(f"{helper.path} {helper.versions.helper_version} {what}; it needs version {version} or later.")


def _watch_devices(path: Optional[str]) -> int:
    with _open_helper(path) as helper:
        try:
            with helper.watch_devices() as watch:
                print("Watching the microphones (Ctrl-C ends)...", file=sys.stderr, flush=True)
                first = True
                for devices in watch:
                    if not first:
                        print()
                    first = False
                    _print_devices(devices)
                    if not devices:
                        print("(no microphones)")
                    sys.stdout.flush()
        except UnsupportedCommandError:
            return _too_old(helper, "cannot watch devices", "0.4.0")
        except HelperError as error:
            return _fail(str(error))
        except KeyboardInterrupt:
            pass  # how a watch ends
    return 0


class _Progress:
    """The level meter on a terminal; one line per second otherwise. Input
    state changes get lines of their own."""

    def __init__(self, stream: TextIO) -> None:
        self.stream = stream
        self.live = stream.isatty()
        self.started: Optional[float] = None
        # The loudest level since the meter was last drawn (None: none yet).
        self.peak: Optional[float] = None
        self.shown: Optional[float] = None
        self.last_plain = 0
        self.last_draw = 0.0
        self.lock = threading.Lock()

    def add(self, peak_dbfs: float) -> None:
        with self.lock:
            self.peak = peak_dbfs if self.peak is None else max(self.peak, peak_dbfs)
        self.draw(False)

    def say(self, line: str) -> None:
        with self.lock:
            self.stream.write(f"\r\x1b[K{line}\n" if self.live else f"{line}\n")
            self.stream.flush()
        self.draw(True)

    def draw(self, force: bool) -> None:
        with self.lock:
            if self.started is None:
                return
            now = time.monotonic()
            elapsed = now - self.started
            if self.live:
                if not force and now - self.last_draw < 0.08:
                    return
                self.last_draw = now
                # Between two levels the clock moves on and the meter holds.
                if self.peak is not None:
                    self.shown = self.peak
                self.stream.write(f"\r\x1b[K{_clock(elapsed)} [{_meter(self.shown)}] {_level(self.shown)}")
                self.peak = None
            elif int(elapsed) > self.last_plain:
                # One line per second that has passed, labelled with that
                # second; the part of a second at the end is in the summary.
                self.last_plain = int(elapsed)
                self.stream.write(f"{_clock(self.last_plain)} peak {_level(self.peak)}\n")
                self.peak = None
            self.stream.flush()


class _Interrupts:
    """Ctrl-C (and a polite kill) sets ``stopping``; the helper runs in a
    session of its own, so only this program hears it. A second one gives up
    at once."""

    def __init__(self) -> None:
        self.stopping = threading.Event()
        self.count = 0
        self.previous: Dict[int, Any] = {}

    def _on_signal(self, number: int, frame: Optional[FrameType]) -> None:
        self.count += 1
        if self.count > 1:
            raise KeyboardInterrupt
        self.stopping.set()

    def __enter__(self) -> "_Interrupts":
        self.previous = {number: signal.signal(number, self._on_signal) for number in (signal.SIGINT, signal.SIGTERM)}
        return self

    def __exit__(self, *exc: object) -> None:
        for number, handler in self.previous.items():
            signal.signal(number, handler)


def _open_wav(out: str) -> Tuple[BinaryIO, wave.Wave_write]:
    # The file is opened here, not by wave.open(), whose half-made writer
    # complains on stderr when the file cannot be created.
    file = open(out, "wb")
    wav = wave.open(file, "wb")
    wav.setnchannels(1)
    wav.setsampwidth(2)
    wav.setframerate(SAMPLE_RATE)
    return file, wav


def _record(args: argparse.Namespace) -> int:
    out: str = args.out
    seconds: Optional[float] = args.seconds
    stdin_tty = sys.stdin.isatty()
    helper = _open_helper(args.helper)
    with helper:
        try:
            file, wav = _open_wav(out)
        except OSError as error:
            return _fail(f"cannot write {out}: {error.strerror or error}")
        progress = _Progress(sys.stderr)
        samples = 0
        peak = 0
        failure: Optional[HelperError] = None
        session = None
        try:
            with _Interrupts() as interrupts:
                try:
                    session = helper.start_session(
                        args.device, level_interval_ms=METER_INTERVAL_MS, watch_input=True
                    )
                except HelperError as error:
                    failure = error
                if session is not None:
                    with session:
                        progress.started = time.monotonic()
                        how = f"for {seconds:g} s" if seconds is not None else "until Enter"
                        early = " (Enter stops early)" if seconds is not None and stdin_tty else ""
                        print(f"Recording {how}{early}...", file=sys.stderr, flush=True)
                        _watch_stop(session, interrupts.stopping, seconds, stdin_tty, progress)
                        try:
                            for event in session.events():
                                if isinstance(event, Audio):
                                    wav.writeframesraw(event.data)
                                    samples += len(event.data) // 2
                                    peak = max(peak, _peak(event.data))
                                elif isinstance(event, Level):
                                    progress.add(event.peak_dbfs)
                                elif isinstance(event, InputState) and event.state in INPUT_STATES:
                                    progress.say(INPUT_STATES[event.state])
                        except HelperError as error:
                            failure = error
        finally:
            if progress.started is not None:
                progress.draw(True)
                if progress.live:
                    sys.stderr.write("\n")
            wav.close()
            file.close()
    # A failed session that delivered nothing leaves no empty file behind.
    removed = failure is not None and samples == 0
    if removed:
        os.remove(out)
        print(f"Nothing recorded; {out} not written")
    else:
        print(f"Wrote {out}: {SAMPLE_RATE} Hz mono 16-bit, {samples / SAMPLE_RATE:.2f} s ({samples} samples)")
    if session is not None:
        events = ", ".join(f"{kind} {count}" for kind, count in session.summary().events.items())
        print(f"Events: {events}")
    print(f"Peak level: {peak} ({dbfs(peak)})")
    print(f"Helper: {helper.path} {helper.versions.helper_version}, protocol {helper.versions.protocol_version}")
    if failure is not None:
        return _fail(f"{failure.code}: {failure.message}")
    return 0


def verdict(peak: int, state: str, name: str) -> Tuple[bool, str]:
    """The check's verdict on a recording: its largest |sample| and the input
    state at its end. True only for OK."""
    # Halves round up, as the Node CLI's Math.round does.
    peak_dbfs = math.floor(200 * math.log10(peak / 32768) + 0.5) / 10 if peak > 0 else SILENCE_DBFS
    if state == "muted":
        return False, f"Muted: {name} is muted in the sound settings"
    if state == "silent" or peak <= SILENT_PEAK:
        return False, f"Silent: no sound at all from {name}"
    if peak_dbfs < VERY_QUIET_DBFS:
        return False, f"Very quiet: peak {peak_dbfs:.1f} dBFS, move closer or raise the input volume"
    return True, f"OK: sound heard, peak {peak_dbfs:.1f} dBFS"


def _device_name(helper: Helper, device_id: Optional[str]) -> str:
    try:
        devices = helper.list_devices()
    except HelperError:
        devices = []
    for device in devices:
        if device.id == device_id if device_id else device.is_default:
            return device.name
    return device_id or "the default microphone"


def _check(args: argparse.Namespace) -> int:
    with _open_helper(args.helper) as helper:
        name = _device_name(helper, args.device)
        peak = 0
        state = "ok"
        try:
            with _Interrupts() as interrupts:
                with helper.start_session(args.device, watch_input=True) as session:
                    print(f"Checking {name} for {CHECK_SECONDS:g} s...", file=sys.stderr, flush=True)

                    def stop_in_time() -> None:
                        interrupts.stopping.wait(CHECK_SECONDS)
                        session.stop()

                    threading.Thread(target=stop_in_time, name="plovern-check-stop", daemon=True).start()
                    for event in session.events():
                        if isinstance(event, Audio):
                            peak = max(peak, _peak(event.data))
                        elif isinstance(event, InputState):
                            state = event.state
        except HelperError as error:
            return _fail(f"{error.code}: {error.message}")
    ok, line = verdict(peak, state, name)
    print(line)
    return 0 if ok else 1


def _watch_stop(
    session: Session, stopping: threading.Event, seconds: Optional[float], stdin_tty: bool, progress: _Progress
) -> None:
    """Stops the session on the first of: the time limit, Enter (or the end
    of piped input without a limit), a signal."""
    deadline = None if seconds is None else time.monotonic() + seconds

    def wait_for_stop() -> None:
        while not session.ended:
            remaining = None if deadline is None else deadline - time.monotonic()
            if remaining is not None and remaining <= 0:
                break
            if stopping.wait(0.25 if remaining is None else min(0.25, remaining)):
                break
            progress.draw(False)
        session.stop()

    def watch_input() -> None:
        try:
            for line in sys.stdin:
                if stdin_tty or "\n" in line:
                    break
            else:
                # Without a time limit, the end of piped input stops.
                if seconds is None:
                    stopping.set()
                return
        except (OSError, ValueError):
            return
        stopping.set()

    threading.Thread(target=wait_for_stop, name="plovern-dictate-stop", daemon=True).start()
    if stdin_tty or seconds is None:
        threading.Thread(target=watch_input, name="plovern-dictate-input", daemon=True).start()


def main(argv: Optional[List[str]] = None) -> int:
    parser = _parser()
    args = parser.parse_args(argv)
    if args.list_devices or args.watch_devices:
        if args.out is not None or args.seconds is not None or args.device is not None or args.check:
            parser.print_usage(sys.stderr)
            return 2
        if args.list_devices and args.watch_devices:
            parser.print_usage(sys.stderr)
            return 2
        return _list_devices(args.helper) if args.list_devices else _watch_devices(args.helper)
    if args.check:
        if args.out is not None or args.seconds is not None:
            parser.print_usage(sys.stderr)
            return 2
    elif args.out is None or (args.seconds is not None and not (args.seconds >= 0 and math.isfinite(args.seconds))):
        parser.print_usage(sys.stderr)
        return 2
    try:
        return _check(args) if args.check else _record(args)
    except KeyboardInterrupt:
        # The second Ctrl-C: the session was cancelled and the helper closed
        # on the way out.
        return 130


if __name__ == "__main__":
    sys.exit(main())
