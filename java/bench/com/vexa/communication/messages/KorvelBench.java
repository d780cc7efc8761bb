// SPDX-License-Identifier: Apache-2.0
package com.vexa.communication.messages;

import com.fasterxml.jackson.core.JsonFactory;
import com.fasterxml.jackson.core.JsonGenerator;
import com.fasterxml.jackson.core.JsonParser;
import com.fasterxml.jackson.dataformat.cbor.CBORFactory;
import java.io.ByteArrayOutputStream;
import java.io.File;
import java.io.IOException;
import java.io.StringWriter;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;

/**
 * Korvel's native conversions from Java, beside the same work done in Java with Jackson
 * (JSON text to CBOR bytes and back, streaming, no tree). Both start from Java strings and end in
 * Java strings or byte arrays, as an application would call them.
 *
 * <p>Usage: KorvelBench [corpus dir] [seconds per measurement]
 */
public final class KorvelBench {
  private KorvelBench() {}

  static final JsonFactory JSON = new JsonFactory();
  static final CBORFactory CBOR = new CBORFactory();

  interface Work {
    /** Runs once over every message and returns something derived from the results. */
    long run() throws IOException;
  }

  static byte[] jacksonToCbor(String json) throws IOException {
    ByteArrayOutputStream out = new ByteArrayOutputStream(json.length());
    try (JsonParser p = JSON.createParser(json); JsonGenerator g = CBOR.createGenerator(out)) {
      while (p.nextToken() != null) g.copyCurrentEvent(p);
    }
    return out.toByteArray();
  }

  static String jacksonToJson(byte[] cbor) throws IOException {
    StringWriter out = new StringWriter(cbor.length * 2);
    try (JsonParser p = CBOR.createParser(cbor); JsonGenerator g = JSON.createGenerator(out)) {
      while (p.nextToken() != null) g.copyCurrentEvent(p);
    }
    return out.toString();
  }

  /** Best of five timed rounds after a warm-up, in seconds per run over all messages. */
  static double time(Work work, double seconds) throws IOException {
    long sink = 0;
    long end = System.nanoTime() + (long) (seconds * 0.5e9);
    while (System.nanoTime() < end) sink += work.run();
    double best = Double.MAX_VALUE;
    for (int round = 0; round < 5; round++) {
      long runs = 0;
      long start = System.nanoTime();
      long stop = start + (long) (seconds * 1e9 / 5);
      long now;
      do {
        sink += work.run();
        runs++;
        now = System.nanoTime();
      } while (now < stop);
      best = Math.min(best, (now - start) / 1e9 / runs);
    }
    if (sink == 42) System.out.print("");
    return best;
  }

  static void bench(String label, List<String> messages, double seconds) throws IOException {
    final String[] json = messages.toArray(new String[0]);
    final int n = json.length;
    final byte[][] packed = new byte[n][];
    final byte[][] cbor = new byte[n][];
    long jsonBytes = 0, packedBytes = 0, cborBytes = 0;
    for (int i = 0; i < n; i++) {
      packed[i] = KorvelAPI.jsonToMsgpack(json[i], false);
      if (packed[i] == null) throw new IOException(label + ": message " + i + " refused");
      cbor[i] = jacksonToCbor(json[i]);
      jsonBytes += json[i].getBytes(StandardCharsets.UTF_8).length;
      packedBytes += packed[i].length;
      cborBytes += cbor[i].length;
      if (KorvelAPI.msgpackToJson(packed[i], false) == null) {
        throw new IOException(label + ": message " + i + " does not decode");
      }
    }
    double korvelEnc = time(() -> {
      long s = 0;
      for (String m : json) s += KorvelAPI.jsonToMsgpack(m, false).length;
      return s;
    }, seconds);
    double korvelDec = time(() -> {
      long s = 0;
      for (byte[] m : packed) s += KorvelAPI.msgpackToJson(m, false).length();
      return s;
    }, seconds);
    double jacksonEnc = time(() -> {
      long s = 0;
      for (String m : json) s += jacksonToCbor(m).length;
      return s;
    }, seconds);
    double jacksonDec = time(() -> {
      long s = 0;
      for (byte[] m : cbor) s += jacksonToJson(m).length();
      return s;
    }, seconds);

    double mb = jsonBytes / 1e6;
    System.out.printf("%n%s: %d message(s), JSON %d bytes, packed %d bytes (%.1f%%), CBOR %d bytes (%.1f%%)%n",
        label, n, jsonBytes, packedBytes, 100.0 * packedBytes / jsonBytes, cborBytes,
        100.0 * cborBytes / jsonBytes);
    System.out.printf("| %-26s | %14s | %12s | %14s | %12s |%n", "direction", "Korvel msg/s",
        "Korvel MB/s", "Jackson msg/s", "Jackson MB/s");
    System.out.printf("|%s|%s|%s|%s|%s|%n", dashes(28), dashes(16), dashes(14), dashes(16), dashes(14));
    row("JSON -> packed / CBOR", n, mb, korvelEnc, jacksonEnc);
    row("packed / CBOR -> JSON", n, mb, korvelDec, jacksonDec);
  }

  static String dashes(int n) {
    char[] c = new char[n];
    Arrays.fill(c, '-');
    return new String(c);
  }

  static void row(String what, int n, double mb, double korvel, double jackson) {
    System.out.printf("| %-26s | %14.0f | %12.1f | %14.0f | %12.1f |%n", what, n / korvel,
        mb / korvel, n / jackson, mb / jackson);
  }

  public static void main(String[] args) throws IOException {
    File dir = new File(args.length > 0 ? args[0] : "../shared/corpus");
    double seconds = args.length > 1 ? Double.parseDouble(args[1]) : 3.0;
    System.out.println("MB/s counts the UTF-8 bytes of the JSON text in both directions.");
    File ndjson = new File(dir, "messages.ndjson");
    File twitter = new File(dir, "twitter.json");
    if (ndjson.isFile()) {
      List<String> lines = new ArrayList<>();
      for (String line : Files.readAllLines(ndjson.toPath(), StandardCharsets.UTF_8)) {
        if (!line.trim().isEmpty()) lines.add(line);
      }
      bench("messages.ndjson (one message a line)", lines, seconds);
    } else {
      System.out.println("skipped: " + ndjson + " is absent");
    }
    if (twitter.isFile()) {
      String text = new String(Files.readAllBytes(twitter.toPath()), StandardCharsets.UTF_8);
      bench("twitter.json (one message)", Arrays.asList(text), seconds);
    } else {
      System.out.println("skipped: " + twitter + " is absent");
    }
  }
}
