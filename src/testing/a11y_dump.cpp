// Test tool: prints the accessible widget tree of one running program as
// JSON, read from the accessibility bus of the session it runs in.
//
//   vireko_a11y_dump <pid>
//
// Prints {"windows": [...]}, each node with its role, name, text, states,
// attributes, screen extents and children; exits 1 when no application of
// that process is on the bus (yet). The GUI tests read texts, button
// order, default buttons and where to click from it, as an assistive
// technology would.
#include <cstdio>
#include <cstdlib>
#include <string>

#include <atspi/atspi.h>
#include <nlohmann/json.hpp>

namespace {

std::string take(gchar* text) {
  std::string value = text != nullptr ? text : "";
  g_free(text);
  return value;
}

// The role, named from its number: at-spi's own names for a role change
// between releases (2.56 calls a push button "button"), the numbers do not.
std::string roleOf(AtspiAccessible* accessible) {
  GError* error = nullptr;
  const AtspiRole role = atspi_accessible_get_role(accessible, &error);
  g_clear_error(&error);
  switch (role) {
    case ATSPI_ROLE_PUSH_BUTTON:
      return "push button";
    case ATSPI_ROLE_LABEL:
      return "label";
    case ATSPI_ROLE_TEXT:
      return "text";
    default:
      return take(atspi_role_get_name(role));
  }
}

nlohmann::json node(AtspiAccessible* accessible, int depth) {
  nlohmann::json result;
  GError* error = nullptr;
  result["role"] = roleOf(accessible);
  result["name"] = take(atspi_accessible_get_name(accessible, &error));
  g_clear_error(&error);

  AtspiStateSet* states = atspi_accessible_get_state_set(accessible);
  nlohmann::json stateNames = nlohmann::json::array();
  const std::pair<AtspiStateType, const char*> interesting[] = {
      {ATSPI_STATE_IS_DEFAULT, "default"}, {ATSPI_STATE_FOCUSED, "focused"},
      {ATSPI_STATE_SHOWING, "showing"},    {ATSPI_STATE_EDITABLE, "editable"},
      {ATSPI_STATE_MODAL, "modal"},        {ATSPI_STATE_ACTIVE, "active"}};
  for (const auto& [state, name] : interesting) {
    if (atspi_state_set_contains(states, state)) stateNames.push_back(name);
  }
  g_object_unref(states);
  result["states"] = stateNames;

  if (AtspiText* text = atspi_accessible_get_text_iface(accessible)) {
    result["text"] = take(atspi_text_get_text(text, 0, -1, &error));
    g_clear_error(&error);
    g_object_unref(text);
  }
  if (GHashTable* attributes = atspi_accessible_get_attributes(accessible, &error)) {
    GHashTableIter iter;
    gpointer key, value;
    g_hash_table_iter_init(&iter, attributes);
    while (g_hash_table_iter_next(&iter, &key, &value)) {
      result["attributes"][static_cast<const char*>(key)] = static_cast<const char*>(value);
    }
    g_hash_table_unref(attributes);
  }
  g_clear_error(&error);
  if (AtspiComponent* component = atspi_accessible_get_component_iface(accessible)) {
    if (AtspiRect* rect = atspi_component_get_extents(component, ATSPI_COORD_TYPE_SCREEN, &error)) {
      result["extents"] = {rect->x, rect->y, rect->width, rect->height};
      g_free(rect);
    }
    g_clear_error(&error);
    g_object_unref(component);
  }

  nlohmann::json children = nlohmann::json::array();
  const int count = depth < 32 ? atspi_accessible_get_child_count(accessible, &error) : 0;
  g_clear_error(&error);
  for (int i = 0; i < count; ++i) {
    AtspiAccessible* child = atspi_accessible_get_child_at_index(accessible, i, &error);
    g_clear_error(&error);
    if (child == nullptr) continue;
    children.push_back(node(child, depth + 1));
    g_object_unref(child);
  }
  result["children"] = children;
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <pid>\n", argv[0]);
    return 2;
  }
  const auto pid = static_cast<guint>(std::strtoul(argv[1], nullptr, 10));
  if (atspi_init() < 0) return 1;
  AtspiAccessible* desktop = atspi_get_desktop(0);
  GError* error = nullptr;
  const int count = atspi_accessible_get_child_count(desktop, &error);
  g_clear_error(&error);
  int status = 1;
  for (int i = 0; i < count; ++i) {
    AtspiAccessible* application = atspi_accessible_get_child_at_index(desktop, i, &error);
    g_clear_error(&error);
    if (application == nullptr) continue;
    if (atspi_accessible_get_process_id(application, &error) == pid) {
      nlohmann::json windows = node(application, 0)["children"];
      std::printf("%s\n", nlohmann::json{{"windows", windows}}.dump().c_str());
      status = 0;
    }
    g_clear_error(&error);
    g_object_unref(application);
  }
  g_object_unref(desktop);
  return status;
}
