#pragma once

// The page's files, read once at start-up and served from memory: no request
// ever opens a file, so no request path can reach anything else.

#include <map>
#include <string>
#include <string_view>

namespace quorvel::web {

struct PageFile {
    std::string type;  // the Content-Type
    std::string body;
};

class PageFiles {
  public:
    // Reads the regular files of dir (not its folders) whose names end in a
    // known type; false, with the reason, when dir holds no index.html.
    bool load(const std::string& dir, std::string& error);

    // The file a request target names ("/" is /index.html; a query is
    // ignored), or null.
    const PageFile* find(std::string_view target) const;

  private:
    std::map<std::string, PageFile, std::less<>> files_;  // "/index.html" ...
};

// Where the page is: dir when given, else the installed folder beside the
// program (<prefix>/share/quorvel/web for <prefix>/sbin/quorvel-web), else
// build_dir (where the build puts the page together, for a program run from
// the build tree).
std::string findPageDir(const std::string& dir, const std::string& program,
                        const std::string& build_dir);

}  // namespace quorvel::web
