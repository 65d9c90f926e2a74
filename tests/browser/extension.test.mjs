// The browser extension loaded unpacked into Debian's Chromium, driven by playwright-core:
// against the real local API of the application on the engine stand-in and simulated nodes
// (the api-stand program), and against a stand-in API on 127.0.0.1 that answers whatever a
// test sets, for the rule that ties the browser's proxy to the application's answers; a
// second extension that takes the browser's proxy over, and a page on 127.0.0.1 that gathers
// WebRTC candidates against a STUN server on 127.0.0.1.
// Usage: node extension.test.mjs API_STAND EXTENSION_DIR
import {test, before, after} from "node:test";
import assert from "node:assert/strict";
import {spawn} from "node:child_process";
import {createHmac} from "node:crypto";
import dgram from "node:dgram";
import {once} from "node:events";
import {mkdtempSync, rmSync} from "node:fs";
import http from "node:http";
import net from "node:net";
import {networkInterfaces, tmpdir} from "node:os";
import {dirname, join} from "node:path";
import {fileURLToPath} from "node:url";
import {createInterface} from "node:readline";
import {setTimeout as sleep} from "node:timers/promises";
import {chromium} from "playwright-core";

const [standPath, extensionDir] = process.argv.slice(2);
assert.ok(standPath && extensionDir, "usage: extension.test.mjs API_STAND EXTENSION_DIR");
// An extension of another vendor that sets the browser's proxy when told to.
const otherDir = join(dirname(fileURLToPath(import.meta.url)), "other-proxy-extension");
const STAND_IN_CODE = "stand-in-code";

// The application's proof of a reply (the message local_api.h documents).
function proof(code, port, nonce, method, path, status, body) {
  return createHmac("sha256", code)
    .update(`larkway-api-proof\n${port}\n${nonce}\n${method} ${path}\n${status}\n${body}`)
    .digest("hex");
}

// Starts the application and reads its one line: the API's port, the code, the proxy port.
async function startStand() {
  const child = spawn(standPath, [], {stdio: ["pipe", "pipe", "inherit"]});
  const lines = createInterface({input: child.stdout});
  const first = await new Promise((resolve, reject) => {
    lines.once("line", resolve);
    child.once("exit", (code) => reject(new Error(`api-stand ended with ${code}`)));
  });
  return {child, lines, ...JSON.parse(first)};
}

// One command on the application's input and its one-line answer.
async function standCommand(stand, command) {
  const answer = once(stand.lines, "line");
  stand.child.stdin.write(command + "\n");
  return JSON.parse((await answer)[0]);
}

async function stopStand(stand) {
  if (stand.child.exitCode !== null) return;
  const ended = new Promise((resolve) => stand.child.once("exit", resolve));
  stand.child.stdin.end();
  await ended;
}

// A stand-in for the application's API: every request gets the answer the test set last
// ({status, body, type}, or {hold: true} for none at all), "/api/hello" its hello. Replies
// to a nonce are signed as the application signs them, under `code` and for this port;
// an answer's `proofCode` and `proofPort` sign otherwise (null: no proof), and its
// `stateProofCode` signs the answer alone so, the hello staying good.
async function startStandIn({code = STAND_IN_CODE} = {}) {
  let answer = {status: 503, body: {error: "not set"}};
  const authorizations = new Set();
  const paths = [];
  const server = http.createServer((request, response) => {
    const path = request.url;
    const hello = request.method === "GET" && path === "/api/hello";
    const sign = (status, body, headers) => {
      const nonce = request.headers["x-larkway-nonce"];
      let key = "proofCode" in answer ? answer.proofCode : code;
      if (!hello && "stateProofCode" in answer) key = answer.stateProofCode;
      if (nonce && key !== null)
        headers["X-Larkway-Proof"] = proof(key, answer.proofPort ?? server.address().port, nonce,
                                           request.method, path, status, body);
      return headers;
    };
    const cors = request.headers.origin
      ? {"Access-Control-Allow-Origin": request.headers.origin, "Vary": "Origin"}
      : {};
    if (request.method === "OPTIONS") {
      response.writeHead(204, {...cors, "Access-Control-Allow-Methods": "GET, POST",
                               "Access-Control-Allow-Headers": "Authorization, Content-Type"});
      response.end();
      return;
    }
    paths.push(path);
    if (request.headers.authorization !== undefined) authorizations.add(request.headers.authorization);
    if (answer.hold) return;
    if (hello) {
      const body = JSON.stringify({app: "larkway"});
      response.writeHead(200, sign(200, body, {...cors, "Content-Type": "application/json"}));
      response.end(body);
      return;
    }
    const body = typeof answer.body === "string" ? answer.body : JSON.stringify(answer.body);
    response.writeHead(answer.status, sign(answer.status, body, {
      ...cors, "Content-Type": answer.type ?? "application/json; charset=utf-8"}));
    response.end(body);
  });
  server.listen(0, "127.0.0.1");
  await once(server, "listening");
  return {
    port: server.address().port,
    authorizations,
    paths,
    answer: (next) => { answer = next; },
    close: async () => {
      server.closeAllConnections();
      server.close();
      await once(server, "close");
    },
  };
}

// A port of this computer on which nothing listens.
async function freePort() {
  const server = net.createServer();
  server.listen(0, "127.0.0.1");
  await once(server, "listening");
  const {port} = server.address();
  server.close();
  await once(server, "close");
  return port;
}

// The public state the application would answer with.
function appState(session, browserOnly, port, host = "127.0.0.1") {
  const connected = session === "running" || session === "blocked";
  return {
    busy: "", connected, blocked: session === "blocked", mode: "proxy", location: "",
    current: null, endpoint: "", alive: 2, locations: [], second_hop_active: false, note: "",
    note_id: 0, browser_only: browserOnly, proxy: {host, port}, session,
  };
}
const ok = (state) => ({status: 200, body: state});

const profile = mkdtempSync(join(tmpdir(), "larkway-chromium-"));
let context;
let worker;
let otherWorker;
let extensionId;
before(async () => {
  context = await chromium.launchPersistentContext(profile, {
    executablePath: "/usr/bin/chromium",
    headless: false,
    args: [
      `--disable-extensions-except=${extensionDir},${otherDir}`,
      `--load-extension=${extensionDir},${otherDir}`,
      "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
      "--disable-background-networking", "--disable-component-update", "--disable-sync",
      // Pages see host candidates' real addresses, as a page with camera access does.
      "--disable-features=WebRtcHideLocalIpsWithMdns",
    ],
  });
  const workerOf = async (file) => {
    for (;;) {
      const found = context.serviceWorkers().find((w) => w.url().endsWith("/" + file));
      if (found) return found;
      await context.waitForEvent("serviceworker");
    }
  };
  worker = await workerOf("background.js");
  otherWorker = await workerOf("other.js");
  extensionId = new URL(worker.url()).host;
});
after(async () => {
  if (context) await context.close();
  rmSync(profile, {recursive: true, force: true});
});

async function browserProxy() {
  return worker.evaluate(() => chrome.proxy.settings.get({}));
}

// The port the browser's proxy points at; null when the browser has its own setting.
async function browserProxyPort() {
  const {value} = await browserProxy();
  if (value.mode !== "fixed_servers") return null;
  const {scheme, host, port} = value.rules.singleProxy;
  assert.deepEqual({scheme, host}, {scheme: "http", host: "127.0.0.1"});
  return port;
}

// One look at the application by the background worker, as the popup asks for it; resolves
// once the browser's proxy follows the answer.
function sync(page) {
  return page.evaluate(() => chrome.runtime.sendMessage("sync"));
}

async function openPopup() {
  const page = await context.newPage();
  await page.goto(`chrome-extension://${extensionId}/popup.html`);
  return page;
}

// Gives the browser back and forgets the extension's storage, so every test starts afresh.
async function forget(page) {
  await page.evaluate(async () => {
    await chrome.proxy.settings.clear({scope: "regular"});
    await chrome.privacy?.network.webRTCIPHandlingPolicy.clear({});
    await chrome.storage.local.clear();
  });
}

async function webrtcPolicy() {
  const {value, levelOfControl} =
    await worker.evaluate(() => chrome.privacy?.network.webRTCIPHandlingPolicy.get({}) ?? {});
  return {value, levelOfControl};
}

// A STUN server on 127.0.0.1: each binding request is answered with the address it came from.
async function startStun() {
  const socket = dgram.createSocket("udp4");
  const seen = [];
  socket.on("message", (message, from) => {
    if (message.length < 20 || message.readUInt16BE(0) !== 0x0001) return;
    seen.push(from.address);
    const reply = Buffer.alloc(32);
    reply.writeUInt16BE(0x0101, 0);  // binding success
    reply.writeUInt16BE(12, 2);
    message.copy(reply, 4, 4, 20);  // magic cookie and transaction
    reply.writeUInt16BE(0x0020, 20);  // XOR-MAPPED-ADDRESS
    reply.writeUInt16BE(8, 22);
    reply.writeUInt16BE(0x0001, 24);
    reply.writeUInt16BE(from.port ^ 0x2112, 26);
    const octets = from.address.split(".").map(Number);
    const cookie = [0x21, 0x12, 0xa4, 0x42];
    octets.forEach((o, i) => reply.writeUInt8(o ^ cookie[i], 28 + i));
    socket.send(reply, from.port, from.address);
  });
  socket.bind(0, "127.0.0.1");
  await once(socket, "listening");
  return {port: socket.address().port, seen, close: () => socket.close()};
}

// A page on 127.0.0.1 (outside the browser's proxy, as the bypass list says).
async function startSite() {
  const server = http.createServer((request, response) => {
    response.writeHead(200, {"Content-Type": "text/html; charset=utf-8"});
    response.end("<!doctype html><title>ice</title>");
  });
  server.listen(0, "127.0.0.1");
  await once(server, "listening");
  return {
    url: `http://127.0.0.1:${server.address().port}/`,
    close: async () => {
      server.closeAllConnections();
      server.close();
      await once(server, "close");
    },
  };
}

// The candidates a page learns: those of a peer connection with the STUN server, gathered to
// the end (or as many as came within 20 s).
async function gatherCandidates(site, stunPort) {
  const page = await context.newPage();
  try {
    await page.goto(site.url);
    return await page.evaluate(async (port) => {
      const connection = new RTCPeerConnection({iceServers: [{urls: `stun:127.0.0.1:${port}`}]});
      connection.createDataChannel("probe");
      const candidates = [];
      const done = new Promise((resolve) => {
        connection.onicecandidate = (event) => {
          if (!event.candidate) resolve();
          else candidates.push({address: event.candidate.address, type: event.candidate.type,
                                protocol: event.candidate.protocol});
        };
        setTimeout(resolve, 20000);
      });
      await connection.setLocalDescription(await connection.createOffer());
      await done;
      connection.close();
      return candidates;
    }, stunPort);
  } finally {
    await page.close();
  }
}

// This computer's addresses other than loopback: what no page may learn.
function realAddresses() {
  return Object.values(networkInterfaces()).flat()
    .filter((a) => !a.internal).map((a) => a.address);
}

test("the popup drives the application and the browser's proxy follows it", async () => {
  const stand = await startStand();
  const page = await openPopup();
  try {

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
    assert.equal(await browserProxyPort(), stand.proxy_port);

    // A country: the connection moves there and stays browser-only.
    await page.selectOption("#location", "NL");
    await page.locator("#note", {hasText: "Подключено: Нидерланды"}).waitFor({timeout: 60000});
    await page.locator("#current", {hasText: "Нидерланды"}).waitFor();
    assert.equal(await page.textContent("#status"), "Подключено: только браузер");
    assert.equal(await page.inputValue("#location"), "NL");

    // The engine dies and nothing recovers it here: the application reports the session as
    // being recovered, and the browser stays on its port rather than going out directly.
    assert.ok((await standCommand(stand, "kill-engine")).killed > 0);
    await page.locator("#status", {hasText: "Подключение восстанавливается"}).waitFor({timeout: 10000});
    const {state} = await sync(page);
    assert.deepEqual([state.session, state.browser_only, state.connected, state.proxy.port],
                     ["recovering", true, false, stand.proxy_port]);
    assert.equal(await browserProxyPort(), stand.proxy_port);
    assert.equal(await page.locator("#disconnect").isDisabled(), false);

    // Disconnect: the browser gets its own proxy setting back.
    await page.click("#disconnect");
    await page.locator("#status", {hasText: "Не подключено"}).waitFor({timeout: 30000});
    await page.locator("#note", {hasText: "Отключено"}).waitFor();
    await page.waitForFunction(async () => {
      const s = await chrome.proxy.settings.get({});
      return s.value.mode !== "fixed_servers";
    });
    assert.equal(await browserProxyPort(), null);

    // The application gone: the popup says so.
    await stopStand(stand);
    await page.reload();
    await page.locator("#message", {hasText: "не запущено"}).waitFor({timeout: 10000});
  } finally {
    await stopStand(stand);
    await forget(page);
    await page.close();
  }
});

test("the browser's proxy after each kind of answer", async () => {
  const standIn = await startStandIn();
  const [sessionPort, otherPort, closedPort] = [await freePort(), await freePort(), await freePort()];
  const page = await openPopup();
  const useApi = (apiPort) => page.evaluate((config) => chrome.storage.local.set(config),
    {code: "stand-in-code", apiPort, shortenedLimits: {requestTimeoutMs: 1000}});
  try {
    await useApi(standIn.port);
    // from: where the browser's proxy stands before the answer; expect: where it is after
    // (a port, or null for the browser's own setting).
    const S = "on the session's port";
    const OWN = "on its own setting";
    const rows = [
      {from: S, name: "200, not connected", answer: ok(appState("none", false, otherPort)), expect: null},
      {from: S, name: "200, connected for the whole computer",
       answer: ok(appState("running", false, sessionPort)), expect: null},
      {from: S, name: "200, a whole-computer session recovering",
       answer: ok(appState("recovering", false, sessionPort)), expect: null},
      {from: S, name: "200, browser-only on another port",
       answer: ok(appState("running", true, otherPort)), expect: otherPort},
      {from: S, name: "200, browser-only and blocked",
       answer: ok(appState("blocked", true, sessionPort)), expect: sessionPort},
      {from: S, name: "200, browser-only and recovering",
       answer: ok(appState("recovering", true, sessionPort)), expect: sessionPort},
      {from: S, name: "401 after a code reset",
       answer: {status: 401, body: {error: "нужен код подключения из приложения"}}, expect: sessionPort},
      {from: S, name: "500", answer: {status: 500, body: {error: "internal error"}}, expect: sessionPort},
      {from: S, name: "connection refused", refused: true, expect: sessionPort},
      {from: S, name: "no answer in time", answer: {hold: true}, expect: sessionPort},
      {from: S, name: "200, not JSON",
       answer: {status: 200, type: "text/html", body: "<html>larkway</html>"}, expect: sessionPort},
      {from: S, name: "200, a session this extension does not know",
       answer: ok({...appState("running", true, otherPort), session: "paused"}), expect: sessionPort},
      {from: S, name: "200, a proxy elsewhere than 127.0.0.1",
       answer: ok(appState("running", true, otherPort, "127.0.0.2")), expect: sessionPort},
      // Answers that do not prove the code: not believed, whatever port they name.
      {from: S, name: "200, browser-only on another port, no proof",
       answer: {...ok(appState("running", true, otherPort)), proofCode: null}, expect: sessionPort},
      {from: S, name: "200, browser-only on another port, signed under another code",
       answer: {...ok(appState("running", true, otherPort)), proofCode: "a-guess"},
       expect: sessionPort},
      {from: S, name: "200, browser-only on another port, signed for another API port",
       answer: {...ok(appState("running", true, otherPort)), proofPort: 1}, expect: sessionPort},
      {from: S, name: "200, not connected, the hello proven but not the state",
       answer: {...ok(appState("none", false, otherPort)), stateProofCode: "a-guess"},
       expect: sessionPort},
      {from: OWN, name: "200, browser-only, the hello proven but not the state",
       answer: {...ok(appState("running", true, otherPort)), stateProofCode: "a-guess"},
       expect: null},
      {from: OWN, name: "200, browser-only and blocked",
       answer: ok(appState("blocked", true, sessionPort)), expect: sessionPort},
      {from: OWN, name: "200, browser-only and recovering",
       answer: ok(appState("recovering", true, sessionPort)), expect: sessionPort},
      {from: OWN, name: "500", answer: {status: 500, body: {error: "internal error"}}, expect: null},
      {from: OWN, name: "connection refused", refused: true, expect: null},
    ];
    for (const row of rows) {
      const name = `${row.name}, ${row.from}`;
      const start = row.from === S ? sessionPort : null;
      standIn.answer(ok(appState(start ? "running" : "none", start !== null, sessionPort)));
      await sync(page);
      assert.equal(await browserProxyPort(), start, `${name}: the start`);
      if (row.refused) await useApi(closedPort);
      else standIn.answer(row.answer);
      await sync(page);
      assert.equal(await browserProxyPort(), row.expect, name);
      if (row.refused) await useApi(standIn.port);
    }
    assert.deepEqual([...standIn.authorizations], ["Bearer stand-in-code"]);
    // Each answer above was asked for after a hello.
    assert.ok(standIn.paths.includes("/api/hello"));
  } finally {
    await forget(page);
    await page.close();
    await standIn.close();
  }
});

test("the browser is given back once the application has been unreachable for the limit", async () => {
  const limit = 6000;  // the shortened UNREACHABLE_LIMIT_MS
  const standIn = await startStandIn();
  const [sessionPort, closedPort] = [await freePort(), await freePort()];
  const page = await openPopup();
  const useApi = (apiPort) => page.evaluate((config) => chrome.storage.local.set(config),
    {code: "stand-in-code", apiPort, shortenedLimits: {unreachableMs: limit, requestTimeoutMs: 1000}});
  try {
    await useApi(standIn.port);
    standIn.answer(ok(appState("running", true, sessionPort)));
    await sync(page);
    assert.equal(await browserProxyPort(), sessionPort);

    // Errors for half the limit, then one answer: the count starts again from there.
    standIn.answer({status: 500, body: {error: "internal error"}});
    await sync(page);
    await sleep(limit / 2);
    await sync(page);
    assert.equal(await browserProxyPort(), sessionPort, "kept within the limit");
    standIn.answer(ok(appState("recovering", true, sessionPort)));
    await sync(page);
    assert.equal(await browserProxyPort(), sessionPort);

    // The application gone for good.
    const gone = Date.now();
    await useApi(closedPort);
    let givenBack = null;
    while (givenBack === null && Date.now() - gone < 4 * limit) {
      await sync(page);
      if ((await browserProxyPort()) === null) givenBack = Date.now();
      else await sleep(200);
    }
    assert.ok(givenBack !== null, "the browser gets its own setting back");
    assert.ok(givenBack - gone >= limit,
              `given back ${givenBack - gone} ms after the application went, before the limit`);
  } finally {
    await forget(page);
    await page.close();
    await standIn.close();
  }
});

test("a program squatting on the API's port never gets the code and never moves the browser", async () => {
  // It answers as the application would, but cannot sign under the code it does not know.
  const squatter = await startStandIn({code: "the-squatter-guess"});
  const [standIn, squatterProxy] = [await startStandIn(), await freePort()];
  const sessionPort = await freePort();
  const page = await openPopup();
  const useApi = (apiPort) => page.evaluate((config) => chrome.storage.local.set(config),
    {code: STAND_IN_CODE, apiPort, shortenedLimits: {requestTimeoutMs: 1000}});
  try {
    for (const start of [null, sessionPort]) {
      await useApi(standIn.port);
      standIn.answer(ok(appState(start ? "running" : "none", start !== null, sessionPort)));
      await sync(page);
      assert.equal(await browserProxyPort(), start);
      await useApi(squatter.port);
      squatter.answer(ok(appState("running", true, squatterProxy)));
      const {error} = await sync(page);
      assert.equal(error.message, "Код не подходит или на этом порту отвечает не larkway: код не " +
                   "отправлен. Скопируй код подключения в окне larkway заново и проверь порт приложения.");
      assert.equal(await browserProxyPort(), start, `from ${start}`);
    }
    assert.deepEqual(squatter.paths, ["/api/hello", "/api/hello"]);
    assert.equal(squatter.authorizations.size, 0);
    // The popup asks for the code again and says why.
    await page.reload();
    await page.locator("#setup").waitFor();
    await page.locator("#message", {hasText: "отвечает не larkway"}).waitFor();
  } finally {
    await forget(page);
    await page.close();
    await standIn.close();
    await squatter.close();
  }
});

test("browser-only: pages learn no address of this computer over WebRTC, and the policy is given back",
     async () => {
  const addresses = realAddresses();
  assert.ok(addresses.length > 0, "this test needs an address besides loopback");
  const [standIn, stun, site] = [await startStandIn(), await startStun(), await startSite()];
  const sessionPort = await freePort();
  const page = await openPopup();
  const leaks = (candidates) => candidates.filter(
    (c) => addresses.includes(c.address) || c.type === "host" || c.type === "srflx");
  try {
    await page.evaluate((config) => chrome.storage.local.set(config),
                        {code: STAND_IN_CODE, apiPort: standIn.port});
    standIn.answer(ok(appState("none", false, sessionPort)));
    await sync(page);
    const own = await webrtcPolicy();
    // The browser on its own setting: a page does learn the real address (what the policy
    // is there to hide).
    const direct = await gatherCandidates(site, stun.port);
    assert.ok(direct.some((c) => addresses.includes(c.address)),
              `without the policy a page sees ${JSON.stringify(direct)}`);

    standIn.answer(ok(appState("running", true, sessionPort)));
    await sync(page);
    assert.equal(await browserProxyPort(), sessionPort);
    assert.deepEqual(await webrtcPolicy(),
                     {value: "disable_non_proxied_udp", levelOfControl: "controlled_by_this_extension"});
    for (const session of ["running", "blocked", "recovering"]) {
      standIn.answer(ok(appState(session, true, sessionPort)));
      await sync(page);
      const through = await gatherCandidates(site, stun.port);
      assert.deepEqual(leaks(through), [], `${session}: ${JSON.stringify(through)}`);
    }

    // The session ends: the browser's own value comes back with its proxy.
    standIn.answer(ok(appState("none", false, sessionPort)));
    await sync(page);
    assert.equal(await browserProxyPort(), null);
    assert.deepEqual(await webrtcPolicy(), own);
    const after = await gatherCandidates(site, stun.port);
    assert.ok(after.some((c) => addresses.includes(c.address)), JSON.stringify(after));
  } finally {
    await forget(page);
    await page.close();
    await standIn.close();
    await site.close();
    stun.close();
  }
});

test("a proxy another extension holds: the popup says so instead of «Подключено»", async () => {
  const standIn = await startStandIn();
  const sessionPort = await freePort();
  const page = await openPopup();
  try {
    await page.evaluate((config) => chrome.storage.local.set(config),
                        {code: STAND_IN_CODE, apiPort: standIn.port});
    standIn.answer(ok(appState("running", true, sessionPort)));
    await page.reload();
    await page.locator("#status", {hasText: "Подключено: только браузер"}).waitFor();
    assert.equal(await page.isVisible("#message"), false);

    await otherWorker.evaluate(() => chrome.proxy.settings.set({value: {mode: "direct"}}));
    const {levelOfControl} = await worker.evaluate(() => chrome.proxy.settings.get({}));
    assert.equal(levelOfControl, "controlled_by_other_extensions");
    await page.locator("#status", {hasText: "держит другое расширение"}).waitFor();
    assert.ok(!(await page.textContent("#status")).includes("Подключено"));
    await page.locator("#message", {hasText: "Отключи расширение"}).waitFor();
    assert.equal(await page.getAttribute("#dot", "class"), "dot blocked");

    // Given up by the other: larkway's setting applies again.
    await otherWorker.evaluate(() => chrome.proxy.settings.clear({}));
    await page.locator("#status", {hasText: "Подключено: только браузер"}).waitFor();
    assert.equal(await browserProxyPort(), sessionPort);
  } finally {
    await otherWorker.evaluate(() => chrome.proxy.settings.clear({}));
    await forget(page);
    await page.close();
    await standIn.close();
  }
});
