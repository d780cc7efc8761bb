// SPDX-License-Identifier: Apache-2.0
package com.vexa.communication.messages;

import static org.junit.Assert.assertArrayEquals;
import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertTrue;
import static org.junit.Assume.assumeTrue;

import java.io.File;
import java.io.FileInputStream;
import java.io.IOException;
import java.io.InputStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Collection;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import org.junit.After;
import org.junit.Test;
import org.junit.runner.RunWith;
import org.junit.runners.Parameterized;
import org.junit.runners.Parameterized.Parameters;

/**
 * Every way a map trained from the corpus's messages can reach the library from Java: each
 * either installs exactly the map of the file, so that the messages pack to the bytes the file's
 * map gives and decode with it to their own text, or is refused, the map installed before still
 * in place and working.
 */
@RunWith(Parameterized.class)
public class KorvelMapInstallTest {
  private static final String CORPUS_FILE = "messages.ndjson";
  private static final String OLD_MAP = "{\"version\": 99, \"k1\": \"the old map's text\"}";

  /** How a row hands the map over. */
  interface Install {
    int install(File map, byte[] bytes, int format) throws IOException;
  }

  /** The maps the rows use: the tool's flags, and the format to install it with. */
  enum Trained {
    DEFAULT_JSON(KorvelAPI.MAP_FORMAT_JSON, "--json"),
    DEFAULT_LINES(KorvelAPI.MAP_FORMAT_LINES, "--lines"),
    CONTROL_JSON(KorvelAPI.MAP_FORMAT_JSON, "--json", "--control-codes");

    final int format;
    final String[] flags;

    Trained(int format, String... flags) {
      this.format = format;
      this.flags = flags;
    }
  }

  @Parameters(name = "{0}")
  public static Collection<Object[]> rows() {
    Install file = (map, bytes, format) -> KorvelAPI.loadStringMap(map.getPath(), format);
    Install whole = (map, bytes, format) -> KorvelAPI.setStringMapBytes(bytes, 0, bytes.length, format);
    Install inside = (map, bytes, format) -> {
      // Bytes before and after the range that would spoil the map if they were read.
      byte[] padded = new byte[bytes.length + 7];
      Arrays.fill(padded, (byte) '}');
      System.arraycopy(bytes, 0, padded, 3, bytes.length);
      byte[] before = padded.clone();
      int result = KorvelAPI.setStringMapBytes(padded, 3, bytes.length, format);
      assertArrayEquals("the array is only read", before, padded);
      return result;
    };
    Install stream = (map, bytes, format) -> {
      try (InputStream in = new FileInputStream(map)) {
        return KorvelAPI.readStringMap(in, format);
      }
    };
    Install latin1 = (map, bytes, format) ->
        KorvelAPI.setStringMap(new String(bytes, StandardCharsets.ISO_8859_1), -1, format);
    Install utf8 = (map, bytes, format) ->
        KorvelAPI.setStringMap(new String(bytes, StandardCharsets.UTF_8), -1, format);
    // name, map, install, whether it is refused
    return Arrays.asList(new Object[][] {
      {"file", Trained.DEFAULT_JSON, file, false},
      {"bytes", Trained.DEFAULT_JSON, whole, false},
      {"bytes at an offset", Trained.DEFAULT_JSON, inside, false},
      {"stream", Trained.DEFAULT_JSON, stream, false},
      {"String read as ISO-8859-1", Trained.DEFAULT_JSON, latin1, true},
      {"String read as UTF-8", Trained.DEFAULT_JSON, utf8, true},
      {"line form, bytes", Trained.DEFAULT_LINES, whole, false},
      {"line form, String read as ISO-8859-1", Trained.DEFAULT_LINES, latin1, true},
      {"line form, String read as UTF-8", Trained.DEFAULT_LINES, utf8, true},
      {"control codes, String read as UTF-8", Trained.CONTROL_JSON, utf8, false},
      {"control codes, bytes", Trained.CONTROL_JSON, whole, false},
    });
  }

  private final Trained trained;
  private final Install install;
  private final boolean refused;

  public KorvelMapInstallTest(String name, Trained trained, Install install, boolean refused) {
    this.trained = trained;
    this.install = install;
    this.refused = refused;
  }

  @After
  public void dropMap() {
    KorvelAPI.freeStringMap();
  }

  private static final Map<Trained, File> MAPS = new HashMap<>();
  private static List<String> messages;

  private static File corpusFile() {
    File file = new File(System.getProperty("korvel.corpus", ""), CORPUS_FILE);
    assumeTrue("corpus file " + file + " is absent", file.isFile());
    return file;
  }

  private static synchronized List<String> messages() throws IOException {
    if (messages == null) {
      messages = new ArrayList<>();
      for (String line : Files.readAllLines(corpusFile().toPath(), StandardCharsets.UTF_8)) {
        if (!line.trim().isEmpty()) messages.add(line);
      }
    }
    return messages;
  }

  private static synchronized File map(Trained t) throws IOException, InterruptedException {
    File map = MAPS.get(t);
    if (map == null) {
      map = KorvelTrainedMapTest.train(corpusFile(), t.flags);
      MAPS.put(t, map);
    }
    return map;
  }

  @Test
  public void installsTheFilesMapOrRefuses() throws Exception {
    List<String> messages = messages();
    File file = map(trained);
    byte[] bytes = Files.readAllBytes(file.toPath());

    // The file's map, installed by the library's own loader: what every row must give.
    int entries = KorvelAPI.loadStringMap(file.getPath(), trained.format);
    assertTrue("the trained map installs from its file", entries > 1);
    List<byte[]> expected = new ArrayList<>();
    for (String m : messages) expected.add(KorvelAPI.jsonToMsgpack(m, true));

    assertEquals(2, KorvelAPI.setStringMap(OLD_MAP, -1, KorvelAPI.MAP_FORMAT_JSON));
    int result = install.install(file, bytes, trained.format);
    if (refused) {
      assertEquals("refused", 0, result);
      assertEquals("the old map stays", 99, KorvelAPI.getMapVersion());
      assertEquals("the old map works", "FA 01 91 A2 6B 31",
          KorvelAPITest.toHex(KorvelAPI.jsonToMsgpack("[\"the old map's text\"]", true)));
      return;
    }
    assertEquals(entries, result);
    List<byte[]> packed = new ArrayList<>();
    long plainSize = 0;
    long packedSize = 0;
    for (String m : messages) {
      byte[] p = KorvelAPI.jsonToMsgpack(m, true);
      packed.add(p);
      packedSize += p.length;
      plainSize += KorvelAPI.jsonToMsgpack(m, false).length;
    }
    assertTrue("the map shortens the messages", packedSize < plainSize);

    // Decoded with the file's map, each message is what it is without any map.
    assertEquals(entries, KorvelAPI.loadStringMap(file.getPath(), trained.format));
    for (int i = 0; i < messages.size(); i++) {
      String line = "message " + (i + 1);
      assertArrayEquals(line, expected.get(i), packed.get(i));
      String plain = KorvelAPI.msgpackToJson(KorvelAPI.jsonToMsgpack(messages.get(i), false), false);
      assertEquals(line, plain, KorvelAPI.msgpackToJson(packed.get(i), true));
    }
  }
}
