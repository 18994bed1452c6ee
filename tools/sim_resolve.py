#!/usr/bin/env python3
"""A simulated Resolve for trying the helper and the panel without Resolve.

This is the hand tool, and the test suite's peer only for what the
product's own script cannot be made to do: the suite runs the script
itself under LuaJIT against the stub Resolve (tests/resolve/run_with_stub.lua)
wherever it can, and this simulator where an answer must be slow, silent,
malformed, for another id, chosen by the test, chunked as the test says,
or saved in a way Fusion may save it (top-level block, coarse times).

It plays the script that runs inside Resolve's scripting host:

  * announces a session by storing a record under "Brimvale" in a Fusion
    profile's preference file (Fusion.prefs), written the way Fusion writes
    it: a Lua table literal indented with tabs, other blocks around ours with
    braces inside strings, keys in a different order on every save, and each
    save a new file renamed over the old one;
  * watches request.lua in its bridge directory and answers each request by
    saving "Response" = <id>:<hex of the JSON answer> in the same block;
  * knows the operations ping, context, buildTimeline, importSubtitles,
    clipTimeline (which writes a WAV tone into the folder "dir", by default
    the helper's render folder), echo and chunk, with the result shapes of
    docs/resolve-ops.md, and cuts long answers into chunks;
  * can be told, on the command line or through a control file read before
    every request, to answer with an error, late, for another id, with bad
    hex, or not at all.

Every request it sees is appended as one JSON line to the --log file.

Python 3 standard library only.
"""

import argparse
import json
import math
import os
import random
import re
import signal
import struct
import sys
import time
import wave

BLOCK_KEY = "Brimvale"
DEFAULT_PROFILE = "Default"

MODES = ("answer", "silent", "error", "otherId", "otherIdOnly", "badHex",
         "oddHex", "badUtf8", "notJson")


# --------------------------------------------------------------------------
# Lua table literal writing (what Fusion saves)

_IDENT = re.compile(r"^[A-Za-z_][A-Za-z0-9_]*$")


class Raw:
    """A value written verbatim (numbers in Fusion's own spelling)."""

    def __init__(self, text):
        self.text = text


class Ctor:
    """A constructor call such as ordered() { ... } or FuID { ... }."""

    def __init__(self, head, table):
        self.head = head
        self.table = table


def lua_string(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"').replace("\n", "\\n") + '"'


def lua_key(key):
    if isinstance(key, int):
        return "[%d]" % key
    if _IDENT.match(key):
        return key
    return "[" + lua_string(key) + "]"


def lua_value(value, depth, rng):
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, Raw):
        return value.text
    if isinstance(value, (int, float)):
        return repr(value)
    if isinstance(value, str):
        return lua_string(value)
    if isinstance(value, Ctor):
        return value.head + " " + lua_table(value.table, depth, rng)
    if isinstance(value, (dict, list)):
        return lua_table(value, depth, rng)
    raise TypeError("cannot write %r" % (value,))


def lua_table(table, depth, rng):
    if isinstance(table, list):
        items = [(i + 1, v) for i, v in enumerate(table)]
    else:
        items = list(table.items())
        rng.shuffle(items)  # hash order: changes from save to save
    if not items:
        return "{ }"
    inner = "\t" * (depth + 1)
    lines = ["{"]
    for n, (key, value) in enumerate(items):
        last = n == len(items) - 1
        # Fusion is not consistent about the comma after the last entry.
        comma = "," if not last or rng.random() < 0.5 else ""
        lines.append(inner + lua_key(key) + " = " + lua_value(value, depth + 1, rng) + comma)
    lines.append("\t" * depth + "}")
    return "\n".join(lines)


# --------------------------------------------------------------------------
# Request file parsing (one Lua chunk: return { key = value, ... })

class LuaSyntaxError(Exception):
    pass


def _long_bracket(text, pos):
    """Reads a long bracket string starting at text[pos] == '['."""
    m = re.compile(r"\[(=*)\[").match(text, pos)
    if not m:
        raise LuaSyntaxError("bad long bracket at %d" % pos)
    close = "]" + m.group(1) + "]"
    start = m.end()
    end = text.find(close, start)
    if end < 0:
        raise LuaSyntaxError("unterminated long bracket")
    body = text[start:end]
    # Lua drops one line break right after the opening bracket and turns
    # every line break sequence inside into a line feed.
    for nl in ("\r\n", "\n\r", "\n", "\r"):
        if body.startswith(nl):
            body = body[len(nl):]
            break
    body = re.sub(r"\r\n|\n\r|\r", "\n", body)
    return body, end + len(close)


def _quoted(text, pos):
    quote = text[pos]
    out = []
    i = pos + 1
    escapes = {"n": "\n", "t": "\t", "r": "\r", "\\": "\\", '"': '"', "'": "'"}
    while i < len(text):
        c = text[i]
        if c == quote:
            return "".join(out), i + 1
        if c == "\n":
            break
        if c == "\\" and i + 1 < len(text):
            out.append(escapes.get(text[i + 1], text[i + 1]))
            i += 2
            continue
        out.append(c)
        i += 1
    raise LuaSyntaxError("unterminated string")


def parse_request(text):
    """Parses the request chunk into a dict of its fields."""
    i = 0
    n = len(text)

    def skip(i):
        while i < n and text[i] in " \t\r\n":
            i += 1
        return i

    i = skip(i)
    if not text.startswith("return", i):
        raise LuaSyntaxError("expected return")
    i = skip(i + 6)
    if i >= n or text[i] != "{":
        raise LuaSyntaxError("expected {")
    i += 1
    fields = {}
    while True:
        i = skip(i)
        if i < n and text[i] == "}":
            i += 1
            break
        m = re.compile(r"[A-Za-z_][A-Za-z0-9_]*").match(text, i)
        if not m:
            raise LuaSyntaxError("expected a field name at %d" % i)
        name = m.group(0)
        i = skip(m.end())
        if i >= n or text[i] != "=":
            raise LuaSyntaxError("expected = at %d" % i)
        i = skip(i + 1)
        if i >= n:
            raise LuaSyntaxError("expected a value")
        c = text[i]
        if c in "\"'":
            value, i = _quoted(text, i)
        elif c == "[":
            value, i = _long_bracket(text, i)
        else:
            m = re.compile(r"-?[0-9]+(\.[0-9]+)?|true|false|nil").match(text, i)
            if not m:
                raise LuaSyntaxError("unexpected value at %d" % i)
            word = m.group(0)
            value = {"true": True, "false": False, "nil": None}.get(word)
            if value is None and word != "nil":
                value = float(word) if "." in word else int(word)
            i = m.end()
        fields[name] = value
        i = skip(i)
        if i < n and text[i] in ",;":
            i += 1
    if skip(i) != n:
        raise LuaSyntaxError("text after the table")
    return fields


# --------------------------------------------------------------------------
# Media the simulated timeline names

def write_tone(path, seconds, frequency, rate=48000, envelope=lambda t: 1.0):
    frames = int(seconds * rate)
    data = bytearray()
    for k in range(frames):
        gain = envelope(k / rate)
        sample = int(12000 * gain * math.sin(2 * math.pi * frequency * k / rate))
        data += struct.pack("<h", sample)
    tmp = path + ".part"
    with wave.open(tmp, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(bytes(data))
    os.replace(tmp, path)


MEDIA = (
    # (file name, tone frequency, track kind, track index)
    ("interview_a.wav", 440.0, "video", 1),
    ("Take 2 (room).wav", 660.0, "video", 1),
    ("broll_city.wav", 550.0, "video", 2),
    ("voice_over.wav", 330.0, "audio", 1),
)


def make_media(media_dir, seconds):
    os.makedirs(media_dir, exist_ok=True)
    paths = {}
    for name, freq, _, _ in MEDIA:
        path = os.path.join(media_dir, name)
        if not os.path.isfile(path):
            write_tone(path, seconds, freq)
        paths[name] = path
    return paths


# --------------------------------------------------------------------------
# The simulated script

class Behaviour:
    """How to answer one request: merged from command line and control file."""

    FIELDS = ("mode", "error", "reply", "delayMs", "chunkSize", "chunks", "chunksValue")

    def __init__(self, **kw):
        for f in self.FIELDS:
            setattr(self, f, kw.get(f))

    def merged(self, override):
        b = Behaviour(**{f: getattr(self, f) for f in self.FIELDS})
        if isinstance(override, dict):
            for f in self.FIELDS:
                if f in override:
                    setattr(b, f, override[f])
        return b


class Sim:
    def __init__(self, args):
        self.args = args
        self.rng = random.Random()
        self.prefs_path = args.prefs
        self.session = args.session
        self.bridge_dir = args.bridge_dir
        self.response = None
        self.pending_chunks = {}
        self.handled = set()
        self.timeline_name = "Sim Timeline"
        self.media = make_media(args.media_dir, args.media_seconds)
        self.base = Behaviour(mode=args.mode, error=args.error, delayMs=args.delay_ms,
                              chunkSize=args.chunk_size, chunks=args.chunks,
                              chunksValue=args.chunks_value)
        self.log = open(args.log, "a", encoding="utf-8") if args.log else None
        self.state = args.state

    # ---- preference file

    def record(self):
        rec = {"session": self.session, "state": self.state, "pid": os.getpid(),
               "product": "sim_resolve"}
        if self.args.announce_dir:
            rec["dir"] = self.bridge_dir
        return rec

    def save_prefs(self):
        ours = {
            "Session": hex_of(json.dumps(self.record(), separators=(",", ":"))),
            "Note": "answers {chunked} when long",
            "Version": Raw("2"),
        }
        if self.response is not None:
            ours["Response"] = self.response
        global_block = {
            "Script": {"PythonVersion": Raw("3"), "Lua": {"SafeMode": False}},
            "Controls": {
                "AddTool": "AddTool{ id = 'FastNoise' };",
                "Macro": 'Text{ "a}" } and {{',
            },
            "Paths": Ctor("ordered()", {"Map": Ctor("ordered()", {
                "Scripts:": "UserPaths:Scripts",
                "UserData:": "$(HOME)/.local/share/DaVinciResolve/Fusion/",
            })}),
            "Tool": Ctor("FuID", ["Background"]),
        }
        top = {
            "Version": Raw("19.1"),
            "Comp": {"AutoSave": {"Enabled": False, "Delay": Raw("300")},
                     "FrameFormat": {"Name": "HD 1080p {24}", "Rate": Raw("24")}},
            "Locked": False,
        }
        if self.args.nest == "global":
            global_block[BLOCK_KEY] = ours
        else:
            top[BLOCK_KEY] = ours
        top["Global"] = global_block
        text = lua_table(top, 0, self.rng)
        directory = os.path.dirname(self.prefs_path) or "."
        os.makedirs(directory, exist_ok=True)
        tmp = os.path.join(directory, ".Fusion.prefs.%d.tmp" % os.getpid())
        with open(tmp, "w", encoding="utf-8", newline="\n") as f:
            f.write(text)
        if self.args.coarse_mtime:
            whole = int(time.time()) * 1_000_000_000
            os.utime(tmp, ns=(whole, whole))
        os.replace(tmp, self.prefs_path)

    # ---- requests

    def control(self):
        path = self.args.control
        if not path:
            return {}
        try:
            with open(path, encoding="utf-8") as f:
                data = json.load(f)
            return data if isinstance(data, dict) else {}
        except (OSError, ValueError):
            return {}

    def behaviour_for(self, op):
        ctl = self.control()
        return self.base.merged(ctl.get("*")).merged(ctl.get(op))

    def write_log(self, entry):
        if self.log is None:
            return
        self.log.write(json.dumps(entry, sort_keys=True) + "\n")
        self.log.flush()

    def handle(self, raw):
        seen = time.monotonic()
        try:
            req = parse_request(raw)
        except LuaSyntaxError as e:
            self.write_log({"raw": raw, "ignored": "unparsable: %s" % e})
            return
        rid = req.get("id")
        if not isinstance(rid, str) or rid in self.handled:
            return
        self.handled.add(rid)
        op = req.get("op")
        params = None
        params_ok = True
        try:
            params = json.loads(req.get("json", ""))
        except (TypeError, ValueError):
            params_ok = False
        entry = {"id": rid, "session": req.get("session"), "time": req.get("time"), "op": op,
                 "params": params, "json": req.get("json"), "raw": raw, "wall": time.time()}
        if req.get("session") != self.session:
            entry["ignored"] = "session"
            self.write_log(entry)
            return
        b = self.behaviour_for(op if isinstance(op, str) else "")
        entry["mode"] = b.mode or "answer"
        self.write_log(entry)
        if not params_ok:
            answer = {"ok": False, "error": "bad_json"}
        else:
            answer = self.answer(op, params, rid, b)
        self.reply(rid, answer, b, seen)

    def answer(self, op, params, rid, b):
        if b.mode == "error":
            return {"ok": False, "error": b.error or "sim_error"}
        if b.reply is not None:
            envelope = b.reply
        elif op == "chunk":
            return self.chunk_answer(params)
        else:
            envelope = self.operation(op, params)
        return self.maybe_chunk(envelope, rid, b)

    def maybe_chunk(self, envelope, rid, b):
        text = json.dumps(envelope, separators=(",", ":"), ensure_ascii=False)
        pieces = None
        if isinstance(b.chunks, int) and not isinstance(b.chunks, bool) and b.chunks > 0:
            size = max(1, -(-len(text) // b.chunks))
            pieces = [text[k * size:(k + 1) * size] for k in range(b.chunks)]
        elif isinstance(b.chunkSize, int) and b.chunkSize > 0 and len(text) > b.chunkSize:
            pieces = [text[k:k + b.chunkSize] for k in range(0, len(text), b.chunkSize)]
        if pieces is None and b.chunksValue is None:
            return envelope
        pieces = pieces or [text]
        self.pending_chunks[rid] = pieces
        count = b.chunksValue if b.chunksValue is not None else len(pieces)
        return {"chunks": count, "ok": True}

    def chunk_answer(self, params):
        params = params if isinstance(params, dict) else {}
        pieces = self.pending_chunks.get(params.get("of"))
        index = params.get("index")
        if pieces is None or not isinstance(index, int) or not 1 <= index <= len(pieces):
            return {"ok": False, "error": "unknown_chunk"}
        return {"ok": True, "part": pieces[index - 1]}

    def operation(self, op, params):
        p = params if isinstance(params, dict) else {}
        if op == "ping":
            return {"ok": True, "result": {"pong": True, "session": self.session,
                                           "product": "sim_resolve", "version": "sim",
                                           "script": "sim_resolve"}}
        if op == "echo":
            return {"ok": True, "result": params}
        if op == "context":
            return {"ok": True, "result": self.context()}
        if op == "buildTimeline":
            name = p.get("name") if isinstance(p.get("name"), str) else "Sim Timeline 2"
            self.timeline_name = name
            items = p.get("items") if isinstance(p.get("items"), list) else []
            return {"ok": True, "result": {"built": True, "timelineName": name,
                                           "itemCount": len(items)}}
        if op == "importSubtitles":
            path = p.get("path")
            if isinstance(path, str) and not os.path.isfile(path):
                return {"ok": False, "error": "file_not_found"}
            result = {"imported": True, "timelineName": self.timeline_name,
                      "path": path if isinstance(path, str) else None, "trackIndex": 1}
            if isinstance(path, str):
                with open(path, encoding="utf-8", errors="replace") as f:
                    result["itemCount"] = f.read().count("-->")
            return {"ok": True, "result": result}
        if op == "clipTimeline":
            return {"ok": True, "result": self.clip(p)}
        return {"ok": False, "error": "unknown_op"}

    def clip(self, p):
        """Writes the timeline's audio (a tone as long as the range) as a WAV file."""
        start, end = p.get("start"), p.get("end")
        frames = int(self.args.media_seconds * 24) * 2  # the longest track holds two clips
        if isinstance(start, (int, float)) and isinstance(end, (int, float)) and end >= start:
            frames = int(end - start) + 1
        directory = p.get("dir") if isinstance(p.get("dir"), str) and p.get("dir") else render_dir()
        name = p.get("name") if isinstance(p.get("name"), str) and p.get("name") else \
            "timeline-audio-" + os.urandom(4).hex()
        name = re.sub(r"[^A-Za-z0-9._ -]", "_", name)
        os.makedirs(directory, exist_ok=True)
        path = os.path.join(directory, name + ".wav")
        # The rendered mix: a tone that swells and fades like speech.
        write_tone(path, frames / 24.0, 220.0,
                   envelope=lambda t: 0.1 + 0.9 * abs(math.sin(1.7 * math.pi * t)))
        return {"clipped": True, "timelineName": self.timeline_name, "start": start, "end": end,
                "path": path}

    def context(self):
        tracks = {"video": [], "audio": []}
        for name, _, kind, index in MEDIA:
            lst = tracks[kind]
            while len(lst) < index:
                lst.append({"index": len(lst) + 1, "name": "%s%d" % (kind[0].upper(), len(lst) + 1),
                            "items": []})
            items = lst[index - 1]["items"]
            start = sum(it["duration"] for it in items)
            frames = int(self.args.media_seconds * 24)
            items.append({"name": name, "filePath": self.media[name], "start": start,
                          "duration": frames, "end": start + frames, "sourceStart": 0})
        # A title has no media file behind it.
        tracks["video"][1]["items"].append({"name": "Lower Third", "type": "Title",
                                            "start": 0, "duration": 24, "end": 24,
                                            "sourceStart": 0})
        tracks["subtitle"] = []
        end = max(it["end"] for lst in tracks.values() for t in lst for it in t["items"])
        # The simulated timeline starts at frame 0; Resolve's usually start
        # at 86400 (01:00:00:00), which is why startFrame is given.
        return {"timeline": {"name": self.timeline_name, "frameRate": 24, "frameRateText": "24",
                             "dropFrame": False, "startFrame": 0, "endFrame": end,
                             "startTimecode": "00:00:00:00", "tracks": tracks},
                "project": {"name": "Sim Project"}}

    def reply(self, rid, answer, b, seen):
        mode = b.mode or "answer"
        if mode == "silent":
            return
        delay = b.delayMs if isinstance(b.delayMs, (int, float)) else 0
        if mode in ("otherId", "otherIdOnly"):
            self.response = other_id(rid) + ":" + hex_of(json.dumps(answer))
            self.save_prefs()
            if mode == "otherIdOnly":
                return
            delay = delay or 30
        if delay > 0:
            time.sleep(delay / 1000.0)
        text = json.dumps(answer, separators=(",", ":"), ensure_ascii=False)
        if mode == "badHex":
            payload = "zz" + hex_of(text)
        elif mode == "oddHex":
            payload = hex_of(text)[:-1]
        elif mode == "badUtf8":
            payload = "7b22ff227d"  # {"\xff"}
        elif mode == "notJson":
            payload = hex_of("this is not json")
        else:
            payload = hex_of(text)
        self.response = rid + ":" + payload
        self.save_prefs()
        self.write_log({"id": rid, "answered": True,
                        "peerMs": (time.monotonic() - seen) * 1000.0})

    # ---- main loop

    def run(self):
        self.save_prefs()
        request = os.path.join(self.bridge_dir, "request.lua")
        os.makedirs(self.bridge_dir, exist_ok=True)
        print("sim_resolve: ready session=%s prefs=%s dir=%s" %
              (self.session, self.prefs_path, self.bridge_dir), flush=True)
        if self.args.announce_only:
            return
        last = None
        poll = max(self.args.poll_ms, 0.0) / 1000.0
        while not STOP:
            try:
                st = os.stat(request)
                seen = (st.st_mtime_ns, st.st_ino, st.st_size)
            except OSError:
                seen = None
            if seen is not None and seen != last:
                last = seen
                try:
                    with open(request, encoding="utf-8", newline="") as f:
                        raw = f.read()
                except (OSError, UnicodeDecodeError):
                    raw = None
                if raw is not None:
                    self.handle(raw)
                continue
            time.sleep(poll)
        self.state = "stopped"
        self.save_prefs()


def work_dir():
    """The helper's work folder, derived from the environment as it does."""
    env = os.environ
    if "BRIMVALE_RESOLVE_HOME" in env:
        return env["BRIMVALE_RESOLVE_HOME"]
    home = env.get("HOME", ".")
    data = env["XDG_DATA_HOME"] if "XDG_DATA_HOME" in env else os.path.join(home, ".local", "share")
    return os.path.join(data, "Brimvale", "Resolve")


def render_dir():
    return os.path.join(work_dir(), "render")


def hex_of(text):
    return text.encode("utf-8").hex()


def other_id(rid):
    alt = "".join("0123456789abcdef"[(int(c, 16) + 1) % 16] if c in "0123456789abcdef" else c
                  for c in rid)
    return alt if alt != rid else rid + "x"


STOP = False


def _stop(signum, frame):
    global STOP
    STOP = True


def main(argv=None):
    ap = argparse.ArgumentParser(
        description="Simulated Resolve: answers the helper's bridge requests through a "
                    "Fusion.prefs file, so the helper and the panel can be tried without Resolve.",
        epilog="The control file is a JSON object read before every request. Its keys are "
               "operation names or \"*\"; each value may hold mode (%s), error, reply (an "
               "answer envelope sent as it is), delayMs, chunkSize, chunks (cut every answer "
               "into this many pieces) and chunksValue (the value announced as \"chunks\"). "
               "Entries for the operation override \"*\", which overrides the command line. "
               "SIGTERM or SIGINT stores the state \"stopped\" and exits."
               % ", ".join(MODES))
    home = os.environ.get("HOME", ".")
    default_profiles = os.environ.get("BRIMVALE_FUSION_PROFILES",
                                      os.path.join(home, ".local/share/DaVinciResolve/Fusion/Profiles"))
    ap.add_argument("--profiles", default=default_profiles,
        help="Fusion profile root (default: $BRIMVALE_FUSION_PROFILES, else "
             "~/.local/share/DaVinciResolve/Fusion/Profiles)")
    ap.add_argument("--profile", default=DEFAULT_PROFILE, help="profile name (default: Default)")
    ap.add_argument("--prefs", help="the Fusion.prefs path itself (overrides --profiles/--profile)")
    ap.add_argument("--session", help="session name (default: sim- and random hex)")
    ap.add_argument("--bridge-dir", help="directory watched for request.lua (default: the "
                    "helper's default, $BRIMVALE_BRIDGE_DIR or its work directory's bridge)")
    ap.add_argument("--no-announce-dir", dest="announce_dir", action="store_false",
                    help="leave \"dir\" out of the session record")
    ap.add_argument("--state", default="running", help="state stored in the record")
    ap.add_argument("--nest", choices=("global", "top"), default="global",
                    help="store the block under Global (default) or at the top level")
    ap.add_argument("--media-dir", help="where the timeline's WAV files are made "
                    "(default: SimMedia beside Fusion.prefs)")
    ap.add_argument("--media-seconds", type=float, default=1.0)
    ap.add_argument("--log", help="append every request seen as a JSON line to this file")
    ap.add_argument("--control", help="JSON control file read before every request")
    ap.add_argument("--mode", choices=MODES, default="answer")
    ap.add_argument("--error", help="error code for --mode error (default sim_error)")
    ap.add_argument("--delay-ms", type=float, default=0, help="answer this late")
    ap.add_argument("--chunk-size", type=int, default=0,
                    help="cut answers longer than this many characters into chunks")
    ap.add_argument("--chunks", type=int, default=0, help="cut every answer into N chunks")
    ap.add_argument("--chunks-value", help="announce this text as \"chunks\" instead of the count")
    ap.add_argument("--coarse-mtime", action="store_true",
                    help="store whole-second modification times, as coarse file systems do")
    ap.add_argument("--poll-ms", type=float, default=5.0, help="request.lua poll interval (default 5)")
    ap.add_argument("--announce-only", action="store_true",
                    help="store the session record and exit")
    args = ap.parse_args(argv)

    if not args.prefs:
        args.prefs = os.path.join(args.profiles, args.profile, "Fusion.prefs")
    if not args.session:
        args.session = "sim-" + os.urandom(4).hex()
    if not args.bridge_dir:
        args.bridge_dir = os.environ.get("BRIMVALE_BRIDGE_DIR", os.path.join(work_dir(), "bridge"))
    if not args.media_dir:
        args.media_dir = os.path.join(os.path.dirname(args.prefs) or ".", "SimMedia")
    args.media_dir = os.path.abspath(args.media_dir)

    signal.signal(signal.SIGTERM, _stop)
    signal.signal(signal.SIGINT, _stop)
    Sim(args).run()
    return 0


if __name__ == "__main__":
    sys.exit(main())
