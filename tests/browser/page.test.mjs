// The demo page in each browser, served from another origin than the
// fixture build of the service, as a person would use it.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';

import {
  Browsers, Build, closeAll, emsOf, emsPerCharacter, launchBrowser, layFonts, listedFaces, makeFixtures, servePage,
  ServicePorts, Source, startService, Version,
} from './harness.mjs';

// Spread over the three directories; Widths.ttc alone gives eleven families,
// enough rows that the last ones start well below the screen. VarStems.ttf
// is a variable face of two named instances whose a and b widen with wght.
const Layout = {
  user: ['FixtureSans-Regular.ttf', 'FixtureSans-Bold.ttf', 'FixtureSans-Italic.ttf'],
  library: ['Trio.ttc', 'CffSans-Regular.otf', 'Widths.ttc'],
  system: ['FixtureBlocks-Regular.ttf', 'BlockTwins.ttc', 'preview/VarStems.ttf'],
};
const VariableFamily = 'Var Stems';
const ClientPackage = JSON.parse(fs.readFileSync(path.join(Source, 'client', 'package.json'), 'utf8'));
const Viewport = { width: 1280, height: 720 };
// One screenshot of the demo for each browser.
const screenshot = (browserName) => path.join(Build, 'browser', `demo-${browserName}.png`);

Browsers.forEach((browserName) => describe(`the demo page in ${browserName}`, () => {
  let fixtures;
  let service;
  let page;
  let browser;
  let expected;

  before(async () => {
    fixtures = makeFixtures();
    layFonts(fixtures.dir, Layout);
    // The page shows every record of "/font/faces": every face of every
    // file, and the variable face's named instances.
    const listed = listedFaces(fixtures.manifest, Object.values(Layout).flat());
    const files = Object.values(Layout).flat();
    const madeFaces = fixtures.manifest.filter((e) => files.includes(e.file)).flatMap((e) => e.faces);
    expected = {
      families: [...new Set([...listed.map((f) => f.FamilyName), VariableFamily])].sort(),
      faces: madeFaces.length + 3,
    };
    service = await startService();
    page = await servePage();
    browser = await launchBrowser(browserName);
  });

  after(() => closeAll({ browser, page, service, fixtures }));

  // A new tab with its own session storage, its address and its key field filled in.
  async function openDemo(key, { clockOffsetMs = 0 } = {}) {
    const context = await browser.newContext({ viewport: Viewport });
    const tab = await context.newPage();
    const errors = [];
    tab.on('pageerror', (err) => errors.push(err));
    if (clockOffsetMs) {
      await tab.clock.setFixedTime(Date.now() + clockOffsetMs);
    }
    const fileRequests = [];
    const previewRequests = [];
    tab.on('request', (request) => {
      const url = new URL(request.url());
      if (url.pathname === '/font/file') {
        fileRequests.push(url.searchParams.get('fn'));
      } else if (url.pathname === '/font/preview') {
        previewRequests.push(Object.fromEntries(['fn', 'index', 'instance', 'text']
          .map((name) => [name, url.searchParams.get(name)])));
      }
    });
    await tab.goto(`${page.url}/demo/`);
    await tab.fill('#key', key);
    await tab.click('#connect-button');
    await tab.waitForFunction(() => !['busy', undefined].includes(document.getElementById('status').dataset.state));
    return { tab, context, errors, fileRequests, previewRequests };
  }

  const settled = (tab, locator) => locator.elementHandle()
    .then((el) => tab.waitForFunction((e) => ['loaded', 'failed'].includes(e.dataset.state), el));

  it('has the version of the service in the client package', async () => {
    const version = await (await service.get('/font/version')).json();
    assert.equal(version, process.env.FONTBRIDGE_VERSION ?? version);
    assert.equal(`v${ClientPackage.version}`, version);
  });

  it('connects from another origin, lists exactly the fixture families, and draws previews in a fixture font',
    async () => {
    const { tab, context, errors, fileRequests, previewRequests } = await openDemo(service.key.toString('hex'));
    try {
      assert.equal(await tab.getAttribute('#status', 'data-state'), 'connected', await tab.textContent('#status'));
      assert.notEqual(new URL(page.url).port, String(service.port), 'the page and the service differ in origin');
      assert.equal(await tab.textContent('#version'), Version);
      assert.equal(await tab.textContent('#port'), String(service.port));
      await tab.waitForSelector('#catalogue:not([hidden])');

      const families = await tab.$$eval('.family', (sections) => sections.map((s) => s.dataset.family));
      assert.deepEqual([...families].sort(), expected.families);
      assert.equal(await tab.locator('.face').count(), expected.faces);
      assert.equal(await tab.textContent('#counts'), `${expected.families.length} families, ${expected.faces} faces`);

      // Only the rows near the screen have asked for their preview so far;
      // the last one asks for its own when it is scrolled to.
      const last = tab.locator('.preview').last();
      await tab.waitForFunction(() => document.querySelector('.preview[data-state="loaded"]'));
      assert.equal(await last.getAttribute('data-state'), 'waiting');
      const askedBefore = previewRequests.length;
      assert.ok(askedBefore < expected.faces, `${askedBefore} of ${expected.faces} previews asked for before scrolling`);
      await last.scrollIntoViewIfNeeded();
      await tab.waitForFunction((el) => el.dataset.state === 'loaded', await last.elementHandle());
      const sampleText = await tab.inputValue('#sample');
      assert.ok(previewRequests.slice(askedBefore).some((r) => r.fn.endsWith('/Widths.ttc') && r.text === sampleText),
        JSON.stringify(previewRequests));
      // Whole files only when the person asks for one.
      assert.deepEqual(fileRequests, []);

      const blocks = tab.locator('.family[data-family="Fixture Blocks"] .preview');
      await blocks.scrollIntoViewIfNeeded();
      await tab.waitForFunction((el) => el.dataset.state === 'loaded', await blocks.elementHandle());
      const drawn = await blocks.evaluate((preview) => {
        const family = preview.dataset.family;
        // The same line in the font the page falls back to.
        const fallback = document.createElement('span');
        fallback.style.font = getComputedStyle(preview).font;
        fallback.style.fontFamily = 'initial';
        fallback.style.whiteSpace = 'pre';
        fallback.textContent = preview.textContent;
        const inFace = fallback.cloneNode(true);
        inFace.style.fontFamily = `"${family}"`;
        document.body.append(fallback, inFace);
        const widths = [inFace.getBoundingClientRect().width, fallback.getBoundingClientRect().width];
        fallback.remove();
        inFace.remove();
        return { family, checked: document.fonts.check(`16px "${family}"`), widths,
          fontSize: parseFloat(getComputedStyle(preview).fontSize), length: preview.textContent.length };
      });
      assert.ok(drawn.checked, `document.fonts.check is false for ${drawn.family}`);
      const [inFace, fallback] = drawn.widths;
      assert.notEqual(inFace, fallback);
      // Every character of the block font is one em wide.
      assert.ok(Math.abs(inFace - drawn.length * drawn.fontSize) < 1, `${inFace} for ${drawn.length} ems`);

      const downloading = tab.waitForEvent('download');
      await tab.click('.family[data-family="Fixture Blocks"] .download');
      assert.equal((await downloading).suggestedFilename(), 'FixtureBlocks-Regular.ttf');
      assert.equal(fileRequests.length, 1);
      assert.ok(fileRequests[0].endsWith('/FixtureBlocks-Regular.ttf'), fileRequests[0]);

      await tab.evaluate(() => window.scrollTo(0, 0));
      await tab.waitForFunction(() => document.fonts.status === 'loaded');
      fs.mkdirSync(path.dirname(screenshot(browserName)), { recursive: true });
      await tab.screenshot({ path: screenshot(browserName) });
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });

  it('filters by family or PostScript name', async () => {
    const { tab, context } = await openDemo(service.key.toString('hex'));
    try {
      await tab.waitForSelector('#catalogue:not([hidden])');
      const cases = [
        { search: 'trio', families: ['Trio'], faces: 3 },
        { search: 'FixtureSans-Bold', families: ['Fixture Sans'], faces: 1 },
        { search: 'WIDTH 1', families: ['Width 1', 'Width 12'], faces: 2 },
        { search: 'no such font', families: [], faces: 0 },
        { search: '', families: expected.families, faces: expected.faces },
      ];
      for (const c of cases) {
        await tab.fill('#search', c.search);
        const shown = await tab.$$eval('.family:not([hidden])', (s) => s.map((e) => e.dataset.family).sort());
        assert.deepEqual(shown, c.families, c.search);
        assert.equal(await tab.locator('.face:not([hidden])').count(), c.faces, c.search);
        assert.match(await tab.textContent('#counts'), new RegExp(`^${c.families.length} famil`), c.search);
      }
      assert.equal(await tab.isVisible('#nothing'), false);
    } finally {
      await context.close();
    }
  });

  it('draws each face of a collection, also those that share one PostScript name', async () => {
    const made = fixtures.manifest.find((entry) => entry.file === 'BlockTwins.ttc').faces;
    const { tab, context, errors, previewRequests } = await openDemo(service.key.toString('hex'));
    try {
      await tab.waitForSelector('#catalogue:not([hidden])');
      for (const family of ['Block Twin', 'Block Twin Alt']) {
        // A family's rows go by weight.
        const faces = made.filter((f) => f.FamilyName === family).sort((a, b) => a.Weight - b.Weight);
        const previews = tab.locator(`.family[data-family="${family}"] .preview`);
        assert.equal(await previews.count(), faces.length, family);
        for (const [n, face] of faces.entries()) {
          const preview = previews.nth(n);
          await preview.scrollIntoViewIfNeeded();
          await settled(tab, preview);
          assert.equal(await preview.getAttribute('data-state'), 'loaded', await preview.textContent());
          const ems = await emsPerCharacter(preview);
          assert.ok(Math.abs(ems - face.Advance) < 0.01, `${family} ${face.Weight}: ${ems} em per character`);
        }
      }
      const indexes = previewRequests.filter((r) => r.fn.endsWith('/BlockTwins.ttc')).map((r) => r.index);
      assert.deepEqual([...new Set(indexes)].sort(), ['0', '1', '2']);
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });

  it("shows a variable family's named instances as its styles, each drawn pinned at its coordinates", async () => {
    const { tab, context, errors, previewRequests } = await openDemo(service.key.toString('hex'));
    try {
      await tab.waitForSelector('#catalogue:not([hidden])');
      const section = tab.locator(`.family[data-family="${VariableFamily}"]`);
      await section.scrollIntoViewIfNeeded();
      assert.equal(await section.locator('h2 .variable-mark').textContent(), 'variable');
      assert.equal(await section.locator('h2 .axes').textContent(), 'wght 100–900');
      assert.equal(await section.locator('h2 .styles').textContent(), '3 styles');
      const rows = section.locator('.face.variable');
      assert.equal(await rows.count(), 3);
      const shown = [];
      for (let n = 0; n < 3; n++) {
        const row = rows.nth(n);
        await settled(tab, row.locator('.preview'));
        assert.equal(await row.locator('.preview').getAttribute('data-state'), 'loaded');
        shown.push({
          style: await row.locator('.style').textContent(),
          coordinates: await row.locator('.coordinates').textContent(),
          instance: await row.getAttribute('data-instance'),
          ems: await emsOf(row.locator('.preview'), 'ab'),
        });
      }
      // By weight: the instance of 300, the face's own record at 400, then 625.
      assert.deepEqual(shown.map((r) => [r.style, r.coordinates, r.instance]),
        [['Light', 'wght 300', '0'], ['Regular', 'wght 400', ''], ['Bold', 'wght 625', '1']]);
      assert.ok(shown[0].ems < shown[1].ems && shown[1].ems < shown[2].ems, JSON.stringify(shown));
      const asked = previewRequests.filter((r) => r.fn.endsWith('/VarStems.ttf')).map((r) => r.instance);
      assert.deepEqual([...new Set(asked)].sort(), ['0', '1', null]);
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });

  it('has a compact view of one line per family that opens to its styles, look-alike ones told by their file',
    async () => {
    const { tab, context, errors } = await openDemo(service.key.toString('hex'));
    // The shown rows' texts of each selector.
    const shownRows = (selectors) => tab.evaluate((names) => [...document.querySelectorAll('.face')]
      .filter((row) => row.checkVisibility())
      .map((row) => names.map((name) => row.querySelector(name)?.textContent)), selectors);
    try {
      await tab.waitForSelector('#catalogue:not([hidden])');
      await tab.click('#compact');
      assert.equal(await tab.locator('.family[open]').count(), 0);
      assert.deepEqual(await shownRows([]), []);
      const line = tab.locator('.family-preview').nth(0);
      await settled(tab, line);
      assert.equal(await line.getAttribute('data-state'), 'loaded');
      await tab.click('.family[data-family="Block Twin"] summary');
      // Both faces of the family are "Regular", in one file.
      assert.deepEqual(await shownRows(['.style', '.full-name', '.file-name']), [
        ['Regular', 'Block Twin Regular', 'BlockTwins.ttc #0'], ['Regular', 'Block Twin Regular', 'BlockTwins.ttc #2']]);
      await tab.click('#compact');
      assert.equal((await shownRows([])).length, expected.faces);
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });

  it('asks for the previews of a typed text once it rests, and draws them', async () => {
    const { tab, context, errors, previewRequests } = await openDemo(service.key.toString('hex'));
    try {
      await tab.waitForSelector('#catalogue:not([hidden])');
      const blocks = tab.locator('.family[data-family="Fixture Blocks"] .preview');
      await blocks.scrollIntoViewIfNeeded();
      await settled(tab, blocks);
      await tab.fill('#sample', '');
      await tab.type('#sample', 'x1x2x3');
      assert.equal(await blocks.textContent(), 'x1x2x3');
      // Drawn for the text typed, not for the one before it.
      await tab.waitForFunction((el) => el.dataset.state === 'loaded' && el.dataset.text === 'x1x2x3',
        await blocks.elementHandle());
      const texts = new Set(previewRequests.map((r) => r.text));
      assert.ok(texts.has('x1x2x3'));
      // Typed in one go: none of the texts on the way there was asked for.
      for (const partial of ['x', 'x1', 'x1x', 'x1x2', 'x1x2x']) {
        assert.ok(!texts.has(partial), partial);
      }
      assert.ok(Math.abs((await emsOf(blocks, 'x1x2x3')) - 6) < 0.01);
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });

  it('shows a font installed while it is open, and hides it once removed, without a reload', async () => {
    const { tab, context, errors } = await openDemo(service.key.toString('hex'));
    const installed = path.join(Build, 'fixture-fonts', 'user', 'Weight350.ttf');
    const family = '.family[data-family="Weight 350"]';
    const counts = (families, faces) => `${families} families, ${faces} faces`;
    try {
      await tab.waitForSelector('#catalogue:not([hidden])');
      // A reload would lose this.
      await tab.evaluate(() => { window.sameDocument = true; });
      assert.equal(await tab.locator(family).count(), 0);
      fs.copyFileSync(path.join(fixtures.dir, 'Weight350.ttf'), installed);
      await tab.waitForSelector(family, { timeout: 3000 });
      assert.equal(await tab.textContent('#counts'), counts(expected.families.length + 1, expected.faces + 1));

      fs.rmSync(installed);
      await tab.waitForSelector(family, { state: 'detached', timeout: 3000 });
      assert.equal(await tab.textContent('#counts'), counts(expected.families.length, expected.faces));
      assert.equal(await tab.evaluate(() => window.sameDocument), true);
      assert.equal(await tab.getAttribute('#status', 'data-state'), 'connected');
      assert.deepEqual(errors, []);
    } finally {
      fs.rmSync(installed, { force: true });
      await context.close();
    }
  });

  it('tells a wrong key from a stale clock', async () => {
    const wrongKey = Buffer.from(service.key.map((b) => b ^ 0xff)).toString('hex');
    const cases = [
      { name: 'wrong key', key: wrongKey, state: 'sign-wrong', says: 'sign wrong' },
      { name: 'clock an hour behind', key: service.key.toString('hex'), clockOffsetMs: -3600e3,
        state: 'time-wrong', says: 'time wrong' },
    ];
    for (const c of cases) {
      const { tab, context } = await openDemo(c.key, c);
      try {
        assert.equal(await tab.getAttribute('#status', 'data-state'), c.state, c.name);
        assert.ok((await tab.textContent('#status')).includes(c.says), c.name);
        assert.equal(await tab.isVisible('#catalogue'), false, c.name);
      } finally {
        await context.close();
      }
    }
  });

  it('says the service is not running once it is stopped', async (t) => {
    await service.stop();
    const held = await portsInUse();
    if (held.length > 0) {
      t.skip(`another process holds ${held.join(', ')}`);
      return;
    }
    const { tab, context } = await openDemo(service.key.toString('hex'));
    try {
      assert.equal(await tab.getAttribute('#status', 'data-state'), 'not-running');
      const text = await tab.textContent('#status');
      assert.ok(ServicePorts.every((port) => text.includes(String(port))), text);
    } finally {
      await context.close();
    }
  });
}));

async function portsInUse() {
  const listening = (port) => new Promise((resolve) => {
    const socket = net.connect(port, '127.0.0.1');
    socket.once('connect', () => { socket.destroy(); resolve(true); });
    socket.once('error', () => resolve(false));
  });
  const held = [];
  for (const port of ServicePorts) {
    if (await listening(port)) {
      held.push(port);
    }
  }
  return held;
}
