// The app a Flatpak sandbox's info file names.
#include "base/flatpak.h"

#include <gtest/gtest.h>

namespace vireko {
namespace {

// The second case shows that a name in an earlier group is passed over and that the last line
// needs no line feed. The third shows that the next group's header ends the application group.
TEST(Flatpak, TheAppIsTheNameInTheApplicationGroupOfASoundForm) {
  const struct {
    const char* info;
    const char* app;
  } cases[] = {
      {"[Application]\nname=org.chromium.Chromium\nruntime=runtime/x\n", "org.chromium.Chromium"},
      {"[Instance]\nname=com.example.Other\n[Application]\nname=com.brave.Browser",
       "com.brave.Browser"},
      {"[Application]\nruntime=runtime/x\n[Context]\nname=com.google.Chrome\n", ""},
      {"", ""},
      {"[Application]\nname=\n", ""},
      {"[Application]\nname=Chromium\n", ""},
      {"[Application]\nname=org..Chromium\n", ""},
      {"[Application]\nname=../../home\n", ""},
      {"[Application]\nname=org.chromium/Chromium\n", ""},
      {"[Application]\nname=org.chromium.Chromium \n", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(flatpakAppOfInfo(c.info), c.app) << c.info;
  }
}

// Reads the real file of the machine, so it holds only where the tests themselves run outside a
// sandbox.
TEST(Flatpak, OutsideASandboxThereIsNoApp) { EXPECT_EQ(flatpakSandboxApp(), ""); }

}  // namespace
}  // namespace vireko
