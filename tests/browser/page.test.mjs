// The window's page (web/) in Debian's Chromium driven by playwright-core, with a stand-in
// bridge that records the calls: it renders a snapshot, every control calls its method with
// the right arguments, a new note_id shows the message, and it fits at 360 px.
// Usage: node page.test.mjs WEB_DIR
import {test, before, after} from "node:test";
import assert from "node:assert/strict";
import {pathToFileURL} from "node:url";
import {join} from "node:path";
import {chromium} from "playwright-core";

const webDir = process.argv[2];
assert.ok(webDir, "usage: page.test.mjs WEB_DIR");

const SNAPSHOT = {
  busy: "", note: "", note_id: 0, connected: false, blocked: false, mode: "proxy",
  tun_supported: false, location: "", current: null, endpoint: "", alive: 17,
  locations: [
    {code: "DE", name: "Германия", nodes: 9, best_latency_ms: 120.4},
    {code: "NL", name: "Нидерланды", nodes: 8, best_latency_ms: 95.0},
  ],
  scanned_at: 1765800000, auto_rescan: false, interval: "30m", autostart: false,
  connect_on_start: false, discover: true, kill_switch: true, double_hop: false,
  second_hop: null, second_hop_skipped: false, second_hop_active: false,
  last_scan: {sources: 15, working_sources: 4, nodes: 900, tested: 600, alive: 17},
};

let browser, page;
before(async () => {
  browser = await chromium.launch({
    executablePath: "/usr/bin/chromium",
    args: ["--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking",
           "--disable-component-update", "--disable-sync"],
  });
  page = await browser.newPage({viewport: {width: 360, height: 640}});
  await page.addInitScript((snapshot) => {
    window.calls = [];
    window.larkwayBridge = {
      call(method, args) {
        window.calls.push([method, ...args]);
        if (method === "get_state") return snapshot;
        if (method === "extension_code") return "code-one";
        if (method === "reset_extension_code") return "code-two";
        return null;
      },
    };
  }, SNAPSHOT);
  await page.goto(pathToFileURL(join(webDir, "index.html")).href);
  await page.waitForFunction(() => window.vpn && window.calls.some((c) => c[0] === "get_state"));
});
after(async () => browser && (await browser.close()));

const render = (state) => page.evaluate((s) => window.vpn.render(s), state);
const calls = () => page.evaluate(() => window.calls.filter((c) => c[0] !== "get_state"));
const clearCalls = () => page.evaluate(() => { window.calls = []; });

test("it renders the snapshot", async () => {
  await render(SNAPSHOT);
  assert.equal(await page.textContent("#state"), "Не подключено");
  assert.equal(await page.textContent("#connect"), "Подключить");
  const places = await page.locator(".location").allTextContents();
  assert.deepEqual(places, ["Авто — лучшие узлы17 узлов", "Германия9 · 120 мс", "Нидерланды8 · 95 мс"]);
  assert.equal(await page.getAttribute(".location[data-code='']", "aria-checked"), "true");
  assert.match(await page.textContent("#scan-info"), /живых 17 из 600, источников с узлами 4 из 15/);
  assert.equal(await page.textContent("#auto-label"), "Автообновление узлов (30m)");
  assert.equal(await page.isVisible("#mode-hint"), true);
  assert.equal(await page.isChecked("#kill-switch"), true);
  assert.equal(await page.isChecked("#double-hop"), false);
  // The labels the notifications speak of.
  assert.equal(await page.textContent("#rescan"), "Обновить узлы");
  assert.match(await page.textContent("body"), /Двойная защита/);
  assert.equal(await page.textContent("#mode-tun"), "весь трафик");

  await render({...SNAPSHOT, connected: true, current: {code: "DE", name: "Германия"},
                endpoint: "203.0.113.5:443", location: "DE", busy: "подключаюсь",
                second_hop: {label: "home.conf", kind: "import"}, second_hop_active: true});
  assert.equal(await page.textContent("#state"), "Подключено: Германия");
  assert.equal(await page.textContent("#endpoint"), "узел 203.0.113.5:443");
  assert.equal(await page.textContent("#busy-text"), "подключаюсь");
  assert.equal(await page.textContent("#connect"), "Отключить");
  assert.equal(await page.getAttribute(".location[data-code='DE']", "aria-checked"), "true");
  assert.match(await page.textContent("#hop-profile"), /home\.conf \(свой конфиг\) — работает/);
  assert.equal(await page.isVisible("#forget-hop"), true);

  await render({...SNAPSHOT, connected: true, blocked: true});
  assert.equal(await page.textContent("#state"), "Интернет перекрыт: VPN не отвечает");
});

test("every control calls its method with the right arguments", async () => {
  await render({...SNAPSHOT, second_hop: {label: "w", kind: "warp"}});
  await clearCalls();
  const clicks = [
    ["#connect", ["connect"]],
    [".location[data-code='NL']", ["set_location", "NL"]],
    [".location[data-code='']", ["set_location", ""]],
    ["#rescan", ["rescan"]],
    ["#mode-tun", ["set_mode", "tun"]],
    ["#mode-proxy", ["set_mode", "proxy"]],
    ["#double-hop", ["toggle_double_hop"]],
    ["#auto", ["toggle_auto"]],
    ["#kill-switch", ["toggle_kill_switch"]],
    ["#discover", ["toggle_discover"]],
    ["#connect-on-start", ["toggle_connect_on_start"]],
    ["#autostart", ["toggle_autostart"]],
    ["#choose-conf", ["choose_wireguard_conf"]],
    ["#warp", ["register_warp"]],
    ["#forget-hop", ["forget_second_hop"]],
    ["#report", ["build_report"]],
    ["#folder", ["open_folder"]],
    ["#minimize", ["minimize"]],
    ["#hide", ["hide_window"]],
  ];
  for (const [selector, expected] of clicks) {
    await clearCalls();
    await page.click(selector);
    assert.deepEqual(await calls(), [expected], selector);
  }
  // A switch shows the controller's value until the next state, not the click.
  assert.equal(await page.isChecked("#kill-switch"), true);

  await render({...SNAPSHOT, connected: true});
  await clearCalls();
  await page.click("#connect");
  assert.deepEqual(await calls(), [["disconnect"]]);

  // The engine missing: said for as long as it is, with why and both ways forward.
  assert.equal(await page.isVisible("#engine"), false);
  const failed = "Не удалось скачать движок: dns: Could not resolve host: github.com";
  await render({...SNAPSHOT, engine_missing: true, engine_error: failed});
  assert.equal(await page.isVisible("#engine"), true);
  assert.equal(await page.textContent("#engine-error"), failed);
  await clearCalls();
  await page.click("#engine-retry");
  await page.click("#engine-archive");
  assert.deepEqual(await calls(), [["retry_engine"], ["choose_engine_archive"]]);
  await render({...SNAPSHOT, engine_missing: true, engine_error: "", busy: "скачиваю движок"});
  assert.equal(await page.isDisabled("#engine-retry"), true);
  assert.equal(await page.isDisabled("#engine-archive"), true);
  await render(SNAPSHOT);
  assert.equal(await page.isVisible("#engine"), false);

  // The extension code: shown on request, a new one on reset.
  await clearCalls();
  await page.click("#show-code");
  await page.waitForFunction(() => document.querySelector("#code").value === "code-one");
  await page.click("#reset-code");
  await page.waitForFunction(() => document.querySelector("#code").value === "code-two");
  assert.deepEqual(await calls(), [["extension_code"], ["reset_extension_code"]]);

  // Everything is reachable from the keyboard.
  await page.focus("#rescan");
  await clearCalls();
  await page.keyboard.press("Enter");
  assert.deepEqual(await calls(), [["rescan"]]);
});

test("a new note_id shows the note, the same one does not", async () => {
  await render({...SNAPSHOT, note: "Отключено", note_id: 5});
  await page.evaluate(() => { document.querySelector("#toast").hidden = true; });
  await render({...SNAPSHOT, note: "Отключено", note_id: 5});
  assert.equal(await page.isVisible("#toast"), false);
  await render({...SNAPSHOT, note: "Подключено: Германия", note_id: 6});
  assert.equal(await page.isVisible("#toast"), true);
  assert.equal(await page.textContent("#toast"), "Подключено: Германия");
});

test("it fits at 360 px", async () => {
  const many = Array.from({length: 30}, (_, i) => ({
    code: "C" + i, name: "Очень длинное название страны номер " + i, nodes: 100 + i, best_latency_ms: 1234.5}));
  await render({...SNAPSHOT, locations: many, endpoint: "x".repeat(80), connected: true,
                busy: "проверено 1000 из 1200, живых 345"});
  const width = await page.evaluate(() => document.documentElement.scrollWidth);
  assert.ok(width <= 360, `the page is ${width} px wide`);
});
