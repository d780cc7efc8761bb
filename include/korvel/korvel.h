/* SPDX-License-Identifier: Apache-2.0 */
/* Korvel: compact packed messages for JSON. The whole public interface. */
#ifndef KORVEL_KORVEL_H
#define KORVEL_KORVEL_H

#include "korvel/export.h"
#include "korvel/jtok.h"
#include "korvel/string_map.h"
#include "korvel/object.h"
#include "korvel/unpack.h"
#include "korvel/pack.h"
#include "korvel/unpacker.h"
#include "korvel/convert.h"

#define KORVEL_VERSION_MAJOR 0
#define KORVEL_VERSION_MINOR 1
#define KORVEL_VERSION_PATCH 0

#endif /* KORVEL_KORVEL_H */
