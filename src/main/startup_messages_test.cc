#include "main/startup_messages.h"

#include <gtest/gtest.h>

namespace brimvale {
namespace {

TEST(StartupMessages, EachIsOneLineNamingWhatItSaw) {
  struct Case {
    std::string got;
    std::string expected;
  } cases[] = {
      {serving_line(47821), "Brimvale helper: serving http://127.0.0.1:47821/open\n"},
      {already_running_line(47823), "Brimvale helper: already running on http://127.0.0.1:47823/open\n"},
      {port_setting_warning("abc"),
       "Brimvale helper: ignoring BRIMVALE_HELPER_PORT=\"abc\" (not a port number); using the default range\n"},
      {port_setting_warning(""),
       "Brimvale helper: ignoring BRIMVALE_HELPER_PORT=\"\" (not a port number); using the default range\n"},
      // A value cannot break the line or the quotes.
      {port_setting_warning("1\n2\"\\\x7f\t\xc3\xa9"),
       "Brimvale helper: ignoring BRIMVALE_HELPER_PORT=\"1\\x0a2\\x22\\x5c\\x7f\\x09\xc3\xa9\" (not a port number); "
       "using the default range\n"},
      {missing_panel_warning({"/opt/x/bin/../Resources/panel", "/opt/x/bin/panel"}),
       "Brimvale helper: no panel found (looked in \"/opt/x/bin/../Resources/panel\", \"/opt/x/bin/panel\")\n"},
      {missing_panel_warning({""}), "Brimvale helper: no panel found (looked in \"\")\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.expected);
}

}  // namespace
}  // namespace brimvale
