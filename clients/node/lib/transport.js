// The helper as a child process: where its binary is, starting it, its
// standard streams cut into lines, and its end. Knows nothing of what the
// lines mean (that is lib/protocol.js).
import { spawn } from 'node:child_process';
import { EventEmitter } from 'node:events';
import { accessSync, constants as fsConstants, readdirSync, statSync } from 'node:fs';
import { delimiter, dirname, join, sep } from 'node:path';
import { StringDecoder } from 'node:string_decoder';
import { fileURLToPath } from 'node:url';

export const HELPER_NAME = 'plovern-speech-helper';

const PACKAGE_DIR = dirname(dirname(fileURLToPath(import.meta.url)));

function isExecutableFile(file) {
  try {
    if (!statSync(file).isFile()) return false;
    accessSync(file, fsConstants.X_OK);
    return true;
  } catch {
    return false;
  }
}

// Inside an Electron app packed into an asar archive, this package's files
// are read from the archive, but a program can only be started from the copy
// unpacked beside it (app.asar.unpacked).
function unpackedFromAsar(file) {
  const packed = `${sep}app.asar${sep}`;
  return file.includes(packed) ? file.replace(packed, `${sep}app.asar.unpacked${sep}`) : null;
}

/**
 * Finds the helper binary, in the order both clients use: the explicit path
 * if given, else $PLOVERN_HELPER, else the one bundled with this package
 * (its prebuilds/ for this platform and architecture, its folder or its
 * bin/), else the first match on $PATH. Returns null when none is an
 * executable file (helperNotFoundMessage() then says why).
 */
export function findHelper(explicitPath, env = process.env) {
  if (explicitPath) return explicitPath;
  if (env.PLOVERN_HELPER) return env.PLOVERN_HELPER;
  const candidates = [];
  for (const file of [
    join(PACKAGE_DIR, 'prebuilds', `${process.platform}-${process.arch}`, HELPER_NAME),
    join(PACKAGE_DIR, HELPER_NAME),
    join(PACKAGE_DIR, 'bin', HELPER_NAME),
  ]) {
    const unpacked = unpackedFromAsar(file);
    if (unpacked) candidates.push(unpacked);
    candidates.push(file);
  }
  for (const dir of (env.PATH ?? '').split(delimiter)) {
    if (dir) candidates.push(join(dir, HELPER_NAME));
  }
  return candidates.find(isExecutableFile) ?? null;
}

// The <platform>-<arch> folders of prebuilds/ that hold a helper.
function bundledPlatforms() {
  try {
    return readdirSync(join(PACKAGE_DIR, 'prebuilds'))
      .filter((name) => isExecutableFile(join(PACKAGE_DIR, 'prebuilds', name, HELPER_NAME)))
      .sort();
  } catch {
    return [];
  }
}

/**
 * What went wrong when findHelper() found nothing: on a machine whose
 * architecture the package carries no helper for, which ones it does carry.
 */
export function helperNotFoundMessage() {
  const message = `Cannot find ${HELPER_NAME}: pass helperPath, set PLOVERN_HELPER or put it on PATH.`;
  const bundled = bundledPlatforms();
  const here = `${process.platform}-${process.arch}`;
  if (bundled.length === 0 || bundled.includes(here)) return message;
  return `${message} This package carries it for ${bundled.join(', ')}, not for this machine (${here}).`;
}

/**
 * The running helper process. Emits 'line' for each line of its standard
 * output, 'stderr' for each line of its standard error, and 'exit' once
 * ({ code, signal, error? }: error when it could not be started at all),
 * after which it emits nothing more.
 */
export class HelperProcess extends EventEmitter {
  #child;
  #path;
  #decoder = new StringDecoder('utf8');
  #partial = '';
  #stderrPartial = '';
  #stderrTail = [];
  #exitInfo = null;
  #exitTimer = null;

  constructor(path, { args = ['--stdio'], env = process.env } = {}) {
    super();
    this.#path = path;
    // In a process group of its own, so that a terminal's Ctrl-C (sent to
    // the whole foreground group) reaches only this program, which decides
    // how the session ends. The helper still ends with its parent: its
    // standard input ends when the parent goes away.
    const child = spawn(path, args, { env, stdio: ['pipe', 'pipe', 'pipe'], detached: true });
    this.#child = child;
    child.stdout.on('data', (chunk) => this.#onStdout(chunk));
    child.stderr.on('data', (chunk) => this.#onStderr(chunk));
    // EPIPE after the helper died: its exit is reported through 'close'.
    child.stdin.on('error', () => {});
    child.on('error', (error) => {
      if (child.pid === undefined) this.#finalize({ code: null, signal: null, error });
    });
    child.on('exit', (code, signal) => {
      // 'close' normally follows once stdout is drained; a descendant that
      // inherited the pipes must not keep us waiting for it forever.
      this.#exitTimer = setTimeout(() => this.#finalize({ code, signal }), 1000);
      this.#exitTimer.unref();
    });
    child.on('close', (code, signal) => this.#finalize({ code, signal }));
  }

  get path() {
    return this.#path;
  }

  get pid() {
    return this.#child.pid;
  }

  /** { code, signal, error? } once the process has ended, else null. */
  get exitInfo() {
    return this.#exitInfo;
  }

  /** The last few lines of standard error, for messages about its end. */
  get stderrTail() {
    return [...this.#stderrTail];
  }

  write(text) {
    if (!this.#exitInfo) this.#child.stdin.write(text);
  }

  /** Closes the helper's standard input: the protocol's way to end it. */
  endInput() {
    if (!this.#exitInfo) this.#child.stdin.end();
  }

  kill(signal = 'SIGKILL') {
    if (!this.#exitInfo) this.#child.kill(signal);
  }

  #onStdout(chunk) {
    const text = this.#partial + this.#decoder.write(chunk);
    let start = 0;
    for (let end = text.indexOf('\n'); end !== -1; end = text.indexOf('\n', start)) {
      const line = text.slice(start, end);
      start = end + 1;
      this.emit('line', line);
    }
    this.#partial = text.slice(start);
  }

  #onStderr(chunk) {
    const lines = (this.#stderrPartial + chunk.toString('utf8')).split('\n');
    this.#stderrPartial = lines.pop();
    for (const line of lines) {
      this.#stderrTail.push(line);
      if (this.#stderrTail.length > 5) this.#stderrTail.shift();
      this.emit('stderr', line);
    }
  }

  #finalize(info) {
    if (this.#exitInfo) return;
    clearTimeout(this.#exitTimer);
    this.#exitInfo = { code: info.code, signal: info.signal };
    if (info.error) this.#exitInfo.error = info.error;
    const child = this.#child;
    child.stdout.removeAllListeners('data');
    child.stderr.removeAllListeners('data');
    child.removeAllListeners('exit');
    child.removeAllListeners('close');
    child.stdout.destroy();
    child.stderr.destroy();
    child.stdin.destroy();
    this.emit('exit', this.#exitInfo);
  }
}
