// Which URLs the helper may reach or open. Every rule works on the exact
// bytes of the URL: nothing is decoded, normalised or lower-cased first.
#pragma once

#include <optional>
#include <string_view>

namespace brimvale {

// The host of an "https://" URL: the authority (the text after the scheme
// up to the first "/", "?" or "#"). The scheme must be exactly "https://" in
// lower case. The authority may hold only ASCII letters, digits, "-", "."
// and "_": so no user information ("@"), no port (":"), and nothing a
// browser's or curl's URL parser would read as another host (a backslash,
// "%", tab, non-ASCII text, ...). The URL holds no control character
// anywhere (tab, LF and CR are dropped wherever they stand). The host may
// be empty ("https://" alone). Nothing for every other URL.
std::optional<std::string_view> url_host(std::string_view url);

// True for the product's API hosts, "api-" + label + "." + product domain
// with a label of one or more of 0-9 and a-z, and for the identity
// provider's hosts, compared byte for byte.
bool api_url_allowed(std::string_view url);

// True when the host is the product domain itself or ends with "." +
// product domain (any subdomain).
bool site_url_allowed(std::string_view url);

}  // namespace brimvale
