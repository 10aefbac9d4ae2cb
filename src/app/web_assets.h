// The web console's built-in files, compiled into the agent at build time (library `assets`, generated from
// src/main/templates and the console's npm packages). Read-only data: any thread may call.
#pragma once

#include <span>
#include <string_view>

namespace app {

// One entry of the built-in template set: "/", "/templates" (directories) and "/templates/<name>.tmpl" files.
struct AssetEntry {
  std::string_view path;
  bool isDir;
  std::string_view content;
};

// A file the console serves as it is (CSS toolkit, icon font), under its URL path ("/assets/...").
struct StaticFile {
  std::string_view path;
  std::string_view content;
};

std::span<const AssetEntry> Assets();
std::span<const StaticFile> StaticFiles();

}  // namespace app
