// SPDX-License-Identifier: Apache-2.0
package com.vexa.communication.messages;

import com.fasterxml.jackson.core.JsonEncoding;
import com.fasterxml.jackson.core.JsonFactory;
import com.fasterxml.jackson.core.JsonGenerator;
import com.fasterxml.jackson.core.JsonParser;
import com.fasterxml.jackson.core.io.SegmentedStringWriter;
import com.fasterxml.jackson.core.util.ByteArrayBuilder;
import com.fasterxml.jackson.databind.JsonNode;
import com.fasterxml.jackson.databind.ObjectMapper;
import com.fasterxml.jackson.dataformat.cbor.CBORFactory;
import java.io.File;
import java.io.IOException;
import java.lang.invoke.MethodHandle;
import java.lang.invoke.MethodHandles;
import java.lang.invoke.MethodType;
import java.net.URL;
import java.net.URLClassLoader;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;

/**
 * Korvel's Java API beside Jackson, in one JVM: JSON text to a compact binary form (a packed
 * message; CBOR for Jackson) and back, per message, as an application calls it.
 *
 * <p>The reference is Jackson's fastest way: streaming, {@code copyCurrentStructure}, with a
 * recycled {@code ByteArrayBuilder} or {@code SegmentedStringWriter}; its tree model runs beside
 * it for comparison. Each API is held against Jackson doing the same job: the String API from a
 * String to a byte[] and back to a String, the bytes API from UTF-8 bytes to a byte[] and back
 * to UTF-8 bytes (decoding what the bytes API packed). After a warm-up, every row runs once per round, the rows interleaved, so that
 * the machine's slow and fast moments fall on all of them alike. A row's figure is its best
 * pass; its ratio to the reference is that of the best passes, with the spread of the per-round
 * ratios (min..max). "Korvel native" is the exported msgpackToJson native that an application's
 * own class calls (see {@link #exportedDecoder}).
 *
 * <p>Usage: KorvelBench [corpus dir] [rounds] [milliseconds per row and round]
 */
public final class KorvelBench {
  private KorvelBench() {}

  static final JsonFactory JSON = new JsonFactory();
  static final CBORFactory CBOR = new CBORFactory();
  static final ObjectMapper JSON_MAPPER = new ObjectMapper(JSON);
  static final ObjectMapper CBOR_MAPPER = new ObjectMapper(CBOR);
  static final ByteArrayBuilder BYTES = new ByteArrayBuilder();

  /**
   * The library's exported msgpackToJson native, as an application's own class of the seven
   * natives reaches it (the project's class builds ASCII strings in Java instead): that class,
   * loaded by a loader of its own, bound to a copy of the library (a VM binds a library file to
   * one loader only). Null unless -Dkorvel.bench.appClasses and -Dkorvel.bench.appLibrary say
   * where they are.
   */
  static MethodHandle exportedDecoder() throws IOException {
    String classes = System.getProperty("korvel.bench.appClasses");
    final String library = System.getProperty("korvel.bench.appLibrary");
    if (classes == null || library == null) return null;
    ClassLoader loader = new URLClassLoader(new URL[] {new File(classes).toURI().toURL()},
        ClassLoader.getPlatformClassLoader()) {
      @Override
      protected String findLibrary(String name) {
        return name.equals("Korvel") ? library : null;
      }
    };
    try {
      Class<?> api = Class.forName("com.vexa.communication.messages.KorvelAPI", true, loader);
      return MethodHandles.publicLookup().findStatic(api, "msgpackToJson",
          MethodType.methodType(String.class, byte[].class, boolean.class));
    } catch (ReflectiveOperationException e) {
      throw new IOException("the application's class: " + e, e);
    }
  }

  static MethodHandle exported;

  static String exportedToJson(byte[] message) throws IOException {
    try {
      return (String) exported.invokeExact(message, false);
    } catch (Throwable e) {
      throw new IOException(e);
    }
  }

  interface Work {
    /** One pass over every message of the file; returns something derived from the results. */
    long run() throws IOException;
  }

  // ---- Jackson, streaming --------------------------------------------------------------------

  static byte[] jacksonToCbor(String json) throws IOException {
    BYTES.reset();
    try (JsonParser p = JSON.createParser(json); JsonGenerator g = CBOR.createGenerator(BYTES)) {
      p.nextToken();
      g.copyCurrentStructure(p);
    }
    return BYTES.toByteArray();
  }

  static byte[] jacksonBytesToCbor(byte[] json) throws IOException {
    BYTES.reset();
    try (JsonParser p = JSON.createParser(json); JsonGenerator g = CBOR.createGenerator(BYTES)) {
      p.nextToken();
      g.copyCurrentStructure(p);
    }
    return BYTES.toByteArray();
  }

  static String jacksonToJson(byte[] cbor) throws IOException {
    // A writer gives its segments back to the factory's recycler when its text is taken, so
    // each call takes a new one (as the mapper's writeValueAsString does); the segments recycle.
    SegmentedStringWriter text = new SegmentedStringWriter(JSON._getBufferRecycler());
    try (JsonParser p = CBOR.createParser(cbor); JsonGenerator g = JSON.createGenerator(text)) {
      p.nextToken();
      g.copyCurrentStructure(p);
    }
    return text.getAndClear();
  }

  static byte[] jacksonToJsonBytes(byte[] cbor) throws IOException {
    BYTES.reset();
    try (JsonParser p = CBOR.createParser(cbor);
        JsonGenerator g = JSON.createGenerator(BYTES, JsonEncoding.UTF8)) {
      p.nextToken();
      g.copyCurrentStructure(p);
    }
    return BYTES.toByteArray();
  }

  // ---- Rows ------------------------------------------------------------------------------------

  static final class Row {
    final String file;
    final String api;
    final String direction;
    final String who;
    final Work work;
    Row reference;
    final List<Double> passes = new ArrayList<>();

    Row(String file, String api, String direction, String who, Work work) {
      this.file = file;
      this.api = api;
      this.direction = direction;
      this.who = who;
      this.work = work;
    }

    double best() {
      double b = Double.MAX_VALUE;
      for (double p : passes) b = Math.min(b, p);
      return b;
    }
  }

  static long sink;

  /** Runs the row for about `millis`, at least one pass, and records its mean pass time. */
  static void runRow(Row row, double millis) throws IOException {
    long start = System.nanoTime();
    long stop = start + (long) (millis * 1e6);
    long passes = 0;
    long now;
    do {
      sink += row.work.run();
      passes++;
      now = System.nanoTime();
    } while (now < stop);
    row.passes.add((now - start) / 1e9 / passes);
  }

  static void addFile(List<Row> rows, String file, List<String> messages) throws IOException {
    final int n = messages.size();
    final String[] json = messages.toArray(new String[0]);
    final byte[][] utf8 = new byte[n][];
    final byte[][] packed = new byte[n][];
    final byte[][] packedFromBytes = new byte[n][];
    final byte[][] cbor = new byte[n][];
    for (int i = 0; i < n; i++) {
      utf8[i] = json[i].getBytes(StandardCharsets.UTF_8);
      packed[i] = KorvelAPI.jsonToMsgpack(json[i], false);
      if (packed[i] == null) throw new IOException(file + ": message " + i + " refused");
      // Each API decodes what it packs: Java's own text packs supplementary characters as
      // surrogate pairs, which the bytes decoder would have to mend.
      packedFromBytes[i] = KorvelAPI.jsonBytesToMsgpack(utf8[i], 0, utf8[i].length, false);
      if (packedFromBytes[i] == null) throw new IOException(file + ": message " + i + " refused as bytes");
      if (KorvelAPI.msgpackToJson(packed[i], false) == null
          || KorvelAPI.msgpackToJsonBytes(packedFromBytes[i], false) == null) {
        throw new IOException(file + ": message " + i + " does not decode");
      }
      cbor[i] = jacksonToCbor(json[i]);
      if (exported != null && !exportedToJson(packed[i]).equals(KorvelAPI.msgpackToJson(packed[i], false))) {
        throw new IOException(file + ": message " + i + " decodes differently through the native");
      }
    }

    Row encRef = new Row(file, "String", "encode", "Jackson streaming", () -> {
      long s = 0;
      for (String m : json) s += jacksonToCbor(m).length;
      return s;
    });
    Row decRef = new Row(file, "String", "decode", "Jackson streaming", () -> {
      long s = 0;
      for (byte[] m : cbor) s += jacksonToJson(m).length();
      return s;
    });
    Row bencRef = new Row(file, "bytes", "encode", "Jackson streaming", () -> {
      long s = 0;
      for (byte[] m : utf8) s += jacksonBytesToCbor(m).length;
      return s;
    });
    Row bdecRef = new Row(file, "bytes", "decode", "Jackson streaming", () -> {
      long s = 0;
      for (byte[] m : cbor) s += jacksonToJsonBytes(m).length;
      return s;
    });
    Row[] group = {
      encRef,
      new Row(file, "String", "encode", "Korvel", () -> {
        long s = 0;
        for (String m : json) s += KorvelAPI.jsonToMsgpack(m, false).length;
        return s;
      }),
      new Row(file, "String", "encode", "Jackson tree", () -> {
        long s = 0;
        for (String m : json) s += CBOR_MAPPER.writeValueAsBytes(JSON_MAPPER.readTree(m)).length;
        return s;
      }),
      decRef,
      new Row(file, "String", "decode", "Korvel", () -> {
        long s = 0;
        for (byte[] m : packed) s += KorvelAPI.msgpackToJson(m, false).length();
        return s;
      }),
      exported == null ? null : new Row(file, "String", "decode", "Korvel native", () -> {
        long s = 0;
        for (byte[] m : packed) s += exportedToJson(m).length();
        return s;
      }),
      new Row(file, "String", "decode", "Jackson tree", () -> {
        long s = 0;
        for (byte[] m : cbor) {
          JsonNode tree = CBOR_MAPPER.readTree(m);
          s += JSON_MAPPER.writeValueAsString(tree).length();
        }
        return s;
      }),
      bencRef,
      new Row(file, "bytes", "encode", "Korvel", () -> {
        long s = 0;
        for (byte[] m : utf8) s += KorvelAPI.jsonBytesToMsgpack(m, 0, m.length, false).length;
        return s;
      }),
      bdecRef,
      new Row(file, "bytes", "decode", "Korvel", () -> {
        long s = 0;
        for (byte[] m : packedFromBytes) s += KorvelAPI.msgpackToJsonBytes(m, false).length;
        return s;
      }),
    };
    group = Arrays.stream(group).filter(r -> r != null).toArray(Row[]::new);
    for (Row row : group) {
      if (row == encRef || row == decRef || row == bencRef || row == bdecRef) continue;
      row.reference = row.api.equals("String")
          ? (row.direction.equals("encode") ? encRef : decRef)
          : (row.direction.equals("encode") ? bencRef : bdecRef);
    }
    // -Dkorvel.bench.only=REGEX keeps the rows whose "file API way who" matches (for profiling).
    String only = System.getProperty("korvel.bench.only");
    for (Row row : group) {
      String key = row.file + " " + row.api + " " + row.direction + " " + row.who;
      if (only == null || key.matches(only) || row.reference == null) rows.add(row);
    }
    long bytes = 0;
    for (byte[] m : utf8) bytes += m.length;
    System.out.printf("%s: %d message(s), %d bytes of UTF-8 JSON%n", file, n, bytes);
  }

  static List<String> messagesOf(File file) throws IOException {
    String text = new String(Files.readAllBytes(file.toPath()), StandardCharsets.UTF_8);
    if (!file.getName().endsWith(".ndjson")) return Arrays.asList(text);
    List<String> lines = new ArrayList<>();
    for (String line : text.split("\n")) {
      if (!line.trim().isEmpty()) lines.add(line);
    }
    return lines;
  }

  public static void main(String[] args) throws IOException {
    File dir = new File(args.length > 0 ? args[0] : "../shared/corpus");
    int rounds = args.length > 1 ? Integer.parseInt(args[1]) : 9;
    double millis = args.length > 2 ? Double.parseDouble(args[2]) : 150;
    exported = exportedDecoder();
    List<Row> rows = new ArrayList<>();
    for (String name : new String[] {"messages.ndjson", "twitter.json", "citm_catalog.json"}) {
      File file = new File(dir, name);
      if (!file.isFile()) {
        System.out.println("skipped: " + file + " is absent");
        continue;
      }
      addFile(rows, name, messagesOf(file));
    }
    // Warm-up: every row long enough for the compilers to settle, interleaved as well.
    for (int w = 0; w < 3; w++) {
      for (Row row : rows) runRow(row, millis);
    }
    for (Row row : rows) row.passes.clear();
    for (int r = 0; r < rounds; r++) {
      for (Row row : rows) runRow(row, millis);
    }

    System.out.printf("%n%d rounds, rows interleaved, %.0f ms per row and round; best pass per row.%n",
        rounds, millis);
    System.out.printf("Ratio: the reference's best pass over the row's (above 1: faster than Jackson"
        + " streaming), min..max of the per-round ratios.%n%n");
    System.out.printf("| %-17s | %-6s | %-6s | %-17s | %11s | %8s | %-13s |%n", "file", "API",
        "way", "who", "best pass us", "ratio", "spread");
    System.out.println("|-------------------|--------|--------|-------------------|--------------|"
        + "----------|---------------|");
    for (Row row : rows) {
      String ratio = "";
      String spread = "";
      if (row.reference != null) {
        ratio = String.format("%.2f", row.reference.best() / row.best());
        double lo = Double.MAX_VALUE, hi = 0;
        for (int r = 0; r < row.passes.size(); r++) {
          double q = row.reference.passes.get(r) / row.passes.get(r);
          lo = Math.min(lo, q);
          hi = Math.max(hi, q);
        }
        spread = String.format("%.2f..%.2f", lo, hi);
      }
      System.out.printf("| %-17s | %-6s | %-6s | %-17s | %12.1f | %8s | %-13s |%n", row.file,
          row.api, row.direction, row.who, row.best() * 1e6, ratio, spread);
    }
    if (sink == 42) System.out.println();
  }
}
