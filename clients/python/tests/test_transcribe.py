"""The dictation example end to end: a recorded utterance played into the
virtual microphone comes out as the recogniser's transcript of the same file
read directly, and the audio it heard is the file's, sample for sample."""

from __future__ import annotations

import subprocess
import sys
import wave
from pathlib import Path

import pytest
from conftest import (
    PACKAGE_DIR,
    PulseServer,
    communicate_while_playing,
    float_of_s16,
    samples_of,
    without_leading_silence,
)

EXAMPLE = PACKAGE_DIR / "examples" / "dictate_to_text.py"
# A person saying "eight of spades four of clubs seven of hearts" (Debian's
# pocketsphinx-testdata).
UTTERANCE = Path("/usr/share/pocketsphinx/test/data/cards/005.wav")


def transcript_line(stdout: str) -> str:
    lines = [line for line in stdout.splitlines() if line.startswith("Transcript: ")]
    assert len(lines) == 1, stdout
    return lines[0][len("Transcript: ") :]


def test_dictated_utterance_reads_as_the_file(helper_path: str, pulse: PulseServer, tmp_path: Path) -> None:
    pytest.importorskip("pocketsphinx")
    if not UTTERANCE.exists():
        pytest.skip(f"{UTTERANCE} is missing (Debian package pocketsphinx-testdata)")
    direct = subprocess.run(
        [sys.executable, str(EXAMPLE), "--file", str(UTTERANCE)], capture_output=True, text=True, timeout=300
    )
    assert direct.returncode == 0, direct.stderr
    expected = transcript_line(direct.stdout)
    assert len(expected.split()) >= 3

    with wave.open(str(UTTERANCE)) as wav:
        speech = samples_of(wav.readframes(wav.getnframes()))
    out = tmp_path / "heard.wav"
    child = subprocess.Popen(
        [sys.executable, str(EXAMPLE), "--helper", helper_path, "--seconds", f"{len(speech) / 16000 + 1.5:.1f}",
         "--wav", str(out)],
        env=pulse.env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
    )
    assert child.stderr is not None
    assert child.stderr.readline().startswith("Listening for ")
    stdout, stderr = communicate_while_playing(child, pulse.fifo, float_of_s16(speech))
    assert child.returncode == 0, stderr

    with wave.open(str(out)) as wav:
        heard = without_leading_silence(samples_of(wav.readframes(wav.getnframes())))
    spoken = without_leading_silence(speech)
    assert heard[: len(spoken)] == [max(-32767, sample) for sample in spoken]
    assert transcript_line(stdout) == expected
