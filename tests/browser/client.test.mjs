// The client module under node, against small stand-in services on free
// loopback ports that check signatures the way the service does. In node
// every reply is readable, so refusal texts arrive as sent.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createHmac, randomBytes, timingSafeEqual } from 'node:crypto';
import { once } from 'node:events';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';

import { FontBridge, FontBridgeError, faceFromCollection, loopbackPermission } from '../../client/fontbridge.js';
import { makeFixtures, tempDir, Version } from './harness.mjs';

const Faces = [{ PostScript: 'Stand-In', FileName: 'StandIn.ttf', FamilyName: 'Stand In', Path: '/fonts/StandIn.ttf' }];
const FileBytes = Buffer.from([0, 1, 0, 0, 0xde, 0xad, 0xbe, 0xef]);

// A stand-in for the service: the same checks in the same order, the same
// refusal texts, and a clock that can be set off by clockOffset seconds.
// fonts: what "/font/stamp" and the listings answer, changed by the test
// as it goes; the listings' tag is fonts.tag, else the stamp.
async function standIn(key, { clockOffset = 0, port = 0, fonts = { stamp: '0'.repeat(32), faces: Faces } } = {}) {
  const requests = [];
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://stand-in');
    const q = url.searchParams;
    requests.push({ path: url.pathname, t: q.get('t'), r: q.get('r'), fn: q.get('fn'), index: q.get('index'),
      instance: q.get('instance'), text: q.get('text') });
    const refuse = (text) => res.writeHead(500, { 'Content-Type': 'text/plain; charset=utf-8' }).end(text + '\n');
    const now = Math.floor(Date.now() / 1000) + clockOffset;
    const t = Number.parseInt(q.get('t') ?? '', 10);
    if (!t || Math.abs(now - t) > 15) {
      return refuse('time wrong');
    }
    if (!q.get('r')) {
      return refuse('rand wrong');
    }
    const want = createHmac('sha256', key).update(url.pathname + t + q.get('r')).digest('hex');
    const got = Buffer.from(q.get('s') ?? '');
    if (got.length !== want.length || !timingSafeEqual(got, Buffer.from(want))) {
      return refuse('sign wrong');
    }
    const cors = { 'Access-Control-Allow-Origin': '*' };
    if (url.pathname === '/font/version') {
      return res.writeHead(200, { ...cors, 'Content-Type': 'application/json;charset=UTF-8' }).end(JSON.stringify(Version));
    }
    if (url.pathname === '/font/stamp') {
      return res.writeHead(200, { ...cors, 'Content-Type': 'application/json;charset=UTF-8' })
        .end(JSON.stringify(fonts.stamp));
    }
    if (url.pathname === '/font/list' || url.pathname === '/font/faces') {
      return res.writeHead(200, { ...cors, 'Content-Type': 'application/json;charset=UTF-8',
        ETag: `"${fonts.tag ?? fonts.stamp}"`, 'Access-Control-Expose-Headers': 'ETag' }).end(JSON.stringify(fonts.faces));
    }
    if (url.pathname === '/font/file' || url.pathname === '/font/preview') {
      return res.writeHead(200, { ...cors, 'Content-Type': 'font/ttf' }).end(FileBytes);
    }
    res.writeHead(404).end('404 page not found\n');
  });
  server.listen(port, '127.0.0.1');
  await once(server, 'listening');
  const close = () => {
    server.closeAllConnections();
    return new Promise((resolve) => server.close(resolve));
  };
  return { port: server.address().port, requests, fonts, close };
}

// A loopback port where nothing listens.
async function closedPort() {
  const server = http.createServer().listen(0, '127.0.0.1');
  await once(server, 'listening');
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}

describe('FontBridge', () => {
  const key = randomBytes(16);
  const services = [];
  let ours;
  let otherKey;
  let stale;
  let closed;

  before(async () => {
    ours = await standIn(key);
    otherKey = await standIn(randomBytes(16));
    stale = await standIn(key, { clockOffset: 60 });
    closed = await closedPort();
    services.push(ours, otherKey, stale);
  });
  after(() => services.forEach((s) => s.close()));

  it('takes the key as hex digits or as 16 bytes, and signs as the service checks', async () => {
    const hex = key.toString('hex');
    const forms = {
      'lower-case hex': hex,
      'upper-case hex with the key file newline': hex.toUpperCase() + '\n',
      Uint8Array: new Uint8Array(key),
      ArrayBuffer: key.buffer.slice(key.byteOffset, key.byteOffset + 16),
      'array of numbers': [...key],
    };
    for (const [name, form] of Object.entries(forms)) {
      const bridge = new FontBridge({ key: form, ports: [ours.port] });
      assert.deepEqual(await bridge.connect(), { port: ours.port, version: Version }, name);
    }
    const seen = ours.requests.slice(-Object.keys(forms).length);
    const now = Math.floor(Date.now() / 1000);
    for (const request of seen) {
      assert.match(request.t, /^[1-9][0-9]*$/, 'whole seconds');
      assert.ok(Math.abs(now - Number(request.t)) <= 2);
    }
    assert.equal(new Set(seen.map((r) => r.r)).size, seen.length, 'a fresh random value each time');
  });

  it('refuses keys that are not 16 bytes', () => {
    const cases = {
      empty: '',
      '31 digits': 'a'.repeat(31),
      '33 digits': 'a'.repeat(33),
      'not hexadecimal': 'g'.repeat(32),
      'blank inside': 'a'.repeat(16) + ' ' + 'a'.repeat(16),
      '15 bytes': new Uint8Array(15),
      '17 bytes': new Uint8Array(17),
      'a number too large for a byte': [...new Uint8Array(15), 256],
      missing: undefined,
    };
    for (const [name, form] of Object.entries(cases)) {
      assert.throws(() => new FontBridge({ key: form }),
        (err) => err instanceof FontBridgeError && err.reason === 'key', name);
    }
  });

  it('connects to the first port that accepts the key, trying them in order', async () => {
    const bridge = new FontBridge({ key, ports: [closed, otherKey.port, ours.port, stale.port] });
    const before = stale.requests.length;
    assert.deepEqual(await bridge.connect(), { port: ours.port, version: Version });
    assert.equal(bridge.port, ours.port);
    assert.equal(stale.requests.length, before, 'ports after the accepting one are not asked');
  });

  it('says what it tried when no port accepts the key', async () => {
    const cases = [
      { name: 'wrong key', ports: [closed, otherKey.port], reason: 'sign-wrong', refusal: 'sign wrong',
        outcomes: ['absent', 'refused'], says: [`${closed}: no answer`, `${otherKey.port}: sign wrong`, 'accepted'] },
      { name: 'stale clock', ports: [stale.port], reason: 'time-wrong', refusal: 'time wrong',
        outcomes: ['refused'], says: [`${stale.port}: time wrong`] },
      { name: 'first refusal named', ports: [stale.port, otherKey.port], reason: 'time-wrong', refusal: 'time wrong',
        outcomes: ['refused', 'refused'], says: ['time wrong', 'sign wrong'] },
      { name: 'nothing running', ports: [closed], reason: 'not-running', refusal: '',
        outcomes: ['absent'], says: ['no service answers', `${closed}: no answer`] },
    ];
    for (const c of cases) {
      const bridge = new FontBridge({ key, ports: c.ports });
      await assert.rejects(bridge.connect(), (err) => {
        assert.ok(err instanceof FontBridgeError, c.name);
        assert.equal(err.reason, c.reason, c.name);
        assert.equal(err.permission, null, c.name);
        assert.equal(err.refusal, c.refusal, c.name);
        assert.deepEqual(err.attempts.map((a) => a.outcome), c.outcomes, c.name);
        for (const text of c.says) {
          assert.ok(err.message.includes(text), `${c.name}: "${err.message}" lacks "${text}"`);
        }
        return true;
      });
      assert.equal(bridge.port, null);
    }
  });

  it('lists the faces and fetches a file by the name given, connecting first when needed', async () => {
    const bridge = new FontBridge({ key, ports: [otherKey.port, ours.port] });
    assert.deepEqual(await bridge.list(), Faces);
    assert.equal(bridge.port, ours.port);
    // The names arrive decoded exactly as given, blanks and plus signs included.
    for (const name of ['StandIn.ttf', 'Arial Bold.ttf', 'a+b&c=d.ttf', 'Caf\u00e9 \u5b57.otf', '/fonts/Sub Dir/x.ttc']) {
      const bytes = await bridge.file(name);
      assert.ok(bytes instanceof ArrayBuffer, name);
      assert.deepEqual(Buffer.from(bytes), FileBytes, name);
      assert.equal(ours.requests.at(-1).fn, name);
      assert.equal(ours.requests.at(-1).path, '/font/file');
    }
  });

  it('asks for no file without a name', async () => {
    const bridge = new FontBridge({ key, ports: [ours.port] });
    await bridge.connect();
    const count = ours.requests.length;
    await assert.rejects(bridge.file(''), (err) => err instanceof FontBridgeError && err.reason === 'argument');
    assert.equal(ours.requests.length, count);
  });

  it('asks for each preview once per face and text, and for none without a face or a text', async (t) => {
    // The browser's FontFace and document.fonts, stood in for.
    const added = [];
    globalThis.FontFace = class {
      constructor(family, bytes) {
        this.family = family;
        this.bytes = Buffer.from(bytes);
      }
      load() {
        return Promise.resolve(this);
      }
    };
    globalThis.document = { fonts: { add: (fontFace) => added.push(fontFace) } };
    t.after(() => {
      delete globalThis.FontFace;
      delete globalThis.document;
    });
    const bridge = new FontBridge({ key, ports: [ours.port] });
    const face = { PostScript: 'Var-Bold', Path: '/fonts/Var Sans.ttc', Index: 1, Instance: 3 };
    const asked = () => ours.requests.filter((r) => r.path === '/font/preview');
    const before = asked().length;

    const text = 'Caf\u00e9 + 100% \u5b57 \u{1F600}';
    const fontFace = await bridge.preview(face, text);
    assert.deepEqual(fontFace.bytes, FileBytes);
    assert.deepEqual(added, [fontFace]);
    assert.deepEqual(asked().at(-1), { ...asked().at(-1), fn: face.Path, index: '1', instance: '3', text });
    // The same face and text again: the same FontFace, nothing asked.
    assert.equal(await bridge.preview({ ...face }, text), fontFace);
    assert.equal(asked().length, before + 1);

    // A face of list() is face 0 at its defaults; another text is another preview.
    const other = await bridge.preview({ PostScript: 'Stand-In', FileName: 'StandIn.ttf' }, 'Ab');
    assert.notEqual(other.family, fontFace.family);
    assert.deepEqual(asked().at(-1), { ...asked().at(-1), fn: 'StandIn.ttf', index: '0', instance: null, text: 'Ab' });

    const refused = (err) => err instanceof FontBridgeError && err.reason === 'argument';
    await assert.rejects(bridge.preview({ PostScript: 'X' }, 'Ab'), refused);
    await assert.rejects(bridge.preview(face, ''), refused);
    await assert.rejects(bridge.preview(face), refused);
    // The limit counts characters, not UTF-16 units.
    await bridge.preview(face, '\u{1F600}'.repeat(1000));
    await assert.rejects(bridge.preview(face, 'a'.repeat(1001)), refused);
    assert.equal(asked().length, before + 3);
  });

  it('follows the service to another of its ports mid-session, and says when it is gone', async () => {
    const first = await standIn(key);
    const second = await closedPort();
    const bridge = new FontBridge({ key, ports: [closed, first.port, second] });
    try {
      assert.equal((await bridge.connect()).port, first.port);
      await first.close();
      const moved = await standIn(key, { port: second });
      services.push(moved);
      // Two calls at once look for it once.
      const [faces, bytes] = await Promise.all([bridge.list(), bridge.file('StandIn.ttf')]);
      assert.deepEqual(faces, Faces);
      assert.deepEqual(Buffer.from(bytes), FileBytes);
      assert.equal(bridge.port, second);
      assert.equal(moved.requests.filter((r) => r.path === '/font/version').length, 1);

      await moved.close();
      await assert.rejects(bridge.list(),
        (err) => err.reason === 'not-running' && /no service answers/.test(err.message));
      assert.equal(bridge.port, null);
    } finally {
      await first.close();
    }
  });
});

// Resolves once predicate() holds, checking every few milliseconds; fails
// after a generous while, so that a slow machine does not fail the test.
async function until(predicate, what, timeoutMs = 10000) {
  const end = Date.now() + timeoutMs;
  while (!predicate()) {
    if (Date.now() > end) {
      assert.fail(`never came: ${what}`);
    }
    await new Promise((resolve) => setTimeout(resolve, 5));
  }
}

describe('FontBridge.stamp and FontBridge.watch', () => {
  const key = randomBytes(16);
  const Interval = 20;
  const stampRequests = (service) => service.requests.filter((r) => r.path === '/font/stamp').length;
  const listings = (service, path = '/font/list') => service.requests.filter((r) => r.path === path).length;

  it('hands over the listing at once and after each change only, until it is stopped', async () => {
    const service = await standIn(key, { fonts: { stamp: 'a'.repeat(32), faces: Faces } });
    const bridge = new FontBridge({ key, ports: [service.port] });
    const seen = [];
    const errors = [];
    const pageBug = new Error('the page failed on the first listing');
    const stop = new AbortController();
    try {
      assert.equal(await bridge.stamp(), 'a'.repeat(32));
      const watching = bridge.watch((faces) => {
        seen.push(faces);
        if (seen.length === 1) {
          throw pageBug;
        }
      }, { interval: Interval, signal: stop.signal, onError: (err) => errors.push(err) });
      await until(() => seen.length === 1, 'the listing at once');
      assert.deepEqual(seen[0], Faces);
      const polls = stampRequests(service);
      await until(() => stampRequests(service) >= polls + 5, 'five more polls');
      assert.equal(seen.length, 1, 'nothing new while the stamp stays');
      assert.equal(listings(service), 1);

      const more = [...Faces, { ...Faces[0], PostScript: 'Stand-In-Bold' }];
      Object.assign(service.fonts, { stamp: 'b'.repeat(32), faces: more });
      await until(() => seen.length === 2, 'the changed listing');
      assert.deepEqual(seen[1], more);

      stop.abort();
      assert.equal(await watching, undefined);
      const after = service.requests.length;
      await new Promise((resolve) => setTimeout(resolve, 5 * Interval));
      assert.equal(service.requests.length, after, 'no request once stopped');
      assert.equal(seen.length, 2);
      assert.deepEqual(errors, [pageBug], 'what onChange throws goes to onError, and the watch goes on');
    } finally {
      stop.abort();
      await service.close();
    }
  });

  it('keeps the stamp of what the listing read, and lists faces() when asked', async () => {
    // The fonts changed between the stamp and the listing: the listing's tag
    // is newer than the stamp the watch asked for, and no change since.
    const service = await standIn(key, { fonts: { stamp: 'c'.repeat(32), tag: 'd'.repeat(32), faces: Faces } });
    const bridge = new FontBridge({ key, ports: [service.port] });
    const seen = [];
    const stop = new AbortController();
    try {
      const watching = bridge.watch((faces) => seen.push(faces),
        { interval: Interval, signal: stop.signal, listing: 'faces' });
      await until(() => seen.length === 1, 'the listing at once');
      service.fonts.stamp = 'd'.repeat(32);
      const polls = stampRequests(service);
      await until(() => stampRequests(service) >= polls + 5, 'five more polls');
      assert.equal(seen.length, 1);
      assert.equal(listings(service, '/font/faces'), 1);
      assert.equal(listings(service, '/font/list'), 0);
      stop.abort();
      await watching;
    } finally {
      stop.abort();
      await service.close();
    }
  });

  it('backs off while the service is gone and hands over the listing when it is back', async () => {
    const first = await standIn(key);
    const port = first.port;
    const bridge = new FontBridge({ key, ports: [port] });
    const seen = [];
    const failures = [];
    const stop = new AbortController();
    let back = null;
    try {
      const watching = bridge.watch((faces) => seen.push(faces),
        { interval: Interval, signal: stop.signal, onError: (err) => failures.push({ err, at: Date.now() }) });
      await until(() => seen.length === 1, 'the listing at once');
      await first.close();
      const gone = Date.now();
      await until(() => failures.length >= 5, 'five failed polls');
      assert.ok(failures.every((f) => f.err instanceof FontBridgeError && f.err.reason === 'not-running'),
        failures.map((f) => f.err.message).join('; '));
      // Waits of 2, 4, 8 and 16 intervals come before the fifth failure:
      // without the backoff it would come after 4 intervals.
      assert.ok(failures[4].at - gone >= 28 * Interval, `${failures[4].at - gone} ms`);

      back = await standIn(key, { port });
      await until(() => seen.length === 2, 'the listing once the service is back');
      assert.deepEqual(seen[1], Faces);
      // At the interval again: five polls well before one long wait is over.
      const polls = stampRequests(back);
      await until(() => stampRequests(back) >= polls + 5, 'polls at the interval again', 8 * 5 * Interval);
      stop.abort();
      await watching;
    } finally {
      stop.abort();
      await first.close();
      await back?.close();
    }
  });

  it('refuses what it cannot use, and sends nothing when stopped before it starts', async () => {
    const service = await standIn(key);
    const bridge = new FontBridge({ key, ports: [service.port] });
    try {
      const cases = {
        'no function': [undefined],
        'an interval of 0': [() => {}, { interval: 0 }],
        'an interval that is no number': [() => {}, { interval: '2000' }],
        'another listing': [() => {}, { listing: 'files' }],
      };
      for (const [name, args] of Object.entries(cases)) {
        assert.throws(() => bridge.watch(...args), (err) => err instanceof FontBridgeError && err.reason === 'argument',
          name);
      }
      const stopped = AbortSignal.abort();
      await bridge.watch(() => assert.fail('called back'), { signal: stopped });
      assert.deepEqual(service.requests, []);
    } finally {
      await service.close();
    }
  });
});

// The browser's side stood in for: what navigator.permissions says of
// "loopback-network" before and after the probe, whether a click is under
// way, and where the page comes from. Every port tried is closed, or open
// where a case counts the requests that reach it.
describe('FontBridge and the loopback-network permission', () => {
  const key = randomBytes(16);
  let closed;
  let ours;
  const saved = { navigator: Object.getOwnPropertyDescriptor(globalThis, 'navigator'),
    location: Object.getOwnPropertyDescriptor(globalThis, 'location') };

  before(async () => {
    closed = await closedPort();
    ours = await standIn(key);
  });
  after(() => {
    for (const [name, descriptor] of Object.entries(saved)) {
      if (descriptor) {
        Object.defineProperty(globalThis, name, descriptor);
      } else {
        delete globalThis[name];
      }
    }
    return ours.close();
  });

  // states: what each query of the permission answers in turn, the last one
  // from then on; null for a browser that does not know it. known: the
  // permission names the browser knows.
  function browserSide({ page, states, clicked = true, known = ['loopback-network'] }) {
    const answers = [...states];
    const permissions = {
      async query({ name }) {
        const state = answers.length > 1 ? answers.shift() : answers[0];
        if (state === null || !known.includes(name)) {
          throw new TypeError(`'${name}' is not a valid value for enumeration PermissionName.`);
        }
        return { state };
      },
    };
    const navigator = { permissions, userActivation: { isActive: clicked, hasBeenActive: clicked } };
    Object.defineProperty(globalThis, 'navigator', { value: navigator, configurable: true, writable: true });
    Object.defineProperty(globalThis, 'location', { value: new URL(page), configurable: true, writable: true });
  }

  it('reads the permission, and needs none on a page from this machine', async () => {
    const cases = [
      { page: 'https://fonts.example/', states: ['granted'], state: 'granted' },
      { page: 'https://fonts.example/', states: ['denied'], state: 'denied' },
      { page: 'https://fonts.example/', states: ['prompt'], state: 'prompt' },
      { page: 'https://fonts.example/', states: [null], state: 'unknown' },
      // A browser that knows one permission for local and loopback requests.
      { page: 'https://fonts.example/', states: ['denied'], known: ['local-network-access'], state: 'denied' },
      { page: 'http://127.0.0.1:8431/demo/', states: ['prompt'], state: 'not-needed' },
      { page: 'http://localhost:8431/', states: ['prompt'], state: 'not-needed' },
      { page: 'http://[::1]:8431/', states: ['prompt'], state: 'not-needed' },
      // A page of this machine that the browser was told to take for a public one.
      { page: 'https://127.0.0.1:8443/', states: ['denied'], state: 'denied' },
    ];
    for (const c of cases) {
      browserSide(c);
      assert.equal(await loopbackPermission(), c.state, `${c.page} ${c.states}`);
    }
  });

  it('names the permission when requests fail and the browser did not grant it', async () => {
    const cases = [
      { name: 'denied', page: 'https://fonts.example/', states: ['denied'], reason: 'permission', permission: 'denied',
        says: ['"loopback-network" permission is denied', 'Apps on device'] },
      { name: 'refused at once', page: 'https://fonts.example/', states: ['prompt', 'denied'], reason: 'permission',
        permission: 'denied', says: ['"loopback-network"', 'Apps on device'] },
      { name: 'question dismissed', page: 'https://fonts.example/', states: ['prompt'], reason: 'permission',
        permission: 'prompt', says: ['"loopback-network" permission was not given', 'choose Allow'] },
      { name: 'granted', page: 'https://fonts.example/', states: ['granted'], reason: 'not-running',
        says: ['no service answers'] },
      { name: 'page from this machine', page: 'http://127.0.0.1:8431/demo/', states: ['prompt'], reason: 'not-running',
        says: ['no service answers'] },
      { name: 'browser without the permission', page: 'https://fonts.example/', states: [null], reason: 'not-running',
        says: ['no service answers', 'unless the browser blocks'] },
    ];
    for (const c of cases) {
      browserSide(c);
      await assert.rejects(new FontBridge({ key, ports: [closed] }).connect(), (err) => {
        assert.equal(err.reason, c.reason, c.name);
        assert.equal(err.permission, c.permission ?? null, c.name);
        assert.deepEqual(err.attempts.map((a) => a.outcome), ['absent'], c.name);
        for (const text of c.says) {
          assert.ok(err.message.includes(text), `${c.name}: "${err.message}" lacks "${text}"`);
        }
        assert.doesNotMatch(err.message, /not running/, c.name);
        return true;
      });
    }
  });

  it('sends nothing while the permission is undecided and no click is under way', async () => {
    browserSide({ page: 'https://fonts.example/', states: ['prompt'], clicked: false });
    const count = ours.requests.length;
    await assert.rejects(new FontBridge({ key, ports: [ours.port] }).connect(), (err) => {
      assert.equal(err.reason, 'permission');
      assert.equal(err.permission, 'prompt');
      assert.deepEqual(err.attempts, []);
      assert.match(err.message, /"loopback-network" permission .* after a click or key press/);
      return true;
    });
    assert.equal(ours.requests.length, count);

    // Granted, or on a page of this machine, no click is needed.
    for (const side of [{ page: 'https://fonts.example/', states: ['granted'] },
      { page: 'http://127.0.0.1:8431/', states: ['prompt'] }]) {
      browserSide({ ...side, clicked: false });
      assert.equal((await new FontBridge({ key, ports: [ours.port] }).connect()).port, ours.port, side.page);
    }
  });
});

describe('faceFromCollection', () => {
  let fixtures;
  const out = tempDir('faces');
  before(() => {
    fixtures = makeFixtures();
  });
  after(() => {
    fs.rmSync(out, { recursive: true, force: true });
    fs.rmSync(fixtures.dir, { recursive: true, force: true });
  });

  // fontTools, not this module, says what the copied font holds.
  function readBack(bytes, more = '""') {
    const file = path.join(out, `${randomBytes(4).toString('hex')}.ttf`);
    fs.writeFileSync(file, Buffer.from(bytes));
    const script = 'import sys; from fontTools.ttLib import TTFont; f = TTFont(sys.argv[1]); ' +
      `f.ensureDecompiled(); print(f.sfntVersion.encode("latin-1").hex(), f["name"].getDebugName(6), ${more})`;
    return execFileSync('/usr/bin/python3', ['-c', script, file], { encoding: 'utf8' }).trim().split(' ');
  }

  it('copies out each face of a collection as a font of its own', () => {
    const collection = fs.readFileSync(path.join(fixtures.dir, 'Trio.ttc'));
    const buffer = collection.buffer.slice(collection.byteOffset, collection.byteOffset + collection.length);
    for (const postScript of ['Trio-Light', 'Trio-Regular', 'Trio-Black']) {
      const [version, name] = readBack(faceFromCollection(buffer, postScript));
      assert.equal(version, '00010000', postScript);
      assert.equal(name, postScript);
    }
  });

  it('takes the face the listing lists when several share a PostScript name', () => {
    const collection = fs.readFileSync(path.join(fixtures.dir, 'BlockTwins.ttc'));
    const buffer = collection.buffer.slice(collection.byteOffset, collection.byteOffset + collection.length);
    // Of faces filed under one family and PostScript name the listing keeps
    // the one read last; a name alone stands for the last face that has it.
    const cases = [
      { face: { PostScript: 'BlockTwin-Regular', FamilyName: 'Block Twin' }, weight: '700' },
      { face: { PostScript: 'BlockTwin-Regular', FamilyName: 'Block Twin Alt' }, weight: '500' },
      { face: 'BlockTwin-Regular', weight: '700' },
    ];
    for (const c of cases) {
      const [, name, weight] = readBack(faceFromCollection(buffer, c.face), 'f["OS/2"].usWeightClass');
      assert.equal(name, 'BlockTwin-Regular');
      assert.equal(weight, c.weight, JSON.stringify(c.face));
    }
  });

  it('refuses a face the collection lacks and a collection cut short', () => {
    const collection = fs.readFileSync(path.join(fixtures.dir, 'Trio.ttc'));
    const buffer = collection.buffer.slice(collection.byteOffset, collection.byteOffset + collection.length);
    const font = (pattern) => (err) =>
      err instanceof FontBridgeError && err.reason === 'font' && pattern.test(err.message);
    assert.throws(() => faceFromCollection(buffer, 'Trio-Medium'), font(/no face named Trio-Medium/));
    assert.throws(() => faceFromCollection(buffer.slice(0, 200), 'Trio-Light'), font(/cut short/));
  });
});
