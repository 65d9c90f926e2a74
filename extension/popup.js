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

function statusText(s) {
  if (s.blocked) return "Интернет перекрыт: VPN не отвечает";
  if (s.connected) return s.browser_only ? "Подключено: только браузер" : "Подключено: весь компьютер";
  return "Не подключено";
}

function render(s) {
  show("main");
  message("");
  $("dot").className = "dot" + (s.blocked ? " blocked" : s.busy ? " busy" : s.connected ? " on" : "");
  $("status").textContent = statusText(s);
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
  $("disconnect").disabled = !s.connected;
  $("note").textContent = s.note;
  $("note").hidden = !s.note;
}

function fail(e) {
  if (e.status === 401 || e.message === api.NO_CODE) {
    show("setup");
  } else if (e.message === api.NOT_RUNNING) {
    show("main");
  }
  message(e.message);
}

async function refresh() {
  // Nothing to ask before the user has given the code (the form stays as it is).
  if (!(await api.loadConfig()).code) return;
  try {
    const state = await api.getState();
    render(state);
    await api.syncProxy(state);
  } catch (e) {
    fail(e);
  }
}

// An action answers with the state at once; the job it started shows up in later states.
async function act(request) {
  try {
    render(await request());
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
