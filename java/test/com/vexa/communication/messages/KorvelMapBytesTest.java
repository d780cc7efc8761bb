// SPDX-License-Identifier: Apache-2.0
package com.vexa.communication.messages;

import static com.vexa.communication.messages.KorvelAPITest.hex;
import static org.junit.Assert.assertArrayEquals;
import static org.junit.Assert.assertEquals;

import java.io.ByteArrayInputStream;
import java.io.File;
import java.io.IOException;
import java.io.InputStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import org.junit.After;
import org.junit.Test;

/** The bytes install, setStringMapBytes, and loadStringMap from a stream over it. */
public class KorvelMapBytesTest {
  private static final String OLD_MAP = "{\"version\": 99, \"k1\": \"the old map's text\"}";

  @After
  public void dropMap() {
    KorvelAPI.freeStringMap();
  }

  private static void installOldMap() {
    assertEquals(2, KorvelAPI.setStringMap(OLD_MAP, -1, KorvelAPI.MAP_FORMAT_JSON));
  }

  @Test
  public void badRangesNullAndEmptyKeepTheMap() throws IOException {
    byte[] map = "{\"version\": 3, \"k2\": \"other\"}".getBytes(StandardCharsets.US_ASCII);
    int n = map.length;
    // array, offset, length
    Object[][] rows = {
      {null, 0, 0},
      {null, 0, 10},
      {new byte[0], 0, 0},
      {map, 0, 0},
      {map, n, 0},
      {map, -1, n},
      {map, 0, -1},
      {map, 0, n + 1},
      {map, 1, n},
      {map, n + 1, 0},
      {map, Integer.MAX_VALUE, 1},
      {map, 1, Integer.MAX_VALUE},
      {map, Integer.MIN_VALUE, n},
    };
    for (Object[] row : rows) {
      String name = (row[0] == null ? "null" : ((byte[]) row[0]).length + " bytes") + " from " + row[1]
          + " for " + row[2];
      installOldMap();
      assertEquals(name, 0,
          KorvelAPI.setStringMapBytes((byte[]) row[0], (Integer) row[1], (Integer) row[2], 1));
      assertEquals(name, 99, KorvelAPI.getMapVersion());
    }
    installOldMap();
    assertEquals(0, KorvelAPI.readStringMap(null, 1));
    assertEquals(0, KorvelAPI.readStringMap(new ByteArrayInputStream(new byte[0]), 1));
    InputStream failing = new InputStream() {
      @Override
      public int read() throws IOException {
        throw new IOException("unreadable");
      }
    };
    assertEquals(0, KorvelAPI.readStringMap(failing, 1));
    assertEquals(99, KorvelAPI.getMapVersion());
  }

  /** The same result as the library's loader on a file of the same bytes, failures included. */
  @Test
  public void givesTheLoadersResultOnTheSameBytes() throws IOException {
    // map bytes (as hex or ASCII), format
    Object[][] rows = {
      {"{\"version\": 7, \"type\": \"JsonStringMap\", \"a1\": \"first\", \"a2\": \"second\"}", 1},
      {"{\"type\": \"Other\", \"a\": \"b\"}", 1},
      {"{\"a\": \"b\"", 1},
      {"{}", 1},
      {"3\nab|first long text\r\ncd|x\n", 0},
      {"3", 0},
      {"not a map at all", 1},
    };
    File file = File.createTempFile("korvel-map", ".txt");
    file.deleteOnExit();
    for (Object[] row : rows) {
      byte[] bytes = ((String) row[0]).getBytes(StandardCharsets.US_ASCII);
      int format = (Integer) row[1];
      Files.write(file.toPath(), bytes);
      installOldMap();
      int loaded = KorvelAPI.loadStringMap(file.getPath(), format);
      int version = KorvelAPI.getMapVersion();
      installOldMap();
      assertEquals((String) row[0], loaded, KorvelAPI.setStringMapBytes(bytes, 0, bytes.length, format));
      assertEquals((String) row[0], version, KorvelAPI.getMapVersion());
      installOldMap();
      assertEquals((String) row[0], loaded, KorvelAPI.readStringMap(new ByteArrayInputStream(bytes), format));
    }
  }

  /** A code of one byte of 0x80 and above, as trained maps hold: bytes carry it, a String can't. */
  @Test
  public void aHighByteCodeTravelsAsBytes() {
    byte[] map = hex("7B 22 80 22 3A 20 22 63 61 66 C3 A9 22 7D"); // {"\x80": "café"}
    byte[] packed = hex("FA 01 91 A1 80");
    assertEquals(2, KorvelAPI.setStringMapBytes(map, 0, map.length, KorvelAPI.MAP_FORMAT_JSON));
    assertArrayEquals(packed, KorvelAPI.jsonToMsgpack("[\"caf\u00e9\"]", true));
    assertEquals("[\"caf\u00e9\"]", KorvelAPI.msgpackToJson(packed, true));
    assertEquals(0, KorvelAPI.setStringMap(new String(map, StandardCharsets.ISO_8859_1), -1, 1));
    assertEquals(0, KorvelAPI.setStringMap(new String(map, StandardCharsets.UTF_8), -1, 1));
    assertEquals("[\"caf\u00e9\"]", KorvelAPI.msgpackToJson(packed, true));
  }
}
