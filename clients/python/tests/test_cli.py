"""python -m plovern_speech against a scripted helper: the meter and the input
state lines, the device watch, the check's verdicts and a file that cannot
be written."""

from __future__ import annotations

import signal
import subprocess
import sys
from pathlib import Path
from typing import Any, Dict, List

import pytest
from conftest import PACKAGE_DIR, scripted_helper

from plovern_speech.__main__ import verdict

MIC = {"id": "mic", "isDefault": True, "name": "Desk Mic"}
USB = {"id": "usb", "isDefault": False, "name": "USB Headset"}


def cli(helper: str, *args: str, **options: Any) -> "subprocess.Popen[str]":
    return subprocess.Popen(
        [sys.executable, "-m", "plovern_speech", "--helper", helper, *args],
        cwd=PACKAGE_DIR, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
        **options,
    )


def run(helper: str, *args: str) -> "subprocess.CompletedProcess[str]":
    child = cli(helper, *args)
    stdout, stderr = child.communicate(timeout=60)
    return subprocess.CompletedProcess(child.args, child.returncode, stdout, stderr)


def square(amplitude: int, samples: int = 16000) -> Dict[str, Any]:
    return {"type": "pcm", "amplitude": amplitude, "samples": samples}


@pytest.mark.parametrize(
    "session, expected, status",
    [
        ([square(8000)], "OK: sound heard, peak -12.2 dBFS", 0),
        ([square(58)], "Very quiet: peak -55.0 dBFS, move closer or raise the input volume", 1),
        ([square(3)], "Silent: no sound at all from Desk Mic", 1),
        ([square(0), {"type": "input", "state": "silent"}], "Silent: no sound at all from Desk Mic", 1),
        ([{"type": "input", "state": "muted"}, square(0)], "Muted: Desk Mic is muted in the sound settings", 1),
        # Unmuted during the check: the audio after it decides.
        ([{"type": "input", "state": "muted"}, {"type": "input", "state": "ok"}, square(8000)],
         "OK: sound heard, peak -12.2 dBFS", 0),
    ],
    ids=["ok", "very-quiet", "silent", "silent-state", "muted", "unmuted"],
)
def test_check_verdicts(tmp_path: Path, session: List[Dict[str, Any]], expected: str, status: int) -> None:
    helper = scripted_helper(tmp_path, {"devices": [MIC], "session": session})
    result = run(helper, "--check")
    assert (result.stdout, result.returncode) == (expected + "\n", status), result.stderr
    assert result.stderr.startswith("Checking Desk Mic for 3 s...")


@pytest.mark.parametrize(
    "peak, expected",
    [
        # Judged as shown, to 0.1 dB: -40.04 is not below -40.
        (326, "OK: sound heard, peak -40.0 dBFS"),
        (324, "Very quiet: peak -40.1 dBFS, move closer or raise the input volume"),
        (4, "Very quiet: peak -78.3 dBFS, move closer or raise the input volume"),
        (32767, "OK: sound heard, peak 0.0 dBFS"),
    ],
)
def test_check_thresholds(peak: int, expected: str) -> None:
    assert verdict(peak, "ok", "Mic") == (expected.startswith("OK"), expected)


def test_recording_shows_levels_and_the_input_state(tmp_path: Path) -> None:
    session = [
        square(3277, 1600),
        {"peakDbfs": -20.0, "rmsDbfs": -23.0, "type": "level"},
        {"type": "input", "state": "muted"},
        {"type": "input", "state": "silent"},
        {"type": "input", "state": "ok"},
    ]
    helper = scripted_helper(tmp_path, {"devices": [MIC], "session": session})
    out = tmp_path / "out.wav"
    result = run(helper, "--seconds", "1.4", str(out))
    assert result.returncode == 0, result.stderr
    lines = result.stderr.splitlines()
    states = [line for line in lines if line.startswith(("Microphone", "No sound"))]
    assert states == ["Microphone is muted in the sound settings", "No sound from the microphone", "Microphone OK"]
    assert "00:01.0 peak -20.0 dBFS" in lines
    assert "(1600 samples)" in result.stdout and "level 1, input 3" in result.stdout


def test_watch_devices_prints_each_list_until_ctrl_c(tmp_path: Path) -> None:
    helper = scripted_helper(tmp_path, {"devices": [MIC], "changes": [[MIC, USB], []]})
    child = cli(helper, "--watch-devices", start_new_session=True)
    try:
        assert child.stdout is not None
        lines = [child.stdout.readline() for _ in range(6)]
        child.send_signal(signal.SIGINT)
        stdout, stderr = child.communicate(timeout=30)
    finally:
        child.kill()
    assert lines == ["* mic\tDesk Mic\n", "\n", "* mic\tDesk Mic\n", "  usb\tUSB Headset\n", "\n", "(no microphones)\n"]
    assert child.returncode == 0, stderr


def test_watch_devices_on_an_older_helper(tmp_path: Path) -> None:
    old = tmp_path / "old"
    old.write_text(
        "#!/bin/sh\nwhile read -r line; do case $line in\n"
        '*watchDevices*) echo \'{"code":"unsupported_command","message":"no","type":"error"}\';;\n'
        '*) echo \'{"helperVersion":"0.3.0","protocolVersion":3,"type":"hello"}\';;\nesac; done\n'
    )
    old.chmod(0o755)
    result = run(str(old), "--watch-devices")
    assert result.returncode == 1
    assert result.stderr.endswith("0.3.0 cannot watch devices; it needs version 0.4.0 or later.\n")


def test_a_file_that_cannot_be_written_is_one_line(tmp_path: Path) -> None:
    helper = scripted_helper(tmp_path, {"devices": [MIC]})
    result = run(helper, "--seconds", "0.5", "/nonexistent/dir/o.wav")
    assert result.returncode == 1
    assert result.stderr == "python -m plovern_speech: cannot write /nonexistent/dir/o.wav: No such file or directory\n"


@pytest.mark.parametrize(
    "args", [["--check", "out.wav"], ["--check", "--seconds", "1"], ["--watch-devices", "--device", "x"],
             ["--list-devices", "--watch-devices"], ["--watch-devices", "--check"]]
)
def test_conflicting_options(args: List[str], tmp_path: Path) -> None:
    result = run(scripted_helper(tmp_path, {}), *args)
    assert result.returncode == 2 and result.stderr.startswith("usage:")
