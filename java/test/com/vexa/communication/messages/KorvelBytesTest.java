// SPDX-License-Identifier: Apache-2.0
package com.vexa.communication.messages;

import static com.vexa.communication.messages.KorvelAPITest.hex;
import static com.vexa.communication.messages.KorvelAPITest.packedStr;
import static com.vexa.communication.messages.KorvelAPITest.toHex;
import static org.junit.Assert.assertArrayEquals;
import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertNotNull;
import static org.junit.Assert.assertNull;

import java.io.IOException;
import java.nio.ByteBuffer;
import java.nio.CharBuffer;
import java.nio.charset.CharacterCodingException;
import java.nio.charset.CharsetEncoder;
import java.nio.charset.CodingErrorAction;
import java.nio.charset.StandardCharsets;
import java.util.Arrays;
import org.junit.After;
import org.junit.Test;

/** The UTF-8 bytes API: jsonBytesToMsgpack and msgpackToJsonBytes. */
public class KorvelBytesTest {
  @After
  public void dropMap() {
    KorvelAPI.freeStringMap();
  }

  static byte[] utf8(String s) {
    return s.getBytes(StandardCharsets.UTF_8);
  }

  /** Standard UTF-8 of a String, each lone surrogate as U+FFFD (EF BF BD). */
  static byte[] utf8Mended(String s) {
    CharsetEncoder encoder = StandardCharsets.UTF_8.newEncoder()
        .onMalformedInput(CodingErrorAction.REPLACE)
        .onUnmappableCharacter(CodingErrorAction.REPLACE)
        .replaceWith(new byte[] {(byte) 0xEF, (byte) 0xBF, (byte) 0xBD});
    try {
      ByteBuffer out = encoder.encode(CharBuffer.wrap(s));
      return Arrays.copyOfRange(out.array(), out.arrayOffset(), out.arrayOffset() + out.limit());
    } catch (CharacterCodingException e) {
      throw new AssertionError(e);
    }
  }

  // ---- jsonBytesToMsgpack -----------------------------------------------------------------------

  @Test
  public void rangesOfTheArray() {
    byte[] text = utf8("xx[1,\"\u00e9\"]yy"); // 12 bytes, the array from 2 to 10
    String inner = toHex(KorvelAPI.jsonToMsgpack("[1,\"\u00e9\"]", false));
    // offset, length, the message or "null"
    Object[][] rows = {
      {2, 8, inner},
      {0, 0, "null"},                      // nothing: the empty text, no message, as for ""
      {12, 0, "null"},                     // an empty range at the very end
      {2, 7, "null"},                      // cut inside the array: not JSON
      {-1, 3, "null"},
      {2, -1, "null"},
      {13, 0, "null"},                     // starts past the end
      {2, 11, "null"},                     // runs past the end
      {1, Integer.MAX_VALUE, "null"},      // offset + length overflows
      {Integer.MAX_VALUE, 1, "null"},
      {Integer.MIN_VALUE, 0, "null"},
    };
    for (Object[] row : rows) {
      byte[] packed = KorvelAPI.jsonBytesToMsgpack(text, (Integer) row[0], (Integer) row[1], false);
      assertEquals(row[0] + ", " + row[1], row[2], packed == null ? "null" : toHex(packed));
    }
    assertNull(KorvelAPI.jsonBytesToMsgpack(null, 0, 0, false));
    assertArrayEquals(utf8("xx[1,\"\u00e9\"]yy"), text); // only read
  }

  @Test
  public void zeroByteInsideTheRangeGivesNull() {
    byte[] text = utf8("[\"ab\"]\u0000[1]");
    assertNull(KorvelAPI.jsonBytesToMsgpack(text, 0, text.length, false));
    assertNull(KorvelAPI.jsonBytesToMsgpack(text, 0, 7, false));      // the zero byte at the end
    assertEquals("FA 01 91 A2 61 62", toHex(KorvelAPI.jsonBytesToMsgpack(text, 0, 6, false)));
    assertEquals("FA 01 91 01", toHex(KorvelAPI.jsonBytesToMsgpack(text, 7, 3, false)));
    byte[] inString = {'"', 'a', 0, 'b', '"'};
    assertNull(KorvelAPI.jsonBytesToMsgpack(inString, 0, 5, false));
  }

  @Test
  public void sameMessagesAsTheStringApiButForSupplementaryCharacters() {
    // JSON text, whether both APIs pack it alike
    Object[][] rows = {
      {"{\"a\":[1,-2.5,true,null,\"x\"]}", true},
      {"\"caf\u00e9 \u20ac \uffff\"", true},
      {"\"\ud83d\ude00\"", false},   // four bytes here, six through the String API
    };
    for (Object[] row : rows) {
      String json = (String) row[0];
      byte[] bytes = utf8(json);
      byte[] viaBytes = KorvelAPI.jsonBytesToMsgpack(bytes, 0, bytes.length, false);
      byte[] viaString = KorvelAPI.jsonToMsgpack(json, false);
      assertEquals(json, row[1], Arrays.equals(viaBytes, viaString));
      // Either way the same characters come back.
      assertEquals(json, KorvelAPI.msgpackToJson(viaString, false), KorvelAPI.msgpackToJson(viaBytes, false));
    }
    assertEquals("FA 01 A4 F0 9F 98 80", toHex(KorvelAPI.jsonBytesToMsgpack(utf8("\"\ud83d\ude00\""), 0, 6, false)));
  }

  @Test
  public void mapIsUsedOnlyWhenAsked() {
    assertEquals(3, KorvelAPITest.setMap(KorvelAPITest.JSON_MAP, KorvelAPI.MAP_FORMAT_JSON));
    byte[] json = utf8("{\"temperature\":21}");
    assertEquals("FA 01 81 A2 6B 31 15", toHex(KorvelAPI.jsonBytesToMsgpack(json, 0, json.length, true)));
    byte[] coded = hex("FA 01 81 A2 6B 31 15");
    assertEquals("{\"temperature\":21}", new String(KorvelAPI.msgpackToJsonBytes(coded, true), StandardCharsets.UTF_8));
    assertEquals("{\"k1\":21}", new String(KorvelAPI.msgpackToJsonBytes(coded, false), StandardCharsets.UTF_8));
  }

  // ---- msgpackToJsonBytes -----------------------------------------------------------------------

  @Test
  public void textIsMendedToStandardUtf8() {
    // str payload bytes, the JSON text's bytes between the quotes
    String[][] rows = {
      {"61 62", "61 62"},
      {"C3 A9 E2 82 AC", "C3 A9 E2 82 AC"},                   // valid UTF-8 passes unchanged
      {"F0 9F 98 80", "F0 9F 98 80"},
      {"ED A0 BD ED B8 80", "F0 9F 98 80"},                   // Java's pair becomes four bytes
      {"61 ED A0 BD ED B8 80 62", "61 F0 9F 98 80 62"},
      {"C0 80", "00"},                                        // Java's U+0000
      {"ED A0 80", "EF BF BD"},                               // a lone surrogate
      {"ED B8 80 ED A0 BD", "EF BF BD EF BF BD"},             // a pair the wrong way round
      {"ED A0 BD F0 9F 98 80", "EF BF BD F0 9F 98 80"},
      {"FF", "EF BF BD"},
      {"80 41", "EF BF BD 41"},
      {"C1 BF", "EF BF BD EF BF BD"},
      {"E0 80 80", "EF BF BD EF BF BD EF BF BD"},
      {"F4 90 80 80", "EF BF BD EF BF BD EF BF BD EF BF BD"},
      {"E2 82", "EF BF BD"},
      {"E2 82 41", "EF BF BD 41"},
      {"F0 9F E2 82 AC", "EF BF BD E2 82 AC"},
    };
    for (String[] row : rows) {
      byte[] packed = packedStr(hex(row[0]));
      assertEquals(row[0], "22 " + row[1] + " 22", toHex(KorvelAPI.msgpackToJsonBytes(packed, false)));
    }
  }

  @Test
  public void mendFindsFaultsAtEveryOffset() {
    for (int prefix = 0; prefix < 40; prefix++) {
      byte[] a = KorvelTextTest.ascii(prefix, 'a').getBytes(StandardCharsets.US_ASCII);
      for (String[] fault : new String[][] {{"ED A0 BD ED B8 80", "F0 9F 98 80"}, {"FF", "EF BF BD"},
          {"C0 80", "00"}}) {
        byte[] f = hex(fault[0]);
        byte[] payload = new byte[a.length + f.length + 1];
        System.arraycopy(a, 0, payload, 0, a.length);
        System.arraycopy(f, 0, payload, a.length, f.length);
        payload[payload.length - 1] = 'z';
        String expected = "22 " + (prefix > 0 ? toHex(a) + " " : "") + fault[1] + " 7A 22";
        assertEquals(fault[0] + " after " + prefix, expected,
            toHex(KorvelAPI.msgpackToJsonBytes(packedStr(payload), false)));
      }
    }
  }

  @Test
  public void bytesAreTheStringsTextInUtf8() {
    // The same message through both decoders: the bytes are the String's UTF-8, lone
    // surrogates as U+FFFD.
    String[] payloads = {"61", "ED A0 BD ED B8 80 C0 80", "ED A0 80 62", "F0 9F 98 80 FF", "C3 A9"};
    for (String payload : payloads) {
      byte[] packed = packedStr(hex(payload));
      assertEquals(payload, toHex(utf8Mended(KorvelAPI.msgpackToJson(packed, false))),
          toHex(KorvelAPI.msgpackToJsonBytes(packed, false)));
    }
  }

  @Test
  public void refusesWhatTheStringDecoderRefuses() {
    String[] refused = {"", "FA", "FA 01", "FA 02 C0", "FA 01 01 02", "FA 01 92 01"};
    for (String message : refused) {
      assertNull(message, KorvelAPI.msgpackToJsonBytes(hex(message), false));
    }
    assertNull(KorvelAPI.msgpackToJsonBytes(null, false));
  }

  @Test
  public void corpusRoundTripsThroughBytes() throws IOException {
    KorvelCorpusTest.forEachMessage((where, json) -> {
      byte[] bytes = utf8(json);
      byte[] packed = KorvelAPI.jsonBytesToMsgpack(bytes, 0, bytes.length, false);
      assertNotNull(where, packed);
      // The String API's text of the same JSON, in UTF-8.
      assertArrayEquals(where, utf8(KorvelAPI.msgpackToJson(KorvelAPI.jsonToMsgpack(json, false), false)),
          KorvelAPI.msgpackToJsonBytes(packed, false));
    });
  }
}
