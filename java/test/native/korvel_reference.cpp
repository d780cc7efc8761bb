// SPDX-License-Identifier: Apache-2.0
// The tests' yardstick for the binding: the Java text taken and given the VM's own way
// (GetStringUTFChars, NewStringUTF), as the binding did before it transcoded text itself.
#include <jni.h>

#include <cstdlib>
#include <cstring>

#include "jni/java_text.h"
#include "korvel/convert.h"

extern "C" {

JNIEXPORT jbyteArray JNICALL Java_com_vexa_communication_messages_KorvelReference_jsonToMsgpack(
    JNIEnv* env, jclass, jstring json, jboolean use_map) noexcept {
  if (json == nullptr) return nullptr;
  const char* chars = env->GetStringUTFChars(json, nullptr);
  if (chars == nullptr) return nullptr;
  uint32_t size = 0;
  uint8_t* packed = json_to_msgpack(chars, &size, use_map != JNI_FALSE);
  env->ReleaseStringUTFChars(json, chars);
  if (packed == nullptr) return nullptr;
  jbyteArray result = env->NewByteArray(static_cast<jsize>(size));
  if (result != nullptr) {
    env->SetByteArrayRegion(result, 0, static_cast<jsize>(size), reinterpret_cast<const jbyte*>(packed));
  }
  std::free(packed);
  return result;
}

// The decoder's text through NewStringUTF; null when the message does not decode, or when its
// text is not Modified UTF-8 (which NewStringUTF must not be given).
JNIEXPORT jstring JNICALL Java_com_vexa_communication_messages_KorvelReference_msgpackToJson(
    JNIEnv* env, jclass, jbyteArray message, jboolean use_map) noexcept {
  if (message == nullptr) return nullptr;
  const jsize n = env->GetArrayLength(message);
  jbyte* bytes = env->GetByteArrayElements(message, nullptr);
  if (bytes == nullptr) return nullptr;
  char* text = msgpack_to_json(reinterpret_cast<const uint8_t*>(bytes), static_cast<uint32_t>(n),
                               use_map != JNI_FALSE);
  env->ReleaseByteArrayElements(message, bytes, JNI_ABORT);
  if (text == nullptr) return nullptr;
  jstring result = nullptr;
  if (korvel::java_text::is_modified_utf8<false>(reinterpret_cast<const uint8_t*>(text), std::strlen(text))) {
    result = env->NewStringUTF(text);
  }
  std::free(text);
  return result;
}

}  // extern "C"
