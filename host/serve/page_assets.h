// The page's files (page/), built into docreg so that the service serves them from memory and
// needs nothing beside itself. Made by embed.cmake.
#pragma once

#include <cstddef>

namespace host::serve {

struct PageAsset {
  const char* path;  // "/page.js"; "/" for index.html
  const char* type;  // its Content-Type
  const unsigned char* data;
  std::size_t size;
};

extern const PageAsset kPageAssets[];
extern const std::size_t kPageAssetCount;

}  // namespace host::serve
