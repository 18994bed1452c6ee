// Fixed values of the build: version, the product's web domain and the
// identity provider's hosts. Defined in build_config_values.cpp, which is
// compiled once per helper binary with that binary's values.
#pragma once

#include <span>
#include <string_view>

namespace brimvale {

// "1.0.7".
std::string_view version_text();

// The product's web domain D ("brimvale.app" unless the build says otherwise).
std::string_view product_domain();

// Hosts of the identity provider the panel signs in with.
std::span<const std::string_view> identity_hosts();

}  // namespace brimvale
