// Internal to the JSON folder: bringing a member list into key order.
#pragma once

#include <cstddef>

#include "json/json_value.h"

namespace brimvale {

// Members out of order up to this many are sorted in place; more need a
// buffer of half their number while they are sorted.
inline constexpr std::size_t kMembersSortedInPlace = 16;

// Sorts members by key bytes with a stable sort and keeps, for each key,
// the member that came last in the list.
void sort_and_unique_members(JsonValue::Object& members);

}  // namespace brimvale
