// Files the virtual board reads (firmware images, scenes): regular files only, of a bounded size,
// and the reason when one cannot be read.
#pragma once

#include <cstddef>
#include <string>

namespace varnel::sim {

// Opens `path` for reading; returns the descriptor (the caller closes it). Throws std::runtime_error
// with the reason, without the path: "cannot be read: Permission denied", "is a directory", "is not
// a regular file", "is larger than 16 MB". A FIFO is refused without waiting for a writer.
int open_input_file(const std::string& path, std::size_t max_size);
// The whole file, with the same checks.
std::string read_input_file(const std::string& path, std::size_t max_size);

}  // namespace varnel::sim
