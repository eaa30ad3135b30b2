import { FontBridge, MaxPreviewCodePoints, Ports, loopbackPermission, pair, variationSettings } from '../fontbridge.js';

const KeyStorage = 'fontbridge.key';
// The key and port that pairing gave this page's origin: { key, port }.
const PairingStorage = 'fontbridge.pairing';
// Enough previews at once to fill a screen quickly, few enough that a fast
// scroll through thousands of faces does not queue hundreds of them.
const ParallelLoads = 6;
// How long the sample text rests before its previews are asked for.
const SampleRestMs = 250;

const $ = (id) => document.getElementById(id);
const form = $('connect');
const keyInput = $('key');
const connectButton = $('connect-button');
const pairButton = $('pair-button');
const status = $('status');
const catalogue = $('catalogue');
const search = $('search');
const sample = $('sample');
const counts = $('counts');
const compact = $('compact');
const familiesBox = $('families');
const nothing = $('nothing');

let session = null;
let connectCalls = 0;
let watching = null;  // ends the watch of the session's service

form.addEventListener('submit', (event) => {
  event.preventDefault();
  connect(keyInput.value);
});
pairButton.addEventListener('click', () => pairPage());
search.addEventListener('input', () => session?.filter(search.value));
sample.maxLength = MaxPreviewCodePoints;
sample.addEventListener('input', () => session?.setSample(sample.value));
compact.addEventListener('change', () => session?.setCompact(compact.checked));

start();

// A pasted key lives in sessionStorage: it survives a reload of this tab,
// and goes when the tab is closed. A paired key is this origin's own, and
// stays in localStorage until the service no longer takes it. With either
// the page connects at once, unless the browser would have to ask for its
// permission: browsers advise asking only when the person does something,
// here pressing Connect.
async function start() {
  const storedKey = sessionStorage.getItem(KeyStorage) ?? storedPairing()?.key ?? null;
  if (storedKey) {
    keyInput.value = storedKey;
  }
  const permission = await loopbackPermission();
  if (connectCalls > 0) {
    return;
  }
  if (permission === 'denied' || permission === 'prompt') {
    showPermission(permission, { atLoad: true });
  } else if (storedKey) {
    connect(storedKey);
  }
}

function storedPairing() {
  try {
    const pairing = JSON.parse(localStorage.getItem(PairingStorage) ?? 'null');
    return typeof pairing?.key === 'string' && Number.isInteger(pairing.port) ? pairing : null;
  } catch {
    return null;
  }
}

// The popup of pair() must open within the click, before anything is
// awaited.
async function pairPage() {
  connectCalls++;
  const pairing = pair();
  pairButton.disabled = true;
  showStatus('busy', 'Waiting for your answer in the fontbridge window…');
  try {
    const { key, port } = await pairing;
    localStorage.setItem(PairingStorage, JSON.stringify({ key, port }));
    sessionStorage.removeItem(KeyStorage);
    keyInput.value = key;
    await connect(key);
  } catch (err) {
    showPairFailure(err);
  } finally {
    pairButton.disabled = false;
  }
}

function showPairFailure(err) {
  const again = 'press “Pair this page” to be asked again.';
  const texts = {
    denied: ['notice', `You chose Don’t allow, so this page was not paired. To change your mind, ${again}`],
    closed: ['notice', `The fontbridge window was closed before you chose. To pair this page, ${again}`],
    blocked: ['error', 'Your browser blocked the fontbridge window. Allow pop-ups for this site, then ' + again],
    opener: ['error', 'This page could not speak to the fontbridge window: the browser cut it off, as it does for ' +
      'a page served with Cross-Origin-Opener-Policy “same-origin”. Serve the page with ' +
      '“same-origin-allow-popups”, then ' + again],
  };
  if (!texts[err.reason]) {
    showFailure(err);
    return;
  }
  const [kind, text] = texts[err.reason];
  showStatus(`pair-${err.reason}`, text, kind);
}

async function connect(key) {
  connectCalls++;
  watching?.abort();
  watching = null;
  session?.close();
  session = null;
  catalogue.hidden = true;
  connectButton.disabled = true;
  showStatus('busy', 'Looking for the service…');
  try {
    const pairing = storedPairing();
    const paired = pairing !== null && pairing.key === key.trim();
    let bridge;
    try {
      bridge = new FontBridge({ key, port: paired ? pairing.port : undefined, paired });
    } catch (err) {
      const text = err.message.replace(/^fontbridge: (.)/, (_, first) => first.toUpperCase()) + '.';
      showStatus(err.reason === 'insecure' ? 'insecure' : 'bad-key', text);
      return;
    }
    if (!paired) {
      sessionStorage.setItem(KeyStorage, key.trim());
    }
    const { port, version } = await bridge.connect();
    showConnected(version, port);
    search.value = '';
    watchFonts(bridge, version);
  } catch (err) {
    showFailure(err);
  } finally {
    connectButton.disabled = false;
  }
}

// The catalogue stays live: the watch hands over the listing at once, when
// a font is installed or removed, and when the service answers again after
// it stopped; each listing replaces the catalogue, keeping the search and
// the faces already loaded.
function watchFonts(bridge, version) {
  const controller = new AbortController();
  watching = controller;
  bridge.watch((faces) => {
    showConnected(version, bridge.port);
    session = new Catalogue(bridge, faces, session);
  }, { signal: controller.signal, listing: 'faces', onError: showLost });
}

function showLost(err) {
  if (err.reason === 'unpaired') {
    watching?.abort();
    watching = null;
    session?.close();
    session = null;
    catalogue.hidden = true;
  }
  if (err.reason !== 'not-running') {
    showFailure(err);
    return;
  }
  showStatus('reconnecting', 'The service stopped answering. The fonts shown are those it had; ' +
    'they come back up to date once it answers again.', 'notice');
}

function showConnected(version, port) {
  status.className = 'connected';
  status.dataset.state = 'connected';
  status.replaceChildren('Connected to fontbridge ', code(version, 'version'), ' on port ', code(port, 'port'), '.');
}

function showFailure(err) {
  if (err.reason === 'permission') {
    showPermission(err.permission);
  } else if (err.reason === 'unpaired') {
    // The person removed this site in fontbridge: its key is gone for good.
    localStorage.removeItem(PairingStorage);
    keyInput.value = '';
    showStatus('pair-unpaired', 'fontbridge no longer lets this page use the fonts: the page was removed from ' +
      'its paired sites. To pair it again, press “Pair this page”.');
  } else if (err.reason === 'sign-wrong') {
    showStatus('sign-wrong', 'The service refused the key (sign wrong). ' +
      'Copy the 32 digits of its signing.key again.');
  } else if (err.reason === 'time-wrong') {
    showStatus('time-wrong', 'The service refused the request’s time (time wrong): ' +
      'this page’s clock is more than 15 seconds away from the service’s. Set the clock right and connect again.');
  } else if (err.reason === 'not-running') {
    showStatus('not-running', `The service is not running: nothing answers on 127.0.0.1, ports ${Ports.join(', ')}. ` +
      'Start it and connect again.');
  } else {
    showStatus('failed', err.message);
  }
}

// The browser's "loopback-network" permission, which a public site needs
// to reach this machine; Chrome and Chromium show it as "Apps on device".
function showPermission(state, { atLoad = false } = {}) {
  const setting = 'the site settings (the icon left of the address) and set “Apps on device” to Allow';
  if (state === 'denied') {
    showStatus('permission-denied', 'Your browser blocks this site from reaching fontbridge on this device ' +
      `(permission “loopback-network”). Open ${setting}, then press Connect.`);
  } else if (atLoad) {
    const step = keyInput.value ? 'Press Connect' : 'Paste the key and press Connect';
    showStatus('permission-prompt', 'This site needs your browser’s permission to reach fontbridge on this device ' +
      `(“loopback-network”). ${step}, then choose Allow when the browser asks.`, 'notice');
  } else {
    showStatus('permission-prompt', 'Your browser did not let this site reach fontbridge on this device: ' +
      'its permission “loopback-network” was not given. Press Connect and choose Allow when the browser asks.');
  }
}

function showStatus(state, text, kind = 'error') {
  status.className = state === 'busy' ? '' : kind;
  status.dataset.state = state;
  status.textContent = text;
}

function code(text, id) {
  const element = document.createElement('code');
  element.id = id;
  element.textContent = String(text);
  return element;
}

// The faces on the page as a font menu: one section per family, which opens
// to one row per face and per named instance of a variable face, labelled
// by their own style and full names; and previews that are asked for when
// they come near the screen. In the compact view each family is one line,
// drawn in its most regular face, until it is opened. A catalogue that
// replaces another takes over the previews it loaded.
class Catalogue {
  #bridge;
  #rows = [];       // { face, element, preview, haystack }
  #sections = [];   // { element, family, rows, preview }
  #loader;
  #sampleTimer = null;

  constructor(bridge, faces, previous = null) {
    this.#bridge = bridge;
    this.#loader = new PreviewLoader(bridge, sample.value, previous?.handOver() ?? []);
    const byFamily = new Map();
    for (const face of faces) {
      const family = face.FamilyName ?? '';
      if (!byFamily.has(family)) {
        byFamily.set(family, []);
      }
      byFamily.get(family).push(face);
    }
    const families = [...byFamily.keys()].sort((a, b) => a.localeCompare(b));
    const fragment = document.createDocumentFragment();
    for (const family of families) {
      fragment.append(this.#familySection(family, byFamily.get(family).sort(faceOrder)));
    }
    familiesBox.replaceChildren(fragment);
    this.setCompact(compact.checked);
    this.filter(search.value);
    catalogue.hidden = false;
  }

  #familySection(family, faces) {
    const section = document.createElement('details');
    section.className = 'family';
    section.dataset.family = family;
    const summary = document.createElement('summary');
    const heading = document.createElement('h2');
    const styles = document.createElement('span');
    styles.className = 'styles';
    styles.textContent = faces.length === 1 ? '1 style' : `${faces.length} styles`;
    heading.append(family || '(no family name)', styles);
    const axes = axisRanges(faces);
    if (axes.length > 0) {
      section.classList.add('variable');
      const mark = document.createElement('span');
      mark.className = 'variable-mark';
      mark.textContent = 'variable';
      const ranges = document.createElement('span');
      ranges.className = 'axes';
      ranges.textContent = axes.join(' · ');
      heading.append(mark, ranges);
    }
    // The family's line in the compact view, drawn by its most regular face.
    const line = document.createElement('p');
    line.className = 'family-preview';
    line.textContent = sample.value;
    this.#loader.watch(line, faces.reduce((best, face) => (regularity(face) < regularity(best) ? face : best)));
    summary.append(heading, line);
    const entry = { element: section, family: family.toLowerCase(), rows: [], preview: line };
    section.append(summary);
    const alike = lookAlike(faces);
    for (const face of faces) {
      const row = this.#faceRow(face, alike.get(face));
      section.append(row.element);
      entry.rows.push(row);
      this.#rows.push(row);
    }
    this.#sections.push(entry);
    return section;
  }

  // told: what tells the face apart from another of its family that
  // would show the same label, if any.
  #faceRow(face, told) {
    const element = document.createElement('div');
    element.className = 'face';
    element.dataset.postscript = face.PostScript ?? '';
    const label = document.createElement('div');
    const style = document.createElement('span');
    style.className = 'style';
    style.textContent = styleLabel(face);
    const fullName = document.createElement('span');
    fullName.className = 'full-name';
    fullName.textContent = fullLabel(face);
    const postScript = document.createElement('span');
    postScript.className = 'postscript';
    postScript.textContent = face.PostScript ?? face.FileName;
    label.append(style, fullName, postScript);
    if (told) {
      const file = document.createElement('span');
      file.className = 'file-name';
      file.textContent = told;
      label.append(file);
    }
    if (Object.keys(face.Coordinates ?? {}).length > 0) {
      element.classList.add('variable');
      element.dataset.instance = face.Instance ?? '';
      const coordinates = document.createElement('span');
      coordinates.className = 'coordinates';
      coordinates.textContent = variationSettings(face).replaceAll('"', '');
      label.append(coordinates);
    }
    const download = document.createElement('button');
    download.type = 'button';
    download.className = 'download';
    download.textContent = 'Download';
    download.title = `Download ${face.FileName ?? 'the font file'}`;
    download.addEventListener('click', () => this.#download(face, download));
    label.append(download);
    const preview = document.createElement('p');
    preview.className = 'preview';
    preview.textContent = sample.value;
    element.append(label, preview);
    this.#loader.watch(preview, face);
    const haystack = `${face.PostScript ?? ''}\n${face.FullName ?? ''}`.toLowerCase();
    return { face, element, preview, haystack };
  }

  // The whole file, only when the person asks for it.
  async #download(face, button) {
    button.disabled = true;
    try {
      const bytes = await this.#bridge.file(face.Path || face.FileName);
      const link = document.createElement('a');
      link.href = URL.createObjectURL(new Blob([bytes], { type: 'application/octet-stream' }));
      link.download = face.FileName ?? 'font';
      link.click();
      setTimeout(() => URL.revokeObjectURL(link.href), 60_000);
    } catch (err) {
      button.textContent = 'Download failed';
      button.title = err.message;
    } finally {
      button.disabled = false;
    }
  }

  filter(text) {
    const needle = text.trim().toLowerCase();
    let families = 0;
    let faces = 0;
    for (const section of this.#sections) {
      const familyMatches = section.family.includes(needle);
      let shown = 0;
      for (const row of section.rows) {
        const show = familyMatches || row.haystack.includes(needle);
        row.element.hidden = !show;
        shown += show;
      }
      section.element.hidden = shown === 0;
      families += shown > 0;
      faces += shown;
    }
    const total = `${plural(this.#sections.length, 'family', 'families')}, ${plural(this.#rows.length, 'face', 'faces')}`;
    counts.textContent = needle
      ? `${plural(families, 'family', 'families')} and ${plural(faces, 'face', 'faces')} of ${total}`
      : total;
    nothing.hidden = faces > 0 || this.#rows.length === 0;
  }

  // Every family one closed line, or every family open.
  setCompact(on) {
    familiesBox.classList.toggle('compact', on);
    for (const section of this.#sections) {
      section.element.open = !on;
    }
  }

  // The rows show the text at once, in the faces drawn for the text before
  // it; the previews of the new text are asked for once it rests.
  setSample(text) {
    const previews = [...this.#rows, ...this.#sections].map((item) => item.preview);
    for (const preview of previews) {
      if (preview.dataset.state !== 'failed') {
        preview.textContent = text;
      }
    }
    clearTimeout(this.#sampleTimer);
    this.#sampleTimer = setTimeout(() => this.#loader.setText(text), SampleRestMs);
  }

  close() {
    clearTimeout(this.#sampleTimer);
    this.#loader.close();
    familiesBox.replaceChildren();
  }

  // Stops, and gives the FontFaces loaded to the catalogue replacing this
  // one, which draws the same faces and texts with them again.
  handOver() {
    clearTimeout(this.#sampleTimer);
    return this.#loader.handOver();
  }
}

// "wght 100–900" for each axis of the family's variable faces, once each.
function axisRanges(faces) {
  const ranges = new Map();
  for (const face of faces) {
    for (const axis of face.Axes ?? []) {
      if (!axis.Hidden && !ranges.has(axis.Tag)) {
        ranges.set(axis.Tag, `${axis.Tag} ${axis.Min}–${axis.Max}`);
      }
    }
  }
  return [...ranges.values()];
}

// Asks for a face's preview of the sample text only when its line scrolls
// near the screen, a few at a time; lines that leave the screen before their
// turn are dropped from the queue. A new text sends every line back to wait.
class PreviewLoader {
  #bridge;
  #text;
  #faces = new Map();   // preview element -> face
  #queue = new Set();   // preview elements waiting for their preview, in order
  #running = 0;
  #loaded;              // FontFaces added to document.fonts
  #observer;
  #closed = false;

  constructor(bridge, text, loaded = []) {
    this.#bridge = bridge;
    this.#text = text;
    this.#loaded = new Set(loaded);
    this.#observer = new IntersectionObserver((entries) => this.#seen(entries), { rootMargin: '400px 0px' });
  }

  watch(preview, face) {
    preview.dataset.state = 'waiting';
    this.#faces.set(preview, face);
    this.#observer.observe(preview);
  }

  setText(text) {
    this.#text = text;
    this.#queue.clear();
    for (const preview of this.#faces.keys()) {
      if (preview.dataset.state === 'failed') {
        continue;
      }
      preview.dataset.state = 'waiting';
      // Observed again, each line is seen afresh where it stands.
      this.#observer.unobserve(preview);
      this.#observer.observe(preview);
    }
  }

  close() {
    for (const fontFace of this.handOver()) {
      document.fonts.delete(fontFace);
    }
  }

  // Stops, and gives the FontFaces loaded to the loader replacing this one:
  // the bridge hands it the same ones again, so they stay in document.fonts.
  handOver() {
    this.#closed = true;
    this.#observer.disconnect();
    this.#queue.clear();
    return [...this.#loaded];
  }

  #seen(entries) {
    for (const entry of entries) {
      // An empty text has no preview to ask for.
      if (entry.isIntersecting && this.#text !== '') {
        this.#queue.add(entry.target);
      } else {
        this.#queue.delete(entry.target);
      }
    }
    this.#pump();
  }

  #pump() {
    while (!this.#closed && this.#running < ParallelLoads && this.#queue.size > 0) {
      const [preview] = this.#queue;
      this.#queue.delete(preview);
      this.#observer.unobserve(preview);
      this.#running++;
      this.#load(preview).finally(() => {
        this.#running--;
        this.#pump();
      });
    }
  }

  async #load(preview) {
    const face = this.#faces.get(preview);
    const text = this.#text;
    preview.dataset.state = 'loading';
    try {
      const fontFace = await this.#bridge.preview(face, text);
      // A line whose text changed meanwhile waits for the new one.
      if (this.#closed || text !== this.#text) {
        return;
      }
      this.#loaded.add(fontFace);
      preview.style.fontFamily = `"${fontFace.family}"`;
      preview.dataset.family = fontFace.family;
      preview.dataset.text = text;
      preview.dataset.state = 'loaded';
    } catch (err) {
      if (this.#closed || text !== this.#text) {
        return;
      }
      preview.dataset.state = 'failed';
      preview.textContent = `Cannot be shown: ${err.message.replace(/^fontbridge: /, '')}`;
    }
  }
}

// The label of a face in its family: its own style name where the service
// gives one.
function styleLabel(face) {
  return face.StyleName?.trim() || face.Style?.trim() || 'Regular';
}

function fullLabel(face) {
  return face.FullName?.trim() || `${face.FamilyName ?? ''} ${styleLabel(face)}`.trim();
}

// Of a family's faces, those whose label another of them shows too, each
// with what tells it apart: its file's name, and where the file is the
// same, its index in the file. Inter's Inter.var.ttf and
// Inter-roman.var.ttf both have a "Thin".
function lookAlike(faces) {
  const byLabel = new Map();
  for (const face of faces) {
    const label = styleLabel(face).toLowerCase();
    byLabel.set(label, [...(byLabel.get(label) ?? []), face]);
  }
  const told = new Map();
  for (const same of byLabel.values()) {
    if (same.length < 2) {
      continue;
    }
    for (const face of same) {
      const file = face.FileName ?? '';
      const sharesFile = same.some((other) => other !== face && (other.FileName ?? '') === file);
      told.set(face, sharesFile && face.Index !== undefined ? `${file} #${face.Index}` : file);
    }
  }
  return told;
}

// How far a face is from the family's regular: upright, of normal width
// and weight, the face as stored before its named instances.
function regularity(face) {
  return (face.Slant ? 1e6 : 0) + Math.abs((face.Stretch ?? 5) - 5) * 1e4 +
    Math.abs((face.Weight ?? 400) - 400) * 10 + (face.Instance === null || face.Instance === undefined ? 0 : 1);
}

function faceOrder(a, b) {
  return (a.Stretch - b.Stretch) || (a.Weight - b.Weight) || (a.Slant - b.Slant) ||
    String(a.PostScript).localeCompare(String(b.PostScript));
}

function plural(n, one, many) {
  return `${n} ${n === 1 ? one : many}`;
}
