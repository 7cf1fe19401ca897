// Parent-side client for plovern-speech-helper: spawns the helper, speaks its
// JSON-lines protocol and turns dictation sessions into Int16Array chunks.
import { spawn } from 'node:child_process';
import { randomUUID } from 'node:crypto';
import { EventEmitter } from 'node:events';
import { accessSync, constants as fsConstants, statSync } from 'node:fs';
import { delimiter, dirname, join } from 'node:path';
import { StringDecoder } from 'node:string_decoder';
import { fileURLToPath } from 'node:url';

export const PROTOCOL_VERSION = 3;
export const SAMPLE_RATE = 16000;
export const HELPER_NAME = 'plovern-speech-helper';

const PACKAGE_DIR = dirname(fileURLToPath(import.meta.url));

// Errors the helper reports as answers to a command (in command order, before
// it reads the next line), as opposed to errors that end a session.
const COMMAND_ERROR_CODES = new Set(['invalid_command', 'unsupported_command', 'session_active']);

/** Every failure this package reports: the helper's own error events and the client's. */
export class HelperError extends Error {
  constructor(code, message, sessionId) {
    super(message);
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
  const bytes = Buffer.from(base64, 'base64');
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const samples = new Int16Array(bytes.byteLength >> 1);
  for (let i = 0; i < samples.length; i++) samples[i] = view.getInt16(2 * i, true);
  return samples;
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

/**
 * Finds the helper binary: the explicit path if given, else $PLOVERN_HELPER,
 * else beside this package (its folder or its bin/), else the first match on
 * $PATH. Returns null when none is an executable file.
 */
export function findHelper(explicitPath, env = process.env) {
  if (explicitPath) return explicitPath;
  if (env.PLOVERN_HELPER) return env.PLOVERN_HELPER;
  const candidates = [join(PACKAGE_DIR, HELPER_NAME), join(PACKAGE_DIR, 'bin', HELPER_NAME)];
  for (const dir of (env.PATH ?? '').split(delimiter)) {
    if (dir) candidates.push(join(dir, HELPER_NAME));
  }
  return candidates.find(isExecutableFile) ?? null;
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
 * chunks through its async iterator and 'pcm' events.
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
  #requested = null;

  constructor(control, id, { queue = true } = {}) {
    super();
    this.#control = control;
    this.#queueChunks = queue;
    this.id = id;
    /** 'starting' | 'recording' | 'stopping' | 'stopped' | 'failed' */
    this.state = 'starting';
    this.samples = 0;
    this.chunks = 0;
    this.peak = 0;
    this.events = { recording: 0, pcm: 0, stopped: 0, error: 0 };
  }

  /** Resolves once the helper has accepted the start; rejects if it refused it. */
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
        if (this.state === 'recording' || this.state === 'starting') this.state = 'stopping';
        this.#control.request(this, kind);
      }
    }
    return this.#finished.promise;
  }

  get requested() {
    return this.#requested;
  }

  summary() {
    return {
      sessionId: this.id,
      samples: this.samples,
      chunks: this.chunks,
      durationSeconds: this.samples / SAMPLE_RATE,
      peak: this.peak,
      events: { ...this.events },
    };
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

  _accepted() {
    this.#ready.resolve();
  }

  _event(event) {
    if (this.#ended) return;
    this.#ready.resolve();
    switch (event.type) {
      case 'recording':
        this.events.recording++;
        if (this.state === 'starting') this.state = 'recording';
        this.emit('recording');
        break;
      case 'pcm': {
        this.events.pcm++;
        const chunk = decodePcm(typeof event.data === 'string' ? event.data : '');
        this.samples += chunk.length;
        this.chunks++;
        for (const sample of chunk) {
          const magnitude = sample < 0 ? -sample : sample;
          if (magnitude > this.peak) this.peak = magnitude;
        }
        if (this.#queueChunks) this.#queue.push(chunk);
        this.#wake();
        this.emit('pcm', chunk);
        break;
      }
      case 'stopped':
        this.events.stopped++;
        this._finish(null);
        break;
      case 'error':
        this.events.error++;
        this._finish(new HelperError(String(event.code), String(event.message), this.id));
        break;
      default:
        break;
    }
  }

  /** Ends the session: with `stopped` when error is null, else failed with error. */
  _finish(error) {
    if (this.#ended) return;
    this.#ended = true;
    this.#error = error;
    this.state = error ? 'failed' : 'stopped';
    this.#control.ended(this);
    if (error) {
      this.#ready.reject(error);
      this.#finished.reject(error);
    } else {
      this.#ready.resolve();
      this.#finished.resolve(this.summary());
    }
    this.#wake();
    if (error) {
      if (this.listenerCount('error') > 0) this.emit('error', error);
    } else {
      this.emit('stopped', this.summary());
    }
  }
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
  // Every command but `hello` is followed by a `hello` fence: the helper
  // answers each line (error or reply) before reading the next, so an error
  // without a session id belongs to the oldest unanswered command, and a
  // `hello` reply means every command before its fence was accepted.
  #pending = [];
  #sessions = new Map();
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

  /** Use SpeechHelper.open(). */
  constructor(options = {}) {
    super();
    const path = findHelper(options.helperPath, options.env ?? process.env);
    if (!path) {
      throw new HelperError(
        'helper_not_found',
        `Cannot find ${HELPER_NAME}: pass helperPath, set PLOVERN_HELPER or put it on PATH.`,
      );
    }
    this.#path = path;
    this.#startRetries = options.startRetries ?? 8;
    this.#startRetryDelayMs = options.startRetryDelayMs ?? 2;
    this.#control = {
      request: (session, kind) => this.#requestSession(session, kind),
      ended: (session) => {
        if (this.#sessions.get(session.id) === session) this.#sessions.delete(session.id);
        if (session._retryTimer) {
          clearTimeout(session._retryTimer);
          session._retryTimer = null;
        }
      },
    };

    const child = spawn(path, options.args ?? ['--stdio'], {
      env: options.env ?? process.env,
      stdio: ['pipe', 'pipe', 'pipe'],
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
            reject(
              new HelperError(
                'handshake_timeout',
                `${helper.path} did not answer hello within ${timeoutMs} ms.`,
              ),
            ),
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
   * Starts a dictation session (id: a fresh UUID when omitted) and returns it
   * at once; `session.ready` tells whether the helper accepted it. A refusal
   * with `session_active` that comes right after this client's previous
   * session ended is retried (see startRetries): the helper finishes its
   * bookkeeping just after writing a session's final event.
   */
  startSession(id, options) {
    const sessionId = id === undefined ? randomUUID() : id;
    const session = new Session(this.#control, sessionId, options);
    if (this.#exited || this.#closing) {
      session._finish(this.#goneError(sessionId));
      return session;
    }
    if (typeof sessionId === 'string' && this.#sessions.has(sessionId)) {
      // The helper would refuse it too, and two live sessions must never
      // share an id on our side, since events are routed by id.
      session._finish(
        new HelperError('session_active', 'A dictation session is already active.', sessionId),
      );
      return session;
    }
    const retryable = this.#sessions.size === 0;
    if (typeof sessionId === 'string') this.#sessions.set(sessionId, session);
    session._attempts = 0;
    this.#sendStart(session, retryable);
    return session;
  }

  #sendStart(session, retryable) {
    session._attempts++;
    session._startInFlight = true;
    this.#send(
      { type: 'start', sessionId: session.id },
      {
        resolve: () => {
          session._startInFlight = false;
          session._accepted();
        },
        reject: (error) => {
          session._startInFlight = false;
          if (session.ended) return;
          if (error.code === 'session_active' && retryable && !this.#exited) {
            if (session.requested !== null) {
              // Stopped before it could start: nothing was recorded.
              session._finish(null);
              return;
            }
            if (session._attempts <= this.#startRetries) {
              const delay = Math.min(this.#startRetryDelayMs * 2 ** (session._attempts - 1), 250);
              session._retryTimer = setTimeout(() => {
                session._retryTimer = null;
                if (!session.ended && !this.#exited) this.#sendStart(session, true);
              }, delay);
              return;
            }
          }
          session._finish(
            new HelperError(error.code, error.message, typeof session.id === 'string' ? session.id : undefined),
          );
        },
      },
    );
  }

  #requestSession(session, kind) {
    if (session._retryTimer) {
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
    if (this.#exitInfo?.error) return new HelperError('spawn_failed', this.#exitMessage(), sessionId);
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
    if (command.type !== 'hello') {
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
      this.#onHelloReply(event);
    } else if (event.type === 'error' && COMMAND_ERROR_CODES.has(event.code)) {
      this.#onCommandError(event);
    } else if (typeof event.sessionId === 'string') {
      const session = this.#sessions.get(event.sessionId);
      if (session) session._event(event);
      else this.#warn(`event for unknown session ${JSON.stringify(event.sessionId)}: ${line.slice(0, 200)}`);
    } else {
      this.#warn(`unexpected event from the helper: ${line.slice(0, 200)}`);
    }
    this.emit('event', event);
  }

  #onHelloReply(event) {
    const reply = { protocolVersion: event.protocolVersion, helperVersion: event.helperVersion };
    while (this.#pending.length > 0) {
      const entry = this.#pending.shift();
      if (entry.type === 'hello') {
        entry.resolve(reply);
        return;
      }
      entry.resolve();
    }
    this.#warn('hello reply without a hello command');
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
