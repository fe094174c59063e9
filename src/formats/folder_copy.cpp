/*
 * Copies, searches and swaps folder trees, passing filesystem failures back as error codes or
 * text. An install finds its package with find_manifest_folder, sets the old folder aside with a
 * FolderSwap, copies into the target, then ends with commit() or, on failure, restore(). The
 * constructor's two flags record how far the move got, and both closing calls depend on them.
 */
#include "formats/folder_copy.hpp"

#include <system_error>

namespace quorin::formats {

namespace fs = std::filesystem;

std::optional<std::string> copy_dir_recursive(const fs::path& source, const fs::path& target) {
    std::error_code ec;
    fs::create_directories(target, ec);
    if (ec) return ec.message();
    fs::directory_iterator it(source, ec);
    if (ec) return ec.message();
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) return ec.message();
        const fs::path from = it->path();
        const fs::path to = target / from.filename();
        bool is_dir = fs::is_directory(from, ec);  // follows links
        if (ec) return ec.message();
        if (is_dir) {
            if (auto failed = copy_dir_recursive(from, to)) return failed;
            continue;
        }
        fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
        if (ec) return ec.message();
    }
    // A failed increment turns the iterator into the end, so the loop is left without reaching its
    // own check; this one catches the error.
    if (ec) return ec.message();
    return std::nullopt;
}

std::optional<fs::path> find_manifest_folder(const fs::path& folder) {
    std::error_code ec;
    if (fs::exists(fs::symlink_status(folder / "manifest.json", ec))) return folder;
    fs::directory_iterator it(folder, ec), end;
    if (ec) return std::nullopt;
    for (; it != end; it.increment(ec)) {
        if (ec) break;
        std::error_code sec;
        auto st = it->symlink_status(sec);
        if (sec || !fs::is_directory(st)) continue;
        if (auto found = find_manifest_folder(it->path())) return found;
    }
    return std::nullopt;
}

FolderSwap::FolderSwap(fs::path target, fs::path backup) : target_(std::move(target)), backup_(std::move(backup)) {
    std::error_code ec;
    existed_ = fs::exists(fs::symlink_status(target_, ec));
    if (existed_) {
        fs::rename(target_, backup_, error_);
        moved_ = !error_;
    }
}

std::error_code FolderSwap::restore() {
    std::error_code ec;
    // When stuck, the old folder still sits at target_, and the removal below would delete it.
    if (stuck()) return error_;
    fs::remove_all(target_, ec);
    // If nothing was moved aside, nothing existed before, so removing the new content is the whole
    // restoration.
    if (ec || !moved_) return ec;
    fs::rename(backup_, target_, ec);
    return ec;
}

std::error_code FolderSwap::commit() {
    std::error_code ec;
    if (moved_) fs::remove_all(backup_, ec);
    return ec;
}

}  // namespace quorin::formats
