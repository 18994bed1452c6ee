// Timing rules captioners work by: no overlaps, nothing past the end of the
// audio, no gap shorter than two frames, a duration between about 0.7 and
// 7 seconds, a reading speed under a set number of characters per second,
// and no line longer than the set maximum. Each problem names its caption
// and, where the remedy is plain, carries a fix.
(() => {
"use strict";

const DEFAULTS = { maxCps: 17, maxLine: 42, minDuration: 0.7, maxDuration: 7, frame: 1 / 24, audioEnd: null };

const linesOf = (text) => String(text).split(/\r?\n/).map((l) => l.trim()).filter((l) => l !== "");
const length = (s) => Array.from(s).length;
const secs = (s) => (Math.round(s * 100) / 100).toFixed(2) + " s";

// Splits a line at the space nearest its middle; null when it has none.
function splitLine(line) {
  const chars = Array.from(line);
  const middle = chars.length / 2;
  let best = -1;
  chars.forEach((c, i) => { if (c === " " && (best < 0 || Math.abs(i - middle) < Math.abs(best - middle))) best = i; });
  if (best < 0) return null;
  return [chars.slice(0, best).join("").trim(), chars.slice(best + 1).join("").trim()];
}

// captions: [{start, end, text}] with times in seconds (NaN where a time is
// not valid). Returns one list of problems per caption: {rule, text, fix?}
// where fix is {label, end} (a new end time) or {label, text} (a new text).
function check(captions, settings) {
  const o = { ...DEFAULTS, ...settings };
  const out = captions.map((c) => (c.start >= 0 && c.end >= 0 && !(c.end > c.start)
    ? [{ rule: "order", text: "Ends before it starts." }] : []));
  const valid = captions.map((c, i) => ({ ...c, i })).filter((c) => c.start >= 0 && c.end > c.start);
  const order = [...valid].sort((a, b) => a.start - b.start || a.end - b.end);
  order.forEach((c, k) => {
    const next = order[k + 1];
    if (next && next.start < c.end) {
      out[c.i].push({ rule: "overlap", text: "Overlaps caption " + (next.i + 1) + ".",
        fix: next.start > c.start ? { label: "Trim to the next caption", end: next.start } : undefined });
    } else if (next && next.start - c.end > 1e-6 && next.start - c.end < 2 * o.frame - 1e-6) {
      out[c.i].push({ rule: "gap", text: "Only " + Math.round((next.start - c.end) * 1000) + " ms before caption " +
        (next.i + 1) + " (under two frames).", fix: { label: "Close the gap", end: next.start } });
    }
    if (o.audioEnd !== null && c.end > o.audioEnd + 1e-6) {
      out[c.i].push({ rule: "past_end", text: "Runs past the end of the audio.",
        fix: o.audioEnd > c.start ? { label: "Trim to the end of the audio", end: o.audioEnd } : undefined });
    }
    const d = c.end - c.start;
    if (d < o.minDuration - 1e-6) out[c.i].push({ rule: "short", text: "Shown for only " + secs(d) + " (under " + o.minDuration + " s)." });
    if (d > o.maxDuration + 1e-6) out[c.i].push({ rule: "long", text: "Shown for " + secs(d) + " (over " + o.maxDuration + " s)." });
    const lines = linesOf(c.text);
    const chars = length(lines.join(" "));
    if (chars / d > o.maxCps + 1e-6) {
      out[c.i].push({ rule: "speed", text: "Reads at " + Math.round(chars / d) + " characters per second (over " + o.maxCps + ")." });
    }
    lines.forEach((line, n) => {
      if (length(line) <= o.maxLine) return;
      const halves = splitLine(line);
      const text = halves ? [...lines.slice(0, n), ...halves, ...lines.slice(n + 1)].join("\n") : null;
      out[c.i].push({ rule: "line", text: "Line " + (n + 1) + " has " + length(line) + " characters (over " + o.maxLine + ").",
        fix: text ? { label: "Split the long line", text } : undefined });
    });
  });
  return out;
}

// Shows a caption's problems in its row (under its text), with a button
// for each fix; onFix(fix) applies one.
function markRow(row, index, problems, onFix) {
  const cell = row.cells[3];
  let list = cell.querySelector(".cap-problems");
  if (!problems.length) {
    row.classList.remove("has-problems");
    if (list) list.remove();
    return;
  }
  row.classList.add("has-problems");
  if (!list) {
    list = document.createElement("ul");
    list.className = "cap-problems";
    cell.append(list);
  }
  list.replaceChildren();
  for (const p of problems) {
    const li = document.createElement("li");
    li.dataset.rule = p.rule;
    li.append(Object.assign(document.createElement("span"), { textContent: p.text }));
    if (p.fix) {
      const b = document.createElement("button");
      b.type = "button";
      b.textContent = p.fix.label;
      b.setAttribute("aria-label", p.fix.label + " (caption " + (index + 1) + ")");
      b.dataset.fix = p.rule;
      b.addEventListener("click", () => onFix(p.fix));
      li.append(b);
    }
    list.append(li);
  }
}

// One line per problem for a message: "caption 2: overlaps caption 3".
function summary(problems) {
  const lines = [];
  problems.forEach((list, i) => list.forEach((p) => lines.push("Caption " + (i + 1) + ": " + p.text)));
  return lines;
}

window.timingRules = { check, markRow, summary, splitLine, DEFAULTS };
})();
