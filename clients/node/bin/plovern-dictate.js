#!/usr/bin/env node
// Records one dictation session from the default microphone into a WAV file.
import { closeSync, openSync, rmSync, writeSync } from 'node:fs';
import { parseArgs } from 'node:util';
import { SAMPLE_RATE, SpeechHelper } from '../index.js';

const USAGE = `usage: plovern-dictate [--seconds N] [--helper PATH] OUT.wav

Records the default microphone until Enter is pressed (or standard input
ends), or for N seconds, and writes OUT.wav (16 kHz mono 16-bit).
The helper is PATH, else $PLOVERN_HELPER, else plovern-speech-helper
beside this package or on $PATH.
`;

const WAV_HEADER_BYTES = 44;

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

function clock(seconds) {
  const minutes = Math.floor(seconds / 60);
  const rest = seconds - minutes * 60;
  return `${String(minutes).padStart(2, '0')}:${rest.toFixed(1).padStart(4, '0')}`;
}

// A 30-column bar over -60..0 dBFS.
function meter(peak) {
  const width = 30;
  const level = peak > 0 ? 20 * Math.log10(peak / 32767) : -Infinity;
  const filled = Math.max(0, Math.min(width, Math.round(((level + 60) / 60) * width)));
  return '#'.repeat(filled) + '.'.repeat(width - filled);
}

function fail(message, status = 1) {
  process.stderr.write(`plovern-dictate: ${message}\n`);
  process.exitCode = status;
}

async function main() {
  let parsed;
  try {
    parsed = parseArgs({
      options: {
        seconds: { type: 'string' },
        helper: { type: 'string' },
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
  const seconds = values.seconds === undefined ? undefined : Number(values.seconds);
  if (positionals.length !== 1 || (seconds !== undefined && !(seconds >= 0 && Number.isFinite(seconds)))) {
    process.stderr.write(USAGE);
    process.exitCode = 2;
    return;
  }
  const outPath = positionals[0];

  const live = Boolean(process.stderr.isTTY);
  const stdinTty = Boolean(process.stdin.isTTY);

  let helper;
  try {
    helper = await SpeechHelper.open({ helperPath: values.helper });
  } catch (error) {
    fail(error.message);
    return;
  }

  let wav;
  try {
    wav = new WavWriter(outPath);
  } catch (error) {
    await helper.close();
    fail(`cannot write ${outPath}: ${error.message}`);
    return;
  }

  const session = helper.startSession(undefined, { queue: false });
  let startedAt = null;
  let windowPeak = 0;
  let lastPlain = 0;
  let lastDraw = 0;

  const draw = (force) => {
    const now = Date.now();
    const elapsed = startedAt === null ? 0 : (now - startedAt) / 1000;
    if (live) {
      if (!force && now - lastDraw < 80) return;
      lastDraw = now;
      process.stderr.write(`\r\x1b[K${clock(elapsed)} [${meter(windowPeak)}] ${dbfs(windowPeak)}`);
      windowPeak = 0;
    } else if (elapsed - lastPlain >= 1 || (force && elapsed - lastPlain >= 0.05)) {
      lastPlain = force ? elapsed : Math.floor(elapsed);
      process.stderr.write(`${clock(elapsed)} peak ${dbfs(windowPeak)}\n`);
      windowPeak = 0;
    }
  };

  session.on('recording', () => {
    startedAt = Date.now();
    const how = seconds !== undefined ? `for ${seconds} s` : 'until Enter';
    process.stderr.write(`Recording ${how}${seconds !== undefined && stdinTty ? ' (Enter stops early)' : ''}...\n`);
  });
  session.on('pcm', (chunk) => {
    wav.write(chunk);
    for (const sample of chunk) {
      const magnitude = sample < 0 ? -sample : sample;
      if (magnitude > windowPeak) windowPeak = magnitude;
    }
    draw(false);
  });

  // Every way of ending the recording comes here; the first one counts.
  let stopping = false;
  let timer = null;
  const ticker = setInterval(() => draw(false), live ? 250 : 1000);
  const stop = () => {
    if (stopping) return;
    stopping = true;
    session.stop();
  };
  const onInput = (data) => {
    if (stdinTty || String(data).includes('\n')) stop();
  };
  const listenToInput = stdinTty || seconds === undefined;
  if (listenToInput) {
    process.stdin.on('data', onInput);
    // Without a time limit, the end of piped input is the signal to stop.
    if (seconds === undefined) process.stdin.on('end', stop);
    process.stdin.resume();
  }
  let interrupts = 0;
  const onSigint = () => {
    if (++interrupts > 1) process.exit(130);
    stop();
  };
  process.on('SIGINT', onSigint);

  let summary;
  let failure = null;
  try {
    await session.ready;
    if (seconds !== undefined) timer = setTimeout(stop, seconds * 1000);
    summary = await session.finished;
  } catch (error) {
    failure = error;
    summary = session.summary();
  } finally {
    clearTimeout(timer);
    clearInterval(ticker);
    process.off('SIGINT', onSigint);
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
    if (failure && summary.samples === 0) rmSync(outPath, { force: true });
    await helper.close();
  }

  const counts = Object.entries(summary.events)
    .map(([type, count]) => `${type} ${count}`)
    .join(', ');
  process.stdout.write(
    `Wrote ${outPath}: ${SAMPLE_RATE} Hz mono 16-bit, ${summary.durationSeconds.toFixed(2)} s (${summary.samples} samples)\n` +
      `Events: ${counts}\n` +
      `Peak level: ${summary.peak} (${dbfs(summary.peak)})\n` +
      `Helper: ${helper.path} ${helper.versions.helperVersion}, protocol ${helper.versions.protocolVersion}\n`,
  );
  if (failure) fail(`${failure.code}: ${failure.message}`);
}

main().catch((error) => fail(error.stack ?? String(error)));
