import { EventEmitter } from 'node:events';
import { Readable } from 'node:stream';

/** The wire protocol version this client speaks; a helper reporting another is refused. */
export declare const PROTOCOL_VERSION: 3;
/** Samples per second of the PCM the helper delivers (mono, signed 16-bit). */
export declare const SAMPLE_RATE: 16000;
export declare const HELPER_NAME: 'plovern-speech-helper';

/**
 * Error codes: the helper's own (`invalid_command`, `unsupported_command`,
 * `session_active`, `runtime_error`) and the client's (`helper_not_found`,
 * `spawn_failed`, `handshake_timeout`, `protocol_mismatch`, `helper_exited`,
 * `helper_closed`, `session_ended`, `aborted`).
 */
export type HelperErrorCode =
  | 'invalid_command'
  | 'unsupported_command'
  | 'session_active'
  | 'runtime_error'
  | 'helper_not_found'
  | 'spawn_failed'
  | 'handshake_timeout'
  | 'protocol_mismatch'
  | 'helper_exited'
  | 'helper_closed'
  | 'session_ended'
  | 'aborted'
  | (string & {});

export declare class HelperError extends Error {
  constructor(code: HelperErrorCode, message: string, sessionId?: string, options?: { cause?: unknown });
  readonly name: 'HelperError';
  readonly code: HelperErrorCode;
  /** The session the error concerns, when there is one. */
  readonly sessionId: string | undefined;
}

export interface HelloReply {
  protocolVersion: number;
  helperVersion: string;
}

export interface HelperExitInfo {
  code: number | null;
  signal: NodeJS.Signals | null;
  /** Set when the process could not be started at all. */
  error?: Error;
}

/**
 * What ended a session, in the names the Python client uses too: 'stop' or
 * 'cancel' (the app asked; an aborted signal is a cancel), 'silence' (the
 * helper ended it once the speaker stopped, see endOnSilenceMs), 'helper'
 * (the helper ended it unasked: the end of its input, helper.close()
 * included, or a signal), 'error' (it failed, also when the helper went away).
 */
export type SessionEnd = 'stop' | 'cancel' | 'silence' | 'helper' | 'error';

/**
 * The state of the microphone's input: 'muted' (the sound server's mute
 * switch for it is on), 'silent' (not muted, but the last second held no
 * sound at all: a hardware switch, a muted mixer control, a dead input), or
 * 'ok'. Starts as 'ok', which is not reported.
 */
export type InputState = 'muted' | 'silent' | 'ok';

/** The level of one interval of audio, each rounded to 0.1 dB; -120 for all zeros. */
export interface Level {
  peakDbfs: number;
  rmsDbfs: number;
}

/** The user started (speaking true) or stopped speaking at `sample` (counted in the session's audio, pre-roll included). */
export interface Voice {
  speaking: boolean;
  sample: number;
}

export interface CaptureDevice {
  /** The sound system's stable name for the device; pass it as `deviceId`. */
  id: string;
  /** The description the desktop's sound settings show. */
  name: string;
  /** The current default source (at most one device). */
  isDefault: boolean;
}

export interface SessionSummary {
  sessionId: string;
  endedBy: SessionEnd | null;
  /** Samples received (16 kHz mono). */
  samples: number;
  /** `pcm` events received. */
  chunks: number;
  durationSeconds: number;
  /** Largest absolute sample value received (0 to 32767). */
  peak: number;
  /** Events received for this session, by type. */
  events: { recording: number; pcm: number; stopped: number; error: number };
}

export type SessionState = 'starting' | 'recording' | 'stopping' | 'stopped' | 'failed';

export interface SessionOptions {
  /**
   * Queue chunks for the async iterator (default true). Pass false when only
   * 'pcm' events are used, so that nothing accumulates.
   */
  queue?: boolean;
  /** Aborting it cancels the session (endedBy 'abort'); already aborted, nothing is started. */
  signal?: AbortSignal;
  /**
   * Record from this capture device (an `id` from listDevices()); absent or
   * '' records from the default. Needs helper 0.2.0; older helpers ignore it.
   */
  deviceId?: string;
  /**
   * Hands-free: once speech has been heard, the helper ends the session by
   * itself (as a stop would: everything captured is delivered, endedBy
   * 'silence') when the audio has stayed silent this long. A whole number of
   * ms from 300 to 30000; before any speech it never ends by itself. Needs
   * helper 0.3.0; older helpers ignore it.
   */
  endOnSilenceMs?: number;
  /**
   * The level (dBFS, -90 to -10) below which audio counts as silence for
   * endOnSilenceMs; default: the helper's (see its protocol guide).
   */
  silenceThresholdDbfs?: number;
  /**
   * Emit 'level' for every this many ms of the session's audio: a whole
   * number from 20 to 1000. Needs helper 0.4.0; older helpers ignore it.
   */
  levelIntervalMs?: number;
  /** Emit 'input' each time the input's state changes. Needs helper 0.4.0. */
  watchInput?: boolean;
  /** Emit 'voice' when the user starts and stops speaking. Needs helper 0.4.0. */
  watchVoice?: boolean;
}

export interface SessionStartOptions extends SessionOptions {
  /** The session id (default: a fresh UUID). */
  id?: string;
}

export interface SessionEvents {
  recording: [];
  pcm: [chunk: Int16Array];
  stopped: [summary: SessionSummary];
  /** With levelIntervalMs: the level of each interval, after the 'pcm' that completes it. */
  level: [level: Level];
  /** With watchInput: the input's new state. */
  input: [state: InputState];
  /** With watchVoice: speech started or stopped. */
  voice: [voice: Voice];
  /** Emitted only when a listener is attached; `finished` rejects either way. */
  error: [error: HelperError];
}

export declare class Session extends EventEmitter implements AsyncIterable<Int16Array> {
  /** Sessions come from SpeechHelper.startSession(). */
  private constructor();
  readonly id: string;
  readonly state: SessionState;
  readonly samples: number;
  readonly chunks: number;
  readonly peak: number;
  /** Events received for this session, by type (a copy). */
  readonly events: SessionSummary['events'];
  readonly ended: boolean;
  /** 'stop' or 'cancel' once requested, else null. */
  readonly requested: 'stop' | 'cancel' | null;
  /** What ended the session; null while it runs. */
  readonly endedBy: SessionEnd | null;
  /** True once the session's AbortSignal has ended it (endedBy is then 'cancel'). */
  readonly aborted: boolean;
  /**
   * Resolves when the session records (the microphone is open). Rejects with
   * the refusal or failure, or with code 'session_ended' when it was ended
   * before it recorded (`cause`: the abort reason, if aborted).
   */
  readonly ready: Promise<void>;
  /** Resolves on `stopped`; rejects with a HelperError when the session fails. */
  readonly finished: Promise<SessionSummary>;
  /** Delivers the audio captured so far, then ends. Settles like `finished`. */
  stop(): Promise<SessionSummary>;
  /** Ends at once; audio not yet delivered is dropped. Settles like `finished`. */
  cancel(): Promise<SessionSummary>;
  summary(): SessionSummary;
  /**
   * Yields the session's PCM chunks (16 kHz mono signed 16-bit) in capture
   * order, ends after `stopped`, throws the HelperError of a failed session.
   * Leaving the loop early cancels the session.
   */
  [Symbol.asyncIterator](): AsyncIterator<Int16Array>;
  /**
   * The audio as raw 16 kHz mono signed 16-bit little-endian Buffers; ends
   * after `stopped`, is destroyed with the error of a failed session.
   * Destroying it cancels the session. Chunks not yet taken by the iterator
   * go into it, later ones go only to it. It does not slow the helper down:
   * what the consumer has not read yet is buffered (readableLength).
   */
  stream(): Readable;
  /** Cancels the session if it still runs and waits for its end. */
  [Symbol.asyncDispose](): Promise<void>;

  on<K extends keyof SessionEvents>(event: K, listener: (...args: SessionEvents[K]) => void): this;
  once<K extends keyof SessionEvents>(event: K, listener: (...args: SessionEvents[K]) => void): this;
  off<K extends keyof SessionEvents>(event: K, listener: (...args: SessionEvents[K]) => void): this;
}

export interface SpeechHelperOptions {
  /**
   * Path of the helper binary; default: $PLOVERN_HELPER, the binary shipped
   * in the package for this machine (prebuilds/linux-x64/ or prebuilds/linux-arm64/,
   * by process.arch), beside the package, then $PATH.
   */
  helperPath?: string;
  /** Arguments for the helper (default ['--stdio']). */
  args?: string[];
  /** Environment of the helper process (default process.env). */
  env?: NodeJS.ProcessEnv;
  /** How long open() waits for the hello reply (default 10000 ms). */
  handshakeTimeoutMs?: number;
  /**
   * @deprecated Ignored: a start is sent only after the previous session's
   * final event, and a `session_active` answer is that start's failure.
   */
  startRetries?: number;
  /** @deprecated Ignored, as startRetries. */
  startRetryDelayMs?: number;
}

export interface ArmOptions {
  /** The microphone to keep open (an `id` from listDevices()); absent or '': the default. */
  deviceId?: string;
  /** How much audio before a start to keep: a whole number of ms from 0 to 3000 (helper default 500). */
  preRollMs?: number;
  /**
   * While armed and no session runs, the helper emits 'level' for every this
   * many ms (whole number, 20 to 1000), counted from the arm and again after
   * each session. Needs helper 0.4.0.
   */
  levelIntervalMs?: number;
  /** While armed and no session runs, the helper emits 'input' on each change. Needs helper 0.4.0. */
  watchInput?: boolean;
  /** Aborting before the answer rejects with code 'aborted' and releases the microphone again. */
  signal?: AbortSignal;
}

export interface WatchDevicesOptions {
  /** Aborting it ends the watch (as unwatchDevices()); already aborted, rejects with code 'aborted'. */
  signal?: AbortSignal;
}

export interface SpeechHelperEvents {
  /** Every event line the helper wrote, parsed. */
  event: [event: Record<string, unknown>];
  /** One line the helper wrote to standard error. */
  stderr: [line: string];
  /** Output that did not fit the protocol; it was ignored. */
  warning: [message: string];
  /** The helper keeps a microphone open for the next session (armed became true). */
  armed: [];
  /**
   * armed became false: after disarm() or a start on another device (no
   * error), or because the armed microphone was lost (the helper's `disarmed`
   * event with its code and message, as a HelperError), a session on it
   * failed or an arm failed (that session's or arm's HelperError, code
   * 'runtime_error'). Not emitted when the helper exits ('exit' is).
   */
  disarmed: [error?: HelperError];
  /** Armed with levelIntervalMs and no session running: the level of each interval. */
  level: [level: Level];
  /** Armed with watchInput and no session running: the input's new state. */
  input: [state: InputState];
  /** While watching (watchDevices()): the whole new list, each time it changes. */
  devices: [devices: CaptureDevice[]];
  exit: [info: HelperExitInfo];
}

export declare class SpeechHelper extends EventEmitter {
  /** Spawns the helper and checks its protocol version with `hello`. */
  static open(options?: SpeechHelperOptions): Promise<SpeechHelper>;
  /** Prefer SpeechHelper.open(), which also performs the handshake. */
  constructor(options?: SpeechHelperOptions);
  /** The reply to the handshake: set by open(), absent on a helper made with the constructor alone. */
  versions?: HelloReply;
  readonly path: string;
  readonly pid: number | undefined;
  readonly exitInfo: HelperExitInfo | null;
  readonly activeSession: Session | null;
  hello(): Promise<HelloReply>;
  /** The capture devices; rejects with 'unsupported_command' from helpers before 0.2.0. */
  listDevices(): Promise<CaptureDevice[]>;
  /**
   * Resolves with the capture devices, then emits 'devices' with the whole
   * list each time it changes, until unwatchDevices() or the signal aborts.
   * Rejects with 'unsupported_command' from helpers before 0.4.0.
   */
  watchDevices(options?: WatchDevicesOptions): Promise<CaptureDevice[]>;
  /** Ends the watch; no 'devices' event follows. */
  unwatchDevices(): Promise<void>;
  /**
   * True while the helper keeps a microphone open between sessions: from
   * arm()'s answer until disarm(), a start on another device, the loss of the
   * microphone, a failed session on it, or the helper's exit.
   */
  readonly armed: boolean;
  /**
   * Pre-roll: opens the microphone now and keeps its last `preRollMs` in the
   * helper's memory, so that the next session on the same device begins with
   * the audio from just before its start (words spoken while the key went
   * down are not cut). Stays armed across sessions. Resolves once audio flows;
   * rejects with the helper's error (`runtime_error`: the device could not be
   * opened, nothing is armed, also after a re-arm; `invalid_command`; `session_active` while a
   * session runs; `unsupported_command` before helper 0.3.0). While armed the
   * microphone is open and desktops show it: arm only when the user asked for
   * instant start, and disarm() when the app is idle.
   */
  arm(options?: ArmOptions): Promise<void>;
  /** Releases the armed microphone; resolves on `disarmed`, also when nothing was armed. */
  disarm(): Promise<void>;
  /**
   * Starts a session; the id defaults to a fresh UUID. Started while the
   * previous session is ending, it is sent once that one has sent its final
   * event; a `session_active` answer is that session's failure.
   */
  startSession(id?: string, options?: SessionOptions): Session;
  startSession(options: SessionStartOptions): Session;
  /**
   * Closes the helper's input (the active session is cancelled and ends with
   * `stopped`), waits up to timeoutMs (default 5000) for the exit, then kills.
   */
  close(options?: { timeoutMs?: number }): Promise<HelperExitInfo>;
  /** Kills the helper (SIGKILL) and waits until it is gone. */
  kill(): Promise<HelperExitInfo>;
  [Symbol.asyncDispose](): Promise<void>;

  on<K extends keyof SpeechHelperEvents>(event: K, listener: (...args: SpeechHelperEvents[K]) => void): this;
  once<K extends keyof SpeechHelperEvents>(event: K, listener: (...args: SpeechHelperEvents[K]) => void): this;
  off<K extends keyof SpeechHelperEvents>(event: K, listener: (...args: SpeechHelperEvents[K]) => void): this;
}

/** Decodes a `pcm` event's base64 `data` into samples, independent of host byte order. */
export declare function decodePcm(base64: string | Uint8Array): Int16Array;

/** Resolves the helper's path as SpeechHelper does; null when nothing is found. */
export declare function findHelper(explicitPath?: string, env?: NodeJS.ProcessEnv): string | null;
/**
 * Why findHelper() found nothing, as the helper_not_found error says it: on
 * a machine whose architecture the package has no helper for, also which
 * architectures it has one for.
 */
export declare function helperNotFoundMessage(): string;
