/* The native font library's C interface (libskia.so).
 *
 * A set holds the faces of one font file; a face answers five questions
 * about itself. Sets and faces are independent objects: neither refers to
 * the caller's bytes, the file, or (for a face) the set it came from. Any
 * number of threads may call the library at once, each on objects of its
 * own. Every free function accepts null and then does nothing. */
#ifndef FONTBRIDGE_SKFONT_H
#define FONTBRIDGE_SKFONT_H

#if defined(__GNUC__)
#define SKFONT_API __attribute__((visibility("default")))
#else
#define SKFONT_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef struct GoFontSet* GoFontSetPtr;
typedef struct GoTypeface* GoTypefacePtr;

/* Opens the faces in length bytes of font data; null when they hold no
 * readable font, and null with errno set to ENOMEM when memory ran out
 * (never ENOMEM otherwise). The set does not refer to bytes after the call;
 * the caller owns the set and releases it with freeFontSet. */
SKFONT_API GoFontSetPtr openFontSet(char* bytes, unsigned long length);

/* Same set as openFontSet (errno included) over the length bytes of the
 * file open on fd, but reads only the font directories and the tables it
 * needs. Neither the fd nor its file position is used after the call; the
 * caller owns the set. */
SKFONT_API GoFontSetPtr openFontSetFd(int fd, unsigned long length);

/* Number of faces in set; 0 for null. */
SKFONT_API int getTypefaceCount(GoFontSetPtr set);

/* Face index of set, or null past the last; the caller owns the face and
 * releases it with freeTypeface. */
SKFONT_API GoTypefacePtr getTypeface(GoFontSetPtr set, unsigned long index);

/* The face's PostScript name, NUL-terminated UTF-8, or null if it has none;
 * the caller owns the string and releases it with freeString. */
SKFONT_API char* getFontPostscriptName(GoTypefacePtr face);

/* The face's family name, NUL-terminated UTF-8, or null if it has none;
 * the caller owns the string and releases it with freeString. */
SKFONT_API char* getFontFamilyName(GoTypefacePtr face);

/* Weight: 0 to 1000, 400 normal, 700 bold. */
SKFONT_API int getFontWeight(GoTypefacePtr face);

/* Width class: 1 to 9, 5 normal. */
SKFONT_API int getFontWidth(GoTypefacePtr face);

/* Slant: 0 upright, 1 italic, 2 oblique. */
SKFONT_API int getFontItalic(GoTypefacePtr face);

/* Names a person reads. A set opened with openFontSetFdWithNames also
 * holds each face's style and full names, taken from its name table with
 * the record of each ID chosen as for the family name; a set opened
 * otherwise answers null to these, and reads no more than before. */

/* Same set as openFontSetFd (errno included), whose faces also answer
 * getFontStyleName, getFontFullName and getFontTypographicFamilyName. The
 * caller owns the set (freeFontSet). */
SKFONT_API GoFontSetPtr openFontSetFdWithNames(int fd, unsigned long length);

/* The face's style name: name ID 17, else 2, NUL-terminated UTF-8, or null
 * when the face has neither (or its set was opened without names); the
 * caller owns the string (freeString). */
SKFONT_API char* getFontStyleName(GoTypefacePtr face);

/* The face's full name, name ID 4, as getFontStyleName. */
SKFONT_API char* getFontFullName(GoTypefacePtr face);

/* The face's typographic family name, name ID 16, else 1, as
 * getFontStyleName: the family that its named instances' styles complete. */
SKFONT_API char* getFontTypographicFamilyName(GoTypefacePtr face);

/* Variations. A face's axes and named instances are those of its fvar
 * table, read when the set opens; a static face, and one whose fvar is
 * broken, has neither. An axis or instance index past the last, like a null
 * face, gets the answer of a static face. */

/* One variation axis: tag as it reads big-endian, design-space values. */
typedef struct SkFontAxis {
  unsigned int Tag;
  float Min;
  float Default;
  float Max;
  int Hidden; /* 1 when fvar asks user interfaces to hide the axis */
} SkFontAxis;

/* Number of variation axes of face; 0 for a static face or null. */
SKFONT_API int getFontAxisCount(GoTypefacePtr face);

/* Copies axis index of face to *axis and returns 1; returns 0 and leaves
 * *axis alone past the last axis or when either pointer is null. */
SKFONT_API int getFontAxis(GoTypefacePtr face, int index, SkFontAxis* axis);

/* The axis's name, NUL-terminated UTF-8, or null if the name table has
 * none; the caller owns the string and releases it with freeString. */
SKFONT_API char* getFontAxisName(GoTypefacePtr face, int index);

/* Number of named instances of face; 0 for a static face or null. */
SKFONT_API int getFontInstanceCount(GoTypefacePtr face);

/* Copies the design coordinates of named instance index, one per axis in
 * axis order, to coords, at most count of them; returns the number of
 * axes, 0 past the last instance. coords may be null when count is 0. */
SKFONT_API int getFontInstanceCoordinates(GoTypefacePtr face, int index, float* coords, int count);

/* The instance's subfamily name, NUL-terminated UTF-8, or null if the name
 * table has none; the caller owns the string (freeString). */
SKFONT_API char* getFontInstanceStyleName(GoTypefacePtr face, int index);

/* The instance's own PostScript name (its postScriptNameID), or null if
 * fvar gives none or the name table lacks it; the caller owns the string
 * (freeString). */
SKFONT_API char* getFontInstancePostscriptName(GoTypefacePtr face, int index);

/* The text from which instance PostScript names are made: name ID 25, else
 * 16, else 1, as recorded; null when the face has none of them. The caller
 * owns the string (freeString). */
SKFONT_API char* getFontVariationsPrefix(GoTypefacePtr face);

/* Previews: one face of a font file cut down to the glyphs that some text
 * needs, with the layout tables that shape them, as a static font file of
 * its own. */

typedef struct SkFontPreview* SkFontPreviewPtr;

/* What makeFontPreview answers. */
enum {
  SkFontPreviewMade = 0,
  SkFontPreviewNotAFont = 1,        /* the file holds no readable font, or the face no tables */
  SkFontPreviewNoSuchFace = 2,      /* index is past the file's last face */
  SkFontPreviewNoSuchInstance = 3,  /* instance is past the face's last named instance */
  SkFontPreviewCannotPin = 4,       /* the face's outlines cannot be pinned at those coordinates */
  SkFontPreviewSubsetFailed = 5,    /* the subsetter refused the face */
  SkFontPreviewReadFailed = 6,      /* the file ended early or could not be read */
  SkFontPreviewOutOfMemory = 7,
  SkFontPreviewBadArgument = 8,     /* a null pointer, or codePoints null with count > 0 */
  SkFontPreviewRefused = 9,         /* the caller's reserve refused the memory the preview needs */
  SkFontPreviewTooLarge = 10        /* the preview of the text alone passes SkFontPreviewMaxBytes */
};

/* The most bytes a preview's font file may hold: a preview that would
 * pass it is not made (SkFontPreviewTooLarge). Tables that the subsetter
 * copies whole and that need every glyph kept (AAT substitution, Graphite
 * rules) are left out of a preview of a face of more than a few MiB. */
#define SkFontPreviewMaxBytes (16ul << 20)

/* Makes the preview of face index of the length-byte file open on fd for
 * the count code points: the glyphs they need and those that shaping them
 * can reach, every variation axis pinned at named instance instance (its
 * index in fvar), or at the axis default when instance is negative. Reads
 * with pread only: the file's structure, then the tables the subsetter
 * needs, never more than the file holds; neither fd nor its position is
 * used after the call. Code points the face has no glyph for are left out.
 * Returns SkFontPreviewMade and sets *preview to a preview the caller owns
 * (freeFontPreview), or returns another answer and sets *preview to null. */
SKFONT_API int makeFontPreview(int fd, unsigned long length, unsigned long index, int instance,
                               const unsigned int* codePoints, unsigned long count, SkFontPreviewPtr* preview);

/* Asked by makeFontPreviewWithin for bytes more of memory, beyond what
 * it asked before for the same preview: first, before any table is read,
 * for the tables the subsetter may read, whole; then, once the glyphs to
 * keep are known and before the face is cut, for the cutting and the
 * preview's bytes. 0 grants them; any other answer refuses them, and the
 * preview is not made. The caller keeps what it granted until
 * makeFontPreviewWithin returns. */
typedef int (*SkFontPreviewReserve)(void* context, unsigned long long bytes);

/* The same preview as makeFontPreview, whose memory is first asked of
 * reserve (with context), which may be null to grant everything. Returns
 * SkFontPreviewRefused when reserve refused. */
SKFONT_API int makeFontPreviewWithin(int fd, unsigned long length, unsigned long index, int instance,
                                     const unsigned int* codePoints, unsigned long count,
                                     SkFontPreviewReserve reserve, void* context, SkFontPreviewPtr* preview);

/* The preview's font file, *length bytes starting with its sfnt version
 * ("OTTO" for CFF outlines); valid while the preview lives. Null, with
 * *length 0, for a null preview. */
SKFONT_API const unsigned char* getFontPreviewData(SkFontPreviewPtr preview, unsigned long* length);

/* Releases a preview obtained from makeFontPreview. */
SKFONT_API void freeFontPreview(SkFontPreviewPtr preview);

/* Releases a face obtained from getTypeface. */
SKFONT_API void freeTypeface(GoTypefacePtr face);

/* Releases a string obtained from any entry point above that returns one. */
SKFONT_API void freeString(char* string);

/* Releases a set obtained from openFontSet or openFontSetFd. */
SKFONT_API void freeFontSet(GoFontSetPtr set);

#ifdef __cplusplus
}
#endif

#endif
