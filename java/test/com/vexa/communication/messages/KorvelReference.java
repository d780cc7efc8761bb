// SPDX-License-Identifier: Apache-2.0
package com.vexa.communication.messages;

/** The VM's own text conversions around the library (GetStringUTFChars, NewStringUTF). */
final class KorvelReference {
  static {
    System.loadLibrary("korvel_reference");
  }

  private KorvelReference() {}

  /** json_to_msgpack on the bytes GetStringUTFChars gives. */
  static native byte[] jsonToMsgpack(String json, boolean useMap);

  /** NewStringUTF of the decoder's text; null also when that text is not Modified UTF-8. */
  static native String msgpackToJson(byte[] message, boolean useMap);
}
