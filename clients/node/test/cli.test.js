import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, describe, test } from 'node:test';
import { promisify } from 'node:util';

import { dictateCli, helperMissing, helperPath, stubEnv } from './support.js';

const run = promisify(execFile);
const T = { timeout: 60000 };
const dir = mkdtempSync(join(tmpdir(), 'plovern-dictate-'));
after(() => rmSync(dir, { recursive: true, force: true }));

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
    for (const args of [[], ['a.wav', 'b.wav'], ['--seconds', 'soon', 'a.wav'], ['--bogus', 'a.wav']]) {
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
  });

  test('a stub session writes an empty 16 kHz mono 16-bit WAV and a summary', { ...T, skip: helperMissing }, async () => {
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
      [wav.readUInt16LE(20), wav.readUInt16LE(22), wav.readUInt32LE(24), wav.readUInt32LE(28), wav.readUInt16LE(32), wav.readUInt16LE(34)],
      [1, 1, 16000, 32000, 2, 16],
    );
    assert.equal(wav.toString('ascii', 36, 40), 'data');
    assert.equal(wav.readUInt32LE(40), 0);
  });
});
