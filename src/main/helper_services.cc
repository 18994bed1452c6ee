#include "main/helper_services.h"

#include "platform/clock.h"
#include "rpc/allowed_sources.h"
#include "rpc/file_transfer.h"
#include "rpc/settings_store.h"

namespace brimvale {
namespace {

class Services final : public HelperServices {
 public:
  Services(const DirLayout& dirs, std::uint16_t port) : dirs_(dirs), port_(port) {}

  Result<void> begin_operation(bool) override { return {}; }
  void end_operation() override {}
  bool allowed_during_update(std::string_view) override { return false; }
  RpcOutcome dispatch(std::string_view, const JsonValue&) override { return rpc_fail("unknown_method"); }
  Result<std::string> read_file_range(std::string_view path, std::uint64_t offset,
                                      std::uint64_t length) override {
    return brimvale::read_file_range(dirs_, sources_, path, offset, length);
  }
  Result<void> write_file_at(std::string_view path, std::uint64_t offset, std::string_view bytes) override {
    return brimvale::write_file_at(dirs_, path, offset, bytes);
  }
  Result<void> append_file(std::string_view path, std::string_view bytes) override {
    return brimvale::append_file(dirs_, path, bytes);
  }
  std::uint64_t now_secs() override { return unix_now_secs(); }
  bool housekeeping_tick(HelperState&) override { return false; }

 private:
  DirLayout dirs_;
  std::uint16_t port_;
  AllowedSources sources_;
  SettingsStore settings_;
};

}  // namespace

HelperServices* make_helper_services(const DirLayout& dirs, std::uint16_t port) {
  return new Services(dirs, port);
}

}  // namespace brimvale
