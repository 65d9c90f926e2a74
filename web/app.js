// The window's page. It renders the controller's snapshot, which the host hands to
// vpn.render(state) after the page has loaded and after every change, and it calls the
// host's bridge for every action. It keeps nothing between runs.
(function () {
  "use strict";

  // The host's bridge: a message {id, method, args} as text to the script message handler
  // "larkway" (WebKitGTK, WKWebView) or to chrome.webview (WebView2), answered through
  // vpn.reply(id, result); a stand-in (tests) may provide window.larkwayBridge.call instead.
  const pending = new Map();
  let nextId = 1;
  function hostChannel() {
    const webkit = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.larkway;
    if (webkit) return (text) => webkit.postMessage(text);
    const webview = window.chrome && window.chrome.webview;
    if (webview) return (text) => webview.postMessage(text);
    return null;
  }
  function call(method, ...args) {
    if (window.larkwayBridge && typeof window.larkwayBridge.call === "function") {
      return Promise.resolve(window.larkwayBridge.call(method, args));
    }
    const send = hostChannel();
    if (!send) return Promise.reject(new Error("нет связи с приложением"));
    const id = nextId++;
    return new Promise((resolve) => {
      pending.set(id, resolve);
      send(JSON.stringify({id, method, args}));
    });
  }

  const $ = (id) => document.getElementById(id);
  let lastNoteId = null;
  let toastTimer = null;
  let state = null;

  function toast(text) {
    const el = $("toast");
    el.textContent = text;
    el.hidden = false;
    clearTimeout(toastTimer);
    toastTimer = setTimeout(() => { el.hidden = true; }, 6000);
  }

  function stateText(s) {
    if (s.blocked) return "Интернет перекрыт: VPN не отвечает";
    if (s.connected) return "Подключено: " + (s.current ? s.current.name : "Авто");
    return "Не подключено";
  }

  function scanInfo(s) {
    const parts = [];
    if (s.last_scan) {
      parts.push(`живых ${s.last_scan.alive} из ${s.last_scan.tested}, источников с узлами ${s.last_scan.working_sources} из ${s.last_scan.sources}`);
    } else if (s.alive) {
      parts.push(`живых узлов: ${s.alive}`);
    }
    if (s.scanned_at) {
      const when = new Date(s.scanned_at * 1000);
      parts.push("проверено " + when.toLocaleString("ru-RU", {day: "numeric", month: "short", hour: "2-digit", minute: "2-digit"}));
    }
    return parts.join(" · ");
  }

  function locationButton(code, name, detail, checked) {
    const button = document.createElement("button");
    button.className = "location";
    button.setAttribute("role", "radio");
    button.setAttribute("aria-checked", String(checked));
    button.dataset.code = code;
    const label = document.createElement("span");
    label.textContent = name;
    const count = document.createElement("span");
    count.className = "count";
    count.textContent = detail;
    button.append(label, count);
    button.addEventListener("click", () => call("set_location", code));
    return button;
  }

  function render(s) {
    state = s;
    const amber = s.busy || s.blocked;
    $("dot").className = "dot" + (amber ? " amber" : s.connected ? " on" : "");
    $("state").textContent = stateText(s);
    $("endpoint").textContent = s.connected && s.endpoint ? "узел " + s.endpoint : "";
    $("busy").hidden = !s.busy;
    $("engine").hidden = !s.engine_missing;
    $("engine-error").textContent = s.engine_error || "";
    $("engine-retry").disabled = !!s.busy;
    $("engine-archive").disabled = !!s.busy;
    $("busy-text").textContent = s.busy;
    $("connect").textContent = s.connected ? "Отключить" : "Подключить";
    $("connect").className = s.connected ? "big" : "primary big";

    const list = $("locations");
    const buttons = [locationButton("", "Авто — лучшие узлы", s.alive ? `${s.alive} узлов` : "", !s.location)];
    for (const place of s.locations) {
      buttons.push(locationButton(place.code, place.name,
        `${place.nodes} · ${Math.round(place.best_latency_ms)} мс`, s.location === place.code));
    }
    list.replaceChildren(...buttons);
    $("scan-info").textContent = scanInfo(s);

    $("mode-proxy").setAttribute("aria-checked", String(s.mode === "proxy"));
    $("mode-tun").setAttribute("aria-checked", String(s.mode === "tun"));
    $("mode-hint").hidden = s.tun_supported;
    $("mode-hint").textContent = s.tun_unavailable
      ? "Режим «весь трафик» недоступен: " + s.tun_unavailable + "."
      : "Режим «весь трафик» на этой системе появится позже.";

    $("double-hop").checked = s.double_hop;
    $("hop-profile").textContent = s.second_hop
      ? `Второй туннель: ${s.second_hop.label} (${s.second_hop.kind === "warp" ? "WARP" : "свой конфиг"})` +
        (s.second_hop_active ? " — работает" : "")
      : "Профиль второго туннеля не выбран.";
    $("hop-skipped").hidden = !s.second_hop_skipped;
    $("forget-hop").hidden = !s.second_hop;

    $("auto").checked = s.auto_rescan;
    $("auto-label").textContent = `Автообновление узлов (${s.interval})`;
    $("kill-switch").checked = s.kill_switch;
    $("discover").checked = s.discover;
    $("connect-on-start").checked = s.connect_on_start;
    $("autostart").checked = s.autostart;

    if (lastNoteId !== null && s.note_id !== lastNoteId && s.note) toast(s.note);
    lastNoteId = s.note_id;
  }

  // A switch shows the controller's value, not the click: the next state sets it.
  function toggle(id, method) {
    $(id).addEventListener("click", (event) => {
      event.preventDefault();
      call(method);
    });
  }

  $("minimize").addEventListener("click", () => call("minimize"));
  $("hide").addEventListener("click", () => call("hide_window"));
  $("connect").addEventListener("click", () => call(state && state.connected ? "disconnect" : "connect"));
  $("rescan").addEventListener("click", () => call("rescan"));
  $("mode-proxy").addEventListener("click", () => call("set_mode", "proxy"));
  $("mode-tun").addEventListener("click", () => call("set_mode", "tun"));
  toggle("double-hop", "toggle_double_hop");
  toggle("auto", "toggle_auto");
  toggle("kill-switch", "toggle_kill_switch");
  toggle("discover", "toggle_discover");
  toggle("connect-on-start", "toggle_connect_on_start");
  toggle("autostart", "toggle_autostart");
  $("choose-conf").addEventListener("click", () => call("choose_wireguard_conf"));
  $("engine-retry").addEventListener("click", () => call("retry_engine"));
  $("engine-archive").addEventListener("click", () => call("choose_engine_archive"));
  $("warp").addEventListener("click", () => call("register_warp"));
  $("forget-hop").addEventListener("click", () => call("forget_second_hop"));
  $("report").addEventListener("click", () => call("build_report"));
  $("folder").addEventListener("click", () => call("open_folder"));

  async function showCode(method) {
    const code = await call(method);
    $("code").value = code;
    $("code").select();
    try {
      await navigator.clipboard.writeText(code);
      toast("Код скопирован — вставь его в расширение");
    } catch (e) {
      toast("Код выделен — скопируй его (Ctrl+C)");
    }
  }
  $("show-code").addEventListener("click", () => showCode("extension_code"));
  $("reset-code").addEventListener("click", () => showCode("reset_extension_code"));

  // The title bar moves the window (the host starts a move on a press in the drag region).
  $("drag").addEventListener("mousedown", (event) => {
    if (event.button === 0) call("start_drag");
  });

  window.vpn = {
    render,
    reply(id, result) {
      const resolve = pending.get(id);
      pending.delete(id);
      if (resolve) resolve(result);
    },
  };

  // The first state, in case the host's first push came before this script ran.
  call("get_state").then((s) => { if (s && !state) render(s); }).catch(() => {});
})();
