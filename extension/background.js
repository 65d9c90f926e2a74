// Keeps the browser's proxy in step with the application while the popup is closed: when the
// application disconnects, quits or its browser-only connection ends, the browser goes back
// to its own setting instead of pointing at a proxy that is gone.
import {getState, syncProxy, ApiError} from "./api.js";

async function check() {
  try {
    await syncProxy(await getState());
  } catch (e) {
    // No application or no code: nothing may keep the browser on a dead proxy.
    if (e instanceof ApiError) await syncProxy(null);
  }
}

chrome.alarms.create("sync", {periodInMinutes: 0.5});
chrome.alarms.onAlarm.addListener(check);
chrome.runtime.onStartup.addListener(check);
chrome.runtime.onMessage.addListener((message) => {
  if (message === "sync") check();
});
