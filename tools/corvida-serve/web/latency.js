// Glass-to-glass latency of the picture shown: boards that draw their
// capture time into the picture (the virtual board's strip, rows 0 to 7)
// are read back from each displayed frame and compared with the clock now.
"use strict";

// 100 ns ticks from 1601 to 1970.
const kFileTimeEpoch = 116444736000000000n;
const kCells = 98;

// The strip of a picture drawn into a canvas of its size, or null: the
// frame's index and its capture time in milliseconds since 1970.
function readStrip(source, width, height, scratch) {
  if (width < kCells || height < 1) return null;
  const cell = Math.max(1, Math.floor(width / 100));
  const row = Math.min(3, height - 1);
  scratch.width = kCells * cell;
  scratch.height = 1;
  const g = scratch.getContext("2d", { willReadFrequently: true });
  g.drawImage(source, 0, row, kCells * cell, 1, 0, 0, kCells * cell, 1);
  const d = g.getImageData(0, 0, kCells * cell, 1).data;
  const bit = (i) => {
    const x = i * cell + (cell >> 1);
    return d[x * 4] + d[x * 4 + 1] + d[x * 4 + 2] > 3 * 128 ? 1n : 0n;
  };
  if (bit(0) !== 1n || bit(1) !== 0n) return null;
  let index = 0n, time = 0n;
  for (let i = 2; i < 34; ++i) index = (index << 1n) | bit(i);
  for (let i = 34; i < 98; ++i) time = (time << 1n) | bit(i);
  if (time < kFileTimeEpoch) return null;
  return { index: Number(index), ms: Number(time - kFileTimeEpoch) / 1e4 };
}

// Latencies of the last frames, with their median and 95th percentile.
class LatencyMeter {
  constructor(output, keep = 300) {
    this.output = output;
    this.keep = keep;
    this.samples = [];
    this.lastIndex = -1;
    this.scratch = document.createElement("canvas");
  }

  reset() {
    this.samples = [];
    this.lastIndex = -1;
    this.output.textContent = "-";
  }

  // A frame shown at `shownMs` (milliseconds since 1970).
  measure(source, width, height, shownMs) {
    const strip = readStrip(source, width, height, this.scratch);
    if (!strip || strip.index === this.lastIndex) return;
    this.lastIndex = strip.index;
    const latency = shownMs - strip.ms;
    // A misread cell gives a time far off: not a latency.
    if (!(latency > -50 && latency < 10000)) return;
    this.samples.push(latency);
    if (this.samples.length > this.keep) this.samples.shift();
  }

  summary() {
    if (this.samples.length === 0) return null;
    const sorted = [...this.samples].sort((a, b) => a - b);
    const at = (q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
    return { n: sorted.length, median: at(0.5), p95: at(0.95) };
  }

  show() {
    const s = this.summary();
    this.output.textContent = s
      ? "median " + s.median.toFixed(0) + " ms, 95th percentile " + s.p95.toFixed(0) + " ms (" + s.n + " frames)"
      : "no time in the picture";
  }
}
