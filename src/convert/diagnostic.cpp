// SPDX-License-Identifier: Apache-2.0
// The encoder's one diagnostic line, and where it goes.
#include <atomic>
#include <cstdio>

#include "convert/diagnostic_internal.h"
#include "korvel/convert.h"

namespace {

// Relaxed is enough: a host sets the sink while no conversion runs, and a
// conversion only needs to see a whole pointer, never a torn one.
std::atomic<diagnostic_sink> sink{print_diagnostic};
std::atomic<void*> sink_context{nullptr};

}  // namespace

extern "C" void print_diagnostic(const char* line, void* /*context*/) noexcept { printf("%s\n", line); }

extern "C" void set_diagnostic_sink(diagnostic_sink to, void* context) noexcept {
  sink_context.store(context, std::memory_order_relaxed);
  sink.store(to, std::memory_order_relaxed);
}

namespace korvel::detail {

void report_parse_failure(int code) noexcept {
  const diagnostic_sink to = sink.load(std::memory_order_relaxed);
  if (to == nullptr) return;
  char line[48];
  snprintf(line, sizeof line, "Failed to parse JSON: %d", code);
  to(line, sink_context.load(std::memory_order_relaxed));
}

}  // namespace korvel::detail
