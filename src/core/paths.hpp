// Where the program keeps its files. Nothing here creates a folder.
#pragma once
#include <filesystem>

namespace quorin::core {

// "morvanta" under $APPDATA when set; otherwise under $XDG_DATA_HOME, else
// $HOME/.local/share (else "."). An empty APPDATA is taken as it is.
std::filesystem::path data_dir();
std::filesystem::path db_path();  // data_dir() / "customers.db"

// $LOCALAPPDATA, else the same fallback as data_dir's base.
std::filesystem::path local_app_data_base();
// $USERPROFILE, else $HOME, else ".".
std::filesystem::path user_profile_dir();
// The user's Downloads folder: XDG_DOWNLOAD_DIR when set, else user_profile_dir()/Downloads.
std::filesystem::path downloads_dir();

// Creates `dir` (and parents) with mode 0700 for the new folders; false on failure.
bool ensure_private_dir(const std::filesystem::path& dir);

}  // namespace quorin::core
