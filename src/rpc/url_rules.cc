#include "rpc/url_rules.h"

#include "platform/build_config.h"

namespace brimvale {
namespace {

constexpr std::string_view kScheme = "https://";

bool is_api_label(std::string_view label) {
  if (label.empty()) return false;
  for (char c : label) {
    bool digit = c >= '0' && c <= '9';
    bool lower = c >= 'a' && c <= 'z';
    if (!digit && !lower) return false;
  }
  return true;
}

// True when `host` ends with "." + domain.
bool is_under(std::string_view host, std::string_view domain) {
  return host.size() > domain.size() && host.ends_with(domain) &&
         host[host.size() - domain.size() - 1] == '.';
}

// A byte a host name may hold. Everything else a URL parser reads
// differently from a plain byte comparison: a backslash ends the authority like
// "/", "@" and ":" split it, tab, LF and CR are dropped, "%" is decoded,
// non-ASCII text is mapped (a full-width stop becomes a dot).
bool is_host_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

// A control character anywhere: a browser drops tab, LF and CR wherever
// they stand, and curl refuses them.
bool holds_control(std::string_view url) {
  for (char c : url) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) return true;
  }
  return false;
}

}  // namespace

std::optional<std::string_view> url_host(std::string_view url) {
  if (!url.starts_with(kScheme) || holds_control(url)) return std::nullopt;
  std::string_view rest = url.substr(kScheme.size());
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  for (char c : authority) {
    if (!is_host_byte(c)) return std::nullopt;
  }
  return authority;
}

bool api_url_allowed(std::string_view url) {
  auto host = url_host(url);
  if (!host) return false;
  constexpr std::string_view kPrefix = "api-";
  std::string_view domain = product_domain();
  // The dot before the domain lies after the prefix (which holds no dot),
  // so the label between them has a length of zero or more.
  if (host->starts_with(kPrefix) && is_under(*host, domain)) {
    std::size_t labelEnd = host->size() - domain.size() - 1;
    if (is_api_label(host->substr(kPrefix.size(), labelEnd - kPrefix.size()))) return true;
  }
  for (std::string_view identity : identity_hosts())
    if (*host == identity) return true;
  return false;
}

bool site_url_allowed(std::string_view url) {
  auto host = url_host(url);
  if (!host) return false;
  std::string_view domain = product_domain();
  return *host == domain || is_under(*host, domain);
}

}  // namespace brimvale
