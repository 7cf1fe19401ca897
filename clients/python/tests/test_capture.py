"""Real capture through a private sound server whose default microphone is a
FIFO: what is written there must come out of the client, sample for sample,
and Ctrl-C must never leave the microphone open or the helper running."""

from __future__ import annotations

import asyncio
import os
import signal
import subprocess
import sys
import threading
import time
import wave
from pathlib import Path
from typing import List, Optional

import pytest
from conftest import (
    PACKAGE_DIR,
    Feeder,
    PulseServer,
    communicate_while_playing,
    expected_pcm,
    make_signal,
    samples_of,
    spoken_signal,
    without_leading_silence,
)

from plovern_speech import AsyncHelper, CaptureError, Helper


def assert_exact(received: List[int], signal: List[float]) -> None:
    captured = without_leading_silence(received)
    assert captured[: len(signal)] == [expected_pcm(x) for x in signal]
    assert not any(captured[len(signal) :]), "silence after the signal"


def useful(samples: List[int]) -> int:
    return len(without_leading_silence(samples))


def test_session_yields_exactly_the_converted_samples(helper_path: str, pulse: PulseServer) -> None:
    signal = make_signal(8000)
    with Helper(helper_path, env=pulse.env) as helper:
        devices = helper.list_devices()
        assert [(d.id, d.is_default) for d in devices] == [("mic", True)]
        with helper.start_session(devices[0].id) as session:
            feeder = Feeder(pulse.fifo, signal)
            received: List[int] = []
            try:
                for chunk in session:
                    assert 2 <= len(chunk) <= 3200
                    received += samples_of(chunk)
                    if useful(received) >= len(signal):
                        session.stop()
                summary = session.wait()
            finally:
                feeder.stop()
    assert summary.samples == len(received) and summary.ended_by == "stop"
    assert_exact(received, signal)


def test_async_session_and_a_missing_microphone(helper_path: str, pulse: PulseServer) -> None:
    signal = make_signal(4000)

    async def main() -> List[int]:
        async with AsyncHelper.open(helper_path, env=pulse.env) as helper:
            with pytest.raises(CaptureError) as missing:
                await helper.start_session("no-such-microphone", session_id="gone")
            assert (missing.value.code, missing.value.session_id) == ("runtime_error", "gone")
            assert missing.value.message == "The selected microphone is not available."

            received: List[int] = []
            async with await helper.start_session() as session:
                feeder = Feeder(pulse.fifo, signal)
                try:
                    async for chunk in session:
                        received += samples_of(chunk)
                        if useful(received) >= len(signal):
                            session.stop()
                finally:
                    feeder.stop()
            return received

    assert_exact(asyncio.run(main()), signal)


def test_a_consumer_that_does_not_read_never_stalls_the_helper(helper_path: str, pulse: PulseServer) -> None:
    # The helper gives up on a parent that leaves more than 5 s of audio
    # unread; the client must read it all the same while the program is busy.
    signal = make_signal(7 * 16000)
    with Helper(helper_path, env=pulse.env) as helper:
        with helper.start_session() as session:
            feeder = Feeder(pulse.fifo, signal)
            try:
                deadline = time.monotonic() + 60
                while session.summary().samples < len(signal) and not session.ended:
                    assert time.monotonic() < deadline, "the audio stopped coming"
                    time.sleep(0.1)
                session.stop()
                audio = session.read_all(timeout=30)
            finally:
                feeder.stop()
    assert_exact(samples_of(audio), signal)


def test_record_returns_the_whole_recording(helper_path: str, pulse: PulseServer) -> None:
    with Helper(helper_path, env=pulse.env) as helper:
        feeder = Feeder(pulse.fifo, [0.5] * 1600)
        try:
            audio = helper.record(1.0)
        finally:
            feeder.stop()
    samples = without_leading_silence(samples_of(audio))
    assert samples[:1600] == [16384] * 1600


def test_cli_writes_the_wav_and_lists_devices(helper_path: str, pulse: PulseServer, tmp_path: Path) -> None:
    listed = subprocess.run(
        [sys.executable, "-m", "plovern_speech", "--list-devices", "--helper", helper_path],
        cwd=PACKAGE_DIR, env=pulse.env, capture_output=True, text=True, timeout=60,
    )
    assert listed.returncode == 0, listed.stderr
    assert listed.stdout.startswith("* mic\t")

    signal = make_signal(4000)
    out = tmp_path / "mic.wav"
    child = subprocess.Popen(
        [sys.executable, "-m", "plovern_speech", "--helper", helper_path, "--seconds", "3", str(out)],
        cwd=PACKAGE_DIR, env=pulse.env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
        text=True,
    )
    assert child.stderr is not None
    assert child.stderr.readline().startswith("Recording for 3 s")
    stdout, stderr = communicate_while_playing(child, pulse.fifo, signal, timeout=60)
    assert child.returncode == 0, stderr
    with wave.open(str(out)) as wav:
        assert (wav.getnchannels(), wav.getsampwidth(), wav.getframerate()) == (1, 2, 16000)
        samples = samples_of(wav.readframes(wav.getnframes()))
    assert_exact(samples, signal)
    assert f"({len(samples)} samples)" in stdout
    assert "Peak level: 32767 (0.0 dBFS)" in stdout


# Each catches the interrupt and lives on, so that the test sees what the
# context managers left behind, not what the end of the process cleans up.
SYNC_SCRIPT = """
import sys
from plovern_speech import Helper
try:
    with Helper(sys.argv[1]) as helper:
        with helper.start_session() as session:
            print(helper.pid, flush=True)
            for chunk in session:
                pass
except KeyboardInterrupt:
    print("interrupted", flush=True)
sys.stdin.read()
"""

# asyncio.run() turns Ctrl-C into the cancellation of the main task; this one
# outlives it with its event loop still running.
ASYNC_SCRIPT = """
import asyncio, sys
from plovern_speech import AsyncHelper
async def main():
    try:
        async with AsyncHelper.open(sys.argv[1]) as helper:
            async with await helper.start_session() as session:
                print(helper.pid, flush=True)
                async for chunk in session:
                    pass
    except asyncio.CancelledError:
        print("interrupted", flush=True)
        await asyncio.get_running_loop().run_in_executor(None, sys.stdin.read)
asyncio.run(main())
"""


def wait_gone(pid: int, seconds: float) -> bool:
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            os.kill(pid, 0)
        except ProcessLookupError:
            return True
        time.sleep(0.02)
    return False


@pytest.mark.parametrize("script", [SYNC_SCRIPT, ASYNC_SCRIPT], ids=["sync", "asyncio"])
def test_ctrl_c_closes_the_microphone_and_the_helper(helper_path: str, pulse: PulseServer, script: str) -> None:
    # A process group of its own, as a terminal would run it, so that the
    # interrupt goes to the group like a Ctrl-C.
    child = subprocess.Popen(
        [sys.executable, "-c", script, helper_path], cwd=PACKAGE_DIR, env=pulse.env,
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True,
    )
    feeder: Optional[Feeder] = None
    try:
        assert child.stdout is not None
        pid = int(child.stdout.readline())
        feeder = Feeder(pulse.fifo, [0.1] * 1600)
        assert pulse.source_outputs(), "the microphone records"
        os.killpg(child.pid, signal.SIGINT)
        assert child.stdout.readline() == "interrupted\n"
        assert wait_gone(pid, 5), "the helper still runs"
        assert pulse.source_outputs() == ""
        _, stderr = child.communicate("", timeout=30)
        assert child.returncode == 0, stderr
    finally:
        child.kill()
        if feeder is not None:
            feeder.stop()


def test_cli_ctrl_c_stops_and_keeps_the_recording(helper_path: str, pulse: PulseServer, tmp_path: Path) -> None:
    out = tmp_path / "kept.wav"
    child = subprocess.Popen(
        [sys.executable, "-m", "plovern_speech", "--helper", helper_path, str(out)],
        cwd=PACKAGE_DIR, env=pulse.env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
        text=True, start_new_session=True,
    )
    assert child.stderr is not None
    assert child.stderr.readline().startswith("Recording until Enter")
    feeder = Feeder(pulse.fifo, [0.25] * 3200)
    try:
        time.sleep(0.5)
        os.killpg(child.pid, signal.SIGINT)
        stdout, stderr = child.communicate(timeout=30)
    finally:
        child.kill()
        feeder.stop()
    assert child.returncode == 0, stderr
    assert "Events: recording 1, " in stdout and "stopped 1, error 0" in stdout
    with wave.open(str(out)) as wav:
        assert wav.getnframes() > 0
    assert pulse.source_outputs() == ""


RAMP_CYCLE = 32000


def ramp(length: int) -> List[float]:
    """Every value from -16000 to 15999, repeated: each sample tells where it
    is in the cycle, so a lost or repeated one shows."""
    return [((i % RAMP_CYCLE) - 16000) / 32767 for i in range(length)]


def assert_ramp_segment(samples: List[int]) -> None:
    assert samples
    for k in range(1, len(samples)):
        assert (samples[k] - samples[k - 1]) % RAMP_CYCLE == 1, f"sample {k}: {samples[k]} after {samples[k - 1]}"


def test_armed_sessions_start_with_the_audio_before_them(helper_path: str, pulse: PulseServer) -> None:
    with Helper(helper_path, env=pulse.env) as helper:
        # The armed microphone needs audio flowing to answer, and all along.
        feeder = Feeder(pulse.fifo, ramp(16000 * 20))
        try:
            helper.arm(500)
            for _ in range(2):
                time.sleep(0.8)
                with helper.start_session() as session:
                    # Stopped at once: what comes is the pre-roll and a moment of live audio.
                    session.stop()
                    audio = session.read_all(timeout=30)
                samples = samples_of(audio)
                assert len(samples) >= 8000, "less than the pre-roll"
                assert_ramp_segment(samples)
                assert helper.armed
            helper.disarm()
            assert not helper.armed
        finally:
            feeder.stop()


def test_async_session_ends_on_silence_after_the_speech(helper_path: str, pulse: PulseServer) -> None:
    signal = spoken_signal()

    async def main() -> List[int]:
        async with AsyncHelper.open(helper_path, env=pulse.env) as helper:
            async with await helper.start_session(end_on_silence_ms=600) as session:
                # Quiet, the speech, then digital silence until the session ends
                # by itself.
                feeder = Feeder(pulse.fifo, [0.0] * 4800 + signal)
                try:
                    audio = await session.read_all(timeout=20)
                finally:
                    feeder.stop()
                assert session.ended_by == "silence"
            return samples_of(audio)

    assert_exact(asyncio.run(main()), signal)


def test_a_failed_rearm_is_that_arms_error_and_the_client_stays_in_step(
    helper_path: str, pulse: PulseServer, tmp_path: Path
) -> None:
    # A source that nobody writes to opens but delivers nothing; unloaded
    # while the arm waits for its audio, the helper answers that arm with the
    # text a lost microphone has.
    def pactl(*args: str) -> str:
        return subprocess.run(["pactl", *args], env=pulse.env, capture_output=True, text=True, check=True).stdout

    module = pactl(
        "load-module", "module-pipe-source", "source_name=nowriter", f"file={tmp_path / 'nowriter.fifo'}",
        "format=s16le", "rate=16000", "channels=1",
    ).strip()
    unload = threading.Timer(0.5, lambda: pactl("unload-module", module))
    with Helper(helper_path, env=pulse.env) as helper:
        feeder = Feeder(pulse.fifo, [0.1] * 1600)
        try:
            helper.arm()
            assert "nowriter" in [device.id for device in helper.list_devices()]
            unload.start()
            with pytest.raises(CaptureError) as failed:
                helper.arm(device_id="nowriter", timeout=30)
            assert failed.value.session_id is None and not helper.armed
            unload.join()
            assert helper.hello() == helper.versions
            assert [device.id for device in helper.list_devices()] == ["mic"]
            helper.arm()
            assert helper.armed
        finally:
            unload.cancel()
            feeder.stop()
            if any(line.split("\t")[0] == module for line in pactl("list", "short", "modules").splitlines()):
                pactl("unload-module", module)
