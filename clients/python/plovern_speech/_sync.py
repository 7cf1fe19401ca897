"""The blocking client: a reader thread keeps the helper's output drained."""

from __future__ import annotations

import subprocess
import threading
import time
from types import TracebackType
from typing import IO, Any, Callable, Dict, Iterator, List, Mapping, Optional, Sequence, Tuple, Type, TypeVar, cast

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

_T = TypeVar("_T")


def _remaining(deadline: Optional[float]) -> Optional[float]:
    return None if deadline is None else max(0.0, deadline - time.monotonic())


class Session(SessionBase):
    """One dictation session of a Helper; create it with Helper.start_session().

    Iterating yields the audio as ``bytes`` of 16 kHz mono signed 16-bit
    little-endian samples, in capture order, until the session ends; a failed
    session raises its error after its last chunk. events() yields the same
    audio as Audio, with the Level, InputState and Voice events that
    start_session() asked for among it. Every method may be called from any
    thread. As a context manager it cancels the session if it still runs when
    the block is left (also on an exception or KeyboardInterrupt).
    """

    def __init__(self, helper: "Helper", state: SessionState) -> None:
        super().__init__(state, helper._request)
        self._helper = helper

    def read(self, timeout: Optional[float] = None) -> Optional[bytes]:
        """The next chunk; None once the session has stopped and every chunk was read.

        Raises the session's error after its last chunk, HelperTimeoutError
        when no chunk comes within ``timeout`` seconds. Typed events before
        the chunk are dropped (see events()).
        """
        deadline = None if timeout is None else time.monotonic() + timeout
        state = self._state
        while True:
            self._helper._wait(lambda: bool(state.items) or state.ended, _remaining(deadline), "no audio")
            with self._helper._cond:
                chunk = state.take()
            if chunk is not None:
                return chunk
            if state.ended and not state.items:
                if state.error is not None:
                    raise state.error
                return None

    def read_event(self, timeout: Optional[float] = None) -> Optional[SessionEvent]:
        """The next of the session's audio (as Audio) and typed events; None
        once it has stopped and everything was read. Raises as read() does."""
        state = self._state
        self._helper._wait(lambda: bool(state.items) or state.ended, timeout, "no event")
        with self._helper._cond:
            item = state.take_event()
        if item is None and state.error is not None:
            raise state.error
        return item

    def __iter__(self) -> Iterator[bytes]:
        return _iterate(self.read)

    def events(self) -> Iterator[SessionEvent]:
        """Audio, Level, InputState and Voice, in the order the helper wrote
        them, until the session ends; raises its error after the last. The
        typed events come only as asked by start_session(). Use either this
        or the plain iteration."""
        return _iterate(self.read_event)

    def wait(self, timeout: Optional[float] = None) -> Summary:
        """Waits for the session's end: its Summary once stopped, its error if it failed."""
        state = self._state
        self._helper._wait(lambda: state.ended, timeout, "the session did not end")
        if state.error is not None:
            raise state.error
        return state.summary()

    def read_all(self, timeout: Optional[float] = None) -> bytes:
        """Waits for the session's end and returns the audio not yet read, as one bytes."""
        self.wait(timeout)
        with self._helper._cond:
            return self._state.take_all()

    def __enter__(self) -> "Session":
        return self

    def __exit__(
        self, kind: Optional[Type[BaseException]], value: Optional[BaseException], tb: Optional[TracebackType]
    ) -> None:
        if self._state.ended:
            return
        self.cancel()
        try:
            self.wait(timeout=self._helper.close_timeout)
        except HelperTimeoutError:
            # A helper that does not end a cancelled session is of no use.
            self._helper.kill()
        except HelperError:
            pass  # a failure is for wait() and the iteration to report
        except BaseException:
            # Interrupted while waiting: make sure nothing records on.
            self._helper.kill()
            raise


class ArmedMicrophone:
    """The microphone the helper keeps open between sessions, from Helper.arm().

    Iterating yields its Level and InputState events while no session runs
    (as asked by arm()'s ``level_interval_ms`` and ``watch_input``), and
    ends once it is no longer armed: after disarm(), a new arm(), a start on
    another device, a failed session on it, or its loss, which yields
    Disarmed last. As a context manager it disarms when the block is left.
    """

    def __init__(self, helper: "Helper", stream: "Stream[ArmedEvent]") -> None:
        self._helper = helper
        self._stream = stream

    @property
    def armed(self) -> bool:
        return not self._stream.ended

    def read(self, timeout: Optional[float] = None) -> Optional[ArmedEvent]:
        """The next event; None once no longer armed and every event was read."""
        return self._helper._read_stream(self._stream, timeout, "no event of the armed microphone")

    def __iter__(self) -> Iterator[ArmedEvent]:
        return _iterate(self.read)

    def disarm(self, timeout: Optional[float] = None) -> None:
        """Helper.disarm(), if this is still what is armed."""
        if not self._stream.ended:
            self._helper.disarm(timeout)

    def __enter__(self) -> "ArmedMicrophone":
        return self

    def __exit__(
        self, kind: Optional[Type[BaseException]], value: Optional[BaseException], tb: Optional[TracebackType]
    ) -> None:
        try:
            self.disarm()
        except HelperError:
            pass  # the helper is gone, and the microphone with it


class DeviceWatch:
    """The microphones as they change, from Helper.watch_devices().

    Iterating yields the list (of Device) the watch began with, then each
    new one the helper sends, until close() (or the helper's end: an
    unexpected one raises HelperExitedError). ``devices`` is the latest list
    read. As a context manager it closes when the block is left.
    """

    def __init__(self, helper: "Helper", stream: "Stream[List[Device]]", devices: List[Device]) -> None:
        self._helper = helper
        self._stream = stream
        self.devices = devices

    def read(self, timeout: Optional[float] = None) -> Optional[List[Device]]:
        """The next list; None once closed."""
        devices = self._helper._read_stream(self._stream, timeout, "no device list")
        if devices is not None:
            self.devices = devices
        return devices

    def __iter__(self) -> Iterator[List[Device]]:
        return _iterate(self.read)

    def close(self) -> None:
        """Stops watching (the helper stops when no other watch is open); returns at once."""
        self._helper._unwatch(self._stream)

    def __enter__(self) -> "DeviceWatch":
        return self

    def __exit__(
        self, kind: Optional[Type[BaseException]], value: Optional[BaseException], tb: Optional[TracebackType]
    ) -> None:
        self.close()


def _iterate(read: Callable[[], Optional[_T]]) -> Iterator[_T]:
    while True:
        item = read()
        if item is None:
            return
        yield item


class Helper:
    """A running helper process.

    ``Helper()`` starts it and checks that it speaks protocol 3; use it as a
    context manager or call close(). The helper is ``helper_path``, else
    ``$PLOVERN_HELPER``, else the one bundled in this package, else
    ``plovern-speech-helper`` on ``$PATH``. ``env`` is the helper's whole
    environment (default: this process's). ``timeout`` bounds the handshake
    and a session's start.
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
        self._core = Core(self.path)
        # Guards the Core; notified after every change of it.
        self._cond = threading.Condition()
        # Keeps the order of writes that of the Core's pending commands,
        # without holding the Condition while a write may block.
        self._send_lock = threading.Lock()
        try:
            self._proc = subprocess.Popen(
                [self.path, *args],
                stdin=subprocess.PIPE,
                stdout=subprocess.PIPE,
                stderr=subprocess.PIPE,
                env=None if env is None else dict(env),
                **spawn_options(),
            )
        except OSError as error:
            raise HelperStartError("spawn_failed", f"{self.path} could not be started: {error}.") from error
        self._reader = threading.Thread(target=self._read_stdout, name="plovern-speech-reader", daemon=True)
        self._stderr_reader = threading.Thread(target=self._read_stderr, name="plovern-speech-stderr", daemon=True)
        self._reader.start()
        self._stderr_reader.start()
        try:
            self.versions: Versions = self._core.check_hello(self._call({"type": "hello"}, timeout))
        except BaseException:
            self.kill()
            raise

    @classmethod
    def open(cls, helper_path: Optional[str] = None, **options: Any) -> "Helper":
        """The same as Helper(...)."""
        return cls(helper_path, **options)

    @property
    def pid(self) -> int:
        return self._proc.pid

    @property
    def returncode(self) -> Optional[int]:
        """The exit status once the process has ended (negative: killed by that signal)."""
        return self._proc.returncode

    def hello(self, timeout: Optional[float] = None) -> Versions:
        return self._core.check_hello(self._call({"type": "hello"}, timeout))

    def list_devices(self, timeout: Optional[float] = None) -> List[Device]:
        """The microphones, in the sound system's order.

        Raises UnsupportedCommandError from a helper older than 0.2.0.
        """
        return devices_from_reply(self._call({"type": "listDevices"}, timeout))

    @property
    def armed(self) -> bool:
        """True while the helper keeps a microphone open for the next session:
        from arm() until disarm(), a start on another device, the loss of the
        microphone, a failed session on it, or the helper's exit."""
        return self._core.armed

    @property
    def disarm_error(self) -> Optional[HelperError]:
        """The error that took the armed microphone down (lost, a failed
        session on it, a failed re-arm), until the next arm(). Also logged as
        a warning on the ``plovern_speech`` logger."""
        return self._core.disarm_error

    def arm(
        self,
        pre_roll_ms: Optional[int] = None,
        device_id: Optional[str] = None,
        timeout: Optional[float] = None,
        *,
        level_interval_ms: Optional[int] = None,
        watch_input: Optional[bool] = None,
    ) -> ArmedMicrophone:
        """Opens the microphone now and keeps its last ``pre_roll_ms`` (0 to
        3000; default 500) in the helper's memory, so that the next session on
        that device begins with the audio from just before its start. Returns
        once audio flows; it stays armed across sessions. Raises CaptureError
        when the device cannot be opened (nothing is armed then),
        InvalidCommandError, SessionActiveError while a session runs,
        UnsupportedCommandError before helper 0.3.0. Interrupted or timed out,
        the microphone is released again. While armed the microphone is open
        and desktops show it: arm only when the user asked for instant start,
        and disarm() when the program is idle.

        ``level_interval_ms`` (20 to 1000) and ``watch_input`` ask for the
        Level and InputState events of the returned ArmedMicrophone while no
        session runs (helper 0.4.0).
        """
        pending = self._submit(
            lambda: self._core.arm(arm_members(pre_roll_ms, device_id, level_interval_ms, watch_input)), timeout
        )
        assert pending.stream is not None
        return ArmedMicrophone(self, pending.stream)

    def disarm(self, timeout: Optional[float] = None) -> None:
        """Releases the armed microphone (a session on it keeps it until it ends); also when nothing is armed."""
        self._call({"type": "disarm"}, timeout)

    def watch_devices(self, timeout: Optional[float] = None) -> DeviceWatch:
        """Watches the microphones: the DeviceWatch yields the list now, then
        each new one within a second of a change (one added, removed,
        renamed, or another made the default). Raises UnsupportedCommandError
        before helper 0.4.0."""
        pending = self._submit(self._core.watch_devices, timeout)
        assert pending.stream is not None
        return DeviceWatch(self, pending.stream, devices_from_reply(pending.result))

    def start_session(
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
    ) -> Session:
        """Starts a session and returns it once the microphone records.

        ``device_id`` is an ``id`` from list_devices() (default: the system's
        default microphone); ``session_id`` defaults to a fresh UUID. Raises
        the helper's refusal (SessionActiveError, InvalidCommandError) or the
        session's failure (CaptureError, e.g. the microphone is not
        available). A start made while this client's previous session is
        being stopped waits for that session's end first. If it is
        interrupted (KeyboardInterrupt), the session is cancelled.
        ``end_on_silence_ms`` (300 to 30000) makes it hands-free: once speech
        has been heard, the helper ends the session by itself, as a stop would,
        after that much silence (``ended_by == "silence"``);
        ``silence_threshold_dbfs`` (-90 to -10) sets the level that counts as
        silence (default: the helper's). Both need helper 0.3.0.
        ``level_interval_ms`` (20 to 1000), ``watch_input`` and ``watch_voice``
        ask for the Level, InputState and Voice events of events() (helper
        0.4.0; an older one ignores them).
        """
        deadline = time.monotonic() + (self.timeout if timeout is None else timeout)
        with self._cond:
            others = self._core.active_sessions()
        if others and all(other.requested is not None for other in others):
            self._wait(
                lambda: all(other.ended for other in others), _remaining(deadline), "the previous session did not end"
            )
        with self._send_lock:
            with self._cond:
                members = start_members(
                    end_on_silence_ms, silence_threshold_dbfs, level_interval_ms, watch_input, watch_voice
                )
                data, state = self._core.start(session_id, device_id, members)
            self._write(data)
        session = Session(self, state)
        try:
            self._wait(
                lambda: state.recorded or state.ended, _remaining(deadline), "the session did not start recording"
            )
        except BaseException:
            session.cancel()
            raise
        if state.error is not None:
            raise state.error
        return session

    def record(self, seconds: float, device_id: Optional[str] = None) -> bytes:
        """Records ``seconds`` of audio (from the moment the microphone records) and returns it."""
        with self.start_session(device_id) as session:
            try:
                session.wait(timeout=seconds)
            except HelperTimeoutError:
                pass
            session.stop()
            return session.read_all(timeout=max(self.timeout, seconds))

    def close(self, timeout: Optional[float] = None) -> Optional[int]:
        """Ends the helper: closes its standard input (it cancels a running
        session, writes that session's final event and exits), waits up to
        ``timeout`` seconds, then kills it. Returns its exit status."""
        timeout = self.close_timeout if timeout is None else timeout
        with self._send_lock, self._cond:
            self._core.begin_close()
        try:
            try:
                self._proc.stdin.close()  # type: ignore[union-attr]
            except OSError:
                pass
            self._reader.join(timeout)
            if self._reader.is_alive():
                self._proc.kill()
                self._reader.join()
        except BaseException:
            self._proc.kill()
            raise
        finally:
            self._reap()
        return self._proc.returncode

    def kill(self) -> Optional[int]:
        """Kills the helper at once (SIGKILL) and waits for it to be gone."""
        with self._cond:
            self._core.begin_close()
        self._proc.kill()
        self._reader.join()
        self._reap()
        return self._proc.returncode

    def __enter__(self) -> "Helper":
        return self

    def __exit__(
        self, kind: Optional[Type[BaseException]], value: Optional[BaseException], tb: Optional[TracebackType]
    ) -> None:
        self.close()

    # --- internals -----------------------------------------------------------

    def _reap(self) -> None:
        self._proc.wait()
        self._stderr_reader.join(1.0)
        for stream in (self._proc.stdout, self._proc.stderr):
            if stream is not None:
                stream.close()

    def _write(self, data: bytes) -> None:
        if not data:
            return
        stdin = cast(IO[bytes], self._proc.stdin)
        try:
            stdin.write(data)
            stdin.flush()
        except (OSError, ValueError):
            # The helper is gone (or closing); its end is reported by the reader.
            pass

    def _call(self, command: Dict[str, Any], timeout: Optional[float]) -> Optional[Dict[str, Any]]:
        return self._submit(lambda: self._core.command(command), timeout).result

    def _submit(self, make: Callable[[], Tuple[bytes, Pending]], timeout: Optional[float]) -> Pending:
        """Writes a command and waits for its answer; one given up on is undone."""
        with self._send_lock:
            with self._cond:
                data, pending = make()
            self._write(data)
        try:
            self._result(pending, self.timeout if timeout is None else timeout)
        finally:
            if not pending.done:
                with self._send_lock:
                    with self._cond:
                        data = self._core.abandon(pending)
                    self._write(data)
        return pending

    def _unwatch(self, stream: "Stream[List[Device]]") -> None:
        with self._send_lock:
            # Wakes a reader of the watch in another thread.
            data = self._changed(lambda: self._core.unwatch(stream))
            self._write(data)

    def _read_stream(self, stream: "Stream[_T]", timeout: Optional[float], what: str) -> Optional[_T]:
        self._wait(lambda: stream.ready, timeout, what)
        with self._cond:
            item = stream.take()
        if item is None and stream.error is not None:
            raise stream.error
        return item

    def _result(self, pending: Pending, timeout: Optional[float]) -> Optional[Dict[str, Any]]:
        self._wait(lambda: pending.done, timeout, f"no answer to {pending.type}")
        if pending.error is not None:
            raise pending.error
        return pending.result

    def _request(self, state: SessionState, kind: str) -> None:
        with self._send_lock:
            with self._cond:
                data = self._core.request(state, kind)
            self._write(data)

    def _wait(self, ready: Callable[[], bool], timeout: Optional[float], what: str) -> None:
        with self._cond:
            if not self._cond.wait_for(ready, timeout):
                raise HelperTimeoutError("timeout", f"{self.path}: {what} within {timeout} s.")

    def _changed(self, update: Callable[[], _T]) -> _T:
        with self._cond:
            result = update()
            self._cond.notify_all()
            return result

    def _read_stdout(self) -> None:
        stdout = cast(IO[bytes], self._proc.stdout)
        try:
            for line in stdout:
                self._changed(lambda: self._core.feed(line))
        except (OSError, ValueError):
            pass
        finally:
            try:
                returncode: Optional[int] = self._proc.wait(timeout=2.0)
            except subprocess.TimeoutExpired:
                # Its output ended but it runs on: it is of no use any more.
                self._proc.kill()
                returncode = None
            # Its last words on standard error explain its end.
            self._stderr_reader.join(1.0)
            self._changed(lambda: self._core.finalize(returncode))

    def _read_stderr(self) -> None:
        stderr = cast(IO[bytes], self._proc.stderr)
        try:
            for line in stderr:
                self._core.stderr_tail.append(line.decode("utf-8", "replace").rstrip("\n"))
        except (OSError, ValueError):
            pass
