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
    AsyncHelper,
    Audio,
    Device,
    Disarmed,
    Helper,
    HelperError,
    InputState,
    Level,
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


class Progress:
    """Counts what the client has done, so that the runner goes on only once
    an operation has written its command (or waits, or is done) and once the
    client has read every line written to it."""

    def __init__(self) -> None:
        self._cond = threading.Condition()
        self.steps = 0
        self.lines = 0

    def step(self) -> None:
        with self._cond:
            self.steps += 1
            self._cond.notify_all()

    def line(self) -> None:
        with self._cond:
            self.lines += 1
            self._cond.notify_all()

    def wait(self, ready: Callable[[], bool], what: str) -> None:
        with self._cond:
            assert self._cond.wait_for(ready, WAIT), what


class Api:
    """One client API as the runner drives it. Operations run in the
    background (their Futures settle as the transcripts say: a session's
    start, stop and cancel when it ends); everything else returns at once."""

    def __init__(self) -> None:
        self.progress = Progress()
        # Each session as its start returns it, or the start's failure.
        self.started: Dict[str, concurrent.futures.Future[Any]] = {}
        self.armed: Optional[Any] = None
        self.watches: List[Any] = []

    def open(self, command: List[str]) -> concurrent.futures.Future[Any]:
        raise NotImplementedError

    def operation(self, op: str, args: Dict[str, Any]) -> concurrent.futures.Future[Any]:
        raise NotImplementedError

    def read(self, source: Any, timeout: float) -> Any:
        raise NotImplementedError

    def ended(self, session: Any) -> None:
        raise NotImplementedError

    def close(self) -> None:
        raise NotImplementedError

    def instrument(self, helper: Any) -> None:
        """Counts the client's writes, waits and lines read (through its instance)."""
        progress = self.progress
        write, wait, feed = helper._write, helper._wait, helper._core.feed

        def counted_write(data: bytes) -> None:
            write(data)
            progress.step()

        def counted_feed(line: bytes) -> None:
            feed(line)
            progress.line()

        if asyncio.iscoroutinefunction(wait):

            async def counted_wait(*args: Any) -> None:
                progress.step()
                await wait(*args)

            helper._wait = counted_wait
        else:

            def counted_wait_sync(*args: Any) -> None:
                progress.step()
                wait(*args)

            helper._wait = counted_wait_sync
        helper._write = counted_write
        helper._core.feed = counted_feed

    @staticmethod
    def with_nulls(core: Any, args: Dict[str, Any]) -> None:
        """Python's API leaves a member out for None; a transcript's explicit
        null goes into the command as it is."""
        nulls = {name: None for name, value in args.items() if value is None}
        for method in ("arm", "start"):
            original = getattr(core, method)
            if method == "arm":
                setattr(core, method, lambda members, original=original: original({**members, **nulls}))
            else:
                setattr(
                    core,
                    method,
                    lambda sid, device, extra, original=original: original(sid, device, {**(extra or {}), **nulls}),
                )

    def session(self, session_id: str) -> Any:
        session = self.started[session_id].result(WAIT)
        assert session is not None
        return session


class BlockingApi(Api):
    def __init__(self) -> None:
        super().__init__()
        self._pool = concurrent.futures.ThreadPoolExecutor(max_workers=32)
        self.helper: Optional[Helper] = None

    def open(self, command: List[str]) -> concurrent.futures.Future[Any]:
        def open_helper() -> None:
            self.helper = Helper(command[0], args=command[1:], timeout=WAIT)
            self.instrument(self.helper)

        return self._pool.submit(open_helper)

    def operation(self, op: str, args: Dict[str, Any]) -> concurrent.futures.Future[Any]:
        helper = self.helper
        assert helper is not None
        if op in ("stop", "cancel"):
            session = self.session(args["sessionId"])
            session.stop() if op == "stop" else session.cancel()
            return self._pool.submit(session.wait)
        started: concurrent.futures.Future[Any] = concurrent.futures.Future()

        def start_session() -> Any:
            try:
                session = helper.start_session(**session_options(args))
            except BaseException as error:
                started.set_exception(error)
                raise
            started.set_result(session)
            return session.wait()

        def arm() -> None:
            self.armed = helper.arm(**arm_options(args))

        def watch_devices() -> Any:
            watch = helper.watch_devices()
            # It yields the list it began with first: that is the answer.
            assert watch.read(WAIT) == watch.devices
            self.watches.append(watch)
            return wire(watch.devices)

        def unwatch_devices() -> None:
            for watch in self.watches:
                watch.close()

        calls: Dict[str, Callable[[], Any]] = {
            "hello": lambda: wire(helper.hello()),
            "listDevices": lambda: wire(helper.list_devices()),
            "arm": arm,
            "disarm": helper.disarm,
            "startSession": start_session,
            "watchDevices": watch_devices,
            "unwatchDevices": unwatch_devices,
        }
        if op == "startSession":
            self.started[args["sessionId"]] = started
        return self._pool.submit(calls[op])

    def read(self, source: Any, timeout: float) -> Any:
        return getattr(source, "read_event", source.read)(timeout)

    def ended(self, session: Any) -> None:
        try:
            session.wait(WAIT)
        except HelperError:
            pass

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
            self.instrument(self.helper)

        return self._run(open_helper())

    def operation(self, op: str, args: Dict[str, Any]) -> concurrent.futures.Future[Any]:
        helper = self.helper
        assert helper is not None
        if op in ("stop", "cancel"):
            session = self.session(args["sessionId"])

            async def request() -> None:
                session.stop() if op == "stop" else session.cancel()

            self._run(request()).result(WAIT)
            return self._run(session.wait())
        started: concurrent.futures.Future[Any] = concurrent.futures.Future()

        async def start_session() -> Any:
            try:
                session = await helper.start_session(**session_options(args))
            except BaseException as error:
                started.set_exception(error)
                raise
            started.set_result(session)
            return await session.wait()

        async def hello() -> Any:
            return wire(await helper.hello())

        async def list_devices() -> Any:
            return wire(await helper.list_devices())

        async def arm() -> None:
            self.armed = await helper.arm(**arm_options(args))

        async def watch_devices() -> Any:
            watch = await helper.watch_devices()
            assert await watch.read(WAIT) == watch.devices
            self.watches.append(watch)
            return wire(watch.devices)

        async def unwatch_devices() -> None:
            for watch in self.watches:
                await watch.close()

        calls: Dict[str, Callable[[], Awaitable[Any]]] = {
            "hello": hello,
            "listDevices": list_devices,
            "arm": arm,
            "disarm": helper.disarm,
            "startSession": start_session,
            "watchDevices": watch_devices,
            "unwatchDevices": unwatch_devices,
        }
        if op == "startSession":
            self.started[args["sessionId"]] = started
        return self._run(calls[op]())

    def read(self, source: Any, timeout: float) -> Any:
        return self._run(getattr(source, "read_event", source.read)(timeout)).result(timeout + WAIT)

    def ended(self, session: Any) -> None:
        async def wait() -> None:
            try:
                await session.wait(WAIT)
            except HelperError:
                pass

        self._run(wait()).result(WAIT + 1)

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
        # Results that the transcripts do not compare: a session's.
        self.uncompared: Set[str] = set()
        self.pending: Set[str] = set()
        self.written = 0

    def run(self) -> None:
        opening = self.api.open(self.helper.command)
        self.helper.accept()
        assert self.helper.read() == {"type": "hello"}
        self.helper.write(OPENING_HELLO)
        opening.result(WAIT)
        self.written = self.api.progress.lines
        for index, step in enumerate(self.transcript["steps"]):
            try:
                self.step(step)
            except AssertionError as failure:
                raise AssertionError(f"step {index} {json.dumps(step)}: {failure}") from failure
        unsettled = [label for label, call in self.calls.items() if not call.done() and label not in self.pending]
        assert not unsettled, f"left unsettled: {unsettled}"
        self.nothing_more_emitted()

    def step(self, step: Dict[str, Any]) -> None:
        progress = self.api.progress
        if "call" in step:
            op, args = step["call"], step.get("args", {})
            helper = getattr(self.api, "helper")
            if any(value is None for value in args.values()):
                self.api.with_nulls(helper._core, args)
            before = progress.steps
            call = self.api.operation(op, args)
            self.calls[step["as"]] = call
            if op in ("startSession", "stop", "cancel"):
                self.uncompared.add(step["as"])
            # The next step may depend on what this one wrote: wait for it.
            progress.wait(lambda: progress.steps > before or call.done(), f"{op} did nothing")
            if any(value is None for value in args.values()):
                for method in ("arm", "start"):
                    delattr(helper._core, method)
        elif "helperReads" in step:
            assert self.helper.read() == step["helperReads"]
        elif "helperWrites" in step:
            self.helper.write(step["helperWrites"])
            self.written += 1
            progress.wait(lambda: progress.lines >= self.written, "the client did not read the line")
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
        self.pending.discard(label)
        got = outcome(self.calls[label])
        if "ok" in got and label in self.uncompared:
            got["ok"] = None
        assert got == expected

    def ended(self, step: Dict[str, Any]) -> None:
        got = outcome(self.api.started[step["ended"]])
        if "ok" in got:
            session = got["ok"]
            self.api.ended(session)
            assert session.ended, "the session did not end"
            got = {"by": session.ended_by}
            if session.error is not None:
                got["error"] = {"code": session.error.code}
        else:
            got = {"by": "error", **got}  # the start failed: that is the session's end
        assert got == {key: value for key, value in step.items() if key != "ended"}

    def sources(self, kind: str, session_id: Optional[str]) -> List[Any]:
        if kind == "devices":
            return [watch for watch in self.api.watches if not watch._stream.ended]
        if session_id is not None:
            return [self.api.session(session_id)]
        return [self.api.armed] if self.api.armed is not None else []

    def emits(self, kind: str, data: Dict[str, Any]) -> None:
        data = dict(data)
        session_id = data.pop("sessionId", None)
        expected = data["devices"] if kind == "devices" else {"type": kind, **data}
        sources = self.sources(kind, session_id)
        assert sources, f"nothing surfaces a {kind} event"
        for source in sources:
            event = self.api.read(source, WAIT)
            while isinstance(event, Audio):
                event = self.api.read(source, WAIT)
            assert wire(event) == expected

    def nothing_more_emitted(self) -> None:
        sources = [*self.api.watches, *([self.api.armed] if self.api.armed is not None else [])]
        for future in self.api.started.values():
            if future.done() and future.exception() is None:
                sources.append(future.result())
        for source in sources:
            while True:
                try:
                    event = self.api.read(source, 0)
                except HelperError:
                    break
                if event is None:
                    break
                assert isinstance(event, Audio), f"emitted but not in the transcript: {event}"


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
