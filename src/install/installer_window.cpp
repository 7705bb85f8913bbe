// The installer window: what a user sees after opening the program from its
// application folder, or from the system installation's desktop entry. A
// short run of modal alerts; every failure of
// installation or removal ends in the one failure alert and is then
// dropped, and the error itself is never shown.
#include "install/installer_window.h"

#include <unistd.h>

#include "base/io.h"
#include "base/native_build.h"
#include "base/whitespace.h"
#include "install/bundle.h"
#include "install/dialogs.h"
#include "install/installer.h"

namespace vireko::NativeHost {
namespace {

constexpr std::string_view windowTitle = "Vireko Secure Storage";

constexpr std::string_view mainMessage = "Vireko Secure Storage";
constexpr std::string_view mainInformation =
    "Install or update protected storage for Vireko in Chrome. Existing accounts stay saved.\n\n"
    "After installation, return to the extension and choose Use installed system storage.";
// Started from the system installation's program (the Debian package).
constexpr std::string_view systemInformation =
    "\n\nVireko Secure Storage is installed for every user of this computer. Install and "
    "Remove here change only an installation of your own.";
constexpr std::string_view developmentInformation =
    "\n\nDevelopment build: copy the extension ID from Security settings.";
constexpr std::string_view installButton = "Install";
constexpr std::string_view removeButton = "Remove\u2026";
constexpr std::string_view cancelButton = "Cancel";

constexpr std::string_view confirmMessage = "Remove Vireko Secure Storage?";
constexpr std::string_view confirmInformation =
    "This removes all saved accounts from this computer and disconnects the utility. Accounts on "
    "your phone stay saved.";
constexpr std::string_view confirmRemoveButton = "Remove";

constexpr std::string_view installedTitle = "Installed";
constexpr std::string_view installedText =
    "Return to Vireko in Chrome and choose Use installed system storage.";
constexpr std::string_view removedTitle = "Removed";
constexpr std::string_view removedText =
    "Vireko Secure Storage was removed from Chrome on this computer.";
constexpr std::string_view failureTitle = "Could not complete installation";
constexpr std::string_view failureText =
    "Close active Vireko windows and try again. For a development build, check the extension ID. "
    "Your phone accounts are unchanged.";

// Started from a file manager there is always a display; started from a
// terminal without one, say so rather than end without a word.
constexpr std::string_view noDisplayText =
    "Vireko Secure Storage needs a graphical display to open its window. To install from a "
    "terminal, run: ./VirekoSecureStorage --install <extension ID>\n";

// Runs one step of the flow and shows its result alert, with `text` as the
// step left it.
template <typename Step>
void runStep(Step&& step, std::string_view title, const std::string& text) {
  bool done = false;
  try {
    step();
    done = true;
  } catch (...) {
  }
  if (done) {
    notice(title, text);
  } else {
    notice(failureTitle, failureText);
  }
}

void flow() {
  const bool development = NativeBuild::extensionID.empty();
  std::string information(mainInformation);
  if (runsFromSystemInstallation()) information += systemInformation;
  if (development) information += developmentInformation;

  const auto choice = dialogs::run(
      {.title = windowTitle,
       .message = mainMessage,
       .information = information,
       .buttons = {installButton, removeButton, cancelButton},
       .field = development
                    ? std::optional(dialogs::TextField{
                          .placeholder = "Development extension ID", .width = 360, .height = 28})
                    : std::nullopt});

  if (choice.button == 0) {
    // The field is not validated here: an empty one leads to the
    // installer's own prompt, a malformed one to its refusal.
    const std::string id =
        development ? trimmedWhitespace(choice.field) : std::string(NativeBuild::extensionID);
    // The alert also says for which browsers.
    std::string installed(installedText);
    runStep([&] { installed += "\n\n" + installedForText(install(id, std::nullopt)); },
            installedTitle, installed);
  } else if (choice.button == 1) {
    const auto confirmation = dialogs::run({.title = windowTitle,
                                            .message = confirmMessage,
                                            .information = confirmInformation,
                                            .buttons = {cancelButton, confirmRemoveButton},
                                            .field = std::nullopt});
    if (confirmation.button == 1) {
      runStep([] { remove(std::nullopt, true); }, removedTitle, std::string(removedText));
    }
  }
}

}  // namespace

int installerWindow() noexcept {
  try {
    flow();
  } catch (const dialogs::Unavailable&) {
    (void)writeAll(STDERR_FILENO, noDisplayText);
    return 1;
  } catch (...) {
  }
  return 0;
}

void notice(std::string_view title, std::string_view text) {
  dialogs::run({.title = windowTitle,
                .message = title,
                .information = text,
                .buttons = {"Done"},
                .field = std::nullopt});
}

}  // namespace vireko::NativeHost
