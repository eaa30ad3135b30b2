// A web page's use of the client, written against the installed package's
// types; package.test.mjs runs tsc --noEmit on it. misuses() holds calls the
// types must refuse, each marked as an expected error: tsc fails if one of
// them is accepted.
import {
  FontBridge, FontBridgeError, MaxPreviewCodePoints, Ports, faceFromCollection, loopbackPermission, pair,
  variationSettings,
} from 'fontbridge-client';
import type {
  Attempt, Axis, CallOptions, Connection, ConnectOptions, Face, FaceRecord, FontBridgeErrorReason, FontBridgeOptions,
  Listing, LoadOptions, LoopbackPermissionState, Pairing, PairOptions, WatchOptions,
} from 'fontbridge-client';

const bridge = new FontBridge({ key: '00112233445566778899aabbccddeeff', ports: Ports });
const firstPort: 31248 = Ports[0];

function advice(reason: FontBridgeErrorReason, err: FontBridgeError): string {
  switch (reason) {
    case 'permission':
      return err.permission === 'denied' ? 'allow it in the site settings' : 'press Connect and choose Allow';
    case 'not-running':
      return 'start the service';
    case 'sign-wrong':
    case 'key':
      return 'paste the key again';
    case 'time-wrong':
      return 'set the clock right';
    case 'insecure':
      return 'serve the page over https';
    case 'refused':
      return err.refusal || 'see the attempts';
    case 'font':
    case 'argument':
      return err.message;
    case 'callback':
      return `the page's own error: ${String(err.cause)}`;
    case 'blocked':
      return 'allow pop-ups for this site and press Pair again';
    case 'denied':
    case 'closed':
      return 'press Pair to ask again';
    case 'opener':
      return 'serve the page with Cross-Origin-Opener-Policy: same-origin-allow-popups';
    case 'unpaired':
      return 'pair this site again';
    default: {
      const unhandled: never = reason;
      return unhandled;
    }
  }
}

// Runs from a click: the browser may ask for its permission.
export async function showFonts(button: HTMLButtonElement): Promise<string> {
  const permission: LoopbackPermissionState = await loopbackPermission();
  button.hidden = permission === 'granted' || permission === 'not-needed';
  const cancel = new AbortController();
  button.addEventListener('keydown', () => cancel.abort(new Error('cancelled')), { once: true });
  try {
    const connecting: ConnectOptions = { signal: cancel.signal, timeout: 5000 };
    const { port, version }: Connection = await bridge.connect(connecting);
    const faces: Listing<Face> = await bridge.list({ signal: cancel.signal });
    const stamp: string | null = faces.stamp;
    const bold = faces.find((f) => f.Weight >= 700 && f.Slant === 0 && f.Stretch === 5);
    if (bold) {
      const fontFace: FontFace = await bridge.load(bold);
      document.body.style.fontFamily = `"${fontFace.family}"`;
    }
    // A family of its own for the page's text, of every face of one family.
    const options: LoadOptions = { family: 'Body Text', signal: cancel.signal };
    const family = faces.filter((f) => f.FamilyName === bold?.FamilyName);
    await Promise.all(family.map((f) => bridge.load(f, options)));
    document.body.style.fontFamily = '"Body Text"';
    const drawn: FontFace | undefined = faces[0] && await bridge.preview(faces[0], 'Ab', { signal: cancel.signal });
    button.dataset.stamp = `${stamp ?? ''} ${drawn?.family ?? ''}`;
    const bytes: ArrayBuffer = await bridge.file('DejaVuSans.ttf');
    const first = faces[0];
    const single: ArrayBuffer = first ? faceFromCollection(bytes, first) : faceFromCollection(bytes, 'X-Regular');
    const names = faces.map((f) => f.PostScript).join(' ');
    return `${version} on ${port} (${bridge.port ?? firstPort}): ${names} ${single.byteLength}`;
  } catch (err) {
    if (!(err instanceof FontBridgeError)) {
      throw err;
    }
    const tried = err.attempts.map((a: Attempt) => `${a.port} ${a.outcome} ${a.text} ${a.inferred}`);
    return `${err.name}: ${advice(err.reason, err)} (${tried.join(', ')})`;
  }
}

// A site that keeps the key pair() gave it, and pairs again from a click
// once the person removed the site.
const StoredPairing = 'fonts.pairing';

function storedBridge(): FontBridge | null {
  const stored: Pairing | null = JSON.parse(localStorage.getItem(StoredPairing) ?? 'null');
  const options: FontBridgeOptions | null = stored && { key: stored.key, port: stored.port, paired: true };
  return options && new FontBridge(options);
}

export async function pairedFaces(button: HTMLButtonElement): Promise<Listing<FaceRecord> | string> {
  const known = storedBridge();
  if (known && await known.paired()) {
    try {
      return await known.faces();
    } catch (err) {
      if (!(err instanceof FontBridgeError) || err.reason !== 'unpaired') {
        throw err;
      }
    }
  }
  button.disabled = true;
  try {
    const cancel = new AbortController();
    const options: PairOptions = { signal: cancel.signal, ports: Ports };
    const pairing: Pairing = await pair(options);
    localStorage.setItem(StoredPairing, JSON.stringify(pairing));
    const digits: string = pairing.key;
    const port: number = pairing.port;
    return await new FontBridge({ key: digits, port, paired: true }).faces();
  } catch (err) {
    return err instanceof FontBridgeError ? advice(err.reason, err) : String(err);
  } finally {
    button.disabled = false;
  }
}

// A variable family's named instances as its styles, with the axes' ranges.
export async function showInstances(element: HTMLElement): Promise<string> {
  const records: FaceRecord[] = await bridge.faces();
  const instances = records.filter((r) => r.Instance !== null);
  const bold = instances.find((r) => r.Coordinates.wght === 700);
  if (bold) {
    const fontFace: FontFace = await bridge.load(bold);
    element.style.fontFamily = `"${fontFace.family}"`;
    element.style.fontVariationSettings = variationSettings(bold);
  }
  // Each record drawn by a preview of its own line, pinned by the service.
  const line = 'The quick brown fox'.slice(0, MaxPreviewCodePoints);
  const previews: FontFace[] = await Promise.all(records.map((r) => bridge.preview(r, line)));
  element.dataset.families = previews.map((p) => p.family).join(',');
  const ranges = (records[0]?.Axes ?? []).map((a: Axis) => `${a.Tag} ${a.Min}..${a.Max}${a.Hidden ? ' hidden' : ''}`);
  const sizes = records.map((r) => `${r.Index} ${r.Size} ${new Date(r.Modified).toISOString()}`);
  return `${ranges.join(', ')} ${sizes.join(' ')} ${instances.map((r) => r.Style).join(' ')}`;
}

// A page kept up to date while it is open: the listing now and after each
// change, until the page stops watching.
export async function keepUpToDate(list: HTMLElement, stop: AbortSignal): Promise<string> {
  const call: CallOptions = { signal: stop };
  const stamp: string = await bridge.stamp(call);
  const records: Listing<FaceRecord> = await bridge.faces(call);
  const options: WatchOptions = {
    interval: 5000, signal: stop, since: records.stamp,
    onError: (err: FontBridgeError) => console.warn(err.reason, err.attempts.length, err.cause),
  };
  await bridge.watch((faces: Face[]) => {
    list.textContent = faces.map((f) => f.PostScript).join('\n');
  }, options);
  await bridge.watch(async (changed: Listing<FaceRecord>) => {
    list.dataset.instances = `${changed.stamp}: ${changed.filter((r) => r.Instance !== null).length}`;
  }, { listing: 'faces', signal: stop, since: records.stamp });
  // The listing chosen as the page goes.
  const listing: 'list' | 'faces' = list.dataset.detailed ? 'faces' : 'list';
  await bridge.watch((faces) => {
    list.dataset.count = String(faces.length);
  }, { listing, signal: stop });
  return stamp;
}

export function misuses(face: Face): void {
  // @ts-expect-error the key is required
  new FontBridge({});
  // @ts-expect-error the listing's members are upper camel case
  console.log(face.postScript);
  // @ts-expect-error no such reason
  const reason: FontBridgeErrorReason = 'offline';
  // @ts-expect-error the port is the client's to set
  bridge.port = 31248;
  // @ts-expect-error load() needs a face with its file
  bridge.load({ PostScript: 'X-Regular' });
  // @ts-expect-error file() takes a name
  bridge.file(face);
  // @ts-expect-error preview() needs a face with its file
  bridge.preview({ Index: 1, Instance: null }, 'Ab');
  // @ts-expect-error preview() needs the text to draw
  bridge.preview(face);
  // @ts-expect-error a face of list() has no coordinates
  console.log(face.Coordinates);
  // @ts-expect-error a watch of list() hands over faces without coordinates
  bridge.watch((records: FaceRecord[]) => console.log(records));
  // @ts-expect-error no such listing
  bridge.watch(() => {}, { listing: 'files' });
  // @ts-expect-error a watch starts from a stamp, a string
  bridge.watch(() => {}, { since: 12 });
  // @ts-expect-error a family is a name
  bridge.load(face, { family: 700 });
  // @ts-expect-error a timeout is in milliseconds
  bridge.connect({ timeout: '5s' });
  // @ts-expect-error the signal is an AbortSignal
  bridge.list({ signal: new AbortController() });
  // @ts-expect-error a port is a number
  new FontBridge({ key: '00112233445566778899aabbccddeeff', port: '31248' });
  // @ts-expect-error pair() takes its options, not a key
  pair('00112233445566778899aabbccddeeff');
  // @ts-expect-error a pairing's key is a string of digits, not bytes
  const bytes: Uint8Array = (null as unknown as Pairing).key;
  console.log(bytes);
  // @ts-expect-error paired() resolves to a boolean
  bridge.paired().then((p: string) => console.log(p));
  // @ts-expect-error onError is told of FontBridgeErrors, which have no code
  bridge.watch(() => {}, { onError: (err) => console.log(err.code) });
  console.log(reason);
}
