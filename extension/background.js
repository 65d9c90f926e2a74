// Keeps the browser's proxy in step with the application, with or without the popup open: the
// one place that changes it (see syncProxy in api.js for the rule). The popup asks through a
// "sync" message and gets the state or the error back, so both always follow one answer.
import {askAndSync} from "./api.js";

// One look at a time: two overlapping looks could apply their answers out of order.
let queue = Promise.resolve();
function sync() {
  const run = queue.then(askAndSync);
  queue = run.catch(() => {});
  return run;
}

chrome.alarms.create("sync", {periodInMinutes: 0.5});
chrome.alarms.onAlarm.addListener(() => sync());
chrome.runtime.onStartup.addListener(() => sync());
chrome.runtime.onMessage.addListener((message, sender, reply) => {
  // Only this extension's own pages ask.
  if (message !== "sync" || sender.id !== chrome.runtime.id) return false;
  sync().then(reply, (e) => reply({error: {message: String(e), status: 0}}));
  return true;  // the reply comes later
});
