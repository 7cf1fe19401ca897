// One dictation session as the app sees it: its audio (async iterator,
// 'pcm' events or a Readable), its level, input and voice events, and how it
// ended. It does no I/O of its own: the protocol core feeds it the session's
// events and carries its stop and cancel to the helper.
import { EventEmitter } from 'node:events';
import { Readable } from 'node:stream';

import { HelperError, SAMPLE_RATE, command, decodePcm } from './protocol.js';

// What a start may ask for besides its id.
const START_MEMBERS = [
  'deviceId',
  'endOnSilenceMs',
  'silenceThresholdDbfs',
  'levelIntervalMs',
  'watchInput',
  'watchVoice',
];

// Samples as signed 16-bit little-endian bytes, whatever the host's byte order.
function toS16le(samples) {
  const bytes = Buffer.alloc(samples.length * 2);
  for (let i = 0; i < samples.length; i++) bytes.writeInt16LE(samples[i], 2 * i);
  return bytes;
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

  constructor(control, id, options = {}) {
    super();
    this.#control = control;
    this.#queueChunks = options.queue ?? true;
    this.id = id;
    this.#startFields = command(START_MEMBERS, options);
    const { signal } = options;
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
   * What ended the session, once it has ended: 'stop' or 'cancel' (asked for
   * by the app; an aborted signal is a cancel), 'silence' (the helper ended
   * it after the speaker stopped, as asked by endOnSilenceMs), 'helper' (the
   * helper ended it unasked: the end of its input, helper.close() included,
   * or a signal), or 'error' (it failed, also when the helper went away; see
   * `finished`). Null before.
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

  /** True when the session's AbortSignal ended it (endedBy is then 'cancel'). */
  get aborted() {
    return this.#aborted && this.#ended;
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

  /** The start command for this session. */
  _startCommand() {
    return { type: 'start', sessionId: this.id, ...this.#startFields };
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
      case 'level':
        this.emit('level', { peakDbfs: Number(event.peakDbfs), rmsDbfs: Number(event.rmsDbfs) });
        break;
      case 'input':
        this.emit('input', String(event.state));
        break;
      case 'voice':
        this.emit('voice', { speaking: event.speaking === true, sample: Number(event.sample) });
        break;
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
    if (error) this.#endedBy = 'error';
    else this.#endedBy = endedBy ?? this.#requested ?? 'helper';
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
