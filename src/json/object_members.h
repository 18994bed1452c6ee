// Internal to the JSON folder: bringing a member list into key order.
#pragma once

#include "json/json_value.h"

namespace brimvale {

// Sorts members by key bytes with a stable sort and keeps, for each key,
// the member that came last in the list.
void sort_and_unique_members(JsonValue::Object& members);

}  // namespace brimvale
