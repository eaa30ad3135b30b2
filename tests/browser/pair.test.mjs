// Pairing from public https sites in each browser: pair() from a click,
// the service's consent page in the popup it opens, the key it hands over
// used for the site's requests, and each way the pairing can fail. Two
// site names share one page server, so that two sites of different origins
// are public alike; their "loopback-network" permission is granted.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';

import {
  Browsers, closeAll, launchBrowser, layFonts, listedFaces, makeFixtures, selfSignedCertificate, servePage,
  ServicePorts, startService,
} from './harness.mjs';

// The second is bücher.example, an internationalised name, as browsers
// send it.
const Hosts = ['app.example', 'xn--bcher-kva.example'];
const Layout = { user: ['FixtureSans-Regular.ttf'], system: ['FixtureBlocks-Regular.ttf'] };

// A site's page: #pair pairs from a click and keeps what came of it; the
// functions use a key as the site would, each answering what they got.
const PairPage = `<!doctype html>
<meta charset="utf-8">
<title>app</title>
<button id="pair" type="button">Pair</button>
<script type="module">
  import { FontBridge, pair } from '/fontbridge.js';
  const failure = (err) => ({ name: err.name, reason: err.reason, refusal: err.refusal, message: err.message });
  window.outcome = null;
  document.getElementById('pair').addEventListener('click', () => {
    pair().then((ok) => { window.outcome = { ok }; }, (err) => { window.outcome = failure(err); });
  });
  // A pairing the page gives up on while the popup is open.
  window.stop = new AbortController();
  document.getElementById('pair').addEventListener('keydown', () => {
    pair({ signal: window.stop.signal })
      .then((ok) => { window.outcome = { ok }; }, (err) => { window.outcome = failure(err); });
  });
  // The bridge of the last key used, kept for the next request.
  window.useKey = async ({ key, port }, { paired = true } = {}) => {
    window.bridge = new FontBridge({ key, port, paired });
    return window.families();
  };
  window.families = () => window.bridge.faces()
    .then((faces) => ({ families: [...new Set(faces.map((f) => f.FamilyName))].sort() }), failure);
  window.isPaired = () => new FontBridge({ key: '0'.repeat(32) }).paired().then((paired) => ({ paired }), failure);
  // Answers of the consent page's shape from windows that are not the
  // popup: this page itself, and a frame of another site.
  window.forge = (frameSrc) => new Promise((resolve) => {
    window.postMessage({ type: 'fontbridge-pair', key: 'ab'.repeat(16), port: 1 }, '*');
    window.postMessage({ type: 'fontbridge-pair', denied: true }, '*');
    const frame = document.createElement('iframe');
    frame.onload = () => setTimeout(resolve, 0);
    frame.src = frameSrc;
    document.body.append(frame);
  });
</script>
`;

// pair() as the page loads: no click, so the browser blocks its popup.
const PairAtLoad = `<!doctype html>
<meta charset="utf-8">
<title>at load</title>
<script type="module">
  import { pair } from '/fontbridge.js';
  pair().then((ok) => console.log(JSON.stringify({ ok })),
    (err) => console.log(JSON.stringify({ reason: err.reason, message: err.message })));
</script>
`;

// Each frame tells the page when it has loaded, whatever it shows.
const framing = (src) => `<!doctype html>
<meta charset="utf-8">
<title>framing</title>
<script>window.framesLoaded = 0;</script>
<iframe src="${src}" onload="window.framesLoaded++"></iframe>
`;
const Control = '<!doctype html><meta charset="utf-8"><title>control</title><button id="allow">Allow</button>';
const Forger = `<!doctype html>
<meta charset="utf-8">
<title>forger</title>
<script>
  parent.postMessage({ type: 'fontbridge-pair', key: 'cd'.repeat(16), port: 1 }, '*');
  parent.postMessage({ type: 'fontbridge-pair', denied: true }, '*');
</script>
`;

// How each browser gives the popup's document the focus that Allow waits
// for: headless, no window has the system's focus. Chromium emulates it
// per page; WebDriver BiDi activates the popup's browsing context.
const Focus = {
  async chromium(context, popup) {
    const cdp = await context.newCDPSession(popup);
    await cdp.send('Emulation.setFocusEmulationEnabled', { enabled: true });
  },
  firefox: (context, popup) => popup.bringToFront(),
};
const Grant = {
  chromium: (context, origin) => context.grantPermissions(['local-network-access'], { origin }),
  firefox: (context, origin) => context.setLoopbackPermission(origin, 'granted'),
};
const Deny = {
  async chromium(context, tab, origin) {
    const cdp = await context.newCDPSession(tab);
    const { targetInfo } = await cdp.send('Target.getTargetInfo');
    await cdp.send('Browser.setPermission', {
      permission: { name: 'loopback-network' }, setting: 'denied', origin, browserContextId: targetInfo.browserContextId,
    });
  },
  firefox: (context, tab, origin) => context.setLoopbackPermission(origin, 'denied'),
};

// Resolves once check() is true, looking every 50 ms; fails with what it
// waited for after 10 s.
async function until(check, what) {
  for (const end = Date.now() + 10000; Date.now() < end;) {
    if (await check()) {
      return;
    }
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  throw new Error(`never happened: ${what}`);
}

Browsers.forEach((browserName) => describe(`pairing from public https sites in ${browserName}`, () => {
  let fixtures;
  let service;
  let page;
  let browser;
  let families;
  let origins;   // of app.example and bücher.example

  before(async () => {
    fixtures = makeFixtures();
    layFonts(fixtures.dir, Layout);
    families = [...new Set(listedFaces(fixtures.manifest, Object.values(Layout).flat())
      .map((f) => f.FamilyName))].sort();
    service = await startService();
    const consent = `http://127.0.0.1:${service.port}/pair?origin=${encodeURIComponent('https://app.example')}`;
    page = await servePage({
      tls: selfSignedCertificate(Hosts), host: Hosts[0], extra: {
        '/pair.html': PairPage,
        '/coop.html': { body: PairPage, headers: { 'Cross-Origin-Opener-Policy': 'same-origin' } },
        '/allow-popups.html': { body: PairPage, headers: { 'Cross-Origin-Opener-Policy': 'same-origin-allow-popups' } },
        '/at-load.html': PairAtLoad,
        '/framing.html': framing(consent),
        '/control.html': Control,
        '/forger.html': Forger,
      },
    });
    origins = Hosts.map((host) => `https://${host}:${page.port}`);
    browser = await launchBrowser(browserName, { publicSite: { host: Hosts, port: page.port }, popupBlocker: true });
  });

  after(() => closeAll({ browser, page, service, fixtures }));

  // A new profile where both sites may reach this machine, with a tab at
  // path of origin; the service's pairing requests are recorded.
  async function open(path, origin = origins[0]) {
    const context = await browser.newContext();
    for (const o of origins) {
      await Grant[browserName](context, o);
    }
    const tab = await context.newPage();
    const requests = [];
    const prefixes = ServicePorts.map((port) => `http://127.0.0.1:${port}/pair`);
    context.on('request', (request) => {
      if (prefixes.some((prefix) => request.url().startsWith(prefix))) {
        requests.push(request.url());
      }
    });
    const errors = [];
    tab.on('pageerror', (err) => errors.push(err));
    await tab.goto(`${origin}${path}`);
    return { context, tab, requests, errors };
  }

  // Clicks selector on tab, and hands over the consent page in the popup
  // that opens, focused, once it has loaded.
  async function popupOf({ context, tab }, selector = '#pair') {
    const opened = tab.waitForEvent('popup');
    await tab.click(selector);
    const popup = await opened;
    await Focus[browserName](context, popup);
    await popup.waitForSelector('#deny');
    return popup;
  }

  const usable = (popup) => popup.waitForSelector('#allow:enabled');
  const outcome = async (tab) => {
    await tab.waitForFunction(() => window.outcome !== null);
    return tab.evaluate(() => window.outcome);
  };

  // Pairs the tab's site by Allow in the consent page; its outcome.
  async function allow(session) {
    const popup = await popupOf(session);
    await usable(popup);
    await popup.click('#allow');
    return outcome(session.tab);
  }

  it('pairs from a click: the consent page names the site, Allow gives its key, and faces() works with it',
    async (t) => {
      const session = await open('/pair.html');
      const { context, tab, requests, errors } = session;
      try {
        assert.deepEqual(await tab.evaluate(() => window.isPaired()), { paired: false });
        const popup = await popupOf(session);
        assert.equal(popup.url(), `http://127.0.0.1:${service.port}/pair?origin=${encodeURIComponent(origins[0])}`);
        assert.equal((await popup.textContent('#site')).trim(), origins[0]);
        assert.match(await popup.textContent('#what'), /see the fonts installed on this computer and use their files/);
        assert.match(await popup.textContent('#faces'), /\b2 font files are installed/);
        await usable(popup);
        // Once the popup has spoken, answers from elsewhere are not taken.
        await tab.evaluate((src) => window.forge(src), `${origins[1]}/forger.html`);
        assert.equal(await tab.evaluate(() => window.outcome), null);
        await popup.click('#allow');
        const paired = await outcome(tab);
        assert.match(paired.ok?.key ?? '', /^[0-9a-f]{32}$/, JSON.stringify(paired));
        assert.ok(![service.key.toString('hex'), 'ab'.repeat(16), 'cd'.repeat(16)].includes(paired.ok.key));
        assert.equal(paired.ok.port, service.port);
        await until(() => popup.isClosed(), 'the consent page closes itself');

        assert.deepEqual(await tab.evaluate((key) => window.useKey(key), paired.ok), { families });
        assert.deepEqual(await tab.evaluate(() => window.isPaired()), { paired: true });
        // Only the page's search for the service and the consent page went
        // to the pairing routes from this profile.
        assert.ok(requests.every((url) => /\/pair(\/status|\?|\/grant)/.test(url)), requests.join(' '));
        assert.deepEqual(errors, []);
        t.diagnostic(`paired ${origins[0]} on port ${paired.ok.port}; faces() lists ${families.join(', ')}`);
      } finally {
        await context.close();
      }
    });

  // Each way the person can leave the consent page without a key; the
  // popup's origin is left unpaired.
  const unanswered = [
    { name: "Don't allow", reason: 'denied', answer: (popup) => popup.click('#deny'), says: /chose not to allow/,
      demoSays: /^You chose Don’t allow, so this page was not paired\./ },
    { name: 'the popup closed once usable', reason: 'closed', answer: (popup) => popup.close(), says: /closed before/,
      demoSays: /^The fontbridge window was closed before you chose\./ },
  ];
  for (const c of unanswered) {
    it(`rejects with reason ${c.reason} after ${c.name}, and the site stays unpaired`, async () => {
      const session = await open('/pair.html', origins[1]);
      const { context, tab, errors } = session;
      try {
        const popup = await popupOf(session);
        assert.equal((await popup.textContent('#site')).trim(), `https://bücher.example:${page.port}`);
        assert.equal((await popup.textContent('#site-ascii')).trim(), origins[1]);
        // Usable means the page has had the client's answer: a popup closed
        // after that was closed by the person.
        await usable(popup);
        await c.answer(popup);
        const failed = await outcome(tab);
        assert.equal(failed.name, 'FontBridgeError', JSON.stringify(failed));
        assert.equal(failed.reason, c.reason);
        assert.match(failed.message, c.says);
        assert.deepEqual(await tab.evaluate(() => window.isPaired()), { paired: false });
        assert.deepEqual(errors, []);
      } finally {
        await context.close();
      }
    });
  }

  it('rejects with the signal\'s reason once the page aborts, and closes its popup', async () => {
    const session = await open('/pair.html');
    try {
      const opened = session.tab.waitForEvent('popup');
      await session.tab.type('#pair', 'x');
      const popup = await opened;
      await Focus[browserName](session.context, popup);
      await usable(popup);
      await session.tab.evaluate(() => window.stop.abort());
      const failed = await outcome(session.tab);
      assert.equal(failed.name, 'AbortError', JSON.stringify(failed));
      await until(() => popup.isClosed(), 'the client closes its popup');
    } finally {
      await session.context.close();
    }
  });

  it("refuses one site's key to a page of another site, as the signing key's wrong", async () => {
    const session = await open('/pair.html');
    const other = await session.context.newPage();
    try {
      const paired = await allow(session);
      assert.ok(paired.ok, JSON.stringify(paired));
      await other.goto(`${origins[1]}/pair.html`);
      // Told it is a paired key, the client asks whether its site is paired.
      const cases = [
        { paired: true, reason: 'unpaired', message: /not paired with it/ },
        { paired: false, reason: 'sign-wrong', message: /sign wrong/ },
      ];
      for (const c of cases) {
        const got = await other.evaluate(([key, paired]) => window.useKey(key, { paired }), [paired.ok, c.paired]);
        assert.equal(got.reason, c.reason, JSON.stringify(got));
        assert.equal(got.refusal, 'sign wrong');
        assert.match(got.message, c.message);
      }
      // Its own site's page goes on using it.
      assert.deepEqual(await session.tab.evaluate((key) => window.useKey(key), paired.ok), { families });
    } finally {
      await session.context.close();
    }
  });

  it('refuses the key from the request after its site is removed on the sites page, as unpaired', async () => {
    const session = await open('/pair.html');
    const { context, tab } = session;
    try {
      const paired = await allow(session);
      assert.deepEqual(await tab.evaluate((key) => window.useKey(key), paired.ok), { families });

      const sites = await context.newPage();
      await sites.goto(`http://127.0.0.1:${service.port}/pair/sites`);
      const item = `li[data-origin="${origins[0]}"]`;
      await sites.waitForSelector(item);
      await sites.click(`${item} button.remove`);
      // The page loads itself again once the site is removed.
      await sites.waitForSelector(item, { state: 'detached' });

      const refused = await tab.evaluate(() => window.families());
      assert.equal(refused.reason, 'unpaired', JSON.stringify(refused));
      assert.equal(refused.refusal, 'sign wrong');
      assert.match(refused.message, /pair it again/);
      assert.deepEqual(await tab.evaluate(() => window.isPaired()), { paired: false });
    } finally {
      await context.close();
    }
  });

  it('rejects with reason opener from a page whose opener policy cuts it off from its popup', async () => {
    const cases = [
      { path: '/coop.html', reason: 'opener', says: /same-origin-allow-popups/ },
      { path: '/allow-popups.html', reason: 'denied', says: /chose not to allow/ },
    ];
    for (const c of cases) {
      const session = await open(c.path);
      try {
        if (c.reason === 'opener') {
          await session.tab.click('#pair');
        } else {
          await (await popupOf(session)).click('#deny');
        }
        const failed = await outcome(session.tab);
        assert.equal(failed.reason, c.reason, `${c.path}: ${JSON.stringify(failed)}`);
        assert.match(failed.message, c.says);
      } finally {
        await session.context.close();
      }
    }
  });

  it('rejects with reason blocked when no click opened the popup, asking the service nothing', async () => {
    const context = await browser.newContext();
    try {
      await Grant[browserName](context, origins[0]);
      const tab = await context.newPage();
      const requests = [];
      context.on('request', (request) => requests.push(request.url()));
      const logged = tab.waitForEvent('console', { predicate: (m) => m.text().startsWith('{') });
      await tab.goto(`${origins[0]}/at-load.html`);
      const failed = JSON.parse((await logged).text());
      assert.equal(failed.reason, 'blocked', JSON.stringify(failed));
      assert.match(failed.message, /allow pop-ups/);
      assert.deepEqual(requests.filter((url) => url.startsWith('http://127.0.0.1:')), []);
    } finally {
      await context.close();
    }
  });

  it('rejects with reason permission when the site may not reach this machine, and closes its popup', async () => {
    const context = await browser.newContext();
    try {
      const tab = await context.newPage();
      await Deny[browserName](context, tab, origins[0]);
      await tab.goto(`${origins[0]}/pair.html`);
      const opened = tab.waitForEvent('popup');
      await tab.click('#pair');
      const popup = await opened;
      const failed = await outcome(tab);
      assert.equal(failed.reason, 'permission', JSON.stringify(failed));
      assert.match(failed.message, /"loopback-network" permission is denied/);
      await until(() => popup.isClosed(), 'the client closes its popup');
    } finally {
      await context.close();
    }
  });

  it('shows nothing of the consent page in a frame of a public site', async () => {
    const session = await open('/framing.html');
    try {
      await session.tab.waitForFunction(() => window.framesLoaded === 1);
      const shown = await Promise.all(session.tab.frames().filter((f) => f !== session.tab.mainFrame())
        .map(async (frame) => ({
          url: frame.url(),
          allow: await frame.evaluate(() => document.getElementById('allow') !== null).catch(() => false),
        })));
      assert.equal(shown.length, 1);
      assert.equal(shown[0].allow, false, JSON.stringify(shown));
      // The same look into a frame of another site that may be framed
      // finds its button, so a frame's content is what was looked at.
      await session.tab.goto(`${origins[0]}/pair.html`);
      await session.tab.evaluate((src) => {
        window.framesLoaded = 0;
        const frame = document.createElement('iframe');
        frame.onload = () => { window.framesLoaded++; };
        frame.src = src;
        document.body.append(frame);
      }, `${origins[1]}/control.html`);
      await session.tab.waitForFunction(() => window.framesLoaded === 1);
      const control = session.tab.frames().find((f) => f !== session.tab.mainFrame());
      assert.equal(await control.evaluate(() => document.getElementById('allow') !== null), true);
    } finally {
      await session.context.close();
    }
  });
  const status = async (tab) => ({
    state: await tab.getAttribute('#status', 'data-state'),
    text: (await tab.textContent('#status')).trim(),
  });
  const settled = (tab) => tab.waitForFunction(() => !['busy', undefined]
    .includes(document.getElementById('status').dataset.state));

  it('the demo pairs from "Pair this page", keeps the key across visits, and says so once the site is removed',
    async (t) => {
      const session = await open('/demo/');
      const { context, tab, errors } = session;
      try {
        const popup = await popupOf(session, '#pair-button');
        await usable(popup);
        await popup.click('#allow');
        await tab.waitForFunction(() => document.getElementById('status').dataset.state === 'connected');
        assert.equal(await tab.textContent('#port'), String(service.port));
        await tab.waitForSelector('#catalogue:not([hidden])');
        const shown = await tab.$$eval('.family', (sections) => sections.map((s) => s.dataset.family).sort());
        assert.deepEqual(shown, families);
        const key = await tab.inputValue('#key');
        assert.match(key, /^[0-9a-f]{32}$/);
        assert.notEqual(key, service.key.toString('hex'));
        const kept = () => tab.evaluate(() => [localStorage.getItem('fontbridge.pairing'),
          sessionStorage.getItem('fontbridge.key')]);
        assert.deepEqual(await kept(), [JSON.stringify({ key, port: service.port }), null]);

        // A later visit connects with the kept key.
        await tab.goto(`${origins[0]}/demo/`);
        await settled(tab);
        assert.deepEqual(await status(tab), { state: 'connected', text: `Connected to fontbridge ${await tab
          .textContent('#version')} on port ${service.port}.` });
        assert.equal(await tab.inputValue('#key'), key);

        const sites = await context.newPage();
        await sites.goto(`http://127.0.0.1:${service.port}/pair/sites`);
        await sites.click(`li[data-origin="${origins[0]}"] button.remove`);
        await sites.waitForSelector(`li[data-origin="${origins[0]}"]`, { state: 'detached' });

        await tab.goto(`${origins[0]}/demo/`);
        await settled(tab);
        const removed = await status(tab);
        assert.equal(removed.state, 'pair-unpaired', removed.text);
        assert.match(removed.text, /removed from its paired sites.*Pair this page/);
        assert.deepEqual(await kept(), [null, null]);
        assert.equal(await tab.inputValue('#key'), '');
        assert.equal(await tab.isVisible('#catalogue'), false);
        assert.deepEqual(errors, []);
        t.diagnostic(`after the removal: ${removed.text}`);
      } finally {
        await context.close();
      }
    });

  for (const c of unanswered) {
    it(`the demo says in words that the page was not paired after ${c.name}`, async () => {
      const session = await open('/demo/');
      const { context, tab } = session;
      try {
        const popup = await popupOf(session, '#pair-button');
        await usable(popup);
        await c.answer(popup);
        await settled(tab);
        const shown = await status(tab);
        assert.equal(shown.state, `pair-${c.reason}`, shown.text);
        assert.match(shown.text, c.demoSays);
        assert.match(shown.text, /press “Pair this page” to be asked again\.$/);
        assert.equal(await tab.evaluate(() => localStorage.getItem('fontbridge.pairing')), null);
        assert.equal(await tab.evaluate(() => document.getElementById('pair-button').disabled), false);
      } finally {
        await context.close();
      }
    });
  }
}));
