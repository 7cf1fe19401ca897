// Real capture through a private sound server whose default source is a FIFO:
// what is written there must come out of the client, and out of
// plovern-dictate's WAV, sample for sample.
import assert from 'node:assert/strict';
import { execFile, execFileSync, spawn } from 'node:child_process';
import { constants, existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { open } from 'node:fs/promises';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { promisify } from 'node:util';

import { SpeechHelper } from '../index.js';
import { captureEnv, dictateCli, helperMissing, helperPath, recording, sourceDir } from './support.js';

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
    },
  };
}

describe('capture through a private sound server', { skip }, () => {
  let dir;
  let server;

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
      const captured = withoutLeadingSilence(received);
      assert.deepEqual(captured.slice(0, signal.length), Array.from(signal, expectedPcm));
      assert.ok(
        captured.slice(signal.length).every((sample) => sample === 0),
        'silence after the signal',
      );
    } finally {
      await helper.close();
    }
  });

  test('plovern-dictate writes them into the WAV', T, async () => {
    const signal = testSignal(4000);
    const out = join(dir, 'mic.wav');
    const child = spawn(process.execPath, [dictateCli, '--helper', helperPath, '--seconds', '3', out], {
      env: captureEnv(server),
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (data) => (stdout += data));
    const exited = new Promise((resolve) => child.on('close', resolve));
    await new Promise((resolve, reject) => {
      child.stderr.on('data', (data) => {
        stderr += data;
        if (stderr.includes('Recording')) resolve();
      });
      exited.then(() => reject(new Error(`plovern-dictate ended early: ${stderr}`)));
    });
    const feeder = startFeeder(server.fifo, signal);
    try {
      assert.equal(await exited, 0, stderr);
    } finally {
      await feeder.stop();
    }

    const wav = readFileSync(out);
    assert.equal(wav.toString('ascii', 36, 40), 'data');
    const count = wav.readUInt32LE(40) / 2;
    const samples = Array.from({ length: count }, (_, i) => wav.readInt16LE(44 + 2 * i));
    const captured = withoutLeadingSilence(samples);
    assert.deepEqual(captured.slice(0, signal.length), Array.from(signal, expectedPcm));
    assert.ok(
      captured.slice(signal.length).every((sample) => sample === 0),
      'silence after the signal',
    );
    assert.match(stdout, new RegExp(`\\(${count} samples\\)`));
    assert.match(stdout, /Peak level: 32767 \(0\.0 dBFS\)/);
  });
});
