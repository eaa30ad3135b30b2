// A watch that learns of changes from "/font/events": the client's reading
// of an event stream, and its stream against stand-ins under node; then in
// Debian's chromium and firefox against the fixture service, where the tabs
// of one origin share one stream, and against a stand-in without the route,
// which is polled.
import assert from 'node:assert/strict';
import { createHmac, randomBytes, timingSafeEqual } from 'node:crypto';
import { once } from 'node:events';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';

import { FontBridge, FontBridgeError } from '../../client/fontbridge.js';
import {
  Browsers, Build, closeAll, launchBrowser, layFonts, makeFixtures, servePage, signedQuery, Source, startService,
  Version,
} from './harness.mjs';

const Faces = [{ PostScript: 'Stand-In', FileName: 'StandIn.ttf', FamilyName: 'Stand In', Path: '/fonts/StandIn.ttf' }];
const TooManyStreams = 'too many event streams are open: at most 64';

// Waits for a condition of the test's own making, with a deadline as the
// only clock.
async function until(condition, what, deadlineMs = 15000) {
  const end = Date.now() + deadlineMs;
  while (!(await condition())) {
    if (Date.now() > end) {
      throw new Error(`timed out waiting for ${what}`);
    }
    await new Promise((resolve) => setTimeout(resolve, 5));
  }
}

const eventText = (stamp) => `event: stamp\ndata: ${JSON.stringify(stamp)}\n\n`;

// A stand-in for the service that checks signatures as it does and answers
// "/font/version", "/font/stamp", "/font/list" (tagged with the stamp) and,
// unless route is false, "/font/events": the stamp at once, then each
// stamp that change() sets; refusing with the service's text while full is
// set. Without the route it answers 404 as the service's HTTP layer does.
// Every reply is readable cross-origin, as the service's are.
async function eventService(key, { route = true, port = 0, stamp = 'a'.repeat(32) } = {}) {
  const state = { stamp, faces: Faces, full: false, failListings: 0, opened: 0, requests: [] };
  const streams = new Set();
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://stand-in');
    state.requests.push(url.pathname);
    const cors = { 'Access-Control-Allow-Origin': '*' };
    const text = (code, body) => res.writeHead(code, { ...cors, 'Content-Type': 'text/plain; charset=utf-8' })
      .end(body + '\n');
    const json = (value, headers = {}) => res.writeHead(200, { ...cors, ...headers,
      'Content-Type': 'application/json;charset=UTF-8' }).end(JSON.stringify(value));
    const known = ['/font/version', '/font/stamp', '/font/list', ...(route ? ['/font/events'] : [])];
    if (!known.includes(url.pathname)) {
      return text(404, '404 page not found');
    }
    const q = url.searchParams;
    const want = createHmac('sha256', key).update(url.pathname + q.get('t') + q.get('r')).digest('hex');
    const got = Buffer.from(q.get('s') ?? '');
    if (got.length !== want.length || !timingSafeEqual(got, Buffer.from(want))) {
      return text(500, 'sign wrong');
    }
    if (url.pathname === '/font/version') {
      return json(Version);
    }
    if (url.pathname === '/font/stamp') {
      return json(state.stamp);
    }
    if (url.pathname === '/font/list' && state.failListings > 0) {
      state.failListings--;
      return text(500, 'cannot list the fonts: too many open files');
    }
    if (url.pathname === '/font/list') {
      return json(state.faces, { ETag: `"${state.stamp}"`, 'Access-Control-Expose-Headers': 'ETag' });
    }
    if (state.full) {
      return text(500, TooManyStreams);
    }
    res.writeHead(200, { ...cors, 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-store' });
    res.write(eventText(state.stamp));
    state.opened++;
    streams.add(res);
    res.on('close', () => streams.delete(res));
    return undefined;
  });
  server.listen(port, '127.0.0.1');
  await once(server, 'listening');
  return {
    port: server.address().port,
    state,
    open: () => streams.size,
    requested: (route) => state.requests.filter((p) => p === route).length,
    change(next, faces = state.faces) {
      Object.assign(state, { stamp: next, faces });
      streams.forEach((res) => res.write(eventText(next)));
    },
    endStreams: () => streams.forEach((res) => res.end()),
    close() {
      server.closeAllConnections();
      return new Promise((resolve) => server.close(resolve));
    },
  };
}

// The client module's own text with its event-stream reading exported, for
// this test alone: the module exports only what its types declare.
async function clientInternals() {
  const source = fs.readFileSync(path.join(Source, 'client', 'fontbridge.js'), 'utf8');
  return import('data:text/javascript,' + encodeURIComponent(`${source}
export { EventStreamParser, stampOfEvent };`));
}

describe('reading an event stream', () => {
  let internals;
  before(async () => {
    internals = await clientInternals();
  });

  it('gives each event once its blank line came, however the text is cut', () => {
    const stamp = { type: 'stamp', data: '"ab"' };
    const whole = 'event: stamp\ndata: "ab"\n\n';
    const cases = [
      { name: 'whole', pieces: [whole], events: [stamp] },
      { name: 'a character a piece', pieces: [...whole], events: [stamp] },
      { name: 'CR LF, cut between CR and LF', pieces: ['event: stamp\r', '\ndata: "ab"\r\n\r', '\n'], events: [stamp] },
      { name: 'CR alone, known once the next character came', pieces: ['event: stamp\rdata: "ab"\r\r', ':\r'],
        events: [stamp] },
      { name: 'no blank line yet', pieces: ['event: stamp\ndata: "ab"\n'], events: [] },
      { name: 'comments, other fields and a keep-alive', pieces: [': hello\n', 'id: 7\nretry: 10\n', whole, ': \n\n'],
        events: [stamp] },
      { name: 'no blank after the colon, and a data field without one', pieces: ['event:stamp\ndata:"ab"\ndata\n\n'],
        events: [{ type: 'stamp', data: '"ab"\n' }] },
      { name: 'the name lasts one event', pieces: ['event: other\ndata: "x"\n\ndata: "y"\n\n'],
        events: [{ type: 'other', data: '"x"' }, { type: 'message', data: '"y"' }] },
      { name: 'an event without data', pieces: ['event: stamp\n\n', whole], events: [stamp] },
      { name: 'two events in one piece', pieces: [whole + whole.replace('ab', 'cd')],
        events: [stamp, { type: 'stamp', data: '"cd"' }] },
    ];
    for (const c of cases) {
      const parser = new internals.EventStreamParser();
      assert.deepEqual(c.pieces.flatMap((piece) => parser.push(piece)), c.events, c.name);
    }
  });

  it('refuses a line or an event longer than any stamp event could be', () => {
    const cases = {
      'one long line': ['x'.repeat(70000)],
      'a long line in pieces': Array(70).fill('x'.repeat(1000)),
      'an event of many data lines': Array(20000).fill('data: "0123"\n'),
    };
    for (const [name, pieces] of Object.entries(cases)) {
      const parser = new internals.EventStreamParser();
      assert.throws(() => pieces.forEach((piece) => parser.push(piece)), /longer than|more than/, name);
    }
  });

  it('takes a stamp from data that is a JSON string of lower-case hexadecimal digits only', () => {
    const cases = [['"0a1b"', '0a1b'], ['0a1b', null], ['"0A1B"', null], ['""', null], ['123', null], ['null', null],
      ['"0a 1b"', null], [' "0a1b" ', '0a1b']];
    for (const [data, stamp] of cases) {
      assert.equal(internals.stampOfEvent(data), stamp, data);
    }
  });
});

describe('FontBridge.watch over /font/events', () => {
  const key = randomBytes(16);

  it('hands over the listing at once and once for each new stamp, from one stream and no polls', async () => {
    const service = await eventService(key);
    const bridge = new FontBridge({ key, ports: [service.port] });
    const seen = [];
    const stop = new AbortController();
    try {
      const watching = bridge.watch((faces) => seen.push(faces), { signal: stop.signal, interval: 20 });
      await until(() => seen.length === 1, 'the listing at once');
      assert.equal(seen[0].stamp, 'a'.repeat(32));
      const more = [...Faces, { ...Faces[0], PostScript: 'Stand-In-Bold' }];
      service.change('b'.repeat(32), more);
      await until(() => seen.length === 2, 'the changed listing');
      assert.deepEqual(seen[1], more);
      assert.equal(seen[1].stamp, 'b'.repeat(32));
      service.change('c'.repeat(32));
      await until(() => seen.length === 3, 'the listing of a third stamp');

      stop.abort();
      assert.equal(await watching, undefined);
      await until(() => service.open() === 0, 'the stream closed');
      assert.equal(service.requested('/font/events'), 1);
      assert.equal(service.requested('/font/list'), 3);
      assert.equal(service.requested('/font/stamp'), 0, 'no polls beside a stream');
      assert.equal(seen.length, 3);
    } finally {
      stop.abort();
      await service.close();
    }
  });

  it('opens the stream again when it ends, and after the service went, with the listing once it is back', async () => {
    const first = await eventService(key);
    const port = first.port;
    const bridge = new FontBridge({ key, ports: [port] });
    const seen = [];
    const failures = [];
    const stop = new AbortController();
    let back = null;
    try {
      const watching = bridge.watch((faces) => seen.push(faces),
        { signal: stop.signal, onError: (err) => failures.push(err) });
      await until(() => seen.length === 1, 'the listing at once');
      // A stream that ends is no failure: the next tells the same stamp,
      // and nothing is handed over.
      first.endStreams();
      await until(() => first.state.opened === 2, 'the stream opened again');
      first.change('b'.repeat(32));
      await until(() => seen.length === 2, 'the change told by the second stream');
      assert.deepEqual(failures, []);
      assert.equal(first.requested('/font/list'), 2);

      await first.close();
      await until(() => failures.length >= 1, 'a failed reconnection');
      assert.ok(failures.every((err) => err instanceof FontBridgeError && err.reason === 'not-running'),
        failures.map((err) => err.message).join('; '));
      back = await eventService(key, { port, stamp: 'b'.repeat(32) });
      // The stamp is the one the page has, but the service failed meanwhile.
      await until(() => seen.length === 3, 'the listing once the service is back');
      assert.equal(seen[2].stamp, 'b'.repeat(32));
      assert.equal(back.requested('/font/stamp'), 0);
      stop.abort();
      await watching;
    } finally {
      stop.abort();
      await first.close();
      await back?.close();
    }
  });

  it('asks for a listing that failed again, though the stream tells no other stamp', async () => {
    const service = await eventService(key);
    service.state.failListings = 2;
    const bridge = new FontBridge({ key, ports: [service.port] });
    const seen = [];
    const failures = [];
    const stop = new AbortController();
    try {
      const watching = bridge.watch((faces) => seen.push(faces),
        { signal: stop.signal, onError: (err) => failures.push(err) });
      await until(() => seen.length === 1, 'the listing once it is answered');
      assert.deepEqual(failures.map((err) => [err.reason, err.refusal]),
        Array(2).fill(['refused', 'cannot list the fonts: too many open files']));
      assert.equal(service.requested('/font/list'), 3);
      assert.equal(service.state.opened, 1, 'the stream was kept');
      stop.abort();
      await watching;
    } finally {
      stop.abort();
      await service.close();
    }
  });

  it('polls while the service has no stream to spare, and takes one once it has', async () => {
    const service = await eventService(key);
    service.state.full = true;
    const bridge = new FontBridge({ key, ports: [service.port] });
    const seen = [];
    const failures = [];
    const stop = new AbortController();
    try {
      const watching = bridge.watch((faces) => seen.push(faces),
        { signal: stop.signal, interval: 20, onError: (err) => failures.push(err) });
      await until(() => seen.length === 1, 'the listing at once, from a poll');
      await until(() => service.requested('/font/stamp') >= 3, 'polls');
      service.change('b'.repeat(32));
      await until(() => seen.length === 2, 'the change seen by a poll');
      service.state.full = false;
      await until(() => service.open() === 1, 'a stream, on the next try');
      const polls = service.requested('/font/stamp');
      service.change('c'.repeat(32));
      await until(() => seen.length === 3, 'the change told by the stream');
      assert.equal(service.requested('/font/stamp'), polls, 'no polls beside the stream');
      // A refused stream is no failure of the service: nothing to say, and
      // no listing handed over again.
      assert.deepEqual(failures, []);
      assert.deepEqual(seen.map((faces) => faces.stamp), ['a', 'b', 'c'].map((c) => c.repeat(32)));
      stop.abort();
      await watching;
    } finally {
      stop.abort();
      await service.close();
    }
  });

  it('polls at the interval only a service without the route, and asks for the stream again once it failed',
    async () => {
      const older = await eventService(key, { route: false });
      const port = older.port;
      const bridge = new FontBridge({ key, ports: [port] });
      const seen = [];
      const failures = [];
      const stop = new AbortController();
      let newer = null;
      try {
        const watching = bridge.watch((faces) => seen.push(faces),
          { signal: stop.signal, interval: 20, onError: (err) => failures.push(err) });
        await until(() => seen.length === 1, 'the listing at once');
        await until(() => older.requested('/font/stamp') >= 5, 'five polls');
        assert.equal(older.requested('/font/events'), 1, 'the route asked for once');
        older.change('b'.repeat(32));
        await until(() => seen.length === 2, 'the change seen by a poll');

        // The service is replaced by one with the route.
        await older.close();
        await until(() => failures.length >= 1, 'a failed poll');
        newer = await eventService(key, { port, stamp: 'b'.repeat(32) });
        await until(() => newer.open() === 1, 'a stream of the newer service');
        newer.change('c'.repeat(32));
        await until(() => seen.at(-1).stamp === 'c'.repeat(32), 'the change told by its stream');
        assert.equal(newer.requested('/font/stamp'), 0);
        stop.abort();
        await watching;
      } finally {
        stop.abort();
        await older.close();
        await newer?.close();
      }
    });
});

// Web Locks as a browser grants them, for node, which has none: each name
// to one holder at a time, the others waiting in order until the holder's
// callback settles, or until their signal aborts.
function standInLocks() {
  const queues = new Map();
  const grant = (name) => {
    const queue = queues.get(name);
    const next = queue?.[0];
    if (!next || next.held) {
      return;
    }
    next.held = true;
    next.signal?.removeEventListener('abort', next.abort);
    Promise.resolve().then(next.callback).then(next.resolve, next.reject).finally(() => {
      queue.shift();
      grant(name);
    });
  };
  return {
    request(name, { signal } = {}, callback) {
      if (signal?.aborted) {
        return Promise.reject(signal.reason);
      }
      return new Promise((resolve, reject) => {
        const queue = queues.get(name) ?? [];
        queues.set(name, queue);
        const entry = { callback, resolve, reject, signal, held: false };
        entry.abort = () => {
          queue.splice(queue.indexOf(entry), 1);
          reject(signal.reason);
        };
        signal?.addEventListener('abort', entry.abort, { once: true });
        queue.push(entry);
        grant(name);
      });
    },
  };
}

describe('FontBridge.watch sharing one stream', () => {
  const key = randomBytes(16);

  it('passes stamps and failures on from the watch that holds the stream, which another takes when it stops',
    async (t) => {
      assert.equal(globalThis.navigator, undefined, 'node has no navigator of its own here');
      globalThis.navigator = { locks: standInLocks() };
      t.after(() => delete globalThis.navigator);
      const first = await eventService(key);
      const port = first.port;
      let back = null;
      const watches = ['holder', 'other'].map(() => ({ seen: [], failures: [], stop: new AbortController() }));
      const start = (w) => new FontBridge({ key, ports: [port] }).watch((faces) => w.seen.push(faces),
        { signal: w.stop.signal, onError: (err) => w.failures.push(err) });
      const [holder, other] = watches;
      try {
        const holding = start(holder);
        await until(() => holder.seen.length === 1, 'the listing of the first watch');
        const following = start(other);
        // The holder tells the stamp it has when asked.
        await until(() => other.seen.length === 1, 'the listing of the second watch');
        assert.equal(first.state.opened, 1);
        first.change('b'.repeat(32));
        await until(() => watches.every((w) => w.seen.length === 2), 'the change, in both');

        await first.close();
        await until(() => watches.every((w) => w.failures.length >= 1), 'the failure, in both');
        assert.ok(other.failures.every((err) => err instanceof FontBridgeError && err.reason === 'not-running'),
          other.failures.map((err) => err.message).join('; '));
        back = await eventService(key, { port, stamp: 'b'.repeat(32) });
        await until(() => watches.every((w) => w.seen.length === 3), 'the listing once it is back, in both');
        assert.equal(back.state.opened, 1);

        holder.stop.abort();
        await holding;
        await until(() => back.state.opened === 2 && back.open() === 1, 'the stream taken by the other watch');
        back.change('c'.repeat(32));
        await until(() => other.seen.length === 4, 'the change told by its own stream');
        assert.equal(holder.seen.length, 3);
        other.stop.abort();
        await following;
        assert.equal(back.requested('/font/stamp'), 0);
      } finally {
        watches.forEach((w) => w.stop.abort());
        await first.close();
        await back?.close();
      }
    });
});

// The page of the browser tests: each tab watches with the key given and
// keeps what it was handed, with the time of each.
const WatchPage = `<!doctype html>
<meta charset="utf-8">
<title>events</title>
<script type="module">
  import { FontBridge } from '/fontbridge.js';
  window.seen = [];
  window.failures = [];
  window.watchFonts = (key, { ports, interval } = {}) => {
    const bridge = new FontBridge({ key, ...(ports ? { ports } : {}) });
    window.stopWatching = new AbortController();
    bridge.watch((faces) => window.seen.push({ at: Date.now(), stamp: faces.stamp,
      names: faces.map((f) => f.PostScript) }),
    { signal: window.stopWatching.signal, interval, onError: (err) => window.failures.push(err.reason) });
  };
  window.ready = true;
</script>
`;

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor((values.length - 1) / 2)];

Browsers.forEach((browserName) => describe(`watching in ${browserName}`, () => {
  const Layout = { system: ['FixtureBlocks-Regular.ttf'] };
  const Tabs = 7;
  const userDir = path.join(Build, 'fixture-fonts', 'user');
  let fixtures;
  let service;
  let page;
  let browser;
  let context;

  before(async () => {
    fixtures = makeFixtures();
    layFonts(fixtures.dir, Layout);
    service = await startService();
    page = await servePage({ extra: { '/watch.html': WatchPage } });
    browser = await launchBrowser(browserName);
    context = await browser.newContext();
  });

  after(() => closeAll({ browser, page, service, fixtures }));

  // A tab of the page, watching, and the streams it asked for.
  async function watchingTab(options = {}) {
    const tab = await context.newPage();
    const errors = [];
    tab.on('pageerror', (err) => errors.push(err));
    const streams = [];
    tab.on('request', (request) => {
      if (new URL(request.url()).pathname === '/font/events') {
        streams.push(request.url());
      }
    });
    await tab.goto(`${page.url}/watch.html`);
    await tab.waitForFunction(() => window.ready === true);
    await tab.evaluate(([key, opts]) => window.watchFonts(key, opts), [service.key.toString('hex'), options]);
    await tab.waitForFunction(() => window.seen.length >= 1);
    return { tab, errors, streams };
  }

  const lastNames = (tab) => tab.evaluate(() => window.seen.at(-1).names);
  const handedOver = (tab, name, present) => tab.waitForFunction(([n, p]) => window.seen.length > 0 &&
    window.seen.at(-1).names.includes(n) === p, [name, present]);

  // The threads of the service: one per connection, beside its own few.
  const threads = () => Number(/^Threads:\s+(\d+)$/m.exec(
    fs.readFileSync(`/proc/${service.proc.pid}/status`, 'utf8'))[1]);

  // Opens streams of the service from here until it refuses one; resolves
  // to what closes them, which resolves once the service has let go of
  // them, and to how many it took.
  async function takeStreams() {
    const held = [];
    const threadsBefore = threads();
    const release = async () => {
      held.forEach((controller) => controller.abort());
      await until(() => threads() <= threadsBefore, 'the service letting go of the streams from here');
    };
    try {
      for (;;) {
        const controller = new AbortController();
        const response = await fetch(`http://127.0.0.1:${service.port}/font/events?` +
          signedQuery(service.key, '/font/events'), { signal: controller.signal });
        if (!response.ok) {
          assert.equal((await response.text()).trim(), TooManyStreams);
          return { taken: held.length, release };
        }
        held.push(controller);
        // Taken once its first event is out.
        await response.body.getReader().read();
        if (held.length > 64) {
          throw new Error('the service took more than 64 streams');
        }
      }
    } catch (err) {
      await release();
      throw err;
    }
  }

  // What the tabs left of the service's streams.
  async function streamsLeft() {
    const { taken, release } = await takeStreams();
    await release();
    return taken;
  }

  it('hands a font copied into a font directory to onChange, and one removed', async (t) => {
    const { tab, errors } = await watchingTab();
    const installed = path.join(userDir, 'Weight350.ttf');
    const delays = [];
    try {
      assert.ok(!(await lastNames(tab)).includes('Weight-350'));
      for (let round = 0; round < 10; round++) {
        const copied = Date.now();
        fs.copyFileSync(path.join(fixtures.dir, 'Weight350.ttf'), installed);
        await handedOver(tab, 'Weight-350', true);
        delays.push((await tab.evaluate(() => window.seen.at(-1).at)) - copied);
        fs.rmSync(installed);
        await handedOver(tab, 'Weight-350', false);
      }
      t.diagnostic(`${browserName}: a font copied to onChange: median ${median(delays)} ms, ` +
        `largest ${Math.max(...delays)} ms of ${delays.length}`);
      assert.deepEqual(await tab.evaluate(() => window.failures), []);
      assert.deepEqual(errors, []);
    } finally {
      fs.rmSync(installed, { force: true });
      await tab.evaluate(() => window.stopWatching.abort());
      await tab.close();
    }
  });

  it(`shares one stream among ${Tabs} tabs of one origin, hands each the change, and passes it on when its tab closes`,
    async () => {
      const tabs = [];
      const installed = path.join(userDir, 'Weight350.ttf');
      try {
        for (let i = 0; i < Tabs; i++) {
          tabs.push(await watchingTab());
        }
        const holders = () => tabs.filter((t) => !t.tab.isClosed() && t.streams.length > 0);
        assert.equal(holders().length, 1, `tabs that asked for a stream: ${holders().length}`);
        assert.equal(holders()[0].streams.length, 1);
        // The service's own count: of its 64 streams, the tabs hold one (a
        // stream of a tab closed before may take the service a second to
        // let go of).
        let left = null;
        await until(async () => (left = await streamsLeft()) === 63, 'the tabs holding one stream of 64',
          5000).catch((err) => assert.fail(`${err.message}: the service took ${left} streams beside the tabs'`));

        fs.copyFileSync(path.join(fixtures.dir, 'Weight350.ttf'), installed);
        await Promise.all(tabs.map(({ tab }) => handedOver(tab, 'Weight-350', true)));

        const [holder] = holders();
        await holder.tab.close();
        const rest = tabs.filter((t) => t !== holder);
        await until(() => rest.some((t) => t.streams.length > 0), 'another tab taking the stream');
        assert.equal(rest.filter((t) => t.streams.length > 0).length, 1);
        fs.rmSync(installed);
        await Promise.all(rest.map(({ tab }) => handedOver(tab, 'Weight-350', false)));
        for (const { tab, errors } of rest) {
          assert.deepEqual(errors, []);
          // Only the listing at once and the two changes.
          assert.equal(await tab.evaluate(() => window.seen.length), 3);
        }
      } finally {
        fs.rmSync(installed, { force: true });
        // Every watch stopped first, so that no tab takes the stream of one closed.
        const open = tabs.filter(({ tab }) => !tab.isClosed());
        await Promise.all(open.map(({ tab }) => tab.evaluate(() => window.stopWatching.abort())));
        for (const { tab } of open) {
          await tab.close();
        }
      }
    });

  it('polls while the service has no stream to spare, and takes one once it has', async () => {
    // Streams of tabs closed before may take the service a second to let go of.
    let held = null;
    await until(async () => {
      held = await takeStreams();
      return held.taken === 64 || (await held.release(), false);
    }, 'every stream of the service taken from here', 5000);
    const { release } = held;
    const installed = path.join(userDir, 'Weight350.ttf');
    let released = false;
    let watching = null;
    try {
      watching = await watchingTab({ interval: 50 });
      const { tab, errors, streams } = watching;
      fs.copyFileSync(path.join(fixtures.dir, 'Weight350.ttf'), installed);
      await handedOver(tab, 'Weight-350', true);
      const refused = streams.length;
      await release();
      released = true;
      // On its next try, at most 30 s after the last.
      await until(() => streams.length > refused, 'the stream asked for again', 35000);
      fs.rmSync(installed);
      await handedOver(tab, 'Weight-350', false);
      assert.deepEqual(await tab.evaluate(() => window.failures), []);
      assert.equal(await tab.evaluate(() => window.seen.length), 3);
      assert.deepEqual(errors, []);
    } finally {
      fs.rmSync(installed, { force: true });
      if (!released) {
        await release();
      }
      await watching?.tab.close();
    }
  });

  it('polls /font/stamp of a service without the route', async () => {
    const older = await eventService(service.key, { route: false });
    try {
      const { tab, errors } = await watchingTab({ ports: [older.port], interval: 50 });
      try {
        await until(() => older.requested('/font/stamp') >= 3, 'three polls');
        assert.equal(older.requested('/font/events'), 1);
        older.change('b'.repeat(32), [...Faces, { ...Faces[0], PostScript: 'Stand-In-Bold' }]);
        await handedOver(tab, 'Stand-In-Bold', true);
        assert.equal(await tab.evaluate(() => window.seen.at(-1).stamp), 'b'.repeat(32));
        assert.deepEqual(errors, []);
      } finally {
        await tab.close();
      }
    } finally {
      await older.close();
    }
  });
}));
