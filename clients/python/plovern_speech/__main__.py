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
from typing import List, Optional, TextIO

from . import HELPER_NAME, SAMPLE_RATE, Helper, HelperError, HelperNotFoundError, Session, UnsupportedCommandError

PROG = "python -m plovern_speech"

DESCRIPTION = f"""\
Records the default microphone (or the device ID from --list-devices) until
Enter is pressed, standard input ends or Ctrl-C, or for N seconds, and
writes OUT.wav (16 kHz mono 16-bit). --list-devices prints the microphones,
one per line: '*' for the default, the ID, a tab, the name.
The helper is PATH, else the {HELPER_NAME} bundled with this package, else
$PLOVERN_HELPER, else {HELPER_NAME} on $PATH.
"""


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog=PROG,
        usage=f"{PROG} [--seconds N] [--device ID] [--helper PATH] OUT.wav\n"
        f"       {PROG} --list-devices [--helper PATH]",
        description=DESCRIPTION,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    parser.add_argument("out", nargs="?", metavar="OUT.wav")
    parser.add_argument("--seconds", type=float, metavar="N")
    parser.add_argument("--device", metavar="ID")
    parser.add_argument("--helper", metavar="PATH")
    parser.add_argument("--list-devices", action="store_true")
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


def _meter(peak: int) -> str:
    # A 30-column bar over -60..0 dBFS.
    width = 30
    level = 20 * math.log10(peak / 32767) if peak > 0 else -math.inf
    filled = max(0, min(width, round((level + 60) / 60 * width))) if peak > 0 else 0
    return "#" * filled + "." * (width - filled)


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


def _list_devices(path: Optional[str]) -> int:
    with _open_helper(path) as helper:
        try:
            devices = helper.list_devices()
        except UnsupportedCommandError:
            return _fail(
                f"{helper.path} {helper.versions.helper_version} cannot list devices; it needs version 0.2.0 or later."
            )
        except HelperError as error:
            return _fail(str(error))
    for device in devices:
        print(f"{'*' if device.is_default else ' '} {device.id}\t{device.name}")
    if not devices:
        print(f"{PROG}: no microphones found", file=sys.stderr)
    return 0


class _Progress:
    """The level meter on a terminal; one line per second otherwise."""

    def __init__(self, stream: TextIO) -> None:
        self.stream = stream
        self.live = stream.isatty()
        self.started: Optional[float] = None
        self.peak = 0
        self.last_plain = 0
        self.last_draw = 0.0
        self.lock = threading.Lock()

    def add(self, peak: int) -> None:
        with self.lock:
            self.peak = max(self.peak, peak)
        self.draw(False)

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
                self.stream.write(f"\r\x1b[K{_clock(elapsed)} [{_meter(self.peak)}] {dbfs(self.peak)}")
                self.peak = 0
            elif int(elapsed) > self.last_plain:
                # One line per second that has passed, labelled with that
                # second; the part of a second at the end is in the summary.
                self.last_plain = int(elapsed)
                self.stream.write(f"{_clock(self.last_plain)} peak {dbfs(self.peak)}\n")
                self.peak = 0
            self.stream.flush()


def _record(args: argparse.Namespace) -> int:
    out: str = args.out
    seconds: Optional[float] = args.seconds
    stdin_tty = sys.stdin.isatty()
    helper = _open_helper(args.helper)
    with helper:
        try:
            wav = wave.open(out, "wb")
        except OSError as error:
            return _fail(f"cannot write {out}: {error.strerror or error}")
        wav.setnchannels(1)
        wav.setsampwidth(2)
        wav.setframerate(SAMPLE_RATE)
        progress = _Progress(sys.stderr)
        samples = 0
        peak = 0
        failure: Optional[HelperError] = None
        session = None
        stopping = threading.Event()
        interrupts: List[int] = []

        # Ctrl-C (and a polite kill) stops the recording and keeps it; the
        # helper runs in a session of its own, so only this program hears it.
        # A second one gives up at once.
        def on_signal(number: int, frame: Optional[FrameType]) -> None:
            interrupts.append(number)
            if len(interrupts) > 1:
                raise KeyboardInterrupt
            stopping.set()

        previous = {number: signal.signal(number, on_signal) for number in (signal.SIGINT, signal.SIGTERM)}
        try:
            try:
                session = helper.start_session(args.device)
            except HelperError as error:
                failure = error
            if session is not None:
                with session:
                    progress.started = time.monotonic()
                    how = f"for {seconds:g} s" if seconds is not None else "until Enter"
                    early = " (Enter stops early)" if seconds is not None and stdin_tty else ""
                    print(f"Recording {how}{early}...", file=sys.stderr, flush=True)
                    _watch_stop(session, stopping, seconds, stdin_tty, progress)
                    try:
                        for chunk in session:
                            wav.writeframesraw(chunk)
                            samples += len(chunk) // 2
                            chunk_peak = _peak(chunk)
                            peak = max(peak, chunk_peak)
                            progress.add(chunk_peak)
                    except HelperError as error:
                        failure = error
        finally:
            for number, handler in previous.items():
                signal.signal(number, handler)
            if progress.started is not None:
                progress.draw(True)
                if progress.live:
                    sys.stderr.write("\n")
            wav.close()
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
    if args.list_devices:
        if args.out is not None or args.seconds is not None or args.device is not None:
            parser.print_usage(sys.stderr)
            return 2
        return _list_devices(args.helper)
    if args.out is None or (args.seconds is not None and not (args.seconds >= 0 and math.isfinite(args.seconds))):
        parser.print_usage(sys.stderr)
        return 2
    try:
        return _record(args)
    except KeyboardInterrupt:
        # The second Ctrl-C: the session was cancelled and the helper closed
        # on the way out.
        return 130


if __name__ == "__main__":
    sys.exit(main())
