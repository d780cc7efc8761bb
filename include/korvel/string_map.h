/* SPDX-License-Identifier: Apache-2.0 */
/* Korvel: the string map, a process-wide table of short codes for long strings.
 *
 * When a conversion is asked to use the map, the encoder writes an entry's code
 * in place of a JSON string equal to its text, and the decoder writes the text
 * back in place of the code.
 *
 * Concurrency: installing or freeing a map while conversions on other threads
 * use it is safe. Each conversion holds the map that is installed when it
 * starts and uses that map, whole, until it ends; a map that is replaced or
 * freed is released as soon as no conversion holds it. Holding the map takes
 * no lock and writes no memory that conversions on other threads write, so
 * conversions that use it run side by side on every core; installing never
 * waits for a conversion. Calls that install or free maps on several threads
 * at once are safe too; the one that runs last decides the map. */
#ifndef KORVEL_STRING_MAP_H
#define KORVEL_STRING_MAP_H

#include <stddef.h>
#include <stdint.h>

#include "korvel/export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The value of `format` that selects the JSON form; any other value selects
 * the line form. */
#define KORVEL_MAP_FORMAT_JSON 1
#define KORVEL_MAP_FORMAT_LINES 0

/* One pair of the map. The terminating entry has both pointers null. */
typedef struct string_map_entry {
  char *code; /* the short code, NUL-terminated: what a packed message carries */
  char *text; /* the long text, NUL-terminated: what JSON text carries */
} string_map_entry;

/* The table as a whole: `count` entries, the terminating entry included. */
typedef struct string_map {
  string_map_entry *entries; /* null when no map is installed */
  uint32_t count;
  int32_t version; /* version read from the map text; 0 when none */
} string_map;

/* Replaces the installed map by the one that `source` describes.
 *
 * source: the map text, `length` bytes, need not be NUL-terminated (a NUL byte
 *         ends a copied code or text early). May be null only with length 0.
 * format: KORVEL_MAP_FORMAT_JSON (1) for the JSON form
 *         {"version": 7, "type": "JsonStringMap", "code": "text", ...};
 *         any other value for the line form: a version line, then lines
 *         "code|text", each ended by a line feed.
 *
 * The previous map is dropped first, whatever the outcome.
 * Returns the number of entries including the terminating one (so 1 for a
 * map without pairs); -1 when the text is not a map (JSON form: the tokenizer
 * fails or finds nothing, a "type" other than "JsonStringMap") or memory ran
 * out, leaving no map and version 0; 0 when the terminating entry could not be
 * appended, leaving a map without entries (the version read stays readable).
 * A version beyond the int range saturates at INT32_MIN / INT32_MAX. */
KORVEL_API int set_string_map(const char *source, uint32_t length, int format) KORVEL_NOEXCEPT;

/* Reads the whole file at `path` and installs it as set_string_map does.
 * Returns 0, leaving the previous map in place, when path is null or empty,
 * the file can't be opened or read, or it is empty; otherwise the result of
 * set_string_map. Files whose size can't be found by seeking (pipes, /proc
 * files) are read to their end. A file longer than 4294967295 bytes, or one
 * whose bytes can't all be held in memory, also gives 0. */
KORVEL_API int load_string_map(const char *path, int format) KORVEL_NOEXCEPT;

/* Drops the installed map; afterwards no map is installed and the version is
 * 0. Does nothing when no map is installed. */
KORVEL_API void free_string_map(void) KORVEL_NOEXCEPT;

/* Returns the version of the installed map; 0 when none is installed, and
 * 0 when the calling thread's first use of the map finds no memory for its
 * reader record (a few hundred bytes, taken once per thread). */
KORVEL_API int string_map_version(void) KORVEL_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* KORVEL_STRING_MAP_H */
