#include "main/helper_services.h"

#include "platform/clock.h"

namespace brimvale {
namespace {

class Services final : public HelperServices {
 public:
  Services(const DirLayout& dirs, std::uint16_t port) : dirs_(dirs), port_(port) {}

  Result<void> begin_operation(bool) override { return {}; }
  void end_operation() override {}
  bool allowed_during_update(std::string_view) override { return false; }
  RpcOutcome dispatch(std::string_view, const JsonValue&) override { return rpc_fail("unknown_method"); }
  Result<std::string> read_file_range(std::string_view, std::uint64_t, std::uint64_t) override {
    return fail("path_not_allowed");
  }
  Result<void> write_file_at(std::string_view, std::uint64_t, std::string_view) override {
    return fail("path_not_allowed");
  }
  Result<void> append_file(std::string_view, std::string_view) override { return fail("path_not_allowed"); }
  std::uint64_t now_secs() override { return unix_now_secs(); }
  bool housekeeping_tick(HelperState&) override { return false; }

 private:
  DirLayout dirs_;
  std::uint16_t port_;
};

}  // namespace

HelperServices* make_helper_services(const DirLayout& dirs, std::uint16_t port) {
  return new Services(dirs, port);
}

}  // namespace brimvale
