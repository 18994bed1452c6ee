#include "json/json_text.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <tuple>
#include <vector>

#include "json/decimal.h"
#include "json/object_members.h"
#include "json/utf8.h"
#include "platform/ascii.h"

namespace brimvale {
namespace {

constexpr int kMaxDepth = 64;

constexpr bool is_json_space(unsigned char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Room made in a container when its first element arrives: as much as the
// container before it at the same depth ended with (siblings in a list of
// records tend to be alike), at most kMaxCapacityHint; kFirstCapacity for
// the first at its depth. Buys the regrowth (allocate, move, free) that
// every record of a list would otherwise go through while its members
// arrive; not more, as many small containers would otherwise hold several
// times the memory their elements need.
constexpr std::size_t kFirstCapacity = 4;
constexpr std::size_t kMaxCapacityHint = 64;

// Reads four hex digits at p (four bytes must be available).
bool read_hex4(const char* p, unsigned& value) noexcept {
  unsigned v = 0;
  for (int i = 0; i < 4; ++i) {
    const int h = hex_digit_value(p[i]);
    if (h < 0) return false;
    v = (v << 4) | static_cast<unsigned>(h);
  }
  value = v;
  return true;
}

constexpr std::uint64_t kOnes = 0x0101010101010101ull;
constexpr std::uint64_t kHighs = 0x8080808080808080ull;

// Nonzero when some byte of w is zero; its lowest set bit marks the first.
constexpr std::uint64_t zero_byte_mask(std::uint64_t w) noexcept { return (w - kOnes) & ~w & kHighs; }

// Where the parser gathers the text of a string with escapes, kept per
// thread so that small documents parse without allocating it anew: buys
// one allocation and free per document with an escape in it.
struct ParseScratch {
  std::string text;

  // Gives the room back once a large text has made it big.
  void release() noexcept {
    if (text.capacity() > kKeptRoom) std::string().swap(text);
  }
  static constexpr std::size_t kKeptRoom = 4096;
};

ParseScratch& thread_scratch() noexcept {
  thread_local ParseScratch scratch;
  return scratch;
}

// What the allocator sets aside for a request of `n` bytes: a header word
// beside the bytes, rounded up to 16, at least 32; from 128 KiB on, where
// it maps the room by itself, a header of 16 and whole pages.
constexpr std::size_t kMappedFrom = std::size_t{128} << 10;
constexpr std::size_t kPageBytes = 4096;
constexpr std::size_t allocated_bytes(std::size_t n) noexcept {
  if (n == 0) return 0;
  if (n >= kMappedFrom) return (n + 16 + kPageBytes - 1) & ~(kPageBytes - 1);
  return std::max<std::size_t>(32, (n + 8 + 15) & ~std::size_t{15});
}

// The room of a piece of a large container (see JsonParser::Filling), with
// the allocator's header: 40 whole pages.
constexpr std::size_t kPieceBytes = 40 * kPageBytes;
template <class Element>
constexpr std::size_t kPieceElements = (kPieceBytes - 16) / sizeof(Element);

// Keys up to this length are kept inside their std::string (the room of
// an empty one in libstdc++; where it is more, counting a key as kept
// apart errs on the safe side).
constexpr std::size_t kInlineKeyMax = 15;

}  // namespace

class JsonParser {
 public:
  explicit JsonParser(std::string_view in) noexcept
      : begin_(in.data()),
        p_(in.data()),
        end_(in.data() + in.size()),
        memoryLeft_(memory_bound(in.size())),
        scratchRoom_(scratch_.text.capacity()) {}

  JsonParser(const JsonParser&) = delete;
  JsonParser& operator=(const JsonParser&) = delete;
  ~JsonParser() { scratch_.release(); }

  std::expected<JsonValue, std::string> run() {
    JsonValue result;
    skip_space();
    if (!value(result)) return std::unexpected(std::move(error_));
    skip_space();
    if (p_ != end_) return std::unexpected("trailing data at " + std::to_string(p_ - begin_));
    return result;
  }

 private:
  bool fail(const char* message) {
    error_ = message;
    return false;
  }
  bool fail_at(const char* prefix) {
    error_ = prefix + std::to_string(p_ - begin_);
    return false;
  }

  static std::size_t memory_bound(std::size_t input) noexcept {
    constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
    if (input > (kMax - kParseMemoryFloor) / kParseMemoryPerByte) return kMax;
    return input * kParseMemoryPerByte + kParseMemoryFloor;
  }

  // Counts `bytes` more taken from the allocator, or fails when the parse
  // would then hold more than its bound.
  bool take(std::size_t bytes) {
    if (bytes > memoryLeft_) return fail(kTooLargeMessage.data());
    memoryLeft_ -= bytes;
    return true;
  }
  void give_back(std::size_t bytes) noexcept { memoryLeft_ += bytes; }

  // Room for `count` elements of `container`, which has none yet.
  template <class Container>
  bool reserve(Container& container, std::size_t count) {
    if (!take(allocated_bytes(count * sizeof(typename Container::value_type)))) return false;
    container.reserve(count);
    return true;
  }

  // A container being filled: in its own room while it is small, then in
  // pieces of a fixed room, joined into one room of exactly its size once
  // it is complete. A large container thus never doubles its room, which
  // would leave up to half of it unused and, where the allocator keeps a
  // freed room in its heap, the rooms it grew out of resident as well.
  template <class Container>
  class Filling {
   public:
    using Element = typename Container::value_type;
    explicit Filling(Container& whole) noexcept : whole_(whole), tail_(&whole) {}

    // Room for one more element at the end of tail().
    [[gnu::always_inline]] bool make_room(JsonParser& parser) {
      if (tail_->size() < tail_->capacity()) [[likely]]
        return true;
      return grow(parser);
    }
    Container& tail() noexcept { return *tail_; }

    // Moves the pieces into one room of exactly the container's size.
    [[gnu::always_inline]] bool join(JsonParser& parser) { return pieces_.empty() || join_pieces(parser); }

   private:
    [[gnu::noinline]] bool grow(JsonParser& parser) {
      if (pieces_.empty() && whole_.capacity() < kPieceElements<Element>) {
        const std::size_t room = whole_.capacity();
        if (!parser.take(allocated_bytes(2 * room * sizeof(Element)) - allocated_bytes(room * sizeof(Element)))) {
          return false;
        }
        whole_.reserve(2 * room);
        return true;
      }
      if (!parser.take(allocated_bytes(kPieceElements<Element> * sizeof(Element)) + sizeof(Container))) {
        return false;
      }
      pieces_.emplace_back().reserve(kPieceElements<Element>);
      tail_ = &pieces_.back();
      return true;
    }

    [[gnu::noinline]] bool join_pieces(JsonParser& parser) {
      std::size_t total = whole_.size();
      for (const Container& piece : pieces_) total += piece.size();
      if (!parser.take(allocated_bytes(total * sizeof(Element)))) return false;
      Container joined;
      joined.reserve(total);
      joined.insert(joined.end(), std::make_move_iterator(whole_.begin()), std::make_move_iterator(whole_.end()));
      parser.give_back(allocated_bytes(whole_.capacity() * sizeof(Element)));
      Container().swap(whole_);
      for (Container& piece : pieces_) {
        joined.insert(joined.end(), std::make_move_iterator(piece.begin()), std::make_move_iterator(piece.end()));
        Container().swap(piece);
        parser.give_back(allocated_bytes(kPieceElements<Element> * sizeof(Element)) + sizeof(Container));
      }
      pieces_.clear();
      whole_.swap(joined);
      tail_ = &whole_;
      return true;
    }

    Container& whole_;
    std::vector<Container> pieces_;
    Container* tail_;
  };

  // A text of `size` bytes kept in a std::string of its own.
  bool take_text(std::size_t size) { return take(allocated_bytes(size + 1)); }

  void skip_space() noexcept {
    while (p_ != end_ && is_json_space(static_cast<unsigned char>(*p_))) ++p_;
  }

  bool at(char c) const noexcept { return p_ != end_ && *p_ == c; }

  bool literal(const char* word, std::size_t len) noexcept {
    if (static_cast<std::size_t>(end_ - p_) < len || std::memcmp(p_, word, len) != 0) return false;
    p_ += len;
    return true;
  }

  bool value(JsonValue& out) {
    if (++depth_ > kMaxDepth) {
      --depth_;
      return fail("too deep");
    }
    const bool ok = value_at_depth(out);
    --depth_;
    return ok;
  }

  bool value_at_depth(JsonValue& out) {
    if (p_ == end_) return fail_at("unexpected input at ");
    switch (*p_) {
      case 'n':
        if (!literal("null", 4)) return fail_at("unexpected input at ");
        return true;
      case 't':
        if (!literal("true", 4)) return fail_at("unexpected input at ");
        out.become(JsonValue::Kind::Bool);
        out.flag_ = true;
        return true;
      case 'f':
        if (!literal("false", 5)) return fail_at("unexpected input at ");
        out.become(JsonValue::Kind::Bool);
        return true;
      case '"':
      {
        std::string_view text;
        if (!string_text(text)) return false;
        if (text.size() > JsonValue::kShortTextMax && !take_text(text.size())) return false;
        out.become(JsonValue::Kind::Null);
        out.kind_ = JsonValue::Kind::String;
        out.init_text(text);
        return true;
      }
      case '[':
        return array(out);
      case '{':
        return object(out);
      case '-':
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7':
      case '8':
      case '9':
        return number(out);
      default:
        return fail_at("unexpected input at ");
    }
  }

  bool number(JsonValue& out) {
    const char* start = p_;
    const NumberRun run = read_number_run(p_, end_);
    p_ = run.end;
    if (!run.value) {
      error_ = "bad number ";
      error_.append(start, static_cast<std::size_t>(p_ - start));
      return false;
    }
    out.become(JsonValue::Kind::Number);
    out.number_ = *run.value;
    return true;
  }

  // Moves p_ to the next '"' or '\\' (or the end); notes whether any byte
  // passed over (or a few beyond, harmlessly) has its high bit set. Looks
  // at eight bytes per step where the input allows: on texts of more than
  // a few characters the scan, the bulk of parsing, takes a fraction of the
  // byte-by-byte loop's time.
  void scan_plain(bool& high) noexcept {
    if constexpr (std::endian::native == std::endian::little) {
      std::uint64_t seen = 0;
      while (end_ - p_ >= 8) {
        std::uint64_t w;
        std::memcpy(&w, p_, 8);
        seen |= w;
        const std::uint64_t hits = zero_byte_mask(w ^ (kOnes * '"')) | zero_byte_mask(w ^ (kOnes * '\\'));
        if (hits) {
          p_ += std::countr_zero(hits) / 8;
          if (seen & kHighs) high = true;
          return;
        }
        p_ += 8;
      }
      if (seen & kHighs) high = true;
    }
    while (p_ != end_ && *p_ != '"' && *p_ != '\\') {
      if (static_cast<unsigned char>(*p_) >= 0x80) high = true;
      ++p_;
    }
  }

  // Reads a string; `text` then views its bytes, in the input or, for a
  // text with escapes, in the reused buffer (until the next string).
  bool string_text(std::string_view& text) {
    if (!at('"')) return fail("expected string");
    ++p_;
    bool high = false;
    const char* segment = p_;
    scan_plain(high);
    if (p_ == end_) return fail("unterminated string");
    if (*p_ == '"') {
      text = std::string_view(segment, static_cast<std::size_t>(p_ - segment));
      ++p_;
      if (high && !is_valid_utf8(text)) return fail("invalid utf-8");
      return true;
    }
    std::string& decoded = scratch_.text;
    decoded.assign(segment, static_cast<std::size_t>(p_ - segment));
    for (;;) {
      ++p_;  // the backslash
      if (p_ == end_) return fail("bad escape");
      if (!escape(decoded)) return false;
      segment = p_;
      scan_plain(high);
      decoded.append(segment, static_cast<std::size_t>(p_ - segment));
      if (p_ == end_) return fail("unterminated string");
      if (*p_ == '"') {
        ++p_;
        // Escapes only ever add whole, valid sequences, so only raw bytes
        // with the high bit set can make the text invalid.
        if (high && !is_valid_utf8(decoded)) return fail("invalid utf-8");
        if (decoded.capacity() > scratchRoom_) {
          // The buffer is kept for later strings; what it grew by counts.
          if (!take(allocated_bytes(decoded.capacity() + 1) - allocated_bytes(scratchRoom_ + 1))) return false;
          scratchRoom_ = decoded.capacity();
        }
        text = decoded;
        return true;
      }
    }
  }

  // p_ is just past a backslash, with at least one byte left.
  bool escape(std::string& out) {
    switch (*p_++) {
      case '"':
        out.push_back('"');
        return true;
      case '\\':
        out.push_back('\\');
        return true;
      case '/':
        out.push_back('/');
        return true;
      case 'b':
        out.push_back('\b');
        return true;
      case 'f':
        out.push_back('\f');
        return true;
      case 'n':
        out.push_back('\n');
        return true;
      case 'r':
        out.push_back('\r');
        return true;
      case 't':
        out.push_back('\t');
        return true;
      case 'u':
        return unicode_escape(out);
      default:
        return fail("bad escape");
    }
  }

  bool unicode_escape(std::string& out) {
    if (end_ - p_ < 4) return fail("short escape");
    unsigned unit;
    if (!read_hex4(p_, unit)) return fail("bad escape");
    p_ += 4;
    char32_t cp = unit;
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      unsigned low;
      if (end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u' && read_hex4(p_ + 2, low) && low >= 0xDC00 && low <= 0xDFFF) {
        cp = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
        p_ += 6;
      } else {
        cp = 0xFFFD;
      }
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      cp = 0xFFFD;
    }
    append_utf8(cp, out);
    return true;
  }

  // Each element is parsed in place at the end of its container, which
  // starts with room for as many as its last sibling held.
  bool array(JsonValue& out) {
    ++p_;
    out.become(JsonValue::Kind::Array);
    auto& elements = out.array_;
    skip_space();
    if (at(']')) {
      ++p_;
      return true;
    }
    if (!reserve(elements, first_capacity(elementsSeen_))) return false;
    Filling<JsonValue::Array> filling(elements);
    for (;;) {
      skip_space();
      if (!filling.make_room(*this) || !value(filling.tail().emplace_back())) return false;
      skip_space();
      if (at(',')) {
        ++p_;
        continue;
      }
      if (at(']')) {
        ++p_;
        if (!filling.join(*this)) return false;
        elementsSeen_[depth_] = hint_of(elements.size());
        return true;
      }
      return fail("expected , or ]");
    }
  }

  bool object(JsonValue& out) {
    ++p_;
    out.become(JsonValue::Kind::Object);
    auto& members = out.object_;
    skip_space();
    if (at('}')) {
      ++p_;
      return true;
    }
    if (!reserve(members, first_capacity(membersSeen_))) return false;
    Filling<JsonValue::Object> filling(members);
    for (;;) {
      skip_space();
      std::string_view key;
      if (!string_text(key)) return false;
      if (key.size() > kInlineKeyMax && !take_text(key.size())) return false;
      if (!filling.make_room(*this)) return false;
      auto& member =
          filling.tail().emplace_back(std::piecewise_construct, std::forward_as_tuple(key), std::tuple<>());
      skip_space();
      if (!at(':')) return fail("expected :");
      ++p_;
      skip_space();
      if (!value(member.second)) return false;
      skip_space();
      if (at(',')) {
        ++p_;
        continue;
      }
      if (at('}')) {
        ++p_;
        if (!filling.join(*this)) return false;
        membersSeen_[depth_] = hint_of(members.size());
        const std::size_t sort_room =
            members.size() > kMembersSortedInPlace ? allocated_bytes((members.size() + 1) / 2 * sizeof(members[0])) : 0;
        if (!take(sort_room)) return false;
        sort_and_unique_members(members);
        give_back(sort_room);
        return true;
      }
      return fail("expected , or }");
    }
  }

  const char* begin_;
  const char* p_;
  const char* end_;
  // How many elements or members the last container closed at each depth held.
  std::size_t first_capacity(const std::uint8_t (&seen)[kMaxDepth + 1]) const noexcept {
    return seen[depth_] != 0 ? seen[depth_] : kFirstCapacity;
  }
  static std::uint8_t hint_of(std::size_t size) noexcept {
    return static_cast<std::uint8_t>(std::min(size, kMaxCapacityHint));
  }

  int depth_ = 0;
  std::uint8_t elementsSeen_[kMaxDepth + 1] = {};
  std::uint8_t membersSeen_[kMaxDepth + 1] = {};
  std::string error_;
  ParseScratch& scratch_ = thread_scratch();
  // What the parse may still take from the allocator (see take).
  std::size_t memoryLeft_;
  // The room of the scratch text counted so far: what it had before.
  std::size_t scratchRoom_;
};

std::expected<JsonValue, std::string> parse_json(std::string_view bytes) { return JsonParser(bytes).run(); }

namespace {

// Appends to one growing buffer through a raw cursor; the string is sized
// to what was written when the writer finishes.
class JsonWriter {
 public:
  explicit JsonWriter(std::string& out) : out_(out), used_(out.size()) {
    if (out_.size() < used_ + 256)
      out_.resize_and_overwrite(std::max<std::size_t>(used_ + 256, out_.capacity()),
                                [](char*, std::size_t size) { return size; });
    p_ = out_.data() + used_;
    end_ = out_.data() + out_.size();
  }
  ~JsonWriter() { out_.resize(static_cast<std::size_t>(p_ - out_.data())); }
  JsonWriter(const JsonWriter&) = delete;
  JsonWriter& operator=(const JsonWriter&) = delete;

  void value(const JsonValue& v) {
    switch (v.kind()) {
      case JsonValue::Kind::Null:
        put("null", 4);
        return;
      case JsonValue::Kind::Bool:
        if (*v.as_bool())
          put("true", 4);
        else
          put("false", 5);
        return;
      case JsonValue::Kind::Number:
        room(kMaxNumberTextSize);
        p_ += format_number(*v.as_number(), p_);
        return;
      case JsonValue::Kind::String:
        string(*v.as_text());
        return;
      case JsonValue::Kind::Array: {
        const auto& elements = *v.as_array();
        put('[');
        for (std::size_t i = 0; i < elements.size(); ++i) {
          if (i + kAhead < elements.size()) prefetch(elements[i + kAhead]);
          if (i) put(',');
          value(elements[i]);
        }
        put(']');
        return;
      }
      case JsonValue::Kind::Object: {
        const auto& members = *v.as_object();
        put('{');
        for (std::size_t i = 0; i < members.size(); ++i) {
          if (i + kAhead < members.size()) {
            prefetch(members[i + kAhead].second);
            __builtin_prefetch(members[i + kAhead].first.data());
          }
          if (i) put(',');
          string(members[i].first);
          put(':');
          value(members[i].second);
        }
        put('}');
        return;
      }
    }
  }

 private:
  // A large tree is walked faster when the heap parts of the values a few
  // places ahead are already on their way into the cache: buys the wait
  // for memory on trees larger than the cache.
  static constexpr std::size_t kAhead = 2;
  static void prefetch(const JsonValue& v) noexcept {
    if (const auto t = v.as_text())
      __builtin_prefetch(t->data());
    else if (const auto* a = v.as_array())
      __builtin_prefetch(a->data());
    else if (const auto* o = v.as_object())
      __builtin_prefetch(o->data());
  }

  void room(std::size_t n) {
    if (static_cast<std::size_t>(end_ - p_) >= n) return;
    const std::size_t used = static_cast<std::size_t>(p_ - out_.data());
    // The new tail is written before it is ever read, so it need not be
    // filled first.
    out_.resize_and_overwrite(std::max(out_.size() * 2, used + n), [](char*, std::size_t size) { return size; });
    p_ = out_.data() + used;
    end_ = out_.data() + out_.size();
  }
  void put(char c) {
    room(1);
    *p_++ = c;
  }
  void put(const char* s, std::size_t n) {
    room(n);
    std::memcpy(p_, s, n);
    p_ += n;
  }

  // Index of the first byte of `w` that needs a look: below 0x20, '"',
  // '\\', or 0xE2 (which may start U+2028 or U+2029); 8 when none does.
  static unsigned first_special(std::uint64_t w) noexcept {
    const std::uint64_t below_space = (w - kOnes * 0x20) & ~w & kHighs;
    const std::uint64_t hits = below_space | zero_byte_mask(w ^ (kOnes * '"')) | zero_byte_mask(w ^ (kOnes * '\\')) |
                               zero_byte_mask(w ^ (kOnes * 0xE2));
    return hits ? static_cast<unsigned>(std::countr_zero(hits)) / 8 : 8;
  }

  static bool needs_look(unsigned char c) noexcept { return c < 0x20 || c == '"' || c == '\\' || c == 0xE2; }

  // Copies the run of bytes that need no escape, eight at a time where the
  // input allows: each word is stored whole (the buffer keeps eight bytes of
  // slack) and the cursor moves only past its plain bytes. Buys the same as
  // the parser's eight-byte scan, on the way out.
  void copy_plain(const char*& p, const char* end) noexcept {
    if constexpr (std::endian::native == std::endian::little) {
      while (end - p >= 8) {
        std::uint64_t w;
        std::memcpy(&w, p, 8);
        std::memcpy(p_, &w, 8);
        const unsigned k = first_special(w);
        p += k;
        p_ += k;
        if (k < 8) return;
      }
    }
    while (p != end && !needs_look(static_cast<unsigned char>(*p))) *p_++ = *p++;
  }

  void string(std::string_view text) {
    const char* p = text.data();
    const char* end = p + text.size();
    // Room for the quotes, every remaining byte unescaped and the slack of
    // copy_plain; renewed before each escape, which may widen one byte to six.
    constexpr std::size_t kSlack = 2 + 8;
    room(text.size() + kSlack);
    *p_++ = '"';
    for (;;) {
      copy_plain(p, end);
      if (p == end) break;
      room(static_cast<std::size_t>(end - p) + 6 + kSlack);
      const auto c = static_cast<unsigned char>(*p);
      if (c == 0xE2) {
        if (end - p >= 3 && static_cast<unsigned char>(p[1]) == 0x80 &&
            (static_cast<unsigned char>(p[2]) == 0xA8 || static_cast<unsigned char>(p[2]) == 0xA9)) {
          std::memcpy(p_, p[2] == static_cast<char>(0xA8) ? "\\u2028" : "\\u2029", 6);
          p_ += 6;
          p += 3;
        } else {
          *p_++ = *p++;
        }
        continue;
      }
      p_[0] = '\\';
      switch (c) {
        case '"':
          p_[1] = '"';
          p_ += 2;
          break;
        case '\\':
          p_[1] = '\\';
          p_ += 2;
          break;
        case '\n':
          p_[1] = 'n';
          p_ += 2;
          break;
        case '\r':
          p_[1] = 'r';
          p_ += 2;
          break;
        case '\t':
          p_[1] = 't';
          p_ += 2;
          break;
        default:
          p_[1] = 'u';
          p_[2] = '0';
          p_[3] = '0';
          p_[4] = kHexDigits[c >> 4];
          p_[5] = kHexDigits[c & 15];
          p_ += 6;
      }
      ++p;
    }
    *p_++ = '"';
  }

  std::string& out_;
  std::size_t used_;
  char* p_;
  char* end_;
};

}  // namespace

void write_json(const JsonValue& value, std::string& out) { JsonWriter(out).value(value); }

std::string to_json_text(const JsonValue& value) {
  std::string out;
  write_json(value, out);
  return out;
}

}  // namespace brimvale
