// Real capture through a private sound server whose default source is a FIFO:
// what is written there must come out of the client, and out of
// plovern-dictate's WAV, sample for sample.
import assert from 'node:assert/strict';
import { execFile, execFileSync, spawn } from 'node:child_process';
import { closeSync, constants, existsSync, mkdtempSync, openSync, readFileSync, readSync, rmSync } from 'node:fs';
import { open } from 'node:fs/promises';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { promisify } from 'node:util';

import { HelperError, SpeechHelper } from '../index.js';
import {
  captureEnv,
  dictateCli,
  helperMissing,
  helperPath,
  openFor,
  recording,
  sourceDir,
  waitForEvent,
} from './support.js';

const T = { timeout: 120000 };
const fixture = join(sourceDir, 'tests', 'support', 'pulse-server');

function hasCommand(name) {
  try {
    execFileSync('sh', ['-c', `command -v ${name}`], { stdio: 'ignore' });
    return true;
  } catch {
    return false;
  }
}

const skip =
  helperMissing ||
  (!existsSync(fixture) && 'no tests/support/pulse-server') ||
  (!hasCommand('pulseaudio') && 'pulseaudio is not installed');

// A tone that starts away from zero, with the conversion's edge cases inside.
function testSignal(length) {
  const signal = new Float32Array(length);
  for (let i = 0; i < length; i++) signal[i] = 0.8 * Math.sin((2 * Math.PI * 440 * i) / 16000 + 0.4);
  const edges = [1, -1, 1.5, -1.5, 0.25, -0.5, 0.5 / 32767, 0, -0, 0.99999, -0.99999, 1e-6];
  signal.set(edges, 1000);
  return signal;
}

// Half away from zero in single precision, clamped to ±32767.
function expectedPcm(x) {
  if (x > 1) return 32767;
  if (x < -1) return -32767;
  const scaled = Math.fround(32767 * x);
  return Math.trunc(x >= 0 ? Math.fround(scaled + 0.5) : Math.fround(scaled - 0.5));
}

// The signal after 300 ms of digital silence: speech as a microphone gives it,
// with a quieter moment before it. (A level heard from the stream's very first
// sample on is taken as the room's background, not as speech.)
// A sentence spoken by espeak-ng, from its first sample above the silence
// around it to its last: speech to the helper's end-on-silence rule, which a
// tone is not.
function spokenSignal() {
  const raw = execFileSync('sh', [
    '-c',
    "espeak-ng -v en-us --stdout 'Please remind me to call the plumber.' | sox -t wav - -t f32 -r 16000 -c 1 -",
  ]);
  const all = new Float32Array(raw.buffer, raw.byteOffset, raw.length / 4);
  const loud = (x) => Math.abs(x) >= 1 / 32767;
  const first = all.findIndex(loud);
  const last = all.findLastIndex(loud);
  // On the 16-bit grid (and never -0), so that every sample converts to
  // exactly one value.
  return all.slice(first, last + 1).map((x) => Math.round(x * 32767) / 32767 + 0);
}

function afterQuiet(signal) {
  const padded = new Float32Array(4800 + signal.length);
  padded.set(signal, 4800);
  return padded;
}

// A ramp through every value from -16000 to 15999, repeated: each sample
// tells where it is in the cycle, so a lost or repeated one shows.
const RAMP_CYCLE = 32000;
function rampSignal(length) {
  return Float32Array.from({ length }, (_, i) => ((i % RAMP_CYCLE) - 16000) / 32767);
}

// Asserts that samples are consecutive values of the ramp.
function assertRampSegment(samples, what) {
  assert.ok(samples.length > 0, `${what}: no samples`);
  for (let k = 1; k < samples.length; k++) {
    if ((samples[k] - samples[k - 1] + RAMP_CYCLE) % RAMP_CYCLE !== 1) {
      assert.fail(`${what}: sample ${k} is ${samples[k]} after ${samples[k - 1]}`);
    }
  }
}

// The source delivers only what was written, but tolerate a server that
// pads the start of a stream with silence.
function withoutLeadingSilence(samples) {
  const first = samples.findIndex((sample) => sample !== 0);
  return first === -1 ? [] : samples.slice(first);
}

// Plays the signal into the FIFO like a microphone: 100 ms blocks in real
// time, then silence until stopped. The source delivers only what is written
// (and holds back a partial block), so the feed must go on until the capture
// is over. Non-blocking, so that a full pipe drops audio instead of hanging.
function startFeeder(fifo, signal) {
  const block = 1600;
  const silence = new Float32Array(block);
  let stopped = false;
  let wake = null;
  const done = (async () => {
    const handle = await open(fifo, constants.O_WRONLY | constants.O_NONBLOCK);
    try {
      const start = Date.now();
      for (let n = 0; !stopped; n++) {
        const offset = n * block;
        const chunk = offset < signal.length ? signal.subarray(offset, offset + block) : silence;
        try {
          await handle.write(Buffer.from(chunk.buffer, chunk.byteOffset, chunk.byteLength));
        } catch (error) {
          if (error.code !== 'EAGAIN') throw error;
        }
        const pause = start + (n + 1) * 100 - Date.now();
        if (pause > 0 && !stopped) {
          await new Promise((resolve) => {
            wake = resolve;
            setTimeout(resolve, pause);
          });
        }
      }
    } finally {
      await handle.close();
    }
  })();
  return {
    async stop() {
      stopped = true;
      wake?.();
      await done;
      drainFifo(fifo);
    },
  };
}

// What was written after the last capture ended stays in the pipe (the server
// reads it only while a stream records) and would come first in the next
// test's capture.
function drainFifo(fifo) {
  const fd = openSync(fifo, constants.O_RDONLY | constants.O_NONBLOCK);
  try {
    const buffer = Buffer.alloc(65536);
    for (;;) {
      try {
        if (readSync(fd, buffer) === 0) return;
      } catch (error) {
        if (error.code === 'EAGAIN') return;
        throw error;
      }
    }
  } finally {
    closeSync(fd);
  }
}

// plovern-dictate on the private server; stdin is not a terminal.
function dictateChild(args) {
  const child = spawn(process.execPath, [dictateCli, '--helper', helperPath, ...args], {
    env: captureEnv(server),
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  const stdout = { text: '' };
  const stderr = { text: '', includes: null };
  child.stdout.on('data', (data) => (stdout.text += data));
  const exited = new Promise((resolve) => child.on('close', resolve));
  const waiters = [];
  child.stderr.on('data', (data) => {
    stderr.text += data;
    for (const waiter of waiters) if (stderr.text.includes(waiter.text)) waiter.resolve();
  });
  // Resolves once stderr shows text; rejects if the program ends first.
  stderr.includes = (text) =>
    new Promise((resolve, reject) => {
      if (stderr.text.includes(text)) resolve();
      waiters.push({ text, resolve });
      exited.then(() => reject(new Error(`plovern-dictate ended early: ${stderr.text}`)));
    });
  return { child, stdout, stderr, exited };
}

// Plays the signal into the microphone until the program has exited; its exit status.
async function exitWhilePlaying(exited, signal) {
  const feeder = startFeeder(server.fifo, signal);
  try {
    return await exited;
  } finally {
    await feeder.stop();
  }
}

// The signal exactly, after any silence the server put before it, then only silence.
function assertSignalThenSilence(samples, signal) {
  const captured = withoutLeadingSilence(samples);
  assert.deepEqual(captured.slice(0, signal.length), Array.from(signal, expectedPcm));
  assert.ok(
    captured.slice(signal.length).every((sample) => sample === 0),
    'silence after the signal',
  );
  return captured;
}

function wavSamples(path) {
  const wav = readFileSync(path);
  assert.equal(wav.toString('ascii', 36, 40), 'data');
  const count = wav.readUInt32LE(40) / 2;
  return Array.from({ length: count }, (_, i) => wav.readInt16LE(44 + 2 * i));
}

let server;

describe('capture through a private sound server', { skip }, () => {
  let dir;

  before(async () => {
    dir = mkdtempSync('/tmp/plovern-node-');
    const { stdout } = await promisify(execFile)('bash', [fixture, 'start', join(dir, 'pulse'), String(process.pid)]);
    const vars = Object.fromEntries(
      stdout
        .trim()
        .split('\n')
        .map((line) => line.split(/=(.*)/s).slice(0, 2)),
    );
    server = {
      fifo: vars.PULSE_FIFO,
      env: {
        PULSE_SERVER: vars.PULSE_SERVER,
        PULSE_COOKIE: vars.PULSE_COOKIE,
        PULSE_CLIENTCONFIG: vars.PULSE_CLIENTCONFIG,
      },
    };
  });

  after(async () => {
    if (dir) {
      await promisify(execFile)('bash', [fixture, 'stop', join(dir, 'pulse')]);
      rmSync(dir, { recursive: true, force: true });
    }
  });

  test('the session yields exactly the converted samples', T, async () => {
    const signal = testSignal(8000);
    const helper = await SpeechHelper.open({ helperPath, env: captureEnv(server) });
    try {
      const session = helper.startSession('mic');
      const received = [];
      let useful = 0;
      const enough = new Promise((resolve, reject) => {
        session.on('pcm', (chunk) => {
          assert.ok(chunk.length >= 1 && chunk.length <= 1600);
          for (const sample of chunk) {
            if (sample !== 0 || useful > 0) useful++;
            received.push(sample);
          }
          if (useful >= signal.length) resolve();
        });
        session.finished.then(resolve, reject);
      });
      await recording(session);
      const feeder = startFeeder(server.fifo, signal);
      let summary;
      try {
        await enough;
        summary = await session.stop();
      } finally {
        await feeder.stop();
      }
      assert.equal(summary.samples, received.length);
      assertSignalThenSilence(received, signal);
    } finally {
      await helper.close();
    }
  });

  test('an armed microphone starts each session with the audio before it, seamlessly', T, async (t) => {
    const helper = await openFor(t, { helperPath, env: captureEnv(server) });
    // The armed microphone needs audio flowing before it answers, and all along.
    const arming = helper.arm({ preRollMs: 500 });
    const feeder = startFeeder(server.fifo, rampSignal(16000 * 30));
    try {
      await arming;
      for (const round of [1, 2, 3]) {
        await new Promise((resolve) => setTimeout(resolve, 800));
        const session = helper.startSession(`armed-${round}`);
        const received = [];
        session.on('pcm', (chunk) => received.push(...chunk));
        await recording(session);
        // Stopped at once: what comes is the pre-roll and a moment of live audio.
        const summary = await session.stop();
        assert.ok(summary.samples >= 8000, `round ${round}: ${summary.samples} samples, less than the pre-roll`);
        assertRampSegment(received, `round ${round}`);
        assert.equal(helper.armed, true);
      }
      await helper.disarm();
      assert.equal(helper.armed, false);
    } finally {
      await feeder.stop();
    }
  });

  test('a lost armed microphone is reported once, as disarmed with the error', T, async (t) => {
    const helper = await openFor(t, { helperPath, env: captureEnv(server) });
    const warnings = [];
    helper.on('warning', (message) => warnings.push(message));
    const arming = helper.arm({ preRollMs: 100 });
    const feeder = startFeeder(server.fifo, new Float32Array(0));
    let disarmed;
    try {
      await arming;
      disarmed = waitForEvent(helper, 'disarmed');
    } finally {
      // Nothing more from the microphone: after a few seconds it counts as stopped.
      await feeder.stop();
    }
    const error = await disarmed;
    assert.deepEqual([error.code, error.message], ['runtime_error', 'The microphone stopped unexpectedly.']);
    assert.equal(helper.armed, false);
    await helper.hello();
    assert.deepEqual(warnings, []);
  });

  test("a re-arm that fails while armed is that arm's runtime_error, and the client stays in step", T, async (t) => {
    const helper = await openFor(t, { helperPath, env: captureEnv(server) });
    const pactl = (...args) =>
      promisify(execFile)('pactl', args, { env: { ...process.env, ...server.env }, encoding: 'utf8' });
    const arming = helper.arm({ preRollMs: 100 });
    const feeder = startFeeder(server.fifo, rampSignal(16000 * 60));
    try {
      await arming;
      // A second source nobody writes to: it opens, delivers nothing, then goes.
      const { stdout } = await pactl(
        'load-module',
        'module-pipe-source',
        'source_name=nowriter',
        `file=${join(dir, 'nowriter.fifo')}`,
        'format=float32le',
        'rate=16000',
        'channels=1',
      );
      const rearm = helper.arm({ deviceId: 'nowriter' }).then(
        () => null,
        (error) => error,
      );
      await new Promise((resolve) => setTimeout(resolve, 500));
      await pactl('unload-module', stdout.trim());
      const error = await rearm;
      assert.ok(error instanceof HelperError, String(error));
      assert.equal(error.code, 'runtime_error');
      assert.equal(helper.armed, false);
      assert.equal((await helper.hello()).protocolVersion, 3);
      assert.ok((await helper.listDevices()).some((device) => device.id === 'mic'));
      await helper.arm({ preRollMs: 100 });
      assert.equal(helper.armed, true);
      await helper.disarm();
    } finally {
      await feeder.stop();
    }
  });

  test('a session with endOnSilenceMs ends by itself after the speech, with all of it', T, async (t) => {
    const signal = spokenSignal();
    const helper = await openFor(t, { helperPath, env: captureEnv(server) });
    const session = helper.startSession('hands-free', { endOnSilenceMs: 600 });
    const received = [];
    session.on('pcm', (chunk) => received.push(...chunk));
    await recording(session);
    // Quiet, the speech, then digital silence until the session ends.
    const feeder = startFeeder(server.fifo, afterQuiet(signal));
    // Bounded, so that a helper that never ends it fails here instead of
    // feeding the microphone into the next test.
    const limit = setTimeout(() => session.stop(), 20000);
    let summary;
    try {
      summary = await session.finished;
    } finally {
      clearTimeout(limit);
      await feeder.stop();
    }
    assert.equal(summary.endedBy, 'silence');
    const captured = assertSignalThenSilence(received, signal);
    // At least the silence it waited for was delivered too.
    assert.ok(captured.length - signal.length >= 0.6 * 16000, `${captured.length - signal.length} samples of silence`);
  });

  test('plovern-dictate writes them into the WAV', T, async () => {
    const signal = testSignal(4000);
    const out = join(dir, 'mic.wav');
    const { stdout, stderr, exited } = dictateChild(['--seconds', '3', out]);
    await stderr.includes('Recording');
    assert.equal(await exitWhilePlaying(exited, signal), 0, stderr.text);

    const samples = wavSamples(out);
    assertSignalThenSilence(samples, signal);
    assert.match(stdout.text, new RegExp(`\\(${samples.length} samples\\)`));
    assert.match(stdout.text, /Peak level: 32767 \(0\.0 dBFS\)/);
  });

  test('plovern-dictate --until-silence stops by itself once the speech is over', T, async () => {
    const signal = spokenSignal();
    const out = join(dir, 'until-silence.wav');
    // --seconds only bounds a failure.
    const { stdout, stderr, exited } = dictateChild(['--until-silence', '0.5', '--seconds', '20', out]);
    await stderr.includes('Recording');
    assert.equal(await exitWhilePlaying(exited, afterQuiet(signal)), 0, stderr.text);
    assertSignalThenSilence(wavSamples(out), signal);
    assert.match(stdout.text, /Ended after 0\.5 s of silence/);
  });

  test('plovern-dictate --pre-roll records the audio from before its start', T, async () => {
    const out = join(dir, 'pre-roll.wav');
    // Stopped as soon as it starts: all it has is the pre-roll.
    const { stderr, exited } = dictateChild(['--pre-roll', '500', '--seconds', '0', out]);
    assert.equal(await exitWhilePlaying(exited, rampSignal(16000 * 20)), 0, stderr.text);
    const samples = wavSamples(out);
    assert.ok(samples.length >= 8000, `${samples.length} samples, less than the pre-roll`);
    assertRampSegment(withoutLeadingSilence(samples), 'the WAV');
  });
});
