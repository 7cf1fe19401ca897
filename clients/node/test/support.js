// Shared by the client's tests: where the helper is, and how to run it.
import { existsSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

import { SpeechHelper } from '../index.js';

const here = dirname(fileURLToPath(import.meta.url));
export const packageDir = dirname(here);
export const sourceDir = dirname(dirname(packageDir));
export const fakeHelper = join(here, 'fixtures', 'fake-helper.js');
export const dictateCli = join(packageDir, 'bin', 'plovern-dictate.js');

// CMake passes the freshly built helper (and then a missing one is a failure);
// a manual `node --test` falls back to the release build of the checkout and
// skips what needs the helper if there is none.
export const helperPath =
  process.env.PLOVERN_HELPER ?? join(sourceDir, 'build', 'release', 'src', 'plovern-speech-helper');
export const helperMissing =
  process.env.PLOVERN_HELPER || existsSync(helperPath)
    ? false
    : `no helper binary at ${helperPath} (set PLOVERN_HELPER)`;

function baseEnv() {
  const env = { ...process.env };
  delete env.PLOVERN_SPEECH_STUB_TRANSCRIPT;
  delete env.PLOVERN_HELPER;
  return env;
}

/** The environment for a helper running stub sessions. */
export function stubEnv() {
  return { ...baseEnv(), PLOVERN_SPEECH_STUB_TRANSCRIPT: '' };
}

/** The environment for a helper capturing from the given private sound server. */
export function captureEnv(server) {
  return { ...baseEnv(), ...server.env };
}

/** Options for SpeechHelper.open() that run the scripted fake helper. */
export function fakeOptions(mode, extraEnv = {}) {
  return {
    helperPath: process.execPath,
    args: [fakeHelper],
    env: { ...baseEnv(), FAKE_HELPER_MODE: mode, ...extraEnv },
  };
}

/** Resolves with the first emitted `name` event of `emitter` that satisfies `test`. */
export function waitForEvent(emitter, name, test = () => true, timeoutMs = 20000) {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => {
      emitter.off(name, listener);
      reject(new Error(`no matching '${name}' event within ${timeoutMs} ms`));
    }, timeoutMs);
    const listener = (...args) => {
      if (!test(...args)) return;
      clearTimeout(timer);
      emitter.off(name, listener);
      resolve(args[0]);
    };
    emitter.on(name, listener);
  });
}

/** Resolves once the session reports `recording`; rejects if it ends first. */
export function recording(session) {
  if (session.state === 'recording') return Promise.resolve();
  return new Promise((resolve, reject) => {
    session.once('recording', resolve);
    session.finished.then(() => reject(new Error(`session ${session.id} ended without recording`)), reject);
  });
}

/** Opens a helper that is closed when test `t` ends, passed or failed (a helper left running keeps the run alive). */
export async function openFor(t, options) {
  const helper = await SpeechHelper.open(options);
  t.after(() => helper.close());
  return helper;
}
