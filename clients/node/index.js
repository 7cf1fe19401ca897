// Parent-side client for plovern-speech-helper: spawns the helper, speaks its
// JSON-lines protocol and turns dictation sessions into Int16Array chunks.
// The protocol itself is lib/protocol.js (no I/O), the child process
// lib/transport.js; this file ties them into the API.
import { randomUUID } from 'node:crypto';
import { EventEmitter } from 'node:events';

import { HelperError, PROTOCOL_VERSION, Protocol, command } from './lib/protocol.js';
import { Session } from './lib/session.js';
import { HelperProcess, findHelper, helperNotFoundMessage } from './lib/transport.js';

export { HelperError, PROTOCOL_VERSION, SAMPLE_RATE, decodePcm } from './lib/protocol.js';
export { Session } from './lib/session.js';
export { HELPER_NAME, findHelper, helperNotFoundMessage } from './lib/transport.js';

// A listener that throws must not break the reader, which would lose the
// rest of the helper's output: report it as uncaught, asynchronously.
function rethrowLater(error) {
  process.nextTick(() => {
    throw error;
  });
}

// What an arm may ask for.
const ARM_MEMBERS = ['deviceId', 'preRollMs', 'levelIntervalMs', 'watchInput'];

function abortError(what, signal) {
  return new HelperError('aborted', `${what} was aborted.`, undefined, { cause: signal.reason });
}

/**
 * A running helper process. Create it with `await SpeechHelper.open(options)`;
 * end it with `await helper.close()`.
 */
export class SpeechHelper extends EventEmitter {
  #process;
  #protocol;
  #closing = false;
  #exitDone;
  #control;

  /** Use SpeechHelper.open(). */
  constructor(options = {}) {
    super();
    const path = findHelper(options.helperPath, options.env ?? process.env);
    if (!path) throw new HelperError('helper_not_found', helperNotFoundMessage());
    // Listeners run after the protocol's state is updated; one that throws
    // must not leave the command queue or a session half-handled.
    const emit = (name, ...args) => {
      try {
        this.emit(name, ...args);
      } catch (error) {
        rethrowLater(error);
      }
    };
    this.#protocol = new Protocol({
      write: (text) => this.#process.write(text),
      emit,
      warn: (message) => emit('warning', message),
    });
    this.#control = {
      request: (session, kind) => this.#protocol.requestSession(session, kind),
      ended: (session, error) => this.#protocol.sessionEnded(session, error),
    };
    const helper = new HelperProcess(path, { args: options.args, env: options.env ?? process.env });
    this.#process = helper;
    this.#exitDone = new Promise((resolve) => helper.once('exit', resolve));
    helper.on('line', (line) => {
      try {
        const event = this.#protocol.receive(line);
        if (event) this.emit('event', event);
      } catch (error) {
        rethrowLater(error);
      }
    });
    helper.on('stderr', (line) => emit('stderr', line));
    helper.once('exit', (info) => {
      this.#protocol.gone((sessionId) => this.#goneError(sessionId));
      emit('exit', info);
    });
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
    return this.#process.path;
  }

  get pid() {
    return this.#process.pid;
  }

  /** Exit information once the process has ended, else null. */
  get exitInfo() {
    return this.#process.exitInfo;
  }

  /** The session that has not ended yet, if any. */
  get activeSession() {
    return this.#protocol.activeSession;
  }

  // Sends one command; its promise settles with the answer.
  #ask(command) {
    return new Promise((resolve, reject) => this.#protocol.send(command, { resolve, reject }));
  }

  /** Sends `hello`; resolves with { protocolVersion, helperVersion }. */
  hello() {
    return this.#ask({ type: 'hello' });
  }

  /**
   * Lists the capture devices: [{ id, name, isDefault }], in the sound
   * system's order. Rejects with code 'unsupported_command' from a helper
   * older than 0.2.0.
   */
  listDevices() {
    return this.#ask({ type: 'listDevices' });
  }

  /**
   * Watches the list of capture devices: resolves with the list now, then
   * emits 'devices' with the whole new list each time it changes (a device
   * added, removed or renamed, or another one made the default) until
   * unwatchDevices() or the signal aborts. Rejects with code
   * 'unsupported_command' from a helper before 0.4.0, and 'aborted' when the
   * signal aborts first.
   */
  watchDevices({ signal } = {}) {
    return new Promise((resolve, reject) => {
      if (signal?.aborted) {
        reject(abortError('Watching the devices', signal));
        return;
      }
      let answered = false;
      const onAbort = () => {
        this.unwatchDevices().catch(() => {});
        if (!answered) reject(abortError('Watching the devices', signal));
      };
      signal?.addEventListener('abort', onAbort, { once: true });
      this.#protocol.send(
        { type: 'watchDevices' },
        {
          resolve: (devices) => {
            answered = true;
            resolve(devices);
          },
          reject: (error) => {
            answered = true;
            signal?.removeEventListener('abort', onAbort);
            reject(error);
          },
        },
      );
    });
  }

  /** Ends the watch: no 'devices' event follows. Resolves once the helper has read it. */
  async unwatchDevices() {
    await this.#ask({ type: 'unwatchDevices' });
  }

  /**
   * True while the helper keeps a microphone open for the next session (from
   * the `armed` answer until disarm(), a start on another device, the loss of
   * that microphone, a failed session on it, or the helper's exit).
   */
  get armed() {
    return this.#protocol.armed;
  }

  /**
   * Opens the microphone (deviceId; absent: the default) now and keeps its
   * last preRollMs (helper default 500) in the helper's memory, so that the
   * next session on it begins with that audio from before the start. With
   * levelIntervalMs or watchInput, the helper emits 'level' and 'input' while
   * armed and no session runs. Resolves once audio flows into it. Rejects
   * with the helper's HelperError: a `runtime_error` when the device cannot
   * be opened (then nothing is armed, also after a re-arm), `invalid_command`
   * for bad members, `session_active` while a session runs,
   * `unsupported_command` from helpers before 0.3.0. An abort before the
   * answer rejects with code 'aborted' and releases the microphone again.
   * While armed the microphone is open (desktops show it): disarm() when the
   * app is idle.
   */
  arm(options = {}) {
    const { signal } = options;
    return new Promise((resolve, reject) => {
      if (signal?.aborted) {
        reject(abortError('Arming the microphone', signal));
        return;
      }
      const armCommand = { type: 'arm', ...command(ARM_MEMBERS, options) };
      const entry = {
        resolve: () => {
          signal?.removeEventListener('abort', onAbort);
          resolve();
        },
        reject: (error) => {
          signal?.removeEventListener('abort', onAbort);
          reject(error);
        },
      };
      const onAbort = () => {
        entry.abandoned = true;
        reject(abortError('Arming the microphone', signal));
        // The helper reads commands in order: this releases what the arm opens.
        this.#protocol.send({ type: 'disarm' }, { resolve: () => {}, reject: () => {} });
      };
      signal?.addEventListener('abort', onAbort, { once: true });
      this.#protocol.send(armCommand, entry);
    });
  }

  /**
   * Closes the armed microphone (a session running on it keeps it until it
   * ends). Resolves on the helper's `disarmed`, also when nothing was armed.
   */
  async disarm() {
    await this.#ask({ type: 'disarm' });
  }

  /**
   * Starts a dictation session and returns it at once; `await session.ready`
   * waits until it records. Takes an id (a fresh UUID when omitted) and
   * options, or the options alone (with `id` among them). A start made while
   * this client's previous session is ending (stop() or cancel() not awaited)
   * is sent once that session has sent its final event; a `session_active`
   * answer is then that session's failure, never sent again.
   */
  startSession(id, options) {
    if (id !== null && typeof id === 'object' && options === undefined) {
      options = id;
      id = options.id;
    }
    options = options ?? {};
    const sessionId = id === undefined ? randomUUID() : id;
    const session = new Session(this.#control, sessionId, options);
    if (!this.#process.exitInfo && !this.#closing && !session._watchSignal()) {
      session._abortBeforeStart();
      return session;
    }
    this.#protocol.startSession(session);
    return session;
  }

  /**
   * Ends the helper: closes its standard input (it cancels any active session,
   * writes that session's final event and exits), waits up to timeoutMs, then
   * kills it. Resolves with { code, signal }.
   */
  async close({ timeoutMs = 5000 } = {}) {
    if (!this.#process.exitInfo) {
      this.#closing = true;
      this.#protocol.closing((sessionId) => this.#goneError(sessionId));
      this.#process.endInput();
      let timer;
      const timedOut = await Promise.race([
        this.#exitDone.then(() => false),
        new Promise((resolve) => {
          timer = setTimeout(() => resolve(true), timeoutMs);
        }),
      ]);
      clearTimeout(timer);
      if (timedOut) {
        this.#process.kill();
        await this.#exitDone;
      }
    }
    return this.#exitInfo();
  }

  /** Kills the helper at once (SIGKILL) and waits for it to be gone. */
  async kill() {
    if (!this.#process.exitInfo) {
      this.#closing = true;
      this.#protocol.closing((sessionId) => this.#goneError(sessionId));
      this.#process.kill();
      await this.#exitDone;
    }
    return this.#exitInfo();
  }

  #exitInfo() {
    const info = this.#process.exitInfo;
    return info && { code: info.code, signal: info.signal };
  }

  #goneError(sessionId) {
    const info = this.#process.exitInfo;
    if (info?.error) {
      return new HelperError('spawn_failed', this.#exitMessage(), sessionId, { cause: info.error });
    }
    if (info) return new HelperError('helper_exited', this.#exitMessage(), sessionId);
    return new HelperError('helper_closed', 'The helper is being closed.', sessionId);
  }

  #exitMessage() {
    const info = this.#process.exitInfo ?? {};
    if (info.error) return `${this.path} could not be started: ${info.error.message}.`;
    const how = info.signal ? `was ended by ${info.signal}` : `exited with status ${info.code}`;
    const expected = this.#closing ? '' : ' unexpectedly';
    const tail = this.#process.stderrTail;
    return `${this.path} ${how}${expected}${tail.length ? ` (stderr: ${tail.join(' | ')})` : ''}.`;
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
