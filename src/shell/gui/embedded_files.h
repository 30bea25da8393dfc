// Files built into the executable: the page's assets and the window icon.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace ruze::shell {

struct EmbeddedFile {
    std::string_view path;  // "/index.html", "/assets/index-1a2b.js"
    std::string_view mime;
    const unsigned char* data;
    std::size_t size;
};

// Every file of the page, sorted by path.
std::span<const EmbeddedFile> page_files();
// The window icon: one 128 x 128 RGBA PNG at "/icon.png".
std::span<const EmbeddedFile> icon_files();

// What the page's URI scheme answers for a request path (query already removed).
struct AssetResponse {
    int status;  // 200 or 404
    std::string_view mime;
    std::string_view body;
};
// "/" is "/index.html"; anything not among the page's files is 404.
AssetResponse serve_page_asset(std::string_view path);

}  // namespace ruze::shell
