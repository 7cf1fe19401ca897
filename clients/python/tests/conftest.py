"""Shared by the client's tests: where the helper is, how to run it, and a
private sound server whose microphone plays what a test writes."""

from __future__ import annotations

import array
import errno
import json
import math
import os
import struct
import subprocess
import sys
import threading
import time
from pathlib import Path
from typing import Any, Dict, Iterator, List, Optional, Sequence, Tuple

import pytest

PACKAGE_DIR = Path(__file__).resolve().parent.parent
SOURCE_DIR = PACKAGE_DIR.parent.parent
PULSE_SCRIPT = SOURCE_DIR / "tests" / "support" / "pulse-server"

sys.path.insert(0, str(PACKAGE_DIR))

# CMake passes the freshly built helper (then a missing one is a failure); a
# manual run falls back to the release build of the checkout.
HELPER = os.environ.get("PLOVERN_HELPER") or str(SOURCE_DIR / "build" / "release" / "src" / "plovern-speech-helper")

@pytest.fixture(scope="session")
def helper_path() -> str:
    if not os.environ.get("PLOVERN_HELPER") and not os.path.exists(HELPER):
        pytest.skip(f"no helper binary at {HELPER} (set PLOVERN_HELPER)")
    return HELPER

def base_env() -> Dict[str, str]:
    env = dict(os.environ)
    env.pop("PLOVERN_SPEECH_STUB_TRANSCRIPT", None)
    env.pop("PLOVERN_HELPER", None)
    return env

@pytest.fixture
def stub_env() -> Dict[str, str]:
    return {**base_env(), "PLOVERN_SPEECH_STUB_TRANSCRIPT": ""}

class PulseServer:
    def __init__(self, directory: Path) -> None:
        self.directory = directory
        out = subprocess.run(
            ["bash", str(PULSE_SCRIPT), "start", str(directory), str(os.getpid())],
            check=True,
            capture_output=True,
            text=True,
        ).stdout
        values = dict(line.split("=", 1) for line in out.strip().splitlines())
        self.fifo = values["PULSE_FIFO"]
        self.client_env = {key: values[key] for key in ("PULSE_SERVER", "PULSE_COOKIE", "PULSE_CLIENTCONFIG")}

    @property
    def env(self) -> Dict[str, str]:
        """The environment of a helper that records from this server."""
        return {**base_env(), **self.client_env}

    def source_outputs(self) -> str:
        """The server's open record streams (empty: no microphone is open)."""
        return subprocess.run(
            ["pactl", "list", "short", "source-outputs"], env=self.env, capture_output=True, text=True, check=True
        ).stdout.strip()

    def stop(self) -> None:
        subprocess.run(["bash", str(PULSE_SCRIPT), "stop", str(self.directory)], check=True)

@pytest.fixture(scope="session")
def pulse(tmp_path_factory: pytest.TempPathFactory) -> Iterator[PulseServer]:
    if subprocess.run(["sh", "-c", "command -v pulseaudio"], capture_output=True).returncode != 0:
        pytest.skip("pulseaudio is not installed")
    # A short folder: the server's socket path must fit a sockaddr_un.
    directory = Path(tmp_path_factory.mktemp("pulse", numbered=True))
    if len(str(directory)) > 80:
        import tempfile

        directory = Path(tempfile.mkdtemp(prefix="plovern-py-"))
    server = PulseServer(directory / "pulse")
    try:
        yield server
    finally:
        server.stop()

def make_signal(length: int) -> List[float]:
    """A tone that starts away from zero, with the conversion's edge cases inside."""
    signal = [0.8 * math.sin(2 * math.pi * 440 * i / 16000 + 0.4) for i in range(length)]
    edges = [1, -1, 1.5, -1.5, 0.25, -0.5, 0.5 / 32767, 0, -0.0, 0.99999, -0.99999, 1e-6]
    signal[1000 : 1000 + len(edges)] = edges
    return signal


def spoken_signal() -> List[float]:
    """A sentence spoken by espeak-ng, from its first sample above the silence
    around it to its last: speech to the helper's end-on-silence rule, which a
    tone is not."""
    raw = subprocess.run(
        "espeak-ng -v en-us --stdout 'Please remind me to call the plumber.'"
        " | sox -t wav - -t f32 -r 16000 -c 1 -",
        shell=True, check=True, capture_output=True).stdout
    samples = list(struct.unpack(f"<{len(raw) // 4}f", raw))
    loud = [i for i, x in enumerate(samples) if abs(x) >= 1 / 32767]
    return samples[loud[0] : loud[-1] + 1]


def _f32(x: float) -> float:
    return struct.unpack("<f", struct.pack("<f", x))[0]


def expected_pcm(x: float) -> int:
    """The helper's conversion: half away from zero in single precision, clamped."""
    if x > 1:
        return 32767
    if x < -1:
        return -32767
    x = _f32(x)
    scaled = _f32(32767 * x)
    return math.trunc(_f32(scaled + 0.5) if x >= 0 else _f32(scaled - 0.5))

def samples_of(audio: bytes) -> List[int]:
    samples = array.array("h", audio)
    if sys.byteorder == "big":
        samples.byteswap()
    return samples.tolist()

def without_leading_silence(samples: Sequence[int]) -> List[int]:
    """The source delivers only what was written; tolerate a server that pads
    the start of a stream with silence."""
    for index, sample in enumerate(samples):
        if sample != 0:
            return list(samples[index:])
    return []

class Feeder:
    """Plays float samples into the microphone FIFO like a microphone: 100 ms
    blocks in real time, then silence until stopped. The source delivers only
    what is written (and holds back a partial block), so the feed must go on
    until the capture is over. Non-blocking, so that a full pipe drops audio
    instead of hanging."""

    def __init__(self, fifo: str, signal: Sequence[float]) -> None:
        self.data = struct.pack(f"<{len(signal)}f", *signal)
        self.fifo = fifo
        self._stop = threading.Event()
        self._error: Optional[BaseException] = None
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self) -> None:
        block = 1600 * 4
        silence = bytes(block)
        try:
            fd = os.open(self.fifo, os.O_WRONLY | os.O_NONBLOCK)
        except OSError as error:
            self._error = error
            return
        try:
            start = time.monotonic()
            n = 0
            while not self._stop.is_set():
                offset = n * block
                chunk = self.data[offset : offset + block] if offset < len(self.data) else silence
                try:
                    os.write(fd, chunk)
                except BlockingIOError:
                    pass
                except OSError as error:
                    if error.errno != errno.EAGAIN:
                        raise
                n += 1
                self._stop.wait(max(0.0, start + n * 0.1 - time.monotonic()))
        except BaseException as error:  # reported by stop()
            self._error = error
        finally:
            os.close(fd)

    def stop(self) -> None:
        self._stop.set()
        self._thread.join()
        self._drain()
        if self._error is not None:
            raise self._error

    def _drain(self) -> None:
        # What was written after the last capture ended stays in the pipe
        # (the server reads it only while a stream records) and would come
        # first in the next test's capture.
        fd = os.open(self.fifo, os.O_RDONLY | os.O_NONBLOCK)
        try:
            while True:
                try:
                    if not os.read(fd, 65536):
                        return
                except BlockingIOError:
                    return
        finally:
            os.close(fd)

def float_of_s16(samples: Sequence[int]) -> List[float]:
    """Floats that the helper turns back into exactly these samples (-32768 becomes -32767)."""
    return [max(-32767, sample) / 32767 for sample in samples]


def communicate_while_playing(
    child: "subprocess.Popen[str]", fifo: str, signal: Sequence[float], timeout: float = 300
) -> Tuple[str, str]:
    """Plays the signal into the microphone until the child has exited; its output."""
    feeder = Feeder(fifo, signal)
    try:
        return child.communicate(timeout=timeout)
    finally:
        feeder.stop()
        child.kill()


def scripted_helper(directory: Path, script: Dict[str, Any]) -> str:
    """An executable helper that plays this script (see fixtures/scripted_helper.py)."""
    (directory / "script.json").write_text(json.dumps(script))
    wrapper = directory / "helper"
    scripted = Path(__file__).parent / "fixtures" / "scripted_helper.py"
    wrapper.write_text(f"#!/bin/sh\nexec {sys.executable} {scripted} {directory / 'script.json'}\n")
    wrapper.chmod(0o755)
    return str(wrapper)
