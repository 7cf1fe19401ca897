"""The client against the real helper in stub mode: the session's course,
the protocol's refusals as typed errors, and the helper's end."""

from __future__ import annotations

import asyncio
import json
import os
import signal
import sys
import time
from pathlib import Path
from typing import Any, Dict

import pytest
from conftest import scripted_helper

from plovern_speech import (
    PROTOCOL_VERSION,
    AsyncHelper,
    Audio,
    CaptureError,
    Device,
    Disarmed,
    Helper,
    HelperExitedError,
    HelperNotFoundError,
    HelperStartError,
    InputState,
    InvalidCommandError,
    Level,
    ProtocolMismatchError,
    SessionActiveError,
    Voice,
    _protocol,
    find_helper,
)
from plovern_speech._protocol import HELPER_NAME, Core, bundled_helper, start_members

FIXTURES = Path(__file__).parent / "fixtures"


def gone(pid: int) -> bool:
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return True
    return False


def test_stub_sessions(helper_path: str, stub_env: Dict[str, str]) -> None:
    with Helper(helper_path, env=stub_env) as helper:
        assert helper.versions.protocol_version == PROTOCOL_VERSION
        assert helper.hello() == helper.versions

        with helper.start_session(session_id="one") as session:
            assert session.recording and session.id == "one"
            session.stop()
            summary = session.wait(timeout=10)
        assert (summary.session_id, summary.ended_by, summary.samples) == ("one", "stop", 0)
        assert summary.events == {"recording": 1, "pcm": 0, "stopped": 1, "error": 0}

        # A start right behind a stop that was not waited for waits for it.
        first = helper.start_session()
        first.cancel()
        second = helper.start_session()
        assert first.ended and first.ended_by == "cancel" and list(first) == []
        assert second.recording and second.id != first.id

        # A running session refuses a second start, and goes on.
        with pytest.raises(SessionActiveError) as refused:
            helper.start_session(session_id="other")
        assert (refused.value.code, refused.value.session_id) == ("session_active", "other")
        assert refused.value.message == "A dictation session is already active."
        assert not second.ended

        # Closing the helper ends the session it runs.
        pid = helper.pid
    assert second.wait(timeout=0).ended_by == "helper"
    assert helper.returncode == 0 and gone(pid)


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"session_id": ""}, "Start requires sessionId."),
        ({"session_id": "x", "device_id": 5}, 'Command field "deviceId" must be a string.'),
    ],
)
def test_refused_start_is_a_typed_error(
    helper_path: str, stub_env: Dict[str, str], kwargs: Dict[str, object], message: str
) -> None:
    with Helper(helper_path, env=stub_env) as helper:
        with pytest.raises(InvalidCommandError) as refused:
            helper.start_session(**kwargs)  # type: ignore[arg-type]
        assert (refused.value.code, refused.value.message) == ("invalid_command", message)
        # Nothing is left running: the next start works.
        helper.start_session().cancel()


def test_helper_killed_mid_session(helper_path: str, stub_env: Dict[str, str]) -> None:
    with Helper(helper_path, env=stub_env) as helper:
        session = helper.start_session(session_id="s")
        os.kill(helper.pid, signal.SIGKILL)
        started = time.monotonic()
        with pytest.raises(HelperExitedError) as died:
            for _ in session:
                pass
        assert time.monotonic() - started < 5
        assert died.value.session_id == "s" and died.value.returncode == -signal.SIGKILL
        assert "was ended by SIGKILL unexpectedly" in died.value.message
        with pytest.raises(HelperExitedError):
            session.wait()
        with pytest.raises(HelperExitedError):
            helper.list_devices()


def test_helper_dying_before_it_answers_a_start() -> None:
    dying = [sys.executable, str(FIXTURES / "dying_helper.py")]
    with Helper(dying[0], args=dying[1:]) as helper:
        with pytest.raises(HelperExitedError) as died:
            helper.start_session(session_id="first")
    assert (died.value.session_id, died.value.returncode) == ("first", 3)
    assert "exited with status 3 unexpectedly (stderr: out of luck)" in died.value.message

    async def main() -> None:
        async with AsyncHelper.open(dying[0], args=dying[1:]) as helper:
            with pytest.raises(HelperExitedError) as died:
                await helper.start_session(session_id="first")
            assert (died.value.session_id, died.value.returncode) == ("first", 3)

    asyncio.run(main())


def test_finding_the_helper(tmp_path: Path, helper_path: str, monkeypatch: pytest.MonkeyPatch) -> None:
    missing = str(tmp_path / "missing")
    with pytest.raises(HelperNotFoundError) as not_found:
        find_helper(env={"PLOVERN_HELPER": missing, "PATH": str(tmp_path)})
    error = not_found.value
    assert error.code == "helper_not_found"
    assert [entry.split(" ")[0] for entry in error.tried] == [f"PLOVERN_HELPER={missing}", "the", HELPER_NAME]
    assert bundled_helper() in error.message and missing in error.message and "PATH" in error.message

    # The order: the explicit path, $PLOVERN_HELPER, the bundled helper, $PATH.
    on_path = tmp_path / HELPER_NAME
    on_path.symlink_to(helper_path)
    assert find_helper(env={"PATH": str(tmp_path)}) == str(on_path)
    bundled = tmp_path / "bundled"
    bundled.symlink_to(helper_path)
    monkeypatch.setattr(_protocol, "bundled_helper", lambda: str(bundled))
    assert find_helper(env={"PATH": str(tmp_path)}) == str(bundled)
    assert find_helper(env={"PLOVERN_HELPER": helper_path, "PATH": str(tmp_path)}) == helper_path
    assert find_helper("/explicit", env={"PLOVERN_HELPER": helper_path}) == "/explicit"

    with pytest.raises(HelperStartError) as not_started:
        Helper(str(tmp_path))  # a folder
    assert not_started.value.code == "spawn_failed"


def test_protocol_mismatch_ends_the_helper() -> None:
    with pytest.raises(ProtocolMismatchError) as mismatch:
        Helper(sys.executable, args=[str(FIXTURES / "old_helper.py")])
    assert mismatch.value.code == "protocol_mismatch"
    assert "protocol version 4 (helper version \"9.0.0\")" in mismatch.value.message


def test_async_stub_sessions_and_death(helper_path: str, stub_env: Dict[str, str]) -> None:
    async def main() -> None:
        async with AsyncHelper.open(helper_path, env=stub_env) as helper:
            assert helper.versions is not None and helper.versions.protocol_version == PROTOCOL_VERSION
            assert isinstance(await helper.list_devices(), list)
            async with await helper.start_session(session_id="a") as session:
                session.stop()
                assert (await session.wait(timeout=10)).ended_by == "stop"
                assert [chunk async for chunk in session] == []
            with pytest.raises(InvalidCommandError):
                await helper.start_session(session_id="")
            session = await helper.start_session()
            with pytest.raises(SessionActiveError):
                await helper.start_session(session_id="b")
            os.kill(helper.pid, signal.SIGKILL)
            with pytest.raises(HelperExitedError) as died:
                await asyncio.wait_for(session.read_all(), 5)
            assert died.value.returncode == -signal.SIGKILL

        helper = await AsyncHelper.open(helper_path, env=stub_env)
        session = await helper.start_session()
        assert await helper.close() == 0
        assert (await session.wait(timeout=0)).ended_by == "helper"

    asyncio.run(main())


PRE_ROLL = 'Command field "preRollMs" must be a whole number from 0 to 3000.'
END_ON_SILENCE = 'Command field "endOnSilenceMs" must be a whole number from 300 to 30000.'
THRESHOLD = 'Command field "silenceThresholdDbfs" must be a number from -90 to -10.'
LEVEL_INTERVAL = 'Command field "levelIntervalMs" must be a whole number from 20 to 1000.'
BAD_STARTS = [
    ({"end_on_silence_ms": 299}, END_ON_SILENCE),
    ({"end_on_silence_ms": 30001}, END_ON_SILENCE),
    ({"end_on_silence_ms": 1000.5}, END_ON_SILENCE),
    ({"end_on_silence_ms": 1000, "silence_threshold_dbfs": -90.5}, THRESHOLD),
    ({"end_on_silence_ms": 1000, "silence_threshold_dbfs": -9}, THRESHOLD),
    ({"level_interval_ms": 19}, LEVEL_INTERVAL),
    ({"level_interval_ms": 1001}, LEVEL_INTERVAL),
    ({"level_interval_ms": True}, LEVEL_INTERVAL),
    ({"watch_input": 1}, 'Command field "watchInput" must be a boolean.'),
    ({"watch_voice": "yes"}, 'Command field "watchVoice" must be a boolean.'),
]
BAD_ARMS = [
    ({"pre_roll_ms": -1}, PRE_ROLL),
    ({"pre_roll_ms": 3001}, PRE_ROLL),
    ({"pre_roll_ms": 2.5}, PRE_ROLL),
    ({"level_interval_ms": 20.5}, LEVEL_INTERVAL),
    ({"watch_input": "true"}, 'Command field "watchInput" must be a boolean.'),
]


def test_arm_and_start_members(helper_path: str, stub_env: Dict[str, str]) -> None:
    with Helper(helper_path, env=stub_env) as helper:
        for options, message in BAD_ARMS:
            with pytest.raises(InvalidCommandError) as bad:
                helper.arm(**options)  # type: ignore[arg-type]
            assert (bad.value.message, bad.value.session_id, helper.armed) == (message, None, False)
        for options, message in BAD_STARTS:
            with pytest.raises(InvalidCommandError) as refused:
                helper.start_session(**options)  # type: ignore[arg-type]
            assert refused.value.message == message, options

        # A stub opens no microphone: armed at once, its sessions as before,
        # and end on silence does not apply to them.
        helper.arm(0)
        helper.arm(3000)
        assert helper.armed and helper.disarm_error is None
        helper.arm(level_interval_ms=1000, watch_input=False)
        with helper.start_session(
            end_on_silence_ms=300, silence_threshold_dbfs=-10, level_interval_ms=20, watch_input=True, watch_voice=True
        ) as session:
            with pytest.raises(SessionActiveError):
                helper.arm()
            session.stop()
            assert session.wait(timeout=10).ended_by == "stop"
        assert helper.armed
        helper.disarm()
        helper.disarm()
        assert not helper.armed


def test_async_arm_and_start_members(helper_path: str, stub_env: Dict[str, str]) -> None:
    async def main() -> None:
        async with AsyncHelper.open(helper_path, env=stub_env) as helper:
            for options, message in BAD_ARMS:
                with pytest.raises(InvalidCommandError) as bad:
                    await helper.arm(**options)  # type: ignore[arg-type]
                assert bad.value.message == message
            for options, message in BAD_STARTS:
                with pytest.raises(InvalidCommandError) as refused:
                    await helper.start_session(**options)  # type: ignore[arg-type]
                assert refused.value.message == message, options
            await helper.arm(pre_roll_ms=200)
            assert helper.armed
            async with await helper.start_session(end_on_silence_ms=300) as session:
                session.stop()
                assert (await session.wait(timeout=10)).ended_by == "stop"
            await helper.disarm()
            assert not helper.armed

    asyncio.run(main())


def _answer(core: Core, *events: Dict[str, object]) -> None:
    for event in events:
        core.feed(json.dumps(event).encode())


HELLO = {"helperVersion": "0.4.0", "protocolVersion": 3, "type": "hello"}
STOPPED_UNEXPECTEDLY = {"code": "runtime_error", "message": "The microphone stopped unexpectedly."}
LOST = {**STOPPED_UNEXPECTEDLY, "type": "disarmed"}


def test_armed_follows_every_way_in_and_out() -> None:
    # The protocol core alone, fed the helper's lines in the orders the helper
    # can write them.
    core = Core("helper")
    _, arm = core.arm({"deviceId": "usb-mic", "preRollMs": 800, "levelIntervalMs": 50, "watchInput": True})
    _answer(core, {"type": "armed"}, {"peakDbfs": -20.0, "rmsDbfs": -23, "type": "level"})
    _answer(core, {"state": "muted", "type": "input"})
    assert arm.done and arm.error is None and core.armed
    assert arm.stream is not None and list(arm.stream.items) == [Level(-20.0, -23.0), InputState("muted")]

    # A start on another device is preceded by an unasked `disarmed`; a
    # disarm of our own behind it still gets its own answer.
    core.start("other", None)
    _, disarm = core.command({"type": "disarm"})
    _answer(core, {"type": "disarmed"})
    assert not core.armed and not disarm.done and arm.stream.ended
    _answer(core, {"sessionId": "other", "type": "recording"}, HELLO, {"type": "disarmed"})
    assert disarm.done and disarm.error is None and core.disarm_error is None

    # Lost while idle: no command is answered by it, and the armed
    # microphone's events end with it.
    core.request(core.sessions["other"], "stop")
    _answer(core, {"sessionId": "other", "type": "stopped"}, HELLO)
    _, arm = core.arm({})
    _answer(core, {"type": "armed"})
    _, hello = core.command({"type": "hello"})
    _answer(core, LOST)
    assert not core.armed and not hello.done
    assert core.disarm_error is not None and core.disarm_error.message == LOST["message"]
    assert arm.stream is not None and list(arm.stream.items) == [Disarmed("runtime_error", LOST["message"])]
    _answer(core, HELLO)
    assert hello.done and hello.error is None

    # Lost just before the helper read a new arm, which still succeeds.
    core.arm({})
    _answer(core, {"type": "armed"})
    _, rearm = core.arm({"preRollMs": 100})
    _answer(core, LOST)
    assert not core.armed and not rearm.done
    _answer(core, {"type": "armed"})
    assert core.armed and rearm.error is None and core.disarm_error is None

    # A re-arm that fails answers that arm, whatever its text, and leaves
    # nothing armed; the next commands get their own answers.
    _, failed = core.arm({"deviceId": "pipe"})
    _, hello = core.command({"type": "hello"})
    _answer(core, {**STOPPED_UNEXPECTEDLY, "type": "error"}, HELLO)
    assert isinstance(failed.error, CaptureError) and failed.error.session_id is None
    assert not core.armed and hello.done and hello.error is None

    # A session failing on the armed microphone takes it down too.
    core.arm({})
    _answer(core, {"type": "armed"})
    core.start("doomed", None)
    _answer(
        core,
        {"sessionId": "doomed", "type": "recording"},
        {**STOPPED_UNEXPECTEDLY, "sessionId": "doomed", "type": "error"},
        HELLO,
    )
    assert not core.armed and core.disarm_error is not None and core.disarm_error.session_id == "doomed"

    # An arm given up on is released by a disarm behind it, and never counts as armed.
    _, abandoned = core.arm({})
    assert core.abandon(abandoned).endswith(b'{"type":"disarm"}\n')
    _answer(core, {"type": "armed"}, {"type": "disarmed"})
    assert not core.armed and not core.pending


def test_a_session_ended_on_silence_says_so() -> None:
    core = Core("helper")
    data, session = core.start("quiet", None, start_members(1500, -45.5))
    assert json.loads(data.splitlines()[0]) == {
        "type": "start",
        "sessionId": "quiet",
        "endOnSilenceMs": 1500,
        "silenceThresholdDbfs": -45.5,
    }
    core.request(session, "stop")  # on its way when the helper ended it
    _answer(
        core,
        {"sessionId": "quiet", "type": "recording"},
        {"reason": "silence", "sessionId": "quiet", "type": "stopped"},
    )
    assert session.summary().ended_by == "silence"


TYPED_SESSION = [
    {"type": "pcm", "amplitude": 100, "samples": 1600},
    {"peakDbfs": -50.3, "rmsDbfs": -50.3, "type": "level"},
    {"sample": 1200, "speaking": True, "type": "voice"},
    {"type": "pcm", "amplitude": 100, "samples": 800},
    {"state": "silent", "type": "input"},
]
TYPED_EVENTS = [
    Audio(b"\x9c\xff\x64\x00" * 800, 0),
    Level(-50.3, -50.3),
    Voice(True, 1200),
    Audio(b"\x9c\xff\x64\x00" * 400, 1600),
    InputState("silent"),
]


def test_typed_events_and_plain_iteration(tmp_path: Path) -> None:
    helper_path = scripted_helper(tmp_path, {"session": TYPED_SESSION})
    with Helper(helper_path) as helper:
        # Code that iterates the audio gets the audio alone, as before.
        with helper.start_session(level_interval_ms=100, watch_input=True, watch_voice=True) as session:
            chunks = [session.read(timeout=10), session.read(timeout=10)]
            session.stop()
            assert chunks == [event.data for event in TYPED_EVENTS if isinstance(event, Audio)]
            assert list(session) == []
        with helper.start_session(level_interval_ms=100, watch_input=True, watch_voice=True) as session:
            events = [session.read_event(timeout=10) for _ in TYPED_EVENTS]
            session.stop()
            assert events == TYPED_EVENTS
            assert list(session.events()) == [] and session.summary().events == {
                "recording": 1, "pcm": 2, "stopped": 1, "error": 0, "level": 1, "voice": 1, "input": 1,
            }


def test_async_typed_events_and_device_watch(tmp_path: Path) -> None:
    mic = {"id": "mic", "isDefault": True, "name": "Mic"}
    helper_path = scripted_helper(tmp_path, {"devices": [mic], "changes": [[]], "session": TYPED_SESSION})

    async def main() -> None:
        async with AsyncHelper.open(helper_path) as helper:
            async with await helper.start_session(watch_voice=True) as session:
                events = [await session.read_event(timeout=10) for _ in TYPED_EVENTS]
                session.stop()
                assert events == TYPED_EVENTS and [event async for event in session.events()] == []
            async with helper.watch_devices() as watch:
                lists = [devices async for devices in _first(watch, 2)]
            assert [[device.id for device in devices] for devices in lists] == [["mic"], []]
            assert await watch.read(timeout=0) is None  # closed with the block

    asyncio.run(main())


async def _first(source: Any, count: int) -> Any:
    async for item in source:
        yield item
        count -= 1
        if not count:
            return


def test_armed_microphone_is_disarmed_when_its_block_is_left(helper_path: str, stub_env: Dict[str, str]) -> None:
    with Helper(helper_path, env=stub_env) as helper:
        with helper.arm() as armed:
            assert armed.armed and helper.armed
        assert not armed.armed and not helper.armed and armed.read(timeout=0) is None
        # A newer arm ends the older one's events; leaving the older block
        # then leaves the newer arm alone.
        with helper.arm() as older:
            newer = helper.arm()
            assert not older.armed and newer.armed
        assert helper.armed


def test_device_changes_never_answer_a_command_they_cannot() -> None:
    core = Core("helper")
    _, watch = core.watch_devices()
    _answer(core, {"devices": [], "type": "devices"})
    assert watch.stream is not None and list(watch.stream.items) == [[]]
    # Behind a start's fence, a change is only a change: the start's refusal
    # still finds the start.
    _, session = core.start("s1", None, start_members(level_interval_ms=5))
    usb = {"id": "usb", "isDefault": True, "name": "USB"}
    _answer(core, {"devices": [usb], "type": "devices"})
    assert not session.ended and list(watch.stream.items)[-1] == [Device("usb", "USB", True)]
    _answer(core, {"code": "invalid_command", "message": "no", "type": "error"}, HELLO)
    assert isinstance(session.error, InvalidCommandError) and not core.pending
    # Unwatched, the helper is told once the last watch closes.
    assert core.unwatch(watch.stream).startswith(b'{"type":"unwatchDevices"}\n')
    assert watch.stream.ended and core.unwatch(watch.stream) == b""
