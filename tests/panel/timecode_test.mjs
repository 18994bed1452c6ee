// The panel's timeline clock and timing rules, loaded as the page loads
// them (plain scripts that set window members), without a browser.
import { test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import vm from "node:vm";

const panel = path.join(process.env.BRIMVALE_SOURCE_DIR, "panel");
const window = {};
vm.runInNewContext(["timecode.js", "timing_rules.js"].map((f) => fs.readFileSync(path.join(panel, f), "utf8")).join("\n"),
  { window, document: {} });
const { Clock, parseTime } = window.timecode;

test("timecodes at the usual rates", () => {
  const cases = [
    // rate, drop, start, seconds after the start, timecode
    [24, false, "01:00:00:00", 6.875, "01:00:06:21"],
    [25, false, "10:00:00:00", 3599.96, "10:59:59:24"],
    [23.976, false, "00:00:00:00", 1439 * 1001 / 24000, "00:00:59:23"],
    [23.976, false, "00:00:00:00", 60, "00:00:59:22"],
    [29.97, true, "00:00:00;00", 1800 * 1001 / 30000, "00:01:00;02"],
    [29.97, true, "00:00:00;00", 17982 * 1001 / 30000, "00:10:00;00"],
    [29.97, true, "01:00:00;00", 1799 * 1001 / 30000, "01:00:59;29"],
    [59.94, true, "00:00:00;00", 3600 * 1001 / 60000, "00:01:00;04"],
    [29.97, false, "00:00:00:00", 1800 * 1001 / 30000, "00:01:00:00"],
  ];
  for (const [fps, drop, start, t, tc] of cases) {
    const clock = new Clock({ fps, dropFrame: drop, startTimecode: start });
    assert.equal(clock.timecode(t), tc, [fps, drop, start, t].join(" "));
    assert.ok(clock.parse(tc) <= t + 1e-9 && clock.parse(tc) > t - 1 / fps, tc + " reads back as " + clock.parse(tc));
  }
});

test("every drop-frame count over two hours reads back as itself", () => {
  for (const fps of [29.97, 59.94]) {
    const clock = new Clock({ fps, dropFrame: true, startTimecode: "00:00:00;00" });
    const seen = new Set();
    for (let n = 0; n < Math.round(fps * 7200); n++) {
      const tc = clock.timecodeOfCount(n);
      assert.ok(!seen.has(tc), tc + " twice");
      seen.add(tc);
      const [h, m, s, f] = tc.split(/[:;]/).map(Number);
      assert.equal(clock.countOf(h, m, s, f), n, tc);
    }
  }
});

test("typed timecodes: skipped numbers, out of range, before the start", () => {
  const df = new Clock({ fps: 29.97, dropFrame: true, startTimecode: "01:00:00;00" });
  assert.ok(Number.isNaN(df.parse("01:01:00;01")), "skipped at the minute");
  assert.equal(df.parse("01:10:00;00"), 17982 * 1001 / 30000, "kept at the tenth minute");
  assert.ok(Number.isNaN(df.parse("00:59:59;29")), "before the start");
  const ndf = new Clock({ fps: 24, startFrame: 86400 });
  assert.equal(ndf.timecode(0), "01:00:00:00", "the start from the start frame");
  assert.ok(Number.isNaN(ndf.parse("01:00:00:24")), "no 24th frame at 24 fps");
  assert.ok(Number.isNaN(ndf.parse("01:00:60:00")));
});

test("times typed as seconds, and as timecode once a timeline is known", () => {
  window.timecode.clock = null;
  assert.ok(Number.isNaN(parseTime("01:00:01:12")), "no timecode without a timeline");
  for (const [text, seconds] of [["1.5", 1.5], ["0:01.5", 1.5], ["00:00:01,500", 1.5], ["1:02:03.25", 3723.25]]) {
    assert.equal(parseTime(text), seconds, text);
  }
  window.timecode.clock = new Clock({ fps: 24, startTimecode: "01:00:00:00" });
  assert.equal(parseTime("01:00:01:12"), 1.5);
  assert.equal(parseTime("00:00:01,500"), 1.5, "milliseconds stay seconds from the start");
  window.timecode.clock = null;
});

test("timing rules", () => {
  const { check } = window.timingRules;
  // (Through JSON: the arrays come from the scripts' own context.)
  const rulesOf = (caps, settings) => JSON.parse(JSON.stringify(check(caps, { frame: 1 / 25, ...settings }).map((list) =>
    list.map((p) => p.rule + (p.fix ? ":" + (p.fix.end !== undefined ? p.fix.end : JSON.stringify(p.fix.text)) : "")))));
  const cap = (start, end, text = "Fine words") => ({ start, end, text });
  const cases = [
    ["none", [cap(0, 2), cap(2, 4), cap(4.08, 6)], {}, [[], [], []]],
    ["overlap, in time order whatever the list's order", [cap(3, 5), cap(1, 3.5)], {}, [[], ["overlap:3"]]],
    ["same start: nothing to trim to", [cap(1, 3), cap(1, 2)], {}, [[], ["overlap"]]],
    ["a gap under two frames", [cap(0, 2), cap(2.05, 4)], {}, [["gap:2.05"], []]],
    ["past the end", [cap(9, 11)], { audioEnd: 10 }, [["past_end:10"]]],
    ["wholly past the end", [cap(11, 12)], { audioEnd: 10 }, [["past_end"]]],
    ["short and long", [cap(0, 0.5, "Hi"), cap(1, 9)], {}, [["short"], ["long"]]],
    ["reading speed", [cap(0, 1, "Eighteen chars ok!")], {}, [["speed"]]],
    ["reading speed setting", [cap(0, 1, "Eighteen chars ok!")], { maxCps: 20 }, [[]]],
    ["long line split at the middle space", [cap(0, 4, "one two three four five six")], { maxLine: 20 },
      [['line:"one two three\\nfour five six"']]],
    ["long line without a space", [cap(0, 9, "x".repeat(30))], { maxLine: 20, maxCps: 99, maxDuration: 99 }, [["line"]]],
    ["ends before it starts", [cap(3, 2)], {}, [["order"]]],
    ["invalid times are left to the field", [cap(NaN, 2)], {}, [[]]],
  ];
  for (const [name, caps, settings, expected] of cases) assert.deepEqual(rulesOf(caps, settings), expected, name);
});
