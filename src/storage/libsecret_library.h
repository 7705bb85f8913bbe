// libsecret and the GLib beneath it, loaded when the keyring is first used.
//
// The browser starts one host process per connection, and a status request
// or a refused origin never touches the keyring. Linking libsecret would make
// every start map and relocate it together with GLib, GIO, GObject and
// libgcrypt, which costs more than everything else the process does. So
// nothing links them: each function is looked up with dlsym into a pointer
// of exactly the header's type. Once loaded, the library stays loaded.
#pragma once

#define SECRET_API_SUBJECT_TO_CHANGE
#include <libsecret/secret.h>

namespace vireko {

// clang-format off
#define VIREKO_LIBSECRET_FUNCTIONS(X)               \
  X(g_bus_get_sync)                                 \
  X(g_bus_unwatch_name)                             \
  X(g_bus_watch_name_on_connection)                 \
  X(g_cancellable_cancel)                           \
  X(g_cancellable_is_cancelled)                     \
  X(g_cancellable_new)                              \
  X(g_dbus_connection_add_filter)                   \
  X(g_dbus_connection_call)                         \
  X(g_dbus_connection_call_finish)                  \
  X(g_dbus_connection_call_sync)                    \
  X(g_dbus_connection_signal_subscribe)             \
  X(g_dbus_connection_signal_unsubscribe)           \
  X(g_dbus_message_get_arg0)                        \
  X(g_dbus_message_get_interface)                   \
  X(g_dbus_message_get_member)                      \
  X(g_dbus_message_get_message_type)                \
  X(g_dbus_proxy_get_connection)                    \
  X(g_dbus_proxy_get_name)                          \
  X(g_dbus_proxy_get_name_owner)                    \
  X(g_dbus_proxy_get_object_path)                   \
  X(g_error_free)                                   \
  X(g_free)                                         \
  X(g_hash_table_insert)                            \
  X(g_hash_table_new)                               \
  X(g_hash_table_new_full)                          \
  X(g_hash_table_unref)                             \
  X(g_main_context_iteration)                       \
  X(g_object_ref)                                   \
  X(g_object_unref)                                 \
  X(g_quark_from_static_string)                     \
  X(g_set_error_literal)                            \
  X(g_source_attach)                                \
  X(g_source_destroy)                               \
  X(g_source_set_callback)                          \
  X(g_source_unref)                                 \
  X(g_str_equal)                                    \
  X(g_str_hash)                                     \
  X(g_strfreev)                                     \
  X(g_task_new)                                     \
  X(g_task_propagate_pointer)                       \
  X(g_task_return_new_error)                        \
  X(g_task_return_pointer)                          \
  X(g_timeout_source_new)                           \
  X(g_type_register_static_simple)                  \
  X(g_utf8_validate)                                \
  X(g_variant_builder_add)                          \
  X(g_variant_builder_end)                          \
  X(g_variant_builder_init)                         \
  X(g_variant_get)                                  \
  X(g_variant_get_boolean)                          \
  X(g_variant_get_child_value)                      \
  X(g_variant_get_type_string)                      \
  X(g_variant_is_of_type)                           \
  X(g_variant_n_children)                           \
  X(g_variant_new)                                  \
  X(g_variant_new_parsed)                           \
  X(g_variant_new_string)                           \
  X(g_variant_ref_sink)                             \
  X(g_variant_type_checked_)                        \
  X(g_variant_unref)                                \
  X(secret_service_create_item_dbus_path)           \
  X(secret_service_create_item_dbus_path_finish)    \
  X(secret_service_delete_item_dbus_path)           \
  X(secret_service_delete_item_dbus_path_finish)    \
  X(secret_service_decode_dbus_secret)              \
  X(secret_service_encode_dbus_secret)              \
  X(secret_service_get_session_dbus_path)           \
  X(secret_service_get_type)                        \
  X(secret_service_lock_dbus_paths)                 \
  X(secret_service_lock_dbus_paths_finish)          \
  X(secret_service_open)                            \
  X(secret_service_open_finish)                     \
  X(secret_service_read_alias_dbus_path)            \
  X(secret_service_read_alias_dbus_path_finish)     \
  X(secret_service_search_for_dbus_paths)           \
  X(secret_service_search_for_dbus_paths_finish)    \
  X(secret_service_unlock_dbus_paths)               \
  X(secret_service_unlock_dbus_paths_finish)        \
  X(secret_value_get)                               \
  X(secret_value_new)                               \
  X(secret_value_unref)
// clang-format on

struct LibSecret {
#define VIREKO_DECLARE_FUNCTION(name) decltype(&::name) name##_;
  VIREKO_LIBSECRET_FUNCTIONS(VIREKO_DECLARE_FUNCTION)
#undef VIREKO_DECLARE_FUNCTION
};

// The loaded library, or nullptr when it is not installed (then the keyring
// cannot be reached, which callers report as a storage failure). Loads on
// the first call only.
const LibSecret* libSecret() noexcept;

}  // namespace vireko
