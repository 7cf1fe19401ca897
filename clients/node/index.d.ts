import { EventEmitter } from 'node:events';

/** The wire protocol version this client speaks; a helper reporting another is refused. */
export declare const PROTOCOL_VERSION: 3;
/** Samples per second of the PCM the helper delivers (mono, signed 16-bit). */
export declare const SAMPLE_RATE: 16000;
export declare const HELPER_NAME: 'plovern-speech-helper';

/**
 * Error codes: the helper's own (`invalid_command`, `unsupported_command`,
 * `session_active`, `runtime_error`) and the client's (`helper_not_found`,
 * `spawn_failed`, `handshake_timeout`, `protocol_mismatch`, `helper_exited`,
 * `helper_closed`).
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
  | (string & {});

export declare class HelperError extends Error {
  constructor(code: HelperErrorCode, message: string, sessionId?: string);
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

export interface SessionSummary {
  sessionId: string;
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
}

export interface SessionEvents {
  recording: [];
  pcm: [chunk: Int16Array];
  stopped: [summary: SessionSummary];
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
  readonly ended: boolean;
  /** 'stop' or 'cancel' once requested, else null. */
  readonly requested: 'stop' | 'cancel' | null;
  /** Resolves once the helper accepted the start; rejects with its refusal. */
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

  on<K extends keyof SessionEvents>(event: K, listener: (...args: SessionEvents[K]) => void): this;
  once<K extends keyof SessionEvents>(event: K, listener: (...args: SessionEvents[K]) => void): this;
  off<K extends keyof SessionEvents>(event: K, listener: (...args: SessionEvents[K]) => void): this;
}

export interface SpeechHelperOptions {
  /** Path of the helper binary; default: $PLOVERN_HELPER, beside the package, then $PATH. */
  helperPath?: string;
  /** Arguments for the helper (default ['--stdio']). */
  args?: string[];
  /** Environment of the helper process (default process.env). */
  env?: NodeJS.ProcessEnv;
  /** How long open() waits for the hello reply (default 10000 ms). */
  handshakeTimeoutMs?: number;
  /**
   * How often a start refused with `session_active` right after this client's
   * previous session ended is sent again (default 8), and the first delay
   * between attempts (default 2 ms, doubling, at most 250 ms).
   */
  startRetries?: number;
  startRetryDelayMs?: number;
}

export interface SpeechHelperEvents {
  /** Every event line the helper wrote, parsed. */
  event: [event: Record<string, unknown>];
  /** One line the helper wrote to standard error. */
  stderr: [line: string];
  /** Output that did not fit the protocol; it was ignored. */
  warning: [message: string];
  exit: [info: HelperExitInfo];
}

export declare class SpeechHelper extends EventEmitter {
  /** Spawns the helper and checks its protocol version with `hello`. */
  static open(options?: SpeechHelperOptions): Promise<SpeechHelper>;
  /** Prefer SpeechHelper.open(), which also performs the handshake. */
  constructor(options?: SpeechHelperOptions);
  /** The reply to the handshake (set by open()). */
  versions: HelloReply;
  readonly path: string;
  readonly pid: number | undefined;
  readonly exitInfo: HelperExitInfo | null;
  readonly activeSession: Session | null;
  hello(): Promise<HelloReply>;
  /** Starts a session; the id defaults to a fresh UUID. */
  startSession(id?: string, options?: SessionOptions): Session;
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
export declare function decodePcm(base64: string): Int16Array;

/** Resolves the helper's path as SpeechHelper does; null when nothing is found. */
export declare function findHelper(explicitPath?: string, env?: NodeJS.ProcessEnv): string | null;
