// Talking to the larkway application on this computer: its local API on 127.0.0.1, the
// connection code the user pasted once, and the browser's own proxy for browser-only
// connections. Shared by the popup and the background worker.

export const DEFAULT_API_PORT = 12081;

// What went wrong, in words for the user.
export const NOT_RUNNING = "Приложение larkway не запущено — открой его и попробуй снова.";
export const WRONG_CODE = "Код не подходит — скопируй код подключения в окне larkway заново.";
export const NO_CODE = "Вставь код подключения из окна larkway (один раз).";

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

// One request to the application; the state it answers with, or an ApiError.
export async function call(method, path, body) {
  const {code, apiPort} = await loadConfig();
  if (!code) throw new ApiError(NO_CODE, 0);
  const init = {method, headers: {Authorization: "Bearer " + code}, cache: "no-store"};
  if (body !== undefined) {
    init.headers["Content-Type"] = "application/json";
    init.body = JSON.stringify(body);
  }
  let reply;
  try {
    reply = await fetch(`http://127.0.0.1:${apiPort}${path}`, init);
  } catch (e) {
    throw new ApiError(NOT_RUNNING, 0);
  }
  if (reply.status === 401) throw new ApiError(WRONG_CODE, 401);
  let data = null;
  try {
    data = await reply.json();
  } catch (e) {
    data = null;
  }
  if (!reply.ok) throw new ApiError((data && data.error) || `Ошибка ${reply.status}`, reply.status);
  return data;
}

export const getState = () => call("GET", "/api/state");
export const connect = (browserOnly) => call("POST", "/api/connect", {browser_only: browserOnly});
export const disconnect = () => call("POST", "/api/disconnect", {});
// browserOnly left undefined keeps the kind of the running connection.
export const setLocation = (code, browserOnly) =>
  call("POST", "/api/location", browserOnly === undefined ? {code} : {code, browser_only: browserOnly});

// The browser's proxy follows the application: pointed at its local proxy while a
// browser-only connection runs, given back otherwise. Only a setting this extension made is
// ever cleared.
export async function syncProxy(state) {
  const want = state && state.connected && state.browser_only && state.proxy;
  const {proxySet} = await chrome.storage.local.get("proxySet");
  if (want) {
    await chrome.proxy.settings.set({
      value: {
        mode: "fixed_servers",
        rules: {
          singleProxy: {scheme: "http", host: state.proxy.host, port: state.proxy.port},
          bypassList: ["127.0.0.1", "localhost", "<local>"],
        },
      },
      scope: "regular",
    });
    await chrome.storage.local.set({proxySet: true});
  } else if (proxySet) {
    await chrome.proxy.settings.clear({scope: "regular"});
    await chrome.storage.local.set({proxySet: false});
  }
}
