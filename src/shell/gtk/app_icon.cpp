/*
 * Paints the icon with cairo on an off-screen surface, in 256-unit coordinates scaled to the asked
 * size, then copies the pixels into a pixbuf the caller must unref.
 */
#include "shell/gtk/app_icon.hpp"

#include <cairo.h>
#include <gdk/gdk.h>

#include <cmath>

namespace quorin::shell_gtk {

// A rounded tile in the brand's blue with a white ring and tail: the letter Q.
GdkPixbuf* draw_app_icon(int size) {
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
    // Cairo signals failure by status, not by a null pointer, so a failed surface is destroyed
    // too.
    if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(surface);
        return nullptr;
    }
    cairo_t* cr = cairo_create(surface);
    const double s = size / 256.0;
    // At size 64 the scale is 0.25: the 240-unit tile spans 60 pixels, with 2-pixel margins.
    cairo_scale(cr, s, s);

    const double x = 8, y = 8, w = 240, h = 240, r = 52;
    cairo_new_sub_path(cr);
    // Cairo joins successive arcs with straight lines, which become the tile's sides.
    cairo_arc(cr, x + w - r, y + r, r, -M_PI / 2, 0);
    cairo_arc(cr, x + w - r, y + h - r, r, 0, M_PI / 2);
    cairo_arc(cr, x + r, y + h - r, r, M_PI / 2, M_PI);
    cairo_arc(cr, x + r, y + r, r, M_PI, 3 * M_PI / 2);
    cairo_close_path(cr);
    cairo_pattern_t* g = cairo_pattern_create_linear(0, 0, 256, 256);
    cairo_pattern_add_color_stop_rgb(g, 0, 0x3b / 255.0, 0x82 / 255.0, 0xf6 / 255.0);
    cairo_pattern_add_color_stop_rgb(g, 1, 0x1d / 255.0, 0x4e / 255.0, 0xd8 / 255.0);
    cairo_set_source(cr, g);
    cairo_fill(cr);
    cairo_pattern_destroy(g);

    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_set_line_width(cr, 26);
    cairo_arc(cr, 124, 120, 64, 0, 2 * M_PI);
    cairo_stroke(cr);
    cairo_set_line_width(cr, 28);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    // The tail starts inside the ring's hole and ends past its outer radius, 64 + 13 = 77.
    cairo_move_to(cr, 150, 150);
    cairo_line_to(cr, 196, 198);
    cairo_stroke(cr);

    cairo_destroy(cr);
    cairo_surface_flush(surface);
    GdkPixbuf* pb = gdk_pixbuf_get_from_surface(surface, 0, 0, size, size);
    cairo_surface_destroy(surface);
    return pb;
}

}  // namespace quorin::shell_gtk
