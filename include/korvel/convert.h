/* SPDX-License-Identifier: Apache-2.0 */
/* Korvel: JSON text to packed messages and back.
 *
 * A packed message is the two bytes 0xFA 0x01, then one MessagePack value in
 * which the byte 0xC1 stands for the empty string. */
#ifndef KORVEL_CONVERT_H
#define KORVEL_CONVERT_H

#include <stddef.h>
#include <stdint.h>

#include "korvel/export.h"
#include "korvel/object.h"
#include "korvel/string_map.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Encodes the NUL-terminated JSON text `json` as a packed message.
 *
 * Every JSON value becomes one MessagePack item in document order: the empty
 * string as 0xC1, the strings "null"/"nil"/"true"/"false" (any case) as nil
 * and booleans, integer literals in the smallest integer form that holds
 * them exactly (up to 64 bits), every other number literal as a float 32 of
 * what the C-locale strtod reads (the process locale never matters), and any
 * other primitive as a str of its text. String bytes are kept as written,
 * escapes undecoded.
 *
 * json:    may be null (result null).
 * size:    must not be null; set to 0 on entry and to the message length (at
 *          least 3) on success. Stays 0 on failure.
 * use_map: non-zero to write the installed string map's code in place of
 *          every string equal to a mapped text.
 *
 * Returns the message (a heap block asked of malloc for at most *size +
 * *size / 5 + 32 bytes, larger only when giving back the slack failed), the
 * caller's to free(); a message is returned only when msgpack_to_json, with
 * the same use_map, reads it. Null when the
 * tokenizer rejects the text (then the line "Failed to parse JSON: <code>\n"
 * goes to standard output); when the tokens are not exactly one complete
 * value nested at most 32 deep (the empty text, two values, `{"a":}`, 33
 * nested arrays), or hold a container too large for msgpack_unpack's tree
 * (2^32 bytes of storage or more): the same line, with -2; when the text is
 * 2 GiB or longer; or when memory ran out. The line goes to the sink that
 * set_diagnostic_sink installed, standard output unless a host chose another.
 * Thread-safe: conversions run concurrently, also with map installs. */
KORVEL_API uint8_t *json_to_msgpack(const char *json, uint32_t *size, int use_map) KORVEL_NOEXCEPT;

/* Encodes the JSON text json[0 .. length), which need not be followed by a
 * zero byte, as a packed message: for text without a zero byte, the same
 * result (message, *size, standard output) as json_to_msgpack on that text
 * with a terminator added. Nothing at json[length] or beyond is read, and
 * the text is read where it lies: no copy of it is made.
 *
 * json:    may be null (result null); with length 0 it need not point
 *          anywhere readable.
 * length:  the text's bytes; 2147483648 or more gives null.
 * size:    must not be null; set to 0 on entry and to the message length on
 *          success. Stays 0 on failure.
 * use_map: as for json_to_msgpack.
 *
 * Returns the message, the caller's to free(); null in every case in which
 * json_to_msgpack gives null, and when a zero byte lies within the text
 * (then nothing is printed). Thread-safe, as json_to_msgpack. */
KORVEL_API uint8_t *json_to_msgpack_n(const char *json, uint32_t length, uint32_t *size,
                                      int use_map) KORVEL_NOEXCEPT;

/* Receives the encoder's diagnostic line ("Failed to parse JSON: <code>",
 * without a line feed; valid only during the call) and the context given
 * with the sink. It may be called on any thread that converts, at once on
 * several, and must not call set_diagnostic_sink itself. */
typedef void (*diagnostic_sink)(const char *line, void *context);

/* The sink the library starts with: prints the line and a line feed to
 * standard output with printf. `context` is not read. */
KORVEL_API void print_diagnostic(const char *line, void *context) KORVEL_NOEXCEPT;

/* Chooses where the encoder's diagnostic line goes.
 *
 * sink:    called with each line; null for none (the encoder stays silent).
 *          print_diagnostic restores the start's behaviour.
 * context: handed to every call of `sink` as it is; may be null.
 *
 * Call it while no conversion runs (before the first, or between them): a
 * conversion running meanwhile may still hand its line to the previous sink.
 * Results of the conversions never depend on it. */
KORVEL_API void set_diagnostic_sink(diagnostic_sink sink, void *context) KORVEL_NOEXCEPT;

/* Decodes a packed message of `len` bytes back to JSON text.
 *
 * data:    the message; need not be followed by a zero byte. May be null.
 * use_map: non-zero to print every string equal to a code of the installed
 *          string map as that code's text.
 *
 * The text is printed as msgpack_object_print prints. Number text is
 * C-locale printf's "%f", "%llu" and "%lli" whatever the process locale.
 *
 * Returns the text (zero-terminated heap block asked of malloc for at most
 * n + n / 5 + 32 bytes, n its length + 1; the caller's to free()); null
 * when data is null, len < 3, the header is not 0xFA 0x01, the body is not
 * exactly one complete value (nested at most 32 deep), or memory ran out.
 * The body is refused exactly when msgpack_unpack would not give
 * unpack_success for it, by the same rules (a container whose element
 * storage would pass 32 bits is refused on every target, however many bytes
 * follow it).
 * Time and memory are linear in the size of the text.
 * Thread-safe, as json_to_msgpack. */
KORVEL_API char *msgpack_to_json(const uint8_t *data, uint32_t len, int use_map) KORVEL_NOEXCEPT;

/* Returns 1 when data[0] is 0xFA and data[1] is 0x01, else 0. Reads data[1]
 * only when data[0] is 0xFA; the caller provides two readable bytes. */
KORVEL_API int msgpack_is_valid(const uint8_t *data) KORVEL_NOEXCEPT;

/* Appends the JSON text of `object` to the heap text *text (zero-terminated,
 * from malloc), growing it with realloc (geometrically: the block may end up
 * larger than its text).
 *
 * The text: nil as null, booleans as the quoted words "true"/"false",
 * integers as "%llu"/"%lli", floats as "%f", str/bin bytes raw between
 * quotes (nothing escaped, cut at a zero byte), ext as (ext: TYPE) and its
 * quoted bytes, arrays as [a, b], maps as {k:v, k:v}. A nil map key prints
 * as "null" in quotes, so that JSON text stays JSON. The walk keeps its own
 * stack: trees of any depth print without deep recursion.
 *
 * text:    when *text is null nothing is appended. When growing fails, the
 *          block is released and *text set to null.
 * entries: a string map's entries, walked in order up to the first entry
 *          whose code or text is null; every str equal to a code prints as
 *          that entry's text. Null for no lookup.
 *
 * Returns 1 when the whole object was printed, 0 when it stopped at a kind
 * code that is not a kind (the text keeps what was appended). Reads the tree
 * only; may run concurrently on distinct texts. */
KORVEL_API int msgpack_object_print(char **text, msgpack_object object,
                                    const string_map_entry *entries) KORVEL_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* KORVEL_CONVERT_H */
