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
// The permission of Local Network Access that covers requests to this machine.
const LoopbackPermission = 'loopback-network';
// What Chrome and Chromium call it in a site's settings.
const LoopbackSettingLabel = 'Apps on device';
// The CSS font-stretch of each width class, 1 to 9.
const WidthClassPercents = [50, 62.5, 75, 87.5, 100, 112.5, 125, 150, 200];
// While the service does not answer, a watch waits twice as long after each
// failed poll, up to this many intervals.
const WatchBackoffIntervals = 16;
// A watch's stream of change events is opened again this long after it
// ended, twice as long after each time up to the most; a stream that lived
// StreamSettledMs sets the wait back.
const StreamRetryMs = 1000;
const StreamRetryMaxMs = 30000;
const StreamSettledMs = 30000;
// What the service's 404 says, and its refusal of a stream while it has as
// many open as it keeps.
const RouteMissingText = '404 page not found';
const StreamsTaken = /^too many event streams are open: at most \d+$/;
// The most one line, or the data of one event, of "/font/events" may hold:
// a stamp event is some fifty characters.
const MaxEventChars = 65536;
// What the tabs that share a stream say to each other: a stamp, a failure
// of the service, and a new tab's question for the last stamp.
const FeedStamp = 'stamp';
const FeedError = 'error';
const FeedAsk = 'ask';
// What the service's consent page and the client say to each other.
const PairHello = 'fontbridge-pair-hello';
const PairAnswer = 'fontbridge-pair';
const PairKey = /^[0-9a-f]{32}$/;
// A closed window fires no event, so pair() looks this often whether its
// popup is still open.
const PopupPollMs = 200;
const PopupFeatures = 'popup,width=520,height=680';

export class FontBridgeError extends Error {
  // reason: what went wrong, one of the words listed in README.md.
  // attempts: one { port, outcome, text, inferred } per port tried, outcome
  // being 'refused', 'absent' or 'failed'; inferred stays false, the text
  // being the service's own. refusal: the service's refusal text ("sign
  // wrong", "time wrong", "cannot find font ...") when one was the cause,
  // else ''.
  // permission: the "loopback-network" state ('denied' or 'prompt') when
  // reason is 'permission', else null. cause: the error beneath, if any.
  constructor(message, { reason = 'refused', attempts = [], refusal = '', permission = null, cause } = {}) {
    super(message, cause === undefined ? undefined : { cause });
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
    /^127\.\d{1,3}\.\d{1,3}\.\d{1,3}$/.test(host) || /^\[::ffff:7f[0-9a-f]{2}:[0-9a-f]{1,4}\]$/.test(host);
}

export class FontBridge {
  #key;
  #ports;
  #port = null;
  #accepted = false;      // whether a port has accepted the key in this bridge's life
  #connecting = null;     // the probe in flight, shared by every caller
  #previewPrefix;
  #previewCount = 0;
  #faces = new Map();     // face, family and descriptors -> SharedWork of a FontFace, kept: it stays in document.fonts
  #previews = new Map();  // face and text -> SharedWork of a FontFace, kept like #faces
  #downloads = new Map(); // fn -> SharedWork of an ArrayBuffer, only while in flight
  #records = null;        // the last records of faces() this bridge has: { serial, work }
  #recordsSerial = 0;
  #paired;                // whether the key is one pair() gave this page's origin

  // key: 32 hexadecimal digits, or 16 bytes: the signing key, or the key of
  // this page's origin that pair() gave. ports: where to look for the
  // service, in order; the service's own five unless given. port: the port
  // pair() found, tried first. paired: the key is one pair() gave, so that
  // a refusal of it asks whether the site is still paired.
  constructor({ key, ports = Ports, port, paired = false } = {}) {
    const bytes = keyBytes(key);
    if (port !== undefined && port !== null && !(Number.isInteger(port) && port > 0 && port < 65536)) {
      throw new FontBridgeError('fontbridge: the port must be a whole number from 1 to 65535', { reason: 'argument' });
    }
    const subtle = globalThis.crypto?.subtle;
    if (!subtle) {
      throw new FontBridgeError('fontbridge: WebCrypto is not available here; ' +
        'serve the page over https or from this machine', { reason: 'insecure' });
    }
    this.#key = subtle.importKey('raw', bytes, { name: 'HMAC', hash: 'SHA-256' }, false, ['sign']);
    this.#ports = port === undefined || port === null ? [...ports] : [port, ...[...ports].filter((p) => p !== port)];
    this.#paired = paired === true;
    // A preview holds only the glyphs of its text, so each has a family of
    // its own, named after a random token so that it cannot collide with the
    // page's own fonts, nor with those of another FontBridge.
    this.#previewPrefix = 'fontbridge-' + hex(globalThis.crypto.getRandomValues(new Uint8Array(6)));
  }

  get port() {
    return this.#port;
  }

  // Asks each port in order for a signed "/font/version" and keeps the first
  // that accepts the key. Resolves to { port, version }. Call it from a user
  // gesture: a public site's first request to 127.0.0.1 makes the browser
  // ask for its permission. signal aborts the call; timeout (ms) bounds it,
  // with no bound unless given.
  connect({ signal, timeout } = {}) {
    if (timeout !== undefined && !(typeof timeout === 'number' && timeout >= 0)) {
      return Promise.reject(new FontBridgeError('fontbridge: connect() needs a timeout of 0 ms or more',
        { reason: 'argument' }));
    }
    if (signal?.aborted) {
      return Promise.reject(signal.reason);
    }
    if (!this.#connecting || this.#connecting.abandoned) {
      const progress = { attempts: [], asking: null };
      const work = new SharedWork((inner) => this.#probe(inner, progress));
      work.progress = progress;
      this.#connecting = work;
      const done = () => {
        if (this.#connecting === work) {
          this.#connecting = null;
        }
      };
      work.promise.then(done, done);
    }
    const work = this.#connecting;
    if (timeout === undefined || timeout === Infinity) {
      return work.join(signal);
    }
    const timer = new AbortController();
    const clock = setTimeout(() => timer.abort(new DOMException(`connect() took over ${timeout} ms`, 'TimeoutError')),
      timeout);
    return work.join(eitherSignal(signal, timer.signal))
      .catch((err) => {
        if (timer.signal.aborted && err === timer.signal.reason) {
          return this.#timedOut(timeout, work.progress, err);
        }
        throw err;
      })
      .finally(() => clearTimeout(clock));
  }

  // What a connect() that ran out of time says: the browser's question may
  // still be open, else the ports did not answer in time.
  async #timedOut(timeout, { attempts, asking }, cause) {
    const tried = [...attempts];
    if (asking !== null) {
      tried.push({ port: asking, outcome: 'absent', text: `no answer within ${timeout} ms`, inferred: false });
    }
    if ((await loopbackPermission()) === 'prompt') {
      throw permissionError('prompt', tried, cause);
    }
    const said = tried.map((a) => `${a.port}: ${a.outcome === 'absent' ? a.text || 'no answer' : a.text}`).join(', ');
    throw new FontBridgeError(`fontbridge: no service answered on ${Host} within ${timeout} ms ` +
      `(tried ${said || 'no port'})`, { reason: 'not-running', attempts: tried, cause });
  }

  async #probe(signal, progress) {
    this.#port = null;
    const before = await loopbackPermission();
    // The browser's advice: no request to this machine while the permission
    // is undecided, unless the person has just asked for one.
    if (before === 'prompt' && globalThis.navigator?.userActivation?.isActive === false) {
      throw permissionError('gesture');
    }
    const { attempts } = progress;
    for (const port of this.#ports) {
      progress.asking = port;
      const reply = await this.#get(port, '/font/version', {}, signal);
      progress.asking = null;
      if (reply.outcome === 'ok') {
        const version = await reply.response.json().catch(() => null);
        signal.throwIfAborted();
        if (typeof version === 'string') {
          this.#port = port;
          this.#accepted = true;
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
    throw await this.#unpairedOr(connectError(attempts, after, this.#accepted), signal);
  }

  // Whether the service pairs this page's origin: it asks "/pair/status" of
  // the service found, or of the first port that answers it. Unlike the
  // other calls it needs no key that works.
  async paired({ signal } = {}) {
    const ports = this.#port === null ? this.#ports : [this.#port, ...this.#ports.filter((p) => p !== this.#port)];
    return (await findPairingService(ports, signal)).paired;
  }

  // err, or reason "unpaired" in its place when err is a refusal of a
  // paired key and the service that refused it no longer pairs this origin.
  async #unpairedOr(err, signal) {
    const refusal = err.attempts.find((a) => a.outcome === 'refused' && a.text === 'sign wrong');
    if (!this.#paired || !refusal) {
      return err;
    }
    const status = await pairStatus(refusal.port, signal);
    if (status.outcome !== 'ok' || status.paired) {
      return err;
    }
    return new FontBridgeError(`fontbridge: the service on port ${refusal.port} refused this site's key: ` +
      'the site is not paired with it any more (its pairing was removed); pair it again',
    { reason: 'unpaired', attempts: err.attempts, refusal: 'sign wrong' });
  }

  // The faces of "/font/list": objects with PostScript, FileName, FontName,
  // FamilyName, Stretch, Weight, Slant, Style and Path. Their order means
  // nothing. The array's stamp is the stamp of what the service listed.
  list({ signal } = {}) {
    return this.#listing('/font/list', signal);
  }

  // The faces and named instances of "/font/faces": the members of list()
  // and Index, Instance (null for the face as stored), Axes, Coordinates,
  // Size and Modified. Ordered by family, then PostScript name. The array's
  // stamp is the stamp of what the service listed.
  async faces({ signal } = {}) {
    const records = await this.#listing('/font/faces', signal);
    this.#keepRecords(records);
    return records;
  }

  async #listing(path, signal) {
    const response = await this.#route(path, {}, signal);
    const faces = await readJson(response, path, signal);
    if (!Array.isArray(faces)) {
      throw new FontBridgeError(`fontbridge: ${path} answered with no array`, { reason: 'refused' });
    }
    // A property the array's JSON, and a comparison of its elements, leave out.
    Object.defineProperty(faces, 'stamp', { value: stampOfTag(response.headers.get('ETag')), enumerable: false });
    return faces;
  }

  // What preview() looks a face of list() up in.
  #keepRecords(records) {
    const work = SharedWork.done(records);
    this.#records = { serial: ++this.#recordsSerial, work };
  }

  // The stamp of "/font/stamp": hexadecimal digits that change whenever the
  // installed fonts may have, and stay the same while they do not. The
  // service opens no font file for it, so it is cheap to ask for often.
  async stamp({ signal } = {}) {
    const response = await this.#route('/font/stamp', {}, signal);
    return readJson(response, '/font/stamp', signal);
  }

  // Calls onChange(faces) with the listing (list(), or faces() with
  // listing: 'faces') at once, unless its stamp is since, again whenever
  // the installed fonts change, and once more when the service answers
  // again after failing. It learns of changes from the stamps of
  // "/font/events", one stream shared by the tabs that watch the same
  // service, and asks for the listing only when the stamp changed; a
  // service without the route is polled at "/font/stamp" every interval
  // ms. A failure of the service goes to onError, if given, and the watch
  // tries again later, waiting longer each time. Stops when signal aborts;
  // the promise then resolves.
  watch(onChange, { interval = 2000, signal, listing = 'list', onError, since } = {}) {
    if (typeof onChange !== 'function') {
      throw new FontBridgeError('fontbridge: watch() needs a function to call', { reason: 'argument' });
    }
    if (!(Number.isFinite(interval) && interval > 0)) {
      throw new FontBridgeError('fontbridge: watch() needs an interval above 0 ms', { reason: 'argument' });
    }
    if (!['list', 'faces'].includes(listing)) {
      throw new FontBridgeError('fontbridge: watch() lists "list" or "faces"', { reason: 'argument' });
    }
    if (since !== undefined && since !== null && typeof since !== 'string') {
      throw new FontBridgeError('fontbridge: watch() starts from a stamp, a string', { reason: 'argument' });
    }
    if (onError !== undefined && typeof onError !== 'function') {
      throw new FontBridgeError('fontbridge: watch() reports to a function', { reason: 'argument' });
    }
    return this.#watch(onChange, { interval, signal, listing, onError, since: since ?? null });
  }

  async #watch(onChange, { interval, signal, listing, onError, since }) {
    let known = since;  // the stamp of the faces the page has, null when unknown
    let retry = StreamRetryMs;
    // The watch goes on whatever onError does. Without it a failure of the
    // service goes unsaid, while an error of onChange, the page's own, is
    // reported.
    const report = (err, { quiet }) => {
      try {
        if (onError) {
          onError(err);
        } else if (!quiet) {
          globalThis.reportError?.(err.cause);
        }
      } catch (thrown) {
        globalThis.reportError?.(thrown);
      }
    };
    const stop = signal ?? new AbortController().signal;
    const box = new StampBox();
    const feeding = this.#joinFeed(interval, stop, (note) => box.put(note));
    for (;;) {
      const taken = await box.take(stop);
      if (taken === null) {
        break;
      }
      for (const err of taken.errors) {
        // Whatever the service has when it answers again is news.
        known = null;
        report(err, { quiet: true });
      }
      const stamp = taken.stamp;
      if (stamp === null || stamp === known) {
        continue;
      }
      let faces;
      try {
        const had = known;
        faces = listing === 'faces' ? await this.faces({ signal: stop }) : await this.list({ signal: stop });
        // The listing's tag is the stamp of what it read, which may
        // already hold a change made after the stamp above, or none.
        known = faces.stamp ?? stamp;
        retry = StreamRetryMs;
        if (known === had) {
          continue;
        }
      } catch (err) {
        if (stop.aborted) {
          break;
        }
        known = null;
        report(err, { quiet: true });
        // No other stamp may come while nothing changes: the listing is
        // asked for again later, unless a stamp comes first.
        const serial = box.serial;
        pause(retry, stop).then(() => box.again(stamp, serial));
        retry = Math.min(retry * 2, StreamRetryMaxMs);
        continue;
      }
      if (stop.aborted) {
        break;
      }
      try {
        await onChange(faces);
      } catch (err) {
        report(new FontBridgeError(`fontbridge: the watch's onChange threw: ${err?.message ?? err}`,
          { reason: 'callback', cause: err }), { quiet: false });
      }
    }
    await feeding;
  }

  // Hands tell the stamps of the service and its failures ({ stamp } or
  // { error }) until signal aborts. The tabs of one browser that watch one
  // service share one stream: a Web Lock picks the tab that holds it, which
  // passes what it learns on to the others over a BroadcastChannel; when
  // that tab closes, another takes the lock, and the stream. Browsers open
  // only about six connections per host, so a stream per tab would take
  // those that an app's requests need.
  async #joinFeed(interval, signal, tell) {
    const locks = globalThis.navigator?.locks;
    if (typeof locks?.request !== 'function' || typeof globalThis.BroadcastChannel !== 'function') {
      return this.#feedStamps(interval, signal, tell);
    }
    // Named by the service's ports (in any order: a port of pair() comes
    // first) and the key, never by the key itself: tabs that watch another
    // service, or with another key, keep apart.
    const ports = [...new Set(this.#ports)].sort((a, b) => a - b).join(',');
    const name = 'fontbridge-events-' + (await signature(await this.#key, `events ${ports}`)).slice(0, 32);
    if (signal.aborted) {
      return undefined;
    }
    const channel = new BroadcastChannel(name);
    let holding = false;
    let last = null;  // the holder's last stamp, for a tab that asks
    channel.onmessage = ({ data }) => {
      if (holding) {
        if (data?.type === FeedAsk && last !== null) {
          channel.postMessage({ type: FeedStamp, stamp: last });
        }
      } else if (data?.type === FeedStamp && typeof data.stamp === 'string') {
        tell({ stamp: data.stamp });
      } else if (data?.type === FeedError) {
        tell({ error: new FontBridgeError(String(data.message), { reason: String(data.reason),
          refusal: String(data.refusal ?? ''), permission: data.permission ?? null }) });
      }
    };
    // A tab that holds the stream already tells its last stamp.
    channel.postMessage({ type: FeedAsk });
    try {
      await locks.request(name, { signal }, async () => {
        holding = true;
        await this.#feedStamps(interval, signal, (note) => {
          if (note.error) {
            last = null;
            // What a FontBridgeError says, without its cause and attempts,
            // which may not be cloned.
            channel.postMessage({ type: FeedError, message: String(note.error?.message ?? note.error),
              reason: note.error?.reason ?? 'not-running', refusal: note.error?.refusal ?? '',
              permission: note.error?.permission ?? null });
          } else {
            last = note.stamp;
            channel.postMessage({ type: FeedStamp, stamp: note.stamp });
          }
          tell(note);
        });
      });
    } catch {
      // Aborted while another tab held the lock, or refused, as for a
      // document of an opaque origin: then the tab holds a stream of its own.
      if (!signal.aborted && !holding) {
        channel.close();
        return this.#feedStamps(interval, signal, tell);
      }
    } finally {
      channel.close();
    }
    return undefined;
  }

  // The stamps of "/font/events" as they come, through fetch so that
  // every connection is signed afresh. The stream is opened again after it
  // ends or the service goes, 1 s later, then twice as long after each time
  // up to 30 s; a stream that lived 30 s sets the wait back to 1 s. A
  // service without the route (404, or a refusal that the browser hides
  // from a page, as an older service sends them) is polled at "/font/stamp"
  // every interval ms instead, twice as long after each failed poll up to
  // 16 intervals; once it fails, the stream is asked for again, since what
  // answers next may be newer. A service whose streams are all taken is
  // polled until the stream's next try.
  async #feedStamps(interval, signal, tell) {
    let polling = false;  // the service answered the route with 404, or has no stream to spare
    let polled = false;   // it was last reached by polling, whose waits hold
    let streamAgainAt = null;  // while its streams are all taken, when to ask for one again
    let pollWait = interval;
    let retry = StreamRetryMs;
    while (!signal.aborted) {
      if (polling && streamAgainAt !== null && Date.now() >= streamAgainAt) {
        polling = false;
        streamAgainAt = null;
      }
      if (polling) {
        try {
          tell({ stamp: await this.stamp({ signal }) });
          pollWait = interval;
        } catch (err) {
          if (signal.aborted) {
            break;
          }
          tell({ error: err });
          polling = false;
          pollWait = Math.min(pollWait * 2, interval * WatchBackoffIntervals);
        }
        await pause(pollWait, signal);
        continue;
      }
      const opened = Date.now();
      let response;
      try {
        response = await this.#route('/font/events', {}, signal);
      } catch (err) {
        if (signal.aborted) {
          break;
        }
        if (routeMissing(err)) {
          polling = polled = true;
          streamAgainAt = null;
          continue;
        }
        // The service is there, and its streams are taken (by other
        // browsers, or other profiles of this one): the stamp is polled
        // meanwhile, which is no failure of the service.
        if (err instanceof FontBridgeError && StreamsTaken.test(err.refusal)) {
          polling = polled = true;
          streamAgainAt = Date.now() + retry;
          retry = Math.min(retry * 2, StreamRetryMaxMs);
          continue;
        }
        tell({ error: err });
        if (polled) {
          pollWait = Math.min(pollWait * 2, interval * WatchBackoffIntervals);
          await pause(pollWait, signal);
        } else {
          await pause(retry, signal);
          retry = Math.min(retry * 2, StreamRetryMaxMs);
        }
        continue;
      }
      polled = false;
      streamAgainAt = null;
      await readStamps(response, (stamp) => tell({ stamp }), signal);
      if (Date.now() - opened >= StreamSettledMs) {
        retry = StreamRetryMs;
      }
      await pause(retry, signal);
      retry = Math.min(retry * 2, StreamRetryMaxMs);
    }
  }

  // The bytes of "/font/file" for name: a full path from the listing, or a
  // file name, which the service also matches in part (README.md).
  file(name, { signal } = {}) {
    if (typeof name !== 'string' || name === '') {
      return Promise.reject(new FontBridgeError('fontbridge: file() needs a font file name', { reason: 'argument' }));
    }
    let download = this.#downloads.get(name);
    if (!download || download.abandoned) {
      download = new SharedWork(async (inner) => {
        const response = await this.#route('/font/file', { fn: name }, inner);
        return readBody(response, (r) => r.arrayBuffer(), '/font/file', inner);
      });
      this.#downloads.set(name, download);
      const forget = () => {
        if (this.#downloads.get(name) === download) {
          this.#downloads.delete(name);
        }
      };
      download.promise.then(forget, forget);
    }
    return download.join(signal);
  }

  // A FontFace holding the face (one element of list() or faces()), loaded
  // and added to document.fonts, with the face's weight, stretch and style
  // as descriptors, so that faces loaded under one family form a CSS family
  // of them. family: the family name; "fontbridge " and the PostScript name
  // (and " #" and the instance) unless given. Loading the same face under
  // the same family again gives the same FontFace.
  load(face, { family, signal } = {}) {
    const fileName = face?.Path || face?.FileName;
    if (!fileName) {
      return Promise.reject(new FontBridgeError('fontbridge: load() needs a face from list() or faces()',
        { reason: 'argument' }));
    }
    if (family !== undefined && (typeof family !== 'string' || family.trim() === '')) {
      return Promise.reject(new FontBridgeError('fontbridge: load() needs a family name that is not empty',
        { reason: 'argument' }));
    }
    const name = family ?? defaultFamily(face, fileName);
    const descriptors = faceDescriptors(face);
    // A collection may hold faces of one PostScript name in different
    // families, each listed on its own.
    const faceKey = JSON.stringify([fileName, face.PostScript ?? '', face.FamilyName ?? '', face.Index ?? '',
      face.Instance ?? '', name, descriptors]);
    let loading = this.#faces.get(faceKey);
    if (!loading || loading.abandoned) {
      loading = new SharedWork((inner) => this.#loadFace(fileName, face, name, descriptors, inner));
      this.#faces.set(faceKey, loading);
      loading.promise.catch(() => {
        if (this.#faces.get(faceKey) === loading) {
          this.#faces.delete(faceKey);
        }
      });
    }
    return loading.join(signal);
  }

  async #loadFace(fileName, face, family, descriptors, signal) {
    let bytes = await this.file(fileName, { signal });
    // A page's FontFace takes only the first face of a collection, so the
    // wanted face is copied out into a font file of its own.
    if (isCollection(bytes)) {
      bytes = faceFromCollection(bytes, face);
    }
    return addFontFace(new FontFace(family, bytes, descriptors), face.PostScript || fileName, signal);
  }

  // A FontFace that draws text in the face (an element of faces() or of
  // list()): the service's preview, a static font of the face holding only
  // the glyphs that the text needs, pinned at the face's named instance or
  // at its default coordinates. A face of list() is looked up in faces()
  // for its index in its file. It is loaded and added to document.fonts
  // under a family name of its own, and kept for the page's life: the same
  // face and text give the same FontFace. Characters the face lacks are
  // left to the page's fallback.
  preview(face, text, { signal } = {}) {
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
    const which = Number.isInteger(face.Index) ? face.Index : [face.PostScript ?? null, face.FamilyName ?? null];
    const key = JSON.stringify([fileName, which, face.Instance ?? null, text]);
    let loading = this.#previews.get(key);
    if (!loading || loading.abandoned) {
      loading = new SharedWork((inner) => this.#loadPreview(fileName, face, text, inner));
      this.#previews.set(key, loading);
      loading.promise.catch(() => {
        if (this.#previews.get(key) === loading) {
          this.#previews.delete(key);
        }
      });
    }
    return loading.join(signal);
  }

  async #loadPreview(fileName, face, text, signal) {
    const index = Number.isInteger(face.Index) ? face.Index : await this.#indexOf(face, fileName, signal);
    const query = { fn: fileName, index: String(index), text };
    if (face.Instance !== null && face.Instance !== undefined) {
      query.instance = String(face.Instance);
    }
    const response = await this.#route('/font/preview', query, signal);
    const bytes = await readBody(response, (r) => r.arrayBuffer(), '/font/preview', signal);
    const fontFace = new FontFace(`${this.#previewPrefix}-${++this.#previewCount}`, bytes);
    return addFontFace(fontFace, `the preview of ${face.PostScript || fileName}`, signal);
  }

  // The index in its file of a face of list(), as faces() lists it: of the
  // faces stored in that file under its PostScript name (and family), the
  // last, which is the one the listing shows. The records are fetched once
  // and kept; once more when the face is missing from those kept.
  async #indexOf(face, fileName, signal) {
    const asked = this.#recordsSerial;
    for (;;) {
      if (!this.#records || this.#records.work.abandoned) {
        const work = new SharedWork((inner) => this.#listing('/font/faces', inner));
        const kept = { serial: ++this.#recordsSerial, work };
        this.#records = kept;
        work.promise.catch(() => {
          if (this.#records === kept) {
            this.#records = null;
          }
        });
      }
      const { serial, work } = this.#records;
      const index = indexIn(await work.join(signal), face, fileName);
      if (index !== null) {
        return index;
      }
      if (serial > asked) {
        throw new FontBridgeError(`fontbridge: the service lists no face ${face.PostScript ?? '(without a ' +
          'PostScript name)'} in ${fileName}`, { reason: 'font' });
      }
      if (this.#records?.serial === serial) {
        this.#records = null;
      }
    }
  }

  async #route(path, extra = {}, signal) {
    signal?.throwIfAborted();
    let port = this.#port ?? (await this.connect({ signal })).port;
    let reply = await this.#get(port, path, extra, signal);
    let found = null;  // the port a connect() of this call found
    // A refusal of the key there means the service that took it is gone.
    if (reply.outcome === 'absent' || (reply.outcome === 'refused' && reply.text === 'sign wrong')) {
      // The service may have been restarted on another of its ports, and
      // another program, or a fontbridge with another key, may hold this
      // one now: look for it once more, and ask there.
      if (this.#port === port) {
        this.#port = null;
      }
      port = this.#port ?? (found = (await this.connect({ signal })).port);
      reply = await this.#get(port, path, extra, signal);
    }
    if (reply.outcome === 'ok') {
      return reply.response;
    }
    if (reply.outcome === 'absent' && found === port) {
      // It has just taken the key and answered, so this reply came and the
      // browser hid it: a fontbridge older than this client sends its
      // refusals without cross-origin headers.
      throw new FontBridgeError(`fontbridge: ${path} failed on port ${port}, and the browser hides why from ` +
        'this page: the service is older than this client',
      { reason: 'refused', attempts: [reply], cause: reply.cause });
    }
    if (reply.outcome === 'absent') {
      if (this.#port === port) {
        this.#port = null;
      }
      throw new FontBridgeError(`fontbridge: the service on port ${port} stopped answering`,
        { reason: 'not-running', attempts: [reply], cause: reply.cause });
    }
    throw await this.#unpairedOr(new FontBridgeError(
      `fontbridge: ${path} failed on port ${port}: ${reply.text || 'no reason given'}`,
      { reason: refusalReason(reply.text), attempts: [reply], refusal: reply.text }), signal);
  }

  // One signed GET. Resolves to { port, outcome: 'ok', response } or to an
  // attempt that did not succeed (whose cause, not enumerable, is the
  // browser's error); rejects with signal's reason once it aborts.
  async #get(port, path, extra, signal) {
    const url = await this.#signedUrl(port, path, extra);
    signal?.throwIfAborted();
    let response;
    try {
      response = await fetch(url, { cache: 'no-store', credentials: 'omit', signal });
    } catch (err) {
      signal?.throwIfAborted();
      // The service's refusals are readable, so this is no answer at all, or
      // the browser blocked the request.
      const attempt = { port, outcome: 'absent', text: '', inferred: false };
      return Object.defineProperty(attempt, 'cause', { value: err });
    }
    if (response.ok) {
      return { port, outcome: 'ok', response };
    }
    const text = (await untilAborted(response.text(), signal).catch(() => {
      signal?.throwIfAborted();
      return '';
    })).trim();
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

// Pairs this page's origin with the service: opens the service's consent
// page in a popup, where the person allows it or not, and resolves to
// { key, port }: a key of this origin's own, for new FontBridge({ key, port,
// paired: true }). Call it from a click: the popup is opened before
// anything else, while the browser still counts the click. ports: where
// to look for the service, in order. Rejects with a FontBridgeError whose
// reason is "blocked", "not-running", "permission", "denied", "closed" or
// "opener", or with signal's reason once it aborts.
export function pair({ signal, ports = Ports } = {}) {
  if (signal?.aborted) {
    return Promise.reject(signal.reason);
  }
  // The service pairs only origins that a key can serve: the page's
  // requests are signed with WebCrypto, and an opaque origin names no site.
  const origin = globalThis.location?.origin;
  if (globalThis.window && (!globalThis.isSecureContext || !origin || origin === 'null')) {
    return Promise.reject(new FontBridgeError('fontbridge: only a page served over https, or from this machine, ' +
      `can be paired; this one's origin is ${origin || 'none'}`, { reason: 'insecure' }));
  }
  // Nothing may be awaited before this: a popup opened later is no longer
  // the click's, and the browser blocks it.
  let popup = null;
  try {
    popup = globalThis.window?.open('about:blank', '_blank', PopupFeatures) ?? null;
  } catch {
    // A refusal may be thrown rather than be null.
  }
  if (!popup) {
    return Promise.reject(new FontBridgeError('fontbridge: the browser blocked the window in which fontbridge ' +
      'asks whether to pair this site: call pair() from a click, and allow pop-ups for this site',
    { reason: 'blocked' }));
  }
  showSearching(popup);
  const done = pairThrough(popup, [...ports], signal);
  done.catch(() => {}).finally(() => {
    if (!popup.closed) {
      popup.close();
    }
  });
  return done;
}

// While the service is looked for, the popup says so: it is still this
// page's own blank document.
function showSearching(popup) {
  try {
    popup.document.title = 'fontbridge';
    popup.document.body.textContent = 'Looking for fontbridge on this computer…';
  } catch {
    // Not ours to write into; it is navigated away soon anyway.
  }
}

async function pairThrough(popup, ports, signal) {
  const { port } = await findPairingService(ports, signal);
  if (popup.closed) {
    throw pairClosedError(false, true);
  }
  const service = `http://${Host}:${port}`;
  return new Promise((resolve, reject) => {
    let hello = false;     // whether the consent page has spoken to this page
    let closedSeen = false;
    const finish = (settle, value) => {
      clearInterval(watch);
      globalThis.removeEventListener('message', onMessage);
      signal?.removeEventListener('abort', onAbort);
      settle(value);
    };
    // Only the popup, at the service's address, speaks for the service;
    // any other window may post anything.
    const onMessage = (event) => {
      if (event.source !== popup || event.origin !== service) {
        return;
      }
      const data = event.data;
      if (data?.type === PairHello && typeof data.nonce === 'string') {
        hello = true;
        // The page's proof that this origin opened it.
        popup.postMessage({ type: PairHello, nonce: data.nonce }, service);
      } else if (data?.type === PairAnswer && data.denied === true) {
        finish(reject, new FontBridgeError('fontbridge: the person chose not to allow this site in fontbridge',
          { reason: 'denied' }));
      } else if (data?.type === PairAnswer && typeof data.key === 'string' && PairKey.test(data.key)) {
        finish(resolve, { key: data.key, port: Number.isInteger(data.port) ? data.port : port });
      }
    };
    const onAbort = () => finish(reject, signal.reason);
    // The page posts its answer and then closes: its message may come
    // after the window is seen closed, so a closed popup counts once it
    // has been seen closed twice.
    const watch = setInterval(() => {
      if (!popup.closed) {
        return;
      }
      if (closedSeen) {
        finish(reject, pairClosedError(hello, false));
      }
      closedSeen = true;
    }, PopupPollMs);
    globalThis.addEventListener('message', onMessage);
    signal?.addEventListener('abort', onAbort, { once: true });
    popup.location.href = `${service}/pair?origin=${encodeURIComponent(globalThis.location.origin)}`;
  });
}

// hello: whether the consent page spoke to this page before its window
// closed; early: it closed while the service was looked for.
function pairClosedError(hello, early) {
  if (hello || early) {
    return new FontBridgeError('fontbridge: the window in which fontbridge asks whether to pair this site was ' +
      'closed before anything was chosen', { reason: 'closed' });
  }
  // An opener whose Cross-Origin-Opener-Policy is same-origin loses its
  // popup the moment the popup goes to another origin, which then looks
  // closed to it.
  return new FontBridgeError('fontbridge: the window in which fontbridge asks whether to pair this site closed ' +
    'before fontbridge\'s page could speak to this page: if this page is served with ' +
    'Cross-Origin-Opener-Policy: same-origin, the browser cuts it off from the windows it opens; serve it with ' +
    'Cross-Origin-Opener-Policy: same-origin-allow-popups', { reason: 'opener' });
}

// What "/pair/status" answers on port for this page's origin: { outcome:
// 'ok', paired } or an attempt that did not succeed, as #get's.
async function pairStatus(port, signal) {
  let response;
  try {
    response = await fetch(`http://${Host}:${port}/pair/status`, { cache: 'no-store', credentials: 'omit', signal });
  } catch (err) {
    signal?.throwIfAborted();
    const attempt = { port, outcome: 'absent', text: '', inferred: false };
    return Object.defineProperty(attempt, 'cause', { value: err });
  }
  const text = (await untilAborted(response.text(), signal).catch(() => {
    signal?.throwIfAborted();
    return '';
  })).trim();
  if (!response.ok) {
    return { port, outcome: 'refused', text, inferred: false };
  }
  let status = null;
  try {
    status = JSON.parse(text);
  } catch {
    // not the service's reply
  }
  if (typeof status?.paired !== 'boolean') {
    return { port, outcome: 'failed', text: 'not a fontbridge pairing status', inferred: false };
  }
  return { port, outcome: 'ok', paired: status.paired };
}

// The first port whose service answers "/pair/status": a service that runs
// for another user refuses, and the next port may be this user's.
async function findPairingService(ports, signal) {
  const attempts = [];
  for (const port of ports) {
    const status = await pairStatus(port, signal);
    if (status.outcome === 'ok') {
      return status;
    }
    attempts.push(status);
  }
  if (attempts.length > 0 && attempts.every((a) => a.outcome === 'absent')) {
    const state = await loopbackPermission();
    if (state === 'denied' || state === 'prompt') {
      throw permissionError(state, attempts);
    }
  }
  const tried = attempts.map((a) => `${a.port}: ${a.outcome === 'absent' ? 'no answer' : a.text}`).join(', ');
  throw new FontBridgeError(`fontbridge: no service that pairs sites answers on ${Host} (tried ${tried || 'no port'})`,
    { reason: 'not-running', attempts, cause: attempts.find((a) => a.cause !== undefined)?.cause });
}

// Work that several calls wait for at once, such as one probe of the ports
// or one download. Each call joins it with a signal of its own and rejects
// with that signal's reason when it aborts; the work itself is aborted, and
// marked abandoned so that no later call joins it, once every call waiting
// for it has been aborted.
class SharedWork {
  #controller = new AbortController();
  #waiting = 0;
  #settled = false;

  constructor(start) {
    this.abandoned = false;
    this.promise = start(this.#controller.signal);
    const settle = () => {
      this.#settled = true;
    };
    this.promise.then(settle, settle);
  }

  static done(value) {
    return new SharedWork(() => Promise.resolve(value));
  }

  join(signal) {
    if (signal?.aborted) {
      return Promise.reject(signal.reason);
    }
    this.#waiting++;
    const joined = signal ? untilAborted(this.promise, signal) : this.promise;
    const leave = () => {
      this.#waiting--;
      if (signal?.aborted && this.#waiting === 0 && !this.#settled) {
        this.abandoned = true;
        this.#controller.abort(signal.reason);
      }
    };
    joined.then(leave, leave);
    return joined;
  }
}

// The stamp in an ETag of the service ("<stamp>" in double quotes), or null.
function stampOfTag(tag) {
  return /^"([0-9a-f]+)"$/.exec(tag ?? '')?.[1] ?? null;
}

// Settles as promise does, unless signal aborts first: then rejects with
// the signal's reason, as fetch() does.
function untilAborted(promise, signal) {
  if (!signal) {
    return promise;
  }
  if (signal.aborted) {
    return Promise.reject(signal.reason);
  }
  return new Promise((resolve, reject) => {
    const abort = () => reject(signal.reason);
    signal.addEventListener('abort', abort, { once: true });
    promise.then(resolve, reject).finally(() => signal.removeEventListener('abort', abort));
  });
}

// A signal that aborts when either does, with its reason.
function eitherSignal(first, second) {
  if (!first) {
    return second;
  }
  // AbortSignal.any lets go of its listeners once the signal it made is gone.
  if (typeof AbortSignal.any === 'function') {
    return AbortSignal.any([first, second]);
  }
  const both = new AbortController();
  for (const signal of [first, second]) {
    if (signal.aborted) {
      both.abort(signal.reason);
      break;
    }
    signal.addEventListener('abort', () => both.abort(signal.reason), { once: true });
  }
  return both.signal;
}

// A reply's body, by read(response); a reply cut short is the service gone.
async function readBody(response, read, path, signal) {
  try {
    return await untilAborted(read(response), signal);
  } catch (err) {
    signal?.throwIfAborted();
    throw new FontBridgeError(`fontbridge: the reply to ${path} broke off: ${err?.message ?? err}`,
      { reason: 'not-running', cause: err });
  }
}

async function readJson(response, path, signal) {
  const text = await readBody(response, (r) => r.text(), path, signal);
  try {
    return JSON.parse(text);
  } catch (err) {
    throw new FontBridgeError(`fontbridge: the reply to ${path} is not JSON`, { reason: 'refused', cause: err });
  }
}

// Loads fontFace and adds it to document.fonts; what: the face, for the
// message. A browser may refuse a font that the service lists (Firefox
// refuses colour fonts of some kinds, for one), and says little why.
async function addFontFace(fontFace, what, signal) {
  try {
    await untilAborted(fontFace.load(), signal);
  } catch (err) {
    signal?.throwIfAborted();
    throw new FontBridgeError(`fontbridge: the browser refused the font ${what}: it cannot draw with it ` +
      `(${err?.name ?? 'Error'}: ${err?.message ?? err})`, { reason: 'font', cause: err });
  }
  document.fonts.add(fontFace);
  return fontFace;
}

// The family a face is loaded under unless the page names one: the same
// on every page load, so that a page's CSS may name it.
function defaultFamily(face, fileName) {
  const name = face.PostScript || fileName.split('/').at(-1);
  return face.Instance === null || face.Instance === undefined
    ? `fontbridge ${name}` : `fontbridge ${name} #${face.Instance}`;
}

// The index in its file of the face of list() given, among records of
// faces(), or null: of the faces as stored in that file under its
// PostScript name (and family, when given), the last.
function indexIn(records, face, fileName) {
  const inFile = face.Path ? (r) => r.Path === face.Path : (r) => r.FileName === fileName;
  let index = null;
  for (const record of records) {
    if (record.Instance === null && inFile(record) && (record.PostScript ?? null) === (face.PostScript ?? null) &&
      (face.FamilyName === undefined || record.FamilyName === face.FamilyName) &&
      Number.isInteger(record.Index) && (index === null || record.Index > index)) {
      index = record.Index;
    }
  }
  return index;
}

// Whether err says that the service has no "/font/events": its 404, or a
// refusal the browser hid, which is how an older service's refusals reach a
// page of another origin.
function routeMissing(err) {
  return err instanceof FontBridgeError && err.reason === 'refused' &&
    (err.refusal === RouteMissingText || err.attempts[0]?.outcome === 'absent');
}

// Reads the event stream of response, handing each stamp to onStamp, until
// it ends, breaks off or signal aborts (fetch's signal ends its body too).
async function readStamps(response, onStamp, signal) {
  const reader = response.body?.getReader();
  if (!reader) {
    return;
  }
  const decoder = new TextDecoder();
  const parser = new EventStreamParser();
  try {
    while (!signal.aborted) {
      const { done, value } = await reader.read();
      if (done) {
        break;
      }
      for (const event of parser.push(decoder.decode(value, { stream: true }))) {
        const stamp = event.type === 'stamp' ? stampOfEvent(event.data) : null;
        if (stamp !== null) {
          onStamp(stamp);
        }
      }
    }
  } catch {
    // Broken off, or past what an event may hold: the stream is opened again.
  } finally {
    reader.cancel().catch(() => {});
  }
}

// The stamp an event's data holds as a JSON string, or null.
function stampOfEvent(data) {
  try {
    const stamp = JSON.parse(data);
    return typeof stamp === 'string' && /^[0-9a-f]+$/.test(stamp) ? stamp : null;
  } catch {
    return null;
  }
}

// The events of a text/event-stream as its text arrives, in pieces that
// may split a line anywhere: lines end in CR LF, LF or CR; a line that
// begins with a colon is a comment; "event" names the event (message
// unless given), each "data" adds a line to its data, and a blank line
// ends it. Other fields are ignored.
class EventStreamParser {
  #text = '';
  #type = '';
  #data = [];
  #dataChars = 0;

  push(text) {
    this.#text += text;
    const events = [];
    const ends = /\r\n|\n|\r/g;
    let start = 0;
    for (let end = ends.exec(this.#text); end !== null; end = ends.exec(this.#text)) {
      // A CR that ends the text may be the first half of a CR LF.
      if (end[0] === '\r' && end.index === this.#text.length - 1) {
        break;
      }
      this.#line(this.#text.slice(start, end.index), events);
      start = end.index + end[0].length;
    }
    this.#text = this.#text.slice(start);
    if (this.#text.length > MaxEventChars) {
      throw new Error(`a line of the event stream is longer than ${MaxEventChars} characters`);
    }
    return events;
  }

  #line(line, events) {
    if (line === '') {
      if (this.#data.length > 0) {
        events.push({ type: this.#type || 'message', data: this.#data.join('\n') });
      }
      this.#type = '';
      this.#data = [];
      this.#dataChars = 0;
      return;
    }
    if (line.startsWith(':')) {
      return;
    }
    const colon = line.indexOf(':');
    const field = colon < 0 ? line : line.slice(0, colon);
    let value = colon < 0 ? '' : line.slice(colon + 1);
    if (value.startsWith(' ')) {
      value = value.slice(1);
    }
    if (field === 'event') {
      this.#type = value;
    } else if (field === 'data') {
      this.#dataChars += value.length + 1;
      if (this.#dataChars > MaxEventChars) {
        throw new Error(`an event of the event stream holds more than ${MaxEventChars} characters`);
      }
      this.#data.push(value);
    }
  }
}

// What a watch has been told and not yet handled: the last stamp (only the
// last matters, a stamp being the state of the fonts and not a change) and
// every failure, in order.
class StampBox {
  #stamp = null;
  #errors = [];
  #wake = null;
  serial = 0;  // counts the stamps put

  put({ stamp, error }) {
    if (error) {
      this.#errors.push(error);
    } else {
      this.#stamp = stamp;
      this.serial++;
    }
    this.#wake?.();
  }

  // Puts stamp back, unless another stamp came after serial.
  again(stamp, serial) {
    if (this.serial === serial) {
      this.put({ stamp });
    }
  }

  // Resolves to { stamp, errors } once there is anything, taking it; to
  // null once signal aborts.
  async take(signal) {
    while (this.#stamp === null && this.#errors.length === 0) {
      if (signal.aborted) {
        return null;
      }
      await new Promise((resolve) => {
        this.#wake = () => {
          signal.removeEventListener('abort', this.#wake);
          resolve();
        };
        signal.addEventListener('abort', this.#wake, { once: true });
      });
      this.#wake = null;
    }
    if (signal.aborted) {
      return null;
    }
    const taken = { stamp: this.#stamp, errors: this.#errors };
    this.#stamp = null;
    this.#errors = [];
    return taken;
  }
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

// The reason of a refusal, from the service's own text: its signature
// check's, or its lookup's when the font or the face asked for is not there.
function refusalReason(text) {
  const reasons = { 'sign wrong': 'sign-wrong', 'time wrong': 'time-wrong' };
  if (reasons[text]) {
    return reasons[text];
  }
  const notFound = [/^cannot find font '.*' in user or system directories$/s, /^index is out of range: /,
    /^instance is out of range: /, /^no readable font in /];
  return notFound.some((pattern) => pattern.test(text)) ? 'font' : 'refused';
}

// accepted: whether a port accepted the key earlier in the page's life.
function connectError(attempts, permission, accepted) {
  const refused = attempts.find((a) => a.outcome === 'refused');
  const tried = attempts.map((a) => `${a.port}: ${a.outcome === 'absent' ? 'no answer' : a.text}`).join(', ');
  const cause = attempts.find((a) => a.cause !== undefined)?.cause;
  // The key was right: the service that took it is gone, and what answers
  // now is another program or a fontbridge of another key.
  if (refused && accepted && attempts.every((a) => a.outcome !== 'refused' || a.text === 'sign wrong')) {
    return new FontBridgeError(`fontbridge: the service that accepted the key no longer answers on ${Host}; ` +
      `no port accepts the key now (tried ${tried})`,
    { reason: 'not-running', attempts, refusal: refused.text, cause });
  }
  if (refused) {
    return new FontBridgeError(`fontbridge: no service accepted the key on ${Host} (tried ${tried})`,
      { reason: refusalReason(refused.text), attempts, refusal: refused.text });
  }
  // Where the browser cannot say whether it blocked the requests, both
  // causes are named.
  const unsure = permission === 'unknown' && globalThis.location !== undefined && !pageIsOnThisMachine()
    ? '; unless the browser blocks this page\'s requests to this machine' : '';
  return new FontBridgeError(`fontbridge: no service answers on ${Host} (tried ${tried || 'no port'})${unsure}`,
    { reason: 'not-running', attempts, cause });
}

// Each message names the permission and the step that allows it.
function permissionError(state, attempts = [], cause = undefined) {
  const allow = `allow it for this site in the browser's site settings (in Chrome and Chromium: ` +
    `the icon left of the address, "${LoopbackSettingLabel}"; in Firefox, whose local network access asks for ` +
    `the same permission: the site's permissions, under the icon left of the address)`;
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
    { reason: 'permission', attempts, permission: state === 'denied' ? 'denied' : 'prompt', cause });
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

// The FontFace descriptors of face (an element of list() or faces()): its
// weight, its stretch as a percentage and its style, at its coordinates
// for a variable one, so that faces loaded under one family are matched
// by font-weight, font-stretch and font-style; and for a variable face
// variationSettings with every coordinate, where the browser takes it.
function faceDescriptors(face) {
  const coords = face?.Coordinates ?? {};
  const descriptors = {};
  const weight = coords.wght ?? face.Weight;
  if (Number.isFinite(weight)) {
    descriptors.weight = String(Math.min(Math.max(weight, 1), 1000));
  }
  const stretch = coords.wdth ?? WidthClassPercents[face.Stretch - 1];
  if (Number.isFinite(stretch)) {
    descriptors.stretch = `${Math.min(Math.max(stretch, 50), 200)}%`;
  }
  const slant = face.Slant ?? ((coords.ital ?? 0) >= 0.5 ? 1 : (coords.slnt ?? 0) !== 0 ? 2 : 0);
  if (slant === 1) {
    descriptors.style = 'italic';
  } else if (slant === 2) {
    // slnt leans clockwise when negative, CSS's oblique angle when positive.
    const slnt = coords.slnt ?? face.Axes?.find((axis) => axis.Tag === 'slnt')?.Default ?? 0;
    descriptors.style = slnt === 0 ? 'oblique' : `oblique ${Math.min(Math.max(-slnt, -90), 90)}deg`;
  } else {
    descriptors.style = 'normal';
  }
  if (Object.keys(coords).length > 0) {
    descriptors.variationSettings = variationSettings(face);
  }
  return descriptors;
}

// Copies one face out of a font collection into a font file of its own: its
// table directory with every table it refers to. face is an element of
// list() or faces(), or a PostScript name. A record of faces() names the
// face by its Index. Otherwise, of faces filed under one family and
// PostScript name the listing keeps the one read last, so that is the one
// taken; the family tells apart faces of one PostScript name that the
// listing shows each on its own.
export function faceFromCollection(buffer, face) {
  const postScript = typeof face === 'string' ? face : face?.PostScript;
  const family = typeof face === 'string' ? undefined : face?.FamilyName;
  const index = typeof face === 'string' ? undefined : face?.Index;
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
  if (Number.isInteger(index)) {
    if (index < 0 || index >= faces.length) {
      throw fail(`it holds ${faces.length} faces, none of index ${index}`);
    }
    return sfnt(buffer, faces[index]);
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
