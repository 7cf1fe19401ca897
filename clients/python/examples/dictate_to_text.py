#!/usr/bin/python3
"""Live dictation to text: the helper says where each phrase ends (its voice
events), and each phrase goes to a speech recogniser (Debian's
python3-pocketsphinx with pocketsphinx-en-us) as soon as it has ended, so
that its words are printed while the user goes on talking.

    dictate_to_text.py [--seconds N] [--device ID] [--helper PATH] [--wav OUT.wav]
    dictate_to_text.py --file IN.wav

Records until Enter or Ctrl-C, or for N seconds. Each phrase's words are
printed on standard error as it ends; at the end, the whole transcript goes
to standard output on a line of its own (a helper without voice events, older
than 0.4.0, gives one phrase: the whole recording):

    Transcript: he might even have been made amiable himself

--wav also keeps the recording. --file transcribes a 16 kHz mono 16-bit WAV
file as one phrase, without the helper: the recogniser's reading of the file
itself, to compare with what came through the microphone.

Run it with Debian's /usr/bin/python3, where python3-pocketsphinx is.
"""

from __future__ import annotations

import argparse
import array
import os
import signal
import sys
import threading
import wave
from types import FrameType
from typing import Iterable, Iterator, List, Optional

# The client from this checkout when it is not installed.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

from plovern_speech import SAMPLE_RATE, Audio, Helper, HelperError, SessionEvent, Voice  # noqa: E402

MODEL_DIR = "/usr/share/pocketsphinx/model/en-us"


class Transcriber:
    """Turns phrases of 16 kHz s16le audio into words with pocketsphinx."""

    def __init__(self, model_dir: str = MODEL_DIR, keep_phrases: Optional[str] = None) -> None:
        # pocketsphinx 0.1.15 (Debian 12): the Decoder/Config API of the
        # 5prealpha library, configured with command-line style names.
        from pocketsphinx import Decoder  # type: ignore[import]  # untyped

        config = Decoder.default_config()
        config.set_string("-hmm", os.path.join(model_dir, "en-us"))
        config.set_string("-lm", os.path.join(model_dir, "en-us.lm.bin"))
        config.set_string("-dict", os.path.join(model_dir, "cmudict-en-us.dict"))
        config.set_string("-logfn", os.devnull)
        self._decoder = Decoder(config)
        self.words: List[str] = []
        # A folder that gets each phrase as the recogniser heard it (001.wav, ...).
        self._keep_phrases = keep_phrases
        self._phrases_kept = 0

    def phrase(self, audio: bytes) -> List[str]:
        """The words of one phrase; also printed on standard error."""
        if self._keep_phrases is not None:
            self._phrases_kept += 1
            write_wav(os.path.join(self._keep_phrases, f"{self._phrases_kept:03d}.wav"), audio)
        if sys.byteorder == "big":
            samples = array.array("h", audio)
            samples.byteswap()
            audio = samples.tobytes()
        self._decoder.start_utt()
        self._decoder.process_raw(audio, False, True)
        self._decoder.end_utt()
        hypothesis = self._decoder.hyp()
        words: List[str] = hypothesis.hypstr.split() if hypothesis is not None and hypothesis.hypstr else []
        if words:
            print(" ".join(words), file=sys.stderr, flush=True)
        self.words += words
        return words

    @property
    def transcript(self) -> str:
        return " ".join(self.words)


def transcribe(events: Iterable[SessionEvent], transcriber: Transcriber) -> str:
    """Sends the audio to the recogniser a phrase at a time: when the helper
    says the speaker stopped, everything heard so far goes, the pause that
    ended the phrase included (the recogniser reads a phrase's last word
    better with a moment of quiet after it); the rest goes at the end."""
    phrase = bytearray()
    for event in events:
        if isinstance(event, Audio):
            phrase += event.data
        elif isinstance(event, Voice) and not event.speaking:
            transcriber.phrase(bytes(phrase))
            phrase.clear()
    if phrase:
        transcriber.phrase(bytes(phrase))
    return transcriber.transcript


def write_wav(path: str, audio: bytes) -> None:
    with wave.open(path, "wb") as wav:
        wav.setnchannels(1)
        wav.setsampwidth(2)
        wav.setframerate(SAMPLE_RATE)
        wav.writeframes(audio)


def read_wav(path: str) -> bytes:
    with wave.open(path) as wav:
        if (wav.getnchannels(), wav.getsampwidth(), wav.getframerate()) != (1, 2, SAMPLE_RATE):
            raise SystemExit(f"{path}: not a 16 kHz mono 16-bit WAV file")
        frames: bytes = wav.readframes(wav.getnframes())
        return frames


def dictate(args: argparse.Namespace, transcriber: Transcriber) -> int:
    # Python runs signal handlers on the main thread only, and a signal that
    # the kernel hands to another thread (the client's readers) leaves the main
    # thread asleep in its wait for the next event, which may never come: the
    # other threads, all started from here on, never take these signals.
    handled = {signal.SIGINT, signal.SIGTERM}
    signal.pthread_sigmask(signal.SIG_BLOCK, handled)
    with Helper(args.helper) as helper:
        with helper.start_session(args.device, watch_voice=True) as session:
            stop = threading.Event()

            # Ctrl-C ends the dictation and keeps what was said; the helper
            # runs in a process group of its own and does not hear it.
            def on_signal(number: int, frame: Optional[FrameType]) -> None:
                stop.set()

            signal.signal(signal.SIGINT, on_signal)
            signal.signal(signal.SIGTERM, on_signal)

            def stop_when_asked() -> None:
                stop.wait(args.seconds)
                session.stop()

            def enter_stops() -> None:
                sys.stdin.readline()
                stop.set()

            threading.Thread(target=stop_when_asked, daemon=True).start()
            if args.seconds is None and sys.stdin.isatty():
                threading.Thread(target=enter_stops, daemon=True).start()
            signal.pthread_sigmask(signal.SIG_UNBLOCK, handled)
            how = f"for {args.seconds:g} s" if args.seconds is not None else "until Enter or Ctrl-C"
            print(f"Listening {how}...", file=sys.stderr, flush=True)

            wav = None
            if args.wav:
                wav = wave.open(args.wav, "wb")
                wav.setnchannels(1)
                wav.setsampwidth(2)
                wav.setframerate(SAMPLE_RATE)

            def recorded() -> Iterator[SessionEvent]:
                for event in session.events():
                    if wav is not None and isinstance(event, Audio):
                        wav.writeframesraw(event.data)
                    yield event

            try:
                text = transcribe(recorded(), transcriber)
            finally:
                if wav is not None:
                    wav.close()
    print(f"Transcript: {text}", flush=True)
    return 0


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--seconds", type=float)
    parser.add_argument("--device")
    parser.add_argument("--helper")
    parser.add_argument("--wav", help="also write the recording here")
    parser.add_argument("--file", help="transcribe this WAV file instead of the microphone")
    parser.add_argument("--keep-phrases", metavar="DIR", help="write each phrase sent to the recogniser here")
    parser.add_argument(
        "--model", default=MODEL_DIR, help=f"the acoustic model, language model and dictionary (default {MODEL_DIR})"
    )
    args = parser.parse_args()
    try:
        transcriber = Transcriber(args.model, args.keep_phrases)
    except ImportError:
        print("dictate_to_text: needs pocketsphinx: run it with /usr/bin/python3 "
              "(Debian's python3-pocketsphinx and pocketsphinx-en-us)", file=sys.stderr)
        return 1
    if args.file:
        transcriber.phrase(read_wav(args.file))
        print(f"Transcript: {transcriber.transcript}", flush=True)
        return 0
    try:
        return dictate(args, transcriber)
    except HelperError as error:
        print(f"dictate_to_text: {error}", file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main())
