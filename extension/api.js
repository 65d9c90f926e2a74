// Talking to the larkway application on this computer: its local API on 127.0.0.1, the
// connection code the user pasted once, and the rule that ties the browser's own proxy to the
// application's browser-only session. Shared by the popup and the background worker.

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

// One request to the application; the state it answers with, or an ApiError.
export async function call(method, path, body) {
  const {code, apiPort} = await loadConfig();
  if (!code) throw new ApiError(NO_CODE, 0);
  const {requestTimeoutMs} = await limits();
  const init = {
    method,
    headers: {Authorization: "Bearer " + code},
    cache: "no-store",
    signal: AbortSignal.timeout(requestTimeoutMs),
  };
  if (body !== undefined) {
    init.headers["Content-Type"] = "application/json";
    init.body = JSON.stringify(body);
  }
  let reply;
  let data = null;
  try {
    reply = await fetch(`http://127.0.0.1:${apiPort}${path}`, init);
    data = await reply.json();
  } catch (e) {
    // Refused, timed out, or not JSON.
    if (!reply) throw new ApiError(NOT_RUNNING, 0);
    data = null;
  }
  if (reply.status === 401) throw new ApiError(WRONG_CODE, 401);
  if (!reply.ok) throw new ApiError((data && data.error) || `Ошибка ${reply.status}`, reply.status);
  if (!sessionOf(data)) throw new ApiError(BAD_ANSWER, reply.status);
  return data;
}

export const getState = () => call("GET", "/api/state");
export const connect = (browserOnly) => call("POST", "/api/connect", {browser_only: browserOnly});
export const disconnect = () => call("POST", "/api/disconnect", {});
// browserOnly left undefined keeps the kind of the running connection.
export const setLocation = (code, browserOnly) =>
  call("POST", "/api/location", browserOnly === undefined ? {code} : {code, browser_only: browserOnly});

async function pointBrowserAt(port) {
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

// Only a setting this extension made is ever cleared.
async function giveBrowserBack() {
  const {proxySet} = await chrome.storage.local.get("proxySet");
  if (!proxySet) return;
  await chrome.proxy.settings.clear({scope: "regular"});
  await chrome.storage.local.set({proxySet: false});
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
