// Debian's firefox-esr driven over WebDriver BiDi by puppeteer-core, behind
// the small part of playwright's API that the browser tests use, so that one
// test body runs in either browser. Only what the tests call is here.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

// A locator is a chain of steps, each a selector and, when picked, which of
// its matches: resolved in the page when used, as playwright's are. A step
// after the first matches inside the elements of the one before, all of
// its selector's parts included.
function resolveSteps(steps) {
  let found = [document];
  for (const { selector, pick } of steps) {
    found = found.flatMap((root) => [...root.querySelectorAll(root === document ? selector : `:scope ${selector}`)]);
    if (pick !== undefined) {
      found = found.slice(pick).slice(0, 1);
    }
  }
  return found;
}

class Locator {
  constructor(tab, steps) {
    this.tab = tab;
    this.steps = steps;
  }

  locator(selector) {
    return new Locator(this.tab, [...this.steps, { selector }]);
  }

  nth(n) {
    const steps = this.steps.slice(0, -1);
    return new Locator(this.tab, [...steps, { ...this.steps.at(-1), pick: n }]);
  }

  last() {
    return this.nth(-1);
  }

  count() {
    return this.tab.page.evaluate(`(${resolveSteps})(${JSON.stringify(this.steps)}).length`);
  }

  // The first element matched, once there is one.
  async elementHandle({ timeout = 30000 } = {}) {
    const handle = await this.tab.page.waitForFunction(
      `(${resolveSteps})(${JSON.stringify(this.steps)})[0]`, { timeout, polling: 50 });
    return handle.asElement();
  }

  async evaluate(fn, arg) {
    const el = await this.elementHandle();
    try {
      return await el.evaluate(fn, arg);
    } finally {
      await el.dispose();
    }
  }

  getAttribute(name) {
    return this.evaluate((el, n) => el.getAttribute(n), name);
  }

  textContent() {
    return this.evaluate((el) => el.textContent);
  }

  scrollIntoViewIfNeeded() {
    return this.evaluate((el) => el.scrollIntoView({ block: 'center' }));
  }
}

const visible = (el) => {
  if (!el || el.closest('[hidden]')) {
    return false;
  }
  const box = el.getBoundingClientRect();
  return box.width > 0 && box.height > 0 && getComputedStyle(el).visibility !== 'hidden';
};

const BrowserReports = [/^Cross-Origin Request Blocked: /, /^downloadable font: /];

// A download as the tests see one: its name, once the file is whole in
// the browser's download folder.
async function nextDownload(dir, before, timeout) {
  const end = Date.now() + timeout;
  while (Date.now() < end) {
    const done = fs.readdirSync(dir).filter((name) => !before.has(name) && !name.endsWith('.part'));
    if (done.length > 0 && !fs.readdirSync(dir).some((name) => name.endsWith('.part'))) {
      return { suggestedFilename: () => done[0], path: () => path.join(dir, done[0]) };
    }
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  throw new Error(`no download within ${timeout} ms`);
}

class Tab {
  constructor(page, downloads) {
    this.page = page;
    this.downloads = downloads;
    // Date.now moved by an offset from before the page's first script.
    this.clock = {
      setFixedTime: (when) => page.evaluateOnNewDocument((at) => {
        const offset = at - Date.now();
        const now = Date.now.bind(Date);
        Date.now = () => now() + offset;
      }, typeof when === 'number' ? when : when.getTime()),
    };
  }

  // Firefox reports a request that CORS stops, and a font that its
  // sanitizer refuses (chromium refuses the same ones, in its console), as
  // errors of the page's script; playwright's "pageerror" is only what the
  // page's script throws and nobody catches, which is what the tests mean.
  on(event, listener) {
    if (event === 'pageerror') {
      this.page.on(event, (err) => {
        if (!BrowserReports.some((report) => report.test(err.message))) {
          listener(err);
        }
      });
      return;
    }
    this.page.on(event, listener);
  }

  async goto(url) {
    return this.page.goto(url);
  }

  evaluate(fn, arg) {
    return this.page.evaluate(fn, arg);
  }

  waitForFunction(fn, arg, { timeout = 30000 } = {}) {
    return this.page.waitForFunction(fn, { timeout, polling: 50 }, arg);
  }

  // The first of the events named that passes predicate. A popup is
  // handed over as a tab, as playwright's are.
  waitForEvent(event, { predicate = () => true, timeout = 30000 } = {}) {
    if (event === 'download') {
      return nextDownload(this.downloads, new Set(fs.readdirSync(this.downloads)), timeout);
    }
    if (event === 'popup') {
      return this.#waitForPage(event, predicate, timeout).then((page) => new Tab(page, this.downloads));
    }
    return this.#waitForPage(event, predicate, timeout);
  }

  #waitForPage(event, predicate, timeout) {
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        this.page.off(event, listener);
        reject(new Error(`no ${event} event within ${timeout} ms`));
      }, timeout);
      const listener = (value) => {
        if (predicate(value)) {
          clearTimeout(timer);
          this.page.off(event, listener);
          resolve(value);
        }
      };
      this.page.on(event, listener);
    });
  }

  locator(selector) {
    return new Locator(this, [{ selector }]);
  }

  url() {
    return this.page.url();
  }

  isClosed() {
    return this.page.isClosed();
  }

  // The tab's browsing context made the active one of its window, which
  // gives its document the focus (WebDriver BiDi's browsingContext.activate).
  bringToFront() {
    return this.page.bringToFront();
  }

  // Its frames, each with url() and evaluate() as playwright's have them.
  frames() {
    return this.page.frames();
  }

  mainFrame() {
    return this.page.mainFrame();
  }

  getAttribute(selector, name) {
    return this.locator(selector).getAttribute(name);
  }

  textContent(selector) {
    return this.locator(selector).textContent();
  }

  inputValue(selector) {
    return this.locator(selector).evaluate((el) => el.value);
  }

  isVisible(selector) {
    return this.page.evaluate(`(${visible})(document.querySelector(${JSON.stringify(selector)}))`);
  }

  $$eval(selector, fn) {
    return this.page.$$eval(selector, fn);
  }

  async waitForSelector(selector, { state = 'visible', timeout = 30000 } = {}) {
    const test = {
      visible: `(${visible})(document.querySelector(${JSON.stringify(selector)}))`,
      attached: `document.querySelector(${JSON.stringify(selector)}) !== null`,
      detached: `document.querySelector(${JSON.stringify(selector)}) === null`,
    }[state];
    await this.page.waitForFunction(test, { timeout, polling: 50 });
  }

  // A real click, with the user activation that comes with one.
  async click(selector) {
    await this.locator(selector).elementHandle();
    await this.page.click(selector);
  }

  // A checkbox or radio button set by a click, when it is not set already.
  async check(selector) {
    if (!(await this.locator(selector).evaluate((el) => el.checked))) {
      await this.click(selector);
    }
  }

  async uncheck(selector) {
    if (await this.locator(selector).evaluate((el) => el.checked)) {
      await this.click(selector);
    }
  }

  isChecked(selector) {
    return this.locator(selector).evaluate((el) => el.checked);
  }

  // As playwright's fill: the value set at once, with one input event.
  fill(selector, value) {
    return this.locator(selector).evaluate((el, v) => {
      el.focus();
      el.value = v;
      el.dispatchEvent(new Event('input', { bubbles: true }));
      el.dispatchEvent(new Event('change', { bubbles: true }));
    }, value);
  }

  // Key by key, as a person types.
  async type(selector, text) {
    await this.locator(selector).elementHandle();
    await this.page.type(selector, text);
  }

  async screenshot({ path: file }) {
    fs.mkdirSync(path.dirname(file), { recursive: true });
    await this.page.screenshot({ path: file });
  }

  close() {
    return this.page.close();
  }
}

class Context {
  constructor(context, { viewport, downloads }) {
    this.context = context;
    this.downloads = downloads;
    this.viewport = viewport;
    this.initScripts = [];
    this.requestListeners = [];
    this.tabs = [];
  }

  async newPage() {
    const page = await this.context.newPage();
    if (this.viewport) {
      await page.setViewport(this.viewport);
    }
    for (const [fn, arg] of this.initScripts) {
      await page.evaluateOnNewDocument(fn, arg);
    }
    for (const listener of this.requestListeners) {
      page.on('request', listener);
    }
    const tab = new Tab(page, this.downloads);
    this.tabs.push(tab);
    return tab;
  }

  // For the tabs opened after it, as the tests use it.
  addInitScript(fn, arg) {
    this.initScripts.push([fn, arg]);
  }

  on(event, listener) {
    if (event !== 'request') {
      throw new Error(`a Firefox context here reports only requests, not ${event}`);
    }
    this.requestListeners.push(listener);
    for (const tab of this.tabs) {
      tab.page.on('request', listener);
    }
  }

  // The state of the "loopback-network" permission of origin: 'granted',
  // 'denied' or 'prompt'.
  setLoopbackPermission(origin, state) {
    return this.context.setPermission(origin, { permission: { name: 'loopback-network' }, state });
  }

  close() {
    return this.context.close();
  }
}

class Browser {
  constructor(browser, downloads) {
    this.browser = browser;
    this.downloads = downloads;
  }

  async newContext({ viewport = { width: 1280, height: 720 } } = {}) {
    return new Context(await this.browser.createBrowserContext(), { viewport, downloads: this.downloads });
  }

  async close() {
    await this.browser.close();
    fs.rmSync(this.downloads, { recursive: true, force: true });
  }
}

// Prefs that keep a fresh profile from reaching for the network at start,
// beside those puppeteer writes into every profile it makes.
const QuietPrefs = {
  'app.update.auto': false,
  'app.update.enabled': false,
  'app.shield.optoutstudies.enabled': false,
  'browser.discovery.enabled': false,
  'browser.ping-centre.telemetry': false,
  'browser.safebrowsing.provider.mozilla.updateURL': '',
  'browser.shell.checkDefaultBrowser': false,
  'captivedetect.canonicalURL': '',
  'datareporting.healthreport.uploadEnabled': false,
  'datareporting.policy.dataSubmissionEnabled': false,
  'extensions.getAddons.cache.enabled': false,
  'network.captive-portal-service.enabled': false,
  'network.connectivity-service.enabled': false,
  'network.dns.disablePrefetch': true,
  'network.prefetch-next': false,
  'nimbus.rollouts.enabled': false,
  // Remote settings (experiments among them) still sync once at start:
  // from a closed port here, so that not even a name is looked up. A
  // release build reads this only beside MOZ_REMOTE_SETTINGS_DEVTOOLS=1.
  'services.settings.server': 'http://127.0.0.1:1/v1',
  'toolkit.telemetry.enabled': false,
  'toolkit.telemetry.server': '',
};

export async function launch(executablePath, { prefs = {}, acceptInsecureCerts = false } = {}) {
  let puppeteer;
  try {
    puppeteer = (await import('puppeteer-core')).default;
  } catch {
    throw new Error('puppeteer-core is missing from tests/browser/node_modules ' +
      '(scripts/install-browser-deps installs it)');
  }
  // Downloads go, unasked, to a folder of this browser's own.
  const downloads = fs.mkdtempSync(path.join(os.tmpdir(), 'fontbridge-downloads-'));
  const saving = {
    'browser.download.dir': downloads,
    'browser.download.folderList': 2,
    'browser.download.useDownloadDir': true,
    'browser.download.always_ask_before_handling_new_types': false,
    'browser.download.start_downloads_in_tmp_dir': false,
  };
  return new Browser(await puppeteer.launch({
    browser: 'firefox', executablePath, headless: true, acceptInsecureCerts,
    env: { ...process.env, MOZ_REMOTE_SETTINGS_DEVTOOLS: '1' },
    extraPrefsFirefox: { ...QuietPrefs, ...saving, ...prefs },
  }), downloads);
}
