// SPDX-License-Identifier: Apache-2.0
package com.vexa.communication.messages;

/**
 * The class as an application may ship it: its own copy, declaring the seven native methods
 * and nothing else, compiled on its own. The tests run against it in place of the project's
 * class, bound to the same library.
 */
public final class KorvelAPI {
  static {
    System.loadLibrary("Korvel");
  }

  private KorvelAPI() {}

  public static native int loadStringMap(String path, int format);

  public static native int setStringMap(String text, int length, int format);

  public static native int getMapVersion();

  public static native void freeStringMap();

  public static native boolean msgpackIsValid(byte[] message);

  public static native byte[] jsonToMsgpack(String json, boolean useMap);

  public static native String msgpackToJson(byte[] message, boolean useMap);
}
