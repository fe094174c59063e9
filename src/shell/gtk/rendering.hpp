// Whether the display draws OpenGL in software only (llvmpipe and the like: a virtual
// display, a machine without a graphics driver). There the web view's accelerated
// compositing is no acceleration: every frame of an animation is composited on the
// processor, by as many threads as there are cores.
#pragma once

namespace quorin::shell_gtk {

// Asks the display's OpenGL implementation, through a window of its own that is never
// shown (a window OpenGL was asked for is painted through OpenGL from then on). No
// OpenGL at all counts as software too. GTK must be initialised.
bool renders_in_software();

}  // namespace quorin::shell_gtk
