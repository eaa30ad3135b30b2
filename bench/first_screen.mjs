// The demo page's first screen in Debian's chromium against a running
// service: how many bytes the page fetches from the service, and how long
// after Connect every preview line on the screen is drawn.
//
// usage: node bench/first_screen.mjs PORT KEYHEX RUNS [DEMO_DIR]
//
// The page is client/ served from a loopback port of its own; DEMO_DIR, when
// given, holds an older demo's index.html, demo.js and demo.css, served in
// place of client/demo/ beside the same client module and measured the same
// way. Prints one JSON object per run, the runs alternating between the demo
// as it is and DEMO_DIR's, on standard output.
import fs from 'node:fs';
import http from 'node:http';
import { once } from 'node:events';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const Root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const Client = path.join(Root, 'client');
const Viewport = { width: 1280, height: 720 };
const Types = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript', '.css': 'text/css' };
// A screen that never settles is a failed run, not a figure.
const DrawnWithinMs = 120_000;

// The preview lines on the screen, found family by family from the top, so
// that the families the browser has not laid out are never measured (which
// would lay them out).
const OnScreen = `window.linesOnScreen = () => {
  const lines = [];
  for (const family of document.querySelectorAll('.family:not([hidden])')) {
    const box = family.getBoundingClientRect();
    if (box.top >= innerHeight) break;
    if (box.bottom <= 0) continue;
    for (const line of family.querySelectorAll('.preview')) {
      const at = line.getBoundingClientRect();
      if (at.bottom > 0 && at.top < innerHeight) lines.push(line);
    }
  }
  return lines;
};`;

const [port, key, runsText, olderDemo] = process.argv.slice(2);
if (!port || !/^[0-9a-f]{32}$/.test(key ?? '') || !(Number(runsText) > 0)) {
  console.error('usage: node bench/first_screen.mjs PORT KEYHEX RUNS [DEMO_DIR]');
  process.exit(2);
}

function serve(demoDir) {
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://page');
    const [root, within] = demoDir && url.pathname.startsWith('/demo/')
      ? [demoDir, url.pathname.slice('/demo'.length)] : [Client, url.pathname];
    let file = path.normalize(path.join(root, decodeURIComponent(within)));
    if (file.endsWith(path.sep)) {
      file = path.join(file, 'index.html');
    }
    if (!file.startsWith(root + path.sep) || !fs.existsSync(file)) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { 'Content-Type': Types[path.extname(file)] ?? 'application/octet-stream', 'Cache-Control': 'no-store' });
    res.end(fs.readFileSync(file));
  });
  server.listen(0, '127.0.0.1');
  return once(server, 'listening').then(() => ({ url: `http://127.0.0.1:${server.address().port}`, server }));
}

function chromiumPath() {
  for (const dir of (process.env.PATH ?? '').split(path.delimiter)) {
    const candidate = path.join(dir, 'chromium');
    if (fs.existsSync(candidate)) {
      return candidate;
    }
  }
  throw new Error('chromium is not on PATH');
}

// One Connect and its first screen, in a context of its own: nothing cached.
async function firstScreen(browser, pageUrl) {
  const context = await browser.newContext({ viewport: Viewport });
  const tab = await context.newPage();
  const service = `http://127.0.0.1:${port}/`;
  const finished = [];
  tab.on('requestfinished', (request) => {
    if (request.url().startsWith(service)) {
      finished.push(request.sizes().then((sizes) => ({
        route: new URL(request.url()).pathname, bytes: sizes.responseBodySize + sizes.responseHeadersSize,
        at: Date.now(),
      })));
    }
  });
  await tab.goto(`${pageUrl}/demo/`);
  await tab.fill('#key', key);
  const pressed = Date.now();
  await tab.click('#connect-button');
  await tab.waitForSelector('#catalogue:not([hidden])', { timeout: DrawnWithinMs });
  // Every line on the screen has its face, or has said it cannot have one;
  // then two frames, so that it is drawn.
  await tab.addScriptTag({ content: OnScreen });
  await tab.waitForFunction(() => {
    const lines = window.linesOnScreen();
    return lines.length > 0 && lines.every((p) => ['loaded', 'failed'].includes(p.dataset.state));
  }, null, { timeout: DrawnWithinMs, polling: 'raf' });
  await tab.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
  const drawn = Date.now();
  const lines = await tab.evaluate(() => window.linesOnScreen().map((p) => p.dataset.state));
  const responses = (await Promise.all(finished)).filter((r) => r.at <= drawn);
  await context.close();
  const sum = (routes) => responses.filter((r) => routes.includes(r.route)).reduce((n, r) => n + r.bytes, 0);
  return {
    ms: drawn - pressed,
    listingBytes: sum(['/font/list', '/font/faces']),
    fontBytes: sum(['/font/file', '/font/preview']),
    bytes: responses.reduce((n, r) => n + r.bytes, 0),
    fontRequests: responses.filter((r) => r.route === '/font/file' || r.route === '/font/preview').length,
    lines: lines.length,
    failed: lines.filter((s) => s === 'failed').length,
  };
}

const playwright = await import(pathToFileURL(path.join(Root, 'tests', 'browser', 'node_modules', 'playwright-core',
  'index.mjs')).href);
const browser = await playwright.chromium.launch({
  executablePath: chromiumPath(),
  args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync'],
});
const pages = { after: await serve(null), ...(olderDemo ? { before: await serve(olderDemo) } : {}) };
try {
  for (let run = 0; run < Number(runsText); run++) {
    // Interleaved, so that a slow moment of the machine falls on both.
    for (const [demo, { url }] of Object.entries(pages)) {
      console.log(JSON.stringify({ demo, ...(await firstScreen(browser, url)) }));
    }
  }
} finally {
  await browser.close();
  for (const { server } of Object.values(pages)) {
    server.close();
  }
}
