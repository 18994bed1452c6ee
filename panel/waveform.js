// The waveform of decoded samples (16-bit little-endian mono), read from the
// helper in ranges, kept whole for playback, and drawn from a min/max pyramid
// so that any zoom from the whole file down to 10 ms per pixel redraws by
// looking at one or two summary bins per pixel column.
//
// Times are seconds on the timeline: sample 0 lies at `origin` (where the
// clip sits, or 0 for the timeline's own audio). A selection is made by
// dragging or from the keyboard; caption regions are drawn over the samples
// and their edges can be dragged.
(() => {
"use strict";

const { formatTime } = window.timecode;
const RANGE_BYTES = 1 << 20;    // bytes asked for per GET /file
const IN_FLIGHT = 4;            // ranges asked for at once
const BASE_BLOCK = 16;          // samples under one bin of the finest level
const AXIS = 30;                // pixels under the waveform for the time axis
const LABELS = 18;              // pixels per label lane above the waveform
const LANES = 2;
const EDGE_PX = 5;              // how near an edge a drag takes the edge
const MIN_SPP = 0.01;           // finest zoom: seconds per pixel
const TICKS = [0.01, 0.02, 0.05, 0.1, 0.2, 0.5, 1, 2, 5, 10, 15, 30, 60, 120, 300, 600, 1200, 1800, 3600];

// Min and max of every BASE_BLOCK << k samples, for k = 0, 1, 2, ...
class Pyramid {
  constructor(total) {
    this.levels = [];
    let bins = Math.ceil(total / BASE_BLOCK);
    for (let block = BASE_BLOCK; ; block *= 2) {
      this.levels.push({ block, min: new Int16Array(bins), max: new Int16Array(bins) });
      if (bins <= 1) break;
      bins = Math.ceil(bins / 2);
    }
  }

  // Sums up samples[first, end) (first a multiple of BASE_BLOCK), then the
  // coarser bins above them.
  add(samples, first, end) {
    const base = this.levels[0];
    let lo = Math.floor(first / BASE_BLOCK);
    let hi = Math.ceil(end / BASE_BLOCK);
    for (let b = lo; b < hi; b++) {
      const s0 = b * BASE_BLOCK;
      const s1 = Math.min(s0 + BASE_BLOCK, end);
      let mn = samples[s0], mx = mn;
      for (let s = s0 + 1; s < s1; s++) {
        const v = samples[s];
        if (v < mn) mn = v; else if (v > mx) mx = v;
      }
      base.min[b] = mn;
      base.max[b] = mx;
    }
    for (let k = 1; k < this.levels.length; k++) {
      const below = this.levels[k - 1];
      const level = this.levels[k];
      lo >>= 1;
      hi = Math.ceil(hi / 2);
      for (let b = lo; b < hi; b++) {
        const a = 2 * b, c = Math.min(a + 1, below.min.length - 1);
        level.min[b] = Math.min(below.min[a], below.min[c]);
        level.max[b] = Math.max(below.max[a], below.max[c]);
      }
    }
  }

  // The coarsest level whose bins are no wider than a pixel column.
  levelFor(samplesPerPixel) {
    let pick = null;
    for (const level of this.levels) if (level.block <= samplesPerPixel) pick = level;
    return pick;
  }
}

class Waveform {
  // hooks: change(selection), edit(index, {start, end}, done) while an edge
  // is dragged, pick(index) when a caption's region is clicked, view() when
  // the zoom or scroll changed.
  constructor(canvas, hooks) {
    this.canvas = canvas;
    canvas.waveform = this;   // the page's state, for its tests and tools
    this.hooks = typeof hooks === "function" ? { change: hooks } : hooks;
    this.samples = new Int16Array(0);
    this.pyramid = null;
    this.rate = 16000;
    this.origin = 0;
    this.duration = 0;
    this.filled = 0;
    this.anchor = 0;
    this.cursor = 0;
    this.captions = [];
    this.active = -1;
    this.playhead = null;
    this.view = { start: 0, spp: 0 };   // left edge (s) and seconds per pixel
    this.labelBoxes = [];
    this.loadId = 0;
    this.drag = null;
    this.lastDraw = 0;                   // ms the last draw took
    canvas.addEventListener("pointerdown", (e) => this.pointer(e, "down"));
    canvas.addEventListener("pointermove", (e) => this.pointer(e, "move"));
    canvas.addEventListener("pointerup", (e) => this.pointer(e, "up"));
    canvas.addEventListener("keydown", (e) => this.key(e));
    canvas.addEventListener("wheel", (e) => this.wheel(e), { passive: false });
    new ResizeObserver(() => this.draw()).observe(canvas);
  }

  get end() { return this.origin + this.duration; }
  width() { return Math.max(1, this.canvas.clientWidth); }

  // Reads the whole file in ranges, a few at a time; draws as they come in.
  async load({ path, size, sampleRate, read, origin = 0 }) {
    const id = ++this.loadId;
    const total = Math.floor(size / 2);
    this.rate = sampleRate;
    this.origin = origin;
    this.duration = total / sampleRate;
    this.samples = new Int16Array(total);
    this.pyramid = new Pyramid(Math.max(1, total));
    this.anchor = this.cursor = origin;
    this.playhead = null;
    this.filled = 0;
    this.fit();
    let next = 0;
    let done = 0;
    const bytes = total * 2;
    const worker = async () => {
      while (next < bytes && id === this.loadId) {
        const offset = next;
        next += RANGE_BYTES;
        const buffer = await read(path, offset, Math.min(RANGE_BYTES, bytes - offset));
        if (id !== this.loadId) return;
        const first = offset / 2;
        const count = Math.min(Math.floor(buffer.byteLength / 2), total - first);
        this.samples.set(new Int16Array(buffer, 0, count), first);
        this.pyramid.add(this.samples, first, first + count);
        done += count;
        this.filled = done / total;
        this.draw();
      }
    };
    await Promise.all(Array.from({ length: IN_FLIGHT }, worker));
    if (id !== this.loadId) return false;
    this.filled = 1;
    this.changed();
    return true;
  }

  // ---- the view
  fit() {
    this.view = { start: this.origin, spp: this.duration / this.width() || 1 };
    this.viewChanged();
  }

  // The whole file in the width, and the finest zoom (or the whole file,
  // when that is finer still).
  maxSpp() { return this.duration / this.width() || 1; }
  minSpp() { return Math.min(MIN_SPP, this.maxSpp()); }

  // Zooms by factor (<1 in) keeping the time at pixel x where it is.
  zoom(factor, x = this.width() / 2) {
    if (!this.duration) return;
    const at = this.view.start + x * this.view.spp;
    const spp = Math.min(Math.max(this.view.spp * factor, this.minSpp()), this.maxSpp());
    this.view = { start: at - x * spp, spp };
    this.clampView();
  }

  scrollBy(pixels) {
    this.view.start += pixels * this.view.spp;
    this.clampView();
  }

  scrollTo(start) {
    this.view.start = start;
    this.clampView();
  }

  clampView() {
    const span = this.view.spp * this.width();
    this.view.start = Math.min(Math.max(this.view.start, this.origin), Math.max(this.origin, this.end - span));
    this.viewChanged();
  }

  viewChanged() {
    this.draw();
    if (this.hooks.view) this.hooks.view(this.view);
  }

  // Scrolls so that time t is in view (with a margin), as playback and the
  // cursor move.
  reveal(t, margin = 0.1) {
    const span = this.view.spp * this.width();
    if (t < this.view.start || t > this.view.start + span) this.scrollTo(t - span * margin);
    else if (t > this.view.start + span * (1 - margin / 2) && this.playhead !== null) this.scrollTo(t - span * margin);
  }

  xOf(t) { return (t - this.view.start) / this.view.spp; }
  timeAtX(x) { return Math.min(Math.max(this.view.start + x * this.view.spp, this.origin), this.end); }

  // ---- what the page sets
  selection() {
    const a = Math.min(this.anchor, this.cursor);
    const b = Math.max(this.anchor, this.cursor);
    return b - a >= 0.01 ? { start: a, end: b } : null;
  }

  select(start, end) {
    this.anchor = start;
    this.cursor = end;
    this.changed();
  }

  // captions: [{start, end, label, bad}] in seconds; active: the index of
  // the caption being edited, or -1.
  setCaptions(captions, active) {
    this.captions = captions;
    this.active = active;
    this.draw();
  }

  setPlayhead(t) {
    this.playhead = t;
    if (t !== null) this.reveal(t);
    this.canvas.dataset.playhead = t === null ? "" : t.toFixed(3);
    this.draw();
  }

  // ---- pointer and keys
  localX(e) {
    const r = this.canvas.getBoundingClientRect();
    return Math.min(Math.max(e.clientX - r.left, 0), r.width);
  }

  // The caption edge within EDGE_PX of x: {index, which}, the active
  // caption's first.
  edgeAt(x) {
    let best = null;
    this.captions.forEach((cap, index) => {
      if (!(cap.end > cap.start)) return;
      for (const which of ["start", "end"]) {
        const d = Math.abs(this.xOf(cap[which]) - x);
        if (d <= EDGE_PX && (!best || d < best.d || (d === best.d && index === this.active))) best = { index, which, d };
      }
    });
    return best;
  }

  captionAt(t) {
    let found = -1;
    this.captions.forEach((cap, i) => { if (cap.start <= t && t < cap.end && (found < 0 || i === this.active)) found = i; });
    return found;
  }

  pointer(e, phase) {
    if (!this.duration) return;
    const x = this.localX(e);
    if (phase === "down") {
      this.canvas.setPointerCapture(e.pointerId);
      this.canvas.focus();
      const edge = this.edgeAt(x);
      if (edge) {
        const cap = this.captions[edge.index];
        this.drag = { kind: "edge", index: edge.index, which: edge.which, start: cap.start, end: cap.end };
      } else {
        this.drag = { kind: "select", x };
        this.anchor = this.cursor = this.timeAtX(x);
        this.changed();
      }
      return;
    }
    if (!this.drag) {
      this.canvas.style.cursor = this.edgeAt(x) ? "ew-resize" : "";
      return;
    }
    const d = this.drag;
    if (d.kind === "edge") {
      const t = Math.round(this.timeAtX(x) * 1000) / 1000;
      const times = { start: d.start, end: d.end };
      // An edge stops 10 ms short of the other one.
      times[d.which] = d.which === "start" ? Math.min(t, d.end - 0.01) : Math.max(t, d.start + 0.01);
      this.captions[d.index] = { ...this.captions[d.index], ...times };
      this.draw();
      if (this.hooks.edit) this.hooks.edit(d.index, times, phase === "up");
    } else {
      this.cursor = this.timeAtX(x);
      // A click without a drag inside a caption makes it the one edited.
      if (phase === "up" && Math.abs(x - d.x) < 3 && this.hooks.pick) {
        const i = this.captionAt(this.cursor);
        if (i >= 0) this.hooks.pick(i);
      }
      this.changed();
    }
    if (phase === "up") this.drag = null;
  }

  wheel(e) {
    if (!this.duration) return;
    e.preventDefault();
    const dx = e.deltaX || (e.shiftKey ? e.deltaY : 0);
    if (dx) this.scrollBy(dx);
    else if (e.deltaY) this.zoom(Math.pow(1.0015, e.deltaY), this.localX(e));
  }

  key(e) {
    if (!this.duration) return;
    if (e.ctrlKey || e.altKey || e.metaKey) return;
    const zooms = { "+": 0.5, "=": 0.5, "-": 2, "_": 2 };
    if (e.key in zooms) {
      e.preventDefault();
      const x = this.xOf(this.cursor);
      this.zoom(zooms[e.key], x >= 0 && x <= this.width() ? x : this.width() / 2);
      return;
    }
    if (e.key === "0") { e.preventDefault(); this.fit(); return; }
    const steps = { ArrowLeft: -0.1, ArrowRight: 0.1, PageDown: 1, PageUp: -1 };
    let t = this.cursor;
    if (e.key in steps) t += steps[e.key];
    else if (e.key === "Home") t = this.origin;
    else if (e.key === "End") t = this.end;
    else if (e.key === "Enter") {
      this.canvas.dispatchEvent(new CustomEvent("addselection"));
      e.preventDefault();
      return;
    } else return;
    e.preventDefault();
    this.cursor = Math.min(Math.max(Math.round(t * 1000) / 1000, this.origin), this.end);
    if (!e.shiftKey) this.anchor = this.cursor;
    this.reveal(this.cursor);
    this.changed();
  }

  changed() {
    const sel = this.selection();
    const c = this.canvas;
    c.setAttribute("aria-valuemin", this.origin.toFixed(3));
    c.setAttribute("aria-valuemax", this.end.toFixed(3));
    c.setAttribute("aria-valuenow", this.cursor.toFixed(3));
    c.setAttribute("aria-valuetext", "at " + formatTime(this.cursor, 1) +
      (sel ? ", selected " + formatTime(sel.start, 1) + " to " + formatTime(sel.end, 1) : ""));
    this.draw();
    if (this.hooks.change) this.hooks.change(sel);
  }

  // ---- drawing
  draw() {
    const began = performance.now();
    const c = this.canvas;
    const dpr = window.devicePixelRatio || 1;
    const w = Math.max(1, Math.round(c.clientWidth * dpr));
    const h = Math.max(1, Math.round(c.clientHeight * dpr));
    if (c.width !== w || c.height !== h) { c.width = w; c.height = h; }
    const g = c.getContext("2d");
    g.setTransform(dpr, 0, 0, dpr, 0, 0);
    const W = w / dpr;
    const top = LABELS * LANES;
    const H = h / dpr - AXIS;
    g.clearRect(0, 0, W, H + AXIS);
    g.fillStyle = "#fbfcfe";
    g.fillRect(0, 0, W, H);
    if (!this.duration) return;
    const resized = this.view.spp * W > this.duration * 1.0001 || !(this.view.spp > 0);
    if (resized) {
      // Wider than the whole file (the canvas grew, or was hidden at the
      // load): the whole file again.
      this.view = { start: this.origin, spp: this.maxSpp() };
    }
    this.drawCaptions(g, W, top, H);
    this.drawSamples(g, W, top, H);
    const sel = this.selection();
    if (sel) {
      g.fillStyle = "rgba(47,111,219,.2)";
      g.fillRect(this.xOf(sel.start), top, this.xOf(sel.end) - this.xOf(sel.start), H - top);
    }
    g.fillStyle = "#b3261e";
    const cx = this.xOf(this.cursor);
    if (cx >= -2 && cx <= W) g.fillRect(Math.min(cx, W - 2), top, 2, H - top);
    if (this.playhead !== null) {
      const px = this.xOf(this.playhead);
      g.fillStyle = "#111";
      if (px >= -2 && px <= W) g.fillRect(Math.min(px, W - 2), 0, 2, H);
    }
    if (this.filled < 1) {
      const fx = Math.max(0, this.xOf(this.origin + this.filled * this.duration));
      g.fillStyle = "rgba(255,255,255,.7)";
      g.fillRect(fx, top, W - fx, H - top);
    }
    this.drawAxis(g, W, H);
    this.lastDraw = performance.now() - began;
    if (resized && this.hooks.view) this.hooks.view(this.view);
  }

  drawSamples(g, W, top, H) {
    const mid = top + (H - top) / 2;
    const half = ((H - top) / 2) * 0.95 / 32768;
    const sppSamples = this.view.spp * this.rate;
    const level = this.pyramid && this.pyramid.levelFor(sppSamples);
    const total = this.samples.length;
    const filledTo = Math.floor(this.filled * total);
    g.fillStyle = "#2f6fdb";
    for (let x = 0; x < W; x++) {
      const s0 = Math.floor((this.view.start + x * this.view.spp - this.origin) * this.rate);
      const s1 = Math.min(Math.max(s0 + 1, Math.floor((this.view.start + (x + 1) * this.view.spp - this.origin) * this.rate)), filledTo);
      if (s0 < 0 || s0 >= s1) continue;
      let lo = 32767, hi = -32768;
      if (level) {
        const b1 = Math.max(Math.floor(s0 / level.block) + 1, Math.floor(s1 / level.block));
        for (let b = Math.floor(s0 / level.block); b < b1 && b < level.min.length; b++) {
          if (level.min[b] < lo) lo = level.min[b];
          if (level.max[b] > hi) hi = level.max[b];
        }
      } else {
        for (let s = s0; s < s1; s++) {
          const v = this.samples[s];
          if (v < lo) lo = v;
          if (v > hi) hi = v;
        }
      }
      const y0 = mid - hi * half;
      g.fillRect(x, y0, 1, Math.max(1, lo * -half + mid - y0));
    }
    g.fillStyle = "rgba(29,32,36,.25)";
    g.fillRect(0, mid, W, 1);
  }

  // Regions over the samples; labels above them in two lanes, each label
  // shortened to fit and left out where it would touch another.
  drawCaptions(g, W, top, H) {
    this.labelBoxes = [];
    const lanes = new Array(LANES).fill(-Infinity);
    g.font = "600 11px system-ui, sans-serif";
    const order = this.captions.map((cap, i) => i).sort((a, b) => this.captions[a].start - this.captions[b].start);
    for (const i of order) {
      const cap = this.captions[i];
      if (!(cap.end > cap.start)) continue;
      const x0 = this.xOf(cap.start);
      const x1 = this.xOf(cap.end);
      if (x1 < 0 || x0 > W) continue;
      const active = i === this.active;
      g.fillStyle = cap.bad ? (active ? "rgba(179,38,30,.3)" : "rgba(179,38,30,.15)")
        : active ? "rgba(30,123,52,.28)" : "rgba(30,123,52,.13)";
      g.fillRect(x0, top, Math.max(1, x1 - x0), H - top);
      g.fillStyle = cap.bad ? "#b3261e" : "#1e7b34";
      g.fillRect(x0, top, 1, H - top);
      g.fillRect(x1 - 1, top, 1, H - top);
      this.placeLabel(g, i, cap, Math.max(x0, 0), Math.min(x1, W), lanes);
    }
  }

  placeLabel(g, i, cap, x0, x1, lanes) {
    const number = String(i + 1);
    const full = cap.label ? number + " " + cap.label : number;
    for (let lane = 0; lane < LANES; lane++) {
      if (lanes[lane] + 4 > x0) continue;
      // As much of the text as fits over the region (and never less than
      // the number).
      const room = Math.max(x1 - x0 - 6, g.measureText(number).width);
      let text = full;
      if (g.measureText(text).width > room) {
        const chars = Array.from(full);
        let n = chars.length;
        while (n > number.length && g.measureText(chars.slice(0, n).join("") + "…").width > room) n--;
        text = n >= chars.length ? full : n > number.length ? chars.slice(0, n).join("") + "…" : number;
      }
      const width = g.measureText(text).width + 6;
      const y = lane * LABELS;
      g.fillStyle = cap.bad ? "#b3261e" : "#1e7b34";
      g.fillText(text, x0 + 3, y + 13);
      lanes[lane] = x0 + width;
      this.labelBoxes.push({ index: i, text, x: x0, y, width, height: LABELS });
      return;
    }
  }

  drawAxis(g, W, H) {
    g.fillStyle = "#d7dbe0";
    g.fillRect(0, H, W, 1);
    g.fillStyle = "#646b73";
    g.font = "11px system-ui, sans-serif";
    const clock = window.timecode.clock;
    // Ticks far enough apart for their labels.
    const room = g.measureText(clock ? "00:00:00:00" : "0:00.00").width + 24;
    const step = TICKS.find((s) => s / this.view.spp >= room) || TICKS[TICKS.length - 1];
    const decimals = step < 0.1 ? 2 : step < 1 ? 1 : 0;
    const first = Math.ceil(this.view.start / step - 1e-9) * step;
    let right = -Infinity;   // where the last label ended
    for (let t = first; t <= this.view.start + W * this.view.spp + 1e-9; t += step) {
      const x = this.xOf(t);
      g.fillRect(Math.round(x), H, 1, 6);
      const label = clock && step >= 1 ? clock.timecode(t) : formatTime(t, decimals);
      const width = g.measureText(label).width;
      // Labels pushed inside at the edges may meet their neighbours: those
      // keep their tick only.
      const at = Math.min(Math.max(x - width / 2, 0), W - width);
      if (at < right + 8) continue;
      g.fillText(label, at, H + 19);
      right = at + width;
    }
  }
}

window.wave = { Waveform, formatTime, parseTime: window.timecode.parseTime };
})();
