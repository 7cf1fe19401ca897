// Replays the shared transcripts (clients/transcripts, see its README)
// through the whole client: the app's calls, every line the client writes,
// every line a scripted helper answers, and what the client reports.
import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync, readdirSync, rmSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { describe, test } from 'node:test';

import { SpeechHelper } from '../index.js';
import { fakeOptions, sourceDir } from './support.js';

const folder = join(sourceDir, 'clients', 'transcripts');
const WAIT_MS = 10000;

// Resolves with what `poll` returns once it is not undefined, checking again
// whenever `wake` is called; fails after WAIT_MS.
function waiter() {
  const sleepers = new Set();
  const wake = () => {
    for (const sleeper of sleepers) sleeper();
  };
  const until = (what, poll) =>
    new Promise((resolve, reject) => {
      const check = () => {
        const value = poll();
        if (value === undefined) return;
        sleepers.delete(check);
        clearTimeout(timer);
        resolve(value);
      };
      const timer = setTimeout(() => {
        sleepers.delete(check);
        reject(new Error(`waited ${WAIT_MS} ms for ${what}`));
      }, WAIT_MS);
      sleepers.add(check);
      check();
    });
  return { wake, until };
}

// Lets every line already delivered, and what it set off, run.
async function settle() {
  for (let i = 0; i < 5; i++) await new Promise((resolve) => setImmediate(resolve));
  await new Promise((resolve) => setTimeout(resolve, 20));
}

async function replay(transcript) {
  const dir = mkdtempSync(join(tmpdir(), 'plovern-transcript-'));
  const socketPath = join(dir, 'control');
  const { wake, until } = waiter();
  const server = createServer();
  let control;
  server.on('connection', (socket) => {
    control = socket;
    createInterface({ input: socket }).on('line', (line) => {
      reads.push(line);
      wake();
    });
    wake();
  });
  await new Promise((resolve) => server.listen(socketPath, resolve));

  const reads = [];
  const emitted = [];
  const warnings = [];
  // Errors a call failed with: a 'disarmed' carrying one of them echoes
  // that failure and is not the loss of the microphone.
  const failures = new Set();
  const calls = new Map();
  const sessions = new Map();
  const pendingMarked = new Set();
  let eventsSeen = 0;
  let written = 0;
  let exited = false;

  const helper = new SpeechHelper(fakeOptions('relay', { FAKE_HELPER_SOCKET: socketPath }));
  const record = (kind) => (data) => {
    emitted.push({ kind, data });
    wake();
  };
  helper.on('event', () => {
    eventsSeen++;
    wake();
  });
  helper.on('exit', () => {
    exited = true;
    wake();
  });
  helper.on('warning', (message) => warnings.push(message));
  helper.on('level', record('level'));
  helper.on('input', (state) => record('input')({ state }));
  helper.on('devices', (devices) => record('devices')({ devices }));
  helper.on('disarmed', (error) => {
    if (error) record('disarmed')({ error });
  });

  const nextEmitted = () => {
    while (emitted.length > 0 && emitted[0].kind === 'disarmed' && failures.has(emitted[0].data.error)) emitted.shift();
    return emitted.shift();
  };
  const track = (label, promise) => {
    const call = { settled: false };
    call.done = promise.then(
      (value) => Object.assign(call, { settled: true, value }),
      (error) => {
        failures.add(error);
        return Object.assign(call, { settled: true, error });
      },
    );
    calls.set(label, call);
  };
  const start = (op, args) => {
    switch (op) {
      case 'startSession': {
        const { sessionId, ...options } = args;
        const session = helper.startSession(sessionId, options);
        sessions.set(sessionId, session);
        for (const kind of ['level', 'voice']) session.on(kind, (data) => record(kind)({ ...data, sessionId }));
        session.on('input', (state) => record('input')({ state, sessionId }));
        return session.finished;
      }
      case 'stop':
      case 'cancel':
        return sessions.get(args.sessionId)[op]();
      case 'arm':
        return helper.arm(args);
      default:
        return helper[op]();
    }
  };

  try {
    await until('the scripted helper', () => control);
    for (const [index, step] of transcript.steps.entries()) {
      const where = `step ${index + 1}: ${JSON.stringify(step)}`;
      if ('call' in step) {
        track(step.as, start(step.call, step.args ?? {}));
      } else if ('helperReads' in step) {
        const line = await until(`the client's next line (${where})`, () => reads.shift());
        assert.deepEqual(JSON.parse(line), step.helperReads, where);
      } else if ('helperWrites' in step) {
        control.write(`write ${JSON.stringify(step.helperWrites)}\n`);
        written++;
        await until(`the client to read the line (${where})`, () => (eventsSeen >= written ? true : undefined));
      } else if ('helperExits' in step) {
        control.write(`exit ${step.helperExits}\n`);
        await until(`the helper's exit (${where})`, () => (exited ? true : undefined));
      } else if ('settles' in step) {
        const call = await calls.get(step.settles).done;
        if ('ok' in step.with) {
          assert.equal(call.error, undefined, `${where}: failed with ${call.error?.code}: ${call.error?.message}`);
          if (step.with.ok !== null) assert.deepEqual(call.value, step.with.ok, where);
        } else {
          assert.ok(call.error, `${where}: it succeeded`);
          assert.equal(call.error.code, step.with.error.code, where);
        }
      } else if ('ended' in step) {
        const session = sessions.get(step.ended);
        const error = await session.finished.then(
          () => undefined,
          (failure) => failure,
        );
        assert.equal(session.endedBy, step.by, where);
        assert.equal(error?.code, step.error?.code, where);
      } else if ('emits' in step) {
        await settle();
        const next = nextEmitted();
        assert.ok(next, `${where}: nothing was emitted`);
        const data =
          next.kind === 'disarmed' ? { code: next.data.error.code, message: next.data.error.message } : next.data;
        assert.deepEqual({ kind: next.kind, data }, { kind: step.emits, data: step.data }, where);
      } else if ('pending' in step) {
        await settle();
        pendingMarked.add(step.pending);
        assert.equal(calls.get(step.pending).settled, false, `${where}: it has settled`);
      } else {
        assert.fail(`unknown step ${where}`);
      }
    }
    await settle();
    for (const [label, call] of calls) {
      assert.ok(call.settled || pendingMarked.has(label), `call ${label} never settled`);
    }
    assert.deepEqual(
      emitted.filter((entry) => !(entry.kind === 'disarmed' && failures.has(entry.data.error))),
      [],
      'emitted events the transcript does not list',
    );
    assert.deepEqual(reads, [], 'lines the client wrote that the transcript does not read');
    assert.deepEqual(warnings, []);
  } finally {
    await helper.kill();
    server.close();
    rmSync(dir, { recursive: true, force: true });
  }
}

describe('shared transcripts', () => {
  const files = readdirSync(folder)
    .filter((name) => name.endsWith('.json'))
    .sort();
  test('the folder holds transcripts', () => assert.ok(files.length > 0));
  for (const name of files) {
    const transcript = JSON.parse(readFileSync(join(folder, name), 'utf8'));
    test(`${name}: ${transcript.about}`, { timeout: 60000 }, () => replay(transcript));
  }
});
