// Times in the panel are seconds from the start of the timeline (or of the
// decoded file when no timeline was read). This is the timeline's own clock
// beside them: its start timecode, frames at its frame rate, and drop-frame
// counting where the timeline uses it.
(() => {
"use strict";

// "1:02:03.250" below an hour "2:03.250"; decimals after the seconds.
function formatTime(seconds, decimals = 3) {
  const neg = seconds < 0;
  let rest = Math.abs(seconds);
  // Rounded once, so that 59.9996 shows as 1:00.000 and not as 0:60.000.
  const scale = 10 ** decimals;
  rest = Math.round(rest * scale) / scale;
  const h = Math.floor(rest / 3600);
  rest -= h * 3600;
  const m = Math.floor(rest / 60);
  const s = (rest - m * 60).toFixed(decimals);
  const ss = s.padStart(decimals ? decimals + 3 : 2, "0");
  return (neg ? "-" : "") + (h ? h + ":" + String(m).padStart(2, "0") : String(m)) + ":" + ss;
}

// Reads "12.5", "0:12.5", "1:02:03,250" (seconds, minutes, hours); NaN when
// the text is none of these.
function parseSeconds(text) {
  const t = String(text).trim().replace(",", ".");
  if (!/^(\d+:){0,2}\d+(\.\d+)?$/.test(t)) return NaN;
  return t.split(":").reduce((acc, part) => acc * 60 + Number(part), 0);
}

// The exact rate behind the rounded ones Resolve reports (29.97 is 30000/1001).
function exactRate(fps) {
  for (const nominal of [24, 30, 48, 60, 120]) {
    const ntsc = (nominal * 1000) / 1001;
    if (Math.abs(fps - ntsc) < 0.006) return ntsc;
  }
  return fps;
}

const TIMECODE = /^(\d{1,2}):(\d{2}):(\d{2})([:;])(\d{2})$/;

class Clock {
  // fps: the timeline's frame rate; dropFrame: whether its timecode drops
  // frame numbers; startTimecode: its first frame's timecode ("01:00:00:00"),
  // else startFrame gives it.
  constructor({ fps, dropFrame, startTimecode, startFrame }) {
    this.rate = exactRate(fps > 0 ? fps : 24);
    this.nominal = Math.round(this.rate);
    // Drop-frame counting exists for the 30000/1001 family only: 2 frame
    // numbers a minute at 29.97, 4 at 59.94, except every tenth minute.
    this.drop = dropFrame && this.rate !== this.nominal && this.nominal % 30 === 0 ? (this.nominal / 30) * 2 : 0;
    const start = typeof startTimecode === "string" ? TIMECODE.exec(startTimecode.trim()) : null;
    this.startCount = start ? this.countOf(+start[1], +start[2], +start[3], +start[5])
      : typeof startFrame === "number" && startFrame > 0 ? Math.round(startFrame) : 0;
  }

  // The frame at a time (seconds from the timeline's start), from 0.
  frameAt(seconds) { return Math.floor(seconds * this.rate + 1e-6); }

  // The frame count (from 00:00:00:00) that a timecode names.
  countOf(h, m, s, f) {
    const minutes = h * 60 + m;
    return (minutes * 60 + s) * this.nominal + f - this.drop * (minutes - Math.floor(minutes / 10));
  }

  // The timecode of a frame count.
  timecodeOfCount(count) {
    let n = Math.max(0, count);
    if (this.drop) {
      const perTen = this.nominal * 600 - this.drop * 9;
      const perMinute = this.nominal * 60 - this.drop;
      const tens = Math.floor(n / perTen);
      const rest = n % perTen;
      n += this.drop * 9 * tens + (rest > this.drop ? this.drop * Math.floor((rest - this.drop) / perMinute) : 0);
    }
    const pad = (v) => String(v).padStart(2, "0");
    const ff = n % this.nominal;
    const secs = Math.floor(n / this.nominal);
    return pad(Math.floor(secs / 3600)) + ":" + pad(Math.floor(secs / 60) % 60) + ":" + pad(secs % 60) +
      (this.drop ? ";" : ":") + pad(ff);
  }

  // "01:00:07:21": the timeline's timecode at a time.
  timecode(seconds) { return this.timecodeOfCount(this.startCount + this.frameAt(seconds)); }

  // The time of a timecode on this timeline ("01:00:07:21" or "01:00:07;21"),
  // NaN when it is no timecode or lies before the timeline's start.
  parse(text) {
    const m = TIMECODE.exec(String(text).trim());
    if (!m || +m[2] > 59 || +m[3] > 59 || +m[5] >= this.nominal) return NaN;
    // Drop-frame counting skips these numbers at the start of most minutes.
    if (this.drop && +m[3] === 0 && +m[5] < this.drop && +m[2] % 10 !== 0) return NaN;
    const frames = this.countOf(+m[1], +m[2], +m[3], +m[5]) - this.startCount;
    return frames >= 0 ? frames / this.rate : NaN;
  }

  // The duration of n frames, in seconds.
  frames(n) { return n / this.rate; }
}

// The clock of the timeline the panel works on; null until one is read.
let current = null;

// A time typed by the user: seconds ("1.5", "0:01.5", "00:00:01,500") or the
// timeline's timecode ("01:00:01:12").
function parseTime(text) {
  const t = String(text).trim();
  if (current && TIMECODE.test(t)) return current.parse(t);
  return parseSeconds(t);
}

window.timecode = {
  Clock, formatTime, parseTime, parseSeconds,
  get clock() { return current; },
  set clock(c) { current = c; },
  // Clock time beside seconds, when a timeline is known: "01:00:07:21".
  label: (seconds) => (current && seconds >= 0 ? current.timecode(seconds) : ""),
};
})();
