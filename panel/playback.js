// Plays the decoded samples in the page through Web Audio. The samples stay
// 16-bit as the waveform keeps them; they are turned into audio buffers a few
// seconds at a time just ahead of the listening point, so an hour of audio
// costs no second copy in memory.
(() => {
"use strict";

const CHUNK_SECONDS = 2;     // length of one scheduled buffer
const AHEAD_SECONDS = 4;     // how far ahead of the listening point buffers are made
const FILL_MS = 250;

class Player {
  // onPosition(t or null) is called on every animation frame while playing,
  // and with null when playback stops.
  constructor(onPosition) {
    this.onPosition = onPosition;
    this.ctx = null;
    this.source = null;      // { samples, rate, origin }
    this.run = null;         // the current playback, or null
    this.stoppedAt = null;   // where the last playback stopped
    this.asks = 0;           // counts play and stop requests
  }

  setSource(source) {
    this.stop();
    this.source = source;
    this.stoppedAt = null;
  }

  get playing() { return this.run !== null; }

  // The time being heard, or null when nothing plays.
  position() {
    const r = this.run;
    if (!r) return null;
    const t = r.from + Math.max(0, this.ctx.currentTime - r.t0);
    return Math.min(t, r.to);
  }

  // Plays from `from` to `to` (seconds on the waveform's clock).
  async play(from, to) {
    const src = this.source;
    if (!src || !src.samples.length) return false;
    this.stop();
    const end = src.origin + src.samples.length / src.rate;
    from = Math.min(Math.max(from, src.origin), end);
    to = Math.min(to === undefined ? end : to, end);
    if (!(to > from)) return false;
    const ask = ++this.asks;
    if (!this.ctx) this.ctx = new AudioContext();
    // The context may wait for the user's next gesture; a newer request
    // meanwhile wins.
    if (this.ctx.state !== "running") await this.ctx.resume();
    if (ask !== this.asks) return false;
    const run = { from, to, t0: this.ctx.currentTime + 0.05, next: from, nodes: [], timer: null, frame: 0 };
    this.run = run;
    this.fill(run);
    run.timer = setInterval(() => this.fill(run), FILL_MS);
    const tick = () => {
      if (this.run !== run) return;
      const t = this.position();
      if (t >= run.to) { this.stop(); return; }
      this.onPosition(t);
      run.frame = requestAnimationFrame(tick);
    };
    run.frame = requestAnimationFrame(tick);
    return true;
  }

  // Schedules buffers up to AHEAD_SECONDS past what is being heard.
  fill(run) {
    if (this.run !== run) return;
    const src = this.source;
    const heard = this.position();
    while (run.next < run.to && run.next < heard + AHEAD_SECONDS) {
      const first = Math.round((run.next - src.origin) * src.rate);
      const last = Math.min(Math.round((Math.min(run.next + CHUNK_SECONDS, run.to) - src.origin) * src.rate), src.samples.length);
      if (last <= first) break;
      const buffer = this.ctx.createBuffer(1, last - first, src.rate);
      const out = buffer.getChannelData(0);
      for (let i = 0; i < out.length; i++) out[i] = src.samples[first + i] / 32768;
      const node = this.ctx.createBufferSource();
      node.buffer = buffer;
      node.connect(this.ctx.destination);
      node.start(run.t0 + (first / src.rate + src.origin - run.from));
      node.onended = () => { run.nodes = run.nodes.filter((n) => n !== node); };
      run.nodes.push(node);
      run.next = src.origin + last / src.rate;
    }
  }

  stop() {
    this.asks++;
    const run = this.run;
    if (!run) return;
    this.stoppedAt = this.position();
    this.run = null;
    clearInterval(run.timer);
    cancelAnimationFrame(run.frame);
    for (const node of run.nodes) {
      try { node.stop(); } catch (e) { /* never started */ }
      node.disconnect();
    }
    this.onPosition(null);
  }
}

window.playback = { Player };
})();
