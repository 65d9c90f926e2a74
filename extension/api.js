// Talking to the larkway application on this computer: its local API on 127.0.0.1, the
// connection code the user pasted once, and the rule that ties the browser's own proxy to the
// application's browser-only session. Shared by the popup and the background worker.
//
// Another program may listen on the API's port while the application is closed, so the code
// never goes to a server that has not proved it knows it: every request carries a fresh nonce,
// and the application signs its reply with an HMAC under the code, bound to its port, the
// request and the reply's bytes. The code is sent only after "/api/hello" has answered with a
// good proof, and an answer is believed (its proxy port above all) only with one.

export const DEFAULT_API_PORT = 12081;
// How long the application may stay unreachable before the browser's proxy is given back.
// Until then a browser-only session may still be there (being restarted, or the code just
// reset), and letting go would send the browser's traffic out directly.
export const UNREACHABLE_LIMIT_MS = 60000;
// A request the application has not answered by then counts as unreachable.
export const REQUEST_TIMEOUT_MS = 8000;
// The sessions the application reports.
export const SESSIONS = ["none", "running", "blocked", "recovering"];

// What went wrong, in words for the user.
export const NOT_RUNNING = "Приложение larkway не запущено — открой его и попробуй снова.";
export const WRONG_CODE = "Код не подходит — скопируй код подключения в окне larkway заново.";
export const NO_CODE = "Вставь код подключения из окна larkway (один раз).";
export const BAD_ANSWER = "Непонятный ответ приложения — проверь порт приложения.";
export const NOT_PROVEN =
  "Код не подходит или на этом порту отвечает не larkway: код не отправлен. " +
  "Скопируй код подключения в окне larkway заново и проверь порт приложения.";
export const NONCE_HEADER = "X-Larkway-Nonce";
export const PROOF_HEADER = "X-Larkway-Proof";

export class ApiError extends Error {
  constructor(message, status) {
    super(message);
    this.status = status;
  }
}

export async function loadConfig() {
  const stored = await chrome.storage.local.get(["code", "apiPort"]);
  return {code: stored.code || "", apiPort: Number(stored.apiPort) || DEFAULT_API_PORT};
}

export async function saveConfig(config) {
  await chrome.storage.local.set(config);
}

// The waits above, shortened by the extension's tests through the extension's own storage
// (which no web page and no answer of the application can write). A value can only shorten.
async function limits() {
  const {shortenedLimits: given} = await chrome.storage.local.get("shortenedLimits");
  const pick = (value, limit) =>
    Number.isFinite(value) && value > 0 && value < limit ? value : limit;
  return {
    unreachableMs: pick(given && given.unreachableMs, UNREACHABLE_LIMIT_MS),
    requestTimeoutMs: pick(given && given.requestTimeoutMs, REQUEST_TIMEOUT_MS),
  };
}

// The answer's session, when it is one this extension understands: a known session, a
// yes-or-no browser_only and a proxy on this computer. Anything else counts as no answer,
// and the browser is never pointed at an address off this computer.
export function sessionOf(state) {
  if (!state || typeof state !== "object") return null;
  const proxy = state.proxy;
  if (!SESSIONS.includes(state.session) || typeof state.browser_only !== "boolean") return null;
  if (!proxy || proxy.host !== "127.0.0.1") return null;
  if (!Number.isInteger(proxy.port) || proxy.port < 1 || proxy.port > 65535) return null;
  return {session: state.session, browserOnly: state.browser_only, port: proxy.port};
}

function newNonce() {
  const bytes = crypto.getRandomValues(new Uint8Array(18));
  return btoa(String.fromCharCode(...bytes)).replace(/\+/g, "-").replace(/\//g, "_");
}

function hex(buffer) {
  return Array.from(new Uint8Array(buffer), (b) => b.toString(16).padStart(2, "0")).join("");
}

// The proof the application gives for one reply (see local_api.h for the message).
export async function proofOf(code, port, nonce, method, path, status, bodyText) {
  const encoder = new TextEncoder();
  const key = await crypto.subtle.importKey(
    "raw", encoder.encode(code), {name: "HMAC", hash: "SHA-256"}, false, ["sign"]);
  const message = `larkway-api-proof\n${port}\n${nonce}\n${method} ${path}\n${status}\n${bodyText}`;
  return hex(await crypto.subtle.sign("HMAC", key, encoder.encode(message)));
}

// Equal texts, in time that does not depend on where they differ.
function sameText(a, b) {
  if (typeof a !== "string" || a.length !== b.length) return false;
  let diff = 0;
  for (let i = 0; i < a.length; i++) diff |= a.charCodeAt(i) ^ b.charCodeAt(i);
  return diff === 0;
}

// One exchange with whatever answers on the port: the reply, its body's text and whether its
// proof holds under the code. Throws NOT_RUNNING when nothing answers in time.
async function exchange(code, apiPort, method, path, {body, withCode, timeoutMs}) {
  const nonce = newNonce();
  const init = {
    method,
    headers: {[NONCE_HEADER]: nonce},
    cache: "no-store",
    signal: AbortSignal.timeout(timeoutMs),
  };
  if (withCode) init.headers.Authorization = "Bearer " + code;
  if (body !== undefined) {
    init.headers["Content-Type"] = "application/json";
    init.body = JSON.stringify(body);
  }
  let reply;
  let text = "";
  try {
    reply = await fetch(`http://127.0.0.1:${apiPort}${path}`, init);
    text = await reply.text();
  } catch (e) {
    // Refused, timed out, or cut off.
    if (!reply) throw new ApiError(NOT_RUNNING, 0);
  }
  const given = reply.headers.get(PROOF_HEADER);
  const proven = given !== null &&
    sameText(given, await proofOf(code, apiPort, nonce, method, path, reply.status, text));
  return {reply, text, proven};
}

function parsed(text) {
  try {
    return JSON.parse(text);
  } catch (e) {
    return null;
  }
}

// One request to the application; the state it answers with, or an ApiError. The code goes
// out only to a server that has just proved it knows it, and the state is believed only with
// its own proof.
export async function call(method, path, body) {
  const {code, apiPort} = await loadConfig();
  if (!code) throw new ApiError(NO_CODE, 0);
  const {requestTimeoutMs: timeoutMs} = await limits();
  const hello = await exchange(code, apiPort, "GET", "/api/hello", {withCode: false, timeoutMs});
  if (!hello.proven) throw new ApiError(NOT_PROVEN, 0);
  const {reply, text, proven} =
    await exchange(code, apiPort, method, path, {body, withCode: true, timeoutMs});
  const data = parsed(text);
  if (reply.status === 401) throw new ApiError(WRONG_CODE, 401);
  if (!reply.ok) throw new ApiError((data && data.error) || `Ошибка ${reply.status}`, reply.status);
  if (!proven) throw new ApiError(NOT_PROVEN, reply.status);
  if (!sessionOf(data)) throw new ApiError(BAD_ANSWER, reply.status);
  return data;
}

export const getState = () => call("GET", "/api/state");
export const connect = (browserOnly) => call("POST", "/api/connect", {browser_only: browserOnly});
export const disconnect = () => call("POST", "/api/disconnect", {});
// browserOnly left undefined keeps the kind of the running connection.
export const setLocation = (code, browserOnly) =>
  call("POST", "/api/location", browserOnly === undefined ? {code} : {code, browser_only: browserOnly});

// Where another extension (or a policy) holds a setting, this one's value does not apply.
const HELD = "controlled_by_this_extension";

// Who decides the browser's proxy and its WebRTC addresses: the levelOfControl of each.
export async function browserControl() {
  const [proxy, webrtc] = await Promise.all([
    chrome.proxy.settings.get({}),
    chrome.privacy.network.webRTCIPHandlingPolicy.get({}),
  ]);
  return {proxy: proxy.levelOfControl, webrtc: webrtc.levelOfControl};
}

// Whether the browser really goes through larkway: both settings are this extension's.
export function browserHeld(control) {
  return !!control && control.proxy === HELD && control.webrtc === HELD;
}

async function pointBrowserAt(port) {
  // WebRTC first: with the proxy alone a page still learns the real address over STUN (UDP
  // goes around an HTTP proxy). Only UDP through a proxy that carries it is left, i.e. none.
  // (Where another extension holds it the value does not apply; the popup says so.)
  try {
    await chrome.privacy.network.webRTCIPHandlingPolicy.set({value: "disable_non_proxied_udp"});
    await chrome.storage.local.set({webrtcSet: true});
  } catch (e) {
    console.warn("WebRTC policy not set:", e);
  }
  await chrome.proxy.settings.set({
    value: {
      mode: "fixed_servers",
      rules: {
        singleProxy: {scheme: "http", host: "127.0.0.1", port},
        bypassList: ["127.0.0.1", "localhost", "<local>"],
      },
    },
    scope: "regular",
  });
  await chrome.storage.local.set({proxySet: true});
}

// Only a setting this extension made is ever cleared; clearing gives back the value it
// replaced (the user's, or another extension's).
async function giveBrowserBack() {
  const {proxySet, webrtcSet} = await chrome.storage.local.get(["proxySet", "webrtcSet"]);
  if (proxySet) {
    await chrome.proxy.settings.clear({scope: "regular"});
    await chrome.storage.local.set({proxySet: false});
  }
  if (webrtcSet) {
    await chrome.privacy.network.webRTCIPHandlingPolicy.clear({});
    await chrome.storage.local.set({webrtcSet: false});
  }
}

// The browser's proxy after one look at the application: `state` is its answer, or null when
// it could not be asked (refused, timed out, a wrong code, an error, an answer not understood).
// - A browser-only session, running, blocked or recovering: the browser points at its port
//   (blocked and recovering sessions hold the browser's traffic instead of letting it out).
// - No session, or one for the whole computer: the browser gets its own setting back.
// - No answer: the setting stays as it is, until the application has been unreachable for
//   UNREACHABLE_LIMIT_MS since the first look that failed; then it is given back.
export async function syncProxy(state) {
  const seen = sessionOf(state);
  if (!seen) {
    const now = Date.now();
    const {unreachableSince} = await chrome.storage.local.get("unreachableSince");
    if (!Number.isFinite(unreachableSince) || unreachableSince > now) {
      await chrome.storage.local.set({unreachableSince: now});
      return;
    }
    if (now - unreachableSince >= (await limits()).unreachableMs) await giveBrowserBack();
    return;
  }
  await chrome.storage.local.remove("unreachableSince");
  if (seen.browserOnly && seen.session !== "none") await pointBrowserAt(seen.port);
  else await giveBrowserBack();
}

// Asks the application and applies the rule: the state, or the error as plain data (it
// crosses from the background worker to the popup).
export async function askAndSync() {
  let state = null;
  let error = null;
  try {
    state = await getState();
  } catch (e) {
    error = {message: e instanceof ApiError ? e.message : String(e), status: e.status ?? 0};
  }
  await syncProxy(state);
  return state ? {state} : {error};
}
