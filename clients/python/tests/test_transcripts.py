"""The shared protocol transcripts (clients/transcripts/*.json, replayed by
the Node client's tests too), each through the blocking and the asyncio API
against a stand-in helper that reads and writes exactly the transcript's
lines."""

from __future__ import annotations

import asyncio
import concurrent.futures
import json
import socket
import sys
import tempfile
import threading
import time
from pathlib import Path
from typing import Any, Awaitable, Callable, Dict, List, Optional, Set, TypeVar

import pytest
from conftest import SOURCE_DIR

from plovern_speech import (
    AsyncDeviceWatch,
    AsyncHelper,
    AsyncSession,
    ArmedMicrophone,
    Audio,
    Device,
    DeviceWatch,
    Disarmed,
    Helper,
    HelperError,
    InputState,
    Level,
    Session,
    Versions,
    Voice,
)

TRANSCRIPTS = SOURCE_DIR / "clients" / "transcripts"
RELAY = Path(__file__).parent / "fixtures" / "relay_helper.py"
OPENING_HELLO = {"helperVersion": "0.4.0", "protocolVersion": 3, "type": "hello"}
# Generous: a step waits for what must come, and fails only when it never does.
WAIT = 10.0
# How long an operation that must stay unsettled is given to settle all the same.
SETTLE = 0.2

_T = TypeVar("_T")


def wire(item: Any) -> Any:
    """What the client reported, in the transcripts' terms."""
    if isinstance(item, list):
        return [wire(device) for device in item]
    if isinstance(item, Versions):
        return {"protocolVersion": item.protocol_version, "helperVersion": item.helper_version}
    if isinstance(item, Device):
        return {"id": item.id, "name": item.name, "isDefault": item.is_default}
    if isinstance(item, Level):
        return {"type": "level", "peakDbfs": item.peak_dbfs, "rmsDbfs": item.rms_dbfs}
    if isinstance(item, InputState):
        return {"type": "input", "state": item.state}
    if isinstance(item, Voice):
        return {"type": "voice", "speaking": item.speaking, "sample": item.sample}
    if isinstance(item, Disarmed):
        return {"type": "disarmed", "code": item.code, "message": item.message}
    return item


def session_options(args: Dict[str, Any]) -> Dict[str, Any]:
    names = {
        "sessionId": "session_id",
        "deviceId": "device_id",
        "endOnSilenceMs": "end_on_silence_ms",
        "silenceThresholdDbfs": "silence_threshold_dbfs",
        "levelIntervalMs": "level_interval_ms",
        "watchInput": "watch_input",
        "watchVoice": "watch_voice",
    }
    return {names[name]: value for name, value in args.items()}


def arm_options(args: Dict[str, Any]) -> Dict[str, Any]:
    names = {
        "preRollMs": "pre_roll_ms",
        "deviceId": "device_id",
        "levelIntervalMs": "level_interval_ms",
        "watchInput": "watch_input",
    }
    return {names[name]: value for name, value in args.items()}


class FakeHelper:
    """The test's end of the relay."""

    def __init__(self, directory: Path) -> None:
        self.path = str(directory / "helper.sock")
        self._server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self._server.bind(self.path)
        self._server.listen(1)
        self._server.settimeout(WAIT)
        self._connection: Optional[socket.socket] = None
        self._buffer = b""

    @property
    def command(self) -> List[str]:
        return [sys.executable, str(RELAY), self.path]

    def accept(self) -> None:
        self._connection, _ = self._server.accept()
        self._connection.settimeout(WAIT)

    def read(self) -> Dict[str, Any]:
        assert self._connection is not None
        while b"\n" not in self._buffer:
            data = self._connection.recv(65536)
            assert data, "the client closed the helper's input"
            self._buffer += data
        line, self._buffer = self._buffer.split(b"\n", 1)
        command = json.loads(line)
        assert isinstance(command, dict)
        return command

    def write(self, event: Dict[str, Any]) -> None:
        self._send(json.dumps(event) + "\n")

    def exit(self, code: int) -> None:
        self._send(f"!exit {code}\n")

    def _send(self, line: str) -> None:
        assert self._connection is not None
        self._connection.sendall(line.encode())

    def close(self) -> None:
        if self._connection is not None:
            self._connection.close()
        self._server.close()


class Api:
    """One client API as the runner drives it: every operation and read
    returns a concurrent Future."""

    def __init__(self) -> None:
        self.sessions: Dict[str, concurrent.futures.Future[Any]] = {}
        self.armed: Optional[Any] = None
        self.watch: Optional[Any] = None

    def open(self, command: List[str]) -> concurrent.futures.Future[Any]:
        raise NotImplementedError

    def operation(self, op: str, args: Dict[str, Any]) -> concurrent.futures.Future[Any]:
        raise NotImplementedError

    def next_event(self, source: Any) -> Any:
        raise NotImplementedError

    def ended(self, session: Any) -> Any:
        raise NotImplementedError

    def close(self) -> None:
        raise NotImplementedError


class BlockingApi(Api):
    def __init__(self) -> None:
        super().__init__()
        self._pool = concurrent.futures.ThreadPoolExecutor(max_workers=32)
        self.helper: Optional[Helper] = None

    def open(self, command: List[str]) -> concurrent.futures.Future[Any]:
        def open_helper() -> None:
            self.helper = Helper(command[0], args=command[1:], timeout=WAIT)

        return self._pool.submit(open_helper)

    def operation(self, op: str, args: Dict[str, Any]) -> concurrent.futures.Future[Any]:
        helper = self.helper
        assert helper is not None
        calls: Dict[str, Callable[[], Any]] = {
            "hello": lambda: wire(helper.hello()),
            "listDevices": lambda: wire(helper.list_devices()),
            "arm": lambda: self._armed(helper.arm(**arm_options(args))),
            "disarm": helper.disarm,
            "startSession": lambda: helper.start_session(**session_options(args)),
            "stop": lambda: self._session(args["sessionId"]).stop(),
            "cancel": lambda: self._session(args["sessionId"]).cancel(),
            "watchDevices": lambda: self._watching(helper.watch_devices()),
            "unwatchDevices": lambda: self._unwatch(),
        }
        future = self._pool.submit(calls[op])
        if op == "startSession":
            self.sessions[args["sessionId"]] = future
        return future

    def _session(self, session_id: str) -> Session:
        session = self.sessions[session_id].result(WAIT)
        assert isinstance(session, Session)
        return session

    def _armed(self, armed: ArmedMicrophone) -> None:
        self.armed = armed

    def _watching(self, watch: DeviceWatch) -> Any:
        self.watch = watch
        # The watch yields the list it began with first: that is the answer.
        assert watch.read(WAIT) == watch.devices
        return wire(watch.devices)

    def _unwatch(self) -> None:
        assert self.watch is not None
        self.watch.close()

    def next_event(self, source: Any) -> Any:
        return getattr(source, "read_event", source.read)(WAIT)

    def ended(self, session: Any) -> Any:
        try:
            session.wait(WAIT)
        except HelperError:
            pass
        return session

    def close(self) -> None:
        if self.helper is not None:
            self.helper.kill()
        self._pool.shutdown(wait=True)


class AsyncioApi(Api):
    def __init__(self) -> None:
        super().__init__()
        self._loop = asyncio.new_event_loop()
        self._thread = threading.Thread(target=self._loop.run_forever, daemon=True)
        self._thread.start()
        self.helper: Optional[AsyncHelper] = None

    def _run(self, coroutine: Awaitable[_T]) -> concurrent.futures.Future[_T]:
        async def run() -> _T:
            return await coroutine

        return asyncio.run_coroutine_threadsafe(run(), self._loop)

    def open(self, command: List[str]) -> concurrent.futures.Future[Any]:
        async def open_helper() -> None:
            self.helper = await AsyncHelper.open(command[0], args=command[1:], timeout=WAIT)

        return self._run(open_helper())

    def operation(self, op: str, args: Dict[str, Any]) -> concurrent.futures.Future[Any]:
        helper = self.helper
        assert helper is not None

        async def hello() -> Any:
            return wire(await helper.hello())

        async def list_devices() -> Any:
            return wire(await helper.list_devices())

        async def arm() -> None:
            self.armed = await helper.arm(**arm_options(args))

        async def request() -> None:
            session = await asyncio.wrap_future(self.sessions[args["sessionId"]])
            assert isinstance(session, AsyncSession)
            session.stop() if op == "stop" else session.cancel()

        async def watch_devices() -> Any:
            self.watch = watch = await helper.watch_devices()
            assert await watch.read(WAIT) == watch.devices
            return wire(watch.devices)

        async def unwatch_devices() -> None:
            assert isinstance(self.watch, AsyncDeviceWatch)
            await self.watch.close()

        calls: Dict[str, Callable[[], Awaitable[Any]]] = {
            "hello": hello,
            "listDevices": list_devices,
            "arm": arm,
            "disarm": helper.disarm,
            "startSession": lambda: helper.start_session(**session_options(args)),
            "stop": request,
            "cancel": request,
            "watchDevices": watch_devices,
            "unwatchDevices": unwatch_devices,
        }
        future = self._run(calls[op]())
        if op == "startSession":
            self.sessions[args["sessionId"]] = future
        return future

    def next_event(self, source: Any) -> Any:
        return self._run(getattr(source, "read_event", source.read)(WAIT)).result(WAIT + 1)

    def ended(self, session: Any) -> Any:
        async def wait() -> None:
            try:
                await session.wait(WAIT)
            except HelperError:
                pass

        self._run(wait()).result(WAIT + 1)
        return session

    def close(self) -> None:
        if self.helper is not None:
            helper = self.helper

            async def kill() -> None:
                helper.kill()
                await helper.close()

            self._run(kill()).result(WAIT)
        self._loop.call_soon_threadsafe(self._loop.stop)
        self._thread.join(WAIT)
        self._loop.close()


def outcome(future: concurrent.futures.Future[Any]) -> Dict[str, Any]:
    try:
        value = future.result(WAIT)
    except HelperError as error:
        return {"error": {"code": error.code}}
    return {"ok": value}


class Replay:
    def __init__(self, api: Api, helper: FakeHelper, transcript: Dict[str, Any]) -> None:
        self.api = api
        self.helper = helper
        self.transcript = transcript
        self.calls: Dict[str, concurrent.futures.Future[Any]] = {}
        self.pending: Set[str] = set()

    def run(self) -> None:
        opening = self.api.open(self.helper.command)
        self.helper.accept()
        assert self.helper.read() == {"type": "hello"}
        self.helper.write(OPENING_HELLO)
        opening.result(WAIT)
        for index, step in enumerate(self.transcript["steps"]):
            try:
                self.step(step)
            except AssertionError as failure:
                raise AssertionError(f"step {index} {json.dumps(step)}: {failure}") from failure
        unsettled = [label for label, call in self.calls.items() if not call.done() and label not in self.pending]
        assert not unsettled, f"left unsettled: {unsettled}"

    def step(self, step: Dict[str, Any]) -> None:
        if "call" in step:
            self.calls[step["as"]] = self.api.operation(step["call"], step.get("args", {}))
        elif "helperReads" in step:
            assert self.helper.read() == step["helperReads"]
        elif "helperWrites" in step:
            self.helper.write(step["helperWrites"])
        elif "helperExits" in step:
            self.helper.exit(step["helperExits"])
        elif "settles" in step:
            self.settles(step["settles"], step["with"])
        elif "pending" in step:
            time.sleep(SETTLE)
            assert not self.calls[step["pending"]].done(), "settled"
            self.pending.add(step["pending"])
        elif "ended" in step:
            self.ended(step)
        elif "emits" in step:
            self.emits(step["emits"], step["data"])
        else:
            raise AssertionError("unknown step")

    def settles(self, label: str, expected: Dict[str, Any]) -> None:
        call = self.calls[label]
        self.pending.discard(label)
        got = outcome(call)
        if "ok" in got and isinstance(got["ok"], (Session, AsyncSession)):
            got["ok"] = None  # a session's result is told by its end
        assert got == expected

    def ended(self, step: Dict[str, Any]) -> None:
        start = self.api.sessions[step["ended"]]
        got = outcome(start)
        if "ok" in got:
            session = self.api.ended(got["ok"])
            assert session.ended, "the session did not end"
            got = {"by": session.ended_by}
            if session.error is not None:
                got["error"] = {"code": session.error.code}
        else:
            got = {"by": "error", **got}  # the start failed: that is the session's end
        assert got == {key: value for key, value in step.items() if key != "ended"}

    def emits(self, kind: str, data: Dict[str, Any]) -> None:
        data = dict(data)
        session_id = data.pop("sessionId", None)
        source: Any
        if kind == "devices":
            source, expected = self.api.watch, data["devices"]
        elif session_id is not None:
            source, expected = outcome(self.api.sessions[session_id])["ok"], {"type": kind, **data}
        else:
            source, expected = self.api.armed, {"type": kind, **data}
        assert source is not None, f"nothing surfaces a {kind} event"
        while True:
            event = self.api.next_event(source)
            if not isinstance(event, Audio):
                break
        assert wire(event) == expected


def transcripts() -> List[Path]:
    return sorted(TRANSCRIPTS.glob("*.json"))


@pytest.mark.skipif(not transcripts(), reason=f"no transcripts in {TRANSCRIPTS}")
@pytest.mark.parametrize("api", [BlockingApi, AsyncioApi], ids=["blocking", "asyncio"])
@pytest.mark.parametrize("path", transcripts(), ids=lambda path: path.stem)
def test_transcript(path: Path, api: Callable[[], Api]) -> None:
    transcript = json.loads(path.read_text())
    # A short folder: the socket's path must fit a sockaddr_un.
    with tempfile.TemporaryDirectory(prefix="plovern-t-") as directory:
        helper = FakeHelper(Path(directory))
        client = api()
        try:
            Replay(client, helper, transcript).run()
        finally:
            client.close()
            helper.close()
