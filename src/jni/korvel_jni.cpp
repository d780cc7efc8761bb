// SPDX-License-Identifier: Apache-2.0
// Korvel's Java binding: the native methods of com.vexa.communication.messages.KorvelAPI.
//
// Each method is a thin shim over one conversion. The rules every one of them keeps:
//   - a null String or byte[], or a bad range, gives the failure result before the VM is
//     asked for anything that could throw;
//   - every successful Get is paired with exactly one Release on every path;
//   - a critical section holds nothing but a copy or the transcoding of the text: no other JNI
//     call, no allocation, no conversion;
//   - every native buffer is freed, also when the Java result cannot be made;
//   - nothing is thrown and nothing is printed here; when the VM itself reports a failure (an
//     OutOfMemoryError left pending), the exception stays as the VM set it and the method
//     returns its failure result without calling the VM again.
//
// Strings reach the encoder as the Modified UTF-8 that GetStringUTFChars would give, made here
// from the string's UTF-16 (java_text.h). Text going back to Java is built here too: the
// decoder's text may hold Modified UTF-8, standard four-byte sequences (a message encoded
// elsewhere) or bytes that are no UTF-8 at all, and the mend decides what each becomes.

#include <jni.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "convert/decoder_internal.h"
#include "convert/encoder_internal.h"
#include "jni/java_text.h"
#include "jni/map_codes.h"
#include "map/api_internal.h"
#include "korvel/convert.h"
#include "korvel/string_map.h"

namespace {

namespace text = korvel::java_text;

inline int flag(jboolean value) noexcept { return value != JNI_FALSE ? 1 : 0; }

// Texts the encoder takes are shorter than 2 GiB; so are Java arrays.
constexpr uint64_t kMaxText = 0x7FFFFFFF;

// Small conversions keep their buffers on the stack: a message of a few kilobytes then costs
// no malloc besides the encoder's or decoder's own.
constexpr jsize kStackUnits = 2048;
constexpr size_t kStackBytes = 8192;

// ---- Text in ------------------------------------------------------------------------------------

// A zero-terminated text for the encoder or decoder: on the stack while it is small, else on
// the heap.
class TextBuffer {
 public:
  TextBuffer() noexcept = default;
  TextBuffer(const TextBuffer&) = delete;
  TextBuffer& operator=(const TextBuffer&) = delete;
  ~TextBuffer() {
    if (data_ != small_) std::free(data_);
  }

  // Room for `bytes` bytes and the terminator; false when memory ran out.
  bool reserve(size_t bytes) noexcept {
    if (bytes < sizeof small_) {
      data_ = small_;
      return true;
    }
    data_ = static_cast<uint8_t*>(std::malloc(bytes + 1));
    return data_ != nullptr;
  }
  uint8_t* data() noexcept { return data_; }
  void finish(size_t length) noexcept {
    length_ = length;
    data_[length] = 0;
  }

  const uint8_t* bytes() const noexcept { return data_; }
  const char* chars() const noexcept { return reinterpret_cast<const char*>(data_); }
  size_t length() const noexcept { return length_; }

 private:
  uint8_t* data_ = nullptr;
  size_t length_ = 0;
  uint8_t small_[kStackBytes];
};

// The Modified UTF-8 of a Java string, as GetStringUTFChars gives it. False when it would be
// 2 GiB or more, or memory ran out (the VM's OutOfMemoryError pending if it was the VM's).
bool read_string(JNIEnv* env, jstring string, TextBuffer* text) noexcept {
  const jsize n = env->GetStringLength(string);
  if (n < 0) return false;
  if (n <= kStackUnits) {
    static_assert(kStackBytes > text::kMaxBytesPerUnit * kStackUnits, "room for the terminator");
    jchar units[kStackUnits];
    env->GetStringRegion(string, 0, n, units);
    text->reserve(text::kMaxBytesPerUnit * static_cast<size_t>(n));
    text->finish(text::to_modified_utf8(reinterpret_cast<const uint16_t*>(units), static_cast<size_t>(n),
                                        text->data()));
    return true;
  }
  uint64_t room = text::kMaxBytesPerUnit * static_cast<uint64_t>(n);
  if (room > kMaxText) {
    // Only strings of more than 715 million units get here: count their bytes exactly first.
    const jchar* units = env->GetStringCritical(string, nullptr);
    if (units == nullptr) return false;
    room = text::modified_utf8_length(reinterpret_cast<const uint16_t*>(units), static_cast<size_t>(n));
    env->ReleaseStringCritical(string, units);
    if (room > kMaxText) return false;
  }
  if (!text->reserve(static_cast<size_t>(room))) return false;
  // Where the VM keeps the string as UTF-16 this is the string itself; where it keeps it
  // compressed it inflates a copy, as GetStringRegion would into a buffer of ours (measured:
  // no faster, and the same for the stack-sized pieces GetStringRegion could fill).
  const jchar* units = env->GetStringCritical(string, nullptr);
  if (units == nullptr) return false;
  const size_t length =
      text::to_modified_utf8(reinterpret_cast<const uint16_t*>(units), static_cast<size_t>(n), text->data());
  env->ReleaseStringCritical(string, units);
  text->finish(length);
  return true;
}

// A copy of array[offset .. offset + length), which must lie within the array, read with
// GetByteArrayRegion: the VM copies straight into the block, with no buffer of its own. False
// when memory ran out.
bool read_array(JNIEnv* env, jbyteArray array, jsize offset, jsize length, TextBuffer* text) noexcept {
  if (length < 0 || !text->reserve(static_cast<size_t>(length))) return false;
  env->GetByteArrayRegion(array, offset, length, reinterpret_cast<jbyte*>(text->data()));
  text->finish(static_cast<size_t>(length));
  return true;
}

// ---- Results out -------------------------------------------------------------------------------

// A new byte[] holding data[0 .. size), or null (the VM's exception pending when it could not
// make one).
jbyteArray new_byte_array(JNIEnv* env, const uint8_t* data, size_t size) noexcept {
  if (size > kMaxText) return nullptr;
  jbyteArray result = env->NewByteArray(static_cast<jsize>(size));
  if (result != nullptr) {
    env->SetByteArrayRegion(result, 0, static_cast<jsize>(size), reinterpret_cast<const jbyte*>(data));
  }
  return result;
}

// The text as a new byte[] when it is standard UTF-8, checked as it is copied into the array;
// null otherwise, with *not_utf8 set and nothing pending, or null when the VM could not make
// the array (its exception pending).
jbyteArray utf8_array(JNIEnv* env, const uint8_t* bytes, size_t length, bool* not_utf8) noexcept {
  *not_utf8 = false;
  if (length > kMaxText) return nullptr;
  jbyteArray result = env->NewByteArray(static_cast<jsize>(length));
  if (result == nullptr) return nullptr;
  void* elements = env->GetPrimitiveArrayCritical(result, nullptr);
  if (elements == nullptr) {
    env->DeleteLocalRef(result);
    return nullptr;
  }
  const bool utf8 = text::copy_if_utf8(bytes, length, static_cast<uint8_t*>(elements));
  env->ReleasePrimitiveArrayCritical(result, elements, utf8 ? 0 : JNI_ABORT);
  if (utf8) return result;
  env->DeleteLocalRef(result);
  *not_utf8 = true;
  return nullptr;
}

// The packed message as a byte[]; frees it.
jbyteArray message_array(JNIEnv* env, uint8_t* packed, uint32_t size) noexcept {
  if (packed == nullptr) return nullptr;
  jbyteArray result = new_byte_array(env, packed, size);
  std::free(packed);
  return result;
}

jbyteArray encode(JNIEnv* env, const char* json, size_t length, jboolean use_map, bool may_hold_zero) noexcept {
  uint32_t size = 0;
  // The message is copied into the byte[] and freed straight away: its
  // block needn't be fitted first.
  uint8_t* packed = korvel::detail::encode_terminated(json, length, flag(use_map), may_hold_zero, &size,
                                                      korvel::detail::ResultBlock::kAsIs);
  return message_array(env, packed, size);
}

// Decodes a whole byte[] and makes the Java result of the decoder's text with
// make(bytes, length); null when the message is null, empty or refused, or memory ran short.
template <typename Result, typename Make>
Result from_text(JNIEnv* env, jbyteArray message, jboolean use_map, Make make) noexcept {
  if (message == nullptr) return nullptr;
  const jsize n = env->GetArrayLength(message);
  if (n <= 0) return nullptr;
  char* json = nullptr;
  size_t length = 0;
  {
    TextBuffer bytes;
    if (!read_array(env, message, 0, n, &bytes)) return nullptr;
    // The text is copied into its Java result and freed at once: its block needn't be fitted.
    json = korvel::detail::decode_message(bytes.bytes(), static_cast<uint32_t>(n), flag(use_map),
                                          &length, korvel::detail::ResultBlock::kAsIs);
  }
  if (json == nullptr) return nullptr;
  const Result result = make(reinterpret_cast<const uint8_t*>(json), length);
  std::free(json);
  return result;
}

// The text as a Java string: its UTF-16 made here, mended, and handed to NewString.
jstring new_string_mended(JNIEnv* env, const uint8_t* bytes, size_t length) noexcept {
  if (length > kMaxText) return nullptr;
  jchar small[kStackUnits];
  jchar* units = small;
  if (length > static_cast<size_t>(kStackUnits)) {
    units = static_cast<jchar*>(std::malloc(length * sizeof(jchar)));
    if (units == nullptr) return nullptr;
  }
  const size_t count = text::mend_to_utf16(bytes, length, reinterpret_cast<uint16_t*>(units));
  jstring result = env->NewString(units, static_cast<jsize>(count));
  if (units != small) std::free(units);
  return result;
}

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
  // A map whose codes were mangled on their way into the String would install and corrupt
  // every message: it is refused, and the installed map stays.
  const int result = korvel::set_string_map_checked(chars, size, format,
                                                    [](const string_map_entry* entries, uint32_t count) noexcept {
                                                      return !korvel::java_map::any_mangled_code(entries, count);
                                                    });
  env->ReleaseStringUTFChars(text, chars);
  return result;
}

// A map file's bytes as they are, such as an Android asset read whole: the way for a map
// whose codes no String can carry. Nothing to install, like an empty file, keeps the old map.
JNIEXPORT jint JNICALL Java_com_vexa_communication_messages_KorvelAPI_setStringMapBytes(
    JNIEnv* env, jclass, jbyteArray map, jint offset, jint length, jint format) noexcept {
  if (map == nullptr || offset < 0 || length <= 0) return 0;
  if (length > env->GetArrayLength(map) - offset) return 0;
  TextBuffer bytes;
  if (!read_array(env, map, offset, length, &bytes)) return 0;
  return set_string_map(bytes.chars(), static_cast<uint32_t>(length), format);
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
  if (message == nullptr || env->GetArrayLength(message) < 2) return JNI_FALSE;
  jbyte header[2];
  env->GetByteArrayRegion(message, 0, 2, header);
  const uint8_t bytes[2] = {static_cast<uint8_t>(header[0]), static_cast<uint8_t>(header[1])};
  return msgpack_is_valid(bytes) != 0 ? JNI_TRUE : JNI_FALSE;
}

JNIEXPORT jbyteArray JNICALL Java_com_vexa_communication_messages_KorvelAPI_jsonToMsgpack(
    JNIEnv* env, jclass, jstring json, jboolean use_map) noexcept {
  if (json == nullptr) return nullptr;
  TextBuffer bytes;
  if (!read_string(env, json, &bytes)) return nullptr;
  // Modified UTF-8 holds no zero byte.
  return encode(env, bytes.chars(), bytes.length(), use_map, false);
}

JNIEXPORT jbyteArray JNICALL Java_com_vexa_communication_messages_KorvelAPI_jsonBytesToMsgpack(
    JNIEnv* env, jclass, jbyteArray utf8, jint offset, jint length, jboolean use_map) noexcept {
  if (utf8 == nullptr || offset < 0 || length < 0) return nullptr;
  if (length > env->GetArrayLength(utf8) - offset) return nullptr;
  TextBuffer bytes;
  if (!read_array(env, utf8, offset, length, &bytes)) return nullptr;
  return encode(env, bytes.chars(), bytes.length(), use_map, true);
}

JNIEXPORT jstring JNICALL Java_com_vexa_communication_messages_KorvelAPI_msgpackToJson(
    JNIEnv* env, jclass, jbyteArray message, jboolean use_map) noexcept {
  // Measured on HotSpot 17: an ASCII text goes fastest through NewStringUTF, whose Latin-1
  // string is a plain copy; any other text through UTF-16 made here and NewString, twice as
  // fast as NewStringUTF's own counting and decoding.
  return from_text<jstring>(env, message, use_map, [env](const uint8_t* bytes, size_t length) {
    return text::is_ascii(bytes, length) ? env->NewStringUTF(reinterpret_cast<const char*>(bytes))
                                         : new_string_mended(env, bytes, length);
  });
}

// What the project's own class builds its String from: an ASCII text as a byte[], which the
// class's ISO-8859-1 constructor copies into a compact string (faster again than NewStringUTF),
// any other text as the String itself.
JNIEXPORT jobject JNICALL Java_com_vexa_communication_messages_KorvelAPI_msgpackToJsonText(
    JNIEnv* env, jclass, jbyteArray message, jboolean use_map) noexcept {
  return from_text<jobject>(env, message, use_map, [env](const uint8_t* bytes, size_t length) -> jobject {
    if (text::is_ascii(bytes, length)) return new_byte_array(env, bytes, length);
    return new_string_mended(env, bytes, length);
  });
}

JNIEXPORT jbyteArray JNICALL Java_com_vexa_communication_messages_KorvelAPI_msgpackToJsonBytes(
    JNIEnv* env, jclass, jbyteArray message, jboolean use_map) noexcept {
  return from_text<jbyteArray>(env, message, use_map, [env](const uint8_t* bytes, size_t length) {
    // Mostly the text is standard UTF-8 already, and its one pass checks and copies it.
    bool not_utf8;
    if (jbyteArray result = utf8_array(env, bytes, length, &not_utf8); result != nullptr || !not_utf8) {
      return result;
    }
    if (length > kMaxText / text::kMaxMendedPerByte) return jbyteArray{nullptr};
    auto* mended = static_cast<uint8_t*>(std::malloc(length * text::kMaxMendedPerByte));
    if (mended == nullptr) return jbyteArray{nullptr};
    jbyteArray result = new_byte_array(env, mended, text::mend_to_utf8(bytes, length, mended));
    std::free(mended);
    return result;
  });
}

}  // extern "C"
