// Parent-side client for plovern-speech-helper: spawns the helper, speaks its
// JSON-lines protocol and turns dictation sessions into Int16Array chunks.
import { spawn } from 'node:child_process';
import { randomUUID } from 'node:crypto';
import { EventEmitter } from 'node:events';
import { accessSync, constants as fsConstants, readdirSync, statSync } from 'node:fs';
import { delimiter, dirname, join, sep } from 'node:path';
import { Readable } from 'node:stream';
import { StringDecoder } from 'node:string_decoder';
import { fileURLToPath } from 'node:url';

export const PROTOCOL_VERSION = 3;
export const SAMPLE_RATE = 16000;
export const HELPER_NAME = 'plovern-speech-helper';

const PACKAGE_DIR = dirname(fileURLToPath(import.meta.url));

// Errors the helper reports as answers to a command (in command order, before
// it reads the next line), as opposed to errors that end a session.
const COMMAND_ERROR_CODES = new Set(['invalid_command', 'unsupported_command', 'session_active']);

// Commands the helper answers with an event of their own; every other command
// is followed by a `hello` fence (see SpeechHelper.#pending).
const REPLIES = new Map([
  ['hello', 'hello'],
  ['listDevices', 'devices'],
  ['arm', 'armed'],
  ['disarm', 'disarmed'],
]);

// What the helper says, without a session id, when the microphone it keeps
// armed between sessions goes away.
const ARMED_MICROPHONE_LOST = 'The microphone stopped unexpectedly.';

/** Every failure this package reports: the helper's own error events and the client's. */
export class HelperError extends Error {
  constructor(code, message, sessionId, options) {
    super(message, options);
    this.name = 'HelperError';
    this.code = code;
    this.sessionId = sessionId;
  }
}

/**
 * Decodes the `data` of a `pcm` event (base64 of signed 16-bit little-endian
 * samples) into an Int16Array, whatever the host's byte order.
 */
export function decodePcm(base64) {
  const bytes = typeof base64 === 'string' ? Buffer.from(base64, 'base64') : base64;
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const samples = new Int16Array(bytes.byteLength >> 1);
  for (let i = 0; i < samples.length; i++) samples[i] = view.getInt16(2 * i, true);
  return samples;
}

// Samples as signed 16-bit little-endian bytes, whatever the host's byte order.
function toS16le(samples) {
  const bytes = Buffer.alloc(samples.length * 2);
  for (let i = 0; i < samples.length; i++) bytes.writeInt16LE(samples[i], 2 * i);
  return bytes;
}

function isExecutableFile(file) {
  try {
    if (!statSync(file).isFile()) return false;
    accessSync(file, fsConstants.X_OK);
    return true;
  } catch {
    return false;
  }
}

// Inside an Electron app packed into an asar archive, this package's files
// are read from the archive, but a program can only be started from the copy
// unpacked beside it (app.asar.unpacked).
function unpackedFromAsar(file) {
  const packed = `${sep}app.asar${sep}`;
  return file.includes(packed) ? file.replace(packed, `${sep}app.asar.unpacked${sep}`) : null;
}

/**
 * Finds the helper binary: the explicit path if given, else $PLOVERN_HELPER,
 * else beside this package (the binary shipped in its prebuilds/ for this
 * platform and architecture, process.arch, its folder or its bin/), else the
 * first match on $PATH. Returns null when none is an executable file
 * (helperNotFoundMessage() then says why).
 */
export function findHelper(explicitPath, env = process.env) {
  if (explicitPath) return explicitPath;
  if (env.PLOVERN_HELPER) return env.PLOVERN_HELPER;
  const candidates = [];
  for (const file of [
    join(PACKAGE_DIR, 'prebuilds', `${process.platform}-${process.arch}`, HELPER_NAME),
    join(PACKAGE_DIR, HELPER_NAME),
    join(PACKAGE_DIR, 'bin', HELPER_NAME),
  ]) {
    const unpacked = unpackedFromAsar(file);
    if (unpacked) candidates.push(unpacked);
    candidates.push(file);
  }
  for (const dir of (env.PATH ?? '').split(delimiter)) {
    if (dir) candidates.push(join(dir, HELPER_NAME));
  }
  return candidates.find(isExecutableFile) ?? null;
}

// The <platform>-<arch> folders of prebuilds/ that hold a helper.
function bundledPlatforms() {
  try {
    return readdirSync(join(PACKAGE_DIR, 'prebuilds'))
      .filter((name) => isExecutableFile(join(PACKAGE_DIR, 'prebuilds', name, HELPER_NAME)))
      .sort();
  } catch {
    return [];
  }
}

/**
 * What went wrong when findHelper() found nothing: on a machine whose
 * architecture the package carries no helper for, which ones it does carry.
 */
export function helperNotFoundMessage() {
  const message = `Cannot find ${HELPER_NAME}: pass helperPath, set PLOVERN_HELPER or put it on PATH.`;
  const bundled = bundledPlatforms();
  const here = `${process.platform}-${process.arch}`;
  if (bundled.length === 0 || bundled.includes(here)) return message;
  return `${message} This package carries it for ${bundled.join(', ')}, not for this machine (${here}).`;
}

function deferred() {
  let resolve;
  let reject;
  const promise = new Promise((res, rej) => {
    resolve = res;
    reject = rej;
  });
  // Nobody may be awaiting it; a rejection must not crash the process.
  promise.catch(() => {});
  return { promise, resolve, reject };
}

// A listener that throws must not break the reader, which would lose the
// rest of the helper's output: report it as uncaught, asynchronously.
function rethrowLater(error) {
  process.nextTick(() => {
    throw error;
  });
}

/**
 * One dictation session. Created by SpeechHelper.startSession(); yields PCM
 * chunks through its async iterator, 'pcm' events or stream().
 */
export class Session extends EventEmitter {
  #control;
  #queue = [];
  #queueChunks;
  #waiters = [];
  #ready = deferred();
  #finished = deferred();
  #error = null;
  #errorThrown = false;
  #ended = false;
  #recorded = false;
  #requested = null;
  #aborted = false;
  #endedBy = null;
  #closing = false;
  #signal = null;
  #onAbort = null;
  #stream = null;
  /** 'starting' | 'recording' | 'stopping' | 'stopped' | 'failed' */
  #state = 'starting';
  #samples = 0;
  #chunks = 0;
  #peak = 0;
  #events = { recording: 0, pcm: 0, stopped: 0, error: 0 };
  // What the start command asks for besides the id.
  #startFields;
  // Starts sent so far, and the timer of the next one while a refused start
  // waits to be sent again.
  #attempts = 0;
  #retryTimer = null;

  constructor(control, id, { queue = true, signal, deviceId, endOnSilenceMs, silenceThresholdDbfs } = {}) {
    super();
    this.#control = control;
    this.#queueChunks = queue;
    this.id = id;
    // Members left out stay out of the command: the helper's defaults apply,
    // and a helper without these features sees the start it always saw.
    this.#startFields = Object.fromEntries(
      Object.entries({ deviceId, endOnSilenceMs, silenceThresholdDbfs }).filter(([, value]) => value !== undefined),
    );
    if (signal) {
      this.#signal = signal;
      this.#onAbort = () => this.#abort();
    }
  }

  /**
   * Resolves once the helper records (its `recording` event): the microphone
   * is open. Rejects with the session's HelperError if it fails first, and
   * with code 'session_ended' if it was stopped, cancelled, aborted or closed
   * before it recorded.
   */
  get ready() {
    return this.#ready.promise;
  }

  /** Resolves with the summary on `stopped`, rejects with a HelperError on failure. */
  get finished() {
    return this.#finished.promise;
  }

  get ended() {
    return this.#ended;
  }

  get state() {
    return this.#state;
  }

  /** Samples received (16 kHz mono). */
  get samples() {
    return this.#samples;
  }

  /** `pcm` events received. */
  get chunks() {
    return this.#chunks;
  }

  /** Largest absolute sample value received. */
  get peak() {
    return this.#peak;
  }

  /** Events received for this session, by type (a copy). */
  get events() {
    return { ...this.#events };
  }

  /**
   * What ended the session, once it has ended: 'stop', 'cancel' or 'abort'
   * (asked for by the app), 'silence' (the helper ended it after the speaker
   * stopped, as asked by endOnSilenceMs), 'close' (helper.close() while it
   * ran), or 'error' (it failed, also when the helper went away). Null before.
   */
  get endedBy() {
    return this.#endedBy;
  }

  /** Asks the helper to deliver what was captured, then end. Resolves with the summary. */
  stop() {
    return this.#request('stop');
  }

  /** Asks the helper to end at once, dropping audio not yet delivered. */
  cancel() {
    return this.#request('cancel');
  }

  #request(kind) {
    if (!this.#ended) {
      // A cancel may still cut a stop short; anything else is a repeat.
      if (this.#requested === null || (kind === 'cancel' && this.#requested === 'stop')) {
        this.#requested = kind;
        if (this.#state === 'recording' || this.#state === 'starting') this.#state = 'stopping';
        this.#control.request(this, kind);
      }
    }
    return this.#finished.promise;
  }

  #abort() {
    if (this.#ended) return;
    if (this.#requested !== 'cancel') this.#aborted = true;
    this.cancel();
  }

  get requested() {
    return this.#requested;
  }

  summary() {
    return {
      sessionId: this.id,
      samples: this.#samples,
      chunks: this.#chunks,
      durationSeconds: this.#samples / SAMPLE_RATE,
      peak: this.#peak,
      endedBy: this.#endedBy,
      events: { ...this.#events },
    };
  }

  /**
   * The session's audio as a Readable of raw 16 kHz mono signed 16-bit
   * little-endian Buffers; it ends after `stopped` and is destroyed with the
   * HelperError of a failed session. Destroying it cancels the session.
   * Call it before the first chunk is wanted: chunks the async iterator
   * has not taken yet go into it, and from then on chunks go to the stream
   * instead of the iterator. The helper's output is always read at once, so
   * a consumer slower than the microphone does not hold the helper back: the
   * stream buffers (see readableLength) instead of applying backpressure.
   */
  stream() {
    if (this.#stream) return this.#stream;
    const stream = new Readable({
      read() {},
      destroy: (error, callback) => {
        if (!this.#ended) this.cancel();
        callback(error);
      },
    });
    this.#stream = stream;
    for (const chunk of this.#queue.splice(0)) stream.push(toS16le(chunk));
    if (this.#ended) this.#endStream();
    return stream;
  }

  #endStream() {
    const stream = this.#stream;
    if (!stream || stream.destroyed) return;
    if (this.#error) stream.destroy(this.#error);
    else stream.push(null);
  }

  [Symbol.asyncIterator]() {
    const next = () => {
      if (this.#queue.length > 0) return Promise.resolve({ value: this.#queue.shift(), done: false });
      if (this.#ended) {
        if (this.#error && !this.#errorThrown) {
          this.#errorThrown = true;
          return Promise.reject(this.#error);
        }
        return Promise.resolve({ value: undefined, done: true });
      }
      return new Promise((resolve, reject) => this.#waiters.push({ resolve, reject })).then(next);
    };
    return {
      next,
      // Leaving a for-await loop early means the caller wants no more audio.
      return: () => {
        if (!this.#ended) this.cancel();
        return Promise.resolve({ value: undefined, done: true });
      },
      [Symbol.asyncIterator]() {
        return this;
      },
    };
  }

  #wake() {
    for (const waiter of this.#waiters.splice(0)) waiter.resolve();
  }

  // --- called by SpeechHelper ---

  /** Begins watching the AbortSignal; false if it is already aborted. */
  _watchSignal() {
    if (!this.#signal) return true;
    if (this.#signal.aborted) return false;
    this.#signal.addEventListener('abort', this.#onAbort, { once: true });
    return true;
  }

  /** Ends a session that was never started because its signal was already aborted. */
  _abortBeforeStart() {
    this.#aborted = true;
    this.#requested = 'cancel';
    this._finish(null);
  }

  /** helper.close() is ending the helper while this session runs. */
  _closing() {
    this.#closing = true;
  }

  /** The next start command for this session; counts the attempt. */
  _startCommand() {
    this.#attempts++;
    return { type: 'start', sessionId: this.id, ...this.#startFields };
  }

  /** Starts sent so far. */
  get _attempts() {
    return this.#attempts;
  }

  /** Calls send after delayMs unless the session ends first. */
  _retryStart(delayMs, send) {
    this.#retryTimer = setTimeout(() => {
      this.#retryTimer = null;
      if (!this.#ended) send();
    }, delayMs);
  }

  /** True while a refused start waits to be sent again: the helper knows nothing of this session then. */
  get _betweenAttempts() {
    return this.#retryTimer !== null;
  }

  _event(event) {
    if (this.#ended) return;
    switch (event.type) {
      case 'recording':
        this.#events.recording++;
        this.#recorded = true;
        if (this.#state === 'starting') this.#state = 'recording';
        this.#ready.resolve();
        this.emit('recording');
        break;
      case 'pcm': {
        this.#events.pcm++;
        const bytes = Buffer.from(typeof event.data === 'string' ? event.data : '', 'base64');
        const chunk = decodePcm(bytes);
        this.#samples += chunk.length;
        this.#chunks++;
        for (const sample of chunk) {
          const magnitude = sample < 0 ? -sample : sample;
          if (magnitude > this.#peak) this.#peak = magnitude;
        }
        if (this.#stream) {
          if (!this.#stream.destroyed)
            this.#stream.push(bytes.length & 1 ? bytes.subarray(0, bytes.length - 1) : bytes);
        } else if (this.#queueChunks) {
          this.#queue.push(chunk);
        }
        this.#wake();
        this.emit('pcm', chunk);
        break;
      }
      case 'stopped':
        this.#events.stopped++;
        this._finish(null, event.reason === 'silence' ? 'silence' : undefined);
        break;
      case 'error':
        this.#events.error++;
        this._finish(new HelperError(String(event.code), String(event.message), this.id));
        break;
      default:
        break;
    }
  }

  /**
   * Ends the session: with `stopped` when error is null, else failed with
   * error. `endedBy`, when given, is what the helper says ended it; it wins
   * over a stop or cancel the helper had not acted on yet.
   */
  _finish(error, endedBy) {
    if (this.#ended) return;
    this.#ended = true;
    this.#error = error;
    this.#state = error ? 'failed' : 'stopped';
    clearTimeout(this.#retryTimer);
    this.#retryTimer = null;
    if (error) this.#endedBy = 'error';
    else if (endedBy) this.#endedBy = endedBy;
    else if (this.#aborted) this.#endedBy = 'abort';
    else if (this.#requested !== null) this.#endedBy = this.#requested;
    else if (this.#closing) this.#endedBy = 'close';
    else this.#endedBy = 'stop';
    if (this.#signal) this.#signal.removeEventListener('abort', this.#onAbort);
    this.#control.ended(this, error);
    if (error) {
      this.#ready.reject(error);
      this.#finished.reject(error);
    } else {
      if (!this.#recorded) {
        this.#ready.reject(
          new HelperError('session_ended', 'The session ended before it recorded.', this.id, {
            cause: this.#aborted ? this.#signal?.reason : undefined,
          }),
        );
      }
      this.#finished.resolve(this.summary());
    }
    this.#wake();
    this.#endStream();
    if (error) {
      if (this.listenerCount('error') > 0) this.emit('error', error);
    } else {
      this.emit('stopped', this.summary());
    }
  }
}

// `await using session = helper.startSession()` where the runtime has it:
// leaving the block cancels a session that still runs and waits for its end.
if (typeof Symbol.asyncDispose === 'symbol') {
  Object.defineProperty(Session.prototype, Symbol.asyncDispose, {
    value: async function asyncDispose() {
      if (!this.ended) this.cancel();
      try {
        await this.finished;
      } catch {
        // Its failure was reported through finished and 'error' already.
      }
    },
    writable: true,
    configurable: true,
  });
}

/**
 * A running helper process. Create it with `await SpeechHelper.open(options)`;
 * end it with `await helper.close()`.
 */
export class SpeechHelper extends EventEmitter {
  #child;
  #path;
  #decoder = new StringDecoder('utf8');
  #partial = '';
  // Commands written whose answer is still outstanding, in the order written.
  // Every command without a reply of its own (all but `hello` and
  // `listDevices`) is followed by a `hello` fence: the helper answers each
  // line (error or reply) before reading the next, so an error without a
  // session id belongs to the oldest unanswered command, and a `hello` reply
  // means every command before its fence was accepted.
  #pending = [];
  #sessions = new Map();
  // Sessions whose start waits for the sessions before them to end.
  #waiting = [];
  #startRetries;
  #startRetryDelayMs;
  #closing = false;
  #exited = false;
  #exitInfo = null;
  #exitDone = deferred();
  #exitTimer = null;
  #stderrTail = [];
  #stderrPartial = '';
  #control;
  // The helper keeps a microphone open between sessions (see arm()).
  #armed = false;

  /** Use SpeechHelper.open(). */
  constructor(options = {}) {
    super();
    const path = findHelper(options.helperPath, options.env ?? process.env);
    if (!path) {
      throw new HelperError('helper_not_found', helperNotFoundMessage());
    }
    this.#path = path;
    this.#startRetries = options.startRetries ?? 8;
    this.#startRetryDelayMs = options.startRetryDelayMs ?? 2;
    this.#control = {
      request: (session, kind) => this.#requestSession(session, kind),
      ended: (session, error) => {
        if (this.#sessions.get(session.id) === session) this.#sessions.delete(session.id);
        // A session on the armed microphone that fails takes it down with it
        // (one on another device was preceded by `disarmed`), silently.
        if (error?.code === 'runtime_error') this.#setArmed(false, error);
        const waiting = this.#waiting.indexOf(session);
        if (waiting !== -1) this.#waiting.splice(waiting, 1);
        this.#sendWaitingStart();
      },
    };

    // In a process group of its own, so that a terminal's Ctrl-C (sent to
    // the whole foreground group) reaches only this program, which decides
    // how the session ends. The helper still ends with its parent: its
    // standard input ends when the parent goes away.
    const child = spawn(path, options.args ?? ['--stdio'], {
      env: options.env ?? process.env,
      stdio: ['pipe', 'pipe', 'pipe'],
      detached: true,
    });
    this.#child = child;
    child.stdout.on('data', (chunk) => this.#onStdout(chunk));
    child.stderr.on('data', (chunk) => this.#onStderr(chunk));
    // EPIPE after the helper died: its exit is reported through 'close'.
    child.stdin.on('error', () => {});
    child.on('error', (error) => {
      if (child.pid === undefined) {
        this.#finalize({ code: null, signal: null, error });
      }
    });
    child.on('exit', (code, signal) => {
      // 'close' normally follows once stdout is drained; a descendant that
      // inherited the pipes must not keep us waiting for it forever.
      this.#exitTimer = setTimeout(() => this.#finalize({ code, signal }), 1000);
      this.#exitTimer.unref();
    });
    child.on('close', (code, signal) => this.#finalize({ code, signal }));
  }

  /**
   * Spawns the helper and performs the `hello` handshake. Rejects with
   * HelperError code 'protocol_mismatch' if the helper does not speak
   * protocol 3 (the process is then ended).
   */
  static async open(options = {}) {
    const helper = new SpeechHelper(options);
    const timeoutMs = options.handshakeTimeoutMs ?? 10000;
    let timer;
    try {
      const timeout = new Promise((_, reject) => {
        timer = setTimeout(
          () =>
            reject(new HelperError('handshake_timeout', `${helper.path} did not answer hello within ${timeoutMs} ms.`)),
          timeoutMs,
        );
      });
      const reply = await Promise.race([helper.hello(), timeout]);
      if (reply.protocolVersion !== PROTOCOL_VERSION) {
        throw new HelperError(
          'protocol_mismatch',
          `${helper.path} speaks protocol version ${JSON.stringify(reply.protocolVersion)} ` +
            `(helper version ${JSON.stringify(reply.helperVersion)}); this client needs protocol version ${PROTOCOL_VERSION}.`,
        );
      }
      helper.versions = reply;
      return helper;
    } catch (error) {
      await helper.close({ timeoutMs: 1000 });
      throw error;
    } finally {
      clearTimeout(timer);
    }
  }

  get path() {
    return this.#path;
  }

  get pid() {
    return this.#child.pid;
  }

  /** Exit information once the process has ended, else null. */
  get exitInfo() {
    return this.#exitInfo;
  }

  /** The session that has not ended yet, if any. */
  get activeSession() {
    for (const session of this.#sessions.values()) return session;
    return null;
  }

  /** Sends `hello`; resolves with { protocolVersion, helperVersion }. */
  hello() {
    return new Promise((resolve, reject) => {
      this.#send({ type: 'hello' }, { resolve, reject });
    });
  }

  /**
   * Lists the capture devices: [{ id, name, isDefault }], in the sound
   * system's order. Rejects with code 'unsupported_command' from a helper
   * older than 0.2.0.
   */
  listDevices() {
    return new Promise((resolve, reject) => {
      this.#send(
        { type: 'listDevices' },
        {
          resolve: (event) => {
            const devices = Array.isArray(event.devices) ? event.devices : [];
            resolve(
              devices.map((device) => ({
                id: String(device?.id),
                name: String(device?.name),
                isDefault: device?.isDefault === true,
              })),
            );
          },
          reject,
        },
      );
    });
  }

  /**
   * True while the helper keeps a microphone open for the next session (from
   * the `armed` answer until disarm(), a start on another device, the loss of
   * that microphone, a failed session on it, or the helper's exit).
   */
  get armed() {
    return this.#armed;
  }

  /**
   * Opens the microphone (deviceId; absent: the default) now and keeps its
   * last preRollMs (helper default 500) in the helper's memory, so that the
   * next session on it begins with that audio from before the start. Resolves
   * once audio flows into it. Rejects with the helper's HelperError: a
   * `runtime_error` when the device cannot be opened (then nothing is armed),
   * `invalid_command` for bad members, `session_active` while a session runs,
   * `unsupported_command` from helpers before 0.3.0. An abort before the
   * answer rejects with code 'aborted' and releases the microphone again.
   * While armed the microphone is open (desktops show it): disarm() when the
   * app is idle.
   */
  arm({ preRollMs, deviceId, signal } = {}) {
    return new Promise((resolve, reject) => {
      const aborted = () =>
        new HelperError('aborted', 'Arming the microphone was aborted.', undefined, { cause: signal.reason });
      if (signal?.aborted) {
        reject(aborted());
        return;
      }
      const command = { type: 'arm' };
      if (deviceId !== undefined) command.deviceId = deviceId;
      if (preRollMs !== undefined) command.preRollMs = preRollMs;
      let abandoned = false;
      const onAbort = () => {
        abandoned = true;
        reject(aborted());
        // The helper reads commands in order: this releases what the arm opens.
        this.#send({ type: 'disarm' }, { resolve: () => this.#setArmed(false), reject: () => {} });
      };
      signal?.addEventListener('abort', onAbort, { once: true });
      this.#send(command, {
        resolve: () => {
          signal?.removeEventListener('abort', onAbort);
          if (abandoned) return;
          this.#setArmed(true);
          resolve();
        },
        reject: (error) => {
          signal?.removeEventListener('abort', onAbort);
          // A device that could not be opened leaves nothing armed; a refused
          // command changes nothing.
          if (error.code === 'runtime_error') this.#setArmed(false, error);
          reject(error);
        },
      });
    });
  }

  /**
   * Closes the armed microphone (a session running on it keeps it until it
   * ends). Resolves on the helper's `disarmed`, also when nothing was armed.
   */
  disarm() {
    return new Promise((resolve, reject) => {
      this.#send(
        { type: 'disarm' },
        {
          resolve: () => {
            this.#setArmed(false);
            resolve();
          },
          reject,
        },
      );
    });
  }

  /**
   * Starts a dictation session and returns it at once; `await session.ready`
   * waits until it records. Takes an id (a fresh UUID when omitted) and
   * options, or the options alone (with `id` among them). A start made while
   * this client's previous session is ending (stop() or cancel() not awaited)
   * is sent once that session has ended. A `session_active` refusal that
   * comes right after the previous session ended is retried (see
   * startRetries): helpers before 0.2.0 finish their bookkeeping just after
   * writing a session's final event.
   */
  startSession(id, options) {
    if (id !== null && typeof id === 'object' && options === undefined) {
      options = id;
      id = options.id;
    }
    options = options ?? {};
    const sessionId = id === undefined ? randomUUID() : id;
    const session = new Session(this.#control, sessionId, options);
    if (this.#exited || this.#closing) {
      session._finish(this.#goneError(sessionId));
      return session;
    }
    if (typeof sessionId === 'string' && this.#sessions.has(sessionId)) {
      // The helper would refuse it too, and two live sessions must never
      // share an id on our side, since events are routed by id.
      session._finish(new HelperError('session_active', 'A dictation session is already active.', sessionId));
      return session;
    }
    if (!session._watchSignal()) {
      session._abortBeforeStart();
      return session;
    }
    const before = [...this.#sessions.values()];
    if (typeof sessionId === 'string') this.#sessions.set(sessionId, session);
    if (before.length > 0 && before.every((other) => other.requested !== null)) {
      this.#waiting.push(session);
    } else {
      this.#sendStart(session, before.length === 0);
    }
    return session;
  }

  // Sends the first waiting start once every session before it has ended.
  #sendWaitingStart() {
    const session = this.#waiting[0];
    if (!session || this.#exited) return;
    for (const other of this.#sessions.values()) {
      if (other !== session && !this.#waiting.includes(other)) return;
    }
    this.#waiting.shift();
    this.#sendStart(session, true);
  }

  #sendStart(session, retryable) {
    this.#send(session._startCommand(), {
      resolve: () => {},
      reject: (error) => {
        if (session.ended) return;
        if (error.code === 'session_active' && retryable && !this.#exited) {
          if (session.requested !== null) {
            // Stopped before it could start: nothing was recorded.
            session._finish(null);
            return;
          }
          if (session._attempts <= this.#startRetries) {
            const delay = Math.min(this.#startRetryDelayMs * 2 ** (session._attempts - 1), 250);
            session._retryStart(delay, () => {
              if (!this.#exited) this.#sendStart(session, true);
            });
            return;
          }
        }
        session._finish(
          new HelperError(error.code, error.message, typeof session.id === 'string' ? session.id : undefined),
        );
      },
    });
  }

  #requestSession(session, kind) {
    if (session._betweenAttempts || this.#waiting.includes(session)) {
      // Between two attempts the helper knows nothing of this session.
      session._finish(null);
      return;
    }
    if (this.#exited) return;
    // Sent also while the start is in flight: the helper reads lines in order.
    this.#send({ type: kind, sessionId: session.id }, { resolve: () => {}, reject: () => {} });
  }

  /**
   * Ends the helper: closes its standard input (it cancels any active session,
   * writes that session's final event and exits), waits up to timeoutMs, then
   * kills it. Resolves with { code, signal }.
   */
  async close({ timeoutMs = 5000 } = {}) {
    if (!this.#exited) {
      if (!this.#closing) {
        for (const session of this.#sessions.values()) session._closing();
        for (const session of this.#waiting.splice(0)) session._finish(this.#goneError(session.id));
      }
      this.#closing = true;
      this.#child.stdin.end();
      let timer;
      const timedOut = await Promise.race([
        this.#exitDone.promise.then(() => false),
        new Promise((resolve) => {
          timer = setTimeout(() => resolve(true), timeoutMs);
        }),
      ]);
      clearTimeout(timer);
      if (timedOut) {
        this.#child.kill('SIGKILL');
        await this.#exitDone.promise;
      }
    }
    return this.#exitInfo;
  }

  /** Kills the helper at once (SIGKILL) and waits for it to be gone. */
  async kill() {
    if (!this.#exited) {
      this.#closing = true;
      this.#child.kill('SIGKILL');
      await this.#exitDone.promise;
    }
    return this.#exitInfo;
  }

  #goneError(sessionId) {
    if (this.#exitInfo?.error) {
      return new HelperError('spawn_failed', this.#exitMessage(), sessionId, { cause: this.#exitInfo.error });
    }
    if (this.#exited) return new HelperError('helper_exited', this.#exitMessage(), sessionId);
    return new HelperError('helper_closed', 'The helper is being closed.', sessionId);
  }

  #exitMessage() {
    const info = this.#exitInfo ?? {};
    if (info.error) return `${this.#path} could not be started: ${info.error.message}.`;
    const how = info.signal ? `was ended by ${info.signal}` : `exited with status ${info.code}`;
    const expected = this.#closing ? '' : ' unexpectedly';
    const tail = this.#stderrTail.length ? ` (stderr: ${this.#stderrTail.join(' | ')})` : '';
    return `${this.#path} ${how}${expected}${tail}.`;
  }

  #send(command, entry) {
    if (this.#exited || this.#closing) {
      entry.reject(this.#goneError(command.sessionId));
      return;
    }
    entry.type = command.type;
    let text = JSON.stringify(command) + '\n';
    this.#pending.push(entry);
    if (!REPLIES.has(command.type)) {
      this.#pending.push({ type: 'hello', resolve: () => {}, reject: () => {} });
      text += '{"type":"hello"}\n';
    }
    this.#child.stdin.write(text);
  }

  #onStdout(chunk) {
    const text = this.#partial + this.#decoder.write(chunk);
    let start = 0;
    for (let end = text.indexOf('\n'); end !== -1; end = text.indexOf('\n', start)) {
      const line = text.slice(start, end);
      start = end + 1;
      try {
        this.#onLine(line);
      } catch (error) {
        rethrowLater(error);
      }
    }
    this.#partial = text.slice(start);
  }

  #onLine(line) {
    if (line.trim() === '') return;
    let event;
    try {
      event = JSON.parse(line);
    } catch {
      this.#warn(`unparseable line from the helper: ${line.slice(0, 200)}`);
      return;
    }
    if (event === null || typeof event !== 'object') {
      this.#warn(`unexpected line from the helper: ${line.slice(0, 200)}`);
      return;
    }
    // All state is updated before listeners run, so that one that throws
    // cannot leave the command queue or a session half-handled.
    if (event.type === 'hello') {
      this.#onReply('hello', event);
    } else if (event.type === 'devices') {
      this.#onReply('listDevices', event);
    } else if (event.type === 'armed') {
      this.#onReply('arm', event);
    } else if (event.type === 'disarmed') {
      // Also announced, unasked, before a session on another device.
      if (this.#pending.find((entry) => REPLIES.has(entry.type))?.type === 'disarm') this.#onReply('disarm', event);
      else this.#setArmed(false);
    } else if (event.type === 'error' && COMMAND_ERROR_CODES.has(event.code)) {
      this.#onCommandError(event);
    } else if (event.type === 'error' && typeof event.sessionId !== 'string') {
      this.#onErrorWithoutSession(event);
    } else if (typeof event.sessionId === 'string') {
      const session = this.#sessions.get(event.sessionId);
      if (session) session._event(event);
      else this.#warn(`event for unknown session ${JSON.stringify(event.sessionId)}: ${line.slice(0, 200)}`);
    } else {
      this.#warn(`unexpected event from the helper: ${line.slice(0, 200)}`);
    }
    this.emit('event', event);
  }

  // A reply answers the oldest command of its kind; the commands before it
  // were answered by the absence of an error.
  #onReply(commandType, event) {
    const reply =
      commandType === 'hello' ? { protocolVersion: event.protocolVersion, helperVersion: event.helperVersion } : event;
    while (this.#pending.length > 0 && !REPLIES.has(this.#pending[0].type)) this.#pending.shift().resolve();
    if (this.#pending[0]?.type === commandType) {
      this.#pending.shift().resolve(reply);
      return;
    }
    this.#warn(`${event.type} reply without a ${commandType} command`);
  }

  #onCommandError(event) {
    const entry = this.#pending[0];
    const error = new HelperError(
      event.code,
      String(event.message),
      typeof event.sessionId === 'string' ? event.sessionId : undefined,
    );
    if (!entry || entry.type === 'hello') {
      this.#warn(`error not matching any command: ${event.code}: ${event.message}`);
      return;
    }
    this.#pending.shift();
    entry.reject(error);
  }

  // Either the answer to an `arm` (the device could not be opened) or, unasked,
  // the loss of the armed microphone while no session ran. An `arm` waiting
  // for its answer is always the oldest command when its error comes; only a
  // loss racing a new `arm` reads the same way, told apart by its text.
  #onErrorWithoutSession(event) {
    const message = String(event.message);
    if (this.#pending[0]?.type === 'arm' && !(this.#armed && message === ARMED_MICROPHONE_LOST)) {
      this.#onCommandError(event);
      return;
    }
    if (this.#armed) this.#setArmed(false, new HelperError(String(event.code), message));
    else this.#warn(`error not matching any command: ${event.code}: ${message}`);
  }

  // Emits 'armed', or 'disarmed' (with the error that caused it, if any), on
  // each change only.
  #setArmed(armed, error) {
    if (this.#armed === armed) return;
    this.#armed = armed;
    try {
      if (armed) this.emit('armed');
      else this.emit('disarmed', error);
    } catch (listenerError) {
      rethrowLater(listenerError);
    }
  }

  #onStderr(chunk) {
    const lines = (this.#stderrPartial + chunk.toString('utf8')).split('\n');
    this.#stderrPartial = lines.pop();
    for (const line of lines) {
      this.#stderrTail.push(line);
      if (this.#stderrTail.length > 5) this.#stderrTail.shift();
      this.emit('stderr', line);
    }
  }

  #warn(message) {
    this.emit('warning', message);
  }

  #finalize(info) {
    if (this.#exited) return;
    this.#exited = true;
    clearTimeout(this.#exitTimer);
    this.#armed = false;
    this.#exitInfo = { code: info.code, signal: info.signal };
    if (info.error) this.#exitInfo.error = info.error;
    const child = this.#child;
    child.stdout.removeAllListeners('data');
    child.stderr.removeAllListeners('data');
    child.removeAllListeners('exit');
    child.removeAllListeners('close');
    child.stdout.destroy();
    child.stderr.destroy();
    child.stdin.destroy();

    const pending = this.#pending.splice(0);
    for (const entry of pending) entry.reject(this.#goneError(undefined));
    this.#waiting.length = 0;
    for (const session of [...this.#sessions.values()]) session._finish(this.#goneError(session.id));
    this.#sessions.clear();
    this.#exitDone.resolve();
    this.emit('exit', this.#exitInfo);
  }
}

// `await using helper = await SpeechHelper.open()` where the runtime has it.
if (typeof Symbol.asyncDispose === 'symbol') {
  Object.defineProperty(SpeechHelper.prototype, Symbol.asyncDispose, {
    value: async function asyncDispose() {
      await this.close();
    },
    writable: true,
    configurable: true,
  });
}
