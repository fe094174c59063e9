// The application's icon (window and tray), drawn by the program itself so it needs no
// image file or image loader at run time.
#pragma once

typedef struct _GdkPixbuf GdkPixbuf;

namespace quorin::shell_gtk {
// A new reference to a size x size picture, or nullptr when it cannot be drawn.
GdkPixbuf* draw_app_icon(int size);
}
