// Files the virtual board reads (firmware images, scenes): regular files only, of a bounded size,
// and the reason when one cannot be read.
#pragma once

#include <cstddef>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>

namespace varnel::sim {

// Opens `path` for reading; returns the descriptor (the caller closes it). Throws std::runtime_error
// with the reason, without the path: "cannot be read: Permission denied", "is a directory", "is not
// a regular file", "is larger than 16 MB". A FIFO is refused without waiting for a writer.
int open_input_file(const std::string& path, std::size_t max_size);
// The whole file, with the same checks.
std::string read_input_file(const std::string& path, std::size_t max_size);

// A file read a piece at a time, with the same checks, the bound included for a file that grows
// while it is read (or holds more than its size says, as files in /proc do): a parser reads a large
// file through it without the whole text in memory.
class InputFileReader {
public:
    InputFileReader(const std::string& path, std::size_t max_size);
    ~InputFileReader();
    InputFileReader(const InputFileReader&) = delete;
    InputFileReader& operator=(const InputFileReader&) = delete;

    // The bytes from where the reader is to the end of the file, as an input range; reading past
    // the bound or a failed read throws std::runtime_error as open_input_file does.
    class Iterator {
    public:
        using iterator_category = std::input_iterator_tag;
        using value_type = char;
        using difference_type = std::ptrdiff_t;
        using pointer = const char*;
        using reference = const char&;

        Iterator() = default;
        explicit Iterator(InputFileReader* reader) : reader_(reader) {}
        const char& operator*() const { return reader_->buffer_[reader_->next_]; }
        Iterator& operator++() {
            ++reader_->next_;
            return *this;
        }
        void operator++(int) { ++*this; }
        // Equal to the end once the file has no more bytes (which reads the next piece when needed).
        bool operator==(const Iterator& other) const { return at_end() == other.at_end(); }

    private:
        bool at_end() const { return reader_ == nullptr || !reader_->has_next(); }
        InputFileReader* reader_ = nullptr;
    };
    Iterator begin() { return Iterator(this); }
    Iterator end() { return Iterator(); }
    // The bytes from where the reader is to the end of its current piece (reading the next piece
    // when needed), the reader moved past them; empty at the end of the file. Throws as Iterator does.
    std::string_view next_piece();
    // Back to the file's first byte, to read it again from there (and count its bytes anew).
    void rewind();

    // Reads the rest of the file, for its checks alone.
    void read_to_end();
    // The size the file said when it was opened.
    std::size_t size() const { return size_; }

private:
    static constexpr std::size_t kPiece = 64 * 1024;
    bool has_next() { return next_ < filled_ || fill(); }
    bool fill();

    int fd_ = -1;
    std::size_t max_size_;
    std::size_t size_ = 0;
    std::size_t read_ = 0;  // of the file, in all
    std::unique_ptr<char[]> buffer_;
    std::size_t next_ = 0, filled_ = 0;  // of the buffer
};

}  // namespace varnel::sim
