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
 * - "insecure": the page is not a secure context, so WebCrypto is missing;
 * - "permission": the browser blocks this site's requests to 127.0.0.1
 *   (its "loopback-network" permission is denied or not given);
 * - "not-running": nothing answers on any of the ports;
 * - "sign-wrong": the service refused the key;
 * - "time-wrong": the page's clock is more than 15 seconds off;
 * - "refused": the service refused a request for another reason, such as a
 *   file it cannot find;
 * - "font": the file is no font the browser can use, or the collection
 *   lacks the face;
 * - "argument": file(), load() or preview() was given nothing to look for,
 *   preview() no text or one of more than MaxPreviewCodePoints, or watch()
 *   what it cannot use.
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
  | 'argument';

/** What one port answered when it did not answer as asked. */
export interface Attempt {
  port: number;
  /** "refused": the service said no; "absent": no answer; "failed": an answer that is not the service's. */
  outcome: 'refused' | 'absent' | 'failed';
  /** The refusal's text, such as "sign wrong"; empty when unknown. */
  text: string;
  /** True when the browser hid the text and the client named it itself. */
  inferred: boolean;
}

export interface FontBridgeErrorOptions {
  reason?: FontBridgeErrorReason;
  attempts?: Attempt[];
  refusal?: string;
  permission?: 'denied' | 'prompt' | null;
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
  key: FontBridgeKey;
  /** Where to look for the service, in order; Ports unless given. */
  ports?: readonly number[];
}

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
}

/**
 * What preview() needs of a face: one element of faces() will do, or of
 * list() for a face alone in its file. Index picks the face of a
 * collection (0 when absent), Instance the named instance (none when null
 * or absent: the face's default coordinates).
 */
export type FaceToPreview = Partial<Pick<FaceRecord, 'PostScript' | 'Index' | 'Instance'>> &
  ({ Path: string } | { FileName: string });

export interface WatchOptions {
  /** Milliseconds between two polls of "/font/stamp"; 2000 unless given. */
  interval?: number;
  /** Ends the watch when it aborts. */
  signal?: AbortSignal;
  /**
   * Told of each failed poll (a FontBridgeError), and of what onChange
   * throws; the watch goes on, waiting longer while the service does not
   * answer. Without it, failed polls are dropped and onChange's errors
   * reported to the page.
   */
  onError?: (error: unknown) => void;
}

/** What load() needs of a face: one element of list() or faces() will do. */
export type FaceToLoad = Pick<Face, 'PostScript'> & Partial<Pick<Face, 'FamilyName'>> &
  Partial<Pick<FaceRecord, 'Index' | 'Instance' | 'Coordinates'>> &
  ({ Path: string } | { FileName: string });

export declare class FontBridge {
  /** Throws a FontBridgeError ("key" or "insecure"). */
  constructor(options: FontBridgeOptions);
  /** The port of the service found by connect(), or null. */
  readonly port: number | null;
  /**
   * Finds the service: the first port that accepts the key. Call it from a
   * user gesture; rejects with a FontBridgeError.
   */
  connect(): Promise<Connection>;
  /** Every installed face, in no particular order. */
  list(): Promise<Face[]>;
  /** Every face and every named instance of a variable face, by family and PostScript name. */
  faces(): Promise<FaceRecord[]>;
  /**
   * The stamp of the installed fonts: lowercase hexadecimal digits that
   * change whenever they may have. Cheap: the service opens no font file.
   */
  stamp(): Promise<string>;
  /**
   * Calls onChange with the listing at once, whenever the installed fonts
   * change, and when the service answers again after failing; polls the
   * stamp meanwhile. With listing "faces" the listing is faces(), else
   * list(). Resolves once options.signal aborts.
   */
  watch(onChange: (faces: Face[]) => void | Promise<void>,
    options?: WatchOptions & { listing?: 'list' }): Promise<void>;
  watch(onChange: (faces: FaceRecord[]) => void | Promise<void>,
    options: WatchOptions & { listing: 'faces' }): Promise<void>;
  /** The bytes of a font file, by full path or by file name. */
  file(name: string): Promise<ArrayBuffer>;
  /**
   * The face loaded and added to document.fonts under a family name of its
   * own. An instance of faces() is pinned by the FontFace's weight, stretch,
   * style and variationSettings descriptors; where the browser ignores
   * variationSettings, set font-variation-settings: variationSettings(face).
   */
  load(face: FaceToLoad): Promise<FontFace>;
  /**
   * A FontFace that draws text in the face: the service's preview, a static
   * font of only the glyphs the text needs, pinned at the face's named
   * instance or default coordinates, loaded and added to document.fonts
   * under a family name of its own. Kept for the page's life: the same face
   * and text give the same FontFace. Rejects with a FontBridgeError.
   */
  preview(face: FaceToPreview, text: string): Promise<FontFace>;
}

/**
 * The face of a font collection (a ".ttc" file's bytes) that the listing
 * lists, as a font file of its own; face is an element of list() or a
 * PostScript name. Throws a FontBridgeError ("font").
 */
export declare function faceFromCollection(
  buffer: ArrayBuffer,
  face: string | Pick<Face, 'PostScript'> & Partial<Pick<Face, 'FamilyName'>>,
): ArrayBuffer;

/** The CSS font-variation-settings for face's coordinates; "normal" for a static face. */
export declare function variationSettings(face: Pick<FaceRecord, 'Coordinates'>): string;
