// Talking to the helper: the per-run token and the one RPC endpoint.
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

const ERROR_TEXTS = {
  helper_token: "The helper did not accept this page's token.",
  update_busy: "The helper is busy applying an update or shutting down.",
  unknown_method: "The helper does not know this request.",
  bad_json: "The helper could not read the request.",
  path_not_allowed: "That file lies outside the folders the helper may use.",
  url_not_allowed: "The helper opens only the product's own web pages.",
  file_write: "The file could not be written.",
  file_missing: "The file could not be found.",
  file_read: "The file could not be read.",
  bridge_offline: "Resolve is not running, or its helper script is not started.",
  bridge_timeout: "Resolve did not answer in time.",
  bridge_error: "Resolve reported an error.",
  bridge_bad_response: "Resolve's answer could not be read.",
  bad_request: "The request holds a name the helper will not pass on.",
  ffmpeg_missing: "ffmpeg is not installed.",
  ffmpeg_failed: "ffmpeg could not decode this file.",
  curl_missing: "curl is not installed.",
  network: "The network request failed.",
  job_lease_missing: "The helper had dropped this job; it was started again.",
  network_down: "The helper cannot be reached.",
};

function describeError(code) {
  if (code.startsWith("missing_")) return "A required value is missing: " + code.slice(8) + ".";
  if (code.startsWith("bridge_write")) return "The request to Resolve could not be written.";
  return ERROR_TEXTS[code] || "The helper reported a problem.";
}

class RpcError extends Error {
  constructor(code) {
    super(code + ": " + describeError(code));
    this.code = code;
  }
}

const listeners = { tokenLost: [] };

async function rpc(method, params) {
  const token = sessionStorage.getItem(TOKEN_KEY);
  if (!token) {
    listeners.tokenLost.forEach((f) => f());
    throw new RpcError("helper_token");
  }
  let response;
  try {
    response = await fetch("/rpc", {
      method: "POST",
      headers: { "content-type": "application/json", "x-brimvale-token": token },
      body: JSON.stringify(params === undefined ? { method } : { method, params }),
    });
  } catch (e) {
    throw new RpcError("network_down");
  }
  if (response.status === 401) {
    listeners.tokenLost.forEach((f) => f());
    throw new RpcError("helper_token");
  }
  const reply = await response.json();
  if (!reply.ok) throw new RpcError(String(reply.error));
  return reply.result;
}

window.helper = { takeTokenFromUrl, rpc, RpcError, describeError, listeners };
})();
