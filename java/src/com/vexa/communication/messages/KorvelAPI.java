// SPDX-License-Identifier: Apache-2.0
package com.vexa.communication.messages;

import java.io.IOException;
import java.io.InputStream;
import java.nio.charset.StandardCharsets;
import java.util.Arrays;
import org.jetbrains.annotations.Nullable;

/**
 * Packed messages: JSON text turned into compact bytes (0xFA 0x01, then one MessagePack value in
 * which the byte 0xC1 stands for the empty string) and back, optionally with a process-wide
 * string map of short codes for long strings.
 *
 * <p>Every method is a thin wrapper over a native function of {@code libKorvel.so}. None of them
 * throws an exception of its own: a failure comes back as {@code null}, {@code 0}, {@code -1} or
 * {@code false}, as each method says, also when the library's own memory runs out. The one
 * exception a call can end with is the VM's: when the VM cannot allocate the result array or
 * string, or cannot give the library a string's text, it raises {@link OutOfMemoryError}; the
 * method then returns at once, without calling the VM again, and the error, left pending as the
 * VM set it, is thrown to the caller. Conversions may run on any thread at the same time, also
 * while another thread installs or drops the map; a conversion that uses the map uses the map
 * that was installed when it started.
 *
 * <p>A string map is installed from its bytes with {@link #setStringMapBytes} (or from a stream
 * with {@link #readStringMap(InputStream, int)}, from a file with {@link #loadStringMap}): a map
 * that {@code korvel map train} writes holds codes that no String can carry, and
 * {@link #setStringMap} refuses such a map once it has been read into a String.
 *
 * <p>Results that can be null carry {@code @Nullable} ({@code org.jetbrains.annotations}, kept in
 * the class file only), so that Kotlin sees them as nullable types; the annotation's class is
 * not shipped and not needed at run time.
 *
 * <p>Strings cross the boundary in the VM's Modified UTF-8 form: JSON text and map text reach
 * the library as those bytes (U+0000 as C0 80, each UTF-16 unit on its own, so a supplementary
 * character as two three-byte surrogates), and string contents are carried byte for byte,
 * escape sequences included. A decoded message whose text is not valid Modified UTF-8 (for
 * instance one encoded elsewhere from standard UTF-8 with four-byte sequences, or holding bytes
 * that are no UTF-8 at all) is decoded as UTF-8, each ill-formed sequence becoming U+FFFD. The
 * bytes API ({@link #jsonBytesToMsgpack}, {@link #msgpackToJsonBytes}) carries standard UTF-8
 * instead.
 *
 * <p>The one diagnostic the library writes, "Failed to parse JSON: &lt;code&gt;" when a text is
 * refused, goes to the process's standard output unless native code of the host routes it
 * elsewhere, or nowhere, with the C function {@code set_diagnostic_sink}.
 */
public final class KorvelAPI {
  /** {@code format} value selecting the JSON form of a map: {@code {"version": 7, "code": "text"}}. */
  public static final int MAP_FORMAT_JSON = 1;
  /** {@code format} value selecting the line form: a version line, then "code|text" lines. */
  public static final int MAP_FORMAT_LINES = 0;

  static {
    System.loadLibrary("Korvel");
  }

  private KorvelAPI() {}

  /**
   * Installs a map from the bytes of its file, exactly as they are: the way to install a map
   * that {@code korvel map train} wrote, whatever its codes. The result is that of the
   * library's {@code set_string_map} on {@code map[offset .. offset + length)}. The new map is
   * built aside and swapped in at the end, so conversions running meanwhile keep the previous
   * one; a text that is no map leaves no map at all.
   *
   * <p>On Android, where the map ships in the APK's assets and has no file path, read the asset
   * whole and install it (or use {@link #readStringMap(InputStream, int)}, which does this):
   *
   * <pre>{@code
   * try (InputStream in = context.getAssets().open("map.json")) {
   *   int entries = KorvelAPI.readStringMap(in, KorvelAPI.MAP_FORMAT_JSON);
   * }
   * }</pre>
   *
   * @param map the array holding the map text; {@code null} gives 0. The array is only read
   * @param offset the index of the text's first byte
   * @param length the number of bytes of the text
   * @param format {@link #MAP_FORMAT_JSON} (1) for the JSON form, any other value for the line form
   * @return the number of entries including the terminating one (1 for a map without pairs);
   *     -1 when the bytes are not a map (see {@link #setStringMap}), leaving no map and version
   *     0; 0, leaving the previous map in place, when {@code map} is null, the range is not
   *     within the array (a negative offset or length included) or is empty (nothing to
   *     install, as for an empty file), or memory for the copy ran out; 0 also when the
   *     terminating entry could not be appended
   */
  public static native int setStringMapBytes(@Nullable byte[] map, int offset, int length, int format);

  /**
   * Reads {@code in} to its end and installs what it held as {@link #setStringMapBytes} does.
   * The stream is not closed.
   *
   * @param in the map text, such as {@code AssetManager.open("map.json")}; {@code null} gives 0
   * @param format {@link #MAP_FORMAT_JSON} (1) for the JSON form, any other value for the line form
   * @return as {@link #setStringMapBytes}; 0, leaving the previous map in place, also when the
   *     stream is empty or reading it fails with an {@link IOException}
   */
  public static int readStringMap(@Nullable InputStream in, int format) {
    if (in == null) return 0;
    byte[] bytes = new byte[8192];
    int length = 0;
    try {
      for (int n; (n = in.read(bytes, length, bytes.length - length)) >= 0; ) {
        length += n;
        if (length == bytes.length) {
          if (length > Integer.MAX_VALUE / 2) return 0;
          bytes = Arrays.copyOf(bytes, length * 2);
        }
      }
    } catch (IOException e) {
      return 0;
    }
    return setStringMapBytes(bytes, 0, length, format);
  }

  /**
   * Reads the map file at {@code path} and installs it as {@link #setStringMapBytes} does.
   *
   * @param path the file name; {@code null} or empty gives 0
   * @param format {@link #MAP_FORMAT_JSON} (1) for the JSON form, any other value for the line form
   * @return the number of entries including the terminating one (so 1 for a map without pairs);
   *     0, leaving the previous map in place, when {@code path} is null or empty or the file is
   *     missing, unreadable or empty, or the VM cannot give the path's text; otherwise the
   *     failure values of {@link #setStringMap}
   */
  public static native int loadStringMap(@Nullable String path, int format);

  /**
   * Replaces the installed map by the one that {@code text} describes. The new map is built
   * aside and swapped in at the end, so conversions running meanwhile keep the previous one; a
   * text that is no map leaves no map at all. A {@code null} text, or one whose bytes the VM
   * cannot give (its OutOfMemoryError then pending), changes nothing: the previous map stays.
   *
   * <p>The text reaches the library in the VM's Modified UTF-8, so codes made of single bytes of
   * 0x80 and above, which maps trained by default hold, cannot pass through a String: install
   * such a map from its bytes with {@link #setStringMapBytes} (or {@link #loadStringMap}), or
   * train it with {@code --control-codes}. Read into a String, such a map would install and
   * corrupt every message: as ISO-8859-1 each of those codes becomes a character of U+0080 to
   * U+00FF, as UTF-8 U+FFFD. So a map is refused (0, the previous map kept) when the code of one
   * of its pairs holds U+FFFD or any character from U+0080 to U+00FF: no code that the tool
   * writes holds one. Codes of ASCII (such as {@code k1}), of control characters and of other
   * characters are taken, and so is every text.
   *
   * @param text the map text; {@code null} gives 0
   * @param length the number of bytes of the text's Modified UTF-8 form to read (for ASCII text,
   *     its number of characters). A length beyond that form, and any negative length, reads the
   *     whole text; nothing past it is ever read
   * @param format {@link #MAP_FORMAT_JSON} (1) for the JSON form, any other value for the line form
   * @return the number of entries including the terminating one (1 for a map without pairs); -1
   *     when the text is not a map (JSON form: not JSON, empty, or a "type" other than
   *     "JsonStringMap") or memory ran out, leaving no map and version 0; 0, leaving the previous
   *     map, when the text is null, the VM cannot give its bytes, or a code is refused as said
   *     above; 0 also when the terminating entry could not be appended (then a map without
   *     entries is left, whose version reads)
   */
  public static native int setStringMap(@Nullable String text, int length, int format);

  /** @return the version number that the installed map's text carried; 0 when no map is installed */
  public static native int getMapVersion();

  /** Drops the installed map; afterwards {@link #getMapVersion} is 0. Harmless when none is. */
  public static native void freeStringMap();

  /**
   * Checks the two header bytes only: true exactly when the array holds at least two bytes and
   * they are 0xFA 0x01. The array is only read.
   *
   * @param message the bytes to check; {@code null} gives false
   * @return whether the header is that of a packed message (true also for the two header bytes
   *     alone, although no message that short can be decoded)
   */
  public static native boolean msgpackIsValid(@Nullable byte[] message);

  /**
   * Encodes JSON text as a packed message.
   *
   * @param json the JSON text (one value, nested at most 32 deep); {@code null} gives null
   * @param useMap true to write the installed map's code in place of every string equal to a
   *     mapped long text
   * @return the whole message, header included, in an array of exactly its length; null when the
   *     text is null, is not JSON or not exactly one value nested at most 32 deep (the library
   *     then prints "Failed to parse JSON: &lt;code&gt;" to the process's standard output), is 2
   *     GiB or longer, or memory ran out
   */
  public static native @Nullable byte[] jsonToMsgpack(@Nullable String json, boolean useMap);

  /**
   * Decodes a packed message back to JSON text. The text is written as the message holds it:
   * strings unescaped and unchanged, booleans as the strings "true" and "false", floats with six
   * decimals, ", " between members.
   *
   * @param message the packed message; {@code null} gives null. The array is only read
   * @param useMap true to print every string equal to a code of the installed map as its text
   * @return the text; null when the message is null or shorter than 3 bytes, its header is not
   *     0xFA 0x01, its body is not exactly one complete value (nested at most 32 deep), or memory
   *     ran out
   */
  public static @Nullable String msgpackToJson(@Nullable byte[] message, boolean useMap) {
    Object text = msgpackToJsonText(message, useMap);
    if (text instanceof byte[]) return new String((byte[]) text, StandardCharsets.ISO_8859_1);
    return (String) text;
  }

  /**
   * The decoder's text, as {@link #msgpackToJson} returns it: a byte[] when the text is ASCII
   * (the String is built here, the fastest way to a compact string), else the String itself.
   * The library also exports {@code msgpackToJson} as a native method with the same results, for
   * applications that declare this class's natives themselves.
   */
  private static native @Nullable Object msgpackToJsonText(@Nullable byte[] message, boolean useMap);

  /**
   * Encodes JSON text given as UTF-8 bytes, such as a network buffer, as a packed message.
   *
   * <p>The bytes are taken as they are, so a supplementary character packs to its four-byte
   * standard UTF-8 sequence, where {@link #jsonToMsgpack} packs the same character from a
   * String as two three-byte surrogates (six bytes): the two APIs give different messages for
   * such text. Any other text packs to the same message through both.
   *
   * @param utf8 the array holding the text; {@code null} gives null. The array is only read
   * @param offset the index of the text's first byte
   * @param length the number of bytes of the text
   * @param useMap as for {@link #jsonToMsgpack}
   * @return the whole message in an array of exactly its length; null when {@code utf8} is null,
   *     the range is not within the array (a negative offset or length included), a zero byte
   *     lies within the range, or in every case in which {@link #jsonToMsgpack} gives null
   */
  public static native @Nullable byte[] jsonBytesToMsgpack(
      @Nullable byte[] utf8, int offset, int length, boolean useMap);

  /**
   * Decodes a packed message to JSON text in standard UTF-8, the text of {@link #msgpackToJson}
   * in bytes: valid UTF-8 passes through unchanged; Java text's Modified UTF-8 becomes standard
   * (a surrogate pair in three-byte form one four-byte sequence, the two-byte C0 80 the byte 0);
   * a lone surrogate, like any other ill-formed sequence, becomes U+FFFD (EF BF BD). So
   * {@code new String(msgpackToJsonBytes(m, u), UTF_8)} equals {@code msgpackToJson(m, u)} for
   * every message whose text holds no lone surrogate.
   *
   * <p>Supplementary characters pack differently through the String and the bytes API (see
   * {@link #jsonBytesToMsgpack}); both forms decode to the same characters.
   *
   * @param message the packed message; {@code null} gives null. The array is only read
   * @param useMap as for {@link #msgpackToJson}
   * @return the text's bytes; null in every case in which {@link #msgpackToJson} gives null
   */
  public static native @Nullable byte[] msgpackToJsonBytes(@Nullable byte[] message, boolean useMap);
}
