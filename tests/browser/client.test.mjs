// The client module under node, against small stand-in services on free
// loopback ports that check signatures the way the service does (in node
// every reply is readable, so refusal texts arrive as sent), and in Debian's
// chromium and firefox against the fixture service.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createHmac, randomBytes, timingSafeEqual } from 'node:crypto';
import { once } from 'node:events';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';

import { FontBridge, FontBridgeError, faceFromCollection, loopbackPermission, pair } from '../../client/fontbridge.js';
import {
  Browsers, Build, closeAll, launchBrowser, layFonts, makeFixtures, servePage, startService, tempDir, Version,
} from './harness.mjs';

const Faces = [{ PostScript: 'Stand-In', FileName: 'StandIn.ttf', FamilyName: 'Stand In', Path: '/fonts/StandIn.ttf' }];
const FileBytes = Buffer.from([0, 1, 0, 0, 0xde, 0xad, 0xbe, 0xef]);

// A stand-in for the service: the same checks in the same order, the same
// refusal texts, and a clock that can be set off by clockOffset seconds.
// fonts: what "/font/stamp" and the listings answer, changed by the test
// as it goes; the listings' tag is fonts.tag, else the stamp; "/font/faces"
// answers fonts.records, else the faces as the only ones of their files.
// hang: paths that are answered never. missing: file names that the file
// and preview routes cannot find. older: refusals without the cross-origin
// headers, as a fontbridge older than the client sends them. pairStatus:
// what "/pair/status" answers, { code, body }; 404 unless given, as an older
// fontbridge answers it.
async function standIn(key, { clockOffset = 0, port = 0, fonts = { stamp: '0'.repeat(32), faces: Faces },
  hang = [], missing = [], older = false, pairStatus = null } = {}) {
  const requests = [];
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://stand-in');
    const q = url.searchParams;
    requests.push({ path: url.pathname, t: q.get('t'), r: q.get('r'), fn: q.get('fn'), index: q.get('index'),
      instance: q.get('instance'), text: q.get('text') });
    if (hang.includes(url.pathname)) {
      return undefined;
    }
    const cors = { 'Access-Control-Allow-Origin': '*' };
    if (url.pathname === '/pair/status' && pairStatus) {
      return res.writeHead(pairStatus.code, { ...cors, 'Cache-Control': 'no-store' }).end(pairStatus.body);
    }
    const refuse = (text) => res.writeHead(500, { ...(older ? {} : cors), 'Content-Type': 'text/plain; charset=utf-8' })
      .end(text + '\n');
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
    if (url.pathname === '/font/version') {
      return res.writeHead(200, { ...cors, 'Content-Type': 'application/json;charset=UTF-8' }).end(JSON.stringify(Version));
    }
    if (url.pathname === '/font/stamp') {
      return res.writeHead(200, { ...cors, 'Content-Type': 'application/json;charset=UTF-8' })
        .end(JSON.stringify(fonts.stamp));
    }
    if (url.pathname === '/font/list' || url.pathname === '/font/faces') {
      const listed = url.pathname === '/font/list'
        ? fonts.faces : fonts.records ?? fonts.faces.map((face) => ({ Index: 0, Instance: null, ...face }));
      return res.writeHead(200, { ...cors, 'Content-Type': 'application/json;charset=UTF-8',
        ETag: `"${fonts.tag ?? fonts.stamp}"`, 'Access-Control-Expose-Headers': 'ETag' }).end(JSON.stringify(listed));
    }
    if (url.pathname === '/font/file' || url.pathname === '/font/preview') {
      if (missing.includes(q.get('fn'))) {
        return refuse(`cannot find font '${q.get('fn')}' in user or system directories`);
      }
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

    // A face of list() at its defaults, the only face of its file; another
    // text is another preview.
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
      assert.equal(seen[0].stamp, 'a'.repeat(32));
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
      // What onChange throws goes to onError, as a FontBridgeError, and the watch goes on.
      assert.deepEqual(errors.map((err) => [err instanceof FontBridgeError, err.reason, err.cause]),
        [[true, 'callback', pageBug]]);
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

// The browser's FontFace and document.fonts, stood in for: each FontFace
// keeps its family, bytes and descriptors; refuse lists families whose
// load() the browser rejects, as Firefox rejects some colour fonts.
function standInFonts(t, { refuse = [] } = {}) {
  const added = [];
  globalThis.FontFace = class {
    constructor(family, bytes, descriptors = {}) {
      this.family = family;
      this.bytes = Buffer.from(bytes);
      this.descriptors = descriptors;
    }
    load() {
      return refuse.includes(this.family)
        ? Promise.reject(new DOMException('A network error occurred.', 'NetworkError')) : Promise.resolve(this);
    }
  };
  globalThis.document = { fonts: { add: (fontFace) => added.push(fontFace) } };
  t.after(() => {
    delete globalThis.FontFace;
    delete globalThis.document;
  });
  return added;
}

describe('FontBridge.load and FontBridge.preview of listed faces', () => {
  const key = randomBytes(16);

  it('loads each face with its descriptors under a family stable for the face, or the one given', async (t) => {
    standInFonts(t);
    const service = await standIn(key);
    t.after(() => service.close());
    const file = { FileName: 'F.ttf', Path: '/fonts/F.ttf' };
    const varAxes = [{ Tag: 'wght', Min: 100, Default: 400, Max: 900 }, { Tag: 'slnt', Min: -15, Default: -12, Max: 0 }];
    // Width classes from the record's Stretch; wght, wdth and slnt of an
    // instance win over the record's rounded values.
    const cases = [
      { face: { PostScript: 'F-Regular', Weight: 400, Stretch: 5, Slant: 0 },
        family: 'fontbridge F-Regular', weight: '400', stretch: '100%', style: 'normal' },
      { face: { PostScript: 'F-BoldItalic', Weight: 700, Stretch: 5, Slant: 1 },
        family: 'fontbridge F-BoldItalic', weight: '700', stretch: '100%', style: 'italic' },
      { face: { PostScript: 'F-CondOblique', Weight: 300, Stretch: 3, Slant: 2 },
        family: 'fontbridge F-CondOblique', weight: '300', stretch: '75%', style: 'oblique' },
      { face: { PostScript: 'F-Ultra', Weight: 1000, Stretch: 1, Slant: 0 }, stretch: '50%', weight: '1000' },
      { face: { PostScript: 'F-SemiExp', Weight: 50, Stretch: 6, Slant: 0 }, stretch: '112.5%', weight: '50' },
      { face: { PostScript: 'F-Wide', Weight: 0, Stretch: 9, Slant: 0 }, stretch: '200%', weight: '1' },
      { face: { PostScript: 'V-Semi', Weight: 350, Stretch: 4, Slant: 0, Index: 0, Instance: 2,
        Coordinates: { wght: 350.3, wdth: 87.5 } },
      family: 'fontbridge V-Semi #2', weight: '350.3', stretch: '87.5%', style: 'normal',
      variationSettings: '"wght" 350.3, "wdth" 87.5' },
      { face: { PostScript: 'V-Oblique', Weight: 400, Stretch: 5, Slant: 2, Index: 0, Instance: 1,
        Coordinates: { ital: 0, slnt: -10 } }, family: 'fontbridge V-Oblique #1', style: 'oblique 10deg' },
      { face: { PostScript: 'V-Italic', Weight: 400, Stretch: 5, Slant: 1, Index: 0, Instance: 0,
        Coordinates: { ital: 1, slnt: 0 } }, style: 'italic' },
      // The face as stored: its own coordinates, the axis default when it has none.
      { face: { PostScript: 'V-Regular', Weight: 400, Stretch: 5, Slant: 2, Index: 0, Instance: null,
        Axes: varAxes, Coordinates: { wght: 400 } }, family: 'fontbridge V-Regular', style: 'oblique 12deg' },
      { face: { PostScript: '', FileName: 'NoName.ttf', Path: '/fonts/NoName.ttf', Weight: 400, Stretch: 5, Slant: 0 },
        family: 'fontbridge NoName.ttf' },
      { face: { PostScript: 'F-Regular', Weight: 400, Stretch: 5, Slant: 0 }, options: { family: 'Body Text' },
        family: 'Body Text' },
    ];
    for (const c of cases) {
      const face = { ...file, ...c.face };
      const fontFace = await new FontBridge({ key, ports: [service.port] }).load(face, c.options);
      const name = `${face.PostScript} ${JSON.stringify(c.options)}`;
      if (c.family) {
        assert.equal(fontFace.family, c.family, name);
      }
      for (const descriptor of ['weight', 'stretch', 'style', 'variationSettings']) {
        if (c[descriptor]) {
          assert.equal(fontFace.descriptors[descriptor], c[descriptor], `${name} ${descriptor}`);
        }
      }
      if (!face.Coordinates) {
        assert.equal(fontFace.descriptors.variationSettings, undefined, name);
      }
    }
    // Another page load, another bridge: the same name. The same bridge and
    // family: the same FontFace; another family: another.
    const face = { ...file, ...cases[0].face };
    const bridge = new FontBridge({ key, ports: [service.port] });
    const first = await bridge.load(face);
    assert.equal(first.family, (await new FontBridge({ key, ports: [service.port] }).load(face)).family);
    assert.equal(await bridge.load({ ...face }), first);
    assert.notEqual(await bridge.load(face, { family: 'Other' }), first);
    for (const family of ['', '  ', 12]) {
      await assert.rejects(bridge.load(face, { family }), (err) => err.reason === 'argument', String(family));
    }
  });

  it('previews a face of list() at its index in its file, as faces() lists it, fetching faces() once', async (t) => {
    standInFonts(t);
    const path = '/fonts/Pair.ttc';
    const at = (Index, FamilyName, PostScript = 'Pair-Regular') =>
      ({ PostScript, FamilyName, FileName: 'Pair.ttc', Path: path, Index, Instance: null });
    // Two faces of one name and family: the listing shows the later; one
    // of another family; and an instance, which list() never names.
    const records = [at(0, 'Pair'), at(1, 'Pair Alt'), at(2, 'Pair'), { ...at(2, 'Pair'), Instance: 0 },
      at(3, 'Pair', 'Pair-Bold')];
    const service = await standIn(key, { fonts: { stamp: 'e'.repeat(32), faces: Faces, records } });
    t.after(() => service.close());
    const bridge = new FontBridge({ key, ports: [service.port] });
    const listed = (face) => {
      const { Index, Instance, ...rest } = face;
      return rest;
    };
    const cases = [
      { face: listed(at(2, 'Pair')), index: '2' },
      { face: listed(at(1, 'Pair Alt')), index: '1' },
      { face: listed(at(3, 'Pair', 'Pair-Bold')), index: '3' },
      // Only a name and a file: the last face of that name.
      { face: { PostScript: 'Pair-Regular', Path: path }, index: '2' },
      { face: { PostScript: 'Pair-Regular', FileName: 'Pair.ttc' }, index: '2' },
      // A record of faces() says its index itself.
      { face: at(0, 'Pair'), index: '0' },
    ];
    for (const c of cases) {
      await bridge.preview(c.face, 'Ab');
      const asked = service.requests.filter((r) => r.path === '/font/preview').at(-1);
      assert.equal(asked.index, c.index, JSON.stringify(c.face));
    }
    const listings = () => service.requests.filter((r) => r.path === '/font/faces').length;
    assert.equal(listings(), 1);
    // A face missing from the records kept: asked for once more, then refused.
    await assert.rejects(bridge.preview({ PostScript: 'Pair-Light', Path: path }, 'Ab'),
      (err) => err instanceof FontBridgeError && err.reason === 'font' &&
        /no face Pair-Light in \/fonts\/Pair.ttc/.test(err.message));
    assert.equal(listings(), 2);
    // The records of faces() are kept too.
    const fresh = new FontBridge({ key, ports: [service.port] });
    const all = await fresh.faces();
    assert.equal(all.stamp, 'e'.repeat(32));
    await fresh.preview({ PostScript: 'Pair-Regular', FamilyName: 'Pair Alt', Path: path }, 'Ab');
    assert.equal(listings(), 3);
  });

  it('rejects with reason font, and says the browser refused it, when FontFace.load() rejects', async (t) => {
    standInFonts(t, { refuse: ['fontbridge Emoji-Regular'] });
    const service = await standIn(key);
    t.after(() => service.close());
    const bridge = new FontBridge({ key, ports: [service.port] });
    await assert.rejects(bridge.load({ PostScript: 'Emoji-Regular', Path: '/fonts/Emoji.ttf' }), (err) => {
      assert.ok(err instanceof FontBridgeError);
      assert.equal(err.reason, 'font');
      assert.match(err.message, /browser refused the font Emoji-Regular/);
      assert.equal(err.cause?.name, 'NetworkError');
      return true;
    });
  });
});

describe('FontBridge and a signal', () => {
  const key = randomBytes(16);

  it('rejects each call with the signal\'s reason, sending nothing once aborted', async (t) => {
    standInFonts(t);
    const service = await standIn(key);
    t.after(() => service.close());
    const bridge = new FontBridge({ key, ports: [service.port] });
    const face = { PostScript: 'Stand-In', Path: '/fonts/StandIn.ttf' };
    const calls = {
      connect: (signal) => bridge.connect({ signal }),
      list: (signal) => bridge.list({ signal }),
      faces: (signal) => bridge.faces({ signal }),
      stamp: (signal) => bridge.stamp({ signal }),
      file: (signal) => bridge.file('StandIn.ttf', { signal }),
      load: (signal) => bridge.load(face, { signal }),
      preview: (signal) => bridge.preview(face, 'Ab', { signal }),
    };
    for (const [name, call] of Object.entries(calls)) {
      const reason = new Error(`stop ${name}`);
      const count = service.requests.length;
      await assert.rejects(call(AbortSignal.abort(reason)), (err) => err === reason, name);
      assert.equal(service.requests.length, count, name);
    }
    // The reason of a signal aborted without one is the browser's AbortError.
    await assert.rejects(bridge.list({ signal: AbortSignal.abort() }), (err) => err.name === 'AbortError');
  });

  it('aborts a call under way, and leaves alone the calls that share its request', async (t) => {
    const service = await standIn(key, { hang: ['/font/file'] });
    t.after(() => service.close());
    const bridge = new FontBridge({ key, ports: [service.port] });
    await bridge.connect();
    const files = () => service.requests.filter((r) => r.path === '/font/file').length;
    const first = new AbortController();
    const second = new AbortController();
    const one = bridge.file('Hangs.ttf', { signal: first.signal });
    const two = bridge.file('Hangs.ttf', { signal: second.signal });
    await until(() => files() === 1, 'the download asked for');
    first.abort(new Error('first'));
    await assert.rejects(one, { message: 'first' });
    // The second still waits; once it is aborted too, a new call asks anew.
    const settled = await Promise.race([two.then(() => 'settled', () => 'settled'), Promise.resolve('waiting')]);
    assert.equal(settled, 'waiting');
    second.abort(new Error('second'));
    await assert.rejects(two, { message: 'second' });
    const third = new AbortController();
    const three = bridge.file('Hangs.ttf', { signal: third.signal });
    await until(() => files() === 2, 'a fresh download');
    third.abort(new Error('third'));
    await assert.rejects(three, { message: 'third' });
  });

  it('bounds connect() by its timeout, and says what it was waiting for', async (t) => {
    const hung = await standIn(key, { hang: ['/font/version'] });
    t.after(() => hung.close());
    const closed = await closedPort();
    const bridge = new FontBridge({ key, ports: [closed, hung.port] });
    await assert.rejects(bridge.connect({ timeout: 200 }), (err) => {
      assert.ok(err instanceof FontBridgeError);
      assert.equal(err.reason, 'not-running');
      assert.equal(err.cause?.name, 'TimeoutError');
      assert.deepEqual(err.attempts.map((a) => [a.port, a.outcome]), [[closed, 'absent'], [hung.port, 'absent']]);
      assert.match(err.message, new RegExp(`within 200 ms .*${hung.port}: no answer within 200 ms`));
      return true;
    });
    for (const timeout of [-1, '100', NaN]) {
      await assert.rejects(bridge.connect({ timeout }), (err) => err.reason === 'argument', String(timeout));
    }
  });
});

describe('FontBridge once the service that accepted the key is gone', () => {
  const key = randomBytes(16);

  it('says not-running when every port refuses a key accepted before, and sign-wrong when none ever took it',
    async () => {
      const first = await standIn(key);
      const port = first.port;
      const bridge = new FontBridge({ key, ports: [port] });
      assert.equal((await bridge.connect()).port, port);
      await first.close();
      // Another fontbridge, of another key, takes the port meanwhile.
      const stranger = await standIn(randomBytes(16), { port });
      try {
        for (const call of [() => bridge.list(), () => bridge.connect()]) {
          await assert.rejects(call(), (err) => {
            assert.equal(err.reason, 'not-running', err.message);
            assert.match(err.message, /no longer answers/);
            assert.deepEqual(err.attempts.map((a) => a.text), ['sign wrong']);
            return true;
          });
        }
        await assert.rejects(new FontBridge({ key, ports: [port] }).connect(), (err) => err.reason === 'sign-wrong');
      } finally {
        await stranger.close();
      }
      // Back with the key: found again.
      const back = await standIn(key, { port });
      try {
        assert.deepEqual(await bridge.list(), Faces);
      } finally {
        await back.close();
      }
    });
});

// A paired key: the port pairing found, what the client makes of a refusal
// of the key by what "/pair/status" says, and paired().
describe('FontBridge with a key of pair()', () => {
  const key = randomBytes(16);
  const services = [];
  let closed;
  let ours;
  let notPaired;
  let stillPaired;
  let otherUser;
  let older;
  let notOurs;

  before(async () => {
    closed = await closedPort();
    const status = (paired) => ({ pairStatus: { code: 200, body: JSON.stringify({ paired }) } });
    ours = await standIn(key, status(true));
    notPaired = await standIn(randomBytes(16), status(false));
    stillPaired = await standIn(randomBytes(16), status(true));
    otherUser = await standIn(randomBytes(16),
      { pairStatus: { code: 403, body: 'this service runs for another user' } });
    // A fontbridge without pairing knows no such route.
    older = await standIn(randomBytes(16), { pairStatus: { code: 404, body: '404 page not found\n' } });
    notOurs = await standIn(randomBytes(16), { pairStatus: { code: 200, body: '"v1.0.2"' } });
    services.push(ours, notPaired, stillPaired, otherUser, older, notOurs);
  });
  after(() => services.forEach((s) => s.close()));

  it('tries the port given first, then the others in order, and refuses a port that is none', async () => {
    const bridge = new FontBridge({ key, ports: [closed, notPaired.port, ours.port], port: ours.port });
    const before = notPaired.requests.length;
    assert.deepEqual(await bridge.connect(), { port: ours.port, version: Version });
    assert.equal(notPaired.requests.length, before, 'the port given is asked first');
    for (const port of [undefined, null]) {
      const plain = new FontBridge({ key, ports: [notPaired.port, ours.port], port });
      await plain.connect();
      assert.equal(notPaired.requests.length, before + 1, 'without it, the ports in order');
      notPaired.requests.length = before;
    }
    for (const port of [0, 65536, 1.5, -1, '31248', NaN]) {
      assert.throws(() => new FontBridge({ key, port }), (err) => err.reason === 'argument', String(port));
    }
  });

  it('says unpaired for a refused paired key only where the service no longer pairs the origin', async () => {
    const cases = [
      { name: 'removed', service: () => notPaired, paired: true, reason: 'unpaired', asked: 1 },
      { name: 'still paired', service: () => stillPaired, paired: true, reason: 'sign-wrong', asked: 1 },
      { name: 'the signing key', service: () => notPaired, paired: false, reason: 'sign-wrong', asked: 0 },
      { name: 'an older service', service: () => older, paired: true, reason: 'sign-wrong', asked: 1 },
      { name: 'no status of ours', service: () => notOurs, paired: true, reason: 'sign-wrong', asked: 1 },
    ];
    for (const c of cases) {
      const service = c.service();
      const statusAsked = () => service.requests.filter((r) => r.path === '/pair/status').length;
      const before = statusAsked();
      const bridge = new FontBridge({ key, ports: [closed, service.port], paired: c.paired });
      for (const call of [() => bridge.connect(), () => bridge.faces()]) {
        await assert.rejects(call(), (err) => {
          assert.equal(err.reason, c.reason, `${c.name}: ${err.message}`);
          assert.equal(err.refusal, 'sign wrong', c.name);
          assert.deepEqual(err.attempts.map((a) => a.outcome), ['absent', 'refused'], c.name);
          if (c.reason === 'unpaired') {
            assert.match(err.message, new RegExp(`port ${service.port} refused this site's key.*pair it again`));
          }
          return true;
        });
      }
      assert.equal(statusAsked() - before, 2 * c.asked, c.name);
    }
  });

  it('tells from /pair/status whether the origin is paired, passing over ports that refuse or do not answer',
    async () => {
      const cases = [
        { ports: [closed, otherUser.port, ours.port], paired: true },
        { ports: [older.port, notOurs.port, notPaired.port], paired: false },
      ];
      for (const c of cases) {
        assert.equal(await new FontBridge({ key, ports: c.ports }).paired(), c.paired, c.ports.join(' '));
      }
      const connected = new FontBridge({ key, ports: [notPaired.port, ours.port] });
      await connected.connect();
      const before = notPaired.requests.length;
      assert.equal(await connected.paired(), true, 'the connected service is asked');
      assert.equal(notPaired.requests.length, before);
      await assert.rejects(new FontBridge({ key, ports: [closed, otherUser.port, older.port] }).paired(), (err) => {
        assert.equal(err.reason, 'not-running');
        assert.deepEqual(err.attempts.map((a) => [a.outcome, a.text]),
          [['absent', ''], ['refused', 'this service runs for another user'], ['refused', '404 page not found']]);
        assert.match(err.message, /no service that pairs sites answers/);
        return true;
      });
    });

  it('opens nothing outside a page, nor with its signal aborted', async () => {
    const before = ours.requests.length;
    await assert.rejects(pair({ ports: [ours.port] }), (err) => {
      assert.ok(err instanceof FontBridgeError);
      assert.equal(err.reason, 'blocked');
      return true;
    });
    const reason = new Error('stopped');
    await assert.rejects(pair({ signal: AbortSignal.abort(reason) }), (err) => err === reason);
    assert.equal(ours.requests.length, before);
  });

  it('opens no popup on a page that cannot be paired, and says blocked when the browser opens none', async () => {
    const names = ['window', 'isSecureContext', 'location'];
    const saved = names.map((name) => [name, Object.getOwnPropertyDescriptor(globalThis, name)]);
    const cases = [
      { name: 'not a secure context', secure: false, origin: 'http://fonts.example', reason: 'insecure', opens: 0 },
      { name: 'an opaque origin', secure: true, origin: 'null', reason: 'insecure', opens: 0 },
      { name: 'a popup refused', secure: true, origin: 'https://fonts.example', reason: 'blocked', opens: 1 },
    ];
    try {
      for (const c of cases) {
        let opens = 0;
        const page = { open: () => { opens++; return null; } };
        Object.defineProperty(globalThis, 'window', { value: page, configurable: true, writable: true });
        Object.defineProperty(globalThis, 'isSecureContext', { value: c.secure, configurable: true, writable: true });
        Object.defineProperty(globalThis, 'location', { value: { origin: c.origin }, configurable: true,
          writable: true });
        await assert.rejects(pair({ ports: [ours.port] }), (err) => err.reason === c.reason, c.name);
        assert.equal(opens, c.opens, c.name);
      }
    } finally {
      for (const [name, descriptor] of saved) {
        if (descriptor) {
          Object.defineProperty(globalThis, name, descriptor);
        } else {
          delete globalThis[name];
        }
      }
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
  // activation: false for a browser without navigator.userActivation.
  function browserSide({ page, states, clicked = true, known = ['loopback-network'], activation = true }) {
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
    const navigator = { permissions };
    if (activation) {
      navigator.userActivation = { isActive: clicked, hasBeenActive: clicked };
    }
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
      { page: 'http://[::ffff:127.0.0.1]:8431/', states: ['prompt'], state: 'not-needed' },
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
        says: ['"loopback-network" permission is denied', 'Apps on device', 'in Firefox'] },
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

    // Granted, or on a page of this machine, no click is needed; nor where
    // the browser cannot say whether one is under way.
    for (const side of [{ page: 'https://fonts.example/', states: ['granted'] },
      { page: 'http://127.0.0.1:8431/', states: ['prompt'] },
      { page: 'http://localhost:8431/', states: ['prompt'], activation: false }]) {
      browserSide({ ...side, clicked: false });
      assert.equal((await new FontBridge({ key, ports: [ours.port] }).connect()).port, ours.port, side.page);
    }
  });
});

// The client in each browser, on a page of another origin than the fixture
// service, drawing with the block fonts: every character of a block face is
// a box of one width, so a line's width tells its face.
Browsers.forEach((browserName) => describe(`the client in ${browserName}`, () => {
  const Layout = {
    user: ['BlockStyles-Regular.ttf', 'BlockStyles-Bold.ttf', 'BlockStyles-Italic.ttf', 'BlockStyles-BoldItalic.ttf'],
    system: ['BlockTwins.ttc', 'FixtureBlocks-Regular.ttf'],
  };
  // A page that has the module at hand, and a way to measure a line.
  const ClientPage = `<!doctype html>
<meta charset="utf-8">
<title>client</title>
<script type="module">
  import * as fontbridge from '/fontbridge.js';
  window.fontbridge = fontbridge;
  // How wide a line of ten characters is per character, in ems, in the
  // CSS given.
  window.emsOf = (css) => {
    const span = document.createElement('span');
    span.style.cssText = 'font-size: 20px; white-space: pre; ' + css;
    span.textContent = 'xxxxxxxxxx';
    document.body.append(span);
    const width = span.getBoundingClientRect().width;
    span.remove();
    return width / 200;
  };
  window.ready = true;
</script>
`;
  let fixtures;
  let service;
  let page;
  let browser;
  let context;

  before(async () => {
    fixtures = makeFixtures();
    layFonts(fixtures.dir, Layout);
    service = await startService();
    page = await servePage({ extra: { '/client.html': ClientPage } });
    browser = await launchBrowser(browserName);
    context = await browser.newContext();
  });

  after(() => closeAll({ browser, page, service, fixtures }));

  // A fresh tab of the client's page, and what it asked the service for.
  async function openTab() {
    const tab = await context.newPage();
    const errors = [];
    tab.on('pageerror', (err) => errors.push(err));
    const asked = [];
    tab.on('request', (request) => {
      const url = new URL(request.url());
      if (url.port !== String(new URL(page.url).port)) {
        asked.push({ path: url.pathname, index: url.searchParams.get('index') });
      }
    });
    await tab.goto(`${page.url}/client.html`);
    await tab.waitForFunction(() => window.ready === true);
    return { tab, errors, asked };
  }

  const advanceOf = (postScript, family) => fixtures.manifest.flatMap((entry) => entry.faces)
    .find((f) => f.PostScript === postScript && (family === undefined || f.FamilyName === family)).Advance;

  it('makes one CSS family of faces loaded under it, whose weights and styles pick the right face', async () => {
    const { tab, errors } = await openTab();
    try {
      const drawn = await tab.evaluate(async (key) => {
        const bridge = new window.fontbridge.FontBridge({ key });
        const faces = (await bridge.list()).filter((f) => f.FamilyName === 'Block Styles');
        const loaded = await Promise.all(faces.map((face) => bridge.load(face, { family: 'Body Text' })));
        const css = {};
        for (const weight of ['normal', 'bold']) {
          for (const style of ['normal', 'italic']) {
            css[`${weight} ${style}`] = window.emsOf(
              `font-family: "Body Text"; font-weight: ${weight}; font-style: ${style}`);
          }
        }
        return { families: loaded.map((f) => f.family), count: faces.length, css,
          checked: document.fonts.check('bold italic 16px "Body Text"') };
      }, service.key.toString('hex'));
      assert.equal(drawn.count, 4);
      assert.deepEqual(new Set(drawn.families), new Set(['Body Text']));
      assert.ok(drawn.checked);
      const expected = {
        'normal normal': advanceOf('BlockStyles-Regular'), 'bold normal': advanceOf('BlockStyles-Bold'),
        'normal italic': advanceOf('BlockStyles-Italic'), 'bold italic': advanceOf('BlockStyles-BoldItalic'),
      };
      for (const [css, ems] of Object.entries(expected)) {
        assert.ok(Math.abs(drawn.css[css] - ems) < 0.01, `${css}: ${drawn.css[css]} em per character, not ${ems}`);
      }
      assert.deepEqual(errors, []);
    } finally {
      await tab.close();
    }
  });

  it('names a face loaded without a family after its PostScript name, the same on every page load', async () => {
    const loadOnce = async () => {
      const { tab, errors } = await openTab();
      try {
        return await tab.evaluate(async (key) => {
          const bridge = new window.fontbridge.FontBridge({ key });
          const face = (await bridge.list()).find((f) => f.PostScript === 'BlockStyles-Bold');
          const fontFace = await bridge.load(face);
          return { family: fontFace.family, weight: fontFace.weight,
            ems: window.emsOf(`font-family: "${fontFace.family}"; font-weight: bold`) };
        }, service.key.toString('hex'));
      } finally {
        assert.deepEqual(errors, []);
        await tab.close();
      }
    };
    const first = await loadOnce();
    const again = await loadOnce();
    assert.deepEqual(first,
      { family: 'fontbridge BlockStyles-Bold', weight: '700', ems: advanceOf('BlockStyles-Bold') });
    assert.deepEqual(again, first);
  });

  it("draws the face of a collection that a record of list() names, not the collection's first", async () => {
    const { tab, errors, asked } = await openTab();
    try {
      const drawn = await tab.evaluate(async (key) => {
        const bridge = new window.fontbridge.FontBridge({ key });
        const twins = (await bridge.list()).filter((f) => f.PostScript === 'BlockTwin-Regular');
        const out = [];
        for (const face of twins) {
          const preview = await bridge.preview(face, 'x');
          const loaded = await bridge.load(face);
          out.push({ family: face.FamilyName, preview: window.emsOf(`font-family: "${preview.family}"`),
            load: window.emsOf(`font-family: "${loaded.family}"; font-weight: ${loaded.weight}`) });
        }
        // A record of faces() names its face by its index, even where a
        // later face has the same names.
        const first = (await bridge.faces()).find((r) => r.PostScript === 'BlockTwin-Regular' && r.Index === 0);
        const loaded = await bridge.load(first, { family: 'First Twin' });
        const preview = await bridge.preview(first, 'x');
        out.push({ family: 'index 0', preview: window.emsOf(`font-family: "${preview.family}"`),
          load: window.emsOf(`font-family: "First Twin"; font-weight: ${loaded.weight}`) });
        return out;
      }, service.key.toString('hex'));
      const made = fixtures.manifest.find((entry) => entry.file === 'BlockTwins.ttc').faces;
      const expected = { 'Block Twin': made[2].Advance, 'Block Twin Alt': made[1].Advance, 'index 0': made[0].Advance };
      assert.equal(drawn.length, 3);
      for (const d of drawn) {
        for (const how of ['preview', 'load']) {
          assert.ok(Math.abs(d[how] - expected[d.family]) < 0.01,
            `${d.family} ${how}: ${d[how]}, not ${expected[d.family]}`);
        }
      }
      const previews = asked.filter((r) => r.path === '/font/preview').map((r) => r.index);
      assert.deepEqual(previews.sort(), ['0', '1', '2']);
      assert.deepEqual(errors, []);
    } finally {
      await tab.close();
    }
  });

  it('hands a watch started from a listing\'s stamp only the listings that differ from it', async () => {
    const { tab, errors, asked } = await openTab();
    const installed = path.join(Build, 'fixture-fonts', 'user', 'Weight350.ttf');
    const listings = () => asked.filter((r) => r.path === '/font/list').length;
    try {
      const stamp = await tab.evaluate(async (key) => {
        const bridge = new window.fontbridge.FontBridge({ key });
        const faces = await bridge.list();
        window.seen = [];
        window.watching = new AbortController();
        bridge.watch((listing) => window.seen.push(listing.map((f) => f.PostScript)),
          { since: faces.stamp, signal: window.watching.signal });
        return faces.stamp;
      }, service.key.toString('hex'));
      assert.match(stamp, /^[0-9a-f]{32}$/);
      await until(() => asked.some((r) => r.path === '/font/events'), 'the stream');
      // A second watch, from no stamp, is handed the stamp that the first
      // was told before it, over their shared stream: once it has the
      // listing, the first has let that stamp pass.
      await tab.evaluate(async (key) => {
        const bridge = new window.fontbridge.FontBridge({ key });
        window.second = [];
        bridge.watch((listing) => window.second.push(listing), { signal: window.watching.signal });
      }, service.key.toString('hex'));
      await tab.waitForFunction(() => window.second.length === 1);
      assert.deepEqual(await tab.evaluate(() => window.seen), []);
      assert.equal(listings(), 2, 'the listing fetched by list() and by the second watch only');

      fs.copyFileSync(path.join(fixtures.dir, 'Weight350.ttf'), installed);
      await tab.waitForFunction(() => window.seen.length === 1);
      assert.ok((await tab.evaluate(() => window.seen[0])).includes('Weight-350'));
      assert.equal(asked.filter((r) => r.path === '/font/stamp').length, 0, 'no polls beside the stream');
      await tab.evaluate(() => window.watching.abort());
      assert.deepEqual(errors, []);
    } finally {
      fs.rmSync(installed, { force: true });
      await tab.close();
    }
  });

  it("rejects an aborted call with the signal's reason", async () => {
    const { tab, errors } = await openTab();
    try {
      const outcomes = await tab.evaluate(async (key) => {
        const bridge = new window.fontbridge.FontBridge({ key });
        const face = (await bridge.list()).find((f) => f.PostScript === 'FixtureBlocks-Regular');
        const calls = {
          connect: (signal) => bridge.connect({ signal }),
          list: (signal) => bridge.list({ signal }),
          faces: (signal) => bridge.faces({ signal }),
          stamp: (signal) => bridge.stamp({ signal }),
          file: (signal) => bridge.file(face.Path, { signal }),
          load: (signal) => bridge.load(face, { signal }),
          preview: (signal) => bridge.preview(face, 'x', { signal }),
        };
        const out = {};
        for (const [name, call] of Object.entries(calls)) {
          // Aborted before the call, and while it is under way.
          for (const when of ['before', 'under way']) {
            const stop = new AbortController();
            const reason = new Error(`${name} ${when}`);
            if (when === 'before') {
              stop.abort(reason);
            }
            const calling = call(stop.signal);
            stop.abort(reason);
            out[`${name} ${when}`] = await calling.then(() => 'resolved', (err) => err === reason);
          }
        }
        // And with the browser's own reason.
        out.default = await bridge.list({ signal: AbortSignal.abort() }).catch((err) => err.name);
        // Afterwards every call works.
        out.after = (await bridge.load(face)).family;
        return out;
      }, service.key.toString('hex'));
      const { default: byDefault, after: loadedAfter, ...rejected } = outcomes;
      assert.deepEqual(Object.entries(rejected).filter(([, ok]) => ok !== true), []);
      assert.equal(Object.keys(rejected).length, 14);
      assert.equal(byDefault, 'AbortError');
      assert.equal(loadedAfter, 'fontbridge FixtureBlocks-Regular');
      assert.deepEqual(errors, []);
    } finally {
      await tab.close();
    }
  });

  it("reads the service's own refusals from a page of another origin, and names an older service's", async () => {
    const { tab, errors } = await openTab();
    const older = await standIn(service.key, { missing: ['NoSuchFont.ttf'], older: true });
    try {
      const said = await tab.evaluate(async ({ key, otherKey, olderPort }) => {
        const { FontBridge } = window.fontbridge;
        const outcome = (promise) => promise.then(() => null, (err) => ({ reason: err.reason, refusal: err.refusal,
          message: err.message, attempts: err.attempts.filter((a) => a.outcome !== 'absent')
            .map((a) => [a.outcome, a.text, a.inferred]) }));
        const bridge = new FontBridge({ key });
        const face = (await bridge.list()).find((f) => f.PostScript === 'FixtureBlocks-Regular');
        const out = {
          file: await outcome(bridge.file('NoSuchFont.ttf')),
          preview: await outcome(bridge.preview({ FileName: 'NoSuchFont.ttf', Index: 0 }, 'x')),
          index: await outcome(bridge.preview({ ...face, Index: 99 }, 'x')),
          key: await outcome(new FontBridge({ key: otherKey }).connect()),
        };
        // The page's clock a minute ahead of the service's.
        const now = Date.now;
        Date.now = () => now() + 60000;
        try {
          out.clock = await outcome(new FontBridge({ key }).connect());
        } finally {
          Date.now = now;
        }
        out.older = await outcome(new FontBridge({ key, ports: [olderPort] }).file('NoSuchFont.ttf'));
        return { out, path: face.Path };
      }, { key: service.key.toString('hex'), otherKey: 'f'.repeat(32), olderPort: older.port });
      const { out, path: facePath } = said;
      const notFound = "cannot find font 'NoSuchFont.ttf' in user or system directories";
      const cases = {
        file: { reason: 'font', refusal: notFound, says: `/font/file failed on port ${service.port}: ${notFound}` },
        preview: { reason: 'font', refusal: notFound, says: notFound },
        index: { reason: 'font', refusal: `index is out of range: ${facePath} holds fewer faces` },
        key: { reason: 'sign-wrong', refusal: 'sign wrong', attempts: [['refused', 'sign wrong', false]] },
        clock: { reason: 'time-wrong', refusal: 'time wrong', attempts: [['refused', 'time wrong', false]] },
        older: { reason: 'refused', refusal: '', says: 'the service is older than this client' },
      };
      for (const [name, c] of Object.entries(cases)) {
        const got = out[name];
        assert.equal(got?.reason, c.reason, `${name}: ${JSON.stringify(got)}`);
        assert.equal(got.refusal, c.refusal, name);
        assert.ok(got.message.includes(c.says ?? c.refusal), `${name}: ${got.message}`);
        if (c.attempts) {
          assert.deepEqual(got.attempts, c.attempts, name);
        }
      }
      assert.deepEqual(errors, []);
    } finally {
      await older.close();
      await tab.close();
    }
  });

  it('says not-running, not sign-wrong, once the service that took the key is gone and another key answers', async () => {
    const { tab, errors } = await openTab();
    let stranger = null;
    try {
      const port = await tab.evaluate(async (key) => {
        window.bridge = new window.fontbridge.FontBridge({ key });
        return (await window.bridge.connect()).port;
      }, service.key.toString('hex'));
      await service.stop();
      stranger = await startService();
      assert.equal(stranger.port, port, 'the other service takes the freed port');
      const outcome = await tab.evaluate(async () => {
        const said = [];
        for (const call of [() => window.bridge.stamp(), () => window.bridge.connect()]) {
          said.push(await call().then(() => null, (err) => ({ reason: err.reason, message: err.message,
            attempts: err.attempts.map((a) => a.outcome === 'refused' ? a.text : a.outcome) })));
        }
        return said;
      });
      for (const said of outcome) {
        assert.equal(said?.reason, 'not-running', JSON.stringify(said));
        assert.match(said.message, /no longer answers/);
        assert.ok(said.attempts.includes('sign wrong'), JSON.stringify(said));
      }
      assert.deepEqual(errors, []);
    } finally {
      await stranger?.stop();
      await tab.close();
    }
  });
}));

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
      // A record of faces() names its face by its index.
      { face: { PostScript: 'BlockTwin-Regular', FamilyName: 'Block Twin', Index: 0 }, weight: '400' },
      { face: { PostScript: 'BlockTwin-Regular', FamilyName: 'Block Twin', Index: 2 }, weight: '700' },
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
    assert.throws(() => faceFromCollection(buffer, { PostScript: 'Trio-Light', Index: 3 }),
      font(/3 faces, none of index 3/));
  });
});
