// The page's files, built into the program (embed_assets.cmake), so that the
// console needs nothing beside the binary and fetches nothing at run time.
#pragma once

#include <string_view>

namespace kalmo::cli::ui {

struct Asset {
    std::string_view path;         // "/index.html"
    std::string_view contentType;  // "text/html; charset=utf-8"
    std::string_view bytes;
};

// The file at path, nullptr when there is none.
const Asset* FindAsset(std::string_view path) noexcept;

// Every file, in path order.
const Asset* AssetsBegin() noexcept;
const Asset* AssetsEnd() noexcept;

}  // namespace kalmo::cli::ui
