// SPDX-License-Identifier: Apache-2.0
package com.vexa.communication.messages;

import static org.junit.Assert.assertArrayEquals;
import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertNotNull;
import static org.junit.Assert.assertTrue;
import static org.junit.Assume.assumeTrue;

import java.io.ByteArrayInputStream;
import java.io.ByteArrayOutputStream;
import java.io.File;
import java.io.IOException;
import java.io.InputStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Collections;
import java.util.Enumeration;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import java.util.TreeMap;
import java.util.TreeSet;
import java.util.zip.ZipEntry;
import java.util.zip.ZipFile;
import java.util.zip.ZipInputStream;
import javax.xml.parsers.DocumentBuilderFactory;
import org.junit.BeforeClass;
import org.junit.Test;
import org.w3c.dom.Element;

/**
 * The AAR that scripts/android-aar-pack.sh makes: its layout, manifest, keep rules and Prefab
 * metadata. Run by java/test/aar/check.sh with the archive's own classes.jar and jni/ library.
 */
public class KorvelAarTest {
  static final String[] ABIS = {"arm64-v8a", "armeabi-v7a", "x86_64", "x86"};
  static final String MODULE = "prefab/modules/korvel/";

  private static Map<String, byte[]> entries;

  @BeforeClass
  public static void readArchive() throws IOException {
    String aar = System.getProperty("korvel.aar");
    assumeTrue("no archive given (korvel.aar): run through java/test/aar/check.sh", aar != null);
    entries = new TreeMap<>();
    try (ZipFile zip = new ZipFile(aar)) {
      for (Enumeration<? extends ZipEntry> e = zip.entries(); e.hasMoreElements(); ) {
        ZipEntry entry = e.nextElement();
        if (!entry.isDirectory()) entries.put(entry.getName(), readAll(zip.getInputStream(entry)));
      }
    }
  }

  static byte[] readAll(InputStream in) throws IOException {
    ByteArrayOutputStream out = new ByteArrayOutputStream();
    byte[] buffer = new byte[8192];
    for (int n; (n = in.read(buffer)) > 0; ) out.write(buffer, 0, n);
    return out.toByteArray();
  }

  private static byte[] entry(String name) {
    byte[] bytes = entries.get(name);
    assertNotNull("the archive holds " + name, bytes);
    return bytes;
  }

  private static String text(String name) {
    return new String(entry(name), StandardCharsets.UTF_8);
  }

  private static File headers() {
    return new File(System.getProperty("korvel.headers"));
  }

  @Test
  public void holdsExactlyTheFilesAnAppNeeds() {
    List<String> expected = new ArrayList<>(Arrays.asList(
        "AndroidManifest.xml", "classes.jar", "proguard.txt", "prefab/prefab.json", MODULE + "module.json"));
    for (String abi : ABIS) {
      expected.add("jni/" + abi + "/libKorvel.so");
      expected.add(MODULE + "libs/android." + abi + "/abi.json");
      expected.add(MODULE + "libs/android." + abi + "/libKorvel.so");
    }
    String[] names = headers().list();
    assertNotNull(names);
    for (String h : names) expected.add(MODULE + "include/korvel/" + h);
    assertEquals(new TreeSet<>(expected), entries.keySet());
  }

  @Test
  public void librariesAndHeadersAreThoseGiven() throws IOException {
    for (String abi : ABIS) {
      assertArrayEquals(abi, entry("jni/" + abi + "/libKorvel.so"),
          entry(MODULE + "libs/android." + abi + "/libKorvel.so"));
    }
    File[] files = headers().listFiles();
    assertNotNull(files);
    for (File h : files) {
      assertArrayEquals(h.getName(), Files.readAllBytes(h.toPath()),
          entry(MODULE + "include/korvel/" + h.getName()));
    }
  }

  @Test
  public void manifestNamesThePackageAndTheApiLevel() throws Exception {
    Element manifest = DocumentBuilderFactory.newInstance().newDocumentBuilder()
        .parse(new ByteArrayInputStream(entry("AndroidManifest.xml"))).getDocumentElement();
    assertEquals("manifest", manifest.getTagName());
    assertEquals("com.vexa.communication.messages", manifest.getAttribute("package"));
    Element sdk = (Element) manifest.getElementsByTagName("uses-sdk").item(0);
    assertNotNull(sdk);
    assertEquals(System.getProperty("korvel.aar.api"), sdk.getAttribute("android:minSdkVersion"));
  }

  @Test
  public void keepRulesAreTheBindingsAndTheJarCarriesThem() throws IOException {
    byte[] rules = Files.readAllBytes(new File(System.getProperty("korvel.rules")).toPath());
    assertArrayEquals(rules, entry("proguard.txt"));
    String text = new String(rules, StandardCharsets.UTF_8);
    assertTrue(text, text.contains("class com.vexa.communication.messages.KorvelAPI"));
    assertTrue(text, text.contains("native <methods>;"));
    // classes.jar: the class, as Java 8 class files for Android's toolchain, and the rules again.
    Map<String, byte[]> jar = new TreeMap<>();
    try (ZipInputStream in = new ZipInputStream(new ByteArrayInputStream(entry("classes.jar")))) {
      for (ZipEntry e; (e = in.getNextEntry()) != null; ) jar.put(e.getName(), readAll(in));
    }
    byte[] api = jar.get("com/vexa/communication/messages/KorvelAPI.class");
    assertNotNull(jar.keySet().toString(), api);
    assertEquals("class file major version", 52, ((api[6] & 0xFF) << 8) | (api[7] & 0xFF));
    assertArrayEquals(rules, jar.get("META-INF/proguard/korvel.pro"));
  }

  @Test
  public void prefabMetadataDescribesTheModuleForEveryAbi() {
    Map<String, Object> prefab = Json.object(text("prefab/prefab.json"));
    assertEquals(2L, prefab.get("schema_version"));
    assertEquals("korvel", prefab.get("name"));
    assertEquals(System.getProperty("korvel.version"), prefab.get("version"));
    assertEquals(Collections.emptyList(), prefab.get("dependencies"));
    Map<String, Object> module = Json.object(text(MODULE + "module.json"));
    assertEquals("libKorvel", module.get("library_name"));
    assertEquals(Collections.emptyList(), module.get("export_libraries"));
    for (String abi : ABIS) {
      Map<String, Object> json = Json.object(text(MODULE + "libs/android." + abi + "/abi.json"));
      Map<String, Object> expected = new LinkedHashMap<>();
      expected.put("abi", abi);
      expected.put("api", Long.valueOf(System.getProperty("korvel.aar.api")));
      expected.put("ndk", Long.valueOf(System.getProperty("korvel.aar.ndk")));
      expected.put("stl", "none");
      expected.put("static", Boolean.FALSE);
      assertEquals(abi, expected, json);
    }
  }

  @Test
  public void theArchivesClassesRunOnItsLibrary() throws Exception {
    File unpacked = new File(System.getProperty("korvel.aar.unpacked"));
    assertEquals(new File(unpacked, "classes.jar").toURI(),
        KorvelAPI.class.getProtectionDomain().getCodeSource().getLocation().toURI());
    assertEquals(new File(unpacked, "jni/x86_64").getPath(), System.getProperty("java.library.path"));
    byte[] packed = KorvelAPI.jsonToMsgpack("{\"a\":[1,\"x\"]}", false);
    assertEquals("{\"a\":[1, \"x\"]}", KorvelAPI.msgpackToJson(packed, false));
    byte[] map = "{\"version\": 5, \"k\": \"x\"}".getBytes(StandardCharsets.US_ASCII);
    assertEquals(2, KorvelAPI.setStringMapBytes(map, 0, map.length, KorvelAPI.MAP_FORMAT_JSON));
    assertEquals(5, KorvelAPI.getMapVersion());
    KorvelAPI.freeStringMap();
  }

  /** Just enough JSON for the metadata: objects, arrays, strings without escapes, integers, words. */
  static final class Json {
    private final String s;
    private int i;

    private Json(String s) {
      this.s = s;
    }

    @SuppressWarnings("unchecked")
    static Map<String, Object> object(String text) {
      Json p = new Json(text);
      Object value = p.value();
      p.space();
      assertEquals("nothing after the value in " + text, text.length(), p.i);
      assertTrue(text, value instanceof Map);
      return (Map<String, Object>) value;
    }

    private void space() {
      while (i < s.length() && Character.isWhitespace(s.charAt(i))) i++;
    }

    private void expect(char c) {
      space();
      assertTrue("'" + c + "' at " + i + " of " + s, i < s.length() && s.charAt(i) == c);
      i++;
    }

    private Object value() {
      space();
      assertTrue("a value at " + i + " of " + s, i < s.length());
      char c = s.charAt(i);
      if (c == '{') {
        Map<String, Object> map = new LinkedHashMap<>();
        expect('{');
        items('}', () -> {
          space();
          String key = string();
          expect(':');
          assertEquals("key " + key + " once", null, map.put(key, value()));
        });
        return map;
      }
      if (c == '[') {
        List<Object> list = new ArrayList<>();
        expect('[');
        items(']', () -> list.add(value()));
        return list;
      }
      if (c == '"') return string();
      int start = i;
      while (i < s.length() && (Character.isLetterOrDigit(s.charAt(i)) || s.charAt(i) == '-')) i++;
      String word = s.substring(start, i);
      if (word.equals("true") || word.equals("false")) return Boolean.valueOf(word);
      if (word.equals("null")) return null;
      return Long.valueOf(word);
    }

    /** The items of a container, each read by `item`, up to and with its closing `close`. */
    private void items(char close, Runnable item) {
      space();
      if (s.charAt(i) == close) {
        i++;
        return;
      }
      do {
        item.run();
        space();
      } while (s.charAt(i++) == ',');
      assertEquals(s, close, s.charAt(i - 1));
    }

    private String string() {
      expect('"');
      int end = s.indexOf('"', i);
      assertTrue(s, end >= 0);
      String value = s.substring(i, end);
      assertTrue("no escapes in " + value, value.indexOf('\\') < 0);
      i = end + 1;
      return value;
    }
  }
}
