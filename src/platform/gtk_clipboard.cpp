#include <gtk/gtk.h>

#include "core/log.hpp"
#include "core/text.hpp"
#include "platform/gtk_desktop.hpp"

namespace quorin::platform {

// GTK may only be used from the thread that runs its main loop; a call from anywhere
// else is refused rather than risked.
static ::GtkClipboard* system_clipboard() {
    if (!g_main_context_is_owner(g_main_context_default())) {
        core::log_line("app", "clipboard used outside the main thread");
        return nullptr;
    }
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return nullptr;
    return gtk_clipboard_get_for_display(display, GDK_SELECTION_CLIPBOARD);
}

std::optional<std::string> GtkSystemClipboard::set_text(const std::string& text) {
    ::GtkClipboard* cb = system_clipboard();
    if (!cb) return std::string(kClipboardUnsupported);
    if (!core::is_valid_utf8(text)) return std::string(kClipboardConversion);
    if (text.size() > static_cast<std::size_t>(G_MAXINT))
        return std::string(kClipboardUnknownPrefix) + "Could not place the specified text to the clipboard";
    gtk_clipboard_set_text(cb, text.data(), static_cast<gint>(text.size()));
    // Hand the content to a clipboard manager, when there is one, so it outlives us.
    gtk_clipboard_store(cb);
    return std::nullopt;
}

std::optional<std::string> GtkSystemClipboard::set_image(const RgbaImage& image) {
    ::GtkClipboard* cb = system_clipboard();
    if (!cb) return std::string(kClipboardUnsupported);
    if (image.width <= 0 || image.height <= 0 ||
        image.pixels.size() != static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height) * 4 ||
        static_cast<std::size_t>(image.width) * 4 > static_cast<std::size_t>(G_MAXINT))
        return std::string(kClipboardConversion);
    GBytes* bytes = g_bytes_new(image.pixels.data(), image.pixels.size());
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, image.width, image.height,
                                                  image.width * 4);
    g_bytes_unref(bytes);
    if (!pixbuf) return std::string(kClipboardConversion);
    // GTK offers the picture in every image format it can write (PNG among them), which
    // is what other programs paste.
    gtk_clipboard_set_image(cb, pixbuf);
    gtk_clipboard_store(cb);
    g_object_unref(pixbuf);
    return std::nullopt;
}

}  // namespace quorin::platform
