/*
 * Realizes a throwaway popup window, opens an OpenGL context on it and matches the driver's
 * renderer name against known software rasterizers.
 */
#include "shell/gtk/rendering.hpp"

#include <epoxy/gl.h>
#include <gtk/gtk.h>

#include <string>

#include "core/log.hpp"
#include "core/text.hpp"

namespace quorin::shell_gtk {

namespace {

// Matches substrings in lower case, so version details around the name don't matter; an empty name
// matches none and counts as hardware.
bool software_renderer(std::string_view shown) {
    const std::string name = core::ascii_lower(shown);
    for (const char* soft : {"llvmpipe", "softpipe", "swrast", "software", "lavapipe"})
        if (name.find(soft) != std::string::npos) return true;
    return false;
}

bool window_renders_in_software(GdkWindow* window) {
    GError* error = nullptr;
    GdkGLContext* context = gdk_window_create_gl_context(window, &error);
    if (context && gdk_gl_context_realize(context, &error)) {
        gdk_gl_context_make_current(context);
        const auto* renderer = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
        // Copied while the context is still current, since the string belongs to the driver.
        std::string name = renderer ? renderer : "";
        gdk_gl_context_clear_current();
        g_object_unref(context);
        core::log_line("app", "OpenGL renderer: " + (name.empty() ? std::string("unknown") : name));
        return software_renderer(name);
    }
    // Reached when creating or realizing the context failed; in the second case the context still
    // needs its unref.
    core::log_line("app", std::string("no OpenGL for the window: ") + (error ? error->message : "unknown reason"));
    if (error) g_error_free(error);
    if (context) g_object_unref(context);
    return true;
}

}  // namespace

bool renders_in_software() {
    GtkWidget* probe = gtk_window_new(GTK_WINDOW_POPUP);
    // Realizing creates the GdkWindow without mapping it on screen.
    gtk_widget_realize(probe);
    const bool soft = window_renders_in_software(gtk_widget_get_window(probe));
    gtk_widget_destroy(probe);
    return soft;
}

}  // namespace quorin::shell_gtk
