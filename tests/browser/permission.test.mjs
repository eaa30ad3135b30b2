// The demo page served over https from a site that Chromium takes for a
// public one, in each state of the browser's "loopback-network" permission,
// with the service running all along. The site's name is mapped to
// 127.0.0.1 for this browser only, and its port is declared public, so that
// Local Network Access applies as it does to a site on the internet.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { after, before, describe, it } from 'node:test';

import {
  emsPerCharacter, launchChromium, layFonts, listedFaces, makeFixtures, selfSignedCertificate, servePage, ServicePorts, startService,
} from './harness.mjs';

const Host = 'fonts.example';
const Layout = { user: ['FixtureSans-Regular.ttf'], system: ['FixtureBlocks-Regular.ttf'] };
const Viewport = { width: 1280, height: 720 };
// The bound for the page to settle after a click when the browser
// refuses at once.
const SettleMs = 1000;

describe('the demo page on a public https site', () => {
  let fixtures;
  let service;
  let page;
  let browser;
  let expectedFamilies;

  before(async () => {
    fixtures = makeFixtures();
    layFonts(fixtures.dir, Layout);
    expectedFamilies = [...new Set(listedFaces(fixtures.manifest, Object.values(Layout).flat())
      .map((f) => f.FamilyName))].sort();
    service = await startService();
    page = await servePage({ tls: selfSignedCertificate(Host), host: Host });
    browser = await launchChromium([
      '--ignore-certificate-errors',
      `--host-resolver-rules=MAP ${Host} 127.0.0.1`,
      `--ip-address-space-overrides=127.0.0.1:${page.port}=public`,
    ]);
  });

  after(async () => {
    await browser?.close();
    page?.close();
    await service?.stop();
    if (fixtures) {
      layFonts(fixtures.dir, {});
      fs.rmSync(fixtures.dir, { recursive: true, force: true });
    }
  });

  // A new tab whose session already holds the key, so that the demo would
  // connect at load if nothing held it back; permission is 'granted',
  // 'denied' or 'prompt' (left as a new profile has it). Requests to the
  // service's ports are recorded, blocked ones included.
  async function openDemo(permission) {
    const context = await browser.newContext({ viewport: Viewport });
    if (permission === 'granted') {
      await context.grantPermissions(['local-network-access'], { origin: page.url });
    }
    const key = service.key.toString('hex');
    await context.addInitScript((k) => sessionStorage.setItem('fontbridge.key', k), key);
    // Times, by the page's clock, of the Connect press and of the first
    // state the status shows after it.
    await context.addInitScript(() => {
      window.settle = { pressed: null, settled: null, state: null };
      document.addEventListener('submit', () => {
        window.settle = { pressed: performance.now(), settled: null, state: null };
      }, true);
      new MutationObserver(() => {
        const { state } = document.getElementById('status')?.dataset ?? {};
        if (window.settle.pressed !== null && window.settle.settled === null && state && state !== 'busy') {
          window.settle.settled = performance.now();
          window.settle.state = state;
        }
      }).observe(document, { subtree: true, attributes: true, attributeFilter: ['data-state'] });
    });
    const tab = await context.newPage();
    if (permission === 'denied') {
      const cdp = await context.newCDPSession(tab);
      const { targetInfo } = await cdp.send('Target.getTargetInfo');
      await cdp.send('Browser.setPermission', {
        permission: { name: 'loopback-network' }, setting: 'denied', origin: page.url,
        browserContextId: targetInfo.browserContextId,
      });
    }
    const serviceRequests = [];
    const servicePrefixes = ServicePorts.map((port) => `http://127.0.0.1:${port}/`);
    context.on('request', (request) => {
      if (servicePrefixes.some((prefix) => request.url().startsWith(prefix))) {
        serviceRequests.push(request.url());
      }
    });
    const errors = [];
    tab.on('pageerror', (err) => errors.push(err));
    await tab.goto(`${page.url}/demo/`);
    await tab.waitForFunction(() => !['busy', undefined].includes(document.getElementById('status').dataset.state));
    return { context, tab, serviceRequests, errors, key };
  }

  const status = async (tab) => ({
    state: await tab.getAttribute('#status', 'data-state'),
    text: await tab.textContent('#status'),
  });

  // The client itself, called from the page without a click.
  const clientConnect = (tab, key) => tab.evaluate(async (k) => {
    const { FontBridge, loopbackPermission } = await import('/fontbridge.js');
    const permission = await loopbackPermission();
    try {
      return { permission, ok: await new FontBridge({ key: k }).connect() };
    } catch (err) {
      return { permission, name: err.name, reason: err.reason, state: err.permission, message: err.message,
        attempts: err.attempts.length };
    }
  }, key);

  it('connects, lists and draws when the site holds the permission', async () => {
    const { context, tab, errors, key } = await openDemo('granted');
    try {
      const shown = await status(tab);
      assert.equal(shown.state, 'connected', shown.text);
      assert.equal(await tab.textContent('#port'), String(service.port));
      await tab.waitForSelector('#catalogue:not([hidden])');
      const families = await tab.$$eval('.family', (sections) => sections.map((s) => s.dataset.family).sort());
      assert.deepEqual(families, expectedFamilies);

      const preview = tab.locator('.family[data-family="Fixture Blocks"] .preview');
      await tab.waitForFunction((el) => el.dataset.state === 'loaded', await preview.elementHandle());
      const ems = await emsPerCharacter(preview);
      // Every character of the block font is one em wide.
      assert.ok(Math.abs(ems - 1) < 0.01, `${ems} em per character`);

      const direct = await clientConnect(tab, key);
      assert.equal(direct.permission, 'granted');
      assert.equal(direct.ok?.port, service.port, JSON.stringify(direct));
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });

  // prompt: a new profile's state; headless chromium answers its question
  // with a refusal at once.
  const blocked = [
    { permission: 'denied', atLoad: 'permission-denied', clientState: 'denied', clientAttempts: ServicePorts.length },
    { permission: 'prompt', atLoad: 'permission-prompt', clientState: 'prompt', clientAttempts: 0 },
  ];
  for (const c of blocked) {
    it(`names the permission when it is ${c.permission}, sending nothing at load`, async () => {
      const { context, tab, serviceRequests, errors, key } = await openDemo(c.permission);
      try {
        const atLoad = await status(tab);
        assert.equal(atLoad.state, c.atLoad, atLoad.text);
        assert.match(atLoad.text, /loopback-network/);
        assert.deepEqual(serviceRequests, [], 'no request to the service at load');
        assert.equal(await tab.isVisible('#catalogue'), false);

        // Without a click the client sends nothing while the browser would
        // have to ask; a denied permission fails every request it sends.
        const direct = await clientConnect(tab, key);
        assert.equal(direct.permission, c.permission);
        assert.equal(direct.name, 'FontBridgeError');
        assert.equal(direct.reason, 'permission');
        assert.equal(direct.state, c.clientState);
        assert.equal(direct.attempts, c.clientAttempts);
        assert.match(direct.message, /"loopback-network" permission/);
        assert.match(direct.message, /Apps on device/);
        assert.doesNotMatch(direct.message, /not running|no service answers/);
        assert.equal(serviceRequests.length, 2 * c.clientAttempts, serviceRequests.join(' '));

        await tab.click('#connect-button');
        await tab.waitForFunction(() => window.settle.settled !== null);
        const settle = await tab.evaluate(() => window.settle);
        const shown = await status(tab);
        assert.equal(settle.state, 'permission-denied', shown.text);
        assert.equal(shown.state, 'permission-denied');
        assert.match(shown.text, /“loopback-network”/);
        assert.match(shown.text, /set “Apps on device” to Allow/);
        assert.doesNotMatch(shown.text, /not running/);
        assert.ok(settle.settled - settle.pressed <= SettleMs,
          `settled ${Math.round(settle.settled - settle.pressed)} ms after the click`);
        assert.ok(serviceRequests.length > 2 * c.clientAttempts, 'the click sent requests, which the browser blocked');
        assert.equal(await tab.isVisible('#catalogue'), false);
        assert.deepEqual(errors, []);
      } finally {
        await context.close();
      }
    });
  }
});
