import assert from 'node:assert/strict';
import { execFile, execFileSync } from 'node:child_process';
import { createWriteStream, existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { pipeline } from 'node:stream/promises';
import { after, before, describe, test } from 'node:test';
import { pathToFileURL } from 'node:url';

import { HelperError, PROTOCOL_VERSION, SpeechHelper, decodePcm, findHelper } from '../index.js';
import {
  fakeOptions,
  helperMissing,
  helperPath,
  openFor,
  packageDir,
  recording,
  stubEnv,
  waitForEvent,
} from './support.js';

const T = { timeout: 60000 };

async function rejection(promise) {
  try {
    await promise;
  } catch (error) {
    return error;
  }
  assert.fail('expected a rejection');
}

describe('decodePcm', () => {
  test('decodes little-endian signed samples', () => {
    const cases = [
      ['', []],
      ['AEA=', [16384]],
      ['/38BgA==', [32767, -32767]],
      [Buffer.from([0x01, 0x00, 0x00, 0xc0, 0xff, 0xff]).toString('base64'), [1, -16384, -1]],
    ];
    for (const [data, samples] of cases) {
      assert.deepEqual(Array.from(decodePcm(data)), samples, data);
    }
  });

  test('decodes a full 1600-sample chunk', () => {
    const bytes = Buffer.alloc(3200);
    for (let i = 0; i < 1600; i++) bytes.writeInt16LE(i * 20 - 16000, 2 * i);
    const samples = decodePcm(bytes.toString('base64'));
    assert.equal(samples.length, 1600);
    assert.equal(samples[0], -16000);
    assert.equal(samples[1599], 15980);
  });
});

describe('findHelper', () => {
  test('prefers the explicit path, then PLOVERN_HELPER, then PATH', () => {
    assert.equal(findHelper('/x/helper', { PLOVERN_HELPER: '/y' }), '/x/helper');
    assert.equal(findHelper(undefined, { PLOVERN_HELPER: '/y' }), '/y');
    assert.equal(findHelper(undefined, { PATH: '/nonexistent-a:/nonexistent-b' }), null);
  });

  test('a missing helper is a typed error', () => {
    assert.throws(
      () => new SpeechHelper({ env: { PATH: '/nonexistent' } }),
      (error) => error instanceof HelperError && error.code === 'helper_not_found',
    );
  });

  test('a helper that cannot be executed rejects open()', T, async () => {
    const error = await rejection(SpeechHelper.open({ helperPath: '/nonexistent/plovern-speech-helper' }));
    assert.ok(error instanceof HelperError);
    assert.equal(error.code, 'spawn_failed');
    assert.equal(error.cause?.code, 'ENOENT');
  });
});

describe('stub helper', { skip: helperMissing }, () => {
  let helper;
  before(async () => {
    helper = await SpeechHelper.open({ helperPath, env: stubEnv() });
  });
  after(async () => {
    const exit = await helper.close();
    assert.deepEqual(exit, { code: 0, signal: null });
  });

  test('handshake reports protocol 3 and the helper version', T, async () => {
    const version = execFileSync(helperPath, ['--version'], { encoding: 'utf8' }).trim().split(' ')[1];
    assert.deepEqual(helper.versions, { protocolVersion: PROTOCOL_VERSION, helperVersion: version });
    assert.deepEqual(await helper.hello(), helper.versions);
  });

  test('the helper runs in a process group of its own', T, async () => {
    // A terminal's Ctrl-C goes to the foreground group; only the app may hear it.
    assert.doesNotThrow(() => process.kill(-helper.pid, 0));
  });

  test('ready means recording; endedBy tells who ended the session', T, async () => {
    const stopped = helper.startSession('by-stop');
    await stopped.ready;
    assert.equal(stopped.state, 'recording');
    assert.equal((await stopped.stop()).endedBy, 'stop');

    const controller = new AbortController();
    const aborted = helper.startSession({ id: 'by-abort', signal: controller.signal });
    assert.equal(aborted.id, 'by-abort');
    await aborted.ready;
    controller.abort(new Error('key released'));
    assert.equal((await aborted.finished).endedBy, 'cancel');
    assert.equal(aborted.aborted, true);
    assert.equal(aborted.requested, 'cancel');

    // Already aborted: nothing is started, and ready says why.
    const gone = new AbortController();
    gone.abort(new Error('too late'));
    const never = helper.startSession({ signal: gone.signal });
    assert.match(never.id, /^[0-9a-f-]{36}$/);
    const error = await rejection(never.ready);
    assert.equal(error.code, 'session_ended');
    assert.equal(error.cause.message, 'too late');
    assert.equal((await never.finished).events.recording, 0);

    const disposed = helper.startSession('by-dispose');
    await disposed.ready;
    await disposed[Symbol.asyncDispose]();
    assert.equal(disposed.endedBy, 'cancel');
    assert.equal(disposed.aborted, false);
  });

  test('a start right after an un-awaited stop is accepted, without retries', T, async () => {
    const strict = await SpeechHelper.open({ helperPath, env: stubEnv() });
    const refusals = [];
    strict.on('event', (event) => event.code === 'session_active' && refusals.push(event));
    let session = strict.startSession();
    await session.ready;
    for (let i = 0; i < 40; i++) {
      session.stop();
      session = strict.startSession();
      await session.ready;
    }
    await session.stop();
    assert.deepEqual(refusals, []);
    assert.deepEqual(await strict.close(), { code: 0, signal: null });
  });

  test('stop and cancel end a session with stopped and no audio', T, async () => {
    for (const kind of ['stop', 'cancel']) {
      const session = helper.startSession(`s-${kind}`);
      const seen = [];
      session.on('recording', () => seen.push('recording'));
      session.on('pcm', () => seen.push('pcm'));
      session.on('stopped', () => seen.push('stopped'));
      await recording(session);
      assert.equal(session.state, 'recording');
      const chunks = [];
      const consumed = (async () => {
        for await (const chunk of session) chunks.push(chunk);
      })();
      const summary = await session[kind]();
      await consumed;
      assert.deepEqual(seen, ['recording', 'stopped'], kind);
      assert.equal(session.state, 'stopped');
      assert.equal(chunks.length, 0);
      assert.deepEqual(summary.events, { recording: 1, pcm: 0, stopped: 1, error: 0 });
      assert.equal(helper.activeSession, null);
    }
  });

  test('a start while a session runs is refused; the running one goes on', T, async () => {
    const running = helper.startSession('running');
    await recording(running);
    const refused = helper.startSession('second');
    const error = await rejection(refused.ready);
    assert.ok(error instanceof HelperError);
    assert.equal(error.code, 'session_active');
    assert.equal(error.message, 'A dictation session is already active.');
    assert.equal(error.sessionId, 'second');
    await assert.rejects(refused.finished, { code: 'session_active' });
    // Reusing the running session's id is refused by the client itself.
    await assert.rejects(helper.startSession('running').ready, { code: 'session_active', sessionId: 'running' });
    assert.equal(running.state, 'recording');
    assert.equal((await running.stop()).events.stopped, 1);
  });

  test('arm, disarm and the new start members: answers, refusals in the helper own words', T, async () => {
    const preRoll = 'Command field "preRollMs" must be a whole number from 0 to 3000.';
    const endOnSilence = 'Command field "endOnSilenceMs" must be a whole number from 300 to 30000.';
    const threshold = 'Command field "silenceThresholdDbfs" must be a number from -90 to -10.';
    const interval = 'Command field "levelIntervalMs" must be a whole number from 20 to 1000.';
    const boolean = (name) => `Command field "${name}" must be a boolean.`;
    const arms = [
      ...[-1, 3001, 2.5, '500', null].map((preRollMs) => [{ preRollMs }, preRoll]),
      ...[19, 1001, 50.5, null, '100', true].map((levelIntervalMs) => [{ levelIntervalMs }, interval]),
      ...[null, 'true', 1].map((watchInput) => [{ watchInput }, boolean('watchInput')]),
    ];
    for (const [options, message] of arms) {
      const error = await rejection(helper.arm(options));
      assert.deepEqual(
        [error.code, error.message, error.sessionId],
        ['invalid_command', message, undefined],
        JSON.stringify(options),
      );
      assert.equal(helper.armed, false);
    }
    const starts = [
      [{ endOnSilenceMs: 299 }, endOnSilence],
      [{ endOnSilenceMs: 30001 }, endOnSilence],
      [{ endOnSilenceMs: 1000.5 }, endOnSilence],
      [{ endOnSilenceMs: 1000, silenceThresholdDbfs: -90.5 }, threshold],
      [{ endOnSilenceMs: 1000, silenceThresholdDbfs: -9 }, threshold],
      [{ endOnSilenceMs: 1000, silenceThresholdDbfs: '-40' }, threshold],
      [{ levelIntervalMs: 19 }, interval],
      [{ levelIntervalMs: 1001 }, interval],
      [{ levelIntervalMs: true }, interval],
      [{ watchInput: 'yes' }, boolean('watchInput')],
      [{ watchVoice: null }, boolean('watchVoice')],
      [{ levelIntervalMs: 50, watchInput: true, watchVoice: 0 }, boolean('watchVoice')],
    ];
    for (const [options, message] of starts) {
      const error = await rejection(helper.startSession(options).ready);
      assert.deepEqual([error.code, error.message], ['invalid_command', message], JSON.stringify(options));
    }

    // A stub opens no microphone: armed at once, its sessions as before, and
    // end on silence does not apply to them.
    await helper.arm({ preRollMs: 0, levelIntervalMs: 20, watchInput: true });
    await helper.arm({ preRollMs: 3000 });
    assert.equal(helper.armed, true);
    const session = helper.startSession({
      endOnSilenceMs: 300,
      silenceThresholdDbfs: -10,
      levelIntervalMs: 1000,
      watchInput: false,
      watchVoice: true,
    });
    await session.ready;
    assert.equal((await rejection(helper.arm())).code, 'session_active');
    const summary = await session.stop();
    assert.deepEqual([summary.endedBy, summary.samples], ['stop', 0]);
    assert.equal(helper.armed, true);
    await helper.disarm();
    assert.equal(helper.armed, false);
  });

  test('refused starts are matched to their own commands, in order', T, async () => {
    // Written back to back: the errors carry no session id, so only their
    // order tells which start each answers.
    const empty = helper.startSession('');
    const numeric = helper.startSession(42);
    const good = helper.startSession('after-bad-ids');
    const cases = [
      [empty, 'Start requires sessionId.', ''],
      [numeric, 'Command field "sessionId" must be a string.', undefined],
    ];
    for (const [session, message, sessionId] of cases) {
      const error = await rejection(session.ready);
      assert.ok(error instanceof HelperError);
      assert.equal(error.code, 'invalid_command');
      assert.equal(error.message, message);
      assert.equal(error.sessionId, sessionId);
    }
    await good.ready;
    assert.equal((await good.stop()).sessionId, 'after-bad-ids');
  });

  test('ids with non-ASCII characters round-trip', T, async () => {
    const id = 'dictée-😀-\u0041';
    const session = helper.startSession(id);
    await recording(session);
    assert.equal((await session.stop()).sessionId, id);
  });

  test('sessions back to back, also reusing an id, all start', T, async () => {
    // Each start follows the previous stopped event at once, which is where
    // the helper may still refuse with session_active.
    for (let i = 0; i < 40; i++) {
      const session = helper.startSession(i % 2 ? 'reused' : undefined);
      await session.ready;
      await session.stop();
    }
  });

  test('leaving the iterator early cancels the session', T, async () => {
    const session = helper.startSession();
    await session.ready;
    const iterator = session[Symbol.asyncIterator]();
    await iterator.return();
    await session.finished;
    assert.equal(session.requested, 'cancel');
  });
});

describe('helper ending', { skip: helperMissing }, () => {
  test('a crash rejects the pending session and every later request', T, async () => {
    const helper = await SpeechHelper.open({ helperPath, env: stubEnv() });
    const session = helper.startSession('doomed');
    await recording(session);
    const iterated = (async () => {
      for await (const chunk of session) void chunk;
    })();
    const exited = waitForEvent(helper, 'exit');
    process.kill(helper.pid, 'SIGKILL');

    const error = await rejection(session.finished);
    assert.ok(error instanceof HelperError);
    assert.equal(error.code, 'helper_exited');
    assert.equal(error.sessionId, 'doomed');
    assert.match(error.message, /SIGKILL unexpectedly/);
    await assert.rejects(iterated, { code: 'helper_exited' });
    await assert.rejects(session.stop(), { code: 'helper_exited' });
    assert.deepEqual(await exited, { code: null, signal: 'SIGKILL' });

    await assert.rejects(helper.startSession('late').finished, { code: 'helper_exited' });
    await assert.rejects(helper.hello(), { code: 'helper_exited' });
    assert.deepEqual(await helper.close(), { code: null, signal: 'SIGKILL' });
  });

  test('close ends input; the active session ends with stopped, the helper with 0', T, async () => {
    const helper = await SpeechHelper.open({ helperPath, env: stubEnv() });
    const session = helper.startSession('closing');
    await session.ready;
    const exit = await helper.close();
    assert.deepEqual(exit, { code: 0, signal: null });
    const summary = await session.finished;
    assert.equal(summary.events.stopped, 1);
    assert.equal(summary.endedBy, 'helper');
    await assert.rejects(helper.startSession().finished, { code: 'helper_exited' });
  });

  test("a session the helper ends unasked, on a signal, has endedBy 'helper'", T, async () => {
    const helper = await SpeechHelper.open({ helperPath, env: stubEnv() });
    const session = helper.startSession('signalled');
    await session.ready;
    process.kill(helper.pid, 'SIGTERM');
    const summary = await session.finished;
    assert.deepEqual([summary.endedBy, summary.events.stopped], ['helper', 1]);
    assert.deepEqual(await helper.close(), { code: 143, signal: null });
  });
});

describe('scripted helper', () => {
  test('listDevices resolves to the devices; an older helper rejects it', T, async () => {
    const helper = await SpeechHelper.open(fakeOptions(''));
    assert.deepEqual(await helper.listDevices(), [
      { id: 'alsa_input.pci-0000_00_1f.3.analog-stereo', name: 'Built-in Audio Analog Stereo', isDefault: false },
      { id: 'bluez_input.headset', name: 'Headset "Pro" ✓', isDefault: true },
    ]);
    await helper.close();

    const old = await SpeechHelper.open(fakeOptions('old'));
    const error = await rejection(old.listDevices());
    assert.ok(error instanceof HelperError);
    assert.equal(error.code, 'unsupported_command');
    // The client is still in step with the helper.
    assert.equal((await old.hello()).protocolVersion, PROTOCOL_VERSION);
    await old.close();
  });

  test('start members go into the start command only when given', T, async () => {
    const dir = mkdtempSync(join(tmpdir(), 'plovern-client-'));
    try {
      const log = join(dir, 'log');
      const helper = await SpeechHelper.open(fakeOptions('', { FAKE_HELPER_LOG: log }));
      await helper.startSession('chosen', { deviceId: 'bluez_input.headset' }).stop();
      await helper.startSession({ id: 'default' }).stop();
      await helper.startSession('hands-free', { endOnSilenceMs: 1500, silenceThresholdDbfs: -45.5 }).finished;
      await helper.close();
      const starts = readFileSync(log, 'utf8')
        .split('\n')
        .filter((line) => line.includes('"start"'))
        .map((line) => JSON.parse(line));
      assert.deepEqual(starts, [
        { type: 'start', sessionId: 'chosen', deviceId: 'bluez_input.headset' },
        { type: 'start', sessionId: 'default' },
        { type: 'start', sessionId: 'hands-free', endOnSilenceMs: 1500, silenceThresholdDbfs: -45.5 },
      ]);
    } finally {
      rmSync(dir, { recursive: true, force: true });
    }
  });

  test("a session the helper ends on silence has endedBy 'silence', also with a stop on its way", T, async (t) => {
    const helper = await openFor(t, fakeOptions(''));
    const alone = await helper.startSession('quiet', { endOnSilenceMs: 800 }).finished;
    assert.equal(alone.endedBy, 'silence');
    assert.equal(alone.samples, 1);
    // The helper had ended it before it read the stop.
    const raced = helper.startSession('raced', { endOnSilenceMs: 800 });
    assert.equal((await raced.stop()).endedBy, 'silence');
    assert.equal(raced.endedBy, 'silence');
    await helper.close();
  });

  test('arm and disarm: answers matched among the others, armed kept by every way in and out', T, async (t) => {
    const dir = mkdtempSync(join(tmpdir(), 'plovern-client-'));
    const log = join(dir, 'log');
    const helper = await openFor(t, fakeOptions('', { FAKE_HELPER_LOG: log }));
    try {
      const changes = [];
      const warnings = [];
      helper.on('armed', () => changes.push('armed'));
      helper.on('disarmed', (error) => changes.push(error ? `disarmed: ${error.message}` : 'disarmed'));
      helper.on('warning', (message) => warnings.push(message));
      assert.equal(helper.armed, false);

      await helper.arm({ preRollMs: 800, deviceId: 'bluez_input.headset' });
      assert.equal(helper.armed, true);
      // A session on the armed device leaves it armed.
      await helper.startSession({ deviceId: 'bluez_input.headset' }).stop();
      assert.equal(helper.armed, true);
      // One on another device is announced by an unasked `disarmed`, here
      // with a disarm of our own behind it: each answer finds its command.
      const other = helper.startSession();
      const [devices] = await Promise.all([helper.listDevices(), helper.disarm(), other.stop()]);
      assert.equal(devices.length, 2);
      assert.equal(helper.armed, false);

      await helper.arm();
      await helper.disarm();
      await helper.disarm(); // nothing armed: answered all the same, no change
      assert.equal(helper.armed, false);
      assert.deepEqual(changes, ['armed', 'disarmed', 'armed', 'disarmed']);
      assert.deepEqual(warnings, []);
      const arms = readFileSync(log, 'utf8')
        .split('\n')
        .filter((line) => line.includes('"arm"'))
        .map((line) => JSON.parse(line));
      assert.deepEqual(arms, [{ type: 'arm', deviceId: 'bluez_input.headset', preRollMs: 800 }, { type: 'arm' }]);
    } finally {
      await helper.close();
      rmSync(dir, { recursive: true, force: true });
    }
  });

  test('arm rejects with the helper error; only a device failure disarms', T, async (t) => {
    const helper = await openFor(t, fakeOptions(''));
    const changes = [];
    helper.on('disarmed', (error) => changes.push(error));
    await helper.arm();
    const refusals = [
      [{ preRollMs: 3001 }, 'invalid_command', 'Command field "preRollMs" must be a whole number from 0 to 3000.'],
      [{ preRollMs: 1.5 }, 'invalid_command', 'Command field "preRollMs" must be a whole number from 0 to 3000.'],
    ];
    for (const [options, code, message] of refusals) {
      const error = await rejection(helper.arm(options));
      assert.ok(error instanceof HelperError);
      assert.deepEqual([error.code, error.message, error.sessionId], [code, message, undefined]);
      assert.equal(helper.armed, true);
    }
    const session = helper.startSession('busy');
    await session.ready;
    assert.equal((await rejection(helper.arm())).code, 'session_active');
    assert.equal(session.state, 'recording');
    await session.stop();
    assert.equal(helper.armed, true);
    assert.deepEqual(changes, []);

    // A re-arm that fails while armed is that arm's error, even with the text
    // a loss has, and the client stays in step with the helper.
    const rearm = await rejection(helper.arm({ deviceId: 'pipe-without-writer' }));
    assert.ok(rearm instanceof HelperError);
    assert.deepEqual([rearm.code, rearm.message], ['runtime_error', 'The microphone stopped unexpectedly.']);
    assert.equal(helper.armed, false);
    assert.equal((await helper.hello()).protocolVersion, PROTOCOL_VERSION);
    assert.equal((await helper.listDevices()).length, 2);
    await helper.arm();
    assert.equal(helper.armed, true);

    const failed = await rejection(helper.arm({ deviceId: 'missing' }));
    assert.deepEqual([failed.code, failed.message], ['runtime_error', 'The selected microphone is not available.']);
    assert.equal(helper.armed, false);
    assert.deepEqual(changes, [rearm, failed]);
    assert.equal((await helper.hello()).protocolVersion, PROTOCOL_VERSION);
    await helper.close();

    const old = await openFor(t, fakeOptions('old'));
    await assert.rejects(old.arm(), { code: 'unsupported_command' });
    await assert.rejects(old.disarm(), { code: 'unsupported_command' });
    assert.equal((await old.hello()).protocolVersion, PROTOCOL_VERSION);
    await old.close();
  });

  test('a lost armed microphone disarms with the error, once, also when it races a new arm', T, async (t) => {
    const helper = await openFor(t, fakeOptions('lose-armed'));
    const changes = [];
    const warnings = [];
    helper.on('armed', () => changes.push('armed'));
    helper.on('disarmed', (error) => changes.push(`disarmed: ${error?.code}: ${error?.message}`));
    helper.on('warning', (message) => warnings.push(message));
    const lost = 'disarmed: runtime_error: The microphone stopped unexpectedly.';

    await helper.arm();
    // Lost while idle: reported before the next answer, without crashing anything.
    await helper.hello();
    assert.equal(helper.armed, false);
    assert.deepEqual(changes, ['armed', lost]);

    await helper.arm();
    // Lost just before the helper read the next arm: that arm still succeeds.
    await helper.arm({ preRollMs: 100 });
    assert.equal(helper.armed, true);
    assert.deepEqual(changes, ['armed', lost, 'armed', lost, 'armed']);
    assert.deepEqual(warnings, []);
    await helper.close();
    assert.equal(helper.armed, false);

    // A helper before 0.4.0 reports the loss as an error that answers no
    // command: taken for the loss only while no command waits for an answer.
    const older = await openFor(t, fakeOptions('lose-armed', { FAKE_HELPER_LOSS: 'error' }));
    const olderChanges = [];
    older.on('disarmed', (error) => olderChanges.push(`disarmed: ${error?.code}: ${error?.message}`));
    await older.arm();
    await older.hello();
    assert.deepEqual([older.armed, olderChanges], [false, [lost]]);
    await older.close();

    // A session failing on the armed microphone takes it down too.
    const failing = await openFor(t, fakeOptions('mic-fails'));
    await failing.arm();
    const disarmed = waitForEvent(failing, 'disarmed');
    const error = await rejection(failing.startSession().finished);
    assert.equal(await disarmed, error);
    assert.equal(failing.armed, false);
    await failing.close();
  });

  test('an aborted arm rejects, sends nothing or releases what it opened', T, async (t) => {
    const dir = mkdtempSync(join(tmpdir(), 'plovern-client-'));
    const log = join(dir, 'log');
    const helper = await openFor(t, fakeOptions('', { FAKE_HELPER_LOG: log }));
    try {
      const changes = [];
      helper.on('armed', () => changes.push('armed'));
      helper.on('disarmed', () => changes.push('disarmed'));
      const before = AbortSignal.abort(new Error('not now'));
      const early = await rejection(helper.arm({ signal: before }));
      assert.deepEqual([early.code, early.cause.message], ['aborted', 'not now']);

      const controller = new AbortController();
      const pending = helper.arm({ signal: controller.signal });
      controller.abort();
      assert.equal((await rejection(pending)).code, 'aborted');
      await helper.hello();
      assert.equal(helper.armed, false);
      assert.deepEqual(changes, []);
      const commands = readFileSync(log, 'utf8')
        .split('\n')
        .filter((line) => /"(arm|disarm)"/.test(line));
      assert.deepEqual(commands, ['{"type":"arm"}', '{"type":"disarm"}']);
    } finally {
      await helper.close();
      rmSync(dir, { recursive: true, force: true });
    }
  });

  test('watchDevices: the list, then changes as events, until its signal aborts', T, async (t) => {
    const dir = mkdtempSync(join(tmpdir(), 'plovern-client-'));
    t.after(() => rmSync(dir, { recursive: true, force: true }));
    const log = join(dir, 'log');
    const helper = await openFor(t, fakeOptions('', { FAKE_HELPER_LOG: log }));
    const changes = [];
    helper.on('devices', (devices) => changes.push(devices));
    const before = AbortSignal.abort(new Error('not now'));
    const early = await rejection(helper.watchDevices({ signal: before }));
    assert.deepEqual([early.code, early.cause.message], ['aborted', 'not now']);

    const watch = new AbortController();
    assert.equal((await helper.watchDevices({ signal: watch.signal })).length, 2);
    await helper.hello();
    assert.deepEqual(changes, [[]]);
    watch.abort();
    await helper.hello();
    // Aborted before its answer: rejects, and the watch it began is ended.
    const late = new AbortController();
    const pending = helper.watchDevices({ signal: late.signal });
    late.abort();
    assert.equal((await rejection(pending)).code, 'aborted');
    await helper.hello();
    assert.deepEqual(changes, [[]]);
    const sent = readFileSync(log, 'utf8')
      .split('\n')
      .filter((line) => /watch/i.test(line));
    assert.deepEqual(sent, [
      '{"type":"watchDevices"}',
      '{"type":"unwatchDevices"}',
      '{"type":"watchDevices"}',
      '{"type":"unwatchDevices"}',
    ]);
  });

  test('ready rejects when the microphone fails after the start was accepted', T, async () => {
    const helper = await SpeechHelper.open(fakeOptions('mic-fails'));
    const session = helper.startSession('no-mic');
    const error = await rejection(session.ready);
    assert.equal(error.code, 'runtime_error');
    assert.equal(error.message, 'Failed to initialize the default microphone.');
    assert.equal(session.endedBy, 'error');
    await helper.close();
  });

  test('stream() gives raw s16le Buffers; destroying it cancels the session', T, async () => {
    const helper = await SpeechHelper.open(fakeOptions(''));
    const session = helper.startSession('streamed');
    const stream = session.stream();
    assert.equal(session.stream(), stream);
    const collected = [];
    stream.on('data', (bytes) => collected.push(bytes));
    const ended = new Promise((resolve) => stream.on('end', resolve));
    await session.ready;
    await session.stop();
    await ended;
    assert.deepEqual(Buffer.concat(collected), Buffer.from([0x00, 0x40]));

    const destroyed = helper.startSession('destroyed');
    await destroyed.ready;
    destroyed.stream().destroy();
    assert.equal((await destroyed.finished).endedBy, 'cancel');
    await helper.close();
  });

  test('a helper speaking another protocol is refused and ended', T, async () => {
    const dir = mkdtempSync(join(tmpdir(), 'plovern-client-'));
    try {
      const pidFile = join(dir, 'pid');
      const error = await rejection(SpeechHelper.open(fakeOptions('protocol2', { FAKE_HELPER_PID_FILE: pidFile })));
      assert.ok(error instanceof HelperError);
      assert.equal(error.code, 'protocol_mismatch');
      assert.match(error.message, /protocol version 2 .*needs protocol version 3/);
      const pid = Number(readFileSync(pidFile, 'utf8'));
      assert.throws(() => process.kill(pid, 0), { code: 'ESRCH' });
    } finally {
      rmSync(dir, { recursive: true, force: true });
    }
  });

  test('close kills a helper that does not exit at end of input', T, async () => {
    const helper = await SpeechHelper.open(fakeOptions('ignore-eof'));
    assert.deepEqual(await helper.close({ timeoutMs: 200 }), { code: null, signal: 'SIGKILL' });
  });

  test('session_active is the start failure: sent once, never again', T, async (t) => {
    const dir = mkdtempSync(join(tmpdir(), 'plovern-client-'));
    t.after(() => rmSync(dir, { recursive: true, force: true }));
    const log = join(dir, 'log');
    const helper = await openFor(t, fakeOptions('refuse-first', { FAKE_HELPER_LOG: log }));
    await assert.rejects(helper.startSession('refused').finished, { code: 'session_active', sessionId: 'refused' });
    const next = helper.startSession('next');
    await next.ready;
    await next.stop();
    await helper.close();
    const starts = readFileSync(log, 'utf8')
      .split('\n')
      .filter((line) => line.includes('"start"'))
      .map((line) => JSON.parse(line).sessionId);
    assert.deepEqual(starts, ['refused', 'next']);
  });
});

describe("the README's stream pattern", () => {
  let dir;
  before(() => {
    dir = mkdtempSync(join(tmpdir(), 'plovern-readme-'));
  });
  after(() => rmSync(dir, { recursive: true, force: true }));

  // What the README shows: the session's audio piped into a file with
  // stream/promises' pipeline, whose promise the app awaits.
  const record = (session, file) => pipeline(session.stream(), createWriteStream(file));

  test('pipeline resolves after stopped and rejects with the session error', T, async (t) => {
    const cases = [
      ['', null, [0x00, 0x40]],
      ['mic-fails', 'runtime_error', []],
    ];
    for (const [mode, code, bytes] of cases) {
      const helper = await openFor(t, fakeOptions(mode));
      const session = helper.startSession(`readme-${mode}`);
      const file = join(dir, `${mode || 'ok'}.raw`);
      session.once('recording', () => session.stop());
      const saved = record(session, file);
      if (code) {
        const error = await rejection(saved);
        assert.equal(error.code, code, mode);
        assert.equal(error, await rejection(session.finished), mode);
      } else {
        await saved;
      }
      // A pipeline that fails at once may destroy the file stream before it
      // has even created the file: no file is no audio too.
      const written = existsSync(file) ? readFileSync(file) : Buffer.alloc(0);
      assert.deepEqual(written, Buffer.from(bytes), mode);
      await helper.close();
    }
  });

  test('pipeline rejects when the helper is killed mid-session', { ...T, skip: helperMissing }, async () => {
    const helper = await SpeechHelper.open({ helperPath, env: stubEnv() });
    const session = helper.startSession('readme-killed');
    const saved = record(session, join(dir, 'killed.raw'));
    await session.ready;
    process.kill(helper.pid, 'SIGKILL');
    await assert.rejects(saved, { code: 'helper_exited', sessionId: 'readme-killed' });
    await helper.close();
  });

  test('a failed session reaches the app through pipeline; .pipe() crashes the app', T, async () => {
    // Run as an app would be: an unhandled stream 'error' ends the process,
    // even though the app handles session.ready.
    const app = (consume) => `
      import { createWriteStream } from 'node:fs';
      import { pipeline } from 'node:stream/promises';
      import { SpeechHelper } from ${JSON.stringify(pathToFileURL(join(packageDir, 'index.js')).href)};
      const helper = await SpeechHelper.open(JSON.parse(process.env.OPTIONS));
      const session = helper.startSession('app');
      const file = createWriteStream(process.env.OUT);
      try {
        ${consume}
        console.log('recorded');
      } catch (error) {
        console.log('caught', error.code);
      } finally {
        await helper.close();
      }`;
    const cases = [
      ['pipeline', 'await pipeline(session.stream(), file);', 0, 'caught runtime_error\n'],
      ['.pipe()', 'session.stream().pipe(file); await session.ready;', 1, ''],
    ];
    for (const [name, consume, status, stdout] of cases) {
      const run = await new Promise((resolve) => {
        execFile(
          process.execPath,
          ['--input-type=module', '-e', app(consume)],
          {
            env: { ...process.env, OPTIONS: JSON.stringify(fakeOptions('mic-fails')), OUT: join(dir, 'app.raw') },
            timeout: 30000,
          },
          (error, out, err) => resolve({ status: error ? error.code : 0, out, err }),
        );
      });
      assert.equal(run.status, status, `${name}: ${run.err}`);
      assert.equal(run.out, stdout, name);
      if (status !== 0) assert.match(run.err, /HelperError.*Failed to initialize the default microphone/s, name);
    }
  });
});
