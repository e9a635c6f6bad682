// Loads one page in headless Chromium through its DevTools protocol (on a
// pipe) and writes, as JSON to the output file, the page's DOM once `condition` (a
// script expression) holds in it, whether it came to hold within the time
// given, every request the page and its workers sent with what became of
// it, and the page's console. The browser's own traffic (updates, time
// checks) is not the page's and is not listed.
//
//   node load_page.js <chromium> <profile dir> <url> <condition> <milliseconds at most> <output file>
'use strict';
const { spawn } = require('child_process');
const fs = require('fs');

const [chromium, profile, url, condition, ms, output] = process.argv.slice(2);
const args = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
              '--disable-component-update', '--disable-sync', '--remote-debugging-pipe', `--user-data-dir=${profile}`];
if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');  // Chromium refuses root otherwise
args.push('about:blank');
const browser = spawn(chromium, args, { stdio: ['ignore', 'ignore', 'inherit', 'pipe', 'pipe'] });
const toBrowser = browser.stdio[3], fromBrowser = browser.stdio[4];

let lastId = 0;
const waiting = new Map();
function send(method, params = {}, sessionId = undefined) {
  const msg = { id: ++lastId, method, params };
  if (sessionId) msg.sessionId = sessionId;
  toBrowser.write(JSON.stringify(msg) + '\0');
  return new Promise((resolve) => waiting.set(msg.id, resolve));
}

const requests = new Map();  // requestId -> {url, outcome}
const console_ = [];
async function watch(sessionId) {
  await send('Network.enable', {}, sessionId);
  await send('Runtime.enable', {}, sessionId);
  await send('Target.setAutoAttach', { autoAttach: true, waitForDebuggerOnStart: true, flatten: true }, sessionId);
  await send('Runtime.runIfWaitingForDebugger', {}, sessionId);
}
function handle(m) {
  if (m.id !== undefined) {
    const resolve = waiting.get(m.id);
    waiting.delete(m.id);
    if (resolve) resolve(m);
    return;
  }
  const p = m.params || {};
  switch (m.method) {
    case 'Target.attachedToTarget': watch(p.sessionId); break;
    case 'Network.requestWillBeSent': requests.set(p.requestId, { url: p.request.url, outcome: 'sent' }); break;
    case 'Network.responseReceived': if (requests.has(p.requestId)) requests.get(p.requestId).outcome = String(p.response.status); break;
    case 'Network.loadingFailed':
      if (requests.has(p.requestId)) requests.get(p.requestId).outcome = p.blockedReason ? 'blocked:' + p.blockedReason : 'failed:' + p.errorText;
      break;
    case 'Runtime.consoleAPICalled': console_.push(p.type + ': ' + (p.args || []).map((a) => a.value ?? a.description).join(' ')); break;
    case 'Runtime.exceptionThrown': console_.push('exception: ' + (p.exceptionDetails.exception?.description ?? p.exceptionDetails.text)); break;
  }
}
let buffer = '';
fromBrowser.on('data', (chunk) => {
  buffer += chunk.toString('utf8');
  for (let at; (at = buffer.indexOf('\0')) >= 0;) {
    const text = buffer.slice(0, at);
    buffer = buffer.slice(at + 1);
    handle(JSON.parse(text));
  }
});

(async () => {
  const created = await send('Target.createTarget', { url: 'about:blank' });
  const attached = await send('Target.attachToTarget', { targetId: created.result.targetId, flatten: true });
  const session = attached.result.sessionId;
  await watch(session);
  await send('Page.enable', {}, session);
  await send('Page.navigate', { url }, session);
  const deadline = Date.now() + Number(ms);
  let held = false;
  while (!held && Date.now() < deadline) {
    const r = await send('Runtime.evaluate', { expression: `Boolean(${condition})`, returnByValue: true }, session);
    held = r.result && r.result.result && r.result.result.value === true;
    if (!held) await new Promise((resolve) => setTimeout(resolve, 100));
  }
  const dom = await send('Runtime.evaluate', { expression: 'document.documentElement.outerHTML', returnByValue: true }, session);
  fs.writeFileSync(output, JSON.stringify({ held, dom: dom.result.result.value, requests: [...requests.values()],
                                           console: console_ }));
  browser.kill('SIGKILL');
  process.exit(0);
})().catch((e) => {
  process.stderr.write(String(e.stack || e) + '\n');
  browser.kill('SIGKILL');
  process.exit(1);
});
