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

import { FontBridge, FontBridgeError, faceFromCollection } from '../../client/fontbridge.js';
import { makeFixtures, tempDir, Version } from './harness.mjs';

const Faces = [{ PostScript: 'Stand-In', FileName: 'StandIn.ttf', FamilyName: 'Stand In', Path: '/fonts/StandIn.ttf' }];
const FileBytes = Buffer.from([0, 1, 0, 0, 0xde, 0xad, 0xbe, 0xef]);

// A stand-in for the service: the same checks in the same order, the same
// refusal texts, and a clock that can be set off by clockOffset seconds.
async function standIn(key, { clockOffset = 0 } = {}) {
  const requests = [];
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://stand-in');
    const q = url.searchParams;
    requests.push({ path: url.pathname, t: q.get('t'), r: q.get('r'), fn: q.get('fn') });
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
    if (url.pathname === '/font/list') {
      return res.writeHead(200, { ...cors, 'Content-Type': 'application/json;charset=UTF-8' }).end(JSON.stringify(Faces));
    }
    if (url.pathname === '/font/file') {
      return res.writeHead(200, { ...cors, 'Content-Type': 'font/ttf' }).end(FileBytes);
    }
    res.writeHead(404).end('404 page not found\n');
  });
  server.listen(0, '127.0.0.1');
  await once(server, 'listening');
  return { port: server.address().port, requests, close: () => server.close() };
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
      assert.throws(() => new FontBridge({ key: form }), FontBridgeError, name);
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
      { name: 'wrong key', ports: [closed, otherKey.port], refusal: 'sign wrong',
        outcomes: ['absent', 'refused'], says: [`${closed}: no answer`, `${otherKey.port}: sign wrong`, 'accepted'] },
      { name: 'stale clock', ports: [stale.port], refusal: 'time wrong',
        outcomes: ['refused'], says: [`${stale.port}: time wrong`] },
      { name: 'first refusal named', ports: [stale.port, otherKey.port], refusal: 'time wrong',
        outcomes: ['refused', 'refused'], says: ['time wrong', 'sign wrong'] },
      { name: 'nothing running', ports: [closed], refusal: '',
        outcomes: ['absent'], says: ['no service answers', `${closed}: no answer`] },
    ];
    for (const c of cases) {
      const bridge = new FontBridge({ key, ports: c.ports });
      await assert.rejects(bridge.connect(), (err) => {
        assert.ok(err instanceof FontBridgeError, c.name);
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
    await assert.rejects(bridge.file(''), FontBridgeError);
    assert.equal(ours.requests.length, count);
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
  function readBack(bytes) {
    const file = path.join(out, `${randomBytes(4).toString('hex')}.ttf`);
    fs.writeFileSync(file, Buffer.from(bytes));
    const script = 'import sys; from fontTools.ttLib import TTFont; f = TTFont(sys.argv[1]); ' +
      'f.ensureDecompiled(); print(f.sfntVersion.encode("latin-1").hex(), f["name"].getDebugName(6))';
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

  it('refuses a face the collection lacks and a collection cut short', () => {
    const collection = fs.readFileSync(path.join(fixtures.dir, 'Trio.ttc'));
    const buffer = collection.buffer.slice(collection.byteOffset, collection.byteOffset + collection.length);
    assert.throws(() => faceFromCollection(buffer, 'Trio-Medium'), /no face named Trio-Medium/);
    assert.throws(() => faceFromCollection(buffer.slice(0, 200), 'Trio-Light'), /cut short/);
  });
});
