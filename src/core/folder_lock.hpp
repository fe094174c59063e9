// One program per data folder: two programs on the same files would overwrite each other's
// database writes, address file and state. The holder keeps an exclusive flock on
// `quorin.lock` in the data folder for as long as it runs (the kernel lets go when the
// process ends, however it ends).
#pragma once
#include <optional>
#include <string>

namespace quorin::core {

// How long a start waits for a holder that is on its way out (an update starts the new
// version shortly before the old one ends).
inline constexpr int kFolderHandOverMs = 3000;

// Whether this process can keep its data in the data folder: the folder exists or can be
// made, and a file can be created and written in it. Answers nothing when it can, else the
// reason in Chinese, naming the folder, for the program to say before it ends: a folder
// on a read-only mount or owned by another user, or an APPDATA that is not text.
std::optional<std::string> check_data_folder();

// Takes the data folder for this process, before anything in it is written; `serving` is
// recorded beside our process id so that a later start can say where our address is.
// Answers nullopt when the folder is ours (or, when it is not a folder at all, leaves the
// refusal to the database's opening), else the one line that says why we cannot run.
std::optional<std::string> hold_data_folder(bool serving);

}  // namespace quorin::core
