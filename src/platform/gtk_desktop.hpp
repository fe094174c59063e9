// The GTK clipboard and file dialogs. GTK is single-threaded: both are used only on the
// thread that runs the GTK main loop (the window's main thread, where synchronous
// commands run).
#pragma once
#include "platform/clipboard.hpp"
#include "platform/dialogs.hpp"

namespace quorin::platform {

class GtkSystemClipboard final : public Clipboard {
public:
    std::optional<std::string> set_text(const std::string& text) override;
    std::optional<std::string> set_image(const RgbaImage& image) override;
};

class GtkFileDialogs final : public Dialogs {
public:
    std::optional<std::filesystem::path> save(const SaveRequest& request) override;
    std::optional<std::filesystem::path> open(const OpenRequest& request) override;
    std::optional<std::filesystem::path> folder(const FolderRequest& request) override;
};

}  // namespace quorin::platform
