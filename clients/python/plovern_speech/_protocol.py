"""The helper's JSON-lines protocol without any I/O.

Both the blocking and the asyncio client drive one ``Core``: they hand it the
lines the helper writes and write the bytes it returns, and wake their waiters
after every change. Keeping the protocol here, apart from threads and event
loops, is what makes the two clients behave the same.
"""

from __future__ import annotations

import base64
import binascii
import json
import logging
import os
import signal
import uuid
from collections import deque
from dataclasses import dataclass, field
from typing import Any, Callable, Deque, Dict, FrozenSet, Generic, List, Mapping, Optional, Tuple, TypeVar, Union

PROTOCOL_VERSION = 3
SAMPLE_RATE = 16000
HELPER_NAME = "plovern-speech-helper"
HELPER_ENV = "PLOVERN_HELPER"

_log = logging.getLogger("plovern_speech")

# Commands the helper answers with an event of their own, by that event's
# type. Every other command is followed by a `hello` fence (see Core.command).
_REPLIES: Dict[str, str] = {
    "hello": "hello",
    "listDevices": "devices",
    "watchDevices": "devices",
    "arm": "armed",
    "disarm": "disarmed",
}
_ANSWERS: Dict[str, FrozenSet[str]] = {
    event: frozenset(command for command, reply in _REPLIES.items() if reply == event)
    for event in set(_REPLIES.values())
}

# Errors that answer a command (in command order, before the helper reads the
# next line) rather than end a session. An error without a session id always
# answers one; these codes do so even when they carry the refused start's id.
_COMMAND_ERROR_CODES = frozenset({"invalid_command", "unsupported_command", "session_active"})

# How a session ended, when the helper names it in `stopped`'s reason.
_REASONS = frozenset({"silence"})


class HelperError(Exception):
    """Every failure this package reports: the helper's error events and the client's own.

    ``code`` is the protocol's error code (``runtime_error``, ``session_active``...)
    or one of the client's (``helper_not_found``, ``helper_exited``...),
    ``message`` its text, ``session_id`` the session it ended, if any.
    """

    def __init__(self, code: str, message: str, session_id: Optional[str] = None) -> None:
        super().__init__(code, message, session_id)
        self.code = code
        self.message = message
        self.session_id = session_id

    def __str__(self) -> str:
        where = f" (session {self.session_id!r})" if self.session_id is not None else ""
        return f"{self.code}: {self.message}{where}"


class HelperNotFoundError(HelperError):
    """No helper binary could be found; ``tried`` lists every place looked at."""

    def __init__(self, tried: List[str]) -> None:
        super().__init__(
            "helper_not_found",
            f"Cannot find {HELPER_NAME}; tried: " + "; ".join(tried) + ".",
        )
        self.tried = list(tried)

    def __reduce__(self) -> Tuple[Any, ...]:
        return (type(self), (self.tried,))


class HelperStartError(HelperError):
    """The helper binary exists but could not be started (``spawn_failed``)."""


class ProtocolMismatchError(HelperError):
    """The helper speaks another protocol version (``protocol_mismatch``)."""


class HelperTimeoutError(HelperError):
    """The helper did not answer in time (``timeout``)."""


class HelperExitedError(HelperError):
    """The helper ended while work was outstanding (``helper_exited``).

    ``returncode`` is its exit status, negative for a signal as in subprocess.
    """

    def __init__(self, message: str, session_id: Optional[str] = None, returncode: Optional[int] = None) -> None:
        super().__init__("helper_exited", message, session_id)
        self.returncode = returncode

    def __reduce__(self) -> Tuple[Any, ...]:
        return (type(self), (self.message, self.session_id, self.returncode))


class HelperClosedError(HelperError):
    """The helper was closed by this program (``helper_closed``)."""


class CommandError(HelperError):
    """The helper refused a command."""


class InvalidCommandError(CommandError):
    """``invalid_command``: a bad command or member."""


class UnsupportedCommandError(CommandError):
    """``unsupported_command``: the helper does not know the command (an older helper)."""


class SessionActiveError(CommandError):
    """``session_active``: a session already records."""


class CaptureError(HelperError):
    """``runtime_error``: the session failed (microphone not available, lost, ...)."""


_CODE_CLASSES = {
    "invalid_command": InvalidCommandError,
    "unsupported_command": UnsupportedCommandError,
    "session_active": SessionActiveError,
    "runtime_error": CaptureError,
}


def error_from_event(code: str, message: str, session_id: Optional[str]) -> HelperError:
    """The typed exception for an `error` event of the helper."""
    return _CODE_CLASSES.get(code, HelperError)(code, message, session_id)


@dataclass(frozen=True)
class Versions:
    """The helper's answer to `hello`."""

    protocol_version: int
    helper_version: str


@dataclass(frozen=True)
class Device:
    """A microphone from `list_devices()`; pass ``id`` as ``device_id``."""

    id: str
    name: str
    is_default: bool


@dataclass(frozen=True)
class Audio:
    """A chunk of a session's audio in ``Session.events()``: ``data`` is 16 kHz
    mono signed 16-bit little-endian PCM, ``sample`` the index of its first
    sample in the session (the pre-roll included)."""

    data: bytes
    sample: int


@dataclass(frozen=True)
class Level:
    """The level of the last ``level_interval_ms`` of audio, in dBFS rounded to
    0.1 (-120 for digital silence)."""

    peak_dbfs: float
    rms_dbfs: float


@dataclass(frozen=True)
class InputState:
    """The input's state changed: ``"muted"`` (muted in the sound settings),
    ``"silent"`` (not a sound for a second: a hardware switch, a dead input) or
    ``"ok"``. The state starts as ``"ok"`` without an event."""

    state: str


@dataclass(frozen=True)
class Voice:
    """The speaker started (``speaking``) or stopped talking at ``sample``, the
    index of the first sample of the speech or of the pause in the session."""

    speaking: bool
    sample: int


@dataclass(frozen=True)
class Disarmed:
    """The armed microphone was lost (unplugged, the sound server gone): the
    last event of an ArmedMicrophone."""

    code: str
    message: str


# What a session's events() yields, in the order the helper wrote it.
SessionEvent = Union[Audio, Level, InputState, Voice]
# What an armed microphone yields while no session runs.
ArmedEvent = Union[Level, InputState, Disarmed]

_T = TypeVar("_T")


class Stream(Generic[_T]):
    """Items for one consumer, in arrival order, until ended (with an error when failed)."""

    def __init__(self) -> None:
        self.items: Deque[_T] = deque()
        self.ended = False
        self.error: Optional[HelperError] = None

    def push(self, item: _T) -> None:
        if not self.ended:
            self.items.append(item)

    def end(self, error: Optional[HelperError] = None) -> None:
        if not self.ended:
            self.ended = True
            self.error = error

    @property
    def ready(self) -> bool:
        return bool(self.items) or self.ended

    def take(self) -> Optional[_T]:
        """The next item; None when there is none (ended, if ready)."""
        return self.items.popleft() if self.items else None


def _number(value: Any) -> Optional[float]:
    return float(value) if isinstance(value, (int, float)) and not isinstance(value, bool) else None


def parse_event(event: Mapping[str, Any]) -> Optional[Union[Level, InputState, Voice]]:
    """The typed form of a `level`, `input` or `voice` event; None if it is malformed."""
    kind = event.get("type")
    if kind == "level":
        peak, rms = _number(event.get("peakDbfs")), _number(event.get("rmsDbfs"))
        return Level(peak, rms) if peak is not None and rms is not None else None
    if kind == "input":
        state = event.get("state")
        return InputState(state) if isinstance(state, str) else None
    if kind == "voice":
        speaking, sample = event.get("speaking"), event.get("sample")
        if isinstance(speaking, bool) and isinstance(sample, int) and not isinstance(sample, bool):
            return Voice(speaking, sample)
    return None


@dataclass(frozen=True)
class Summary:
    """How a session ended.

    ``ended_by``: ``"stop"`` or ``"cancel"`` (asked for by this program),
    ``"silence"`` (the helper ended it once the speaker stopped, as asked by
    ``end_on_silence_ms``), ``"helper"`` (it ended without being asked: the
    helper was closed, got a signal or its input ended), or ``"error"``.
    """

    session_id: str
    samples: int
    chunks: int
    ended_by: str
    events: Dict[str, int] = field(default_factory=dict)

    @property
    def duration_seconds(self) -> float:
        return self.samples / SAMPLE_RATE


def _executable(path: str) -> bool:
    return os.path.isfile(path) and os.access(path, os.X_OK)


def bundled_helper() -> str:
    """Where a wheel of this package carries its helper binary."""
    return os.path.join(os.path.dirname(os.path.abspath(__file__)), "_bin", HELPER_NAME)


def find_helper(helper_path: Optional[str] = None, env: Optional[Mapping[str, str]] = None) -> str:
    """The helper binary to run.

    ``helper_path`` if given; else ``$PLOVERN_HELPER``; else the binary
    bundled in this package; else the first ``plovern-speech-helper`` on
    ``$PATH``. Raises HelperNotFoundError naming every place tried.
    """
    if helper_path is not None:
        return os.fspath(helper_path)
    env = os.environ if env is None else env
    tried: List[str] = []
    from_env = env.get(HELPER_ENV)
    if from_env:
        if _executable(from_env):
            return from_env
        tried.append(f"{HELPER_ENV}={from_env} (not an executable file)")
    else:
        tried.append(f"{HELPER_ENV} (not set)")
    bundled = bundled_helper()
    if _executable(bundled):
        return bundled
    tried.append(f"the bundled {bundled} ({'not executable' if os.path.exists(bundled) else 'absent'})")
    for directory in env.get("PATH", "").split(os.pathsep):
        if directory:
            candidate = os.path.join(directory, HELPER_NAME)
            if _executable(candidate):
                return candidate
    tried.append(f"{HELPER_NAME} on PATH (not found)")
    raise HelperNotFoundError(tried)


class Pending:
    """A command written whose answer is outstanding."""

    __slots__ = ("type", "done", "result", "error", "on_error", "abandoned", "stream")

    def __init__(self, command_type: str, on_error: Optional[Callable[[HelperError], None]] = None) -> None:
        self.type = command_type
        self.done = False
        # Its caller gave up waiting (an `arm`: a `disarm` follows it).
        self.abandoned = False
        self.result: Optional[Dict[str, Any]] = None
        self.error: Optional[HelperError] = None
        self.on_error = on_error
        # What an accepted `arm` or `watchDevices` goes on delivering.
        self.stream: Optional[Stream[Any]] = None

    def resolve(self, result: Optional[Dict[str, Any]] = None) -> None:
        if not self.done:
            self.done = True
            self.result = result

    def reject(self, error: HelperError) -> None:
        if not self.done:
            self.done = True
            self.error = error
            if self.on_error is not None:
                self.on_error(error)


class SessionState:
    """One session's events as the client has seen them."""

    def __init__(self, session_id: str) -> None:
        self.id = session_id
        # The audio and the typed events, in the order the helper wrote them.
        self.items: Deque[SessionEvent] = deque()
        self.recorded = False
        self.ended = False
        self.error: Optional[HelperError] = None
        self.requested: Optional[str] = None
        self.ended_by: Optional[str] = None
        self.samples = 0
        self.chunk_count = 0
        self.events = {"recording": 0, "pcm": 0, "stopped": 0, "error": 0}

    def event(self, event: Dict[str, Any]) -> None:
        if self.ended:
            return
        kind = event.get("type")
        if kind == "recording":
            self.events["recording"] += 1
            self.recorded = True
        elif kind == "pcm":
            self.events["pcm"] += 1
            data = event.get("data")
            try:
                chunk = base64.b64decode(data if isinstance(data, str) else "", validate=True)
            except (binascii.Error, ValueError):
                _log.warning("undecodable pcm data in session %r", self.id)
                return
            if len(chunk) & 1:
                chunk = chunk[:-1]
            self.items.append(Audio(chunk, self.samples))
            self.samples += len(chunk) // 2
            self.chunk_count += 1
        elif kind == "stopped":
            self.events["stopped"] += 1
            reason = event.get("reason")
            self.finish(None, reason if reason in _REASONS else None)
        elif kind == "error":
            self.events["error"] += 1
            self.finish(error_from_event(str(event.get("code")), str(event.get("message")), self.id))
        else:
            typed = parse_event(event)
            if typed is None:
                _log.warning("unexpected event in session %r: %.200r", self.id, event)
                return
            # Counted only when they come, so that a session without them
            # sums up as it always did.
            self.events[str(kind)] = self.events.get(str(kind), 0) + 1
            self.items.append(typed)

    def finish(self, error: Optional[HelperError], reason: Optional[str] = None) -> None:
        """Ends the session: stopped when error is None, else failed with it."""
        if self.ended:
            return
        self.ended = True
        self.error = error
        if error is not None:
            self.ended_by = "error"
        elif reason is not None:
            self.ended_by = reason  # the helper ended it by itself, as asked
        elif self.requested is not None:
            self.ended_by = self.requested
        else:
            # Unasked: the helper was closed, got a signal or its input ended.
            self.ended_by = "helper"

    def take_event(self) -> Optional[SessionEvent]:
        return self.items.popleft() if self.items else None

    def take(self) -> Optional[bytes]:
        """The next chunk of audio, dropping the typed events before it."""
        while self.items:
            item = self.items.popleft()
            if isinstance(item, Audio):
                return item.data
        return None

    def take_all(self) -> bytes:
        audio = b"".join(item.data for item in self.items if isinstance(item, Audio))
        self.items.clear()
        return audio

    def summary(self) -> Summary:
        return Summary(self.id, self.samples, self.chunk_count, self.ended_by or "", dict(self.events))


class SessionBase:
    """What the blocking and the asyncio session share: the session's state
    and the requests that end it."""

    def __init__(self, state: SessionState, request: Callable[[SessionState, str], None]) -> None:
        self._state = state
        self._send_request = request

    @property
    def id(self) -> str:
        return self._state.id

    @property
    def recording(self) -> bool:
        """True once the helper has opened the microphone."""
        return self._state.recorded

    @property
    def ended(self) -> bool:
        return self._state.ended

    @property
    def ended_by(self) -> Optional[str]:
        """``"stop"``, ``"cancel"``, ``"silence"``, ``"helper"`` or ``"error"`` once ended, else None."""
        return self._state.ended_by

    @property
    def error(self) -> Optional[HelperError]:
        """The session's failure, once it has failed."""
        return self._state.error

    def stop(self) -> None:
        """Asks the helper to deliver what was captured, then end. Returns at once."""
        self._send_request(self._state, "stop")

    def cancel(self) -> None:
        """Asks the helper to end at once, dropping audio not yet delivered. Returns at once."""
        self._send_request(self._state, "cancel")

    def summary(self) -> Summary:
        """The counts so far (final once the session has ended)."""
        return self._state.summary()


def _members(**members: Any) -> Dict[str, Any]:
    # Those left out stay out, so that the helper's defaults apply and an
    # older helper sees the command it always saw.
    return {name: value for name, value in members.items() if value is not None}


def start_members(
    end_on_silence_ms: Optional[int] = None,
    silence_threshold_dbfs: Optional[float] = None,
    level_interval_ms: Optional[int] = None,
    watch_input: Optional[bool] = None,
    watch_voice: Optional[bool] = None,
) -> Dict[str, Any]:
    """The optional members of a `start`."""
    return _members(
        endOnSilenceMs=end_on_silence_ms,
        silenceThresholdDbfs=silence_threshold_dbfs,
        levelIntervalMs=level_interval_ms,
        watchInput=watch_input,
        watchVoice=watch_voice,
    )


def arm_members(
    pre_roll_ms: Optional[int] = None,
    device_id: Optional[str] = None,
    level_interval_ms: Optional[int] = None,
    watch_input: Optional[bool] = None,
) -> Dict[str, Any]:
    """The members of an `arm` besides its type."""
    return _members(
        deviceId=device_id, preRollMs=pre_roll_ms, levelIntervalMs=level_interval_ms, watchInput=watch_input
    )


def _encode(command: Dict[str, Any]) -> bytes:
    return (json.dumps(command, ensure_ascii=False, separators=(",", ":")) + "\n").encode("utf-8")


_FENCE = _encode({"type": "hello"})


class Core:
    """The protocol state of one helper process; not thread-safe by itself."""

    def __init__(self, path: str) -> None:
        self.path = path
        # Commands written whose answer is outstanding, in the order written.
        # The helper answers each line (a reply or an error) before reading the
        # next, and every command without a reply of its own is followed by a
        # `hello` fence, so an error without a session belongs to the oldest
        # unanswered command and a `hello` reply means every command before its
        # fence was accepted.
        self.pending: Deque[Pending] = deque()
        self.sessions: Dict[str, SessionState] = {}
        self.closing = False
        self.exited = False
        self.returncode: Optional[int] = None
        self.stderr_tail: Deque[str] = deque(maxlen=5)
        # The helper keeps a microphone open between sessions (see arm), and
        # what took it down when that was a failure.
        self.armed = False
        self.disarm_error: Optional[HelperError] = None
        # The events of the armed microphone while no session runs.
        self.armed_stream: Optional[Stream[ArmedEvent]] = None
        # Device watches open: each gets every list the helper sends unasked.
        self.watches: List[Stream[List[Device]]] = []

    # --- commands -----------------------------------------------------------

    def command(
        self, command: Dict[str, Any], on_error: Optional[Callable[[HelperError], None]] = None
    ) -> Tuple[bytes, Pending]:
        """The bytes to write for a command, and its Pending answer."""
        command_type = str(command["type"])
        pending = Pending(command_type, on_error)
        if self.exited or self.closing:
            pending.reject(self.gone_error(command.get("sessionId")))
            return b"", pending
        self.pending.append(pending)
        data = _encode(command)
        if command_type not in _REPLIES:
            self.pending.append(Pending("hello"))
            data += _FENCE
        return data, pending

    def start(
        self, session_id: Optional[str], device_id: Optional[str], extra: Optional[Mapping[str, Any]] = None
    ) -> Tuple[bytes, SessionState]:
        """The bytes of a `start`, and the new session (already ended if refused here)."""
        sid = str(uuid.uuid4()) if session_id is None else session_id
        session = SessionState(sid)
        if self.exited or self.closing:
            session.finish(self.gone_error(sid))
            return b"", session
        if sid in self.sessions:
            # The helper would refuse it too, and two live sessions must never
            # share an id here, since events are routed by id.
            session.finish(SessionActiveError("session_active", "A dictation session is already active.", sid))
            return b"", session
        command: Dict[str, Any] = {"type": "start", "sessionId": sid}
        if device_id is not None:
            command["deviceId"] = device_id
        if extra:
            command.update(extra)
        self.sessions[sid] = session

        def refused(error: HelperError) -> None:
            # The failure of the start is the session's: it carries its id,
            # and keeps its class (a helper that died is HelperExitedError).
            if isinstance(error, (HelperExitedError, HelperClosedError)):
                error = self.gone_error(sid)
            elif error.session_id != sid:
                error = error_from_event(error.code, error.message, sid)
            session.finish(error)
            self._forget(session)

        data, _ = self.command(command, refused)
        return data, session

    def request(self, session: SessionState, kind: str) -> bytes:
        """The bytes of a `stop` or `cancel` for the session, if one is still due."""
        if session.ended or self.exited:
            return b""
        # A cancel may still cut a stop short; anything else is a repeat.
        if session.requested is not None and not (kind == "cancel" and session.requested == "stop"):
            return b""
        session.requested = kind
        data, _ = self.command({"type": kind, "sessionId": session.id})
        return data

    def arm(self, members: Mapping[str, Any]) -> Tuple[bytes, Pending]:
        """The bytes of an `arm`; once armed, its Pending's stream carries the microphone's events."""
        data, pending = self.command({"type": "arm", **members})
        pending.stream = Stream()
        return data, pending

    def abandon(self, pending: Pending) -> bytes:
        """A command whose caller stopped waiting: the bytes of the command
        that undoes it (the helper reads commands in order), the `disarm` that
        releases what an `arm` opens or the `unwatchDevices` of a watch."""
        if pending.done or pending.type not in ("arm", "watchDevices"):
            return b""
        pending.abandoned = True
        if pending.type == "arm":
            data, _ = self.command({"type": "disarm"})
        elif pending.type == "watchDevices" and not self.watches:
            data, _ = self.command({"type": "unwatchDevices"})
        else:
            data = b""
        return data

    def watch_devices(self) -> Tuple[bytes, Pending]:
        """The bytes of a `watchDevices`; once answered, its Pending's stream
        carries the list it answered with, then every new one."""
        data, pending = self.command({"type": "watchDevices"})
        pending.stream = Stream()
        return data, pending

    def unwatch(self, watch: "Stream[List[Device]]") -> bytes:
        """Ends a device watch: the bytes of the `unwatchDevices` once no other watch is open."""
        watch.end()
        if watch not in self.watches:
            return b""
        self.watches.remove(watch)
        if self.watches or self.exited or self.closing:
            return b""
        data, _ = self.command({"type": "unwatchDevices"})
        return data

    def begin_close(self) -> None:
        self.closing = True

    def active_sessions(self) -> List[SessionState]:
        return list(self.sessions.values())

    # --- the helper's output -------------------------------------------------

    def feed(self, line: bytes) -> None:
        """Takes one line of the helper's standard output."""
        text = line.strip()
        if not text:
            return
        try:
            event = json.loads(text)
        except ValueError:
            _log.warning("unparseable line from the helper: %.200r", text)
            return
        if not isinstance(event, dict):
            _log.warning("unexpected line from the helper: %.200r", text)
            return
        kind = event.get("type")
        session_id = event.get("sessionId")
        if kind == "error" and (not isinstance(session_id, str) or event.get("code") in _COMMAND_ERROR_CODES):
            self._command_error(event)
        elif isinstance(session_id, str):
            self._session_event(session_id, event)
        elif kind == "disarmed" and "code" in event:
            # The armed microphone was lost; never the answer to a command.
            error = error_from_event(str(event.get("code")), str(event.get("message")), None)
            if self.armed and self.armed_stream is not None:
                self.armed_stream.push(Disarmed(error.code, error.message))
            self._set_armed(False, error)
        elif isinstance(kind, str) and kind in _ANSWERS and self._first_reply() in _ANSWERS[kind]:
            # A change that a watch reports just before the helper reads a
            # listDevices answers it in its place: either is the current list.
            self._reply(event)
        elif kind == "disarmed":
            self._set_armed(False)  # announced, unasked, before a session on another device
        elif kind == "devices":
            devices = devices_from_reply(event)
            for watch in self.watches:
                watch.push(devices)
            if not self.watches:
                _log.debug("device list without a watch: %.200r", text)
        elif kind in ("level", "input"):
            typed = parse_event(event)
            if not isinstance(typed, (Level, InputState)):
                _log.warning("malformed event from the helper: %.200r", text)
            elif self.armed and self.armed_stream is not None:
                self.armed_stream.push(typed)
        else:
            _log.warning("unexpected event from the helper: %.200r", text)

    def _first_reply(self) -> Optional[str]:
        """The command that the next reply answers."""
        return next((p.type for p in self.pending if p.type in _REPLIES), None)

    def _session_event(self, session_id: str, event: Dict[str, Any]) -> None:
        session = self.sessions.get(session_id)
        if session is None:
            _log.warning("event for unknown session %r: %.200r", session_id, event)
            return
        session.event(event)
        if session.ended:
            self._forget(session)
            # A session on the armed microphone that fails takes it down
            # with it (one on another device was preceded by `disarmed`).
            if session.error is not None and session.error.code == "runtime_error":
                self._set_armed(False, session.error)

    def _reply(self, event: Dict[str, Any]) -> None:
        # A reply answers the oldest command it can answer; the commands
        # before it were answered by the absence of an error.
        while self.pending and self.pending[0].type not in _REPLIES:
            self.pending.popleft().resolve()
        answered = self.pending.popleft()
        answered.resolve(event)
        if answered.abandoned:
            return
        if answered.type == "arm":
            self._set_armed(True)
            self.armed_stream = answered.stream
        elif answered.type == "disarm":
            self._set_armed(False)
        elif answered.type == "watchDevices" and answered.stream is not None:
            answered.stream.push(devices_from_reply(event))
            self.watches.append(answered.stream)

    def _command_error(self, event: Dict[str, Any]) -> None:
        session_id = event.get("sessionId")
        error = error_from_event(
            str(event.get("code")), str(event.get("message")), session_id if isinstance(session_id, str) else None
        )
        if not self.pending or self.pending[0].type == "hello":
            if self.armed and error.session_id is None:
                # An older helper's report of the armed microphone's loss.
                self._set_armed(False, error)
            else:
                _log.warning("error not matching any command: %s", error)
            return
        refused = self.pending.popleft()
        refused.reject(error)
        if refused.type == "arm" and error.code == "runtime_error":
            self._set_armed(False, error)  # the device could not be opened: nothing is armed

    def _set_armed(self, armed: bool, error: Optional[HelperError] = None) -> None:
        if armed:
            self.disarm_error = None
        elif self.armed and error is not None:
            self.disarm_error = error
            _log.warning("the armed microphone was released: %s", error)
        if self.armed_stream is not None:
            self.armed_stream.end()
            self.armed_stream = None
        self.armed = armed

    def _forget(self, session: SessionState) -> None:
        if self.sessions.get(session.id) is session:
            del self.sessions[session.id]

    # --- the end of the process ---------------------------------------------

    def finalize(self, returncode: Optional[int]) -> None:
        """The helper is gone: everything outstanding fails."""
        if self.exited:
            return
        self.exited = True
        self.returncode = returncode
        self.armed = False
        while self.pending:
            self.pending.popleft().reject(self.gone_error(None))
        for session in list(self.sessions.values()):
            session.finish(self.gone_error(session.id))
        self.sessions.clear()
        # Closed by this program, they just end; otherwise they fail.
        error = None if self.closing else self.gone_error(None)
        for watch in self.watches:
            watch.end(error)
        self.watches.clear()
        if self.armed_stream is not None:
            self.armed_stream.end(error)
        self.armed_stream = None

    def gone_error(self, session_id: Optional[str]) -> HelperError:
        if self.exited:
            return HelperExitedError(self.exit_message(), session_id, self.returncode)
        return HelperClosedError("helper_closed", "The helper is being closed.", session_id)

    def exit_message(self) -> str:
        code = self.returncode
        if code is None:
            how = "closed its output"
        elif code < 0:
            try:
                how = f"was ended by {signal.Signals(-code).name}"
            except ValueError:
                how = f"was ended by signal {-code}"
        else:
            how = f"exited with status {code}"
        expected = "" if self.closing else " unexpectedly"
        tail = f" (stderr: {' | '.join(self.stderr_tail)})" if self.stderr_tail else ""
        return f"{self.path} {how}{expected}{tail}."

    def check_hello(self, reply: Optional[Dict[str, Any]]) -> Versions:
        """The versions of a `hello` reply; ProtocolMismatchError unless protocol 3."""
        reply = reply or {}
        protocol = reply.get("protocolVersion")
        helper_version = reply.get("helperVersion")
        if protocol != PROTOCOL_VERSION or isinstance(protocol, bool):
            raise ProtocolMismatchError(
                "protocol_mismatch",
                f"{self.path} speaks protocol version {json.dumps(protocol)} (helper version "
                f"{json.dumps(helper_version)}); this client needs protocol version {PROTOCOL_VERSION}.",
            )
        return Versions(PROTOCOL_VERSION, str(helper_version))


def devices_from_reply(reply: Optional[Dict[str, Any]]) -> List[Device]:
    devices = (reply or {}).get("devices")
    result = []
    for device in devices if isinstance(devices, list) else []:
        if isinstance(device, dict):
            result.append(Device(str(device.get("id")), str(device.get("name")), device.get("isDefault") is True))
    return result


def spawn_options() -> Dict[str, Any]:
    """How both clients start the helper.

    In a session (so a process group) of its own, so that a terminal's Ctrl-C,
    sent to the whole foreground group, reaches only this program, which then
    ends the session through the protocol. The helper still ends with its
    parent: its standard input ends when the parent goes away.
    """
    return {"start_new_session": True}
