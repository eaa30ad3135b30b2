import { FontBridge, Ports } from '../fontbridge.js';

const KeyStorage = 'fontbridge.key';
// Enough parallel downloads to fill a screen quickly, few enough that a fast
// scroll through thousands of faces does not queue hundreds of them.
const ParallelLoads = 4;

const $ = (id) => document.getElementById(id);
const form = $('connect');
const keyInput = $('key');
const connectButton = $('connect-button');
const status = $('status');
const catalogue = $('catalogue');
const search = $('search');
const sample = $('sample');
const counts = $('counts');
const familiesBox = $('families');
const nothing = $('nothing');

let session = null;

form.addEventListener('submit', (event) => {
  event.preventDefault();
  connect(keyInput.value);
});
search.addEventListener('input', () => session?.filter(search.value));
sample.addEventListener('input', () => session?.setSample(sample.value));

// The key lives in sessionStorage: it survives a reload of this tab, and
// goes when the tab is closed.
const storedKey = sessionStorage.getItem(KeyStorage);
if (storedKey) {
  keyInput.value = storedKey;
  connect(storedKey);
}

async function connect(key) {
  session?.close();
  session = null;
  catalogue.hidden = true;
  connectButton.disabled = true;
  showStatus('busy', 'Looking for the service…');
  try {
    let bridge;
    try {
      bridge = new FontBridge({ key });
    } catch (err) {
      showStatus('bad-key', err.message.replace(/^fontbridge: t/, 'T') + '.');
      return;
    }
    sessionStorage.setItem(KeyStorage, key.trim());
    const { port, version } = await bridge.connect();
    showConnected(version, port);
    const faces = await bridge.list();
    session = new Catalogue(bridge, faces);
  } catch (err) {
    showFailure(err);
  } finally {
    connectButton.disabled = false;
  }
}

function showConnected(version, port) {
  status.className = 'connected';
  status.dataset.state = 'connected';
  status.replaceChildren('Connected to fontbridge ', code(version, 'version'), ' on port ', code(port, 'port'), '.');
}

function showFailure(err) {
  if (err.refusal === 'sign wrong') {
    showStatus('sign-wrong', 'The service refused the key (sign wrong). ' +
      'Copy the 32 digits of its signing.key again.');
  } else if (err.refusal === 'time wrong') {
    showStatus('time-wrong', 'The service refused the request’s time (time wrong): ' +
      'this page’s clock is more than 15 seconds away from the service’s. Set the clock right and connect again.');
  } else if (err.attempts?.length && err.attempts.every((a) => a.outcome === 'absent')) {
    showStatus('not-running', `The service is not running: nothing answers on 127.0.0.1, ports ${Ports.join(', ')}. ` +
      'Start it and connect again.');
  } else {
    showStatus('failed', err.message);
  }
}

function showStatus(state, text) {
  status.className = state === 'busy' ? '' : 'error';
  status.dataset.state = state;
  status.textContent = text;
}

function code(text, id) {
  const element = document.createElement('code');
  element.id = id;
  element.textContent = String(text);
  return element;
}

// The listing on the page: one section per family, one row per face, and
// previews that load their face when they come near the screen.
class Catalogue {
  #rows = [];       // { face, element, haystack, section }
  #sections = [];   // { element, family, rows }
  #loader;

  constructor(bridge, faces) {
    this.#loader = new PreviewLoader(bridge);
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
    search.value = '';
    this.filter('');
    catalogue.hidden = false;
  }

  #familySection(family, faces) {
    const section = document.createElement('section');
    section.className = 'family';
    section.dataset.family = family;
    const heading = document.createElement('h2');
    const styles = document.createElement('span');
    styles.className = 'styles';
    styles.textContent = faces.length === 1 ? '1 style' : `${faces.length} styles`;
    heading.append(family || '(no family name)', styles);
    const entry = { element: section, family: family.toLowerCase(), rows: [] };
    section.append(heading);
    for (const face of faces) {
      const row = this.#faceRow(face);
      section.append(row.element);
      entry.rows.push(row);
      this.#rows.push(row);
    }
    this.#sections.push(entry);
    return section;
  }

  #faceRow(face) {
    const element = document.createElement('div');
    element.className = 'face';
    element.dataset.postscript = face.PostScript ?? '';
    const label = document.createElement('div');
    const style = document.createElement('span');
    style.className = 'style';
    style.textContent = face.Style?.trim() || 'Regular';
    const postScript = document.createElement('span');
    postScript.className = 'postscript';
    postScript.textContent = face.PostScript ?? face.FileName;
    label.append(style, postScript);
    const preview = document.createElement('p');
    preview.className = 'preview';
    preview.textContent = sample.value;
    element.append(label, preview);
    this.#loader.watch(preview, face);
    return { face, element, preview, haystack: (face.PostScript ?? '').toLowerCase() };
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

  setSample(text) {
    for (const row of this.#rows) {
      if (row.preview.dataset.state !== 'failed') {
        row.preview.textContent = text;
      }
    }
  }

  close() {
    this.#loader.close();
    familiesBox.replaceChildren();
  }
}

// Fetches a face's file only when its preview scrolls near the screen, a few
// at a time; previews that leave the screen before their turn are dropped
// from the queue.
class PreviewLoader {
  #bridge;
  #faces = new Map();   // preview element -> face
  #queue = new Set();   // preview elements waiting for a download, in order
  #running = 0;
  #loaded = [];         // FontFaces added to document.fonts
  #observer;
  #closed = false;

  constructor(bridge) {
    this.#bridge = bridge;
    this.#observer = new IntersectionObserver((entries) => this.#seen(entries), { rootMargin: '400px 0px' });
  }

  watch(preview, face) {
    preview.dataset.state = 'waiting';
    this.#faces.set(preview, face);
    this.#observer.observe(preview);
  }

  close() {
    this.#closed = true;
    this.#observer.disconnect();
    this.#queue.clear();
    for (const fontFace of this.#loaded) {
      document.fonts.delete(fontFace);
    }
  }

  #seen(entries) {
    for (const entry of entries) {
      if (entry.isIntersecting) {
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
    preview.dataset.state = 'loading';
    try {
      const fontFace = await this.#bridge.load(face);
      if (this.#closed) {
        return;
      }
      this.#loaded.push(fontFace);
      preview.style.fontFamily = `"${fontFace.family}"`;
      preview.dataset.family = fontFace.family;
      preview.dataset.state = 'loaded';
    } catch (err) {
      preview.dataset.state = 'failed';
      preview.textContent = `Cannot be shown: ${err.message.replace(/^fontbridge: /, '')}`;
    }
  }
}

function faceOrder(a, b) {
  return (a.Stretch - b.Stretch) || (a.Weight - b.Weight) || (a.Slant - b.Slant) ||
    String(a.PostScript).localeCompare(String(b.PostScript));
}

function plural(n, one, many) {
  return `${n} ${n === 1 ? one : many}`;
}
