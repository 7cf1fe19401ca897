"""The asyncio client: a reader task keeps the helper's output drained."""

from __future__ import annotations

import asyncio
from types import TracebackType
from typing import (
    Any,
    AsyncIterator,
    Awaitable,
    Callable,
    Dict,
    Generator,
    List,
    Mapping,
    Optional,
    Sequence,
    Tuple,
    Type,
    TypeVar,
)

from ._protocol import (
    ArmedEvent,
    Core,
    Device,
    HelperError,
    HelperStartError,
    HelperTimeoutError,
    Pending,
    SessionBase,
    SessionEvent,
    SessionState,
    Stream,
    Summary,
    Versions,
    arm_members,
    devices_from_reply,
    find_helper,
    spawn_options,
    start_members,
)

# A `devices` answer has no length limit; asyncio's default (64 KiB) is small.
_LINE_LIMIT = 64 * 1024 * 1024

_T = TypeVar("_T")


async def _iterate(read: Callable[[], Awaitable[Optional[_T]]]) -> AsyncIterator[_T]:
    while True:
        item = await read()
        if item is None:
            return
        yield item


class AsyncSession(SessionBase):
    """One dictation session of an AsyncHelper; create it with
    ``await helper.start_session()``.

    ``async for chunk in session`` yields the audio as ``bytes`` of 16 kHz
    mono signed 16-bit little-endian samples until the session ends; a
    failed session raises its error after its last chunk; ``async for event
    in session.events()`` yields the typed events too (see Session). As an
    async context manager it cancels the session if it still runs when the
    block is left (also when the task is cancelled).
    """

    def __init__(self, helper: "AsyncHelper", state: SessionState) -> None:
        super().__init__(state, helper._request)
        self._helper = helper

    async def read(self, timeout: Optional[float] = None) -> Optional[bytes]:
        """The next chunk; None once the session has stopped and every chunk
        was read. Typed events before it are dropped (see events())."""
        loop = asyncio.get_running_loop()
        deadline = None if timeout is None else loop.time() + timeout
        state = self._state
        while True:
            remaining = None if deadline is None else max(0.0, deadline - loop.time())
            await self._helper._wait(lambda: bool(state.items) or state.ended, remaining, "no audio")
            chunk = state.take()
            if chunk is not None:
                return chunk
            if state.ended and not state.items:
                if state.error is not None:
                    raise state.error
                return None

    async def read_event(self, timeout: Optional[float] = None) -> Optional[SessionEvent]:
        """See Session.read_event()."""
        state = self._state
        await self._helper._wait(lambda: bool(state.items) or state.ended, timeout, "no event")
        item = state.take_event()
        if item is None and state.error is not None:
            raise state.error
        return item

    def __aiter__(self) -> AsyncIterator[bytes]:
        return _iterate(self.read)

    def events(self) -> AsyncIterator[SessionEvent]:
        """``async for event in session.events()``: see Session.events()."""
        return _iterate(self.read_event)

    async def wait(self, timeout: Optional[float] = None) -> Summary:
        """Waits for the session's end: its Summary once stopped, its error if it failed."""
        state = self._state
        await self._helper._wait(lambda: state.ended, timeout, "the session did not end")
        if state.error is not None:
            raise state.error
        return state.summary()

    async def read_all(self, timeout: Optional[float] = None) -> bytes:
        """Waits for the session's end and returns the audio not yet read, as one bytes."""
        await self.wait(timeout)
        return self._state.take_all()

    async def __aenter__(self) -> "AsyncSession":
        return self

    async def __aexit__(
        self, kind: Optional[Type[BaseException]], value: Optional[BaseException], tb: Optional[TracebackType]
    ) -> None:
        if self._state.ended:
            return
        self.cancel()
        try:
            await self.wait(timeout=self._helper.close_timeout)
        except HelperTimeoutError:
            self._helper.kill()
        except HelperError:
            pass  # a failure is for wait() and the iteration to report
        except BaseException:
            self._helper.kill()
            raise


class AsyncArmedMicrophone:
    """See ArmedMicrophone: ``async for event in armed``, ``async with``."""

    def __init__(self, helper: "AsyncHelper", stream: "Stream[ArmedEvent]") -> None:
        self._helper = helper
        self._stream = stream

    @property
    def armed(self) -> bool:
        return not self._stream.ended

    async def read(self, timeout: Optional[float] = None) -> Optional[ArmedEvent]:
        event = await self._helper._read_stream(self._stream, timeout, "no event of the armed microphone")
        return event

    def __aiter__(self) -> AsyncIterator[ArmedEvent]:
        return _iterate(self.read)

    async def disarm(self, timeout: Optional[float] = None) -> None:
        if not self._stream.ended:
            await self._helper.disarm(timeout)

    async def __aenter__(self) -> "AsyncArmedMicrophone":
        return self

    async def __aexit__(
        self, kind: Optional[Type[BaseException]], value: Optional[BaseException], tb: Optional[TracebackType]
    ) -> None:
        try:
            await self.disarm()
        except HelperError:
            pass


class AsyncDeviceWatch:
    """See DeviceWatch: ``async with helper.watch_devices() as watch: async for devices in watch``."""

    def __init__(self, helper: "AsyncHelper") -> None:
        self._helper = helper
        self._stream: Optional[Stream[List[Device]]] = None
        self.devices: List[Device] = []

    async def _start(self, timeout: Optional[float]) -> "AsyncDeviceWatch":
        pending = await self._helper._submit(self._helper._core.watch_devices, timeout)
        self._stream = pending.stream
        self.devices = devices_from_reply(pending.result)
        return self

    async def read(self, timeout: Optional[float] = None) -> Optional[List[Device]]:
        assert self._stream is not None, "await the watch first"
        devices = await self._helper._read_stream(self._stream, timeout, "no device list")
        if devices is not None:
            self.devices = devices
        return devices

    def __aiter__(self) -> AsyncIterator[List[Device]]:
        return _iterate(self.read)

    async def close(self) -> None:
        """See DeviceWatch.close()."""
        if self._stream is not None:
            await self._helper._unwatch(self._stream)


class _Watching(Awaitable[AsyncDeviceWatch]):
    """What AsyncHelper.watch_devices() returns: awaitable, and an async context manager."""

    def __init__(self, watch: AsyncDeviceWatch, timeout: Optional[float]) -> None:
        self._watch = watch
        self._timeout = timeout

    def __await__(self) -> Generator[Any, None, AsyncDeviceWatch]:
        return self._watch._start(self._timeout).__await__()

    async def __aenter__(self) -> AsyncDeviceWatch:
        return await self._watch._start(self._timeout)

    async def __aexit__(
        self, kind: Optional[Type[BaseException]], value: Optional[BaseException], tb: Optional[TracebackType]
    ) -> None:
        await self._watch.close()


class AsyncHelper:
    """A running helper process, for asyncio.

    ``async with AsyncHelper.open() as helper:`` or
    ``helper = await AsyncHelper.open()`` starts it and checks that it speaks
    protocol 3; the options are those of the blocking Helper.
    """

    def __init__(
        self,
        helper_path: Optional[str] = None,
        *,
        env: Optional[Mapping[str, str]] = None,
        args: Sequence[str] = ("--stdio",),
        timeout: float = 10.0,
        close_timeout: float = 5.0,
    ) -> None:
        self.path = find_helper(helper_path, env)
        self.timeout = timeout
        self.close_timeout = close_timeout
        self.versions: Optional[Versions] = None
        self._env = None if env is None else dict(env)
        self._args = list(args)
        self._core = Core(self.path)
        self._proc: Optional[asyncio.subprocess.Process] = None
        self._cond: Optional[asyncio.Condition] = None
        self._tasks: List["asyncio.Task[None]"] = []

    @classmethod
    def open(cls, helper_path: Optional[str] = None, **options: Any) -> "_Opening":
        """Starts the helper: await it, or use it in ``async with``."""
        return _Opening(cls(helper_path, **options))

    async def _start(self) -> "AsyncHelper":
        # Made here, inside the running loop (Python 3.9 binds it at creation).
        self._cond = asyncio.Condition()
        try:
            self._proc = await asyncio.create_subprocess_exec(
                self.path,
                *self._args,
                stdin=asyncio.subprocess.PIPE,
                stdout=asyncio.subprocess.PIPE,
                stderr=asyncio.subprocess.PIPE,
                env=self._env,
                limit=_LINE_LIMIT,
                **spawn_options(),
            )
        except OSError as error:
            raise HelperStartError("spawn_failed", f"{self.path} could not be started: {error}.") from error
        self._tasks = [
            asyncio.ensure_future(self._read_stdout()),
            asyncio.ensure_future(self._read_stderr()),
        ]
        try:
            self.versions = await self.hello()
        except BaseException:
            self.kill()
            raise
        return self

    @property
    def pid(self) -> int:
        assert self._proc is not None
        return self._proc.pid

    @property
    def returncode(self) -> Optional[int]:
        return None if self._proc is None else self._proc.returncode

    async def hello(self, timeout: Optional[float] = None) -> Versions:
        return self._core.check_hello(await self._call({"type": "hello"}, timeout))

    async def list_devices(self, timeout: Optional[float] = None) -> List[Device]:
        """The microphones, in the sound system's order."""
        return devices_from_reply(await self._call({"type": "listDevices"}, timeout))

    @property
    def armed(self) -> bool:
        """See Helper.armed."""
        return self._core.armed

    @property
    def disarm_error(self) -> Optional[HelperError]:
        """See Helper.disarm_error."""
        return self._core.disarm_error

    async def arm(
        self,
        pre_roll_ms: Optional[int] = None,
        device_id: Optional[str] = None,
        timeout: Optional[float] = None,
        *,
        level_interval_ms: Optional[int] = None,
        watch_input: Optional[bool] = None,
    ) -> AsyncArmedMicrophone:
        """See Helper.arm(); cancelled or timed out, the microphone is released again."""
        members = arm_members(pre_roll_ms, device_id, level_interval_ms, watch_input)
        pending = await self._submit(lambda: self._core.arm(members), timeout)
        assert pending.stream is not None
        return AsyncArmedMicrophone(self, pending.stream)

    async def disarm(self, timeout: Optional[float] = None) -> None:
        """See Helper.disarm()."""
        await self._call({"type": "disarm"}, timeout)

    def watch_devices(self, timeout: Optional[float] = None) -> _Watching:
        """See Helper.watch_devices(): ``async with helper.watch_devices() as
        watch`` (closed when the block is left) or ``await``."""
        return _Watching(AsyncDeviceWatch(self), timeout)

    async def start_session(
        self,
        device_id: Optional[str] = None,
        *,
        session_id: Optional[str] = None,
        end_on_silence_ms: Optional[int] = None,
        silence_threshold_dbfs: Optional[float] = None,
        level_interval_ms: Optional[int] = None,
        watch_input: Optional[bool] = None,
        watch_voice: Optional[bool] = None,
        timeout: Optional[float] = None,
    ) -> AsyncSession:
        """Starts a session and returns it once the microphone records; see Helper.start_session()."""
        loop = asyncio.get_running_loop()
        deadline = loop.time() + (self.timeout if timeout is None else timeout)
        others = self._core.active_sessions()
        if others and all(other.requested is not None for other in others):
            await self._wait(
                lambda: all(other.ended for other in others),
                max(0.0, deadline - loop.time()),
                "the previous session did not end",
            )
        members = start_members(end_on_silence_ms, silence_threshold_dbfs, level_interval_ms, watch_input, watch_voice)
        data, state = self._core.start(session_id, device_id, members)
        self._write(data)
        session = AsyncSession(self, state)
        try:
            await self._wait(
                lambda: state.recorded or state.ended,
                max(0.0, deadline - loop.time()),
                "the session did not start recording",
            )
        except BaseException:
            session.cancel()
            raise
        if state.error is not None:
            raise state.error
        return session

    async def record(self, seconds: float, device_id: Optional[str] = None) -> bytes:
        """Records ``seconds`` of audio (from the moment the microphone records) and returns it."""
        async with await self.start_session(device_id) as session:
            try:
                await session.wait(timeout=seconds)
            except HelperTimeoutError:
                pass
            session.stop()
            return await session.read_all(timeout=max(self.timeout, seconds))

    async def close(self, timeout: Optional[float] = None) -> Optional[int]:
        """Ends the helper as Helper.close() does. Returns its exit status."""
        timeout = self.close_timeout if timeout is None else timeout
        if self._proc is None:
            return None
        self._core.begin_close()
        try:
            if self._proc.stdin is not None and not self._proc.stdin.is_closing():
                self._proc.stdin.close()
            reader = self._tasks[0]
            try:
                await asyncio.wait_for(asyncio.shield(reader), timeout)
            except asyncio.TimeoutError:
                self._proc.kill()
                await reader
            await self._proc.wait()
            await asyncio.gather(*self._tasks, return_exceptions=True)
        except BaseException:
            self.kill()
            raise
        return self._proc.returncode

    def kill(self) -> None:
        """Kills the helper at once (SIGKILL); its end is reported to waiters as usual."""
        self._core.begin_close()
        if self._proc is not None and self._proc.returncode is None:
            try:
                self._proc.kill()
            except ProcessLookupError:
                pass

    async def __aenter__(self) -> "AsyncHelper":
        if self._proc is None:
            await self._start()
        return self

    async def __aexit__(
        self, kind: Optional[Type[BaseException]], value: Optional[BaseException], tb: Optional[TracebackType]
    ) -> None:
        await self.close()

    # --- internals -----------------------------------------------------------

    def _write(self, data: bytes) -> None:
        stdin = None if self._proc is None else self._proc.stdin
        if data and stdin is not None and not stdin.is_closing():
            try:
                stdin.write(data)
            except (OSError, RuntimeError):
                pass  # the helper is gone; the reader reports its end

    async def _call(self, command: Dict[str, Any], timeout: Optional[float]) -> Optional[Dict[str, Any]]:
        return (await self._submit(lambda: self._core.command(command), timeout)).result

    async def _submit(self, make: Callable[[], Tuple[bytes, Pending]], timeout: Optional[float]) -> Pending:
        """Writes a command and waits for its answer; one given up on is undone."""
        data, pending = make()
        self._write(data)
        try:
            await self._result(pending, self.timeout if timeout is None else timeout)
        finally:
            if not pending.done:
                self._write(self._core.abandon(pending))
        return pending

    async def _unwatch(self, stream: "Stream[List[Device]]") -> None:
        data = b""

        def unwatch() -> None:
            nonlocal data
            data = self._core.unwatch(stream)

        # Wakes a reader of the watch in another task.
        await self._changed(unwatch)
        self._write(data)

    async def _read_stream(self, stream: "Stream[_T]", timeout: Optional[float], what: str) -> Optional[_T]:
        await self._wait(lambda: stream.ready, timeout, what)
        item = stream.take()
        if item is None and stream.error is not None:
            raise stream.error
        return item

    async def _result(self, pending: Pending, timeout: Optional[float]) -> Optional[Dict[str, Any]]:
        await self._wait(lambda: pending.done, timeout, f"no answer to {pending.type}")
        if pending.error is not None:
            raise pending.error
        return pending.result

    def _request(self, state: SessionState, kind: str) -> None:
        self._write(self._core.request(state, kind))

    async def _wait(self, ready: Callable[[], bool], timeout: Optional[float], what: str) -> None:
        if ready():
            return
        cond = self._cond
        assert cond is not None, "the helper was not started"
        async with cond:
            try:
                await asyncio.wait_for(cond.wait_for(ready), timeout)
            except asyncio.TimeoutError:
                raise HelperTimeoutError("timeout", f"{self.path}: {what} within {timeout} s.") from None

    async def _changed(self, update: Callable[[], None]) -> None:
        assert self._cond is not None
        async with self._cond:
            update()
            self._cond.notify_all()

    async def _read_stdout(self) -> None:
        assert self._proc is not None and self._proc.stdout is not None
        stdout = self._proc.stdout
        try:
            while True:
                try:
                    line = await stdout.readline()
                except ValueError:
                    continue  # a line beyond the limit: dropped, like any unreadable line
                if not line:
                    break
                await self._changed(lambda: self._core.feed(line))
        finally:
            returncode: Optional[int]
            try:
                returncode = await asyncio.wait_for(self._proc.wait(), 2.0)
            except asyncio.TimeoutError:
                self._proc.kill()
                returncode = None
            # Its last words on standard error explain its end.
            await asyncio.wait([self._tasks[1]], timeout=1.0)
            await self._changed(lambda: self._core.finalize(returncode))

    async def _read_stderr(self) -> None:
        assert self._proc is not None and self._proc.stderr is not None
        while True:
            try:
                line = await self._proc.stderr.readline()
            except ValueError:
                continue
            if not line:
                return
            self._core.stderr_tail.append(line.decode("utf-8", "replace").rstrip("\n"))


class _Opening(Awaitable[AsyncHelper]):
    """What AsyncHelper.open() returns: awaitable, and an async context manager."""

    def __init__(self, helper: AsyncHelper) -> None:
        self._helper = helper

    def __await__(self) -> Generator[Any, None, AsyncHelper]:
        return self._helper._start().__await__()

    async def __aenter__(self) -> AsyncHelper:
        return await self._helper._start()

    async def __aexit__(
        self, kind: Optional[Type[BaseException]], value: Optional[BaseException], tb: Optional[TracebackType]
    ) -> None:
        await self._helper.close()
