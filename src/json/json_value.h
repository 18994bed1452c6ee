// The one JSON value type of the helper: six kinds, one double for every
// number, objects kept in ascending byte order of their keys with unique
// keys. Values own their children; copying copies the tree.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace brimvale {

class JsonValue {
 public:
  enum class Kind : std::uint8_t { Null = 0, Bool = 1, Number = 2, String = 3, Array = 4, Object = 5 };

  using Array = std::vector<JsonValue>;
  using Member = std::pair<std::string, JsonValue>;
  // Members in ascending byte order of their keys, keys unique.
  using Object = std::vector<Member>;

  JsonValue() noexcept = default;  // Null
  JsonValue(std::nullptr_t) noexcept {}
  JsonValue(bool flag) noexcept : data_(flag) {}
  template <class T>
    requires(std::is_arithmetic_v<T> && !std::is_same_v<T, bool>)
  JsonValue(T number) noexcept : data_(static_cast<double>(number)) {}
  JsonValue(std::string text) : data_(std::move(text)) {}
  JsonValue(std::string_view text) : data_(std::string(text)) {}
  JsonValue(const char* text) : data_(std::string(text)) {}
  JsonValue(Array elements) : data_(std::move(elements)) {}
  // Any other pointer would silently become a Bool.
  template <class T>
  JsonValue(T*) = delete;

  // An empty Object.
  static JsonValue object();
  // The shared, immutable Null handed out by get() for missing members.
  static const JsonValue& null_value() noexcept;

  Kind kind() const noexcept { return static_cast<Kind>(data_.index()); }
  bool is_null() const noexcept { return kind() == Kind::Null; }
  bool is_bool() const noexcept { return kind() == Kind::Bool; }
  bool is_number() const noexcept { return kind() == Kind::Number; }
  bool is_string() const noexcept { return kind() == Kind::String; }
  bool is_array() const noexcept { return kind() == Kind::Array; }
  bool is_object() const noexcept { return kind() == Kind::Object; }

  // The member `key` of an Object (exact byte comparison); the shared Null
  // when the member is missing or this value is not an Object.
  const JsonValue& get(std::string_view key) const noexcept;

  // A Number's value; a String's value when its whole text is a decimal
  // number (parse_decimal); nothing for every other kind.
  std::optional<double> number_value() const noexcept;

  // Borrowing views; each gives nothing for any other kind.
  std::optional<std::string_view> as_text() const noexcept {
    if (const auto* s = std::get_if<std::string>(&data_)) return std::string_view(*s);
    return std::nullopt;
  }
  std::optional<bool> as_bool() const noexcept {
    if (const auto* b = std::get_if<bool>(&data_)) return *b;
    return std::nullopt;
  }
  const Array* as_array() const noexcept { return std::get_if<Array>(&data_); }
  const Object* as_object() const noexcept { return std::get_if<Object>(&data_); }
  // The raw double of a Number (no string conversion).
  std::optional<double> as_number() const noexcept {
    if (const auto* d = std::get_if<double>(&data_)) return *d;
    return std::nullopt;
  }

  // Inserts into an Object, replacing (and dropping) an existing member of
  // the same key. A value that is not an Object becomes an empty Object first.
  void insert(std::string key, JsonValue value);

  friend bool operator==(const JsonValue& a, const JsonValue& b);

 private:
  friend JsonValue object_from_pairs(std::vector<Member> pairs);
  friend class JsonParser;
  struct ObjectTag {};
  JsonValue(ObjectTag, Object members) : data_(std::move(members)) {}

  std::variant<std::monostate, bool, double, std::string, Array, Object> data_;
};

// Builds an Object from (key, value) pairs: stable sort by key bytes, and
// where a key occurs more than once the pair that came last wins.
JsonValue object_from_pairs(std::vector<JsonValue::Member> pairs);

}  // namespace brimvale
