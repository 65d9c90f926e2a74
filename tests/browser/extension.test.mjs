// The browser extension loaded unpacked into Debian's Chromium, driven by playwright-core,
// against the real local API of the application on the engine stand-in and simulated nodes
// (the api-stand program). Usage: node extension.test.mjs API_STAND EXTENSION_DIR
import {test, after} from "node:test";
import assert from "node:assert/strict";
import {spawn} from "node:child_process";
import {mkdtempSync, rmSync} from "node:fs";
import {tmpdir} from "node:os";
import {join} from "node:path";
import {createInterface} from "node:readline";
import {chromium} from "playwright-core";

const [standPath, extensionDir] = process.argv.slice(2);
assert.ok(standPath && extensionDir, "usage: extension.test.mjs API_STAND EXTENSION_DIR");

// Starts the application and reads its one line: the API's port, the code, the proxy port.
async function startStand() {
  const child = spawn(standPath, [], {stdio: ["pipe", "pipe", "inherit"]});
  const lines = createInterface({input: child.stdout});
  const first = await new Promise((resolve, reject) => {
    lines.once("line", resolve);
    child.once("exit", (code) => reject(new Error(`api-stand ended with ${code}`)));
  });
  return {child, ...JSON.parse(first)};
}

async function stopStand(stand) {
  if (stand.child.exitCode !== null) return;
  const ended = new Promise((resolve) => stand.child.once("exit", resolve));
  stand.child.stdin.end();
  await ended;
}

const profile = mkdtempSync(join(tmpdir(), "larkway-chromium-"));
let context;
after(async () => {
  if (context) await context.close();
  rmSync(profile, {recursive: true, force: true});
});

async function browserProxy(worker) {
  return worker.evaluate(() => chrome.proxy.settings.get({}));
}

test("the popup drives the application and the browser's proxy follows it", async () => {
  const stand = await startStand();
  try {
    context = await chromium.launchPersistentContext(profile, {
      executablePath: "/usr/bin/chromium",
      headless: false,
      args: [
        `--disable-extensions-except=${extensionDir}`,
        `--load-extension=${extensionDir}`,
        "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
        "--disable-background-networking", "--disable-component-update", "--disable-sync",
      ],
    });
    const worker = context.serviceWorkers()[0] ?? (await context.waitForEvent("serviceworker"));
    const id = new URL(worker.url()).host;
    const page = await context.newPage();
    await page.goto(`chrome-extension://${id}/popup.html`);

    // Before a code: the setup form. A wrong code is said to be wrong.
    await page.locator("#setup").waitFor();
    await page.fill("#code-input", "not-the-code");
    await page.locator("summary").click();
    await page.fill("#port-input", String(stand.port));
    await page.click("#save-code");
    await page.locator("#message", {hasText: "Код не подходит"}).waitFor();
    assert.equal(await page.locator("#setup").isVisible(), true);

    // The right code: the state as the application has it.
    await page.fill("#code-input", stand.code);
    await page.click("#save-code");
    await page.locator("#status", {hasText: "Не подключено"}).waitFor();
    assert.equal(await page.textContent("#alive"), "2");
    const options = await page.locator("#location option").allTextContents();
    assert.deepEqual(options, ["Авто — лучшие узлы", "Германия (1)", "Нидерланды (1)"]);
    assert.equal(await page.locator("#disconnect").isDisabled(), true);

    // Browser only: the application connects without the system proxy and the browser points
    // at the engine's local proxy.
    await page.click("#connect-browser");
    await page.locator("#status", {hasText: "Подключено: только браузер"}).waitFor({timeout: 60000});
    await page.locator("#note", {hasText: "Подключено: Авто"}).waitFor({timeout: 60000});
    assert.equal(await page.isVisible("#busy"), false);
    let proxy = await browserProxy(worker);
    assert.equal(proxy.value.mode, "fixed_servers");
    assert.deepEqual(proxy.value.rules.singleProxy, {scheme: "http", host: "127.0.0.1", port: stand.proxy_port});

    // A country: the connection moves there and stays browser-only.
    await page.selectOption("#location", "NL");
    await page.locator("#note", {hasText: "Подключено: Нидерланды"}).waitFor({timeout: 60000});
    await page.locator("#current", {hasText: "Нидерланды"}).waitFor();
    assert.equal(await page.textContent("#status"), "Подключено: только браузер");
    assert.equal(await page.inputValue("#location"), "NL");

    // Disconnect: the browser gets its own proxy setting back.
    await page.click("#disconnect");
    await page.locator("#status", {hasText: "Не подключено"}).waitFor({timeout: 30000});
    await page.locator("#note", {hasText: "Отключено"}).waitFor();
    await page.waitForFunction(async () => {
      const s = await chrome.proxy.settings.get({});
      return s.value.mode !== "fixed_servers";
    });
    proxy = await browserProxy(worker);
    assert.notEqual(proxy.value.mode, "fixed_servers");

    // The application gone: the popup says so.
    await stopStand(stand);
    await page.reload();
    await page.locator("#message", {hasText: "не запущено"}).waitFor({timeout: 10000});
  } finally {
    await stopStand(stand);
  }
});
