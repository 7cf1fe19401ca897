"""Client for plovern-speech-helper: record dictation from a chosen microphone
as 16 kHz mono signed 16-bit little-endian PCM.

Blocking::

    from plovern_speech import Helper

    with Helper() as helper:
        with helper.start_session() as session:
            for chunk in session:      # bytes, until stop() or cancel()
                ...

    with helper.start_session(level_interval_ms=100, watch_input=True) as session:
        for event in session.events():  # Audio, Level, InputState, Voice in wire order
            ...

asyncio::

    from plovern_speech import AsyncHelper

    async with AsyncHelper.open() as helper:
        async with await helper.start_session() as session:
            async for chunk in session:
                ...
"""

from ._async import AsyncArmedMicrophone, AsyncDeviceWatch, AsyncHelper, AsyncSession
from ._protocol import (
    HELPER_ENV,
    HELPER_NAME,
    PROTOCOL_VERSION,
    SAMPLE_RATE,
    ArmedEvent,
    Audio,
    CaptureError,
    CommandError,
    Device,
    Disarmed,
    HelperClosedError,
    HelperError,
    HelperExitedError,
    HelperNotFoundError,
    HelperStartError,
    HelperTimeoutError,
    InputState,
    InvalidCommandError,
    Level,
    ProtocolMismatchError,
    SessionActiveError,
    SessionEvent,
    Summary,
    UnsupportedCommandError,
    Versions,
    Voice,
    find_helper,
)
from ._sync import ArmedMicrophone, DeviceWatch, Helper, Session


def _version() -> str:
    try:
        from importlib.metadata import PackageNotFoundError, version
    except ImportError:  # pragma: no cover
        return "0+unknown"
    try:
        return version("plovern_speech")
    except PackageNotFoundError:
        return "0+unknown"


__version__ = _version()

__all__ = [
    "ArmedEvent",
    "ArmedMicrophone",
    "AsyncArmedMicrophone",
    "AsyncDeviceWatch",
    "AsyncHelper",
    "AsyncSession",
    "Audio",
    "CaptureError",
    "CommandError",
    "Device",
    "DeviceWatch",
    "Disarmed",
    "HELPER_ENV",
    "HELPER_NAME",
    "Helper",
    "HelperClosedError",
    "HelperError",
    "HelperExitedError",
    "HelperNotFoundError",
    "HelperStartError",
    "HelperTimeoutError",
    "InputState",
    "InvalidCommandError",
    "Level",
    "PROTOCOL_VERSION",
    "ProtocolMismatchError",
    "SAMPLE_RATE",
    "Session",
    "SessionActiveError",
    "SessionEvent",
    "Summary",
    "UnsupportedCommandError",
    "Versions",
    "Voice",
    "find_helper",
]

# Tracebacks and reprs name the classes where users import them from.
for _name in __all__:
    if isinstance(globals()[_name], type):
        globals()[_name].__module__ = __name__
del _name
