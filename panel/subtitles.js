// Reading SubRip (.srt) and WebVTT (.vtt) files picked in the browser into
// caption lines: { start, end } in seconds and the text's lines.
(() => {
"use strict";

// "01:02:03,456", "01:02:03.456", "02:03.456" (WebVTT may leave out the
// hours), "1:02:03,4" (some tools write fewer digits); seconds or NaN.
function cueTime(text) {
  const m = /^(?:(\d+):)?(\d{1,2}):(\d{1,2})(?:[,.](\d{1,3}))?$/.exec(text.trim());
  if (!m) return NaN;
  const [, h, min, s, frac] = m;
  if (Number(min) > 59 || Number(s) > 59) return NaN;
  const ms = frac ? Number(frac.padEnd(3, "0")) : 0;
  return (Number(h || 0) * 3600 + Number(min) * 60 + Number(s)) + ms / 1000;
}

const ENTITIES = { "&amp;": "&", "&lt;": "<", "&gt;": ">", "&nbsp;": "\u00a0", "&lrm;": "\u200e", "&rlm;": "\u200f" };

// WebVTT cue text: a voice span becomes "Name: ", other tags go, entities
// are read.
function vttText(line) {
  return line
    .replace(/<v(?:\.[^ >]*)?\s+([^>]*)>/g, (_, who) => (who.trim() ? who.trim() + ": " : ""))
    .replace(/<[^>]*>/g, "")
    .replace(/&(amp|lt|gt|nbsp|lrm|rlm);/g, (e) => ENTITIES[e]);
}

// Parses the text of a subtitle file. Returns { format, cues, skipped }
// where skipped lists the blocks that could not be read ({ line, reason }),
// or { problem } when the text holds no cue at all.
function parseSubtitles(text) {
  const lines = String(text).replace(/^\ufeff/, "").split(/\r\n|\r|\n/);
  const vtt = /^WEBVTT(?:[ \t].*)?$/.test(lines[0] || "");
  const cues = [];
  const skipped = [];
  let i = 0;
  if (vtt) {
    while (i < lines.length && lines[i].trim() !== "") i++; // the header block
  }
  while (i < lines.length) {
    while (i < lines.length && lines[i].trim() === "") i++;
    if (i >= lines.length) break;
    const first = i;
    const block = [];
    while (i < lines.length && lines[i].trim() !== "") block.push(lines[i++]);
    if (vtt && /^(NOTE|STYLE|REGION)(\s|$)/.test(block[0])) continue;
    const timing = block.findIndex((l) => l.includes("-->"));
    // The timing is the first line, or the second after a number (SRT) or
    // an identifier (WebVTT).
    if (timing < 0 || timing > 1) {
      skipped.push({ line: first + 1, reason: "no start and end time" });
      continue;
    }
    const [from, rest] = block[timing].split("-->");
    const start = cueTime(from);
    const end = cueTime(rest.trim().split(/\s+/)[0] || "");
    if (!(start >= 0) || !(end >= 0)) {
      skipped.push({ line: first + timing + 1, reason: "a time that cannot be read" });
      continue;
    }
    const body = block.slice(timing + 1).map((l) => (vtt ? vttText(l) : l).trim()).filter((l) => l !== "");
    cues.push({ start, end, lines: body });
  }
  if (cues.length === 0) {
    return { problem: vtt ? "it holds no WebVTT cue that can be read" : "it holds no SRT or WebVTT caption that can be read" };
  }
  return { format: vtt ? "WebVTT" : "SRT", cues, skipped };
}

window.subtitles = { parseSubtitles, cueTime };
})();
