/*
 * Reads a program's windows from the JSON that an accessibility dump prints, and sends mouse and
 * keyboard input through xdotool. currentDialog() runs the dump and turns a showing window into a
 * Dialog, with collect() walking its widget tree. waitForDialog() repeats that until the wanted
 * message is there and laid out. The areas found this way are what click() and screenshot() take,
 * in coordinates of the whole screen.
 */
#include "testing/test_screen.h"

#include <sstream>

#include <nlohmann/json.hpp>

#include "testing/build_paths.h"

namespace vireko::testing {
namespace fs = std::filesystem;

namespace {

// Extents that are missing or not four long give an all-zero area, which waitForDialog() reads as
// not laid out yet.
Area areaOf(const nlohmann::json& node) {
  const auto& e = node.value("extents", nlohmann::json::array());
  if (e.size() != 4) return {};
  return {e[0].get<int>(), e[1].get<int>(), e[2].get<int>(), e[3].get<int>()};
}

bool hasState(const nlohmann::json& node, std::string_view state) {
  for (const auto& s : node.value("states", nlohmann::json::array())) {
    if (s.get<std::string>() == state) return true;
  }
  return false;
}

// Walks depth first, so labels come out in tree order, on which currentDialog() relies to tell the
// message from the information. If there are several editable texts, the last one visited becomes
// the field.
void collect(const nlohmann::json& node, Dialog& dialog, std::vector<std::string>& labels) {
  const std::string role = node.value("role", "");
  if (role == "label") {
    labels.push_back(node.value("text", node.value("name", "")));
  } else if (role == "push button") {
    dialog.buttons.push_back({node.value("name", ""), hasState(node, "default"), areaOf(node),
                              hasState(node, "focused")});
  } else if (role == "text" && hasState(node, "editable")) {
    std::string placeholder;
    if (node.contains("attributes")) {
      placeholder = node["attributes"].value("placeholder-text", "");
    }
    dialog.field =
        DialogField{placeholder, node.value("text", ""), areaOf(node), hasState(node, "focused")};
  }
  for (const auto& child : node.value("children", nlohmann::json::array())) {
    collect(child, dialog, labels);
  }
}

}  // namespace

std::string toolkitComplaints(const std::string& err) {
  std::string complaints;
  std::istringstream lines(err);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("Gtk-") == std::string::npos) continue;
    if (line.find("gtk_container_forall: assertion 'GTK_IS_CONTAINER (container)'") !=
        std::string::npos) {
      continue;
    }
    complaints += line + "\n";
  }
  return complaints;
}

fs::path artefactDirectory() { return VIREKO_ARTEFACT_DIRECTORY; }

// The pointer leads into this dialog's own buttons, so it must not outlive the Dialog or a change
// to that vector. The label has to match exactly; otherwise the result is null.
const DialogButton* Dialog::button(std::string_view label) const {
  for (const auto& b : buttons) {
    if (b.label == label) return &b;
  }
  return nullptr;
}

Screen::Screen(const IsolatedSession& session, pid_t program)
    : session_(session), program_(program) {}

std::optional<Dialog> Screen::currentDialog() {
  const auto dumped = session_.run({VIREKO_A11Y_DUMP, std::to_string(program_)});
  if (dumped.exitStatus != 0) return std::nullopt;
  // With exceptions switched off, output that is not JSON gives a discarded value, handled as no
  // dialog.
  const auto tree = nlohmann::json::parse(dumped.out, nullptr, false);
  if (tree.is_discarded()) return std::nullopt;
  std::optional<Dialog> found;
  std::size_t showing = 0;
  for (const auto& window : tree.value("windows", nlohmann::json::array())) {
    if (!hasState(window, "showing")) continue;
    ++showing;
    Dialog dialog;
    std::vector<std::string> labels;
    collect(window, dialog, labels);
    if (labels.size() >= 1) dialog.message = labels[0];
    if (labels.size() >= 2) dialog.information = labels[1];
    dialog.area = areaOf(window);
    // Buttons are listed in the order the toolkit keeps them; the user
    // reads them by position.
    std::stable_sort(dialog.buttons.begin(), dialog.buttons.end(),
                     [](const auto& a, const auto& b) { return a.area.x < b.area.x; });
    // With several windows showing, the last one listed is returned.
    found = dialog;
  }
  if (found) found->windowsShowing = showing;
  return found;
}

// Each try takes a new snapshot, so the dialog returned is the one that passed the test. The
// buttons are sorted by then, which makes front() the leftmost.
std::optional<Dialog> Screen::waitForDialog(std::string_view message,
                                            std::chrono::milliseconds timeout) {
  std::optional<Dialog> dialog;
  const bool shown = eventually(
      [&] {
        dialog = currentDialog();
        // A dialog is ready for input once it is laid out on the screen.
        return dialog && dialog->message == message && !dialog->buttons.empty() &&
               dialog->buttons.front().area.width > 0;
      },
      timeout);
  return shown ? dialog : std::nullopt;
}

void Screen::click(const Area& area) const {
  // Aims at the centre: x 100 and width 80 give 140.
  const int x = area.x + area.width / 2;
  const int y = area.y + area.height / 2;
  session_.run(
      {"xdotool", "mousemove", "--sync", std::to_string(x), std::to_string(y), "click", "1"});
}

void Screen::type(std::string_view text) const {
  // The "--" ends the options, so that text starting with a dash is typed and not parsed.
  session_.run({"xdotool", "type", "--delay", "15", "--", std::string(text)});
}

fs::path Screen::screenshot(const Dialog& dialog, const std::string& name) const {
  fs::create_directories(artefactDirectory());
  const fs::path file = artefactDirectory() / (name + ".png");
  const Area& a = dialog.area;
  // The crop reads width x height + x + y, such as 400x200+50+30; +repage then drops the offset,
  // so the picture starts at its own corner.
  session_.run({"import", "-window", "root", "-crop",
                std::to_string(a.width) + "x" + std::to_string(a.height) + "+" +
                    std::to_string(a.x) + "+" + std::to_string(a.y),
                "+repage", file.string()});
  return file;
}

}  // namespace vireko::testing
