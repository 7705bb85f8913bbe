// Test support: what a program of an IsolatedSession shows on its display,
// read through the accessibility bus, and the mouse and keyboard to answer
// it with (xdotool's synthesized input, as a user's own).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testing/test_session.h"

namespace vireko::testing {

struct Area {
  int x = 0, y = 0, width = 0, height = 0;
};

struct DialogButton {
  std::string label;
  bool isDefault = false;
  Area area;
  bool focused = false;  // has the keyboard focus
};

struct DialogField {
  std::string placeholder;
  std::string text;
  Area area;
  bool focused = false;
};

// One dialog on the screen, as the user sees it.
struct Dialog {
  std::string message;                // the first text
  std::string information;            // the second text
  std::vector<DialogButton> buttons;  // from left to right
  std::optional<DialogField> field;
  Area area;
  std::size_t windowsShowing = 0;  // windows of the program on the screen

  const DialogButton* button(std::string_view label) const;
};

class Screen {
 public:
  Screen(const IsolatedSession& session, pid_t program);

  // The program's dialog once its message is `message` (and it is the
  // only window showing); nothing after `timeout`.
  std::optional<Dialog> waitForDialog(std::string_view message,
                                      std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Any dialog the program shows now, or nothing.
  std::optional<Dialog> currentDialog();

  void click(const Area& area) const;
  void type(std::string_view text) const;
  // Saves the dialog's part of the screen as <artefacts>/<name>.png and
  // returns the file.
  std::filesystem::path screenshot(const Dialog& dialog, const std::string& name) const;

 private:
  const IsolatedSession& session_;
  pid_t program_;
};

// The lines of a GUI program's standard error in which GTK complains
// ("Gtk-"), which would show a misuse of the toolkit. Left out: what the
// accessibility side says when the tests read a dialog through it while
// the dialog is going away. The bridge complains as "Atk-", and GTK's own
// accessible of a container that is gone asks it for its children
// ("gtk_container_forall: assertion 'GTK_IS_CONTAINER (container)'"). The
// test's reading causes those, not the program.
std::string toolkitComplaints(const std::string& err);

// Where screenshots go: the build directory's artefacts folder.
std::filesystem::path artefactDirectory();

}  // namespace vireko::testing
