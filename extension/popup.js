// The popup: the application's state and its controls. Everything it shows comes from the
// application's local API; it holds no state of its own beyond the connection code.
import * as api from "./api.js";

const $ = (id) => document.getElementById(id);

function show(section) {
  $("setup").hidden = section !== "setup";
  $("main").hidden = section !== "main";
}

function message(text) {
  $("message").textContent = text || "";
  $("message").hidden = !text;
}

// Texts for a browser-only session whose settings another extension holds.
const PROXY_TAKEN = "Прокси браузера держит другое расширение — браузер идёт мимо larkway";
const PROXY_TAKEN_HINT =
  "Отключи расширение, которое управляет прокси (chrome://extensions), или подключи весь компьютер.";
const WEBRTC_TAKEN =
  "WebRTC держит другое расширение — страницы могут узнать настоящий адрес через WebRTC. " +
  "Отключи его (chrome://extensions) или подключи весь компьютер.";

// For a browser-only session: whether this extension holds the browser's proxy and WebRTC
// setting (null when the browser does not depend on them).
async function heldFor(s) {
  if (!s.browser_only || s.session === "none") return null;
  try {
    return await api.browserControl();
  } catch (e) {
    return {proxy: "unknown", webrtc: "unknown"};
  }
}

function statusText(s, control) {
  if (control && control.proxy !== "controlled_by_this_extension") return PROXY_TAKEN;
  if (s.blocked) return "Интернет перекрыт: VPN не отвечает";
  if (s.connected) return s.browser_only ? "Подключено: только браузер" : "Подключено: весь компьютер";
  if (s.session === "recovering") return "Подключение восстанавливается";
  return "Не подключено";
}

function dotClass(s, control) {
  if (control && !api.browserHeld(control)) return "dot blocked";
  if (s.blocked) return "dot blocked";
  if (s.busy || s.session === "recovering") return "dot busy";
  return s.connected ? "dot on" : "dot";
}

async function render(s) {
  const control = await heldFor(s);
  show("main");
  if (control && control.proxy !== "controlled_by_this_extension") message(PROXY_TAKEN_HINT);
  else if (control && !api.browserHeld(control)) message(WEBRTC_TAKEN);
  else message("");
  $("dot").className = dotClass(s, control);
  $("status").textContent = statusText(s, control);
  $("busy").textContent = s.busy;
  $("busy").hidden = !s.busy;
  $("current").textContent = s.current ? s.current.name : "—";
  $("endpoint").textContent = s.endpoint || "—";
  $("alive").textContent = String(s.alive);
  const select = $("location");
  const options = [{code: "", label: "Авто — лучшие узлы"}].concat(
    s.locations.map((l) => ({code: l.code, label: `${l.name} (${l.nodes})`})));
  select.replaceChildren(...options.map((o) => {
    const option = document.createElement("option");
    option.value = o.code;
    option.textContent = o.label;
    return option;
  }));
  select.value = s.location;
  // A session being recovered can be ended too (it holds the browser meanwhile).
  $("disconnect").disabled = s.session === "none";
  $("note").textContent = s.note;
  $("note").hidden = !s.note;
}

function fail(e) {
  if (e.status === 401 || e.message === api.NO_CODE || e.message === api.NOT_PROVEN) {
    show("setup");
  } else if (e.message === api.NOT_RUNNING) {
    show("main");
  }
  message(e.message);
}

// The background worker asks the application and sets the browser's proxy by its answer; the
// popup shows the same answer.
async function refresh() {
  // Nothing to ask before the user has given the code (the form stays as it is).
  if (!(await api.loadConfig()).code) return;
  let answer = null;
  try {
    answer = await chrome.runtime.sendMessage("sync");
  } catch (e) {
    answer = {error: {message: String(e), status: 0}};
  }
  if (answer && answer.state) await render(answer.state);
  else fail((answer && answer.error) || {message: api.NOT_RUNNING, status: 0});
}

// An action answers with the state at once; the job it started shows up in later states.
async function act(request) {
  try {
    await render(await request());
  } catch (e) {
    fail(e);
  }
  setTimeout(refresh, 500);
}

$("connect-system").addEventListener("click", () => act(() => api.connect(false)));
$("connect-browser").addEventListener("click", () => act(() => api.connect(true)));
$("disconnect").addEventListener("click", () => act(() => api.disconnect()));
$("location").addEventListener("change", (event) =>
  act(() => api.setLocation(event.target.value, undefined)));

$("save-code").addEventListener("click", async () => {
  const code = $("code-input").value.trim();
  const port = Number($("port-input").value) || api.DEFAULT_API_PORT;
  if (!code) {
    message(api.NO_CODE);
    return;
  }
  await api.saveConfig({code, apiPort: port});
  $("code-input").value = "";
  refresh();
});

$("change-code").addEventListener("click", async () => {
  const {apiPort} = await api.loadConfig();
  $("port-input").value = apiPort;
  show("setup");
  message("");
});

(async () => {
  const {code, apiPort} = await api.loadConfig();
  $("port-input").value = apiPort;
  if (!code) {
    show("setup");
    message(api.NO_CODE);
  }
  await refresh();
  // While the popup is open the state follows the application.
  setInterval(refresh, 2000);
})();
