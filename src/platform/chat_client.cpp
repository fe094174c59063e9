/*
 * Lists fixed places for the chat client without checking that any exists, so a caller has to test
 * each path itself.
 */
#include "platform/chat_client.hpp"

#include "core/paths.hpp"

namespace quorin::platform {

std::vector<std::filesystem::path> chat_client_candidates() {
    return {
        core::local_app_data_base() / "flatpak" / "exports" / "bin" / "com.tencent.WeChat",
        "/usr/bin/wechat",
        "/opt/wechat/wechat",
        "/opt/apps/com.tencent.wechat/files/wechat",
        "/var/lib/flatpak/exports/bin/com.tencent.WeChat",
    };
}

}  // namespace quorin::platform
