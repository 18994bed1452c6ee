/*
 * Implements the value's destruction, assignment, lookup, insertion and equality on top of a
 * tagged union, where the kind and the text size tell which payload is alive. Objects are plain
 * vectors sorted by key, and both lookup and insertion binary-search them. So the order has to
 * hold before an Object is searched: object_from_pairs establishes it by sorting, and insert keeps
 * it by placing each new member at its sorted position.
 */
#include "json/json_value.h"

#include <algorithm>
#include <cstring>

#include "json/decimal.h"
#include "json/object_members.h"

namespace brimvale {
namespace {

bool key_less(const JsonValue::Member& a, const JsonValue::Member& b) noexcept { return a.first < b.first; }

const JsonValue::Member* find_member(const JsonValue::Object& members, std::string_view key) noexcept {
  const auto it = std::lower_bound(members.begin(), members.end(), key,
                                   [](const JsonValue::Member& m, std::string_view k) { return std::string_view(m.first) < k; });
  if (it == members.end() || it->first != key) return nullptr;
  return &*it;
}

}  // namespace

// Sorts members by key with a stable sort and keeps, for each key, the
// member that came last. Members already in strictly ascending order (the
// usual case for text this writer produced) are left untouched.
void sort_and_unique_members(JsonValue::Object& members) {
  bool ordered = true;
  for (std::size_t i = 1; i < members.size(); ++i) {
    // Equal neighbours fail this strict test too, so sorted input with a duplicate key still
    // reaches the merge below.
    if (!(members[i - 1].first < members[i].first)) {
      ordered = false;
      break;
    }
  }
  if (ordered) return;
  if (members.size() <= kMembersSortedInPlace) {
    // Stable insertion sort: no buffer to allocate for the few members of
    // a usual object.
    for (std::size_t i = 1; i < members.size(); ++i) {
      // Equal keys are not moved past each other, which keeps input order and lets the merge find
      // the last one.
      if (!key_less(members[i], members[i - 1])) continue;
      JsonValue::Member moving = std::move(members[i]);
      std::size_t j = i;
      for (; j > 0 && key_less(moving, members[j - 1]); --j) members[j] = std::move(members[j - 1]);
      members[j] = std::move(moving);
    }
  } else {
    std::stable_sort(members.begin(), members.end(), key_less);
  }
  // w counts the members kept so far. For a:2, a:4, b:1 the second a overwrites the first value, b
  // moves from index 2 to 1, and w ends at 2.
  std::size_t w = 0;
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (w > 0 && members[w - 1].first == members[i].first) {
      members[w - 1].second = std::move(members[i].second);
    } else {
      // Skipping w == i avoids moving a key string onto itself, which could lose its text.
      if (w != i) members[w] = std::move(members[i]);
      ++w;
    }
  }
  members.erase(members.begin() + static_cast<std::ptrdiff_t>(w), members.end());
}

void JsonValue::release() noexcept {
  switch (kind_) {
    case Kind::String:
      if (has_long_text()) text_.~basic_string();
      return;
    case Kind::Array:
      array_.~Array();
      return;
    case Kind::Object:
      object_.~Object();
      return;
    default:
      return;
  }
}

JsonValue& JsonValue::operator=(const JsonValue& other) {
  // The copy is complete before the old payload goes, so a throwing copy leaves this value
  // unchanged and `other` may be a child of it.
  if (this != &other) *this = JsonValue(other);
  return *this;
}

JsonValue& JsonValue::operator=(JsonValue&& other) noexcept {
  if (this == &other) return *this;
  // `other` may live inside this value's own tree: move it out first.
  JsonValue moved(std::move(other));
  if (has_heap_parts()) release();
  init_from(std::move(moved));
  return *this;
}

JsonValue JsonValue::object() { return JsonValue(ObjectTag{}, Object{}); }

const JsonValue& JsonValue::null_value() noexcept {
  static const JsonValue null;
  return null;
}

const JsonValue& JsonValue::get(std::string_view key) const noexcept {
  if (kind_ != Kind::Object) return null_value();
  const Member* m = find_member(object_, key);
  return m ? m->second : null_value();
}

std::optional<double> JsonValue::number_value() const noexcept {
  if (kind_ == Kind::Number) return number_;
  if (kind_ == Kind::String) return parse_decimal(text_view());
  return std::nullopt;
}

void JsonValue::insert(std::string key, JsonValue value) {
  if (!is_object()) become(Kind::Object);
  auto& members = object_;
  // One search gives both the possible duplicate and the position that keeps the keys ascending.
  const auto it = std::lower_bound(members.begin(), members.end(), key,
                                   [](const Member& m, const std::string& k) { return m.first < k; });
  if (it != members.end() && it->first == key) {
    it->second = std::move(value);
    return;
  }
  members.emplace(it, std::move(key), std::move(value));
}

bool operator==(const JsonValue& a, const JsonValue& b) {
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case JsonValue::Kind::Null:
      return true;
    case JsonValue::Kind::Bool:
      return a.flag_ == b.flag_;
    case JsonValue::Kind::Number:
      return a.number_ == b.number_;
    case JsonValue::Kind::String:
      return a.text_view() == b.text_view();
    case JsonValue::Kind::Array:
      return a.array_ == b.array_;
    case JsonValue::Kind::Object:
      // Comparing position by position is enough because both sides are sorted with unique keys.
      return a.object_ == b.object_;
  }
  return false;
}

JsonValue object_from_pairs(std::vector<JsonValue::Member> pairs) {
  sort_and_unique_members(pairs);
  // The tagged constructor takes the members as they are, so they must be sorted first.
  return JsonValue(JsonValue::ObjectTag{}, std::move(pairs));
}

}  // namespace brimvale
