import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import { chmodSync, existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, describe, test } from 'node:test';
import { promisify } from 'node:util';

import { dictateCli, fakeHelper, helperMissing, helperPath, stubEnv } from './support.js';

const run = promisify(execFile);
const T = { timeout: 60000 };
const dir = mkdtempSync(join(tmpdir(), 'plovern-dictate-'));
after(() => rmSync(dir, { recursive: true, force: true }));

// The scripted helper as an executable, for --helper.
const fakeProgram = join(dir, 'fake-helper');
writeFileSync(fakeProgram, `#!/bin/sh\nexec '${process.execPath}' '${fakeHelper}' "$@"\n`);
chmodSync(fakeProgram, 0o755);

function fakeEnv(mode, extra = {}) {
  const env = { ...stubEnv(), FAKE_HELPER_MODE: mode, ...extra };
  delete env.PLOVERN_SPEECH_STUB_TRANSCRIPT;
  return env;
}

// The command lines the scripted helper logged, parsed; only those of `type` if given.
function commands(log, type) {
  const all = readFileSync(log, 'utf8')
    .split('\n')
    .filter((line) => line !== '')
    .map((line) => JSON.parse(line));
  return type === undefined ? all : all.filter((command) => command.type === type);
}

async function dictate(args, env = stubEnv()) {
  try {
    const { stdout, stderr } = await run(process.execPath, [dictateCli, ...args], { env, timeout: 30000 });
    return { status: 0, stdout, stderr };
  } catch (error) {
    return { status: error.code, stdout: error.stdout, stderr: error.stderr };
  }
}

describe('plovern-dictate', () => {
  test('bad command lines print the usage and exit with 2', T, async () => {
    for (const args of [
      [],
      ['a.wav', 'b.wav'],
      ['--seconds', 'soon', 'a.wav'],
      ['--bogus', 'a.wav'],
      ['--until-silence', '0.2', 'a.wav'],
      ['--until-silence', '30.1', 'a.wav'],
      ['--until-silence', '', 'a.wav'],
      ['--pre-roll', '3001', 'a.wav'],
      ['--pre-roll', '1.5', 'a.wav'],
      ['--pre-roll', '', 'a.wav'],
      ['--list-devices', '--pre-roll', '100'],
      ['--check', 'a.wav'],
      ['--check', '--seconds', '1'],
      ['--check', '--list-devices'],
      ['--watch-devices', '--device', 'x'],
    ]) {
      const result = await dictate(args);
      assert.equal(result.status, 2, args.join(' '));
      assert.match(result.stderr, /usage: plovern-dictate/);
    }
  });

  test('a missing helper is reported with status 1', T, async () => {
    const out = join(dir, 'none.wav');
    const result = await dictate(['--helper', join(dir, 'no-such-helper'), '--seconds', '0', out]);
    assert.equal(result.status, 1);
    assert.match(result.stderr, /plovern-dictate: .*no-such-helper/);
    assert.equal(existsSync(out), false);
    // Found nowhere: the message names this program's option, not the API's.
    const env = { ...stubEnv(), PATH: dir };
    const nowhere = await run(process.execPath, [dictateCli, '--seconds', '0', out], { env }).catch((error) => error);
    assert.equal(nowhere.code, 1);
    assert.match(nowhere.stderr, /pass --helper PATH, set PLOVERN_HELPER or put it on PATH/);
  });

  test('--list-devices prints the devices, default marked; an older helper is named', T, async () => {
    const listed = await dictate(['--helper', fakeProgram, '--list-devices'], fakeEnv(''));
    assert.equal(listed.status, 0, listed.stderr);
    assert.equal(
      listed.stdout,
      '  alsa_input.pci-0000_00_1f.3.analog-stereo\tBuilt-in Audio Analog Stereo\n' +
        '* bluez_input.headset\tHeadset "Pro" ✓\n',
    );
    const old = await dictate(['--helper', fakeProgram, '--list-devices'], fakeEnv('old'));
    assert.equal(old.status, 1);
    assert.match(old.stderr, /9\.9\.9 cannot list devices; it needs version 0\.2\.0 or later/);
  });

  test('--device records from that device; a failed session writes and claims no file', T, async () => {
    const log = join(dir, 'device.log');
    const out = join(dir, 'device.wav');
    const chosen = await dictate(
      ['--helper', fakeProgram, '--device', 'bluez_input.headset', '--seconds', '0', out],
      fakeEnv('', { FAKE_HELPER_LOG: log }),
    );
    assert.equal(chosen.status, 0, chosen.stderr);
    const start = readFileSync(log, 'utf8')
      .split('\n')
      .find((line) => line.includes('"start"'));
    assert.equal(JSON.parse(start).deviceId, 'bluez_input.headset');

    const failedOut = join(dir, 'failed.wav');
    const failed = await dictate(['--helper', fakeProgram, '--seconds', '0', failedOut], fakeEnv('mic-fails'));
    assert.equal(failed.status, 1);
    assert.doesNotMatch(failed.stdout, /Wrote/);
    assert.match(failed.stdout, /Nothing recorded/);
    assert.match(failed.stderr, /runtime_error: Failed to initialize the default microphone\./);
    assert.equal(existsSync(failedOut), false);
  });

  test('--until-silence asks the helper to end on silence and says so', T, async () => {
    const log = join(dir, 'silence.log');
    const out = join(dir, 'silence.wav');
    // The scripted helper ends such a session on silence at once.
    const result = await dictate(
      ['--helper', fakeProgram, '--until-silence', '1.5', out],
      fakeEnv('', { FAKE_HELPER_LOG: log }),
    );
    assert.equal(result.status, 0, result.stderr);
    assert.match(result.stderr, /Recording until 1\.5 s of silence after speech\.\.\./);
    assert.match(result.stdout, /Wrote .*silence\.wav: .*\(1 samples\)\nEnded after 1\.5 s of silence\n/);
    const [{ sessionId, ...start }] = commands(log, 'start');
    assert.equal(typeof sessionId, 'string');
    assert.deepEqual(start, { type: 'start', endOnSilenceMs: 1500, levelIntervalMs: 100, watchInput: true });
  });

  test('--pre-roll arms the microphone before the start; a failed arm records nothing', T, async () => {
    const log = join(dir, 'pre-roll.log');
    const out = join(dir, 'pre-roll.wav');
    const result = await dictate(
      ['--helper', fakeProgram, '--pre-roll', '300', '--device', 'bluez_input.headset', '--seconds', '0', out],
      fakeEnv('', { FAKE_HELPER_LOG: log }),
    );
    assert.equal(result.status, 0, result.stderr);
    assert.match(
      result.stderr,
      /Microphone open, keeping its last 300 ms\.\.\.\nRecording for 0 s, starting 300 ms before now/,
    );
    const sent = commands(log).filter((command) => command.type === 'arm' || command.type === 'start');
    assert.deepEqual(
      sent.map(({ sessionId, ...command }) => command),
      [
        { type: 'arm', preRollMs: 300, deviceId: 'bluez_input.headset' },
        { type: 'start', deviceId: 'bluez_input.headset', levelIntervalMs: 100, watchInput: true },
      ],
    );

    const failedOut = join(dir, 'pre-roll-failed.wav');
    const failed = await dictate(
      ['--helper', fakeProgram, '--pre-roll', '300', '--device', 'missing', failedOut],
      fakeEnv(''),
    );
    assert.equal(failed.status, 1);
    assert.match(failed.stderr, /plovern-dictate: runtime_error: The selected microphone is not available\./);
    assert.doesNotMatch(failed.stderr, /Recording/);
    assert.equal(existsSync(failedOut), false);
  });

  test('the meter comes from level events, and each input state change gets its line', T, async () => {
    const result = await dictate(
      ['--helper', fakeProgram, '--seconds', '1.3', join(dir, 'meter.wav')],
      fakeEnv('', { FAKE_HELPER_INPUT: 'muted,silent,ok' }),
    );
    assert.equal(result.status, 0, result.stderr);
    // The chunk itself peaks at -6.0 dBFS; the helper's level says -12.3.
    assert.match(result.stderr, /^00:01\.0 peak -12\.3 dBFS$/m);
    const said = result.stderr.split('\n').filter((line) => line.startsWith('Microphone') || line.startsWith('No'));
    assert.deepEqual(said, [
      'Microphone is muted in the sound settings',
      'No sound from the microphone',
      'Microphone OK',
    ]);
  });

  test('--check records about 3 s and prints one verdict; only OK exits 0', T, async () => {
    const sample = (value) => {
      const bytes = Buffer.alloc(2);
      bytes.writeInt16LE(value);
      return bytes.toString('base64');
    };
    const name = 'Headset "Pro" ✓';
    const cases = [
      [{ FAKE_HELPER_PCM: sample(-16384) }, 'OK: sound heard, peak -6.0 dBFS', 0],
      // Quiet is judged to the 0.1 dB printed: -40.04 dBFS is -40.0, not very quiet.
      [{ FAKE_HELPER_PCM: sample(328) }, 'OK: sound heard, peak -40.0 dBFS', 0],
      [{ FAKE_HELPER_PCM: sample(58) }, 'Very quiet: peak -55.0 dBFS, move closer or raise the input volume', 1],
      [{ FAKE_HELPER_PCM: sample(3) }, `Silent: no sound at all from ${name}`, 1],
      [{ FAKE_HELPER_PCM: sample(2000), FAKE_HELPER_INPUT: 'silent' }, `Silent: no sound at all from ${name}`, 1],
      [
        { FAKE_HELPER_PCM: sample(0), FAKE_HELPER_INPUT: 'silent,muted' },
        `Muted: ${name} is muted in the sound settings`,
        1,
      ],
    ];
    const log = join(dir, 'check.log');
    const runs = await Promise.all(
      cases.map(([env], index) =>
        dictate(['--helper', fakeProgram, '--check'], fakeEnv('', { ...env, FAKE_HELPER_LOG: `${log}.${index}` })),
      ),
    );
    for (const [index, [env, line, status]] of cases.entries()) {
      const result = runs[index];
      assert.deepEqual(
        [result.stdout, result.status],
        [`${line}\n`, status],
        `${JSON.stringify(env)}: ${result.stderr}`,
      );
      assert.match(result.stderr, new RegExp(`^Checking ${name} for 3 s\\.\\.\\.$`, 'm'));
    }
    const [{ sessionId, ...start }] = commands(`${log}.0`, 'start');
    assert.deepEqual(start, { type: 'start', watchInput: true });
    // The verdict waits for about 3 s of recording.
    assert.deepEqual(
      commands(`${log}.0`).map((command) => command.type),
      ['hello', 'listDevices', 'start', 'hello', 'stop', 'hello'],
    );

    const failed = await dictate(['--helper', fakeProgram, '--check'], fakeEnv('mic-fails'));
    assert.equal(failed.status, 1);
    assert.equal(failed.stdout, '');
    assert.match(failed.stderr, /runtime_error: Failed to initialize the default microphone\./);
  });

  test('--watch-devices prints the list each time it changes, until Ctrl-C', T, async () => {
    const log = join(dir, 'watch.log');
    const child = spawn(process.execPath, [dictateCli, '--helper', fakeProgram, '--watch-devices'], {
      env: fakeEnv('', { FAKE_HELPER_LOG: log }),
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    let stdout = '';
    const exited = new Promise((resolve) => child.on('close', (code, signal) => resolve({ code, signal })));
    await new Promise((resolve) =>
      child.stdout.on('data', (data) => {
        stdout += data;
        if (stdout.includes('(no microphones)')) resolve();
      }),
    );
    child.kill('SIGINT');
    assert.deepEqual(await exited, { code: 0, signal: null });
    assert.equal(
      stdout,
      '  alsa_input.pci-0000_00_1f.3.analog-stereo\tBuilt-in Audio Analog Stereo\n' +
        '* bluez_input.headset\tHeadset "Pro" ✓\n' +
        '\n(no microphones)\n',
    );
    assert.deepEqual(
      commands(log).map((command) => command.type),
      ['hello', 'watchDevices', 'unwatchDevices', 'hello'],
    );
    const old = await dictate(['--helper', fakeProgram, '--watch-devices'], fakeEnv('old'));
    assert.equal(old.status, 1);
    assert.match(old.stderr, /9\.9\.9 cannot watch devices; it needs version 0\.4\.0 or later/);
  });

  test(
    'Ctrl-C to its process group stops the recording, keeps it and exits 0',
    { ...T, skip: helperMissing },
    async () => {
      const out = join(dir, 'interrupted.wav');
      // As a terminal does it: the signal goes to the whole foreground group.
      const child = spawn(process.execPath, [dictateCli, '--helper', helperPath, out], {
        env: stubEnv(),
        detached: true,
        stdio: ['pipe', 'pipe', 'pipe'],
      });
      let stdout = '';
      let stderr = '';
      child.stdout.on('data', (data) => (stdout += data));
      const exited = new Promise((resolve) => child.on('close', (code, signal) => resolve({ code, signal })));
      await new Promise((resolve) =>
        child.stderr.on('data', (data) => {
          stderr += data;
          if (stderr.includes('Recording')) resolve();
        }),
      );
      process.kill(-child.pid, 'SIGINT');
      assert.deepEqual(await exited, { code: 0, signal: null }, stderr);
      assert.match(stdout, /Wrote .*interrupted\.wav/);
      assert.match(stdout, /Events: recording 1, pcm 0, stopped 1, error 0/);
      assert.equal(readFileSync(out).toString('ascii', 0, 4), 'RIFF');
      child.stdin.end();
    },
  );

  test('progress without a terminal prints each second once', { ...T, skip: helperMissing }, async () => {
    const result = await dictate(['--helper', helperPath, '--seconds', '2.4', join(dir, 'progress.wav')]);
    assert.equal(result.status, 0, result.stderr);
    const seconds = [...result.stderr.matchAll(/^(\d\d:\d\d)\.\d peak/gm)].map((match) => match[1]);
    // A busy machine may delay a tick past the next second, never repeat one.
    assert.ok(seconds.length >= 1, result.stderr);
    assert.deepEqual(seconds, [...new Set(seconds)], result.stderr);
  });

  test(
    'a stub session writes an empty 16 kHz mono 16-bit WAV and a summary',
    { ...T, skip: helperMissing },
    async () => {
      const out = join(dir, 'stub.wav');
      const result = await dictate(['--helper', helperPath, '--seconds', '0.2', out]);
      assert.equal(result.status, 0, result.stderr);
      assert.match(result.stdout, /0\.00 s \(0 samples\)/);
      assert.match(result.stdout, /Events: recording 1, pcm 0, stopped 1, error 0/);
      assert.match(result.stdout, /Peak level: 0 /);
      const wav = readFileSync(out);
      assert.equal(wav.length, 44);
      assert.equal(wav.toString('ascii', 0, 4), 'RIFF');
      assert.equal(wav.readUInt32LE(4), 36);
      assert.equal(wav.toString('ascii', 8, 16), 'WAVEfmt ');
      assert.deepEqual(
        [
          wav.readUInt16LE(20),
          wav.readUInt16LE(22),
          wav.readUInt32LE(24),
          wav.readUInt32LE(28),
          wav.readUInt16LE(32),
          wav.readUInt16LE(34),
        ],
        [1, 1, 16000, 32000, 2, 16],
      );
      assert.equal(wav.toString('ascii', 36, 40), 'data');
      assert.equal(wav.readUInt32LE(40), 0);
    },
  );
});
