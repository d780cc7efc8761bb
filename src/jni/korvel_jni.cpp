// SPDX-License-Identifier: Apache-2.0
// Korvel's Java binding: the native methods of com.vexa.communication.messages.KorvelAPI.
//
// Each method is a thin shim over one exported function. The rules every one of them keeps:
//   - a null String or byte[] gives the failure result before the VM is asked for anything;
//   - every successful Get is paired with exactly one Release on every path, and byte arrays
//     are released with JNI_ABORT, since they are only read;
//   - every native buffer is freed, also when the Java result cannot be made;
//   - nothing is thrown and nothing is printed here; when the VM itself reports a failure (an
//     OutOfMemoryError left pending), the exception stays as the VM set it and the method
//     returns its failure result without calling the VM again, except to release.
//
// Text going to Java must be valid Modified UTF-8 before NewStringUTF sees it: Android's
// CheckJNI aborts the process on anything else, and HotSpot quietly turns a standard four-byte
// sequence into wrong characters. A decoded message may hold such sequences (a message encoded
// elsewhere from standard UTF-8) or bytes that are no UTF-8 at all, so the decoder's text is
// checked in one pass and, only when that fails, decoded to UTF-16 here and handed over with
// NewString.

#include <jni.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "korvel/convert.h"
#include "korvel/string_map.h"

namespace {

// ---- Modified UTF-8 check and UTF-16 mend ----------------------------------------------------

constexpr jchar kReplacement = 0xFFFD;

inline bool is_continuation(unsigned char c) noexcept { return (c & 0xC0) == 0x80; }

// True when s[0..n) is Modified UTF-8 as a VM produces it for any Java string: one to three
// byte sequences, none overlong but the two-byte NUL C0 80, surrogates (paired or lone) in
// three-byte form, no four-byte sequences and no zero bytes.
bool is_modified_utf8(const unsigned char* s, size_t n) noexcept {
  size_t i = 0;
  while (i < n) {
    // Messages are mostly ASCII: skip it eight bytes at a time.
    while (i + 8 <= n) {
      uint64_t word;
      std::memcpy(&word, s + i, 8);
      if (word & 0x8080808080808080ull) break;
      i += 8;
    }
    if (i >= n) break;
    const unsigned char c = s[i];
    if (c < 0x80) {
      ++i;  // the text comes NUL-terminated, so no zero byte lies before n
    } else if (c >= 0xC2 && c <= 0xDF) {
      if (i + 1 >= n || !is_continuation(s[i + 1])) return false;
      i += 2;
    } else if (c == 0xC0) {
      if (i + 1 >= n || s[i + 1] != 0x80) return false;
      i += 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      if (i + 2 >= n || !is_continuation(s[i + 1]) || !is_continuation(s[i + 2])) return false;
      if (c == 0xE0 && s[i + 1] < 0xA0) return false;  // overlong
      i += 3;
    } else {
      return false;  // stray continuation byte, C1, or a four-byte (or longer) lead
    }
  }
  return true;
}

// Decodes s[0..n), standard and Modified UTF-8 alike, into out (room for n units: no sequence
// gives more units than it has bytes). Each maximal ill-formed subsequence becomes one U+FFFD,
// so a truncated sequence costs one replacement and the byte that cut it short is read again.
// Returns the number of units written.
size_t decode_to_utf16(const unsigned char* s, size_t n, jchar* out) noexcept {
  size_t i = 0;
  size_t u = 0;
  while (i < n) {
    const unsigned char c = s[i];
    if (c < 0x80) {
      out[u++] = c;
      ++i;
      continue;
    }
    // The lead byte decides the length and the range the second byte must fall in; every
    // further byte is a plain continuation.
    size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    uint32_t cp = 0;
    if (c == 0xC0) {
      len = 2;
      lo = hi = 0x80;  // only the NUL form of Modified UTF-8
    } else if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
      if (c == 0xE0) lo = 0xA0;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    }
    if (len == 0) {
      out[u++] = kReplacement;
      ++i;
      continue;
    }
    size_t k = 1;
    if (i + 1 < n && s[i + 1] >= lo && s[i + 1] <= hi) {
      cp = (cp << 6) | (s[i + 1] & 0x3F);
      k = 2;
      while (k < len && i + k < n && is_continuation(s[i + k])) {
        cp = (cp << 6) | (s[i + k] & 0x3F);
        ++k;
      }
    }
    if (k < len) {
      out[u++] = kReplacement;
      i += k;
      continue;
    }
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out[u++] = static_cast<jchar>(0xD800 + (cp >> 10));
      out[u++] = static_cast<jchar>(0xDC00 + (cp & 0x3FF));
    } else {
      out[u++] = static_cast<jchar>(cp);  // surrogates in three-byte form stay as they are
    }
    i += len;
  }
  return u;
}

// The decoder's text as a Java string, or null (with the VM's exception pending) when the VM
// cannot make one.
jstring new_java_string(JNIEnv* env, const char* text) noexcept {
  const size_t n = std::strlen(text);
  const auto* bytes = reinterpret_cast<const unsigned char*>(text);
  if (is_modified_utf8(bytes, n)) return env->NewStringUTF(text);
  if (n > static_cast<size_t>(INT32_MAX)) return nullptr;
  auto* units = static_cast<jchar*>(std::malloc(n * sizeof(jchar)));
  if (units == nullptr) return nullptr;
  const size_t count = decode_to_utf16(bytes, n, units);
  jstring result = env->NewString(units, static_cast<jsize>(count));
  std::free(units);
  return result;
}

inline int flag(jboolean value) noexcept { return value != JNI_FALSE ? 1 : 0; }

}  // namespace

// ---- The native methods ------------------------------------------------------------------------

extern "C" {

JNIEXPORT jint JNICALL Java_com_vexa_communication_messages_KorvelAPI_loadStringMap(
    JNIEnv* env, jclass, jstring path, jint format) noexcept {
  if (path == nullptr) return 0;
  const char* chars = env->GetStringUTFChars(path, nullptr);
  if (chars == nullptr) return 0;
  const int result = load_string_map(chars, format);
  env->ReleaseStringUTFChars(path, chars);
  return result;
}

JNIEXPORT jint JNICALL Java_com_vexa_communication_messages_KorvelAPI_setStringMap(
    JNIEnv* env, jclass, jstring text, jint length, jint format) noexcept {
  if (text == nullptr) return 0;
  const char* chars = env->GetStringUTFChars(text, nullptr);
  if (chars == nullptr) return 0;
  // The length reaches the native side as an unsigned count, so a negative one asks for more
  // than any string holds; whatever lies past the string's own bytes is never read.
  uint32_t size = static_cast<uint32_t>(length);
  const size_t available = std::strlen(chars);  // Modified UTF-8 holds no zero byte
  if (size > available) size = static_cast<uint32_t>(available);
  const int result = set_string_map(chars, size, format);
  env->ReleaseStringUTFChars(text, chars);
  return result;
}

JNIEXPORT jint JNICALL Java_com_vexa_communication_messages_KorvelAPI_getMapVersion(JNIEnv*,
                                                                                     jclass) noexcept {
  return string_map_version();
}

JNIEXPORT void JNICALL Java_com_vexa_communication_messages_KorvelAPI_freeStringMap(JNIEnv*,
                                                                                    jclass) noexcept {
  free_string_map();
}

JNIEXPORT jboolean JNICALL Java_com_vexa_communication_messages_KorvelAPI_msgpackIsValid(
    JNIEnv* env, jclass, jbyteArray message) noexcept {
  if (message == nullptr) return JNI_FALSE;
  const jsize length = env->GetArrayLength(message);
  if (length <= 0) return JNI_FALSE;
  jbyte* bytes = env->GetByteArrayElements(message, nullptr);
  if (bytes == nullptr) return JNI_FALSE;
  const bool valid = length >= 2 && msgpack_is_valid(reinterpret_cast<const uint8_t*>(bytes)) != 0;
  env->ReleaseByteArrayElements(message, bytes, JNI_ABORT);
  return valid ? JNI_TRUE : JNI_FALSE;
}

JNIEXPORT jbyteArray JNICALL Java_com_vexa_communication_messages_KorvelAPI_jsonToMsgpack(
    JNIEnv* env, jclass, jstring json, jboolean use_map) noexcept {
  if (json == nullptr) return nullptr;
  const char* chars = env->GetStringUTFChars(json, nullptr);
  if (chars == nullptr) return nullptr;
  uint32_t size = 0;
  uint8_t* packed = json_to_msgpack(chars, &size, flag(use_map));
  env->ReleaseStringUTFChars(json, chars);
  if (packed == nullptr) return nullptr;
  // A Java array holds at most INT32_MAX elements.
  if (size > static_cast<uint32_t>(INT32_MAX)) {
    std::free(packed);
    return nullptr;
  }
  jbyteArray result = env->NewByteArray(static_cast<jsize>(size));
  if (result != nullptr) {
    env->SetByteArrayRegion(result, 0, static_cast<jsize>(size),
                            reinterpret_cast<const jbyte*>(packed));
  }
  std::free(packed);
  return result;
}

JNIEXPORT jstring JNICALL Java_com_vexa_communication_messages_KorvelAPI_msgpackToJson(
    JNIEnv* env, jclass, jbyteArray message, jboolean use_map) noexcept {
  if (message == nullptr) return nullptr;
  const jsize length = env->GetArrayLength(message);
  if (length <= 0) return nullptr;
  jbyte* bytes = env->GetByteArrayElements(message, nullptr);
  if (bytes == nullptr) return nullptr;
  char* text = msgpack_to_json(reinterpret_cast<const uint8_t*>(bytes),
                               static_cast<uint32_t>(length), flag(use_map));
  jstring result = nullptr;
  if (text != nullptr) {
    result = new_java_string(env, text);
    std::free(text);
  }
  env->ReleaseByteArrayElements(message, bytes, JNI_ABORT);
  return result;
}

}  // extern "C"
