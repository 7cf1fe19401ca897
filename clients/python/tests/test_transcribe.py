"""The dictation example end to end: a recorded utterance played into the
virtual microphone comes out as the recogniser's transcript of the same file
read directly, and the audio it heard is the file's, sample for sample; with
voice events (from a scripted helper), each phrase is transcribed as soon as
its end arrives."""

from __future__ import annotations

import signal
import subprocess
import sys
import wave
from pathlib import Path
from typing import List

import pytest
from conftest import (
    PACKAGE_DIR,
    PulseServer,
    communicate_while_playing,
    float_of_s16,
    samples_of,
    scripted_helper,
    without_leading_silence,
)

EXAMPLE = PACKAGE_DIR / "examples" / "dictate_to_text.py"
# A person saying "eight of spades four of clubs seven of hearts" (Debian's
# pocketsphinx-testdata), and another one of those cards.
UTTERANCE = Path("/usr/share/pocketsphinx/test/data/cards/005.wav")
OTHER_UTTERANCE = Path("/usr/share/pocketsphinx/test/data/cards/001.wav")


def needs_pocketsphinx() -> None:
    pytest.importorskip("pocketsphinx")
    for path in (UTTERANCE, OTHER_UTTERANCE):
        if not path.exists():
            pytest.skip(f"{path} is missing (Debian package pocketsphinx-testdata)")


def read_directly(path: Path) -> str:
    direct = subprocess.run(
        [sys.executable, str(EXAMPLE), "--file", str(path)], capture_output=True, text=True, timeout=300
    )
    assert direct.returncode == 0, direct.stderr
    return transcript_line(direct.stdout)


def transcript_line(stdout: str) -> str:
    lines = [line for line in stdout.splitlines() if line.startswith("Transcript: ")]
    assert len(lines) == 1, stdout
    return lines[0][len("Transcript: ") :]


def test_dictated_utterance_reads_as_its_phrases(helper_path: str, pulse: PulseServer, tmp_path: Path) -> None:
    # Where the helper cuts the phrases is its voice rule's business; what the
    # example must do is send all of the recording, phrase by phrase, and print
    # what the recogniser reads in each of them.
    needs_pocketsphinx()

    with wave.open(str(UTTERANCE)) as wav:
        speech = samples_of(wav.readframes(wav.getnframes()))
    out = tmp_path / "heard.wav"
    phrases = tmp_path / "phrases"
    phrases.mkdir()
    child = subprocess.Popen(
        [sys.executable, str(EXAMPLE), "--helper", helper_path, "--seconds", f"{len(speech) / 16000 + 1.5:.1f}",
         "--wav", str(out), "--keep-phrases", str(phrases)],
        env=pulse.env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
    )
    assert child.stderr is not None
    assert child.stderr.readline().startswith("Listening for ")
    stdout, stderr = communicate_while_playing(child, pulse.fifo, float_of_s16(speech))
    assert child.returncode == 0, stderr

    with wave.open(str(out)) as wav:
        recording = wav.readframes(wav.getnframes())
    heard = without_leading_silence(samples_of(recording))
    spoken = without_leading_silence(speech)
    assert heard[: len(spoken)] == [max(-32767, sample) for sample in spoken]

    kept = sorted(phrases.iterdir())
    sent = b""
    for phrase in kept:
        with wave.open(str(phrase)) as wav:
            sent += wav.readframes(wav.getnframes())
    assert sent == recording  # every sample went to the recogniser, once, in order
    expected = " ".join(filter(None, (read_directly(phrase) for phrase in kept)))
    assert len(expected.split()) >= 3
    assert transcript_line(stdout) == expected


def frames(path: Path) -> int:
    with wave.open(str(path)) as wav:
        return wav.getnframes()


def test_each_phrase_is_transcribed_when_its_voice_end_arrives(tmp_path: Path) -> None:
    # The second phrase is held back until the first one's words are out:
    # they can only come from its voice event, not from the session's end.
    needs_pocketsphinx()
    expected = [read_directly(UTTERANCE), read_directly(OTHER_UTTERANCE)]
    first, second = frames(UTTERANCE), frames(OTHER_UTTERANCE)
    go_on = tmp_path / "go-on"
    session = [
        {"type": "voice", "speaking": True, "sample": 0},
        {"type": "pcm", "wav": str(UTTERANCE)},
        {"type": "pcm", "amplitude": 0, "samples": 4800},
        {"type": "voice", "speaking": False, "sample": first},
        {"type": "waitFor", "path": str(go_on)},
        {"type": "voice", "speaking": True, "sample": first + 4800},
        {"type": "pcm", "wav": str(OTHER_UTTERANCE)},
        {"type": "voice", "speaking": False, "sample": first + 4800 + second},
        {"type": "pcm", "amplitude": 0, "samples": 4800},
    ]
    helper = scripted_helper(tmp_path, {"session": session})
    child = subprocess.Popen(
        [sys.executable, str(EXAMPLE), "--helper", helper], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
        stderr=subprocess.PIPE, text=True,
    )
    try:
        assert child.stderr is not None
        assert child.stderr.readline().startswith("Listening until")
        phrases: List[str] = [child.stderr.readline().strip()]
        go_on.touch()
        phrases.append(child.stderr.readline().strip())
        child.send_signal(signal.SIGINT)
        stdout, stderr = child.communicate(timeout=60)
    finally:
        child.kill()
    assert child.returncode == 0, stderr
    assert phrases == expected
    assert transcript_line(stdout) == " ".join(expected)
