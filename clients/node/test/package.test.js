// The npm package that `--target node-package` writes, installed into an
// empty project as an app developer would: the client must find the helper
// inside it (no PLOVERN_HELPER, nothing on PATH) and run a session.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { test } from 'node:test';
import { promisify } from 'node:util';

import { packageDir, sourceDir } from './support.js';

const run = promisify(execFile);
const { version } = JSON.parse(readFileSync(join(packageDir, 'package.json'), 'utf8'));
// CMake passes the package it has just built (then a missing one is a
// failure); a manual run looks in the release build and skips without it.
const tarball =
  process.env.PLOVERN_PACKAGE ?? join(sourceDir, 'build', 'release', `plovern-speech-client-${version}.tgz`);
const skip =
  !process.env.PLOVERN_PACKAGE &&
  !existsSync(tarball) &&
  `no ${tarball} (cmake --build --preset release --target node-package)`;

const app = `
import { SpeechHelper } from 'plovern-speech-client';
const helper = await SpeechHelper.open({ env: { PATH: '/nonexistent', PLOVERN_SPEECH_STUB_TRANSCRIPT: '' } });
const session = helper.startSession('packaged');
await session.ready;
const summary = await session.stop();
const exit = await helper.close();
console.log(JSON.stringify({ path: helper.path, versions: helper.versions, summary, exit }));
`;

// The package's choice on other machines: process.arch as Node reports it
// there, the error when the package has no helper for it.
const otherMachine = (arch) => `
Object.defineProperty(process, 'arch', { value: ${JSON.stringify(arch)} });
const { findHelper, SpeechHelper } = await import('plovern-speech-client');
const path = findHelper(undefined, { PATH: '/nonexistent' });
let error = null;
if (!path) {
  try {
    await SpeechHelper.open({ env: { PATH: '/nonexistent' } });
  } catch (caught) {
    error = { code: caught.code, message: caught.message };
  }
}
console.log(JSON.stringify({ path, error }));
`;

test(
  'the packed client installs into an empty project, runs a stub session and picks the helper by architecture',
  { timeout: 180000, skip },
  async () => {
    const project = mkdtempSync(join(tmpdir(), 'plovern-package-'));
    try {
      writeFileSync(
        join(project, 'package.json'),
        JSON.stringify({ name: 'dictation-app', private: true, type: 'module' }),
      );
      writeFileSync(join(project, 'app.js'), app);
      const env = { ...process.env, npm_config_cache: join(project, '.npm-cache') };
      delete env.PLOVERN_HELPER;
      await run('npm', ['install', '--offline', '--no-audit', '--no-fund', tarball], { cwd: project, env });
      const { stdout } = await run(process.execPath, ['app.js'], { cwd: project, env });
      const result = JSON.parse(stdout);
      assert.equal(
        result.path,
        join(
          project,
          'node_modules',
          'plovern-speech-client',
          'prebuilds',
          `linux-${process.arch}`,
          'plovern-speech-helper',
        ),
      );
      assert.equal(result.versions.protocolVersion, 3);
      assert.deepEqual(result.summary.events, { recording: 1, pcm: 0, stopped: 1, error: 0 });
      assert.deepEqual(result.exit, { code: 0, signal: null });

      const prebuilds = join(project, 'node_modules', 'plovern-speech-client', 'prebuilds');
      const manifest = JSON.parse(
        readFileSync(join(project, 'node_modules', 'plovern-speech-client', 'package.json'), 'utf8'),
      );
      assert.deepEqual(manifest.cpu, ['x64', 'arm64']);
      // The helpers embed the voice model's weights; its licence ships with them.
      assert.match(
        readFileSync(join(project, 'node_modules', 'plovern-speech-client', 'NOTICE'), 'utf8'),
        /Silero VAD[\s\S]*MIT License/,
      );
      for (const arch of ['x64', 'arm64']) {
        writeFileSync(join(project, `${arch}.js`), otherMachine(arch));
        const { stdout: found } = await run(process.execPath, [`${arch}.js`], { cwd: project, env });
        assert.deepEqual(JSON.parse(found).path, join(prebuilds, `linux-${arch}`, 'plovern-speech-helper'));
      }
      writeFileSync(join(project, 'riscv64.js'), otherMachine('riscv64'));
      const { stdout: none } = await run(process.execPath, ['riscv64.js'], { cwd: project, env });
      const { path, error } = JSON.parse(none);
      assert.equal(path, null);
      assert.equal(error.code, 'helper_not_found');
      assert.match(error.message, /carries it for linux-arm64, linux-x64, not for this machine \(linux-riscv64\)/);
    } finally {
      rmSync(project, { recursive: true, force: true });
    }
  },
);
