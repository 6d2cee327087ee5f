/*
 * Asks whichever process already holds the application id to show its window, or tells the user in
 * a modal dialog why nothing starts.
 */
#include "desktop/window/running_window.h"

#include <gio/gio.h>
#include <gtk/gtk.h>

#include "desktop/shell/single_instance.h"

namespace vusk::desktop {

bool ActivateRunningWindow(const std::string& lock_id) {
  GApplication* app = g_application_new(gtkApplicationID(lock_id).c_str(), G_APPLICATION_DEFAULT_FLAGS);
  bool remote = false;
  // Registering succeeds for the first holder of the id too, so only the remote flag proves
  // another process owns it; a failed registration leaves the result false.
  if (g_application_register(app, nullptr, nullptr) && g_application_get_is_remote(app)) {
    remote = true;
    g_application_activate(app);
    // The activation is a message on the bus: it must have left before we end.
    if (GDBusConnection* bus = g_application_get_dbus_connection(app)) g_dbus_connection_flush_sync(bus, nullptr, nullptr);
  }
  g_object_unref(app);
  return remote;
}

void ShowStartRefused(const std::string& message) {
  if (!gtk_init_check(nullptr, nullptr)) return;
  // The "%s" keeps percent signs in the message from being read as format directives.
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_NONE, "%s",
                                             message.c_str());
  gtk_dialog_add_button(GTK_DIALOG(dialog), "关闭", GTK_RESPONSE_CLOSE);
  gtk_window_set_title(GTK_WINDOW(dialog), "VUSKHalvane");
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
}

}  // namespace vusk::desktop
