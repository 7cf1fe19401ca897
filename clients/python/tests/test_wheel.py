"""The x86_64 wheel of this build, installed with pip into a fresh virtual
environment, finds the helper it carries and records with it: a stub session
and a real capture from the private sound server."""

from __future__ import annotations

import os
import subprocess
import venv
from pathlib import Path

import pytest
from conftest import PulseServer, base_env, communicate_while_playing, expected_pcm, make_signal

WHEEL = os.environ.get("PLOVERN_WHEEL")

pytestmark = pytest.mark.skipif(not WHEEL, reason="PLOVERN_WHEEL names no wheel (ctest builds it)")

# Run by the environment's Python from an empty folder, so that only the
# installed package can be imported; prints the helper it used, then the
# first samples that were not silence.
SCRIPT = """
import array, sys
from plovern_speech import Helper
with Helper() as helper:
    print(helper.path, flush=True)
    if sys.argv[1] == "stub":
        with helper.start_session() as session:
            session.stop()
            print(session.wait(timeout=10).ended_by)
    else:
        with helper.start_session() as session:
            print("recording", flush=True)
            samples = []
            for chunk in session:
                samples += array.array("h", chunk)
                while samples and samples[0] == 0:
                    samples.pop(0)
                if len(samples) >= int(sys.argv[2]):
                    session.stop()
        print(" ".join(map(str, samples[: int(sys.argv[2])])))
"""


@pytest.fixture(scope="module")
def venv_python(tmp_path_factory: pytest.TempPathFactory) -> Path:
    root = tmp_path_factory.mktemp("venv")
    # Debian's venv module, which installs pip from its own wheels (offline).
    venv.EnvBuilder(with_pip=True).create(root)
    python = root / "bin" / "python"
    subprocess.run(
        [str(python), "-m", "pip", "install", "--no-index", "--quiet", str(WHEEL)],
        check=True, timeout=300, env={**base_env(), "PIP_DISABLE_PIP_VERSION_CHECK": "1"},
    )
    return python


def run(python: Path, env: dict, cwd: Path, *args: str) -> "subprocess.Popen[str]":
    # No PLOVERN_HELPER and no helper on PATH: only the bundled one can be found.
    env = {**env, "PATH": "/usr/bin:/bin"}
    return subprocess.Popen(
        [str(python), "-c", SCRIPT, *args], cwd=cwd, env=env,
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
    )


def test_stub_session_with_the_bundled_helper(venv_python: Path, tmp_path: Path) -> None:
    child = run(venv_python, {**base_env(), "PLOVERN_SPEECH_STUB_TRANSCRIPT": ""}, tmp_path, "stub")
    stdout, stderr = child.communicate(timeout=60)
    assert child.returncode == 0, stderr
    helper, ended_by = stdout.split()
    site = Path(venv_python).parent.parent / "lib"
    assert Path(helper).is_relative_to(site) and helper.endswith("plovern_speech/_bin/plovern-speech-helper")
    assert ended_by == "stop"


def test_capture_with_the_bundled_helper(venv_python: Path, pulse: PulseServer, tmp_path: Path) -> None:
    signal = make_signal(4000)
    child = run(venv_python, pulse.env, tmp_path, "capture", str(len(signal)))
    assert child.stdout is not None
    child.stdout.readline()
    assert child.stdout.readline() == "recording\n"
    stdout, stderr = communicate_while_playing(child, pulse.fifo, signal, timeout=60)
    assert child.returncode == 0, stderr
    assert [int(value) for value in stdout.split()] == [expected_pcm(x) for x in signal]
