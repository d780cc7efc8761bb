// SPDX-License-Identifier: Apache-2.0
import com.vexa.communication.messages.KorvelAPI;

/** Built against the installed korvel.jar alone; loads the installed libKorvel.so. */
public final class KorvelConsumer {
  private KorvelConsumer() {}

  public static void main(String[] args) {
    String json = "{\"a\":[1,\"x\"],\"ok\":false}";
    String expected = "{\"a\":[1, \"x\"], \"ok\":\"false\"}";
    byte[] packed = KorvelAPI.jsonToMsgpack(json, false);
    String back = packed == null ? null : KorvelAPI.msgpackToJson(packed, false);
    System.out.println("Java consumer: " + back);
    if (!expected.equals(back) || !KorvelAPI.msgpackIsValid(packed)) {
      System.err.println("expected " + expected);
      System.exit(1);
    }
  }
}
