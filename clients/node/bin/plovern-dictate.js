#!/usr/bin/env node
// Records one dictation session from a microphone into a WAV file, checks
// that a microphone hears anything, or lists the microphones.
import { closeSync, openSync, rmSync, writeSync } from 'node:fs';
import { parseArgs } from 'node:util';
import { HELPER_NAME, SAMPLE_RATE, SpeechHelper } from '../index.js';

const USAGE = `usage: plovern-dictate [--seconds N] [--until-silence S] [--pre-roll MS]
                       [--device ID] [--helper PATH] OUT.wav
       plovern-dictate --check [--device ID] [--helper PATH]
       plovern-dictate --list-devices|--watch-devices [--helper PATH]

Records the default microphone (or the device ID from --list-devices) until
Enter is pressed, standard input ends or Ctrl-C, or for N seconds, and
writes OUT.wav (16 kHz mono 16-bit), with a level meter and a line each time
the microphone turns muted, silent or OK again. --list-devices prints the
microphones, one per line: '*' for the default, the ID, a tab, the name;
--watch-devices prints that list again each time it changes, until Ctrl-C.
--check records about 3 s and prints one verdict: OK, Muted, Silent or
Very quiet (a peak below -40 dBFS); the exit status is 0 only for OK.
  --until-silence S  hands-free: once you have spoken, the recording ends
                     by itself after S seconds of silence (0.3 to 30);
                     Enter, Ctrl-C or --seconds still end it earlier
  --pre-roll MS      keep the microphone open first and start the recording
                     with the MS milliseconds (0 to 3000) before the start:
                     on a terminal the start is the first Enter (the next
                     one stops), otherwise MS after the microphone opened
The helper is PATH, else $PLOVERN_HELPER, else plovern-speech-helper
shipped with or beside this package, or on $PATH.
`;

const WAV_HEADER_BYTES = 44;
// How often the helper reports the level for the meter.
const METER_INTERVAL_MS = 100;
const CHECK_SECONDS = 3;
// Below this peak the check calls the microphone very quiet: speech at a
// normal distance peaks far above it, a far or turned-down microphone not.
const VERY_QUIET_DBFS = -40;
// The helper's own bound for "not a sound": every sample within +-3.
const SILENT_PEAK = 3;
// What the input state means to the person at the microphone.
const INPUT_STATES = {
  muted: 'Microphone is muted in the sound settings',
  silent: 'No sound from the microphone',
  ok: 'Microphone OK',
};

function wavHeader(sampleCount) {
  const dataBytes = sampleCount * 2;
  const header = Buffer.alloc(WAV_HEADER_BYTES);
  header.write('RIFF', 0, 'ascii');
  header.writeUInt32LE(36 + dataBytes, 4);
  header.write('WAVE', 8, 'ascii');
  header.write('fmt ', 12, 'ascii');
  header.writeUInt32LE(16, 16); // fmt chunk size
  header.writeUInt16LE(1, 20); // PCM
  header.writeUInt16LE(1, 22); // mono
  header.writeUInt32LE(SAMPLE_RATE, 24);
  header.writeUInt32LE(SAMPLE_RATE * 2, 28); // bytes per second
  header.writeUInt16LE(2, 32); // block align
  header.writeUInt16LE(16, 34); // bits per sample
  header.write('data', 36, 'ascii');
  header.writeUInt32LE(dataBytes, 40);
  return header;
}

// Streams samples to disk as they arrive, so a long dictation costs no memory;
// the sizes in the header are filled in when the file is finished.
class WavWriter {
  #fd;
  #samples = 0;

  constructor(path) {
    this.#fd = openSync(path, 'w');
    writeSync(this.#fd, wavHeader(0));
  }

  write(chunk) {
    const bytes = Buffer.alloc(chunk.length * 2);
    for (let i = 0; i < chunk.length; i++) bytes.writeInt16LE(chunk[i], 2 * i);
    writeSync(this.#fd, bytes, 0, bytes.length, WAV_HEADER_BYTES + this.#samples * 2);
    this.#samples += chunk.length;
  }

  close() {
    writeSync(this.#fd, wavHeader(this.#samples), 0, WAV_HEADER_BYTES, 0);
    closeSync(this.#fd);
  }
}

function dbfs(peak) {
  return peak > 0 ? `${(20 * Math.log10(peak / 32767)).toFixed(1)} dBFS` : '-inf dBFS';
}

// Largest |sample| of a chunk.
function chunkPeak(chunk) {
  let peak = 0;
  for (const sample of chunk) {
    const magnitude = sample < 0 ? -sample : sample;
    if (magnitude > peak) peak = magnitude;
  }
  return peak;
}

function clock(seconds) {
  const minutes = Math.floor(seconds / 60);
  const rest = seconds - minutes * 60;
  return `${String(minutes).padStart(2, '0')}:${rest.toFixed(1).padStart(4, '0')}`;
}

// A 30-column bar over -60..0 dBFS.
function meter(level) {
  const width = 30;
  const filled = Math.max(0, Math.min(width, Math.round(((level + 60) / 60) * width)));
  return '#'.repeat(filled) + '.'.repeat(width - filled);
}

function fail(message, status = 1) {
  process.stderr.write(`plovern-dictate: ${message}\n`);
  process.exitCode = status;
}

// The helper, or null after saying why not; --helper is this program's name
// for the API's helperPath.
async function openHelper(helperPath) {
  try {
    return await SpeechHelper.open({ helperPath });
  } catch (error) {
    if (error.code === 'helper_not_found') {
      fail(`cannot find ${HELPER_NAME}: pass --helper PATH, set PLOVERN_HELPER or put it on PATH.`);
    } else {
      fail(error.message);
    }
    return null;
  }
}

function printDevices(devices) {
  for (const device of devices) {
    process.stdout.write(`${device.isDefault ? '*' : ' '} ${device.id}\t${device.name}\n`);
  }
}

function failRequest(helper, error, what, version) {
  if (error.code === 'unsupported_command') {
    fail(`${helper.path} ${helper.versions.helperVersion} ${what}; it needs version ${version} or later.`);
  } else {
    fail(`${error.code}: ${error.message}`);
  }
}

async function listDevices(helperPath) {
  const helper = await openHelper(helperPath);
  if (!helper) return;
  try {
    const devices = await helper.listDevices();
    printDevices(devices);
    if (devices.length === 0) process.stderr.write('plovern-dictate: no microphones found\n');
  } catch (error) {
    failRequest(helper, error, 'cannot list devices', '0.2.0');
  } finally {
    await helper.close();
  }
}

// Resolves on the first SIGINT or SIGTERM, or when the signal aborts.
function interrupted(signal) {
  return new Promise((resolve) => {
    const done = () => {
      process.off('SIGINT', done);
      process.off('SIGTERM', done);
      signal.removeEventListener('abort', done);
      resolve();
    };
    process.on('SIGINT', done);
    process.on('SIGTERM', done);
    signal.addEventListener('abort', done);
  });
}

// The list now, then again each time it changes (a blank line between
// lists), until Ctrl-C.
async function watchDevices(helperPath) {
  const helper = await openHelper(helperPath);
  if (!helper) return;
  const stop = new AbortController();
  const ended = interrupted(stop.signal);
  let first = true;
  const show = (devices) => {
    if (!first) process.stdout.write('\n');
    first = false;
    printDevices(devices);
    if (devices.length === 0) process.stdout.write('(no microphones)\n');
  };
  // A change can come before the code awaiting the first list runs.
  let early = [];
  helper.on('devices', (devices) => (early ? early.push(devices) : show(devices)));
  // A helper that goes away ends the watch too.
  helper.once('exit', () => stop.abort());
  try {
    show(await helper.watchDevices({ signal: stop.signal }));
    for (const devices of early) show(devices);
    early = null;
    process.stderr.write('Watching the microphones (Ctrl-C ends)...\n');
    await ended;
    if (helper.exitInfo) fail(`${helper.path} ended while watching.`);
  } catch (error) {
    failRequest(helper, error, 'cannot watch devices', '0.4.0');
  } finally {
    stop.abort();
    await helper.close();
  }
}

// The name the sound settings show for the device (the default if none).
async function deviceName(helper, deviceId) {
  const devices = await helper.listDevices().catch(() => []);
  const device = devices.find((candidate) => (deviceId ? candidate.id === deviceId : candidate.isDefault));
  return device?.name ?? (deviceId || 'the default microphone');
}

/**
 * The check's verdict on a recording: its largest |sample| and the input
 * state at its end. ok is true only for OK.
 */
function verdict(peak, state, name) {
  const peakDbfs = peak > 0 ? Math.round(200 * Math.log10(peak / 32768)) / 10 : -120;
  if (state === 'muted') return { ok: false, line: `Muted: ${name} is muted in the sound settings` };
  if (state === 'silent' || peak <= SILENT_PEAK) return { ok: false, line: `Silent: no sound at all from ${name}` };
  if (peakDbfs < VERY_QUIET_DBFS) {
    return {
      ok: false,
      line: `Very quiet: peak ${peakDbfs.toFixed(1)} dBFS, move closer or raise the input volume`,
    };
  }
  return { ok: true, line: `OK: sound heard, peak ${peakDbfs.toFixed(1)} dBFS` };
}

// About CHECK_SECONDS of recording, then one verdict line.
async function check(helperPath, deviceId) {
  const helper = await openHelper(helperPath);
  if (!helper) return;
  try {
    const name = await deviceName(helper, deviceId);
    const session = helper.startSession({ queue: false, deviceId, watchInput: true });
    let peak = 0;
    let state = 'ok';
    session.on('pcm', (chunk) => {
      peak = Math.max(peak, chunkPeak(chunk));
    });
    session.on('input', (next) => {
      state = next;
    });
    const stop = () => session.stop();
    let timer = null;
    session.once('recording', () => {
      process.stderr.write(`Checking ${name} for ${CHECK_SECONDS} s...\n`);
      timer = setTimeout(stop, CHECK_SECONDS * 1000);
    });
    process.once('SIGINT', stop);
    process.once('SIGTERM', stop);
    try {
      await session.finished;
    } finally {
      clearTimeout(timer);
      process.off('SIGINT', stop);
      process.off('SIGTERM', stop);
    }
    const result = verdict(peak, state, name);
    process.stdout.write(`${result.line}\n`);
    if (!result.ok) process.exitCode = 1;
  } catch (error) {
    fail(`${error.code}: ${error.message}`);
  } finally {
    await helper.close();
  }
}

// Opens the microphone ahead of the recording (the helper keeps its last
// preRollMs) and waits for the moment to start: Enter on a terminal, else
// preRollMs, so that the recording begins with a full pre-roll. False, after
// saying why, when the microphone could not be opened or was lost, or the
// user gave up first (Ctrl-C, end of input).
async function armFirst(helper, preRollMs, deviceId, waitForEnter) {
  try {
    await helper.arm({ preRollMs, deviceId });
  } catch (error) {
    fail(`${error.code}: ${error.message}`);
    return false;
  }
  process.stderr.write(
    `Microphone open, keeping its last ${preRollMs} ms${waitForEnter ? ': press Enter to record' : ''}...\n`,
  );
  return new Promise((resolve) => {
    const onLost = (error) => done(false, error ? `${error.code}: ${error.message}` : 'the microphone was released');
    const onSignal = (signal) => done(false, 'nothing recorded', signal === 'SIGINT' ? 130 : 143);
    const onEnter = () => done(true);
    const onEnd = () => done(false, 'nothing recorded');
    const listeners = [
      [helper, 'disarmed', onLost],
      [process, 'SIGINT', onSignal],
      [process, 'SIGTERM', onSignal],
    ];
    if (waitForEnter) listeners.push([process.stdin, 'data', onEnter], [process.stdin, 'end', onEnd]);
    const timer = waitForEnter ? null : setTimeout(onEnter, preRollMs);
    const done = (go, message, status) => {
      clearTimeout(timer);
      for (const [emitter, name, listener] of listeners) emitter.off(name, listener);
      if (waitForEnter) process.stdin.pause();
      if (message) fail(message, status);
      resolve(go);
    };
    for (const [emitter, name, listener] of listeners) emitter.on(name, listener);
    if (waitForEnter) process.stdin.resume();
  });
}

async function main() {
  let parsed;
  try {
    parsed = parseArgs({
      options: {
        seconds: { type: 'string' },
        helper: { type: 'string' },
        device: { type: 'string' },
        'until-silence': { type: 'string' },
        'pre-roll': { type: 'string' },
        'list-devices': { type: 'boolean' },
        'watch-devices': { type: 'boolean' },
        check: { type: 'boolean' },
        help: { type: 'boolean', short: 'h' },
      },
      allowPositionals: true,
    });
  } catch (error) {
    process.stderr.write(`plovern-dictate: ${error.message}\n${USAGE}`);
    process.exitCode = 2;
    return;
  }
  const { values, positionals } = parsed;
  if (values.help) {
    process.stdout.write(USAGE);
    return;
  }
  const recordingOnly = ['seconds', 'until-silence', 'pre-roll'];
  const modes = ['list-devices', 'watch-devices', 'check'].filter((name) => values[name]);
  if (modes.length > 1) {
    process.stderr.write(USAGE);
    process.exitCode = 2;
    return;
  }
  if (modes.length === 1) {
    const deviceAllowed = modes[0] === 'check';
    if (
      positionals.length !== 0 ||
      recordingOnly.some((name) => values[name] !== undefined) ||
      (!deviceAllowed && values.device !== undefined)
    ) {
      process.stderr.write(USAGE);
      process.exitCode = 2;
      return;
    }
    if (modes[0] === 'check') await check(values.helper, values.device);
    else if (modes[0] === 'watch-devices') await watchDevices(values.helper);
    else await listDevices(values.helper);
    return;
  }
  const seconds = values.seconds === undefined ? undefined : Number(values.seconds);
  const untilSilence = values['until-silence'];
  const preRoll = values['pre-roll'];
  // What the helper takes: whole milliseconds, in its ranges.
  const endOnSilenceMs = untilSilence === undefined ? undefined : Math.round(Number(untilSilence) * 1000);
  const preRollMs = preRoll === undefined ? undefined : Number(preRoll);
  if (
    positionals.length !== 1 ||
    (seconds !== undefined && !(seconds >= 0 && Number.isFinite(seconds))) ||
    (untilSilence !== undefined &&
      !(/^\d+(\.\d+)?$/.test(untilSilence) && endOnSilenceMs >= 300 && endOnSilenceMs <= 30000)) ||
    (preRoll !== undefined && !(/^\d+$/.test(preRoll) && preRollMs <= 3000))
  ) {
    process.stderr.write(USAGE);
    process.exitCode = 2;
    return;
  }
  const outPath = positionals[0];

  const live = Boolean(process.stderr.isTTY);
  const stdinTty = Boolean(process.stdin.isTTY);

  const helper = await openHelper(values.helper);
  if (!helper) return;

  let wav;
  try {
    wav = new WavWriter(outPath);
  } catch (error) {
    await helper.close();
    fail(`cannot write ${outPath}: ${error.message}`);
    return;
  }

  if (preRollMs !== undefined && !(await armFirst(helper, preRollMs, values.device, stdinTty))) {
    wav.close();
    rmSync(outPath, { force: true });
    await helper.close();
    return;
  }

  const session = helper.startSession({
    queue: false,
    deviceId: values.device,
    endOnSilenceMs,
    levelIntervalMs: METER_INTERVAL_MS,
    watchInput: true,
  });
  let startedAt = null;
  // The loudest level since the meter was last drawn, from the helper's
  // 'level' events; a helper before 0.4.0 sends none, and then the chunks'
  // own peaks stand in.
  let windowLevel = -Infinity;
  let levelEvents = false;
  let lastPlain = 0;
  let lastDraw = 0;
  const shown = (level) => (level > -Infinity ? `${level.toFixed(1)} dBFS` : '-inf dBFS');

  const draw = (force) => {
    const now = Date.now();
    const elapsed = startedAt === null ? 0 : (now - startedAt) / 1000;
    if (live) {
      if (!force && now - lastDraw < 80) return;
      lastDraw = now;
      process.stderr.write(`\r\x1b[K${clock(elapsed)} [${meter(windowLevel)}] ${shown(windowLevel)}`);
      windowLevel = -Infinity;
    } else if (Math.floor(elapsed) > lastPlain) {
      // One line per second that has passed, labelled with that second; the
      // part of a second at the end is in the summary.
      lastPlain = Math.floor(elapsed);
      process.stderr.write(`${clock(lastPlain)} peak ${shown(windowLevel)}\n`);
      windowLevel = -Infinity;
    }
  };
  // A line of its own, under the meter on a terminal.
  const say = (text) => {
    process.stderr.write(live ? `\r\x1b[K${text}\n` : `${text}\n`);
    if (live) lastDraw = 0;
  };

  // A recording that ends by itself: after N seconds, or on silence.
  const limited = seconds !== undefined || untilSilence !== undefined;
  let timer = null;
  session.on('recording', () => {
    startedAt = Date.now();
    if (seconds !== undefined) timer = setTimeout(stop, seconds * 1000);
    let how = seconds !== undefined ? `for ${seconds} s` : 'until Enter';
    if (untilSilence !== undefined) {
      how = `until ${untilSilence} s of silence after speech${seconds !== undefined ? `, at most ${seconds} s` : ''}`;
    }
    const early = limited && stdinTty ? ' (Enter stops early)' : '';
    const before = preRollMs ? `, starting ${preRollMs} ms before now` : '';
    process.stderr.write(`Recording ${how}${before}${early}...\n`);
  });
  session.on('pcm', (chunk) => {
    wav.write(chunk);
    if (!levelEvents) {
      const peak = chunkPeak(chunk);
      if (peak > 0) windowLevel = Math.max(windowLevel, 20 * Math.log10(peak / 32768));
    }
    draw(false);
  });
  session.on('level', ({ peakDbfs }) => {
    if (!levelEvents) windowLevel = -Infinity;
    levelEvents = true;
    // The helper writes -120 for an interval of zeros.
    windowLevel = Math.max(windowLevel, peakDbfs <= -120 ? -Infinity : peakDbfs);
    draw(false);
  });
  session.on('input', (state) => {
    if (INPUT_STATES[state]) say(INPUT_STATES[state]);
  });

  // Every way of ending the recording comes here; the first one counts.
  let stopping = false;
  const ticker = setInterval(() => draw(false), live ? 250 : 1000);
  const stop = () => {
    if (stopping) return;
    stopping = true;
    session.stop();
  };
  const onInput = (data) => {
    if (stdinTty || String(data).includes('\n')) stop();
  };
  const listenToInput = stdinTty || !limited;
  if (listenToInput) {
    process.stdin.on('data', onInput);
    // Without a limit of its own, the end of piped input is the signal to stop.
    if (!limited) process.stdin.on('end', stop);
    process.stdin.resume();
  }
  // Ctrl-C (and a polite kill) stops the recording and keeps it; the helper
  // runs in a process group of its own, so only this program hears it. A
  // second one gives up at once.
  let interrupts = 0;
  const onSignal = (signal) => {
    if (++interrupts > 1) process.exit(signal === 'SIGINT' ? 130 : 143);
    stop();
  };
  process.on('SIGINT', onSignal);
  process.on('SIGTERM', onSignal);

  let summary;
  let failure = null;
  let removed = false;
  try {
    summary = await session.finished;
  } catch (error) {
    failure = error;
    summary = session.summary();
  } finally {
    clearTimeout(timer);
    clearInterval(ticker);
    process.off('SIGINT', onSignal);
    process.off('SIGTERM', onSignal);
    if (listenToInput) {
      process.stdin.off('data', onInput);
      process.stdin.off('end', stop);
      process.stdin.pause();
    }
    if (startedAt !== null) {
      draw(true);
      if (live) process.stderr.write('\n');
    }
    wav.close();
    // A failed session that delivered nothing leaves no empty file behind.
    if (failure && summary.samples === 0) {
      rmSync(outPath, { force: true });
      removed = true;
    }
    await helper.close();
  }

  const counts = Object.entries(summary.events)
    .map(([type, count]) => `${type} ${count}`)
    .join(', ');
  process.stdout.write(
    (removed
      ? `Nothing recorded; ${outPath} not written\n`
      : `Wrote ${outPath}: ${SAMPLE_RATE} Hz mono 16-bit, ${summary.durationSeconds.toFixed(2)} s (${summary.samples} samples)\n`) +
      (summary.endedBy === 'silence' ? `Ended after ${untilSilence} s of silence\n` : '') +
      `Events: ${counts}\n` +
      `Peak level: ${summary.peak} (${dbfs(summary.peak)})\n` +
      `Helper: ${helper.path} ${helper.versions.helperVersion}, protocol ${helper.versions.protocolVersion}\n`,
  );
  if (failure) fail(`${failure.code}: ${failure.message}`);
}

main().catch((error) => fail(error.stack ?? String(error)));
