// SPDX-License-Identifier: Apache-2.0
package com.vexa.communication.messages;

import static org.junit.Assert.assertArrayEquals;
import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertTrue;
import static org.junit.Assume.assumeTrue;

import java.io.ByteArrayOutputStream;
import java.io.File;
import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import org.junit.After;
import org.junit.Test;

/**
 * A map that the korvel tool trains from a file, in standard UTF-8, must match text that comes
 * from a Java string, which the VM hands over in Modified UTF-8: a character beyond U+FFFF
 * arrives there as two three-byte surrogates.
 */
public class KorvelTrainedMapTest {
  private static final String SMILE = "caf\u00e9 \uD83D\uDE00";
  private static final String CAFE = "caf\u00e9 au lait";

  @After
  public void dropMap() {
    KorvelAPI.freeStringMap();
  }

  private static String tool() {
    String tool = System.getenv("KORVEL_TOOL");
    assumeTrue("the korvel tool is not built (KORVEL_TOOL unset)", tool != null && !tool.isEmpty());
    return tool;
  }

  /** Trains a map on `corpus` in the given form and returns the map file. */
  private static File train(String corpus, String form) throws IOException, InterruptedException {
    File dir = Files.createTempDirectory("korvel-trained").toFile();
    dir.deleteOnExit();
    File in = new File(dir, "corpus.ndjson");
    in.deleteOnExit();
    Files.write(in.toPath(), corpus.getBytes(StandardCharsets.UTF_8));
    return train(in, form);
  }

  /** Trains a map on the file `corpus` with the tool's flags and returns the map file. */
  static File train(File corpus, String... flags) throws IOException, InterruptedException {
    File map = File.createTempFile("korvel-map", String.join("", flags));
    map.delete();
    map.deleteOnExit();
    List<String> command = new ArrayList<>(Arrays.asList(tool(), "map", "train"));
    command.addAll(Arrays.asList(flags));
    command.addAll(Arrays.asList("-o", map.getPath(), corpus.getPath()));
    ProcessBuilder builder = new ProcessBuilder(command).redirectErrorStream(true);
    // A sanitizer runtime preloaded for this VM is not the one the tool was linked with.
    builder.environment().remove("LD_PRELOAD");
    Process p = builder.start();
    byte[] said = readAll(p);
    assertEquals(new String(said, StandardCharsets.UTF_8), 0, p.waitFor());
    return map;
  }

  private static byte[] readAll(Process p) throws IOException {
    ByteArrayOutputStream out = new ByteArrayOutputStream();
    byte[] buffer = new byte[4096];
    for (int n; (n = p.getInputStream().read(buffer)) > 0; ) out.write(buffer, 0, n);
    return out.toByteArray();
  }

  /** The code of `text` in a line-form map: the bytes before the bar on its first line. */
  private static byte[] codeOf(File map, String text) throws IOException {
    byte[] wanted = text.getBytes(StandardCharsets.UTF_8);
    String[] lines = new String(Files.readAllBytes(map.toPath()), StandardCharsets.ISO_8859_1).split("\n");
    for (String line : lines) {
      int bar = line.indexOf('|');
      if (bar < 0) continue;
      byte[] entry = line.substring(bar + 1).getBytes(StandardCharsets.ISO_8859_1);
      if (java.util.Arrays.equals(entry, wanted)) {
        return line.substring(0, bar).getBytes(StandardCharsets.ISO_8859_1);
      }
    }
    throw new AssertionError("no entry for " + text);
  }

  private static byte[] message(byte[] code) {
    byte[] m = new byte[4 + code.length];
    m[0] = (byte) 0xFA;
    m[1] = 0x01;
    m[2] = (byte) 0x91;  // an array of one item
    m[3] = (byte) (0xA0 | code.length);
    System.arraycopy(code, 0, m, 4, code.length);
    return m;
  }

  @Test
  public void aFileTrainedMapMatchesTextFromJava() throws Exception {
    String line = "{\"k\": \"" + SMILE + "\", \"c\": \"" + CAFE + "\"}\n";
    // form flag, format for loadStringMap
    Object[][] forms = {{"--lines", KorvelAPI.MAP_FORMAT_LINES}, {"--json", KorvelAPI.MAP_FORMAT_JSON}};
    File lineMap = train(line + line, "--lines");
    for (Object[] form : forms) {
      File map = form[0].equals("--lines") ? lineMap : train(line + line, (String) form[0]);
      assertTrue(KorvelAPI.loadStringMap(map.getPath(), (Integer) form[1]) > 1);
      for (String text : new String[] {SMILE, CAFE}) {
        String json = "[\"" + text + "\"]";
        byte[] packed = KorvelAPI.jsonToMsgpack(json, true);
        assertArrayEquals(form[0] + " " + text, message(codeOf(lineMap, text)), packed);
        assertEquals(json, KorvelAPI.msgpackToJson(packed, true));
      }
    }
  }
}
