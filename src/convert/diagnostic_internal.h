// SPDX-License-Identifier: Apache-2.0
// The encoder's diagnostic line, handed to the sink the host chose.
#pragma once

namespace korvel::detail {

// "Failed to parse JSON: <code>" to the installed sink (standard output
// unless the host chose otherwise; nothing when it chose none).
void report_parse_failure(int code) noexcept;

}  // namespace korvel::detail
