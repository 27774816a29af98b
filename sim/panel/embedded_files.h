// The panel page's files, built into the program (see cmake/embed_files.cmake).
#pragma once

#include <cstddef>

namespace varnel::sim::panel {

struct EmbeddedFile {
    const char* path;  // "/index.html"
    const unsigned char* data;
    std::size_t size;
};

extern const EmbeddedFile kEmbeddedFiles[];
extern const std::size_t kEmbeddedFileCount;

}  // namespace varnel::sim::panel
