/* SPDX-License-Identifier: Apache-2.0 */
// Korvel internals: the string map moved to map/; kept for the tools until
// they include map/string_map_internal.h.
#pragma once

#include "map/string_map_internal.h"
