// The helper's JSON-lines protocol without any I/O: which answer belongs to
// which command, where each event goes, whether a microphone is armed and
// when a start may be sent. The transport hands it the lines the helper
// writes and writes the text it produces; both clients keep this logic in
// one such core, and replay the shared transcripts against it.

export const PROTOCOL_VERSION = 3;
export const SAMPLE_RATE = 16000;

// Commands the helper answers with an event of their own; every other
// command is followed by a `hello` fence (see Protocol.send).
const REPLIES = new Map([
  ['hello', 'hello'],
  ['listDevices', 'devices'],
  ['watchDevices', 'devices'],
  ['arm', 'armed'],
  ['disarm', 'disarmed'],
]);

// Errors that answer a command even when they carry a session id (a refused
// start names the session it refused); the rest of those with a session id
// end that session.
const COMMAND_ERROR_CODES = new Set(['invalid_command', 'unsupported_command', 'session_active']);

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

/**
 * The members `names` of `options` that are given. Members left out stay out
 * of the command: the helper's defaults apply, and a helper without a
 * feature sees the command it always saw.
 */
export function command(names, options) {
  return Object.fromEntries(names.filter((name) => options[name] !== undefined).map((name) => [name, options[name]]));
}

/** The devices of a `devices` event as the API gives them. */
export function toDevices(event) {
  const devices = Array.isArray(event.devices) ? event.devices : [];
  return devices.map((device) => ({
    id: String(device?.id),
    name: String(device?.name),
    isDefault: device?.isDefault === true,
  }));
}

/** The `level` data the API gives, from its event. */
function toLevel(event) {
  return { peakDbfs: Number(event.peakDbfs), rmsDbfs: Number(event.rmsDbfs) };
}

function errorFrom(event) {
  return new HelperError(
    String(event.code),
    String(event.message),
    typeof event.sessionId === 'string' ? event.sessionId : undefined,
  );
}

/**
 * The client's side of the protocol. `write(text)` receives every line to
 * send; `emit(name, ...args)` the helper-wide events for the app ('armed',
 * 'disarmed', 'level', 'input', 'devices'); `warn(message)` output that
 * fits no rule.
 */
export class Protocol {
  #write;
  #emit;
  #warn;
  // Commands written whose answer is still outstanding, in the order
  // written. The helper answers each line (error or reply) before it reads
  // the next, so an error without a session id belongs to the oldest
  // unanswered command, and the reply to a `hello` fence means every command
  // before it was accepted.
  #pending = [];
  // Sessions not ended yet, by id; and those whose start waits for the
  // sessions before them to end.
  #sessions = new Map();
  #waiting = [];
  #armed = false;
  #watching = false;
  // Unwatches written whose fence has not been answered: a devices change
  // the helper wrote before it read one is dropped, not reported.
  #unwatching = 0;
  // Set once nothing more may be sent: makes the error for what is refused.
  #gone = null;

  constructor({ write, emit, warn }) {
    this.#write = write;
    this.#emit = emit;
    this.#warn = warn;
  }

  get armed() {
    return this.#armed;
  }

  /** The session that has not ended yet, if any. */
  get activeSession() {
    for (const session of this.#sessions.values()) return session;
    return null;
  }

  /**
   * Writes `command`; `entry.resolve(reply)` or `entry.reject(error)` once it
   * is answered (`resolve()` without a reply for commands that have none).
   * An arm whose entry is marked `abandoned` before its answer (a disarm
   * follows it) arms nothing.
   */
  send(command, entry) {
    if (this.#gone) {
      entry.reject(this.#gone(command.sessionId));
      return;
    }
    let text = JSON.stringify(command) + '\n';
    entry.type = command.type;
    this.#pending.push(entry);
    if (!REPLIES.has(command.type)) {
      this.#pending.push({ type: 'hello', resolve: () => {}, reject: () => {} });
      text += '{"type":"hello"}\n';
    }
    // Whether changes are reported follows the commands as written: an
    // unwatch written before the watch's answer arrives still ends it.
    if (command.type === 'watchDevices') this.#watching = true;
    if (command.type === 'unwatchDevices') {
      this.#watching = false;
      this.#unwatching++;
      const { resolve, reject } = entry;
      entry.resolve = (value) => {
        this.#unwatching--;
        resolve(value);
      };
      entry.reject = (error) => {
        this.#unwatching--;
        reject(error);
      };
    }
    this.#write(text);
  }

  /**
   * Takes one line the helper wrote; returns its event, or null for a line
   * that is not one. Listeners run last, once the state the line changes is
   * updated, so that one that throws leaves nothing half-handled.
   */
  receive(line) {
    if (line.trim() === '') return null;
    let event;
    try {
      event = JSON.parse(line);
    } catch {
      this.#warn(`unparseable line from the helper: ${line.slice(0, 200)}`);
      return null;
    }
    if (event === null || typeof event !== 'object') {
      this.#warn(`unexpected line from the helper: ${line.slice(0, 200)}`);
      return null;
    }
    const sessionId = typeof event.sessionId === 'string' ? event.sessionId : undefined;
    switch (event.type) {
      case 'hello':
        if (!this.#reply('hello', { protocolVersion: event.protocolVersion, helperVersion: event.helperVersion }))
          this.#warn('hello reply without a hello command');
        return event;
      case 'armed': {
        const entry = this.#pending[0];
        if (!this.#reply('arm')) this.#warn('armed reply without an arm command');
        else if (!entry.abandoned) this.#setArmed(true);
        return event;
      }
      case 'devices':
        this.#onDevices(event);
        return event;
      case 'disarmed':
        this.#onDisarmed(event);
        return event;
      case 'error':
        if (sessionId === undefined || COMMAND_ERROR_CODES.has(event.code)) {
          this.#onCommandError(event);
          return event;
        }
        break;
      case 'level':
      case 'input':
        if (sessionId === undefined) {
          this.#emit(event.type, event.type === 'level' ? toLevel(event) : String(event.state));
          return event;
        }
        break;
      default:
        break;
    }
    if (sessionId !== undefined) {
      const session = this.#sessions.get(sessionId);
      if (session) session._event(event);
      else this.#warn(`event for unknown session ${JSON.stringify(sessionId)}: ${line.slice(0, 200)}`);
    } else {
      this.#warn(`unexpected event from the helper: ${line.slice(0, 200)}`);
    }
    return event;
  }

  // A reply answers the oldest command if it is of its kind; a `hello`
  // reply first answers the commands before its fence by the absence of an
  // error. False when no command waits for it.
  #reply(commandType, value) {
    if (commandType === 'hello') {
      while (this.#pending.length > 0 && !REPLIES.has(this.#pending[0].type)) this.#pending.shift().resolve();
    }
    const head = this.#pending[0];
    if (head?.type !== commandType) return false;
    this.#pending.shift().resolve(value);
    return true;
  }

  // The answer to listDevices or watchDevices, or, while watching, a change
  // the helper reports by itself.
  #onDevices(event) {
    const devices = toDevices(event);
    const head = this.#pending[0]?.type;
    if (head === 'listDevices' || head === 'watchDevices') {
      this.#reply(head, devices);
    } else if (this.#watching) {
      this.#emit('devices', devices);
    } else if (this.#unwatching === 0) {
      this.#warn('devices event without a listDevices command or a watch');
    }
  }

  // With a code: the armed microphone was lost, which answers nothing.
  // Without: the answer to disarm, or the notice before a start on another
  // device closes the armed one.
  #onDisarmed(event) {
    if (event.code !== undefined) {
      this.#setArmed(false, errorFrom(event));
      return;
    }
    if (this.#pending[0]?.type === 'disarm') this.#reply('disarm');
    this.#setArmed(false);
  }

  #onCommandError(event) {
    const error = errorFrom(event);
    const entry = this.#pending[0];
    if (!entry || entry.type === 'hello') {
      // No command it could answer: a helper before 0.4.0 reports the loss
      // of the armed microphone this way.
      if (this.#armed && event.sessionId === undefined) this.#setArmed(false, error);
      else this.#warn(`error not matching any command: ${event.code}: ${event.message}`);
      return;
    }
    this.#pending.shift();
    // A device that could not be opened leaves nothing armed; a refused arm
    // changes nothing.
    if (entry.type === 'arm' && error.code === 'runtime_error') this.#setArmed(false, error);
    entry.reject(error);
  }

  // Emits 'armed', or 'disarmed' (with the error that caused it, if any), on
  // each change only.
  #setArmed(armed, error) {
    if (this.#armed === armed) return;
    this.#armed = armed;
    if (armed) this.#emit('armed');
    else this.#emit('disarmed', error);
  }

  // --- sessions ---

  /**
   * Registers a session and sends its start, or queues it: a start is sent
   * only once every session before it has been asked to end has sent its
   * final event. A `session_active` answer is that start's failure.
   */
  startSession(session) {
    if (this.#gone) {
      session._finish(this.#gone(session.id));
      return;
    }
    if (typeof session.id === 'string' && this.#sessions.has(session.id)) {
      // The helper would refuse it too, and two live sessions must never
      // share an id on our side, since events are routed by id.
      session._finish(new HelperError('session_active', 'A dictation session is already active.', session.id));
      return;
    }
    const before = [...this.#sessions.values()];
    if (typeof session.id === 'string') this.#sessions.set(session.id, session);
    if (before.length > 0 && before.every((other) => other.requested !== null)) this.#waiting.push(session);
    else this.#sendStart(session);
  }

  #sendStart(session) {
    this.send(session._startCommand(), {
      resolve: () => {},
      reject: (error) => {
        if (session.ended) return;
        session._finish(
          new HelperError(error.code, error.message, typeof session.id === 'string' ? session.id : undefined),
        );
      },
    });
  }

  /** The app asked a session to stop or cancel. */
  requestSession(session, kind) {
    if (this.#waiting.includes(session)) {
      // Its start was never sent: the helper knows nothing of it.
      session._finish(null);
      return;
    }
    if (this.#gone) return;
    // Sent also while the start is in flight: the helper reads lines in order.
    this.send({ type: kind, sessionId: session.id }, { resolve: () => {}, reject: () => {} });
  }

  /** A session has ended (its final event, a refusal, or the helper's end). */
  sessionEnded(session, error) {
    if (this.#sessions.get(session.id) === session) this.#sessions.delete(session.id);
    // A session on the armed microphone that fails takes it down with it
    // (one on another device was preceded by `disarmed`).
    if (error?.code === 'runtime_error') this.#setArmed(false, error);
    const waiting = this.#waiting.indexOf(session);
    if (waiting !== -1) this.#waiting.splice(waiting, 1);
    this.#sendWaitingStart();
  }

  #sendWaitingStart() {
    const session = this.#waiting[0];
    if (!session || this.#gone) return;
    for (const other of this.#sessions.values()) {
      if (other !== session && !this.#waiting.includes(other)) return;
    }
    this.#waiting.shift();
    this.#sendStart(session);
  }

  // --- the end ---

  /**
   * Nothing more will be sent: `errorFor(sessionId)` makes the error for
   * every later command. Sessions whose start was never sent fail now.
   */
  closing(errorFor) {
    if (this.#gone) return;
    this.#gone = errorFor;
    for (const session of this.#waiting.splice(0)) session._finish(errorFor(session.id));
  }

  /** The helper is gone: every unanswered command and every session fails. */
  gone(errorFor) {
    this.#gone = errorFor;
    this.#armed = false;
    this.#watching = false;
    for (const entry of this.#pending.splice(0)) entry.reject(errorFor(undefined));
    this.#waiting.length = 0;
    const sessions = [...this.#sessions.values()];
    this.#sessions.clear();
    for (const session of sessions) session._finish(errorFor(session.id));
  }
}
