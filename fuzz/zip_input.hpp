// Turns a fuzz input into a zip file on disk. Input that begins "PK" is written as it is,
// so the zip layer itself gets mutated bytes; any other input is a list of entries, each
// starting on a line "=== <name>" (a name ending " ->" makes that entry a symbolic link
// whose target is its content), which is packed with libzip. Mutating packed entries
// reaches the XML and path handling far sooner than flipping bytes inside a deflated
// stream whose checksums then fail.
#pragma once
#include <zip.h>

#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace quorin_fuzz {

struct PackedEntry {
    std::string name;
    std::string content;
    bool link = false;
};

inline std::vector<PackedEntry> split_entries(std::string_view input) {
    std::vector<PackedEntry> out;
    PackedEntry* current = nullptr;
    std::size_t at = 0;
    while (at < input.size()) {
        std::size_t end = input.find('\n', at);
        std::string_view line = input.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
        if (line.substr(0, 4) == "=== ") {
            PackedEntry e;
            e.name = std::string(line.substr(4));
            if (e.name.size() >= 3 && e.name.compare(e.name.size() - 3, 3, " ->") == 0) {
                e.name.resize(e.name.size() - 3);
                e.link = true;
            }
            out.push_back(std::move(e));
            current = &out.back();
        } else if (current) {
            current->content.append(line);
            if (end != std::string_view::npos) current->content.push_back('\n');
        }
        if (end == std::string_view::npos) break;
        at = end + 1;
    }
    for (PackedEntry& e : out)
        if (e.link && !e.content.empty() && e.content.back() == '\n') e.content.pop_back();
    return out;
}

// Writes the zip for `input` at `path`; false when libzip refuses the entries (a name it
// cannot store), which the caller treats as an uninteresting input.
inline bool write_zip_input(std::string_view input, const std::filesystem::path& path) {
    std::filesystem::remove(path);
    if (input.substr(0, 2) == "PK") {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(input.data(), std::streamsize(input.size()));
        return bool(out);
    }
    int err = 0;
    zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    if (!z) std::abort();
    std::vector<PackedEntry> entries = split_entries(input);
    bool ok = true;
    for (const PackedEntry& e : entries) {
        zip_source_t* src = zip_source_buffer(z, e.content.data(), e.content.size(), 0);
        if (!src) std::abort();
        zip_int64_t index = zip_file_add(z, e.name.c_str(), src, ZIP_FL_ENC_UTF_8);
        if (index < 0) {
            zip_source_free(src);
            ok = false;
            break;
        }
        zip_set_file_compression(z, zip_uint64_t(index), ZIP_CM_STORE, 0);
        if (e.link)
            zip_file_set_external_attributes(z, zip_uint64_t(index), 0, ZIP_OPSYS_UNIX, (0120777u) << 16);
    }
    if (!ok) {
        zip_discard(z);
        return false;
    }
    if (zip_close(z) != 0) {
        zip_discard(z);
        return false;
    }
    return true;
}

}  // namespace quorin_fuzz
