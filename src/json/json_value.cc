#include "json/json_value.h"

#include <algorithm>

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
    if (!(members[i - 1].first < members[i].first)) {
      ordered = false;
      break;
    }
  }
  if (ordered) return;
  std::stable_sort(members.begin(), members.end(), key_less);
  std::size_t w = 0;
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (w > 0 && members[w - 1].first == members[i].first) {
      members[w - 1].second = std::move(members[i].second);
    } else {
      if (w != i) members[w] = std::move(members[i]);
      ++w;
    }
  }
  members.erase(members.begin() + static_cast<std::ptrdiff_t>(w), members.end());
}

JsonValue JsonValue::object() { return JsonValue(ObjectTag{}, Object{}); }

const JsonValue& JsonValue::null_value() noexcept {
  static const JsonValue null;
  return null;
}

const JsonValue& JsonValue::get(std::string_view key) const noexcept {
  const auto* members = std::get_if<Object>(&data_);
  if (!members) return null_value();
  const Member* m = find_member(*members, key);
  return m ? m->second : null_value();
}

std::optional<double> JsonValue::number_value() const noexcept {
  if (const auto* d = std::get_if<double>(&data_)) return *d;
  if (const auto* s = std::get_if<std::string>(&data_)) return parse_decimal(*s);
  return std::nullopt;
}

void JsonValue::insert(std::string key, JsonValue value) {
  if (!is_object()) data_.emplace<Object>();
  auto& members = std::get<Object>(data_);
  const auto it = std::lower_bound(members.begin(), members.end(), key,
                                   [](const Member& m, const std::string& k) { return m.first < k; });
  if (it != members.end() && it->first == key) {
    it->second = std::move(value);
    return;
  }
  members.emplace(it, std::move(key), std::move(value));
}

bool operator==(const JsonValue& a, const JsonValue& b) { return a.data_ == b.data_; }

JsonValue object_from_pairs(std::vector<JsonValue::Member> pairs) {
  sort_and_unique_members(pairs);
  return JsonValue(JsonValue::ObjectTag{}, std::move(pairs));
}

}  // namespace brimvale
