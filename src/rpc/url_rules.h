// Which URLs the helper may reach or open. Every rule works on the exact
// bytes of the URL: nothing is decoded, normalised or lower-cased first.
#pragma once

#include <optional>
#include <string_view>

namespace brimvale {

// The host of an "https://" URL: the authority (the text after the scheme
// up to the first "/", "?" or "#") when it holds neither "@" (user
// information) nor ":" (a port). The scheme must be exactly "https://" in
// lower case. The host may be empty ("https://" alone). Nothing for every
// other URL.
std::optional<std::string_view> url_host(std::string_view url);

// True for the product's API hosts, "api-" + label + "." + product domain
// with a label of one or more of 0-9 and a-z, and for the identity
// provider's hosts, compared byte for byte.
bool api_url_allowed(std::string_view url);

// True when the host is the product domain itself or ends with "." +
// product domain (any subdomain).
bool site_url_allowed(std::string_view url);

}  // namespace brimvale
