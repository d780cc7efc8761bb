// SPDX-License-Identifier: Apache-2.0
package com.vexa.communication.messages;

import static com.vexa.communication.messages.KorvelAPITest.hex;
import static com.vexa.communication.messages.KorvelAPITest.toHex;
import static org.junit.Assert.assertEquals;
import static org.junit.Assume.assumeTrue;

import java.util.Locale;
import org.junit.After;
import org.junit.Before;
import org.junit.Test;

/**
 * Numbers under a decimal-comma locale. The JVM takes its C locale from LANG and LC_ALL at start,
 * so CTest runs this class in a JVM started with de_DE.UTF-8; the class checks that the locale
 * really took hold and reports itself skipped when it did not (the locale is not generated).
 */
public class KorvelLocaleTest {
  @Before
  public void requireDecimalComma() {
    assumeTrue("the JVM runs without a decimal-comma locale (LANG/LC_ALL=de_DE.UTF-8, generated?): "
            + Locale.getDefault(),
        "de".equals(Locale.getDefault().getLanguage()) && "1,5".equals(String.format("%.1f", 1.5)));
  }

  @After
  public void dropMap() {
    KorvelAPI.freeStringMap();
  }

  static String floatItem(float value) {
    int bits = Float.floatToIntBits(value);
    return String.format("CA %02X %02X %02X %02X", bits >>> 24, (bits >>> 16) & 0xFF,
        (bits >>> 8) & 0xFF, bits & 0xFF);
  }

  @Test
  public void encoderReadsPointsNotCommas() {
    String json = "[1.5, 0.1, -2250.0, 1e3, 3.25e-2, -0.5E+1]";
    String expected = "FA 01 96 " + floatItem(1.5f) + " " + floatItem(0.1f) + " "
        + floatItem(-2250f) + " " + floatItem(1000f) + " " + floatItem(0.0325f) + " "
        + floatItem(-5f);
    assertEquals(expected, toHex(KorvelAPI.jsonToMsgpack(json, false)));
  }

  @Test
  public void decoderWritesPoints() {
    // message bytes, text returned
    String[][] rows = {
      {"FA 01 CA 3F C0 00 00", "1.500000"},
      {"FA 01 CA 3D CC CC CD", "0.100000"},
      {"FA 01 CB BF B9 99 99 99 99 99 9A", "-0.100000"},
      {"FA 01 92 CA 3F C0 00 00 CA C0 20 00 00", "[1.500000, -2.500000]"},
    };
    for (String[] row : rows) {
      assertEquals(row[0], row[1], KorvelAPI.msgpackToJson(hex(row[0]), false));
    }
  }

  @Test
  public void mapVersionReadsTheSame() {
    assertEquals(2, KorvelAPI.setStringMap("{\"version\": 2.9, \"a\": \"b\"}", 26, 1));
    assertEquals(2, KorvelAPI.getMapVersion());
    String lines = "12,5\nab|cd\n";
    assertEquals(2, KorvelAPI.setStringMap(lines, lines.length(), 0));
    assertEquals(12, KorvelAPI.getMapVersion());
  }
}
