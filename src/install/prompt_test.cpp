// The development prompt of "--install" without an identifier, on a
// display of its own.
#include <filesystem>

#include <gtest/gtest.h>

#include "base/native_build.h"
#include "base/origins.h"
#include "testing/keyring.h"
#include "testing/test_screen.h"
#include "testing/test_session.h"

namespace vireko::testing {
namespace {
namespace fs = std::filesystem;

// Each test meets a program that is already running: the fixture starts it in a fresh session and
// attaches a Screen to its process. The test finds the dialog by this exact message, answers it
// with the mouse, and waits for the program to end. Only then does it compare exit status, output
// and files, so nothing is read half-written.
const std::string promptText =
    "Paste the extension ID shown in Vireko Security settings. This development build is not a "
    "signed public release.";

class PromptTest : public ::testing::Test {
 protected:
  // The order is fixed: the program needs the session's environment, and the screen needs the
  // program's pid.
  void SetUp() override {
    REQUIRE_PRIVATE_SESSION();
    if (!NativeBuild::extensionID.empty()) GTEST_SKIP() << "a release build never prompts";
    session.emplace(SessionOptions{.display = true});
    program.emplace(std::vector<std::string>{hostExecutable().string(), "--install"},
                    session->environment());
    screen.emplace(*session, program->pid());
  }

  fs::path installDirectory() const { return session->home() / ".local/share/VirekoSecureStorage"; }

  // Members are destroyed in reverse order, so the session outlives the program and screen that
  // use it.
  std::optional<IsolatedSession> session;
  std::optional<BackgroundProcess> program;
  std::optional<Screen> screen;
};

TEST_F(PromptTest, TypedIdentifierIsTrimmedAndInstalled) {
  const auto prompt = screen->waitForDialog(promptText);
  ASSERT_TRUE(prompt) << "no prompt";
  screen->screenshot(*prompt, "development-prompt");
  std::vector<std::string> labels;
  // An asterisk marks the default button, so one comparison checks labels, order and default
  // together.
  for (const auto& b : prompt->buttons) labels.push_back(b.label + (b.isDefault ? "*" : ""));
  EXPECT_EQ(labels, (std::vector<std::string>{"Cancel", "Install*"}));
  ASSERT_TRUE(prompt->field);
  EXPECT_EQ(prompt->field->text, "");

  screen->click(prompt->field->area);
  const std::string identifier(32, 'c');
  screen->type("   " + identifier + " ");
  screen->click(prompt->button("Install")->area);

  const auto result = program->wait();
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(result.out,
            "Vireko Secure Storage installed. Return to the extension and choose Use installed "
            "system storage.\nInstalled for Chrome.\n");
  EXPECT_EQ(toolkitComplaints(result.err), "") << result.err;
  // The whole file is compared: one origin, with none of the four typed spaces and no trailing
  // newline.
  EXPECT_EQ(readWholeText(installDirectory() / std::string(allowedOriginsFileName)),
            R"(["chrome-extension://)" + identifier + R"(/"])");
}

TEST_F(PromptTest, CancelWritesNothing) {
  const auto prompt = screen->waitForDialog(promptText);
  ASSERT_TRUE(prompt) << "no prompt";
  screen->click(prompt->button("Cancel")->area);

  const auto result = program->wait();
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "Could not install Vireko Secure Storage. No account was transferred.\n");
  EXPECT_FALSE(fs::exists(installDirectory()));
  // Checking the browser's folder itself also catches a cancelled run that created only empty
  // parent folders.
  EXPECT_FALSE(fs::exists(session->home() / ".config/google-chrome"));
}

}  // namespace
}  // namespace vireko::testing
