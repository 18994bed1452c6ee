// The waveform of decoded samples (16-bit little-endian mono), read from the
// helper in ranges and drawn as min/max per pixel column with a time axis.
// A selection is made by dragging, or from the keyboard.
(() => {
"use strict";

const BINS = 4096;              // summary resolution kept for redraws
const RANGE_BYTES = 1 << 20;    // bytes asked for per GET /file
const AXIS = 30;                // pixels under the waveform for the time axis
const TICKS = [0.1, 0.2, 0.5, 1, 2, 5, 10, 15, 30, 60, 120, 300, 600, 1200, 1800, 3600];

function formatTime(seconds, decimals = 3) {
  const neg = seconds < 0;
  let rest = Math.abs(seconds);
  const h = Math.floor(rest / 3600);
  rest -= h * 3600;
  const m = Math.floor(rest / 60);
  const s = (rest - m * 60).toFixed(decimals);
  const ss = s.padStart(decimals ? decimals + 3 : 2, "0");
  return (neg ? "-" : "") + (h ? h + ":" + String(m).padStart(2, "0") : String(m)) + ":" + ss;
}

// Reads "12.5", "0:12.5", "1:02:03,250" (seconds, minutes, hours); NaN when
// the text is none of these.
function parseTime(text) {
  const t = String(text).trim().replace(",", ".");
  if (!/^(\d+:){0,2}\d+(\.\d+)?$/.test(t)) return NaN;
  return t.split(":").reduce((acc, part) => acc * 60 + Number(part), 0);
}

class Waveform {
  constructor(canvas, onChange) {
    this.canvas = canvas;
    this.onChange = onChange;
    this.duration = 0;
    this.min = new Float32Array(0);
    this.max = new Float32Array(0);
    this.anchor = 0;
    this.cursor = 0;
    this.captions = [];
    this.active = -1;
    this.loadId = 0;
    this.dragging = false;
    canvas.addEventListener("pointerdown", (e) => this.pointer(e, "down"));
    canvas.addEventListener("pointermove", (e) => this.pointer(e, "move"));
    canvas.addEventListener("pointerup", (e) => this.pointer(e, "up"));
    canvas.addEventListener("keydown", (e) => this.key(e));
    new ResizeObserver(() => this.draw()).observe(canvas);
  }

  // Reads the whole file in ranges; draws as the ranges come in.
  async load({ path, size, sampleRate, read }) {
    const id = ++this.loadId;
    const total = Math.floor(size / 2);
    this.duration = total / sampleRate;
    const bins = Math.max(1, Math.min(BINS, total));
    this.min = new Float32Array(bins);
    this.max = new Float32Array(bins);
    this.anchor = this.cursor = 0;
    this.filled = 0;
    for (let offset = 0; offset < total * 2; offset += RANGE_BYTES) {
      const buffer = await read(path, offset, Math.min(RANGE_BYTES, total * 2 - offset));
      if (id !== this.loadId) return false;
      const view = new DataView(buffer);
      const first = offset / 2;
      const count = Math.floor(buffer.byteLength / 2);
      for (let i = 0; i < count; i++) {
        const v = view.getInt16(i * 2, true) / 32768;
        const b = Math.floor(((first + i) * bins) / total);
        if (v < this.min[b]) this.min[b] = v;
        if (v > this.max[b]) this.max[b] = v;
      }
      this.filled = (first + count) / total;
      this.draw();
      if (count === 0) break;
    }
    this.changed();
    return true;
  }

  selection() {
    const a = Math.min(this.anchor, this.cursor);
    const b = Math.max(this.anchor, this.cursor);
    return b - a >= 0.01 ? { start: a, end: b } : null;
  }

  setCaptions(captions, active) {
    this.captions = captions;
    this.active = active;
    this.draw();
  }

  timeAt(clientX) {
    const r = this.canvas.getBoundingClientRect();
    const x = Math.min(Math.max(clientX - r.left, 0), r.width);
    return r.width ? (x / r.width) * this.duration : 0;
  }

  pointer(e, phase) {
    if (!this.duration) return;
    if (phase === "down") {
      this.dragging = true;
      this.canvas.setPointerCapture(e.pointerId);
      this.anchor = this.cursor = this.timeAt(e.clientX);
    } else if (!this.dragging) {
      return;
    } else {
      this.cursor = this.timeAt(e.clientX);
      if (phase === "up") this.dragging = false;
    }
    this.changed();
  }

  key(e) {
    if (!this.duration) return;
    const steps = { ArrowLeft: -0.1, ArrowRight: 0.1, PageDown: 1, PageUp: -1 };
    let t = this.cursor;
    if (e.key in steps) t += steps[e.key];
    else if (e.key === "Home") t = 0;
    else if (e.key === "End") t = this.duration;
    else if (e.key === "Enter") {
      this.canvas.dispatchEvent(new CustomEvent("addselection"));
      e.preventDefault();
      return;
    } else return;
    e.preventDefault();
    this.cursor = Math.min(Math.max(Math.round(t * 1000) / 1000, 0), this.duration);
    if (!e.shiftKey) this.anchor = this.cursor;
    this.changed();
  }

  changed() {
    const sel = this.selection();
    const c = this.canvas;
    c.setAttribute("aria-valuemax", this.duration.toFixed(3));
    c.setAttribute("aria-valuenow", this.cursor.toFixed(3));
    c.setAttribute("aria-valuetext", "at " + formatTime(this.cursor, 1) +
      (sel ? ", selected " + formatTime(sel.start, 1) + " to " + formatTime(sel.end, 1) : ""));
    this.draw();
    this.onChange(sel);
  }

  draw() {
    const c = this.canvas;
    const dpr = window.devicePixelRatio || 1;
    const w = Math.max(1, Math.round(c.clientWidth * dpr));
    const h = Math.max(1, Math.round(c.clientHeight * dpr));
    if (c.width !== w || c.height !== h) { c.width = w; c.height = h; }
    const g = c.getContext("2d");
    g.setTransform(dpr, 0, 0, dpr, 0, 0);
    const W = w / dpr;
    const H = h / dpr - AXIS;
    g.clearRect(0, 0, W, H + AXIS);
    g.fillStyle = "#fbfcfe";
    g.fillRect(0, 0, W, H);
    if (!this.duration) return;
    const xOf = (t) => (t / this.duration) * W;

    this.captions.forEach((cap, i) => {
      if (!(cap.end > cap.start)) return;
      g.fillStyle = i === this.active ? "rgba(30,123,52,.28)" : "rgba(30,123,52,.13)";
      g.fillRect(xOf(cap.start), 0, Math.max(1, xOf(cap.end) - xOf(cap.start)), H);
      g.fillStyle = "#1e7b34";
      g.font = "600 11px system-ui, sans-serif";
      g.fillText(String(i + 1), xOf(cap.start) + 3, 12);
    });

    // min/max of the bins under each pixel column
    const bins = this.min.length;
    const mid = H / 2;
    g.fillStyle = "#2f6fdb";
    for (let x = 0; x < W; x++) {
      const b0 = Math.floor((x / W) * bins);
      const b1 = Math.max(b0 + 1, Math.floor(((x + 1) / W) * bins));
      let lo = 0, hi = 0;
      for (let b = b0; b < b1 && b < bins; b++) {
        if (this.min[b] < lo) lo = this.min[b];
        if (this.max[b] > hi) hi = this.max[b];
      }
      const top = mid - hi * mid * 0.95;
      const bottom = mid - lo * mid * 0.95;
      g.fillRect(x, top, 1, Math.max(1, bottom - top));
    }
    g.fillStyle = "rgba(29,32,36,.25)";
    g.fillRect(0, mid, W, 1);

    const sel = this.selection();
    if (sel) {
      g.fillStyle = "rgba(47,111,219,.2)";
      g.fillRect(xOf(sel.start), 0, xOf(sel.end) - xOf(sel.start), H);
    }
    g.fillStyle = "#b3261e";
    g.fillRect(Math.min(xOf(this.cursor), W - 2), 0, 2, H);

    if (this.filled < 1) {
      g.fillStyle = "rgba(255,255,255,.7)";
      g.fillRect(xOf(this.filled * this.duration), 0, W, H);
    }
    this.drawAxis(g, W, H);
  }

  drawAxis(g, W, H) {
    const step = TICKS.find((s) => (s / this.duration) * W >= 70) || TICKS[TICKS.length - 1];
    g.fillStyle = "#d7dbe0";
    g.fillRect(0, H, W, 1);
    g.fillStyle = "#646b73";
    g.font = "11px system-ui, sans-serif";
    const decimals = step < 1 ? 1 : 0;
    for (let t = 0; t <= this.duration + 1e-9; t += step) {
      const x = (t / this.duration) * W;
      g.fillRect(Math.round(x), H, 1, 6);
      const label = formatTime(t, decimals);
      const width = g.measureText(label).width;
      g.fillText(label, Math.min(Math.max(x - width / 2, 0), W - width), H + 19);
    }
  }
}

window.wave = { Waveform, formatTime, parseTime };
})();
