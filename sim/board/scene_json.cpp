#include "board/scene_json.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "board/scene.h"
#include "core/input_file.h"

namespace varnel::sim {

namespace {

using nlohmann::ordered_json;

// Builds the document from the parser's events as nlohmann's own builder does, and notes the first
// key given twice. The parser reads each string into one buffer of its own, kept from token to token
// and handed to key() and string(); grown a character at a time, it doubles, touching twice the
// longest string's size in pages. So the buffer is given room for the rest of the input once, at the
// first key (untouched room costs no pages); a short string is copied out of it, the room staying, and
// one that fills half the room or more is taken whole, the buffer given room anew for what is left.
class DocumentBuilder final : public ordered_json::json_sax_t {
public:
    // `input_size`: the bytes of the text, or of the file as its size says (none known: 0).
    DocumentBuilder(const std::string& field, std::size_t input_size) : field_(field), room_(input_size) {}

    bool null() override { return add(nullptr); }
    bool boolean(bool v) override { return add(v); }
    bool number_integer(number_integer_t v) override { return add(v); }
    bool number_unsigned(number_unsigned_t v) override { return add(v); }
    bool number_float(number_float_t v, const string_t&) override { return add(v); }
    bool string(string_t& v) override {
        if (2 * v.size() < room_) return add(string_t(v));
        room_ -= std::min(room_, v.size());  // what the string took of the input (escapes only shrink it)
        ordered_json taken(std::move(v));
        v.reserve(room_);
        return add(std::move(taken));
    }
    bool binary(binary_t& v) override { return add(ordered_json::binary(std::move(v))); }
    bool start_object(std::size_t) override {
        open_.push_back(place(ordered_json::object()));
        return true;
    }
    bool key(string_t& k) override {
        auto& members = open_.back()->get_ref<ordered_json::object_t&>();
        const auto [at, fresh] = members.emplace(k, ordered_json());
        if (!fresh && duplicate_.empty()) duplicate_ = k;
        member_ = &at->second;
        if (!given_room_) {
            k.reserve(room_);
            given_room_ = true;
        }
        return true;
    }
    bool end_object() override {
        open_.pop_back();
        return true;
    }
    bool start_array(std::size_t) override {
        open_.push_back(place(ordered_json::array()));
        return true;
    }
    bool end_array() override {
        open_.pop_back();
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const ordered_json::exception& e) override {
        throw SceneError(field_ + ": not valid JSON (" + e.what() + ")");
    }

    // The document, once the parser has read all of it.
    ordered_json take() {
        if (!duplicate_.empty())
            throw SceneError(field_ + ": the key \"" + duplicate_ + "\" is given twice in one object");
        return std::move(root_);
    }

private:
    bool add(ordered_json v) {
        place(std::move(v));
        return true;
    }
    // Puts a value where the parser is: the whole document, the next element of the array being
    // read, or the member whose key came last.
    ordered_json* place(ordered_json v) {
        if (open_.empty()) {
            root_ = std::move(v);
            return &root_;
        }
        if (open_.back()->is_array()) {
            auto& elements = open_.back()->get_ref<ordered_json::array_t&>();
            elements.push_back(std::move(v));
            return &elements.back();
        }
        *member_ = std::move(v);
        return member_;
    }

    const std::string& field_;
    ordered_json root_;
    std::vector<ordered_json*> open_;  // the objects and arrays being read, innermost last
    ordered_json* member_ = nullptr;
    std::string duplicate_;
    std::size_t room_;  // at least the longest string still to come
    bool given_room_ = false;
};

}  // namespace

ordered_json parse_scene_json(const std::string& text, const std::string& field) {
    DocumentBuilder builder(field, text.size());
    ordered_json::sax_parse(text, &builder);
    return builder.take();
}

ordered_json parse_scene_json(InputFileReader& file, const std::string& field) {
    DocumentBuilder builder(field, file.size());
    try {
        ordered_json::sax_parse(file.begin(), file.end(), &builder);
    } catch (const SceneError&) {
        // Read whole, the file would have been refused for its size before its text was looked at.
        file.read_to_end();
        throw;
    }
    return builder.take();
}

}  // namespace varnel::sim
