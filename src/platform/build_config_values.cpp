#include "platform/build_config.h"

#include <array>

namespace brimvale {
namespace {

constexpr std::size_t count_hosts(std::string_view list) {
  std::size_t n = list.empty() ? 0 : 1;
  for (char c : list) n += (c == ',');
  return n;
}

constexpr std::string_view kHostList = BRIMVALE_IDENTITY_HOSTS;

template <std::size_t N>
constexpr std::array<std::string_view, N> split_hosts(std::string_view list) {
  std::array<std::string_view, N> out{};
  std::size_t i = 0;
  while (!list.empty() && i < N) {
    std::size_t comma = list.find(',');
    out[i++] = list.substr(0, comma);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return out;
}

constexpr auto kHosts = split_hosts<count_hosts(kHostList)>(kHostList);

}  // namespace

std::string_view version_text() { return BRIMVALE_VERSION; }
std::string_view product_domain() { return BRIMVALE_PRODUCT_DOMAIN; }
std::span<const std::string_view> identity_hosts() { return kHosts; }

}  // namespace brimvale
