// Types of fontbridge.js, the browser client of the fontbridge service.

/** The service's ports, in the order the client tries them. */
export declare const Ports: readonly [31248, 32496, 34992, 39984, 49968];

/** The most code points the text of one preview() may hold. */
export declare const MaxPreviewCodePoints: 1000;

/** One face of the listing ("/font/list"), under the service's own member names. */
export interface Face {
  /** The PostScript name, such as "DejaVuSans-Bold". */
  PostScript: string;
  /** The file's name, without its directory. */
  FileName: string;
  /** The full name the service gives the face. */
  FontName: string;
  FamilyName: string;
  /** The width class, 1 (ultra-condensed) to 9 (ultra-expanded); 5 is normal. */
  Stretch: number;
  /** The weight, 0 to 1000; 400 is normal, 700 bold. */
  Weight: number;
  /** 0 upright, 1 italic, 2 oblique. */
  Slant: number;
  /** The style's name, such as "Bold Italic". */
  Style: string;
  /** The file's full path, which file() and load() accept. */
  Path: string;
}

/**
 * What went wrong:
 * - "key": the key is not 32 hexadecimal digits or 16 bytes;
 * - "insecure": the page is not a secure context, so WebCrypto is missing,
 *   or (for pair()) its origin is opaque, as a sandboxed frame's;
 * - "permission": the browser blocks this site's requests to 127.0.0.1
 *   (its "loopback-network" permission is denied or not given);
 * - "not-running": nothing answers on any of the ports, the service stopped
 *   answering mid-session, or every port that answers refuses the key that
 *   a port accepted earlier (the service that took it is gone);
 * - "sign-wrong": the service refused the key;
 * - "time-wrong": the page's clock is more than 15 seconds off;
 * - "refused": the service refused a request for another reason, such as a
 *   file it cannot find;
 * - "font": the browser refused the font (FontFace.load() rejected; the
 *   cause says how), the collection lacks the face, or the service lists
 *   no such face;
 * - "argument": file(), load() or preview() was given nothing to look for,
 *   load() an empty family, preview() no text or one of more than
 *   MaxPreviewCodePoints, connect() a timeout below 0, or watch() what it
 *   cannot use;
 * - "callback": the onChange of watch() threw; the cause is what it threw;
 * - "blocked": the browser blocked the popup of pair(), which must be
 *   called from a click or key press;
 * - "denied": the person chose Don't allow in the popup of pair();
 * - "closed": the popup of pair() was closed before anything was chosen;
 * - "opener": the popup of pair() was cut off from this page before its
 *   page could speak to it, as from a page served with
 *   Cross-Origin-Opener-Policy: same-origin (serve it with
 *   same-origin-allow-popups);
 * - "unpaired": a key of pair() (with paired: true) was refused, and the
 *   service no longer pairs this page's origin: the site was removed from
 *   its list; pair() again.
 */
export type FontBridgeErrorReason =
  | 'key'
  | 'insecure'
  | 'permission'
  | 'not-running'
  | 'sign-wrong'
  | 'time-wrong'
  | 'refused'
  | 'font'
  | 'argument'
  | 'callback'
  | 'blocked'
  | 'denied'
  | 'closed'
  | 'opener'
  | 'unpaired';

/** What one port answered when it did not answer as asked. */
export interface Attempt {
  port: number;
  /** "refused": the service said no; "absent": no answer; "failed": an answer that is not the service's. */
  outcome: 'refused' | 'absent' | 'failed';
  /** The service's refusal text, such as "sign wrong"; empty when there is none. */
  text: string;
  /** Always false: the text is the service's own, which pages of every origin read. */
  inferred: boolean;
}

export interface FontBridgeErrorOptions {
  reason?: FontBridgeErrorReason;
  attempts?: Attempt[];
  refusal?: string;
  permission?: 'denied' | 'prompt' | null;
  /** The error beneath: the browser's, or what onChange threw. */
  cause?: unknown;
}

export declare class FontBridgeError extends Error {
  constructor(message: string, options?: FontBridgeErrorOptions);
  readonly name: 'FontBridgeError';
  reason: FontBridgeErrorReason;
  /** One entry per port tried, for errors of connect(); one for a failed request. */
  attempts: Attempt[];
  /** The service's refusal text when a refusal was the cause, else "". */
  refusal: string;
  /** The state of the "loopback-network" permission when reason is "permission", else null. */
  permission: 'denied' | 'prompt' | null;
  /**
   * The error beneath, when there is one: the browser's network error, the
   * rejection of FontFace.load(), a TimeoutError of connect(), or what
   * onChange threw.
   */
  cause?: unknown;
}

/**
 * Whether the browser lets this page reach 127.0.0.1:
 * "granted", "denied" or "prompt" as the browser reports its
 * "loopback-network" permission; "not-needed" when the page is served from
 * this machine and the browser has not been asked; "unknown" when the
 * browser does not know the permission.
 */
export type LoopbackPermissionState = 'granted' | 'denied' | 'prompt' | 'not-needed' | 'unknown';

export declare function loopbackPermission(): Promise<LoopbackPermissionState>;

/** The service's key: 32 hexadecimal digits, or its 16 bytes. */
export type FontBridgeKey = string | ArrayBuffer | ArrayBufferView | readonly number[];

export interface FontBridgeOptions {
  /** The signing key, or the key of this page's origin that pair() gave. */
  key: FontBridgeKey;
  /** Where to look for the service, in order; Ports unless given. */
  ports?: readonly number[];
  /** A port to try before the others, such as the one pair() found. */
  port?: number | null;
  /**
   * The key is one pair() gave: when the service refuses it, the client
   * asks whether this origin is still paired, and rejects with reason
   * "unpaired" when not. false unless given.
   */
  paired?: boolean;
}

export interface PairOptions extends CallOptions {
  /** Where to look for the service, in order; Ports unless given. */
  ports?: readonly number[];
}

/** What pair() resolves to: the key of this page's origin and the service's port. */
export interface Pairing {
  /** 32 lower-case hexadecimal digits. */
  key: string;
  port: number;
}

/** What every call that sends a request takes. */
export interface CallOptions {
  /** Aborts the call, which then rejects with the signal's reason, as fetch() does. */
  signal?: AbortSignal;
}

export interface ConnectOptions extends CallOptions {
  /**
   * Milliseconds the call may take; no bound unless given. Past it the call
   * rejects with a FontBridgeError ("not-running", or "permission" while the
   * browser's question is open) whose cause is a TimeoutError.
   */
  timeout?: number;
}

export interface LoadOptions extends CallOptions {
  /**
   * The CSS family to load the face under; faces loaded under one family
   * form one, matched by their weight, stretch and style. Unless given,
   * "fontbridge " and the PostScript name (the file name without one), and
   * " #" and the instance's index for a named instance: the same on every
   * page load.
   */
  family?: string;
}

/**
 * A listing as list() and faces() resolve to it: an array of faces, with
 * the stamp of what the service listed (its ETag), null when the service
 * sent none. The stamp is not enumerable, so the array's JSON and a
 * comparison of its elements leave it out.
 */
export type Listing<T> = T[] & { readonly stamp: string | null };

export interface Connection {
  port: number;
  /** The service's version, such as "v1.0.2". */
  version: string;
}

/** One variation axis of a variable face, in fvar order. */
export interface Axis {
  /** Four characters, such as "wght". */
  Tag: string;
  /** From the font's name table; "" when it has none. */
  Name: string;
  Min: number;
  Default: number;
  Max: number;
  /** The font asks user interfaces not to offer the axis. */
  Hidden: boolean;
}

/** One face or named instance of "/font/faces". */
export interface FaceRecord extends Face {
  /** The face's index in its file; 0 for a single font. */
  Index: number;
  /** null for the face as stored, else the named instance's index in fvar. */
  Instance: number | null;
  /** [] for a static face. */
  Axes: Axis[];
  /** By axis tag, in axis order: the default location for the face itself, {} for a static face. */
  Coordinates: Record<string, number>;
  /** The file's size in bytes. */
  Size: number;
  /** The file's modification time, milliseconds since 1970. */
  Modified: number;
  /**
   * The style a font menu shows, never empty: the font's typographic
   * subfamily name, else its subfamily name ("Light", not the listing's
   * Style where that falls back to a part of the PostScript name); for a
   * named instance its own subfamily name; without any, Style.
   */
  StyleName: string;
  /**
   * The face's full name, never empty: the font's full name; for a named
   * instance its typographic family, a blank and its StyleName; without
   * any, FamilyName, a blank and StyleName.
   */
  FullName: string;
}

/**
 * What preview() needs of a face: one element of faces() or of list() will
 * do. Index picks the face of a collection; without it, the face is looked
 * up in faces() by its file, PostScript name and family, as the listing
 * files it. Instance picks the named instance (none when null or absent:
 * the face's default coordinates).
 */
export type FaceToPreview = Partial<Pick<FaceRecord, 'PostScript' | 'FamilyName' | 'Index' | 'Instance'>> &
  ({ Path: string } | { FileName: string });

export interface WatchOptions {
  /**
   * Milliseconds between two polls of "/font/stamp", which only a service
   * without "/font/events" gets; 2000 unless given.
   */
  interval?: number;
  /** Ends the watch when it aborts. */
  signal?: AbortSignal;
  /**
   * The stamp of the listing the page has already, such as the stamp of
   * what list() or faces() resolved to: onChange is called only for a
   * listing whose stamp differs from it. null or absent: the listing at once.
   */
  since?: string | null;
  /**
   * Told of each failure of the service (no answer, or a refusal, of a
   * stream of "/font/events", in this tab or in the tab that holds the
   * stream the tabs share, or of a poll or a listing; not the refusal of a
   * stream while the service has all its streams open, when the watch
   * polls meanwhile), and of what onChange throws
   * (reason "callback", with what it threw as cause); the watch goes on,
   * waiting longer while the service does not answer. Without it, the
   * service's failures are dropped and onChange's errors reported to the
   * page.
   */
  onError?: (error: FontBridgeError) => void;
}

/**
 * What load() needs of a face: one element of list() or faces() will do.
 * Weight, Stretch, Slant and the coordinates give the FontFace's
 * descriptors. Index picks the face of a collection; without it, the face
 * of that PostScript name (and family) that the listing shows.
 */
export type FaceToLoad = Pick<Face, 'PostScript'> &
  Partial<Pick<Face, 'FamilyName' | 'Weight' | 'Stretch' | 'Slant'>> &
  Partial<Pick<FaceRecord, 'Index' | 'Instance' | 'Coordinates' | 'Axes'>> &
  ({ Path: string } | { FileName: string });

/**
 * Pairs this page's origin with the service: opens the service's consent
 * page in a popup, in which the person allows the site or not, and
 * resolves to the site's own key. Call it from a click: the popup is
 * opened at once. Rejects with a FontBridgeError ("blocked", "not-running",
 * "permission", "denied", "closed", "opener", or "insecure" on a page that
 * cannot be paired), or with the signal's reason once it aborts.
 */
export declare function pair(options?: PairOptions): Promise<Pairing>;

export declare class FontBridge {
  /** Throws a FontBridgeError ("key", "insecure", or "argument" for a port that is none). */
  constructor(options: FontBridgeOptions);
  /** The port of the service found by connect(), or null. */
  readonly port: number | null;
  /**
   * Finds the service: the first port that accepts the key. Call it from a
   * user gesture; rejects with a FontBridgeError, or with the signal's
   * reason once it aborts.
   */
  connect(options?: ConnectOptions): Promise<Connection>;
  /**
   * Whether the service pairs this page's origin ("/pair/status" of the
   * service found, else of the first port that answers it). Needs no key
   * that works.
   */
  paired(options?: CallOptions): Promise<boolean>;
  /** Every installed face, in no particular order, with the listing's stamp. */
  list(options?: CallOptions): Promise<Listing<Face>>;
  /**
   * Every face and every named instance of a variable face, by family and
   * PostScript name, with the listing's stamp. preview() keeps the last
   * records fetched to look faces of list() up in.
   */
  faces(options?: CallOptions): Promise<Listing<FaceRecord>>;
  /**
   * The stamp of the installed fonts: lowercase hexadecimal digits that
   * change whenever they may have. Cheap: the service opens no font file.
   */
  stamp(options?: CallOptions): Promise<string>;
  /**
   * Calls onChange with the listing at once (unless its stamp is
   * options.since), whenever the installed fonts change, and when the
   * service answers again after failing. Learns of changes from the stamps
   * of "/font/events", through one stream that the tabs of this origin
   * watching the same service share (Web Locks and BroadcastChannel; a
   * stream per tab where either is missing), opened again after 1 s, up to
   * 30 s while the service is gone; polls "/font/stamp" every
   * options.interval ms only where the service answers the route with 404.
   * With listing "faces" the listing is faces(), else list(). Resolves once
   * options.signal aborts.
   */
  watch(onChange: (faces: Listing<Face>) => void | Promise<void>,
    options?: WatchOptions & { listing?: 'list' }): Promise<void>;
  watch(onChange: (faces: Listing<FaceRecord>) => void | Promise<void>,
    options: WatchOptions & { listing: 'faces' }): Promise<void>;
  watch(onChange: (faces: Listing<Face> | Listing<FaceRecord>) => void | Promise<void>,
    options?: WatchOptions & { listing?: 'list' | 'faces' }): Promise<void>;
  /** The bytes of a font file, by full path or by file name. */
  file(name: string, options?: CallOptions): Promise<ArrayBuffer>;
  /**
   * The face loaded and added to document.fonts, under options.family or a
   * name stable for the face, with its weight, stretch (a percentage) and
   * style (normal, italic, or oblique with its angle) as descriptors. An
   * instance of faces() is pinned by those and by variationSettings; where
   * the browser ignores variationSettings, set font-variation-settings:
   * variationSettings(face). The same face and family give the same
   * FontFace. Rejects with a FontBridgeError ("font" when the browser
   * refuses the font).
   */
  load(face: FaceToLoad, options?: LoadOptions): Promise<FontFace>;
  /**
   * A FontFace that draws text in the face: the service's preview, a static
   * font of only the glyphs the text needs, pinned at the face's named
   * instance or default coordinates, loaded and added to document.fonts
   * under a family name of its own. Kept for the page's life: the same face
   * and text give the same FontFace. Rejects with a FontBridgeError.
   */
  preview(face: FaceToPreview, text: string, options?: CallOptions): Promise<FontFace>;
}

/**
 * One face of a font collection (a ".ttc" file's bytes) as a font file of
 * its own: the face of Index for a record of faces(), else the face that
 * the listing lists for an element of list() or a PostScript name. Throws a
 * FontBridgeError ("font").
 */
export declare function faceFromCollection(
  buffer: ArrayBuffer,
  face: string | Pick<Face, 'PostScript'> & Partial<Pick<Face, 'FamilyName'>> & Partial<Pick<FaceRecord, 'Index'>>,
): ArrayBuffer;

/** The CSS font-variation-settings for face's coordinates; "normal" for a static face. */
export declare function variationSettings(face: Pick<FaceRecord, 'Coordinates'>): string;
