#include "core/json_text.h"

#include <algorithm>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace larkway::json_text {
namespace {

// Scalars use the library's own text: its string escapes (\b \f \n \r \t, \u00xx for the
// other control characters, nothing else) and its shortest round-trip reals with a fraction
// are exactly the forms the files need.
void write_scalar(const Json& value, std::string& out) {
    out += value.dump(-1, ' ', false, Json::error_handler_t::strict);
}

void write_spaced(const Json& value, bool sort_keys, std::string& out) {
    if (value.is_object()) {
        std::vector<std::pair<std::string, const Json*>> entries;
        entries.reserve(value.size());
        for (auto it = value.begin(); it != value.end(); ++it) entries.emplace_back(it.key(), &*it);
        if (sort_keys) {
            std::sort(entries.begin(), entries.end(),
                      [](const auto& a, const auto& b) { return a.first < b.first; });
        }
        out += '{';
        bool first = true;
        for (const auto& [key, child] : entries) {
            if (!first) out += ", ";
            first = false;
            write_scalar(Json(key), out);
            out += ": ";
            write_spaced(*child, sort_keys, out);
        }
        out += '}';
    } else if (value.is_array()) {
        out += '[';
        bool first = true;
        for (const auto& child : value) {
            if (!first) out += ", ";
            first = false;
            write_spaced(child, sort_keys, out);
        }
        out += ']';
    } else {
        write_scalar(value, out);
    }
}

// Builds a document from the parser's events, refusing nesting deeper than MAX_DEPTH.
// The library's own builder inserts every object member through a linear search for
// a key already there, so one object with 100,000 members takes minutes; here objects
// past a few members get a hash index of their keys.
class DocumentBuilder : public nlohmann::json_sax<Json> {
  public:
    bool null() override { return add(Json(nullptr)); }
    bool boolean(bool value) override { return add(Json(value)); }
    bool number_integer(number_integer_t value) override { return add(Json(value)); }
    bool number_unsigned(number_unsigned_t value) override { return add(Json(value)); }
    bool number_float(number_float_t value, const string_t&) override { return add(Json(value)); }
    bool string(string_t& value) override { return add(Json(std::move(value))); }
    bool binary(binary_t& value) override { return add(Json::binary(std::move(value))); }
    bool start_object(std::size_t) override { return open(Json::object()); }
    bool start_array(std::size_t) override { return open(Json::array()); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }
    bool key(string_t& name) override {
        stack_.back().key = std::move(name);
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return false;
    }

    bool complete() const { return done_ && stack_.empty(); }
    Json take() { return std::move(root_); }

  private:
    // Objects up to this size find a repeated key by a plain search.
    static constexpr std::size_t INDEX_FROM = 16;

    struct Frame {
        Json* value;
        std::string key;  // the member name waiting for its value (objects)
        std::unordered_map<std::string, std::size_t> index;  // member name -> place
    };

    // Places `value` in the open container (or as the root); the placed value's address.
    Json* place(Json&& value) {
        if (stack_.empty()) {
            root_ = std::move(value);
            done_ = true;
            return &root_;
        }
        Frame& frame = stack_.back();
        if (frame.value->is_array()) {
            auto& items = frame.value->get_ref<Json::array_t&>();
            items.push_back(std::move(value));
            return &items.back();
        }
        auto& members = frame.value->get_ref<Json::object_t&>();
        if (std::optional<std::size_t> at = find(frame, members)) {
            (members.begin() + *at)->second = std::move(value);
            return &(members.begin() + *at)->second;
        }
        if (!frame.index.empty() || members.size() >= INDEX_FROM) {
            if (frame.index.empty())
                for (std::size_t i = 0; i < members.size(); ++i)
                    frame.index.emplace((members.begin() + i)->first, i);
            frame.index.emplace(frame.key, members.size());
        }
        members.emplace_back(std::move(frame.key), std::move(value));
        return &members.back().second;
    }

    static std::optional<std::size_t> find(const Frame& frame, const Json::object_t& members) {
        if (!frame.index.empty()) {
            auto it = frame.index.find(frame.key);
            if (it == frame.index.end()) return std::nullopt;
            return it->second;
        }
        for (std::size_t i = 0; i < members.size(); ++i)
            if ((members.begin() + i)->first == frame.key) return i;
        return std::nullopt;
    }

    bool add(Json&& value) {
        if (done_ && stack_.empty()) return false;
        place(std::move(value));
        return true;
    }
    bool open(Json&& container) {
        if (stack_.size() >= static_cast<std::size_t>(MAX_DEPTH)) return false;
        if (done_ && stack_.empty()) return false;
        Json* placed = place(std::move(container));
        stack_.push_back(Frame{placed, {}, {}});
        return true;
    }
    bool close() {
        stack_.pop_back();
        return true;
    }

    Json root_;
    bool done_ = false;
    std::vector<Frame> stack_;
};

}  // namespace

std::string canonical(const Json& value) {
    std::string out;
    write_spaced(value, true, out);
    return out;
}

std::string spaced(const Json& value) {
    std::string out;
    write_spaced(value, false, out);
    return out;
}

std::string indented(const Json& value, int indent) {
    return value.dump(indent, ' ', false, Json::error_handler_t::strict);
}

std::string compact_ascii(const Json& value) {
    return value.dump(-1, ' ', true, Json::error_handler_t::strict);
}

Json parse_or_discarded(std::string_view text) {
    DocumentBuilder builder;
    if (!Json::sax_parse(text, &builder) || !builder.complete())
        return Json(Json::value_t::discarded);
    return builder.take();
}

}  // namespace larkway::json_text
