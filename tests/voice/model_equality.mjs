// The voice model's forward pass against the reference: onnxruntime running
// the model's own file on the same samples, frame by frame with the state
// (and the 64 samples of context) carried, for speech, synthetic speech and
// noise. Every probability must agree within 1e-4.
//
//   node model_equality.mjs VOICE_PROBABILITIES MODEL.onnx REFERENCE_DIR
//
// REFERENCE_DIR holds the node_modules with onnxruntime-node.
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';

const [tool, modelPath, referenceDir] = process.argv.slice(2);
const ort = createRequire(join(resolve(referenceDir), 'package.json'))('onnxruntime-node');

const kFrame = 512;
const kContext = 64;
const kTolerance = 1e-4;
const data = '/usr/share/pocketsphinx/test/data';

function fromS16(buffer) {
  const samples = new Float32Array(buffer.length / 2);
  for (let i = 0; i < samples.length; ++i) samples[i] = buffer.readInt16LE(2 * i) / 32768;
  return samples;
}

// The samples of a 16 kHz mono 16-bit WAV file's data chunk.
function wav(path) {
  const file = readFileSync(path);
  for (let offset = 12; offset + 8 <= file.length;) {
    const size = file.readUInt32LE(offset + 4);
    if (file.toString('ascii', offset, offset + 4) === 'data') {
      return fromS16(file.subarray(offset + 8, offset + 8 + size));
    }
    offset += 8 + size + (size & 1);
  }
  throw new Error(`${path}: no data chunk`);
}

function spoken(text) {
  const raw = execFileSync(
    'sh',
    ['-c', 'espeak-ng --stdout "$1" | sox -D -t wav - -t raw -r 16000 -e signed -b 16 -c 1 -', 'sh', text],
    { maxBuffer: 1 << 26 },
  );
  return fromS16(raw);
}

// White noise at -20 dBFS RMS with a loud burst in the middle; seeded, so
// every run sees the same samples.
function noise(seconds) {
  const samples = new Float32Array(seconds * 16000);
  let state = 0x2545f491;
  for (let i = 0; i < samples.length; ++i) {
    state = (Math.imul(state, 1664525) + 1013904223) >>> 0;
    const uniform = state / 2 ** 32 - 0.5;
    const burst = i > samples.length / 2 && i < samples.length / 2 + 8000 ? 8 : 1;
    samples[i] = Math.max(-1, Math.min(1, uniform * 0.35 * burst));
  }
  return samples;
}

const recordings = [
  ['librivox 0870', () => wav(`${data}/librivox/sense_and_sensibility_01_austen_64kb-0870.wav`)],
  ['numbers', () => fromS16(readFileSync(`${data}/numbers.raw`))],
  ['cards 001', () => wav(`${data}/cards/001.wav`)],
  ['espeak-ng sentence', () => spoken('The quick brown fox jumps over the lazy dog, twice, and then it rests.')],
  ['noise', () => noise(6)],
];

const session = await ort.InferenceSession.create(modelPath);
const sampleRate = new ort.Tensor('int64', BigInt64Array.from([16000n]), []);

async function reference(samples) {
  let state = new ort.Tensor('float32', new Float32Array(2 * 128), [2, 1, 128]);
  const input = new Float32Array(kContext + kFrame);
  const out = [];
  for (let start = 0; start + kFrame <= samples.length; start += kFrame) {
    input.copyWithin(0, kFrame); // the previous input's last 64 samples
    input.set(samples.subarray(start, start + kFrame), kContext);
    const result = await session.run({
      input: new ort.Tensor('float32', input.slice(), [1, kContext + kFrame]),
      state,
      sr: sampleRate,
    });
    state = result.stateN;
    out.push(result.output.data[0]);
  }
  return out;
}

const scratch = mkdtempSync(join(tmpdir(), 'plovern-voice-'));
let failed = false;
try {
  for (const [name, load] of recordings) {
    const samples = load();
    const file = join(scratch, 'samples.f32');
    writeFileSync(file, Buffer.from(samples.buffer, samples.byteOffset, samples.byteLength));
    const ours = execFileSync(tool, [file], { encoding: 'utf8' }).trim().split('\n').map(Number);
    const theirs = await reference(samples);
    let worst = 0;
    let worstFrame = -1;
    for (let i = 0; i < theirs.length; ++i) {
      const difference = Math.abs(ours[i] - theirs[i]);
      if (!(difference <= worst)) {
        worst = difference;
        worstFrame = i;
      }
    }
    const speech = theirs.filter((p) => p > 0.5).length;
    const ok = ours.length === theirs.length && worst <= kTolerance;
    failed ||= !ok;
    console.log(
      `${ok ? 'ok  ' : 'FAIL'} ${name}: ${theirs.length} frames (${ours.length} ours), ` +
        `${speech} above 0.5, max |difference| ${worst.toExponential(2)} at frame ${worstFrame}`,
    );
  }
} finally {
  rmSync(scratch, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);
