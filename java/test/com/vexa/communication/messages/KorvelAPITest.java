// SPDX-License-Identifier: Apache-2.0
package com.vexa.communication.messages;

import static org.junit.Assert.assertArrayEquals;
import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertFalse;
import static org.junit.Assert.assertNotNull;
import static org.junit.Assert.assertNull;
import static org.junit.Assert.assertTrue;

import java.io.File;
import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.atomic.AtomicBoolean;
import java.util.concurrent.atomic.AtomicReference;
import org.junit.After;
import org.junit.Test;

/** The native methods as a Java caller sees them, under -Xcheck:jni. */
public class KorvelAPITest {
  static byte[] hex(String text) {
    String digits = text.replace(" ", "");
    byte[] out = new byte[digits.length() / 2];
    for (int i = 0; i < out.length; i++) {
      out[i] = (byte) Integer.parseInt(digits.substring(2 * i, 2 * i + 2), 16);
    }
    return out;
  }

  static String toHex(byte[] bytes) {
    StringBuilder sb = new StringBuilder();
    for (byte b : bytes) {
      if (sb.length() > 0) sb.append(' ');
      sb.append(String.format("%02X", b & 0xFF));
    }
    return sb.toString();
  }

  /** A packed message holding one str of the given payload bytes (fixstr or str 8). */
  static byte[] packedStr(byte[] payload) {
    byte[] head = payload.length <= 31 ? new byte[] {(byte) 0xFA, 0x01, (byte) (0xA0 + payload.length)}
        : new byte[] {(byte) 0xFA, 0x01, (byte) 0xD9, (byte) payload.length};
    byte[] out = new byte[head.length + payload.length];
    System.arraycopy(head, 0, out, 0, head.length);
    System.arraycopy(payload, 0, out, head.length, payload.length);
    return out;
  }

  @After
  public void dropMap() {
    KorvelAPI.freeStringMap();
  }

  // ---- header check and decoder failures ------------------------------------------------------

  @Test
  public void headerCheckLooksAtTwoBytesOnly() {
    // message bytes, expected answer
    Object[][] rows = {
      {"", false},
      {"FA", false},
      {"FA 02", false},
      {"FB 01", false},
      {"FA 01", true},          // too short to decode, but the header is right
      {"FA 01 C0", true},
      {"FA 01 FF FF FF", true}, // the body is not looked at
    };
    for (Object[] row : rows) {
      assertEquals((String) row[0], row[1], KorvelAPI.msgpackIsValid(hex((String) row[0])));
    }
    assertFalse(KorvelAPI.msgpackIsValid(null));
  }

  @Test
  public void decoderRefusesWhatIsNotOneCompleteMessage() {
    String[] refused = {
      "", "FA", "FA 01",    // too short
      "FA 02 C0", "FB 01 C0", // wrong header
      "FA 01 01 02",        // a value, then another byte
      "FA 01 92 01",        // truncated array
      "FA 01 C4",           // truncated bin header
    };
    for (String message : refused) {
      assertNull(message, KorvelAPI.msgpackToJson(hex(message), false));
      assertNull(message, KorvelAPI.msgpackToJson(hex(message), true));
    }
    assertNull(KorvelAPI.msgpackToJson(null, false));
    StringBuilder deep = new StringBuilder("FA 01");
    for (int i = 0; i < 33; i++) deep.append(" 91");
    assertNull(KorvelAPI.msgpackToJson(hex(deep + " 01"), false));
  }

  @Test
  public void decoderTextAsJavaSeesIt() {
    // message bytes, text returned
    String[][] rows = {
      {"FA 01 C0", "null"},
      {"FA 01 C1", "\"\""},
      {"FA 01 C3", "\"true\""},
      {"FA 01 D0 FB", "-5"},
      {"FA 01 CF FF FF FF FF FF FF FF FF", "18446744073709551615"},
      {"FA 01 CA 3F C0 00 00", "1.500000"},
      {"FA 01 A3 61 22 62", "\"a\"b\""},
      {"FA 01 A3 61 00 62", "\"a\""},
      {"FA 01 92 01 02", "[1, 2]"},
      {"FA 01 82 A1 61 01 A1 62 C3", "{\"a\":1, \"b\":\"true\"}"},
      {"FA 01 D4 05 41", "(ext: 5)\"A\""},
    };
    for (String[] row : rows) {
      assertEquals(row[0], row[1], KorvelAPI.msgpackToJson(hex(row[0]), false));
    }
  }

  @Test
  public void argumentArraysAreNeverWritten() {
    byte[][] messages = {hex("FA 01 A3 61 62 63"), hex("FA 01 92 01"), hex("FA"), hex("FA 01")};
    for (byte[] message : messages) {
      byte[] before = message.clone();
      KorvelAPI.msgpackIsValid(message);
      KorvelAPI.msgpackToJson(message, false);
      KorvelAPI.msgpackToJson(message, true);
      assertArrayEquals(before, message);
    }
  }

  // ---- encoder ----------------------------------------------------------------------------------

  @Test
  public void encoderGivesTheWholeMessageAtExactSize() {
    // JSON text, packed message
    String[][] rows = {
      {"{}", "FA 01 80"},
      {"{\"a\":[1,-33,300,1.5,true,null,\"x\"]}",
       "FA 01 81 A1 61 97 01 D0 DF CD 01 2C CA 3F C0 00 00 C3 C0 A1 78"},
      {"[\"\",\"NULL\",\"Nil\",\"True\",\"false\"]", "FA 01 95 C1 C0 C0 C3 C2"},
      {"[\"a\\\"b\"]", "FA 01 91 A4 61 5C 22 62"},
    };
    for (String[] row : rows) {
      byte[] packed = KorvelAPI.jsonToMsgpack(row[0], false);
      assertNotNull(row[0], packed);
      assertEquals(row[0], row[1], toHex(packed));
      assertTrue(KorvelAPI.msgpackIsValid(packed));
    }
  }

  @Test
  public void encoderRefusesWhatIsNotJson() {
    assertNull(KorvelAPI.jsonToMsgpack(null, false));
    assertNull(KorvelAPI.jsonToMsgpack("[1, 2", false));
    assertNull(KorvelAPI.jsonToMsgpack("{\"a\" 1}", true));
    assertNull(KorvelAPI.jsonToMsgpack("", false));      // no value: no message that decodes
    assertNull(KorvelAPI.jsonToMsgpack("[] []", false));
    // Still usable afterwards: the failed calls gave their characters back.
    assertEquals("FA 01 90", toHex(KorvelAPI.jsonToMsgpack("[]", false)));
  }

  @Test
  public void longMessagesRoundTrip() {
    StringBuilder json = new StringBuilder("[");
    for (int i = 0; i < 5000; i++) {
      if (i > 0) json.append(',');
      json.append("\"item ").append(i).append(" \u00e9\u20ac\uD83D\uDE00\"");
    }
    json.append(']');
    byte[] packed = KorvelAPI.jsonToMsgpack(json.toString(), false);
    assertNotNull(packed);
    assertTrue(packed.length > 16384);
    String back = KorvelAPI.msgpackToJson(packed, false);
    assertEquals(json.toString().replace(",", ", "), back);
  }

  // ---- Java characters across the boundary --------------------------------------------------

  @Test
  public void javaCharactersTravelAsModifiedUtf8AndComeBackUnchanged() {
    // JSON string content in Java, the str payload it packs to
    String[][] rows = {
      {"caf\u00e9", "63 61 66 C3 A9"},
      {"\u20ac", "E2 82 AC"},
      {"a\u0000b", "61 C0 80 62"},                   // NUL in its two-byte form
      {"\uD83D\uDE00", "ED A0 BD ED B8 80"},          // a pair as two three-byte surrogates
      {"x\uD800y", "78 ED A0 80 79"},                 // a lone surrogate survives as well
    };
    for (String[] row : rows) {
      String json = "\"" + row[0] + "\"";
      byte[] packed = KorvelAPI.jsonToMsgpack(json, false);
      byte[] payload = hex(row[1]);
      assertArrayEquals(row[1], packedStr(payload), packed);
      assertEquals(row[1], json, KorvelAPI.msgpackToJson(packed, false));
    }
  }

  @Test
  public void textThatIsNotModifiedUtf8IsMended() {
    // str payload bytes, the string's characters in Java (between the quotes)
    String[][] rows = {
      {"F0 9F 98 80", "\uD83D\uDE00"},                // standard four-byte UTF-8
      {"61 F4 8F BF BF 62", "a\uDBFF\uDFFFb"},        // U+10FFFF
      {"F0 90 80 80", "\uD800\uDC00"},                // U+10000
      {"C3 A9 F0 9F 98 80 E2 82 AC", "\u00e9\uD83D\uDE00\u20ac"},
      {"ED A0 BD ED B8 80 F0 9F 98 80", "\uD83D\uDE00\uD83D\uDE00"}, // both forms in one text
      {"FF", "\uFFFD"},
      {"80 41", "\uFFFDA"},                           // stray continuation byte
      {"C0 41", "\uFFFDA"},                           // C0 is only the lead of C0 80
      {"C0 80 FE", "\u0000\uFFFD"},
      {"C1 BF", "\uFFFD\uFFFD"},                      // overlong two-byte
      {"E0 80 80", "\uFFFD\uFFFD\uFFFD"},             // overlong three-byte
      {"F0 80 80 80", "\uFFFD\uFFFD\uFFFD\uFFFD"},    // overlong four-byte
      {"F4 90 80 80", "\uFFFD\uFFFD\uFFFD\uFFFD"},    // beyond U+10FFFF
      {"F5 80", "\uFFFD\uFFFD"},
      {"E2 82", "\uFFFD"},                            // truncated at the end: one replacement
      {"E2 82 41", "\uFFFDA"},                        // truncated before another character
      {"F0 9F 98 41", "\uFFFDA"},
      {"F0 9F 98", "\uFFFD"},
      {"F0 9F E2 82 AC", "\uFFFD\u20ac"},
      {"C3 A9 FF C3 A9", "\u00e9\uFFFD\u00e9"},
    };
    for (String[] row : rows) {
      byte[] packed = packedStr(hex(row[0]));
      assertEquals(row[0], "\"" + row[1] + "\"", KorvelAPI.msgpackToJson(packed, false));
    }
  }

  @Test
  public void mendFindsFaultsAtEveryOffset() {
    // Both the eight-byte ASCII skip and its byte-by-byte tail must see the four-byte lead.
    for (int prefix = 0; prefix < 20; prefix++) {
      StringBuilder ascii = new StringBuilder();
      for (int i = 0; i < prefix; i++) ascii.append((char) ('a' + i));
      byte[] a = ascii.toString().getBytes(StandardCharsets.US_ASCII);
      byte[] emoji = hex("F0 9F 98 80");
      byte[] payload = new byte[a.length + emoji.length + 1];
      System.arraycopy(a, 0, payload, 0, a.length);
      System.arraycopy(emoji, 0, payload, a.length, emoji.length);
      payload[payload.length - 1] = 'z';
      assertEquals("prefix " + prefix, "\"" + ascii + "\uD83D\uDE00z\"",
          KorvelAPI.msgpackToJson(packedStr(payload), false));
    }
  }

  // ---- string map -------------------------------------------------------------------------------

  static final String JSON_MAP =
      "{\"version\": 7, \"type\": \"JsonStringMap\", \"k1\": \"temperature\", \"k\": \"world\"}";

  static int setMap(String text, int format) {
    return KorvelAPI.setStringMap(text, text.length(), format);
  }

  @Test
  public void jsonFormMapIsUsedOnlyWhenAsked() {
    assertEquals(3, setMap(JSON_MAP, KorvelAPI.MAP_FORMAT_JSON));
    assertEquals(7, KorvelAPI.getMapVersion());
    String json = "{\"temperature\":21}";
    byte[] coded = KorvelAPI.jsonToMsgpack(json, true);
    assertEquals("FA 01 81 A2 6B 31 15", toHex(coded));
    assertEquals("FA 01 81 AB 74 65 6D 70 65 72 61 74 75 72 65 15",
        toHex(KorvelAPI.jsonToMsgpack(json, false)));
    assertEquals(json, KorvelAPI.msgpackToJson(coded, true));
    assertEquals("{\"k1\":21}", KorvelAPI.msgpackToJson(coded, false));
    assertEquals("\"world\"", KorvelAPI.msgpackToJson(hex("FA 01 A1 6B"), true));
  }

  @Test
  public void lineFormAndOtherFormatValues() {
    String lines = "3\nab|first long text\r\ncd|second\n";
    // Any format other than 1 selects the line form.
    for (int format : new int[] {KorvelAPI.MAP_FORMAT_LINES, 2, -1, Integer.MAX_VALUE}) {
      assertEquals(3, setMap(lines, format));
      assertEquals(3, KorvelAPI.getMapVersion());
      assertEquals("\"first long text\"", KorvelAPI.msgpackToJson(hex("FA 01 A2 61 62"), true));
    }
    assertEquals(-1, setMap(lines, KorvelAPI.MAP_FORMAT_JSON));
  }

  @Test
  public void setStringMapPassesFailuresThrough() {
    // map text, format, result, version afterwards
    Object[][] rows = {
      {"{}", 1, 1, 0},
      {"", 1, -1, 0},
      {"{\"a\": \"b\"", 1, -1, 0},
      {"{\"type\": \"Other\", \"a\": \"b\"}", 1, -1, 0},
      {"{\"version\": 2.9, \"a\": \"b\"}", 1, 2, 2},
      {"", 0, 1, 0},
      {"3", 0, 1, 0},
    };
    for (Object[] row : rows) {
      setMap(JSON_MAP, 1);
      String text = (String) row[0];
      assertEquals(text, row[2], setMap(text, (Integer) row[1]));
      assertEquals(text, row[3], KorvelAPI.getMapVersion());
    }
  }

  @Test
  public void nullMapArgumentsLeaveTheMapAlone() {
    assertEquals(3, setMap(JSON_MAP, 1));
    assertEquals(0, KorvelAPI.setStringMap(null, 10, 1));
    assertEquals(0, KorvelAPI.loadStringMap(null, 1));
    assertEquals(7, KorvelAPI.getMapVersion());
  }

  @Test
  public void aMapWhoseCodesOnlyAMangledDecodingMakesIsRefused() {
    // map text, format, result (0: refused, the map installed before is kept)
    Object[][] rows = {
      {"{\"k1\": \"caf\u00e9 au lait\"}", 1, 2},
      {"{\"\u0001\": \"first\", \"\u0002\u001f\": \"second\"}", 1, 3},
      {"{\"\u4e2d\": \"a text\"}", 1, 2},
      {"{\"k\": \"\ufffd and \u00ff in a text\"}", 1, 2},
      // a byte of 0x80 and above read as ISO-8859-1, and as UTF-8
      {"{\"\u0080\": \"first\"}", 1, 0},
      {"{\"\u00ff\": \"first\"}", 1, 0},
      {"{\"\ufffd\": \"first\"}", 1, 0},
      {"{\"k1\": \"first\", \"x\u00e9\": \"second\"}", 1, 0},
      {"{\"\u00e9\": {\"k\": \"v\"}}", 1, 2}, // a key with no string after it is no code
      {"2\n\u0001|first\nk\u00e9|second\n", 0, 0},
      {"2\n\u0001|first\n\ufffd|second\n", 0, 0},
      {"2\n\u0001|caf\u00e9\n\u00e9|\n", 0, 2}, // a line without a text is no pair
      {"2\n\u0001|first\n", 0, 2},
    };
    for (Object[] row : rows) {
      assertEquals(3, setMap(JSON_MAP, 1));
      String text = (String) row[0];
      int result = (Integer) row[2];
      assertEquals(text, result, KorvelAPI.setStringMap(text, -1, (Integer) row[1]));
      if (result == 0) {
        assertEquals(text, 7, KorvelAPI.getMapVersion());
        assertEquals(text, "FA 01 81 A2 6B 31 15", toHex(KorvelAPI.jsonToMsgpack("{\"temperature\":21}", true)));
      }
    }
  }

  @Test
  public void lengthCountsModifiedUtf8BytesAndIsCutToTheText() {
    String lines = "4\nab|first\ncd|second\n";
    // length given, result: the map reads min(length, bytes of the text); negative reads it all
    int[][] rows = {
      {lines.length(), 3},
      {lines.length() + 1000, 3},
      {Integer.MAX_VALUE, 3},
      {-1, 3},
      {Integer.MIN_VALUE, 3},
      {"4\nab|first\n".length(), 2},
      {"4\nab|first".length(), 1}, // the last line lacks its line feed
      {0, 1},
    };
    for (int[] row : rows) {
      assertEquals("length " + row[0], row[1], KorvelAPI.setStringMap(lines, row[0], 0));
    }
    // é is 2 bytes and U+1F600 6 in Modified UTF-8: 13 bytes in all, for 8 UTF-16 units.
    String wide = "1\nk|\u00e9\uD83D\uDE00\n";
    assertEquals(2, KorvelAPI.setStringMap(wide, 13, 0));
    assertEquals("\"\u00e9\uD83D\uDE00\"", KorvelAPI.msgpackToJson(hex("FA 01 A1 6B"), true));
    assertEquals("FA 01 A1 6B", toHex(KorvelAPI.jsonToMsgpack("\"\u00e9\uD83D\uDE00\"", true)));
    // Its UTF-16 length (8) falls short of the line feed.
    assertEquals(1, KorvelAPI.setStringMap(wide, wide.length(), 0));
  }

  @Test
  public void loadStringMapFromFiles() throws IOException {
    File json = File.createTempFile("korvel-map", ".json");
    File lines = File.createTempFile("korvel-map", ".txt");
    File empty = File.createTempFile("korvel-map", ".empty");
    try {
      Files.write(json.toPath(), JSON_MAP.getBytes(StandardCharsets.UTF_8));
      Files.write(lines.toPath(), "5\nab|text\n".getBytes(StandardCharsets.UTF_8));
      assertEquals(3, KorvelAPI.loadStringMap(json.getPath(), KorvelAPI.MAP_FORMAT_JSON));
      assertEquals(7, KorvelAPI.getMapVersion());
      // Nothing to read: 0, and the map stays.
      assertEquals(0, KorvelAPI.loadStringMap("", 1));
      assertEquals(0, KorvelAPI.loadStringMap(json.getPath() + ".missing", 1));
      assertEquals(0, KorvelAPI.loadStringMap(empty.getPath(), 1));
      assertEquals(7, KorvelAPI.getMapVersion());
      assertEquals(-1, KorvelAPI.loadStringMap(lines.getPath(), KorvelAPI.MAP_FORMAT_JSON));
      assertEquals(0, KorvelAPI.getMapVersion());
      assertEquals(2, KorvelAPI.loadStringMap(lines.getPath(), KorvelAPI.MAP_FORMAT_LINES));
      assertEquals(5, KorvelAPI.getMapVersion());
    } finally {
      json.delete();
      lines.delete();
      empty.delete();
    }
  }

  @Test
  public void freeStringMapDropsTheMap() {
    KorvelAPI.freeStringMap(); // nothing installed: harmless
    assertEquals(0, KorvelAPI.getMapVersion());
    assertEquals(3, setMap(JSON_MAP, 1));
    KorvelAPI.freeStringMap();
    assertEquals(0, KorvelAPI.getMapVersion());
    assertEquals("\"k1\"", KorvelAPI.msgpackToJson(hex("FA 01 A2 6B 31"), true));
  }

  // ---- threads ----------------------------------------------------------------------------------

  @Test
  public void conversionsRunOnManyThreadsAtOnce() throws InterruptedException {
    assertEquals(3, setMap(JSON_MAP, 1));
    final AtomicReference<String> failure = new AtomicReference<>();
    List<Thread> threads = new ArrayList<>();
    for (int t = 0; t < 6; t++) {
      final int id = t;
      Thread thread = new Thread(() -> {
        for (int i = 0; i < 300 && failure.get() == null; i++) {
          String json = "{\"temperature\":" + (id * 1000 + i) + ", \"w\":[\"world\", \"\uD83D\uDE00\"]}";
          byte[] packed = KorvelAPI.jsonToMsgpack(json, true);
          String back = packed == null ? null : KorvelAPI.msgpackToJson(packed, true);
          if (!json.equals(back)) failure.compareAndSet(null, json + " came back as " + back);
          if (!KorvelAPI.msgpackIsValid(packed)) failure.compareAndSet(null, "header of " + json);
        }
      });
      threads.add(thread);
      thread.start();
    }
    for (Thread thread : threads) thread.join();
    assertNull(failure.get());
  }

  @Test
  public void conversionsSeeAWholeMapWhileAnotherThreadReplacesIt() throws InterruptedException {
    // Each conversion uses one map from start to end, or none: with the map swapped between
    // two that code the same strings, and dropped now and then, only these outcomes are right.
    final String json = "{\"temperature\":5, \"w\":\"world\"}";
    final String coded = "FA 01 82 A2 6B 31 05 A1 77 A1 6B";
    final String plain = toHex(KorvelAPI.jsonToMsgpack(json, false));
    final String other = "{\"k1\":5, \"w\":\"k\"}";
    final String[] maps = {JSON_MAP, JSON_MAP.replace("7", "8"), "1\nk1|temperature\nk|world\n"};
    final AtomicReference<String> failure = new AtomicReference<>();
    final AtomicBoolean stop = new AtomicBoolean();
    Thread installer = new Thread(() -> {
      for (int i = 0; !stop.get(); i++) {
        if (i % 7 == 6) {
          KorvelAPI.freeStringMap();
        } else {
          String m = maps[i % maps.length];
          KorvelAPI.setStringMap(m, m.length(), m.startsWith("{") ? 1 : 0);
        }
      }
    });
    installer.start();
    List<Thread> threads = new ArrayList<>();
    for (int t = 0; t < 4; t++) {
      Thread thread = new Thread(() -> {
        for (int i = 0; i < 800 && failure.get() == null; i++) {
          String packed = toHex(KorvelAPI.jsonToMsgpack(json, true));
          if (!packed.equals(coded) && !packed.equals(plain)) {
            failure.compareAndSet(null, "encoded as " + packed);
          }
          String back = KorvelAPI.msgpackToJson(hex(coded), true);
          if (!json.equals(back) && !other.equals(back)) {
            failure.compareAndSet(null, "decoded as " + back);
          }
        }
      });
      threads.add(thread);
      thread.start();
    }
    for (Thread thread : threads) thread.join();
    stop.set(true);
    installer.join();
    assertNull(failure.get());
  }
}
