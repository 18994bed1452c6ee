// Tests of the helper's default port range. Those ports lie inside the
// kernel's range for outgoing connections, so a connection another test made
// may hold one for a while (mostly in TIME_WAIT, up to a minute after it
// closed), and the helper would then rightly skip it. A fixture of these
// tests first waits until every port of the range can be bound again.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>

#include "main/startup.h"

namespace brimvale::testing {

// True once each of `count` ports from `first` can be bound on 127.0.0.1
// (with address reuse, as the helper binds), false after `timeout`.
bool wait_for_free_ports(std::uint16_t first, std::uint16_t count, std::chrono::milliseconds timeout);

class DefaultPortsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(wait_for_free_ports(kFirstDefaultPort, kLastDefaultPort - kFirstDefaultPort + 1, std::chrono::seconds(75)))
        << "a port of the default range stayed taken";
  }
};

}  // namespace brimvale::testing
