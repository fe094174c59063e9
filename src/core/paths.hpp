// Where the program keeps its files. Only ensure_private_dir and the own-folder openers
// create folders.
#pragma once
#include <filesystem>
#include <optional>
#include <string>

namespace quorin::core {

// "morvanta" under $APPDATA when set; otherwise under $XDG_DATA_HOME, else
// $HOME/.local/share (else "."). An empty APPDATA is taken as it is.
std::filesystem::path data_dir();
std::filesystem::path db_path();  // data_dir() / "customers.db"

// $LOCALAPPDATA, else the same fallback as data_dir's base.
std::filesystem::path local_app_data_base();
// $USERPROFILE, else $HOME, else ".".
std::filesystem::path user_profile_dir();
// The user's Downloads folder, the desktop's own: XDG_DOWNLOAD_DIR when it holds an absolute
// path, else the one the user-dirs file ($XDG_CONFIG_HOME or ~/.config, user-dirs.dirs)
// names, else user_profile_dir()/Downloads. A relative or foreign path is ignored.
std::filesystem::path downloads_dir();

// Creates `dir` (and parents) with mode 0700 for the new folders; false on failure.
bool ensure_private_dir(const std::filesystem::path& dir);

// Opens `dir`, a folder inside the data folder that the program writes into, as a real
// folder: a link at its name is removed (never followed) and a folder made in its place
// (mode `mode`; its parent is made as by ensure_private_dir), so nothing written into it
// lands outside the data folder. The open descriptor (O_DIRECTORY | O_NOFOLLOW,
// close-on-exec) for the caller to close, or -1 with the system's error text in `error`.
int open_own_folder(const std::filesystem::path& dir, std::string* error = nullptr, unsigned mode = 0700);
// The same for a caller that only needs the folder to be real: the error text, or nothing.
std::optional<std::string> make_own_folder(const std::filesystem::path& dir, unsigned mode = 0700);

}  // namespace quorin::core
