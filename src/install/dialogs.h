// Modal dialogs: the one place that knows the desktop's toolkit.
//
// The installer window and the development prompt are built from one kind
// of dialog: a bold message, an informative text, an optional single-line
// text field and a row of buttons. On Linux these are GTK 3 message
// dialogs. GTK is loaded with dlopen on the first dialog that is really
// shown, never before: the messaging host starts once per browser request
// and must not pay for a toolkit it never uses.
#pragma once

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vireko::dialogs {

// No dialog can be shown: there is no display, or the toolkit is missing.
class Unavailable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct TextField {
  std::string_view placeholder;
  int width = 0;   // pixels
  int height = 0;  // pixels
};

struct Alert {
  std::string_view title;        // the window's title
  std::string_view message;      // the bold first line
  std::string_view information;  // the text below it
  // Button labels, the first the default. The first sits at the far right
  // and the others follow to its left, so the default action has the place
  // both GNOME and the original alert design give it.
  std::vector<std::string_view> buttons;
  std::optional<TextField> field;
};

struct Answer {
  // Index into Alert::buttons, or nothing when the dialog was closed some
  // other way (the window's close button, Escape).
  std::optional<std::size_t> button;
  std::string field;  // the field's text exactly as typed
};

// Shows `alert` modally and returns when the user has answered; the dialog
// is off the screen by then. Throws Unavailable when no dialog can be shown.
Answer run(const Alert& alert);

}  // namespace vireko::dialogs
