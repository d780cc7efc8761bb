/* SPDX-License-Identifier: Apache-2.0 */
/* A host in which another library defines the object layer's and the
 * tokenizer's names ahead of libKorvel.so (linked before it, or preloaded):
 * Korvel's conversions, and its object layer reached by version, still give
 * Korvel's results, and not one call of Korvel's lands in the other library. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "korvel/korvel.h"

/* main takes a handle on the loaded libKorvel.so, checks that plain lookups meet the other library
   first, then runs three groups of checks. conversions and string_maps call Korvel's functions
   directly, while object_layer fetches its functions by version through KORVEL, which needs the
   handle set beforehand. Failed checks add up in failures, which sets the exit status, and the
   other library's call counter is read after all three groups have run. */
static int failures;

#define CHECK(cond)                                                    \
  do {                                                                 \
    if (!(cond)) {                                                     \
      fprintf(stderr, "%s:%d: failed: %s\n", __FILE__, __LINE__, #cond); \
      ++failures;                                                      \
    }                                                                  \
  } while (0)

static void *korvel;

/* Korvel's own definition of `name`, by its version. */
static void *korvel_function(const char *name) {
  /* Searching from the handle looks in libKorvel.so and its dependencies, not in the process-wide
     order, where the other library comes first. */
  void *f = dlvsym(korvel, name, "KORVEL_1");
  if (f == NULL) {
    fprintf(stderr, "%s@KORVEL_1 is not in libKorvel.so\n", name);
    exit(1);
  }
  return f;
}
/* __typeof__ takes the pointer type from the header's declaration without evaluating its operand,
   so the macro makes no link-time reference to the plain name; the lookup goes by the string
   #name. */
#define KORVEL(name) ((__typeof__(&name))korvel_function(#name))

static const uint8_t kWorked[] = {0xFA, 0x01, 0x81, 0xA1, 0x61, 0x97, 0x01, 0xD0, 0xDF, 0xCD, 0x01,
                                  0x2C, 0xCA, 0x3F, 0xC0, 0x00, 0x00, 0xC3, 0xC0, 0xA1, 0x78};
static const char kWorkedJson[] = "{\"a\":[1,-33,300,1.5,true,null,\"x\"]}";

/* The size test comes before memcmp, so nothing past the end of a short result is read, and a NULL
   result counts as a mismatch. */
static int same_bytes(const uint8_t *data, uint32_t size, const uint8_t *want, uint32_t want_size) {
  return data != NULL && size == want_size && memcmp(data, want, want_size) == 0;
}

static void conversions(void) {
  uint32_t size = 0;
  uint8_t *packed = json_to_msgpack(kWorkedJson, &size, 0);
  char *text;
  CHECK(same_bytes(packed, size, kWorked, sizeof kWorked));
  free(packed);
  packed = json_to_msgpack_n(kWorkedJson, sizeof kWorkedJson - 1, &size, 0);
  CHECK(same_bytes(packed, size, kWorked, sizeof kWorked));
  free(packed);
  CHECK(msgpack_is_valid(kWorked) == 1);
  text = msgpack_to_json(kWorked, sizeof kWorked, 0);
  /* The text is not the input again: a space follows each comma, 1.5 gains six decimals and true
     comes back as the string "true". */
  CHECK(text != NULL && strcmp(text, "{\"a\":[1, -33, 300, 1.500000, \"true\", null, \"x\"]}") == 0);
  free(text);
  {
    /* A bare value: the encoder takes it whole. */
    static const uint8_t minus_one[] = {0xFA, 0x01, 0xFF};
    packed = json_to_msgpack("-1", &size, 0);
    CHECK(same_bytes(packed, size, minus_one, sizeof minus_one));
    free(packed);
  }
}

static void string_maps(void) {
  static const char map[] = "{\"version\": 4, \"type\": \"JsonStringMap\", \"k1\": \"temperature\"}";
  static const uint8_t mapped[] = {0xFA, 0x01, 0x81, 0xA2, 0x6B, 0x31, 0x15};
  char path[] = "/tmp/korvel-interpose-XXXXXX";
  uint32_t size = 0;
  uint8_t *packed;
  char *text;
  int fd;
  CHECK(set_string_map(map, sizeof map - 1, KORVEL_MAP_FORMAT_JSON) == 2);
  CHECK(string_map_version() == 4);
  /* The last argument, 1, applies the map: the key goes out as its code k1. */
  packed = json_to_msgpack("{\"temperature\":21}", &size, 1);
  CHECK(same_bytes(packed, size, mapped, sizeof mapped));
  text = packed ? msgpack_to_json(packed, size, 1) : NULL;
  CHECK(text != NULL && strcmp(text, "{\"temperature\":21}") == 0);
  free(text);
  free(packed);
  free_string_map();

  /* mkstemp writes the real name over the X's, so path has to be a writable array. */
  fd = mkstemp(path);
  CHECK(fd >= 0);
  if (fd >= 0) {
    static const char lines[] = "9\nk1|temperature\n";
    CHECK(write(fd, lines, sizeof lines - 1) == (ssize_t)(sizeof lines - 1));
    close(fd);
    CHECK(load_string_map(path, KORVEL_MAP_FORMAT_LINES) == 2);
    CHECK(string_map_version() == 9);
    packed = json_to_msgpack("{\"temperature\":21}", &size, 1);
    CHECK(same_bytes(packed, size, mapped, sizeof mapped));
    free(packed);
    free_string_map();
    unlink(path);
  }
}

/* data is the address of packs_to's write position, not of the buffer, so each call continues
   where the last one stopped. */
static int append(void *data, const char *bytes, size_t count) {
  uint8_t **at = (uint8_t **)data;
  memcpy(*at, bytes, count);
  *at += count;
  return 0;
}

/* Korvel's packer writes `object` as exactly these bytes. */
static int packs_to(msgpack_object object, const uint8_t *want, uint32_t want_size) {
  /* packed must hold the whole object, since append copies without a limit; the body used below is
     17 bytes. */
  uint8_t packed[256], *end = packed;
  msgpack_packer packer;
  packer.data = &end;
  packer.write = append;
  return KORVEL(msgpack_pack_object)(&packer, object) == 0 &&
         same_bytes(packed, (uint32_t)(end - packed), want, want_size);
}

static int finalized;
static void finalize(void *argument) { finalized += *(int *)argument; }

static void object_layer(void) {
  /* No floats: the packer writes them as float 64. */
  static const uint8_t body[] = {0x82, 0xA1, 0x61, 0x94, 0x01, 0xD0, 0xDF, 0xCD, 0x01, 0x2C,
                                 0xC3, 0xA1, 0x62, 0x93, 0xC3, 0xC0, 0xC1};
  const uint32_t n = sizeof body;
  msgpack_zone zone;
  msgpack_object object;
  uint32_t off = 0;
  char *text;
  int one = 1;

  CHECK(KORVEL(msgpack_zone_init)(&zone, 2048) == 1);
  /* off == n shows that the whole input was consumed, not just a valid prefix. */
  CHECK(KORVEL(msgpack_unpack)(body, n, &off, &zone, &object) == unpack_success && off == n);
  CHECK(packs_to(object, body, n));
  CHECK(KORVEL(msgpack_object_equal)(object, object) == 1);
  text = malloc(1);
  if (text) *text = '\0';
  CHECK(KORVEL(msgpack_object_print)(&text, object, NULL) == 1);
  CHECK(text != NULL && strcmp(text, "{\"a\":[1, -33, 300, \"true\"], \"b\":[\"true\", null, \"\"]}") == 0);
  free(text);
  CHECK(KORVEL(msgpack_zone_push_finalizer_expand)(&zone, finalize, &one) == 1);
  CHECK(KORVEL(msgpack_zone_is_empty)(&zone) == 0);
  KORVEL(msgpack_zone_clear)(&zone);
  /* The clear has to run the finalizer once, adding the 1 held in one to finalized. The check
     stands before msgpack_zone_destroy so that it sees the effect of the clear alone. */
  CHECK(finalized == 1);
  KORVEL(msgpack_zone_destroy)(&zone);

  {
    msgpack_zone *z = KORVEL(msgpack_zone_new)(256);
    CHECK(z != NULL);
    CHECK(KORVEL(msgpack_zone_malloc_expand)(z, 4096) != NULL);
    KORVEL(msgpack_zone_free)(z);
  }

  {
    /* The streaming unpacker, fed in two pieces: its calls within Korvel
     * (execute, data, zones) are Korvel's. */
    msgpack_unpacker *u = KORVEL(msgpack_unpacker_new)(16);
    msgpack_unpacked result;
    result.zone = NULL;
    CHECK(u != NULL);
    if (u) {
      CHECK(KORVEL(msgpack_unpacker_expand_buffer)(u, n) == 1);
      /* The first 5 of the 17 bytes stop inside the message, so the next call must report it
         incomplete. The write position is fetched anew before the other 12 are copied. */
      memcpy(msgpack_unpacker_buffer(u), body, 5);
      msgpack_unpacker_buffer_consumed(u, 5);
      CHECK(KORVEL(msgpack_unpacker_next)(u, &result) == unpack_incomplete);
      memcpy(msgpack_unpacker_buffer(u), body + 5, n - 5);
      msgpack_unpacker_buffer_consumed(u, n - 5);
      CHECK(KORVEL(msgpack_unpacker_next)(u, &result) == unpack_success);
      CHECK(packs_to(result.object, body, n));
      KORVEL(msgpack_zone_free)(result.zone);
      result.zone = NULL;
      KORVEL(msgpack_unpacker_free)(u);
    }
    /* The earlier msgpack_unpack left off at n, and this call must start at the first byte. */
    off = 0;
    CHECK(KORVEL(msgpack_unpack_next)(&result, body, n, &off) == unpack_success && off == n);
    CHECK(packs_to(result.object, body, n));
    KORVEL(msgpack_zone_free)(result.zone);
  }

  {
    msgpack_unpacker u;
    msgpack_zone *released;
    if (KORVEL(msgpack_unpacker_init)(&u, 64) != 1) {
      /* A string literal is never null, so the negation is false: the failure is counted and
         named. Returning keeps the later calls off an unpacker that was not set up. */
      CHECK(!"msgpack_unpacker_init");
      return;
    }
    CHECK(KORVEL(msgpack_unpacker_expand_buffer)(&u, n) == 1);
    memcpy(msgpack_unpacker_buffer(&u), body, n);
    msgpack_unpacker_buffer_consumed(&u, n);
    CHECK(KORVEL(msgpack_unpacker_execute)(&u) == 1);
    CHECK(packs_to(KORVEL(msgpack_unpacker_data)(&u), body, n));
    CHECK(KORVEL(msgpack_unpacker_flush_zone)(&u) == 1);
    released = KORVEL(msgpack_unpacker_release_zone)(&u);
    CHECK(released != NULL);
    KORVEL(msgpack_zone_free)(released);
    /* The last three calls return nothing, so if one of them led into the other library, its
       counter would be what tells. */
    KORVEL(msgpack_unpacker_reset_zone)(&u);
    KORVEL(msgpack_unpacker_reset)(&u);
    KORVEL(msgpack_unpacker_destroy)(&u);
  }
}

int main(void) {
  Dl_info info;
  /* Looking the counter up at run time also shows whether the other library is loaded; without it
     the checks would prove nothing. */
  int (*stub_calls)(void) = (int (*)(void))dlsym(RTLD_DEFAULT, "interpose_stub_calls");
  if (stub_calls == NULL) {
    fprintf(stderr, "the other library is not in the process\n");
    return 1;
  }
  /* The other library doesn't define json_to_msgpack, so the address leads to Korvel's file.
     RTLD_NOLOAD yields a handle only to a library already in the process, so no second copy is
     loaded. */
  if (dladdr((void *)json_to_msgpack, &info) == 0 || info.dli_fname == NULL ||
      (korvel = dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD)) == NULL) {
    fprintf(stderr, "libKorvel.so is not in the process\n");
    return 1;
  }
  /* The scene: a plain lookup of the names finds the other library first. */
  CHECK(dlsym(RTLD_DEFAULT, "msgpack_unpack") != korvel_function("msgpack_unpack"));
  CHECK(dlsym(RTLD_DEFAULT, "msgpack_zone_init") != korvel_function("msgpack_zone_init"));

  conversions();
  string_maps();
  object_layer();
  CHECK(stub_calls() == 0);
  if (stub_calls() != 0) fprintf(stderr, "%d calls went to the other library\n", stub_calls());
  dlclose(korvel);
  return failures == 0 ? 0 : 1;
}
