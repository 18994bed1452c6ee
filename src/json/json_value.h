// The one JSON value type of the helper: six kinds, one double for every
// number, objects kept in ascending byte order of their keys with unique
// keys. Values own their children; copying copies the tree.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace brimvale {

class JsonValue {
 public:
  enum class Kind : std::uint8_t { Null = 0, Bool = 1, Number = 2, String = 3, Array = 4, Object = 5 };

  using Array = std::vector<JsonValue>;
  using Member = std::pair<std::string, JsonValue>;
  // Members in ascending byte order of their keys, keys unique.
  using Object = std::vector<Member>;

  JsonValue() noexcept {}  // Null
  JsonValue(std::nullptr_t) noexcept {}
  JsonValue(bool flag) noexcept : kind_(Kind::Bool), flag_(flag) {}
  template <class T>
    requires(std::is_arithmetic_v<T> && !std::is_same_v<T, bool>)
  JsonValue(T number) noexcept : kind_(Kind::Number), number_(static_cast<double>(number)) {}
  JsonValue(std::string text) : kind_(Kind::String), textSize_(kLongText) {
    if (text.size() <= kShortTextMax)
      init_short_text(text);
    else
      new (&text_) std::string(std::move(text));
  }
  JsonValue(std::string_view text) : kind_(Kind::String) { init_text(text); }
  JsonValue(const char* text) : JsonValue(std::string_view(text)) {}
  JsonValue(Array elements) : kind_(Kind::Array), array_(std::move(elements)) {}
  // Any other pointer would silently become a Bool.
  template <class T>
  JsonValue(T*) = delete;

  JsonValue(const JsonValue& other) { init_from(other); }
  JsonValue(JsonValue&& other) noexcept { init_from(std::move(other)); }
  JsonValue& operator=(const JsonValue& other);
  JsonValue& operator=(JsonValue&& other) noexcept;
  ~JsonValue() {
    if (has_heap_parts()) release();
  }

  // An empty Object.
  static JsonValue object();
  // The shared, immutable Null handed out by get() for missing members.
  static const JsonValue& null_value() noexcept;

  Kind kind() const noexcept { return kind_; }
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
    if (kind_ == Kind::String) return text_view();
    return std::nullopt;
  }
  std::optional<bool> as_bool() const noexcept {
    if (kind_ == Kind::Bool) return flag_;
    return std::nullopt;
  }
  const Array* as_array() const noexcept { return kind_ == Kind::Array ? &array_ : nullptr; }
  const Object* as_object() const noexcept { return kind_ == Kind::Object ? &object_ : nullptr; }
  // The raw double of a Number (no string conversion).
  std::optional<double> as_number() const noexcept {
    if (kind_ == Kind::Number) return number_;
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
  JsonValue(ObjectTag, Object members) : kind_(Kind::Object), object_(std::move(members)) {}

  // Destroys the payload of a String, Array or Object (the value must hold
  // one); the kind is left as it was.
  void release() noexcept;
  // Copies (from an lvalue) or moves (from an rvalue) the payload of
  // `other` into this value, which holds none.
  template <class Other>
  void init_from(Other&& other) {
    kind_ = other.kind_;
    switch (kind_) {
      case Kind::Null:
        return;
      case Kind::Bool:
        flag_ = other.flag_;
        return;
      case Kind::Number:
        number_ = other.number_;
        return;
      case Kind::String:
        textSize_ = other.textSize_;
        if (has_long_text())
          new (&text_) std::string(std::forward<Other>(other).text_);
        else
          std::memcpy(shortText, other.shortText, sizeof shortText);
        return;
      case Kind::Array:
        new (&array_) Array(std::forward<Other>(other).array_);
        return;
      case Kind::Object:
        new (&object_) Object(std::forward<Other>(other).object_);
        return;
    }
  }
  // Drops the payload and makes this value a `kind` with an empty payload
  // (false, 0, "", [] or {}).
  void become(Kind kind) noexcept {
    if (has_heap_parts()) release();
    kind_ = kind;
    switch (kind) {
      case Kind::Null:
        return;
      case Kind::Bool:
        flag_ = false;
        return;
      case Kind::Number:
        number_ = 0;
        return;
      case Kind::String:
        textSize_ = 0;
        return;
      case Kind::Array:
        new (&array_) Array();
        return;
      case Kind::Object:
        new (&object_) Object();
        return;
    }
  }

  // A String's text up to this length is kept inside the value itself.
  static constexpr std::size_t kShortTextMax = sizeof(std::string) - 1;
  static constexpr std::uint8_t kLongText = 0xFF;

  bool has_long_text() const noexcept { return textSize_ == kLongText; }
  bool has_heap_parts() const noexcept {
    return kind_ > Kind::String || (kind_ == Kind::String && has_long_text());
  }
  std::string_view text_view() const noexcept {
    return has_long_text() ? std::string_view(text_) : std::string_view(shortText, textSize_);
  }
  void init_short_text(std::string_view text) noexcept {
    textSize_ = static_cast<std::uint8_t>(text.size());
    if (!text.empty()) std::memcpy(shortText, text.data(), text.size());
  }
  // Sets the payload of a String that has none yet.
  void init_text(std::string_view text) {
    if (text.size() <= kShortTextMax) {
      init_short_text(text);
    } else {
      textSize_ = kLongText;
      new (&text_) std::string(text);
    }
  }

  // The tag is kept beside a union rather than in a std::variant so that
  // the values without heap parts (null, flags, numbers, short texts) are
  // created, moved and destroyed inline, without a dispatch through a
  // table; short texts need no allocation at all.
  Kind kind_ = Kind::Null;
  std::uint8_t textSize_ = kLongText;  // a String's: its length when short
  union {
    bool flag_;
    double number_;
    std::string text_;
    char shortText[sizeof(std::string)];
    Array array_;
    Object object_;
  };
};

// Builds an Object from (key, value) pairs: stable sort by key bytes, and
// where a key occurs more than once the pair that came last wins.
JsonValue object_from_pairs(std::vector<JsonValue::Member> pairs);

}  // namespace brimvale
