// fontbridge client: lets a web page list the fonts installed on this machine
// and load them, through the fontbridge service on 127.0.0.1.
//
// An ES module with no dependencies. Signing uses WebCrypto, so the page must
// be a secure context (https, or served from this machine). A page on a
// public site also needs the browser's "loopback-network" permission; see
// README.md.

export const Ports = Object.freeze([31248, 32496, 34992, 39984, 49968]);

// The most code points the text of one preview may hold.
export const MaxPreviewCodePoints = 1000;

const Host = '127.0.0.1';
// How far the service lets a request's time stamp stray from its clock.
const ClockWindowSeconds = 15;
// The permission of Local Network Access that covers requests to this machine.
const LoopbackPermission = 'loopback-network';
// What Chrome and Chromium call it in a site's settings.
const LoopbackSettingLabel = 'Apps on device';
// While the service does not answer, a watch waits twice as long after each
// failed poll, up to this many intervals.
const WatchBackoffIntervals = 16;

export class FontBridgeError extends Error {
  // reason: what went wrong, one of the words listed in README.md.
  // attempts: one { port, outcome, text, inferred } per port tried, outcome
  // being 'refused', 'absent' or 'failed'. refusal: the service's refusal
  // text ("sign wrong", "time wrong", ...) when one was the cause, else ''.
  // permission: the "loopback-network" state ('denied' or 'prompt') when
  // reason is 'permission', else null.
  constructor(message, { reason = 'refused', attempts = [], refusal = '', permission = null } = {}) {
    super(message);
    this.name = 'FontBridgeError';
    this.reason = reason;
    this.attempts = attempts;
    this.refusal = refusal;
    this.permission = permission;
  }
}

// Whether the browser lets this page reach 127.0.0.1: 'granted', 'denied' or
// 'prompt' as the browser reports its "loopback-network" permission;
// 'not-needed' when the page is itself served from this machine and the
// browser has not been asked, so its requests go through without a prompt;
// 'unknown' when the browser does not know the permission.
export async function loopbackPermission() {
  const state = await queryLoopbackPermission();
  if (state === null) {
    return 'unknown';
  }
  return state === 'prompt' && pageIsOnThisMachine() ? 'not-needed' : state;
}

async function queryLoopbackPermission() {
  const permissions = globalThis.navigator?.permissions;
  if (typeof permissions?.query !== 'function') {
    return null;
  }
  // Chromium before the split into local and loopback permissions knew one
  // permission for both.
  for (const name of [LoopbackPermission, 'local-network-access']) {
    try {
      const { state } = await permissions.query({ name });
      if (['granted', 'denied', 'prompt'].includes(state)) {
        return state;
      }
    } catch {
      // A browser without Local Network Access rejects the name.
    }
  }
  return null;
}

// A page from this machine is in the loopback address space already, where
// Local Network Access asks nothing, unless the browser was told otherwise.
function pageIsOnThisMachine() {
  const here = globalThis.location;
  if (!here) {
    return false;
  }
  if (here.protocol === 'file:') {
    return true;
  }
  const host = here.hostname;
  return host === 'localhost' || host.endsWith('.localhost') || host === '[::1]' ||
    /^127\.\d{1,3}\.\d{1,3}\.\d{1,3}$/.test(host);
}

export class FontBridge {
  #key;
  #ports;
  #port = null;
  #connecting = null;      // the probe in flight, shared by every caller
  #familyPrefix;
  #faceCount = 0;
  #faces = new Map();      // face key -> Promise<FontFace>, kept: the faces stay in document.fonts
  #previews = new Map();   // face and text -> Promise<FontFace>, kept like #faces
  #downloads = new Map();  // fn -> Promise<ArrayBuffer>, only while in flight

  // key: 32 hexadecimal digits, or 16 bytes. ports: where to look for the
  // service, in order; the service's own five unless given.
  constructor({ key, ports = Ports } = {}) {
    const bytes = keyBytes(key);
    const subtle = globalThis.crypto?.subtle;
    if (!subtle) {
      throw new FontBridgeError('fontbridge: WebCrypto is not available here; ' +
        'serve the page over https or from this machine', { reason: 'insecure' });
    }
    this.#key = subtle.importKey('raw', bytes, { name: 'HMAC', hash: 'SHA-256' }, false, ['sign']);
    this.#ports = [...ports];
    // Families are named after a random token so that they cannot collide
    // with the page's own fonts, nor with those of another FontBridge.
    this.#familyPrefix = 'fontbridge-' + hex(globalThis.crypto.getRandomValues(new Uint8Array(6)));
  }

  get port() {
    return this.#port;
  }

  // Asks each port in order for a signed "/font/version" and keeps the first
  // that accepts the key. Resolves to { port, version }. Call it from a user
  // gesture: a public site's first request to 127.0.0.1 makes the browser
  // ask for its permission.
  connect() {
    if (!this.#connecting) {
      this.#connecting = this.#probe();
      const done = () => {
        this.#connecting = null;
      };
      this.#connecting.then(done, done);
    }
    return this.#connecting;
  }

  async #probe() {
    this.#port = null;
    const before = await loopbackPermission();
    // The browser's advice: no request to this machine while the permission
    // is undecided, unless the person has just asked for one.
    if (before === 'prompt' && globalThis.navigator?.userActivation?.isActive === false) {
      throw permissionError('gesture');
    }
    const attempts = [];
    for (const port of this.#ports) {
      const reply = await this.#get(port, '/font/version');
      if (reply.outcome === 'ok') {
        const version = await reply.response.json().catch(() => null);
        if (typeof version === 'string') {
          this.#port = port;
          return { port, version };
        }
        attempts.push({ port, outcome: 'failed', text: 'not a fontbridge version reply', inferred: false });
        continue;
      }
      attempts.push(reply);
    }
    // A request the browser blocks fails just as one to a port where nothing
    // listens; the permission's state tells the two apart.
    let after = null;
    if (attempts.length > 0 && attempts.every((a) => a.outcome === 'absent')) {
      after = await loopbackPermission();
      if (after === 'denied' || after === 'prompt') {
        throw permissionError(after, attempts);
      }
    }
    await nameHiddenRefusals(attempts);
    throw connectError(attempts, after);
  }

  // The faces of "/font/list": objects with PostScript, FileName, FontName,
  // FamilyName, Stretch, Weight, Slant, Style and Path. Their order means nothing.
  async list() {
    const response = await this.#route('/font/list');
    return response.json();
  }

  // The faces and named instances of "/font/faces": the members of list()
  // and Index, Instance (null for the face as stored), Axes, Coordinates,
  // Size and Modified. Ordered by family, then PostScript name.
  async faces() {
    const response = await this.#route('/font/faces');
    return response.json();
  }

  // The stamp of "/font/stamp": hexadecimal digits that change whenever the
  // installed fonts may have, and stay the same while they do not. The
  // service opens no font file for it, so it is cheap to ask for often.
  async stamp() {
    const response = await this.#route('/font/stamp');
    return response.json();
  }

  // Calls onChange(faces) with the listing (list(), or faces() with
  // listing: 'faces') at once, again whenever the installed fonts change,
  // and once more when the service answers again after failing. It asks
  // for the stamp every interval ms and for the listing only when the
  // stamp changed. A failed poll goes to onError, if given, and the next
  // waits twice as long, up to 16 intervals; once a poll succeeds, the
  // interval is back. Stops when signal aborts; the promise then resolves.
  watch(onChange, { interval = 2000, signal, listing = 'list', onError } = {}) {
    if (typeof onChange !== 'function') {
      throw new FontBridgeError('fontbridge: watch() needs a function to call', { reason: 'argument' });
    }
    if (!(Number.isFinite(interval) && interval > 0)) {
      throw new FontBridgeError('fontbridge: watch() needs an interval above 0 ms', { reason: 'argument' });
    }
    if (!['list', 'faces'].includes(listing)) {
      throw new FontBridgeError('fontbridge: watch() lists "list" or "faces"', { reason: 'argument' });
    }
    return this.#watch(onChange, { interval, signal, route: `/font/${listing}`, onError });
  }

  async #watch(onChange, { interval, signal, route, onError }) {
    let known = null;  // the stamp of the faces last handed over
    let wait = interval;
    // The watch goes on whatever onError does. Without it a failed poll
    // goes unsaid, while an error of onChange, the page's own, is reported.
    const report = (err, { quiet }) => {
      try {
        if (onError) {
          onError(err);
        } else if (!quiet) {
          globalThis.reportError?.(err);
        }
      } catch (thrown) {
        globalThis.reportError?.(thrown);
      }
    };
    while (!signal?.aborted) {
      let faces = null;
      try {
        const stamp = await this.stamp();
        if (stamp !== known) {
          const response = await this.#route(route);
          faces = await response.json();
          // The listing's tag is the stamp of what it read, which may
          // already hold a change made after the stamp above.
          known = stampOfTag(response.headers.get('ETag')) ?? stamp;
        }
        wait = interval;
      } catch (err) {
        // Whatever the service has when it answers again is news.
        known = null;
        wait = Math.min(wait * 2, interval * WatchBackoffIntervals);
        report(err, { quiet: true });
      }
      if (faces !== null && !signal?.aborted) {
        try {
          await onChange(faces);
        } catch (err) {
          report(err, { quiet: false });
        }
      }
      await pause(wait, signal);
    }
  }

  // The bytes of "/font/file" for name: a full path from the listing, or a
  // file name, which the service also matches in part (README.md).
  async file(name) {
    if (typeof name !== 'string' || name === '') {
      throw new FontBridgeError('fontbridge: file() needs a font file name', { reason: 'argument' });
    }
    let download = this.#downloads.get(name);
    if (!download) {
      download = this.#route('/font/file', { fn: name }).then((response) => response.arrayBuffer());
      this.#downloads.set(name, download);
      const forget = () => this.#downloads.delete(name);
      download.then(forget, forget);
    }
    return download;
  }

  // A FontFace holding the face (one element of list()), loaded and added to
  // document.fonts. Use its .family in CSS; loading the same face again gives
  // the same FontFace.
  load(face) {
    const fileName = face?.Path || face?.FileName;
    if (!fileName) {
      return Promise.reject(new FontBridgeError('fontbridge: load() needs a face from list()', { reason: 'argument' }));
    }
    // A collection may hold faces of one PostScript name in different
    // families, each listed on its own.
    const faceKey = [fileName, face.PostScript ?? '', face.FamilyName ?? '', face.Index ?? '',
      face.Instance ?? '', variationSettings(face)].join('\n');
    let loading = this.#faces.get(faceKey);
    if (!loading) {
      loading = this.#loadFace(fileName, face);
      this.#faces.set(faceKey, loading);
      loading.catch(() => this.#faces.delete(faceKey));
    }
    return loading;
  }

  async #loadFace(fileName, face) {
    let bytes = await this.file(fileName);
    // A page's FontFace takes only the first face of a collection, so the
    // wanted face is copied out into a font file of its own.
    if (isCollection(bytes)) {
      bytes = faceFromCollection(bytes, face);
    }
    const fontFace = new FontFace(`${this.#familyPrefix}-${++this.#faceCount}`, bytes, instanceDescriptors(face));
    try {
      await fontFace.load();
    } catch (err) {
      throw new FontBridgeError(`fontbridge: the browser cannot use ${face.PostScript || fileName}: ${err.message}`,
        { reason: 'font' });
    }
    document.fonts.add(fontFace);
    return fontFace;
  }

  // A FontFace that draws text in the face (an element of faces(), or of
  // list() for a face that is alone in its file): the service's preview,
  // a static font of the face holding only the glyphs that the text needs,
  // pinned at the face's named instance or at its default coordinates. It
  // is loaded and added to document.fonts under a family name of its own,
  // and kept for the page's life: the same face and text give the same
  // FontFace. Characters the face lacks are left to the page's fallback.
  preview(face, text) {
    const fileName = face?.Path || face?.FileName;
    if (!fileName) {
      return Promise.reject(new FontBridgeError('fontbridge: preview() needs a face from faces() or list()',
        { reason: 'argument' }));
    }
    if (typeof text !== 'string' || text === '') {
      return Promise.reject(new FontBridgeError('fontbridge: preview() needs a text to draw', { reason: 'argument' }));
    }
    if ([...text].length > MaxPreviewCodePoints) {
      return Promise.reject(new FontBridgeError(
        `fontbridge: a preview's text holds at most ${MaxPreviewCodePoints} characters`, { reason: 'argument' }));
    }
    const key = JSON.stringify([fileName, face.Index ?? 0, face.Instance ?? null, text]);
    let loading = this.#previews.get(key);
    if (!loading) {
      loading = this.#loadPreview(fileName, face, text);
      this.#previews.set(key, loading);
      loading.catch(() => this.#previews.delete(key));
    }
    return loading;
  }

  async #loadPreview(fileName, face, text) {
    const query = { fn: fileName, index: String(face.Index ?? 0), text };
    if (face.Instance !== null && face.Instance !== undefined) {
      query.instance = String(face.Instance);
    }
    const bytes = await (await this.#route('/font/preview', query)).arrayBuffer();
    const fontFace = new FontFace(`${this.#familyPrefix}-${++this.#faceCount}`, bytes);
    try {
      await fontFace.load();
    } catch (err) {
      throw new FontBridgeError(`fontbridge: the browser cannot use the preview of ${face.PostScript || fileName}: ` +
        err.message, { reason: 'font' });
    }
    document.fonts.add(fontFace);
    return fontFace;
  }

  async #route(path, extra = {}) {
    let port = this.#port ?? (await this.connect()).port;
    let reply = await this.#get(port, path, extra);
    if (reply.outcome === 'absent') {
      // The service may have been restarted on another of its ports: look
      // for it once more, and ask there.
      if (this.#port === port) {
        this.#port = null;
      }
      port = this.#port ?? (await this.connect()).port;
      reply = await this.#get(port, path, extra);
    }
    if (reply.outcome === 'ok') {
      return reply.response;
    }
    if (reply.outcome === 'absent') {
      if (this.#port === port) {
        this.#port = null;
      }
      throw new FontBridgeError(`fontbridge: the service on port ${port} stopped answering`,
        { reason: 'not-running', attempts: [reply] });
    }
    const why = reply.text || 'its reason is hidden from pages of another origin';
    throw new FontBridgeError(`fontbridge: ${path} failed on port ${port}: ${why}`,
      { reason: refusalReason(reply.text), attempts: [reply], refusal: reply.text });
  }

  // One signed GET. Resolves to { port, outcome: 'ok', response } or to an
  // attempt that did not succeed.
  async #get(port, path, extra = {}) {
    const url = await this.#signedUrl(port, path, extra);
    let response;
    try {
      response = await fetch(url, { cache: 'no-store', credentials: 'omit' });
    } catch {
      // The service sends refusals without cross-origin headers, so the
      // browser fails them just as it fails a port where nothing listens.
      // A no-cors request, whose reply stays unreadable, tells the two apart.
      const answered = await fetch(url, { mode: 'no-cors', cache: 'no-store', credentials: 'omit' })
        .then(() => true, () => false);
      return { port, outcome: answered ? 'refused' : 'absent', text: '', inferred: false };
    }
    if (response.ok) {
      return { port, outcome: 'ok', response };
    }
    const text = (await response.text().catch(() => '')).trim();
    return { port, outcome: 'refused', text, inferred: false };
  }

  async #signedUrl(port, path, extra) {
    const t = String(Math.floor(Date.now() / 1000));
    const r = hex(globalThis.crypto.getRandomValues(new Uint8Array(16)));
    const s = await signature(await this.#key, path + t + r);
    // URLSearchParams writes a blank as "+", which the service reads back as a blank.
    const query = new URLSearchParams({ t, r, s, ...extra });
    return `http://${Host}:${port}${path}?${query}`;
  }
}

// The stamp in an ETag of the service ("<stamp>" in double quotes), or null.
function stampOfTag(tag) {
  return /^"([0-9a-f]+)"$/.exec(tag ?? '')?.[1] ?? null;
}

// Resolves after ms, or as soon as signal aborts.
function pause(ms, signal) {
  return new Promise((resolve) => {
    if (signal?.aborted) {
      resolve();
      return;
    }
    const done = () => {
      clearTimeout(timer);
      signal?.removeEventListener('abort', done);
      resolve();
    };
    const timer = setTimeout(done, ms);
    signal?.addEventListener('abort', done, { once: true });
  });
}

// The key as 16 bytes, from 32 hexadecimal digits (blanks around them, as a
// key file's newline, are ignored) or from 16 bytes in any byte container.
function keyBytes(key) {
  let bytes = null;
  if (typeof key === 'string') {
    const digits = key.trim();
    if (/^[0-9a-fA-F]{32}$/.test(digits)) {
      bytes = Uint8Array.from(digits.match(/../g), (pair) => parseInt(pair, 16));
    }
  } else if (key instanceof ArrayBuffer) {
    bytes = new Uint8Array(key.slice(0));
  } else if (ArrayBuffer.isView(key)) {
    bytes = new Uint8Array(key.buffer.slice(key.byteOffset, key.byteOffset + key.byteLength));
  } else if (Array.isArray(key) && key.every((b) => Number.isInteger(b) && b >= 0 && b <= 255)) {
    bytes = Uint8Array.from(key);
  }
  if (!bytes || bytes.length !== 16) {
    throw new FontBridgeError('fontbridge: the key must be 32 hexadecimal digits or 16 bytes', { reason: 'key' });
  }
  return bytes;
}

async function signature(cryptoKey, message) {
  const mac = await globalThis.crypto.subtle.sign('HMAC', cryptoKey, new TextEncoder().encode(message));
  return hex(new Uint8Array(mac));
}

function hex(bytes) {
  return Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
}

// A page on another origin cannot read the service's refusal. Its requests
// always carry a random value, so the refusal is "time wrong" or "sign wrong";
// the page's own server, whose Date header the page may read, tells whether
// the page's clock is off.
async function nameHiddenRefusals(attempts) {
  const hidden = attempts.filter((a) => a.outcome === 'refused' && a.text === '');
  if (hidden.length === 0) {
    return;
  }
  const skew = await pageClockSkewSeconds();
  const text = skew !== null && Math.abs(skew) > ClockWindowSeconds ? 'time wrong' : 'sign wrong';
  for (const attempt of hidden) {
    attempt.text = text;
    attempt.inferred = true;
  }
}

// How far the page's clock is ahead of its server's, in seconds; null when
// the page has no server to ask.
async function pageClockSkewSeconds() {
  const here = globalThis.location;
  if (!here || !/^https?:$/.test(here.protocol)) {
    return null;
  }
  try {
    const sent = Date.now();
    const response = await fetch(here.href, { method: 'HEAD', cache: 'no-store' });
    const serverTime = Date.parse(response.headers.get('date') ?? '');
    if (Number.isNaN(serverTime)) {
      return null;
    }
    return ((sent + Date.now()) / 2 - serverTime) / 1000;
  } catch {
    return null;
  }
}

function refusalReason(text) {
  return { 'sign wrong': 'sign-wrong', 'time wrong': 'time-wrong' }[text] ?? 'refused';
}

function connectError(attempts, permission) {
  const refused = attempts.find((a) => a.outcome === 'refused');
  const tried = attempts.map((a) => `${a.port}: ${a.outcome === 'absent' ? 'no answer' : a.text}`).join(', ');
  if (refused) {
    return new FontBridgeError(`fontbridge: no service accepted the key on ${Host} (tried ${tried})`,
      { reason: refusalReason(refused.text), attempts, refusal: refused.text });
  }
  // Where the browser cannot say whether it blocked the requests, both
  // causes are named.
  const unsure = permission === 'unknown' && globalThis.location !== undefined && !pageIsOnThisMachine()
    ? '; unless the browser blocks this page\'s requests to this machine' : '';
  return new FontBridgeError(`fontbridge: no service answers on ${Host} (tried ${tried || 'no port'})${unsure}`,
    { reason: 'not-running', attempts });
}

// Each message names the permission and the step that allows it.
function permissionError(state, attempts = []) {
  const allow = `allow it for this site in the browser's site settings (in Chrome and Chromium: ` +
    `the icon left of the address, "${LoopbackSettingLabel}")`;
  const messages = {
    denied: `the browser blocks this site's requests to the service on ${Host}: its "${LoopbackPermission}" ` +
      `permission is denied. To connect, ${allow}, then connect again`,
    prompt: `the browser did not let this site reach the service on ${Host}: its "${LoopbackPermission}" ` +
      `permission was not given (the browser's question was dismissed or not shown). Connect again from a ` +
      `click and choose Allow, or ${allow}`,
    gesture: `this site needs the browser's "${LoopbackPermission}" permission to reach the service on ` +
      `${Host}, and the browser asks for it only after a click or key press: call connect() from one and ` +
      `choose Allow, or ${allow}`,
  };
  return new FontBridgeError(`fontbridge: ${messages[state]}`,
    { reason: 'permission', attempts, permission: state === 'denied' ? 'denied' : 'prompt' });
}

function isCollection(buffer) {
  return buffer.byteLength >= 12 && new DataView(buffer).getUint32(0) === 0x74746366;  // 'ttcf'
}

// The CSS font-variation-settings that draw face (an element of faces()) at
// its coordinates: '"wght" 700, "slnt" -10'; "normal" for a static face.
export function variationSettings(face) {
  const coords = Object.entries(face?.Coordinates ?? {});
  if (coords.length === 0) {
    return 'normal';
  }
  return coords.map(([tag, value]) => `${JSON.stringify(tag)} ${value}`).join(', ');
}

// FontFace descriptors that pin a variable face to its coordinates: the
// registered axes by weight, stretch and style, every axis by
// variationSettings where the browser takes that descriptor. None for a
// static face.
function instanceDescriptors(face) {
  const coords = face?.Coordinates ?? {};
  if (Object.keys(coords).length === 0) {
    return {};
  }
  const descriptors = { variationSettings: variationSettings(face) };
  if ('wght' in coords) {
    descriptors.weight = String(coords.wght);
  }
  if ('wdth' in coords) {
    descriptors.stretch = `${coords.wdth}%`;
  }
  if ((coords.ital ?? 0) >= 0.5) {
    descriptors.style = 'italic';
  } else if ((coords.slnt ?? 0) !== 0) {
    descriptors.style = `oblique ${-coords.slnt}deg`;
  } else if ('ital' in coords || 'slnt' in coords) {
    descriptors.style = 'normal';
  }
  return descriptors;
}

// Copies one face out of a font collection into a font file of its own: its
// table directory with every table it refers to. face is an element of
// list(), or a PostScript name. Of faces filed under one family and
// PostScript name the listing keeps the one read last, so that is the one
// taken; the family tells apart faces of one PostScript name that the
// listing shows each on its own.
export function faceFromCollection(buffer, face) {
  const postScript = typeof face === 'string' ? face : face?.PostScript;
  const family = typeof face === 'string' ? undefined : face?.FamilyName;
  const view = new DataView(buffer);
  const fail = (why) => new FontBridgeError(`fontbridge: unusable font collection: ${why}`, { reason: 'font' });
  const need = (offset, length) => {
    if (offset + length > buffer.byteLength) {
      throw fail('it is cut short');
    }
  };
  need(0, 12);
  const count = view.getUint32(8);
  need(12, 4 * count);
  const faces = [];
  for (let i = 0; i < count; i++) {
    const at = view.getUint32(12 + 4 * i);
    need(at, 12);
    const tableCount = view.getUint16(at + 4);
    need(at + 12, 16 * tableCount);
    const tables = [];
    for (let j = 0; j < tableCount; j++) {
      const row = at + 12 + 16 * j;
      const table = {
        tag: view.getUint32(row), checksum: view.getUint32(row + 4),
        offset: view.getUint32(row + 8), length: view.getUint32(row + 12),
      };
      need(table.offset, table.length);
      tables.push(table);
    }
    faces.push({ version: view.getUint32(at), tables });
  }
  const named = faces.filter((f) => nameStrings(view, f.tables, PostScriptNameIds).includes(postScript));
  if (named.length === 0) {
    throw fail(`it holds no face named ${postScript}`);
  }
  const ofFamily = family === undefined
    ? [] : named.filter((f) => nameStrings(view, f.tables, FamilyNameIds).includes(family));
  return sfnt(buffer, (ofFamily.length > 0 ? ofFamily : named).at(-1));
}

function sfnt(buffer, { version, tables }) {
  const headerLength = 12 + 16 * tables.length;
  const padded = (n) => (n + 3) & ~3;
  const size = tables.reduce((sum, t) => sum + padded(t.length), headerLength);
  const out = new Uint8Array(size);
  const view = new DataView(out.buffer);
  const power = 2 ** Math.floor(Math.log2(tables.length));
  view.setUint32(0, version);
  view.setUint16(4, tables.length);
  view.setUint16(6, 16 * power);
  view.setUint16(8, Math.log2(power));
  view.setUint16(10, 16 * (tables.length - power));
  let offset = headerLength;
  tables.forEach((table, j) => {
    const row = 12 + 16 * j;
    view.setUint32(row, table.tag);
    view.setUint32(row + 4, table.checksum);
    view.setUint32(row + 8, offset);
    view.setUint32(row + 12, table.length);
    out.set(new Uint8Array(buffer, table.offset, table.length), offset);
    offset += padded(table.length);
  });
  return out.buffer;
}

const PostScriptNameIds = [6];
// The service's family name is one of these: the WWS family (21), the
// typographic family (16) or the family (1), whichever the face has first.
const FamilyNameIds = [21, 16, 1];

// Every string of a face's name table under one of the name IDs given.
function nameStrings(view, tables, nameIds) {
  const name = tables.find((t) => t.tag === 0x6e616d65);  // 'name'
  if (!name || name.length < 6) {
    return [];
  }
  const count = view.getUint16(name.offset + 2);
  const storage = name.offset + view.getUint16(name.offset + 4);
  const names = [];
  for (let i = 0; i < count && 6 + 12 * (i + 1) <= name.length; i++) {
    const row = name.offset + 6 + 12 * i;
    const platform = view.getUint16(row);
    const nameId = view.getUint16(row + 6);
    const length = view.getUint16(row + 8);
    const start = storage + view.getUint16(row + 10);
    if (!nameIds.includes(nameId) || start + length > view.byteLength) {
      continue;
    }
    const bytes = new Uint8Array(view.buffer, start, length);
    // Unicode and Windows records are UTF-16BE; Mac ones are single bytes,
    // read here as Latin-1, which is ASCII for any PostScript name.
    names.push(platform === 0 || platform === 3
      ? new TextDecoder('utf-16be').decode(bytes)
      : String.fromCharCode(...bytes));
  }
  return names;
}
