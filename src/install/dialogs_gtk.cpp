// The dialogs on GTK 3, loaded at run time.
//
// Nothing here links GTK: the core library sees GTK's headers only, for
// its types, and every function is looked up with dlsym into a pointer of
// exactly the header's type. A process that never shows a dialog never
// maps the library. Once loaded, GTK stays loaded: it cannot be unloaded
// safely.
#include <dlfcn.h>

#include <cstddef>
#include <memory>

#include <gtk/gtk.h>

#include "install/dialogs.h"

namespace vireko::dialogs {
namespace {

struct Gtk {
  decltype(&gtk_init_check) init_check;
  decltype(&gtk_message_dialog_new) message_dialog_new;
  decltype(&gtk_message_dialog_format_secondary_text) message_dialog_format_secondary_text;
  decltype(&gtk_message_dialog_get_message_area) message_dialog_get_message_area;
  decltype(&gtk_dialog_add_button) dialog_add_button;
  decltype(&gtk_dialog_set_default_response) dialog_set_default_response;
  decltype(&gtk_dialog_get_widget_for_response) dialog_get_widget_for_response;
  decltype(&gtk_dialog_run) dialog_run;
  decltype(&gtk_window_set_title) window_set_title;
  decltype(&gtk_window_set_position) window_set_position;
  decltype(&gtk_entry_new) entry_new;
  decltype(&gtk_entry_set_placeholder_text) entry_set_placeholder_text;
  decltype(&gtk_entry_set_activates_default) entry_set_activates_default;
  decltype(&gtk_entry_get_text) entry_get_text;
  decltype(&gtk_container_add) container_add;
  decltype(&gtk_widget_set_size_request) widget_set_size_request;
  decltype(&gtk_widget_set_halign) widget_set_halign;
  decltype(&gtk_widget_show_all) widget_show_all;
  decltype(&gtk_widget_grab_focus) widget_grab_focus;
  decltype(&gtk_widget_destroy) widget_destroy;
  decltype(&gtk_widget_hide) widget_hide;
  decltype(&gtk_widget_get_style_context) widget_get_style_context;
  decltype(&gtk_style_context_add_provider) style_context_add_provider;
  decltype(&gtk_css_provider_new) css_provider_new;
  decltype(&gtk_css_provider_load_from_data) css_provider_load_from_data;
  decltype(&gtk_events_pending) events_pending;
  decltype(&gtk_main_iteration) main_iteration;
  decltype(&gdk_display_get_default) display_get_default;
  decltype(&gdk_display_sync) display_sync;
  // GLib, reached through GTK's handle: the program links neither.
  decltype(&g_get_prgname) get_prgname;
  decltype(&g_set_prgname) set_prgname;
  decltype(&g_set_application_name) set_application_name;
  decltype(&g_object_unref) object_unref;
};

template <typename Function>
bool resolve(void* library, const char* name, Function& function) {
  function = reinterpret_cast<Function>(dlsym(library, name));
  return function != nullptr;
}

// Loads and initialises GTK; nothing when it is missing or there is no
// display to show a dialog on.
std::unique_ptr<Gtk> load() {
  void* library = dlopen("libgtk-3.so.0", RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return nullptr;
  auto gtk = std::make_unique<Gtk>();
  const bool resolved =
      resolve(library, "gtk_init_check", gtk->init_check) &&
      resolve(library, "gtk_message_dialog_new", gtk->message_dialog_new) &&
      resolve(library, "gtk_message_dialog_format_secondary_text",
              gtk->message_dialog_format_secondary_text) &&
      resolve(library, "gtk_message_dialog_get_message_area",
              gtk->message_dialog_get_message_area) &&
      resolve(library, "gtk_dialog_add_button", gtk->dialog_add_button) &&
      resolve(library, "gtk_dialog_set_default_response", gtk->dialog_set_default_response) &&
      resolve(library, "gtk_dialog_get_widget_for_response", gtk->dialog_get_widget_for_response) &&
      resolve(library, "gtk_dialog_run", gtk->dialog_run) &&
      resolve(library, "gtk_window_set_title", gtk->window_set_title) &&
      resolve(library, "gtk_window_set_position", gtk->window_set_position) &&
      resolve(library, "gtk_entry_new", gtk->entry_new) &&
      resolve(library, "gtk_entry_set_placeholder_text", gtk->entry_set_placeholder_text) &&
      resolve(library, "gtk_entry_set_activates_default", gtk->entry_set_activates_default) &&
      resolve(library, "gtk_entry_get_text", gtk->entry_get_text) &&
      resolve(library, "gtk_container_add", gtk->container_add) &&
      resolve(library, "gtk_widget_set_size_request", gtk->widget_set_size_request) &&
      resolve(library, "gtk_widget_set_halign", gtk->widget_set_halign) &&
      resolve(library, "gtk_widget_show_all", gtk->widget_show_all) &&
      resolve(library, "gtk_widget_grab_focus", gtk->widget_grab_focus) &&
      resolve(library, "gtk_widget_destroy", gtk->widget_destroy) &&
      resolve(library, "gtk_widget_hide", gtk->widget_hide) &&
      resolve(library, "gtk_widget_get_style_context", gtk->widget_get_style_context) &&
      resolve(library, "gtk_style_context_add_provider", gtk->style_context_add_provider) &&
      resolve(library, "gtk_css_provider_new", gtk->css_provider_new) &&
      resolve(library, "gtk_css_provider_load_from_data", gtk->css_provider_load_from_data) &&
      resolve(library, "gtk_events_pending", gtk->events_pending) &&
      resolve(library, "gtk_main_iteration", gtk->main_iteration) &&
      resolve(library, "gdk_display_get_default", gtk->display_get_default) &&
      resolve(library, "gdk_display_sync", gtk->display_sync) &&
      resolve(library, "g_get_prgname", gtk->get_prgname) &&
      resolve(library, "g_set_prgname", gtk->set_prgname) &&
      resolve(library, "g_set_application_name", gtk->set_application_name) &&
      resolve(library, "g_object_unref", gtk->object_unref);
  if (!resolved) return nullptr;

  // The program name becomes the window class and the name assistive
  // technologies show for the application.
  if (gtk->get_prgname() == nullptr) gtk->set_prgname("VirekoSecureStorage");
  gtk->set_application_name("Vireko Secure Storage");
  if (!gtk->init_check(nullptr, nullptr)) return nullptr;
  return gtk;
}

const Gtk& toolkit() {
  static const std::unique_ptr<Gtk> gtk = load();
  if (!gtk) throw Unavailable("no display for a dialog");
  return *gtk;
}

constexpr const char* fieldStyle = "entry { min-height: 0; padding-top: 0; padding-bottom: 0; }";

// Lets GTK finish unmapping a destroyed dialog, so that whatever runs next
// runs with no dialog on the screen.
void settle(const Gtk& gtk) {
  while (gtk.events_pending()) gtk.main_iteration();
  if (GdkDisplay* display = gtk.display_get_default()) gtk.display_sync(display);
  while (gtk.events_pending()) gtk.main_iteration();
}

}  // namespace

Answer run(const Alert& alert) {
  const Gtk& gtk = toolkit();
  struct Destroy {
    const Gtk* gtk;
    void operator()(GtkWidget* widget) const { gtk->widget_destroy(widget); }
  };
  std::unique_ptr<GtkWidget, Destroy> dialog(
      gtk.message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_OTHER, GTK_BUTTONS_NONE, "%s",
                             std::string(alert.message).c_str()),
      Destroy{&gtk});
  auto* messageDialog = reinterpret_cast<GtkMessageDialog*>(dialog.get());
  auto* window = reinterpret_cast<GtkWindow*>(dialog.get());
  auto* box = reinterpret_cast<GtkDialog*>(dialog.get());
  gtk.window_set_title(window, std::string(alert.title).c_str());
  gtk.window_set_position(window, GTK_WIN_POS_CENTER);
  if (!alert.information.empty()) {
    gtk.message_dialog_format_secondary_text(messageDialog, "%s",
                                             std::string(alert.information).c_str());
  }

  GtkWidget* entry = nullptr;
  if (alert.field) {
    entry = gtk.entry_new();
    gtk.entry_set_placeholder_text(reinterpret_cast<GtkEntry*>(entry),
                                   std::string(alert.field->placeholder).c_str());
    gtk.entry_set_activates_default(reinterpret_cast<GtkEntry*>(entry), TRUE);
    // Themes give entries a minimum height of their own (34 pixels in
    // Adwaita); lifting it lets the field have the height asked for.
    std::unique_ptr<GtkCssProvider, decltype(&g_object_unref)> css(gtk.css_provider_new(),
                                                                   gtk.object_unref);
    gtk.css_provider_load_from_data(css.get(), fieldStyle, -1, nullptr);
    gtk.style_context_add_provider(gtk.widget_get_style_context(entry),
                                   reinterpret_cast<GtkStyleProvider*>(css.get()),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    gtk.widget_set_size_request(entry, alert.field->width, alert.field->height);
    gtk.widget_set_halign(entry, GTK_ALIGN_CENTER);
    gtk.container_add(
        reinterpret_cast<GtkContainer*>(gtk.message_dialog_get_message_area(messageDialog)), entry);
  }

  // GTK lays buttons out left to right in the order they are added; the
  // first (default) button goes in last so that it sits at the right.
  // Response ids are the button indexes.
  for (std::size_t i = alert.buttons.size(); i-- > 0;) {
    gtk.dialog_add_button(box, std::string(alert.buttons[i]).c_str(), static_cast<gint>(i));
  }
  if (!alert.buttons.empty()) gtk.dialog_set_default_response(box, 0);

  gtk.widget_show_all(dialog.get());
  // A field with a placeholder leaves the focus to the default button: GTK
  // hides the placeholder while its field has the focus, and it is what
  // tells the user what to type there. A click or Tab still reaches the
  // field. A field without one takes the focus, ready for pasting.
  GtkWidget* focus = entry;
  if (entry != nullptr && !alert.field->placeholder.empty() && !alert.buttons.empty()) {
    focus = gtk.dialog_get_widget_for_response(box, 0);
  }
  if (focus != nullptr) gtk.widget_grab_focus(focus);
  const gint response = gtk.dialog_run(box);

  Answer answer;
  if (response >= 0 && static_cast<std::size_t>(response) < alert.buttons.size()) {
    answer.button = static_cast<std::size_t>(response);
  }
  if (entry != nullptr) {
    const gchar* text = gtk.entry_get_text(reinterpret_cast<GtkEntry*>(entry));
    answer.field = text != nullptr ? text : "";
  }
  gtk.widget_hide(dialog.get());
  settle(gtk);
  dialog.reset();
  settle(gtk);
  return answer;
}

}  // namespace vireko::dialogs
