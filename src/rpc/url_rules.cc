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

}  // namespace

std::optional<std::string_view> url_host(std::string_view url) {
  if (!url.starts_with(kScheme)) return std::nullopt;
  std::string_view rest = url.substr(kScheme.size());
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.find_first_of("@:") != std::string_view::npos) return std::nullopt;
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
