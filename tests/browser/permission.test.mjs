// The client and the demo page served over https from a site that each
// browser takes for a public one, in each state of the browser's
// "loopback-network" permission, with the service running all along. The
// site's name is mapped to 127.0.0.1 for this browser only, and its port is
// declared public, so that Local Network Access applies as it does to a site
// on the internet.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';

import {
  Browsers, closeAll, emsPerCharacter, launchBrowser, layFonts, listedFaces, makeFixtures, selfSignedCertificate,
  servePage, ServicePorts, startService,
} from './harness.mjs';

const Host = 'fonts.example';
const Layout = { user: ['FixtureSans-Regular.ttf'], system: ['FixtureBlocks-Regular.ttf'] };
const Viewport = { width: 1280, height: 720 };
// The bound the issue sets for the page to settle after a click when the
// browser refuses at once.
const SettleMs = 1000;

// Connects at load, before anything on the page could count as a click, and
// logs what came of it; the key is the address's fragment.
const ProbePage = `<!doctype html>
<meta charset="utf-8">
<title>probe</title>
<script type="module">
  import { FontBridge, loopbackPermission } from '/fontbridge.js';
  const permission = await loopbackPermission();
  const clicked = navigator.userActivation.isActive;
  let outcome;
  try {
    outcome = { ok: await new FontBridge({ key: location.hash.slice(1) }).connect() };
  } catch (err) {
    outcome = { name: err.name, reason: err.reason, state: err.permission, message: err.message,
      attempts: err.attempts.length };
  }
  console.log(JSON.stringify({ permission, clicked, ...outcome }));
</script>
`;

// How each browser is told the site's state of the permission, in the
// profile of context, before its tab loads anything.
const Permit = {
  async chromium(context, tab, origin, state) {
    if (state === 'granted') {
      await context.grantPermissions(['local-network-access'], { origin });
    } else if (state === 'denied') {
      const cdp = await context.newCDPSession(tab);
      const { targetInfo } = await cdp.send('Target.getTargetInfo');
      await cdp.send('Browser.setPermission', {
        permission: { name: 'loopback-network' }, setting: 'denied', origin,
        browserContextId: targetInfo.browserContextId,
      });
    }
  },
  async firefox(context, tab, origin, state) {
    if (state !== 'prompt') {
      await context.setLoopbackPermission(origin, state);
    }
  },
};

Browsers.forEach((browserName) => describe(`the client and the demo page on a public https site in ${browserName}`,
  () => {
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
    page = await servePage({ tls: selfSignedCertificate(Host), host: Host, extra: { '/probe.html': ProbePage } });
    browser = await launchBrowser(browserName, { publicSite: { host: Host, port: page.port } });
  });

  after(() => closeAll({ browser, page, service, fixtures }));

  // A new profile in which the site's permission is 'granted', 'denied' or
  // 'prompt' (as a new profile has it), and whose session already holds the
  // key, so that the demo would connect at load if nothing held it back.
  // Requests to the service's ports are recorded, blocked ones included.
  async function profile(permission) {
    const context = await browser.newContext({ viewport: Viewport });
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
    await Permit[browserName](context, tab, page.url, permission);
    const serviceRequests = [];
    const servicePrefixes = ServicePorts.map((port) => `http://127.0.0.1:${port}/`);
    context.on('request', (request) => {
      if (servicePrefixes.some((prefix) => request.url().startsWith(prefix))) {
        serviceRequests.push(request.url());
      }
    });
    const errors = [];
    tab.on('pageerror', (err) => errors.push(err));
    return { context, tab, key, serviceRequests, errors };
  }

  // What the client made of a connect() at load. Only the page's console
  // is listened to meanwhile: an evaluation from here would count as a click.
  async function probeAtLoad({ tab, key }) {
    const logged = tab.waitForEvent('console',
      { predicate: (message) => message.type() === 'log' && message.text().startsWith('{'), timeout: 10000 });
    await tab.goto(`${page.url}/probe.html#${key}`);
    return JSON.parse((await logged).text());
  }

  const status = async (tab) => ({
    state: await tab.getAttribute('#status', 'data-state'),
    text: (await tab.textContent('#status')).trim(),
  });

  async function openDemo({ tab }) {
    await tab.goto(`${page.url}/demo/`);
    await tab.waitForFunction(() => !['busy', undefined].includes(document.getElementById('status').dataset.state));
    return status(tab);
  }

  it('connects, lists and draws when the site holds the permission', async (t) => {
    const session = await profile('granted');
    const { tab, context, errors } = session;
    try {
      const probe = await probeAtLoad(session);
      assert.equal(probe.permission, 'granted');
      assert.equal(probe.ok?.port, service.port, JSON.stringify(probe));

      const shown = await openDemo(session);
      assert.equal(shown.state, 'connected', shown.text);
      assert.equal(await tab.textContent('#port'), String(service.port));
      await tab.waitForSelector('#catalogue:not([hidden])');
      const families = await tab.$$eval('.family', (sections) => sections.map((s) => s.dataset.family).sort());
      assert.deepEqual(families, expectedFamilies);
      const preview = tab.locator('.family[data-family="Fixture Blocks"] .preview');
      await tab.waitForFunction((el) => el.dataset.state === 'loaded', await preview.elementHandle());
      // Every character of the block font is one em wide.
      const ems = await emsPerCharacter(preview);
      assert.ok(Math.abs(ems - 1) < 0.01, `${ems} em per character`);
      assert.deepEqual(errors, []);
      t.diagnostic(`demo: ${shown.state}: ${shown.text}; families ${families.join(', ')}; ` +
        `Fixture Blocks drawn at ${ems} em per character`);
    } finally {
      await context.close();
    }
  });

  // prompt: a new profile's state. At load the client sends nothing; after
  // a click, headless chromium answers the browser's question with a refusal
  // at once, which denies the permission, while headless firefox leaves its
  // question unanswered until it lapses, and the permission stays to be
  // asked for: the page then says to choose Allow when the browser asks.
  const refused = { state: 'permission-denied', says: /set “Apps on device” to Allow, then press Connect/ };
  const unanswered = { state: 'permission-prompt', says: /Press Connect and choose Allow when the browser asks/ };
  const blocked = [
    { permission: 'denied', atLoad: 'permission-denied', clientState: 'denied', clientAttempts: ServicePorts.length,
      says: /"loopback-network" permission is denied/, afterClick: { chromium: refused, firefox: refused } },
    { permission: 'prompt', atLoad: 'permission-prompt', clientState: 'prompt', clientAttempts: 0,
      says: /"loopback-network" permission .* after a click or key press/,
      afterClick: { chromium: refused, firefox: unanswered } },
  ];
  for (const c of blocked) {
    it(`names the permission when it is ${c.permission}`, async (t) => {
      const session = await profile(c.permission);
      const { tab, context, serviceRequests, errors } = session;
      try {
        const probe = await probeAtLoad(session);
        assert.equal(probe.permission, c.permission);
        assert.equal(probe.clicked, false);
        assert.equal(probe.name, 'FontBridgeError', JSON.stringify(probe));
        assert.equal(probe.reason, 'permission');
        assert.equal(probe.state, c.clientState);
        assert.equal(probe.attempts, c.clientAttempts);
        assert.match(probe.message, c.says);
        assert.match(probe.message, /"Apps on device"/);
        assert.doesNotMatch(probe.message, /not running|no service answers/);
        // Each port tried costs one request, blocked.
        assert.equal(serviceRequests.length, c.clientAttempts, serviceRequests.join(' '));

        const requestsBefore = serviceRequests.length;
        const atLoad = await openDemo(session);
        assert.equal(atLoad.state, c.atLoad, atLoad.text);
        assert.match(atLoad.text, /“loopback-network”/);
        assert.equal(serviceRequests.length, requestsBefore, 'the demo sends nothing at load');

        await tab.click('#connect-button');
        await tab.waitForFunction(() => window.settle.settled !== null);
        const settle = await tab.evaluate(() => window.settle);
        const shown = await status(tab);
        const after = c.afterClick[browserName];
        assert.equal(settle.state, after.state, shown.text);
        assert.equal(shown.state, after.state);
        assert.match(shown.text, /“loopback-network”/);
        assert.match(shown.text, after.says);
        assert.doesNotMatch(shown.text, /not running/);
        assert.ok(settle.settled - settle.pressed <= SettleMs,
          `settled ${Math.round(settle.settled - settle.pressed)} ms after the click`);
        assert.ok(serviceRequests.length > requestsBefore, 'the click sent requests, which the browser blocked');
        assert.equal(await tab.isVisible('#catalogue'), false);
        assert.deepEqual(errors, []);
        const settledMs = Math.round(settle.settled - settle.pressed);
        t.diagnostic(`at load: ${atLoad.state}: ${atLoad.text}`);
        t.diagnostic(`after Connect, ${settledMs} ms: ${shown.state}: ${shown.text}`);
        t.diagnostic(`connect() at load: ${probe.reason}/${probe.state}: ${probe.message}`);
      } finally {
        await context.close();
      }
    });
  }
}));
