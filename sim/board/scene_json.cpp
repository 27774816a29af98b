#include "board/scene_json.h"

#include <algorithm>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <utility>
#include <vector>

#include <boost/json/basic_parser_impl.hpp>

#include "board/scene.h"
#include "core/input_file.h"

namespace varnel::sim {

namespace {

using nlohmann::ordered_json;

// Builds the document from the parser's events as nlohmann's own builder does, and notes the first
// key given twice. The parser reads each string into one buffer, kept from token to token and handed
// to key() and string(); grown a character at a time, it doubles, touching twice the longest string's
// size in pages. So the buffer is given room for the rest of the input once, at the first key or
// string (untouched room costs no pages); a short string is copied out of it, the room staying, and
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
        give_room(k);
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

    // The parser's string buffer is given room for the rest of the input, the first time.
    void give_room(string_t& buffer) {
        if (given_room_) return;
        buffer.reserve(room_);
        given_room_ = true;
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

// Boost.JSON's parser handing its events to the builder, as nlohmann's parser would. It reads a long
// string at memory speed and gives it in parts (appended to one buffer, which the builder takes or
// copies), where nlohmann's lexer handles each character and keeps a second copy of the token for its
// messages. Numbers are read from their text as nlohmann reads them. It refuses what nlohmann's
// parser refuses (or more: a byte order mark, trailing text), so a document it accepts is the one
// nlohmann would build; a refusal is left to nlohmann, whose message is the one given.
class FastEvents {
public:
    static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
    static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
    static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);
    static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
    using error_code = boost::json::error_code;
    using string_view = boost::json::string_view;

    explicit FastEvents(DocumentBuilder& builder) : builder_(builder) {}

    bool on_document_begin(error_code&) { return true; }
    bool on_document_end(error_code&) { return true; }
    bool on_array_begin(error_code&) { return builder_.start_array(kUnknownSize); }
    bool on_array_end(std::size_t, error_code&) { return builder_.end_array(); }
    bool on_object_begin(error_code&) { return builder_.start_object(kUnknownSize); }
    bool on_object_end(std::size_t, error_code&) { return builder_.end_object(); }
    bool on_string_part(string_view s, std::size_t, error_code&) { return append(s); }
    bool on_string(string_view s, std::size_t, error_code&) {
        append(s);
        builder_.string(text_);
        text_.clear();
        return true;
    }
    bool on_key_part(string_view s, std::size_t, error_code&) { return append(s); }
    bool on_key(string_view s, std::size_t, error_code&) {
        append(s);
        builder_.key(text_);
        text_.clear();
        return true;
    }
    bool on_number_part(string_view s, error_code&) {
        number_.append(s.data(), s.size());
        return true;
    }
    bool on_int64(std::int64_t, string_view s, error_code& ec) { return number(s, ec); }
    bool on_uint64(std::uint64_t, string_view s, error_code& ec) { return number(s, ec); }
    bool on_double(double, string_view s, error_code& ec) { return number(s, ec); }
    bool on_bool(bool v, error_code&) { return builder_.boolean(v); }
    bool on_null(error_code&) { return builder_.null(); }
    bool on_comment_part(string_view, error_code&) { return true; }  // comments are refused
    bool on_comment(string_view, error_code&) { return true; }

private:
    static constexpr std::size_t kUnknownSize = static_cast<std::size_t>(-1);

    bool append(string_view s) {
        builder_.give_room(text_);
        text_.append(s.data(), s.size());
        return true;
    }
    // nlohmann's reading: a whole number that fits 64 bits is one (signed when negative), anything
    // else the double nearest to it (as strtod gives it; from_chars finds the same, faster), refused
    // when not finite.
    bool number(string_view last, error_code& ec) {
        number_.append(last.data(), last.size());
        const char* first = number_.data();
        const char* end = first + number_.size();
        if (number_.find_first_of(".eE") == std::string::npos) {
            if (number_.front() == '-') {
                std::int64_t x = 0;
                if (std::from_chars(first, end, x).ec == std::errc{}) return builder_.number_integer(x) && clear_number();
            } else {
                std::uint64_t x = 0;
                if (std::from_chars(first, end, x).ec == std::errc{}) return builder_.number_unsigned(x) && clear_number();
            }
        }
        double d = 0;
        if (std::from_chars(first, end, d).ec != std::errc{}) {  // beyond a double's range: strtod's value
            const std::lconv* locale = std::localeconv();
            const char point = locale && locale->decimal_point ? *locale->decimal_point : '.';
            std::replace(number_.begin(), number_.end(), '.', point);
            d = std::strtod(number_.c_str(), nullptr);
        }
        if (!std::isfinite(d)) {
            ec = boost::json::error::exponent_overflow;
            return false;
        }
        return builder_.number_float(d, number_) && clear_number();
    }
    bool clear_number() {
        number_.clear();
        return true;
    }

    DocumentBuilder& builder_;
    std::string text_;    // the string or key being read
    std::string number_;  // the number being read
};

using FastParser = boost::json::basic_parser<FastEvents>;

boost::json::parse_options fast_options() {
    boost::json::parse_options o;
    o.max_depth = static_cast<std::size_t>(-1);  // nlohmann's parser has no bound either
    return o;
}

// Whether the parser took all of `piece` without an error (it stops early at text after the document).
bool feed(FastParser& parser, bool more, std::string_view piece) {
    boost::json::error_code ec;
    const std::size_t took = parser.write_some(more, piece.data(), piece.size(), ec);
    return !ec && took == piece.size();
}

}  // namespace

ordered_json parse_scene_json(const std::string& text, const std::string& field) {
    {
        DocumentBuilder builder(field, text.size());
        FastParser parser(fast_options(), builder);
        if (feed(parser, false, text)) return builder.take();
    }
    DocumentBuilder builder(field, text.size());
    ordered_json::sax_parse(text, &builder);
    return builder.take();
}

ordered_json parse_scene_json(InputFileReader& file, const std::string& field) {
    {
        DocumentBuilder builder(field, file.size());
        FastParser parser(fast_options(), builder);
        bool fed = true;
        for (std::string_view piece = file.next_piece(); fed && !piece.empty();)
            if ((fed = feed(parser, true, piece))) piece = file.next_piece();
        if (fed && feed(parser, false, {})) return builder.take();
    }
    file.rewind();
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
