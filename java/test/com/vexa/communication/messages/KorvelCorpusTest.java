// SPDX-License-Identifier: Apache-2.0
package com.vexa.communication.messages;

import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertNotNull;
import static org.junit.Assert.assertTrue;
import static org.junit.Assert.fail;
import static org.junit.Assume.assumeTrue;

import java.io.File;
import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Collection;
import java.util.List;
import java.util.TreeSet;
import org.junit.Test;
import org.junit.runner.RunWith;
import org.junit.runners.Parameterized;
import org.junit.runners.Parameterized.Parameters;

/**
 * Every JSON file of the public corpus (each line of the .ndjson files) goes through a Java string
 * to a packed message and back, and the text that comes back is checked token by token against
 * the one that went in: the same structure, every string byte for byte (as Java characters), and
 * the words and numbers as the message format turns them (strings "null"/"nil" to null, the
 * boolean words to the strings "true"/"false", floats to single precision printed with six
 * decimals).
 */
@RunWith(Parameterized.class)
public class KorvelCorpusTest {
  /** The files the corpus is known to hold; a missing one is reported as skipped, never dropped. */
  static final String[] KNOWN = {
    "amazon_cellphones.ndjson", "apache_builds.json", "canada.json", "citm_catalog.json",
    "github_events.json", "google_maps_api_response.json", "gsoc-2018.json", "instruments.json",
    "marine_ik.json", "mesh.json", "messages.ndjson", "numbers.json", "random.json",
    "twitter.json", "twitter_api_response.json", "twitterescaped.json", "update-center.json",
  };

  static File corpusDir() {
    return new File(System.getProperty("korvel.corpus", "../shared/corpus"));
  }

  /** A check of one JSON text; `where` names it (file, and line of an .ndjson file). */
  interface MessageCheck {
    void check(String where, String json);
  }

  /**
   * Runs `check` on every known corpus file, each non-empty line of an .ndjson file on its
   * own, and then reports the test skipped when any file was absent.
   */
  static void forEachMessage(MessageCheck check) throws IOException {
    File dir = corpusDir();
    List<String> missing = new ArrayList<>();
    for (String name : KNOWN) {
      File file = new File(dir, name);
      if (!file.isFile()) {
        missing.add(name);
        continue;
      }
      String text = new String(Files.readAllBytes(file.toPath()), StandardCharsets.UTF_8);
      if (name.endsWith(".ndjson")) {
        int line = 0;
        for (String message : text.split("\n")) {
          line++;
          if (!message.trim().isEmpty()) check.check(name + " line " + line, message);
        }
      } else {
        check.check(name, text);
      }
    }
    assumeTrue("corpus files absent from " + dir + ": " + missing, missing.isEmpty());
  }

  @Parameters(name = "{0}")
  public static Collection<Object[]> files() {
    TreeSet<String> names = new TreeSet<>(Arrays.asList(KNOWN));
    String[] present = corpusDir().list();
    if (present != null) {
      for (String name : present) {
        if (name.endsWith(".json") || name.endsWith(".ndjson")) names.add(name);
      }
    }
    List<Object[]> out = new ArrayList<>();
    for (String name : names) out.add(new Object[] {name});
    return out;
  }

  private final String name;

  public KorvelCorpusTest(String name) {
    this.name = name;
  }

  @Test
  public void roundTrip() throws IOException {
    File file = new File(corpusDir(), name);
    assumeTrue("corpus file " + file + " is absent", file.isFile());
    String text = new String(Files.readAllBytes(file.toPath()), StandardCharsets.UTF_8);
    if (name.endsWith(".ndjson")) {
      int lineNo = 0;
      for (String line : text.split("\n")) {
        lineNo++;
        if (!line.trim().isEmpty()) roundTripOne(name + " line " + lineNo, line);
      }
    } else {
      roundTripOne(name, text);
    }
  }

  static void roundTripOne(String where, String json) {
    byte[] packed = KorvelAPI.jsonToMsgpack(json, false);
    assertNotNull(where + ": encoder refused the text", packed);
    assertTrue(where, KorvelAPI.msgpackIsValid(packed));
    String back = KorvelAPI.msgpackToJson(packed, false);
    assertNotNull(where + ": decoder refused the message", back);
    compare(where, json, back);
  }

  // ---- a token-level comparison -----------------------------------------------------------------

  /** A token: kind 'S' string (raw text between the quotes), 'L' literal or number, 'P' punctuation. */
  static final class Token {
    final char kind;
    final String text;
    final int at;

    Token(char kind, String text, int at) {
      this.kind = kind;
      this.text = text;
      this.at = at;
    }

    @Override
    public String toString() {
      return kind + "[" + text + "]@" + at;
    }
  }

  static List<Token> lex(String s) {
    List<Token> out = new ArrayList<>();
    int i = 0;
    int n = s.length();
    while (i < n) {
      char c = s.charAt(i);
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
        i++;
      } else if ("{}[]:,".indexOf(c) >= 0) {
        out.add(new Token('P', String.valueOf(c), i));
        i++;
      } else if (c == '"') {
        int j = i + 1;
        while (j < n && s.charAt(j) != '"') j += s.charAt(j) == '\\' ? 2 : 1;
        out.add(new Token('S', s.substring(i + 1, Math.min(j, n)), i));
        i = j + 1;
      } else {
        int j = i;
        while (j < n && " \t\n\r{}[]:,\"".indexOf(s.charAt(j)) < 0) j++;
        out.add(new Token('L', s.substring(i, j), i));
        i = j;
      }
    }
    return out;
  }

  static boolean isWord(String text, String word) {
    if (text.length() != word.length()) return false;
    for (int i = 0; i < text.length(); i++) {
      char a = text.charAt(i);
      if (a >= 'A' && a <= 'Z') a = (char) (a + 32);
      if (a != word.charAt(i)) return false;
    }
    return true;
  }

  /** What the decoder prints for an input token that is a string or a word, or null for a number. */
  static Token expectedFor(Token in) {
    String t = in.text;
    if (in.kind == 'S') {
      if (isWord(t, "null") || isWord(t, "nil")) return new Token('L', "null", in.at);
      if (isWord(t, "true")) return new Token('S', "true", in.at);
      if (isWord(t, "false")) return new Token('S', "false", in.at);
      return in;
    }
    if (in.kind == 'L') {
      if (isWord(t, "true")) return new Token('S', "true", in.at);
      if (isWord(t, "false")) return new Token('S', "false", in.at);
      if (isWord(t, "null")) return new Token('L', "null", in.at);
      return null;
    }
    return in;
  }

  static String numberMismatch(String in, String out) {
    if (in.matches("-?[0-9]+")) {
      long value;
      try {
        value = Long.parseLong(in);
      } catch (NumberFormatException e) {
        value = Long.MAX_VALUE; // beyond 64 bits: treated below as out of 32-bit range
      }
      if (value >= Integer.MIN_VALUE && value <= Integer.MAX_VALUE) {
        return Long.toString(value).equals(out) ? null : "integer " + in + " printed as " + out;
      }
      // Outside 32 bits the encoder's choice of form is its own; the value must survive at
      // least to single precision.
      double d = Double.parseDouble(in);
      try {
        double o = Double.parseDouble(out);
        return Math.abs(o - d) <= Math.abs(d) * 1e-7 ? null : "integer " + in + " printed as " + out;
      } catch (NumberFormatException e) {
        return "integer " + in + " printed as " + out;
      }
    }
    float f = (float) Double.parseDouble(in);
    if (Float.isInfinite(f)) {
      return out.equals(f > 0 ? "inf" : "-inf") ? null : in + " (beyond float) printed as " + out;
    }
    double o;
    try {
      o = Double.parseDouble(out);
    } catch (NumberFormatException e) {
      return "number " + in + " printed as " + out;
    }
    // Six decimals of the single-precision value, so at most half a millionth off it.
    return Math.abs(o - (double) f) <= 5.000001e-7 ? null : "number " + in + " printed as " + out;
  }

  static void compare(String where, String in, String out) {
    List<Token> a = lex(in);
    List<Token> b = lex(out);
    int n = Math.min(a.size(), b.size());
    for (int i = 0; i < n; i++) {
      Token x = a.get(i);
      Token y = b.get(i);
      Token e = expectedFor(x);
      String problem = null;
      if (e == null) {
        problem = y.kind == 'L' ? numberMismatch(x.text, y.text) : "number " + x + " became " + y;
      } else if (e.kind != y.kind || !e.text.equals(y.text)) {
        problem = "expected " + e + ", got " + y;
      }
      if (problem != null) {
        fail(where + ": token " + i + ": " + problem + "; output near: "
            + out.substring(Math.max(0, y.at - 40), Math.min(out.length(), y.at + 40)));
      }
    }
    assertEquals(where + ": token count", a.size(), b.size());
  }
}
