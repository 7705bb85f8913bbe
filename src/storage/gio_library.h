// GLib's GIO, loaded when the keyring is first used.
//
// The browser starts one host process per connection, and a status request
// or a refused origin never touches the keyring. Linking GIO would make
// every start map and relocate it together with GLib and GObject, which
// costs more than everything else the process does. So nothing links it:
// each function is looked up with dlsym into a pointer of exactly the
// header's type. Once loaded, the library stays loaded.
#pragma once

#include <gio/gio.h>

namespace vireko {

// clang-format off
#define VIREKO_GIO_FUNCTIONS(X)                       \
  X(g_bus_get)                                        \
  X(g_bus_get_finish)                                 \
  X(g_bus_get_sync)                                   \
  X(g_cancellable_cancel)                             \
  X(g_cancellable_is_cancelled)                       \
  X(g_cancellable_new)                                \
  X(g_dbus_connection_call_sync)                      \
  X(g_dbus_connection_send_message)                   \
  X(g_dbus_connection_send_message_with_reply)        \
  X(g_dbus_connection_send_message_with_reply_finish) \
  X(g_dbus_connection_signal_subscribe)               \
  X(g_dbus_connection_signal_unsubscribe)             \
  X(g_dbus_message_get_body)                          \
  X(g_dbus_message_get_error_name)                    \
  X(g_dbus_message_get_message_type)                  \
  X(g_dbus_message_get_sender)                        \
  X(g_dbus_message_new_method_call)                   \
  X(g_dbus_message_set_body)                          \
  X(g_dbus_message_set_flags)                         \
  X(g_error_free)                                     \
  X(g_main_context_iteration)                         \
  X(g_object_ref)                                     \
  X(g_object_unref)                                   \
  X(g_source_attach)                                  \
  X(g_source_destroy)                                 \
  X(g_source_set_callback)                            \
  X(g_source_unref)                                   \
  X(g_timeout_source_new)                             \
  X(g_utf8_validate)                                  \
  X(g_variant_builder_add)                            \
  X(g_variant_builder_end)                            \
  X(g_variant_builder_init)                           \
  X(g_variant_get)                                    \
  X(g_variant_get_child_value)                        \
  X(g_variant_get_fixed_array)                        \
  X(g_variant_get_type_string)                        \
  X(g_variant_is_of_type)                             \
  X(g_variant_n_children)                             \
  X(g_variant_new)                                    \
  X(g_variant_new_fixed_array)                        \
  X(g_variant_new_parsed)                             \
  X(g_variant_ref)                                    \
  X(g_variant_ref_sink)                               \
  X(g_variant_type_checked_)                          \
  X(g_variant_unref)
// clang-format on

struct Gio {
#define VIREKO_DECLARE_FUNCTION(name) decltype(&::name) name##_;
  VIREKO_GIO_FUNCTIONS(VIREKO_DECLARE_FUNCTION)
#undef VIREKO_DECLARE_FUNCTION
};

// The loaded library, or nullptr when it is not installed (then the keyring
// cannot be reached, which callers report as a storage failure). Loads on
// the first call only.
const Gio* gio() noexcept;

}  // namespace vireko
