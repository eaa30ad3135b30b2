// What the browser tests stand on: the fixture bundle run from a temporary
// directory with a fresh key, the fixture fonts, a static server for the
// page, and Debian's chromium driven by playwright-core beside Debian's
// firefox-esr driven over WebDriver BiDi (firefox.mjs).
import { spawn, execFileSync } from 'node:child_process';
import { createHmac, randomBytes } from 'node:crypto';
import { once } from 'node:events';
import fs from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { Ports as ServicePorts } from '../../client/fontbridge.js';
import { launch as launchFirefoxOverBidi } from './firefox.mjs';

export const Source = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
export const Build = path.resolve(process.env.FONTBRIDGE_BUILD ?? path.join(Source, 'build'));
// The service's ports, as the client knows them; tests/e2e/test_agreement.py
// checks that the service and the Python tooling know the same.
export { ServicePorts };
// The version the build under test answers, which ctest passes.
export const Version = process.env.FONTBRIDGE_VERSION;
if (!Version) throw new Error('FONTBRIDGE_VERSION is not set: run the browser tests through ctest');
const Python = '/usr/bin/python3';

export function tempDir(prefix) {
  return fs.mkdtempSync(path.join(os.tmpdir(), `fontbridge-${prefix}-`));
}

// Signs like the service checks, with node's own HMAC rather than the
// client's, so that the two are tested against each other.
export function signedQuery(key, route, { t = Math.floor(Date.now() / 1000), r = randomBytes(8).toString('hex') } = {}) {
  const s = createHmac('sha256', key).update(`${route}${t}${r}`).digest('hex');
  return new URLSearchParams({ t: String(t), r, s });
}

// Writes the shared fixture fonts and the drawable block fonts into one
// directory; returns it with both manifests in one list.
export function makeFixtures() {
  const dir = tempDir('fixtures');
  execFileSync(Python, [path.join(Source, 'tests', 'fixtures', 'make_fixtures.py'), dir]);
  execFileSync(Python, [path.join(Source, 'tests', 'browser', 'make_block_font.py'), dir]);
  const read = (name) => JSON.parse(fs.readFileSync(path.join(dir, name), 'utf8'));
  const manifest = [...read('manifest.json'), ...read('blocks.json')];
  const files = manifest.map((entry) => entry.file);
  if (new Set(files).size !== files.length) {
    throw new Error(`two fixture generators write the same file: ${files.join(' ')}`);
  }
  return { dir, manifest };
}

// The faces a listing shows for the files given: one per family and
// PostScript name, as the service files them.
export function listedFaces(manifest, files) {
  const wanted = new Set(files);
  const faces = new Map();
  for (const entry of manifest.filter((e) => wanted.has(e.file))) {
    for (const face of entry.faces) {
      // The face read last stands.
      faces.set(`${face.FamilyName}\n${face.PostScript}`, { ...face, file: entry.file });
    }
  }
  return [...faces.values()];
}

// Empties the fixture build's font directories and copies files into them:
// layout maps 'user', 'library' and 'system' to file names, which may lie in
// a folder of the fixtures ('preview/VarStems.ttf'); each is copied under
// its own name.
export function layFonts(fixtureDir, layout) {
  const root = path.join(Build, 'fixture-fonts');
  for (const sub of ['user', 'library', 'system']) {
    const dir = path.join(root, sub);
    fs.rmSync(dir, { recursive: true, force: true });
    fs.mkdirSync(dir, { recursive: true });
    for (const file of layout[sub] ?? []) {
      fs.copyFileSync(path.join(fixtureDir, file), path.join(dir, path.basename(file)));
    }
  }
}

// Ends what a describe started (each may be missing, when its start
// failed) and empties the fixture font directories it laid.
export async function closeAll({ browser, page, service, fixtures }) {
  await browser?.close();
  page?.close();
  await service?.stop();
  if (fixtures) {
    layFonts(fixtures.dir, {});
    fs.rmSync(fixtures.dir, { recursive: true, force: true });
  }
}

export class Service {
  constructor(proc, key, stderrPath) {
    this.proc = proc;
    this.key = key;
    this.stderrPath = stderrPath;
    this.port = null;
  }

  stderr() {
    return fs.readFileSync(this.stderrPath, 'utf8');
  }

  // Finds the port as a client does: the first that accepts a signed version request.
  async probe(deadlineMs = 20000) {
    const end = Date.now() + deadlineMs;
    while (Date.now() < end) {
      if (this.proc.exitCode !== null) {
        // A service that finds every one of its ports held ends quietly with 0.
        const why = this.proc.exitCode === 0 && this.stderr() === ''
          ? `each of ${ServicePorts.join(', ')} is held by another process here: ` +
            'run the tests through tests/support/own-ports, which gives them ports of their own'
          : this.stderr();
        throw new Error(`the service exited with ${this.proc.exitCode}: ${why}`);
      }
      for (const port of ServicePorts) {
        const ok = await fetch(`http://127.0.0.1:${port}/font/version?${signedQuery(this.key, '/font/version')}`)
          .then((res) => res.ok, () => false);
        if (ok) {
          this.port = port;
          return this;
        }
      }
      await new Promise((resolve) => setTimeout(resolve, 50));
    }
    throw new Error(`the service answered on no port: ${this.stderr()}`);
  }

  // The service's reply to a signed request, read here rather than in a page.
  async get(route, extra = {}) {
    const query = signedQuery(this.key, route);
    for (const [name, value] of Object.entries(extra)) {
      query.set(name, value);
    }
    const response = await fetch(`http://127.0.0.1:${this.port}${route}?${query}`);
    if (!response.ok) {
      throw new Error(`${route}: ${response.status} ${await response.text()}`);
    }
    return response;
  }

  async stop() {
    if (this.proc.exitCode === null && this.proc.signalCode === null) {
      this.proc.kill('SIGTERM');
      await once(this.proc, 'exit');
    }
  }
}

// Runs a copy of the fixture bundle with a fresh random key.
export async function startService() {
  const dir = tempDir('service');
  const bundle = path.join(dir, 'fontbridge.app');
  fs.cpSync(path.join(Build, 'fixture', 'fontbridge.app'), bundle, { recursive: true, verbatimSymlinks: true });
  const key = randomBytes(16);
  const keyFile = path.join(bundle, 'Contents', 'Resources', 'signing.key');
  fs.rmSync(keyFile, { force: true });
  fs.writeFileSync(keyFile, key.toString('hex') + '\n', { mode: 0o600 });
  const stderrPath = path.join(dir, 'stderr.txt');
  const stderr = fs.openSync(stderrPath, 'w');
  const proc = spawn(path.join(bundle, 'Contents', 'MacOS', 'fontbridge'), [],
    { cwd: dir, env: {}, stdio: ['ignore', 'ignore', stderr] });
  fs.closeSync(stderr);
  return new Service(proc, key, stderrPath).probe();
}

const Types = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript', '.css': 'text/css' };

// Serves the client folder on a free loopback port: the page's origin,
// which is not the service's. With tls ({ key, cert }) it is served over
// https, under the host name given. extra: more pages, by path, for tests:
// each its HTML, or { body, headers } for a page sent with more headers.
export async function servePage({ tls = null, host = '127.0.0.1', extra = {} } = {}) {
  const root = path.join(Source, 'client');
  const serve = (req, res) => {
    const url = new URL(req.url, 'http://page');
    if (Object.hasOwn(extra, url.pathname)) {
      const { body, headers = {} } = typeof extra[url.pathname] === 'string'
        ? { body: extra[url.pathname] } : extra[url.pathname];
      res.writeHead(200, { 'Content-Type': Types['.html'], 'Cache-Control': 'no-store', ...headers }).end(body);
      return;
    }
    let file = path.normalize(path.join(root, decodeURIComponent(url.pathname)));
    if (file.endsWith(path.sep)) {
      file = path.join(file, 'index.html');
    }
    if (!file.startsWith(root + path.sep) || !fs.existsSync(file) || fs.statSync(file).isDirectory()) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { 'Content-Type': Types[path.extname(file)] ?? 'application/octet-stream', 'Cache-Control': 'no-store' });
    res.end(req.method === 'HEAD' ? undefined : fs.readFileSync(file));
  };
  const server = tls ? https.createServer(tls, serve) : http.createServer(serve);
  server.listen(0, '127.0.0.1');
  await once(server, 'listening');
  const { port } = server.address();
  return { url: `${tls ? 'https' : 'http'}://${host}:${port}`, port, close: () => server.close() };
}

// A self-signed certificate for host (or for each name of an array), made
// with openssl for this run only.
export function selfSignedCertificate(host) {
  const hosts = [host].flat();
  const dir = tempDir('tls');
  const key = path.join(dir, 'key.pem');
  const cert = path.join(dir, 'cert.pem');
  execFileSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1',
    '-nodes', '-days', '1', '-subj', `/CN=${hosts[0]}`,
    '-addext', `subjectAltName=${hosts.map((name) => `DNS:${name}`).join(',')}`,
    '-keyout', key, '-out', cert], { stdio: ['ignore', 'ignore', 'pipe'] });
  const pair = { key: fs.readFileSync(key), cert: fs.readFileSync(cert) };
  fs.rmSync(dir, { recursive: true, force: true });
  return pair;
}

// How wide one character is, in ems, in the family that a preview of the
// demo was drawn in: the block fonts' characters all have one width.
export async function emsPerCharacter(preview) {
  return (await emsOf(preview, 'x'.repeat(10))) / 10;
}

// How wide text is, in ems, in the family that a preview was drawn in.
export function emsOf(preview, text) {
  return preview.evaluate((el, line) => {
    const span = document.createElement('span');
    span.style.cssText = `font: 20px "${el.dataset.family}"; white-space: pre`;
    span.textContent = line;
    document.body.append(span);
    const width = span.getBoundingClientRect().width;
    span.remove();
    return width / 20;
  }, text);
}

// A browser found as a user's would be: $VARIABLE, else name on PATH.
function findBrowser(names, variable, installs) {
  if (process.env[variable]) {
    return process.env[variable];
  }
  for (const dir of (process.env.PATH ?? '').split(path.delimiter)) {
    for (const name of names) {
      const candidate = path.join(dir, name);
      try {
        fs.accessSync(candidate, fs.constants.X_OK);
        return candidate;
      } catch {
        // not in this directory
      }
    }
  }
  throw new Error(`${names.join(' or ')} is not on PATH and ${variable} is not set ` +
    `(scripts/install-browser-deps installs ${installs})`);
}

export const findChromium = () => findBrowser(['chromium'], 'CHROMIUM', 'chromium');
export const findFirefox = () => findBrowser(['firefox-esr', 'firefox'], 'FIREFOX', 'firefox-esr');

// extraArgs: more switches, such as those that make a page on this machine
// count as a public site. popupBlocker: the browser blocks a popup that no
// click opened, as it does for a person; playwright turns that off.
export async function launchChromium(extraArgs = [], { popupBlocker = false } = {}) {
  let playwright;
  try {
    playwright = await import('playwright-core');
  } catch {
    throw new Error('playwright-core is missing from tests/browser/node_modules (scripts/install-browser-deps installs it)');
  }
  // Playwright passes --headless and --no-sandbox itself. The rest keep
  // chromium from reaching for the network at start, which is closed here.
  return playwright.chromium.launch({
    executablePath: findChromium(),
    args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', ...extraArgs],
    ignoreDefaultArgs: popupBlocker ? ['--disable-popup-blocking'] : [],
  });
}

// Firefox headless with a fresh profile; prefs: more preferences, such as
// those that make a page on this machine count as a public site.
export function launchFirefox(prefs = {}) {
  return launchFirefoxOverBidi(findFirefox(), { prefs, acceptInsecureCerts: true });
}

// The browsers every browser suite runs in, each by its name in the tests'
// names; FONTBRIDGE_BROWSERS (a comma-separated list) picks some.
export const Browsers = (process.env.FONTBRIDGE_BROWSERS ?? 'chromium,firefox').split(',').filter(Boolean);

// A fresh browser of the name given. publicSite ({ host, port }): a site
// served on 127.0.0.1 at port whose name is host (or each of the names of
// an array), which the browser takes for a site on the internet, so that
// its rules for pages that reach this machine apply. popupBlocker: a popup
// that no click opened is blocked, as in a person's browser (the drivers
// turn that off).
export function launchBrowser(name, { publicSite = null, popupBlocker = false } = {}) {
  const hosts = publicSite ? [publicSite.host].flat() : [];
  if (name === 'chromium') {
    return launchChromium(publicSite ? [
      '--ignore-certificate-errors',
      `--host-resolver-rules=${hosts.map((host) => `MAP ${host} 127.0.0.1`).join(', ')}`,
      `--ip-address-space-overrides=127.0.0.1:${publicSite.port}=public`,
    ] : [], { popupBlocker });
  }
  if (name === 'firefox') {
    return launchFirefox({
      ...(popupBlocker ? { 'dom.disable_open_during_load': true } : {}),
      ...(publicSite ? firefoxPublicSite(hosts, publicSite.port) : {}),
    });
  }
  throw new Error(`no such browser here: ${name} (FONTBRIDGE_BROWSERS names chromium, firefox)`);
}

function firefoxPublicSite(hosts, port) {
  return {
    // Names in this list resolve to the loopback address.
    'network.dns.localDomains': hosts.join(','),
    'network.lna.address_space.public.override': `127.0.0.1:${port}`,
    // Headless, the browser's question about the permission shows where
    // nobody can answer it; it counts as refused once it has waited this
    // long, as chromium headless refuses at once.
    'network.lna.prompt.timeout': 100,
  };
}
