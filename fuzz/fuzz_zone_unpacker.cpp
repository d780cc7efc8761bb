// SPDX-License-Identifier: Apache-2.0
// The zone and the streaming unpacker driven through call sequences that the
// fuzzer chooses: init, push finalizer, malloc, clear, feed, expand, execute,
// data, reset, reset_zone, release_zone, flush_zone and free, on a zone of
// its own and on the unpacker's zones, in any order a caller may use them.
//
// Properties: no memory error (the sanitizers watch every step); every
// finalizer runs exactly once, by the time its zone is cleared or freed;
// blocks taken from a zone are aligned and keep their bytes until it is
// cleared; every value the unpacker hands out equals what msgpack_unpack
// gives for the same bytes, and still does while the zone it lives in is
// alive (through buffer moves, rewinds, released zones and a freed
// unpacker); a malformed stream is one that msgpack_unpack refuses too.
//
// Input: a sequence of operations, one byte each (the operation, with a few
// bits that say on what it acts), followed by its argument bytes; a feed
// takes the bytes it feeds from the input itself.
#include "oracle_zone.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::g_runs.clear();
  fuzz::g_blocks.clear();
  fuzz::Input in(data, size);
  fuzz::Session session(&in);
  session.run();
  return 0;
}
