/*
 * Reads one folder's page files into a map keyed by request path and answers lookups from it.
 * findPageDir chooses the folder, load fills the map, and find returns pointers into it, which a
 * later load makes invalid by clearing the map.
 */
#include "page_files.h"

#include <filesystem>
#include <fstream>
#include <sstream>

namespace quorvel::web {

namespace fs = std::filesystem;

namespace {

struct Type {
    const char* extension;
    const char* content_type;
};
// Extensions are compared exactly, case included; a file with any other extension is not loaded.
constexpr Type kTypes[] = {
    {".html", "text/html; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".svg", "image/svg+xml"},
    {".png", "image/png"},
    {".ico", "image/x-icon"},
    {".webmanifest", "application/manifest+json"},
};

// Page files are small; anything larger is no page file.
constexpr std::uintmax_t kMaxFileBytes = 4u << 20;

bool hasIndex(const fs::path& dir) {
    std::error_code ec;
    return fs::is_regular_file(dir / "index.html", ec);
}

}  // namespace

bool PageFiles::load(const std::string& dir, std::string& error) {
    std::error_code ec;
    files_.clear();
    for (const fs::directory_entry& e : fs::directory_iterator(dir, ec)) {
        // file_size returns the largest possible value when it fails, so such a file is skipped
        // here as too large.
        if (!e.is_regular_file(ec) || e.file_size(ec) > kMaxFileBytes) continue;
        const std::string ext = e.path().extension().string();
        for (const Type& t : kTypes) {
            if (ext != t.extension) continue;
            std::ifstream in(e.path(), std::ios::binary);
            std::ostringstream body;
            body << in.rdbuf();
            // A file that cannot be opened is left out and the rest still load.
            if (!in) break;
            files_["/" + e.path().filename().string()] = PageFile{t.content_type, body.str()};
        }
    }
    if (ec) {
        error = "cannot read the page folder " + dir + ": " + ec.message();
        return false;
    }
    if (files_.find("/index.html") == files_.end()) {
        error = "the page folder " + dir + " holds no index.html";
        return false;
    }
    return true;
}

const PageFile* PageFiles::find(std::string_view target) const {
    // Without a '?', find gives npos and substr keeps the whole target.
    target = target.substr(0, target.find('?'));
    if (target == "/") target = "/index.html";
    const auto it = files_.find(target);
    return it == files_.end() ? nullptr : &it->second;
}

std::string findPageDir(const std::string& dir, const std::string& program,
                        const std::string& build_dir) {
    if (!dir.empty()) return dir;
    std::error_code ec;
    // Links are resolved before the two steps up, so a program started through a link leads to its
    // real prefix.
    const fs::path installed =
        fs::weakly_canonical(fs::path(program), ec).parent_path().parent_path() / "share" /
        "quorvel" / "web";
    if (!ec && hasIndex(installed)) return installed.string();
    return build_dir;
}

}  // namespace quorvel::web
