// SPDX-License-Identifier: Apache-2.0
package com.vexa.communication.messages;

import static org.junit.Assert.assertArrayEquals;
import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertNotNull;

import java.io.IOException;
import java.util.Random;
import org.junit.After;
import org.junit.Test;

/**
 * The binding's own transcoding held against the VM's: every text packs to the bytes that
 * json_to_msgpack gives for GetStringUTFChars' Modified UTF-8, and every message decodes to the
 * String that NewStringUTF makes of the decoder's text. Uses the seven original methods only,
 * so it runs against an application's own class as well.
 */
public class KorvelTextTest {
  @After
  public void dropMap() {
    KorvelAPI.freeStringMap();
  }

  /** Checks one JSON text both ways against the VM; `where` names it in a failure. */
  static void check(String where, String json, boolean useMap) {
    byte[] expected = KorvelReference.jsonToMsgpack(json, useMap);
    byte[] packed = KorvelAPI.jsonToMsgpack(json, useMap);
    assertArrayEquals(where, expected, packed);
    if (packed == null) return;
    String text = KorvelReference.msgpackToJson(packed, useMap);
    assertNotNull(where + ": the reference takes the text", text);
    assertEquals(where, text, KorvelAPI.msgpackToJson(packed, useMap));
  }

  static String ascii(int n, char first) {
    StringBuilder sb = new StringBuilder(n);
    for (int i = 0; i < n; i++) sb.append((char) (first + i % 26));
    return sb.toString();
  }

  // The characters where Modified UTF-8 changes form, and the surrogates alone and paired.
  static final String[] EDGES = {
    "\u0000", "\u0001", "\u007f", "\u0080", "\u00ff", "\u0100", "\u07ff", "\u0800", "\u7fff",
    "\u8000", "\ud7ff", "\ue000", "\ufffd", "\uffff", "\ud83d\ude00", "\udbff\udfff",
    "\ud800", "\udbff", "\udc00", "\udfff", "\udc00\ud800", "\u0000\u0000", "\u00e9\u20ac",
  };

  @Test
  public void edgeCharactersAtEveryOffset() {
    // Strings short enough for the stack and long enough for the heap; strings the VM keeps
    // compact (Latin-1) and strings it keeps as UTF-16 (a CJK character far from the case).
    int[] lengths = {0, 40, 2047, 2048, 2049, 5000};
    for (String edge : EDGES) {
      for (int total : lengths) {
        for (String far : new String[] {"", "\u4e00"}) {
          for (int at = 0; at <= 40; at++) {
            int before = Math.max(0, total - 40) + at;
            String body = ascii(before, 'a') + edge + ascii(at % 19, 'A') + far;
            check("U+" + Integer.toHexString(edge.charAt(0)) + " after " + before + " units"
                + (far.isEmpty() ? "" : ", UTF-16 string"), "[\"" + body + "\"]", false);
          }
        }
      }
    }
  }

  @Test
  public void randomUtf16Strings() {
    Random random = new Random(13);
    char[] picks = {'\u0000', '\u007f', '\u0080', '\u07ff', '\u0800', '\ud800', '\udbff', '\udc00',
      '\udfff', '\uffff', '\u00e9', '\u4e00'};
    for (int round = 0; round < 3000; round++) {
      int n = round % 100 == 0 ? 3000 + random.nextInt(3000) : random.nextInt(90);
      char[] chars = new char[n];
      for (int i = 0; i < n; i++) {
        int kind = random.nextInt(4);
        char c = kind == 0 ? (char) random.nextInt(0x10000)
            : kind == 1 ? picks[random.nextInt(picks.length)]
            : (char) (0x20 + random.nextInt(0x5f));
        // A quote or a backslash would end the string or start an escape.
        if (c == '"' || c == '\\') c = '_';
        chars[i] = c;
      }
      check("random string " + round, "{\"k\":\"" + new String(chars) + "\"}", false);
    }
  }

  @Test
  public void mapSubstitutionSeesTheSameBytes() {
    String map = "{\"version\": 3, \"c1\": \"caf\u00e9 \ud83d\ude00\", \"c2\": \"a\u0000b\"}";
    assertEquals(3, KorvelAPI.setStringMap(map, Integer.MAX_VALUE, KorvelAPI.MAP_FORMAT_JSON));
    check("mapped strings", "[\"caf\u00e9 \ud83d\ude00\", \"a\u0000b\", \"other\"]", true);
  }

  @Test
  public void corpusFilesAndLines() throws IOException {
    KorvelCorpusTest.forEachMessage((where, json) -> check(where, json, false));
  }
}
