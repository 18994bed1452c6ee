// Talking to the helper: the per-run token, the one RPC endpoint, the file
// range route and the helper's liveness answer.
(() => {
"use strict";

const TOKEN_KEY = "brimvale.token";

// The helper's /open redirect puts the token in the fragment. Keep it for
// this tab only and take it out of the address bar at once.
function takeTokenFromUrl() {
  const match = /(?:^#|&)token=([0-9a-f]+)/.exec(window.location.hash);
  if (match) {
    sessionStorage.setItem(TOKEN_KEY, match[1]);
    history.replaceState(null, "", window.location.pathname + window.location.search);
  }
  return sessionStorage.getItem(TOKEN_KEY);
}

const HELPER_TEXTS = {
  update_busy: "it is busy applying an update or shutting down",
  unknown_method: "it does not know this request",
  bad_json: "it could not read the request",
  path_not_allowed: "that file lies outside the folders it may use",
  url_not_allowed: "it opens only the product's own web pages",
  file_write: "the file could not be written",
  file_missing: "the file could not be found",
  file_read: "the file could not be read",
  ffmpeg_missing: "ffmpeg is not installed",
  ffmpeg_failed: "ffmpeg could not decode this file",
  curl_missing: "curl is not installed",
  network: "the network request failed",
  job_lease_missing: "it had dropped this job",
};

// Errors the bridge itself reports; any other code from a "resolve." call is
// the script's own.
const BRIDGE_TEXTS = {
  bridge_offline: "Resolve is not running, or the Brimvale script is not started in it.",
  bridge_timeout: "Resolve did not answer in time.",
  bridge_error: "Resolve's script reported an error.",
  bridge_bad_response: "Resolve's answer could not be read.",
  bad_request: "The helper would not pass this request on to Resolve.",
};

// What went wrong, naming the party at fault.
function describe(code, method) {
  if (code === "network_down") return "The helper cannot be reached.";
  if (code === "helper_token") return "The helper did not accept this page (it was restarted, or the page was opened without its link).";
  if (code === "bad_answer") return "The helper's answer could not be read.";
  if (code.startsWith("http_")) return "The helper answered with HTTP status " + code.slice(5) + " instead of a reply.";
  if (method && method.startsWith("resolve.")) {
    if (BRIDGE_TEXTS[code]) return BRIDGE_TEXTS[code];
    if (code.startsWith("bridge_write")) return "The helper could not write its request for Resolve.";
    return "Resolve's script reported: " + code + ".";
  }
  if (code.startsWith("missing_")) return "The helper reported: a required value is missing (" + code.slice(8) + ").";
  return "The helper reported: " + (HELPER_TEXTS[code] || code) + ".";
}

class RpcError extends Error {
  constructor(code, method) {
    super(describe(code, method));
    this.code = code;
    this.method = method || "";
  }
}

// tokenLost: the helper refused the token (or there is none);
// unreachable: a request found nobody listening; reachable: a request was
// answered with the token accepted.
const listeners = { tokenLost: [], unreachable: [], reachable: [] };
const emit = (name) => listeners[name].forEach((f) => f());

function token(method) {
  const t = sessionStorage.getItem(TOKEN_KEY);
  if (!t) {
    emit("tokenLost");
    throw new RpcError("helper_token", method);
  }
  return t;
}

async function send(url, init, method) {
  try {
    return await fetch(url, init);
  } catch (e) {
    emit("unreachable");
    throw new RpcError("network_down", method);
  }
}

async function bodyOf(response, kind, method) {
  try {
    return kind === "bytes" ? await response.arrayBuffer() : await response.text();
  } catch (e) {
    emit("unreachable");
    throw new RpcError("network_down", method);
  }
}

async function rpc(method, params) {
  const response = await send("/rpc", {
    method: "POST",
    headers: { "content-type": "application/json", "x-brimvale-token": token(method) },
    body: JSON.stringify(params === undefined ? { method } : { method, params }),
  }, method);
  if (response.status === 401) {
    emit("tokenLost");
    throw new RpcError("helper_token", method);
  }
  const text = await bodyOf(response, "text", method);
  if (response.status !== 200) throw new RpcError("http_" + response.status, method);
  let reply;
  try { reply = JSON.parse(text); } catch (e) { reply = null; }
  if (!reply || typeof reply !== "object") throw new RpcError("bad_answer", method);
  emit("reachable");
  if (reply.ok !== true) throw new RpcError(String(reply.error), method);
  return reply.result;
}

// Reads length bytes of a file from offset through GET /file.
async function readFileRange(path, offset, length) {
  const query = new URLSearchParams({ path, offset: String(offset), length: String(length) });
  const response = await send("/file?" + query, { headers: { "x-brimvale-token": token("file") } }, "file");
  if (response.status === 200) {
    const bytes = await bodyOf(response, "bytes", "file");
    emit("reachable");
    return bytes;
  }
  const text = await bodyOf(response, "text", "file");
  // Without an accepted token the route is looked up as a panel file: 404.
  if (response.status === 404) {
    emit("tokenLost");
    throw new RpcError("helper_token", "file");
  }
  if (response.status === 400 && /^[a-z_]+$/.test(text)) throw new RpcError(text, "file");
  throw new RpcError("http_" + response.status, "file");
}

// Whether a helper answers GET /ping at all (no token needed).
async function helperAnswers() {
  const abort = new AbortController();
  const timer = setTimeout(() => abort.abort(), 1500);
  try {
    const response = await fetch("/ping", { signal: abort.signal, cache: "no-store" });
    const body = await response.json();
    return body.app === "brimvale-resolve-helper";
  } catch (e) {
    return false;
  } finally {
    clearTimeout(timer);
  }
}

window.helper = { takeTokenFromUrl, rpc, readFileRange, helperAnswers, RpcError, describe, listeners };
})();
