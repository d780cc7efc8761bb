/* SPDX-License-Identifier: Apache-2.0 */
/* Korvel: the export macro shared by every public header. */
#ifndef KORVEL_EXPORT_H
#define KORVEL_EXPORT_H

/* The library is built with hidden visibility: KORVEL_API alone decides which
 * functions libKorvel.so shows. Consumers see a plain declaration. */
#if defined(_WIN32)
#  if defined(KORVEL_BUILDING)
#    define KORVEL_API __declspec(dllexport)
#  else
#    define KORVEL_API
#  endif
#elif defined(__GNUC__) || defined(__clang__)
#  define KORVEL_API __attribute__((visibility("default")))
#else
#  define KORVEL_API
#endif

#ifdef __cplusplus
#  define KORVEL_NOEXCEPT noexcept
#else
#  define KORVEL_NOEXCEPT
#endif

#endif /* KORVEL_EXPORT_H */
