// The system clipboard: text and RGBA pictures. The window offers the GTK clipboard;
// without a window (the loopback door) there is no clipboard to write to.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

namespace quorin::core {
class Services;
}

namespace quorin::platform {

// A decoded picture: 8-bit RGBA, rows top to bottom, pixels left to right.
struct RgbaImage {
    int width = 0;
    int height = 0;
    std::string pixels;  // width * height * 4 bytes
};

// The failure texts the commands pass on to the user.
inline constexpr const char* kClipboardHeld =
    "The native clipboard is not accessible due to being held by another party.";
inline constexpr const char* kClipboardUnsupported =
    "The selected clipboard is not supported with the current system configuration.";
inline constexpr const char* kClipboardConversion =
    "The image or the text that was about the be transferred to/from the clipboard could not be converted to the "
    "appropriate format.";
inline constexpr const char* kClipboardUnknownPrefix = "Unknown error while interacting with the clipboard: ";

class Clipboard {
public:
    virtual ~Clipboard() = default;
    // Replace the clipboard's content. nullopt on success, else the clipboard's error text.
    virtual std::optional<std::string> set_text(const std::string& text) = 0;
    virtual std::optional<std::string> set_image(const RgbaImage& image) = 0;
};

// Stands in when no window is there: every write is refused as unsupported.
class NoClipboard final : public Clipboard {
public:
    std::optional<std::string> set_text(const std::string&) override { return std::string(kClipboardUnsupported); }
    std::optional<std::string> set_image(const RgbaImage&) override { return std::string(kClipboardUnsupported); }
};

// The clipboard the front door provided, else NoClipboard.
Clipboard& clipboard(core::Services& services);

}  // namespace quorin::platform
