#include "base/json_edit.hpp"

#include <algorithm>
#include <cctype>
#include <limits>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "base/text.hpp"

namespace kiv {

namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

struct Reader {
    const std::string& text;
    std::size_t depth_limit;
    bool comments;
    std::size_t pos = 0;
    std::optional<JsonFault> fault;

    bool fail(JsonFault why) {
        if (!fault) fault = why;
        return false;
    }
    bool at(char c) const { return pos < text.size() && text[pos] == c; }

    bool skip_space() {
        while (pos < text.size()) {
            const char c = text[pos];
            if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
                ++pos;
            } else if (comments && text.compare(pos, 2, "//") == 0) {
                const std::size_t line_end = text.find('\n', pos);
                pos = line_end == std::string::npos ? text.size() : line_end;
            } else if (comments && text.compare(pos, 2, "/*") == 0) {
                const std::size_t comment_end = text.find("*/", pos + 2);
                if (comment_end == std::string::npos) return fail(JsonFault::NotJson);
                pos = comment_end + 2;
            } else {
                break;
            }
        }
        return true;
    }

    // A string's text, its escapes checked here and resolved by nlohmann (which also refuses
    // a lone surrogate).
    bool read_string(std::string* decoded) {
        const std::size_t begin = pos++;
        while (true) {
            if (pos >= text.size()) return fail(JsonFault::NotJson);
            const auto c = static_cast<unsigned char>(text[pos]);
            if (c < 0x20) return fail(JsonFault::NotJson);
            ++pos;
            if (c == '"') break;
            if (c != '\\') continue;
            if (pos >= text.size()) return fail(JsonFault::NotJson);
            const char escaped = text[pos++];
            if (escaped == 'u') {
                for (int i = 0; i < 4; ++i, ++pos) {
                    if (pos >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[pos])))
                        return fail(JsonFault::NotJson);
                }
            } else if (std::string_view("\"\\/bfnrt").find(escaped) == std::string_view::npos) {
                return fail(JsonFault::NotJson);
            }
        }
        const Json value = Json::parse(std::string_view(text).substr(begin, pos - begin), nullptr, false);
        if (!value.is_string()) return fail(JsonFault::NotJson);
        if (decoded) *decoded = value.get<std::string>();
        return true;
    }

    bool digits() {
        const std::size_t begin = pos;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') ++pos;
        return pos > begin;
    }

    bool read_number() {
        if (at('-')) ++pos;
        if (at('0')) {
            ++pos;
        } else if (!digits()) {
            return fail(JsonFault::NotJson);
        }
        if (at('.')) {
            ++pos;
            if (!digits()) return fail(JsonFault::NotJson);
        }
        if (at('e') || at('E')) {
            ++pos;
            if (at('+') || at('-')) ++pos;
            if (!digits()) return fail(JsonFault::NotJson);
        }
        return true;
    }

    bool read_items(JsonNode& node, std::size_t depth, char closing) {
        ++pos;
        std::size_t lead = pos;
        if (!skip_space()) return false;
        if (at(closing)) {
            node.close = lead;
            node.end = ++pos;
            return true;
        }
        while (true) {
            JsonItem item;
            item.lead = lead;
            item.start = pos;
            if (node.kind == JsonKind::Object) {
                if (!at('"')) return fail(JsonFault::NotJson);
                if (!read_string(&item.key) || !skip_space()) return false;
                if (!at(':')) return fail(JsonFault::NotJson);
                ++pos;
                if (!skip_space()) return false;
            }
            if (!read_value(item.value, depth) || !skip_space()) return false;
            item.trail = pos;
            node.items.push_back(std::move(item));
            if (at(closing)) {
                node.close = node.items.back().value.end;
                node.end = ++pos;
                return true;
            }
            if (!at(',')) return fail(JsonFault::NotJson);
            lead = ++pos;
            if (!skip_space()) return false;
        }
    }

    bool read_value(JsonNode& node, std::size_t depth) {
        node.begin = pos;
        if (pos >= text.size()) return fail(JsonFault::NotJson);
        const char c = text[pos];
        if (c == '{' || c == '[') {
            if (depth >= depth_limit) return fail(JsonFault::TooDeep);
            node.kind = c == '{' ? JsonKind::Object : JsonKind::Array;
            return read_items(node, depth + 1, c == '{' ? '}' : ']');
        }
        if (c == '"') {
            node.kind = JsonKind::String;
            if (!read_string(nullptr)) return false;
        } else if (c == '-' || (c >= '0' && c <= '9')) {
            node.kind = JsonKind::Number;
            if (!read_number()) return false;
        } else {
            node.kind = JsonKind::Literal;
            bool matched = false;
            for (std::string_view word : {"true", "false", "null"}) {
                if (text.compare(pos, word.size(), word) == 0) {
                    pos += word.size();
                    matched = true;
                    break;
                }
            }
            if (!matched) return fail(JsonFault::NotJson);
        }
        node.end = pos;
        return true;
    }
};

std::string_view slice(const JsonDocument& document, std::size_t begin, std::size_t end) {
    return std::string_view(document.text).substr(begin, end - begin);
}

Json number_value(std::string_view text) {
    Json value = Json::parse(text, nullptr, false);
    if (!value.is_discarded()) return value;
    // Beyond a double's range (1e400): what a reader of doubles makes of it.
    const bool negative = text.starts_with('-');
    const std::size_t exponent = text.find_first_of("eE");
    const bool tiny =
        exponent != std::string_view::npos && text.find('-', exponent) != std::string_view::npos;
    const double magnitude = tiny ? 0.0 : std::numeric_limits<double>::infinity();
    return negative ? -magnitude : magnitude;
}

Json node_value(const JsonDocument& document, const JsonNode& node) {
    switch (node.kind) {
        case JsonKind::Object: {
            Json object = Json::object();
            // A later member of the same key takes the earlier one's place.
            for (const JsonItem& item : node.items) object[item.key] = node_value(document, item.value);
            return object;
        }
        case JsonKind::Array: {
            Json array = Json::array();
            for (const JsonItem& item : node.items) array.push_back(node_value(document, item.value));
            return array;
        }
        case JsonKind::Number:
            return number_value(slice(document, node.begin, node.end));
        case JsonKind::String:
        case JsonKind::Literal:
            return Json::parse(slice(document, node.begin, node.end), nullptr, false);
    }
    return nullptr;
}

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

// The line breaks of the space between items (blanks and comments) that fall outside a block
// comment: splitting there leaves every comment whole.
std::vector<std::size_t> line_breaks(std::string_view space) {
    std::vector<std::size_t> breaks;
    for (std::size_t pos = 0; pos < space.size();) {
        if (space.compare(pos, 2, "/*") == 0) {
            const std::size_t end = space.find("*/", pos + 2);
            pos = end == std::string_view::npos ? space.size() : end + 2;
        } else if (space.compare(pos, 2, "//") == 0) {
            pos = std::min(space.find('\n', pos), space.size());
        } else {
            if (space[pos] == '\n') breaks.push_back(pos);
            ++pos;
        }
    }
    return breaks;
}

// One member or element of the rebuilt container.
struct Piece {
    std::string lead;  // the original's, or empty for a new one
    std::string body;
    std::string trail;   // before the comma that follows, where one does
    std::string after;   // a comment on its line after that comma
    bool first = false;  // was the container's first item
    bool last = false;   // was its last
    bool fresh = false;  // written anew
};

class Editor {
public:
    explicit Editor(const JsonDocument& document) : document_(document) {
        multi_line_ = document.text.find('\n') != std::string::npos;
        const JsonNode& root = document.root;
        if (!root.items.empty()) {
            const std::string inner = inner_indent(root);
            const std::string outer = line_indent(root.begin);
            if (inner.size() > outer.size() && inner.starts_with(outer)) unit_ = inner.substr(outer.size());
        }
    }

    std::string rebuilt(const JsonNode& node, const Json& wanted) const {
        if (node_value(document_, node) == wanted) return std::string(slice(document_, node.begin, node.end));
        if (node.kind == JsonKind::Object && wanted.is_object()) return rebuilt_object(node, wanted);
        if (node.kind == JsonKind::Array && wanted.is_array()) return rebuilt_array(node, wanted);
        return render(wanted, line_indent(node.begin), multi_line_);
    }

private:
    const JsonDocument& document_;
    bool multi_line_ = false;
    std::string unit_ = "  ";

    // The blanks that begin the line `pos` is on.
    std::string line_indent(std::size_t pos) const {
        const std::string& text = document_.text;
        const std::size_t line = text.rfind('\n', pos == 0 ? 0 : pos - 1);
        std::size_t start = line == std::string::npos || pos == 0 ? 0 : line + 1;
        std::size_t end = start;
        while (end < text.size() && is_blank(text[end])) ++end;
        return text.substr(start, end - start);
    }

    bool items_on_lines(const JsonNode& node) const {
        if (node.items.empty()) return multi_line_;
        return slice(document_, node.items.front().lead, node.items.front().start).find('\n') !=
               std::string::npos;
    }

    std::string inner_indent(const JsonNode& node) const {
        if (!node.items.empty()) {
            const std::string_view lead = slice(document_, node.items.front().lead, node.items.front().start);
            if (const std::size_t newline = lead.rfind('\n'); newline != std::string_view::npos) {
                std::size_t end = newline + 1;
                while (end < lead.size() && is_blank(lead[end])) ++end;
                return std::string(lead.substr(newline + 1, end - newline - 1));
            }
        }
        return line_indent(node.begin) + unit_;
    }

    std::string render(const Json& value, const std::string& indent, bool lines) const {
        if (!lines) return value.dump(-1, ' ', false, Json::error_handler_t::replace);
        const std::string text =
            value.dump(static_cast<int>(unit_.size()), unit_.front(), false, Json::error_handler_t::replace);
        std::string out;
        for (const char c : text) {
            out += c;
            if (c == '\n') out += indent;
        }
        return out;
    }

    // The space before the closing bracket: what stays with the last item when others follow
    // it (a comment on its line), and what closes the container.
    std::pair<std::string_view, std::string_view> split_close(const JsonNode& node) const {
        const std::string_view close = slice(document_, node.close, node.end - 1);
        const std::vector<std::size_t> breaks = line_breaks(close);
        if (breaks.empty()) return {std::string_view(), close};
        return {close.substr(0, breaks.back()), close.substr(breaks.back())};
    }

    // A comment after an item's comma, on its line, is the item's: the length it takes of the
    // next item's lead.
    static std::size_t comment_on_line(std::string_view lead) {
        const std::vector<std::size_t> breaks = line_breaks(lead);
        if (breaks.empty()) return 0;
        const std::size_t newline = breaks.front();
        const std::string_view line = lead.substr(0, newline);
        return std::ranges::all_of(line, [](char c) { return is_blank(c) || c == '\r'; }) ? 0 : newline;
    }

    Piece kept(const JsonNode& node, std::size_t index, std::string body) const {
        const JsonItem& item = node.items[index];
        const bool last = index + 1 == node.items.size();
        std::string_view lead = slice(document_, item.lead, item.start);
        if (index > 0) lead.remove_prefix(comment_on_line(lead));
        std::string_view after = split_close(node).first;
        if (!last) {
            const JsonItem& next = node.items[index + 1];
            after = slice(document_, next.lead, next.start)
                        .substr(0, comment_on_line(slice(document_, next.lead, next.start)));
        }
        return Piece{
            .lead = std::string(lead),
            .body = std::move(body),
            .trail = last ? std::string() : std::string(slice(document_, item.value.end, item.trail)),
            .after = std::string(after),
            .first = index == 0,
            .last = last,
            .fresh = false};
    }

    std::string assembled(const JsonNode& node, const std::vector<Piece>& pieces, char open,
                          char closing) const {
        if (pieces.empty()) {
            if (node.items.empty()) return std::string(slice(document_, node.begin, node.end));
            return std::string{open, closing};
        }
        const bool lines = items_on_lines(node);
        const std::string between = lines ? "\n" + inner_indent(node) : " ";
        const std::string first_lead =
            node.items.empty()
                ? (lines ? between : std::string())
                : std::string(slice(document_, node.items.front().lead, node.items.front().start));
        std::string close;
        if (node.items.empty()) {
            if (lines) close = "\n" + line_indent(node.begin);
        } else if (pieces.back().last) {
            close = slice(document_, node.close, node.end - 1);
        } else {
            close = split_close(node).second;
        }
        auto lead_of = [&](std::size_t i) -> std::string_view {
            if (i == 0) return first_lead;
            return pieces[i].fresh || pieces[i].first ? std::string_view(between)
                                                      : std::string_view(pieces[i].lead);
        };
        std::string out(1, open);
        for (std::size_t i = 0; i < pieces.size(); ++i) {
            const Piece& piece = pieces[i];
            out += lead_of(i);
            out += piece.body;
            // `after` may be a line comment, which the comma must not join, nor the next item
            // follow on its line.
            if (i + 1 < pieces.size()) {
                out += piece.trail + "," + piece.after;
                const std::string_view next = lead_of(i + 1);
                if (!piece.after.empty() && !next.starts_with('\n') && !next.starts_with("\r\n")) out += '\n';
            } else if (!piece.last) {
                out += piece.after;
            }
        }
        out += close;
        out += closing;
        return out;
    }

    std::string fresh_value(const JsonNode& node, const Json& value) const {
        return render(value, inner_indent(node), items_on_lines(node));
    }

    // The blanks around a member's colon; ": " where a comment stands there.
    std::string colon_of(const JsonItem& item) const {
        const std::string& text = document_.text;
        std::size_t pos = item.start + 1;
        while (text[pos] != '"') pos += text[pos] == '\\' ? 2 : 1;
        const std::size_t key_end = ++pos;
        while (is_blank(text[pos])) ++pos;
        if (text[pos] != ':') return ": ";
        ++pos;
        while (pos < item.value.begin && is_blank(text[pos])) ++pos;
        if (pos != item.value.begin && text[pos] == '/') return ": ";
        return text.substr(key_end, pos - key_end);
    }

    std::string rebuilt_object(const JsonNode& node, const Json& wanted) const {
        std::unordered_map<std::string, std::size_t> last;
        for (std::size_t i = 0; i < node.items.size(); ++i) last[node.items[i].key] = i;
        const std::string colon = node.items.empty() ? std::string(": ") : colon_of(node.items.front());
        std::vector<Piece> pieces;
        for (std::size_t i = 0; i < node.items.size(); ++i) {
            const JsonItem& item = node.items[i];
            const std::string whole(slice(document_, item.start, item.value.end));
            // A member a later one of the same key hides is nobody's to change.
            if (last[item.key] != i) {
                pieces.push_back(kept(node, i, whole));
                continue;
            }
            const auto found = wanted.find(item.key);
            if (found == wanted.end()) continue;
            pieces.push_back(kept(
                node, i,
                std::string(slice(document_, item.start, item.value.begin)) + rebuilt(item.value, *found)));
        }
        for (const auto& [key, value] : wanted.items()) {
            if (last.contains(key)) continue;
            pieces.push_back(Piece{.lead = {},
                                   .body = Json(key).dump(-1, ' ', false, Json::error_handler_t::replace) +
                                           colon + fresh_value(node, value),
                                   .trail = {},
                                   .after = {},
                                   .first = false,
                                   .last = false,
                                   .fresh = true});
        }
        return assembled(node, pieces, '{', '}');
    }

    // The elements kept in order where they match, the others dropped, the new ones written
    // where they stand in `wanted`.
    std::string rebuilt_array(const JsonNode& node, const Json& wanted) const {
        std::vector<Json> had;
        for (const JsonItem& item : node.items) had.push_back(node_value(document_, item.value));
        std::vector<Piece> pieces;
        std::size_t next = 0;
        for (const Json& value : wanted) {
            std::size_t match = next;
            while (match < had.size() && had[match] != value) ++match;
            if (match == had.size()) {
                pieces.push_back(Piece{.lead = {},
                                       .body = fresh_value(node, value),
                                       .trail = {},
                                       .after = {},
                                       .first = false,
                                       .last = false,
                                       .fresh = true});
                continue;
            }
            const JsonItem& item = node.items[match];
            pieces.push_back(
                kept(node, match, std::string(slice(document_, item.value.begin, item.value.end))));
            next = match + 1;
        }
        return assembled(node, pieces, '[', ']');
    }
};

}  // namespace

std::expected<JsonDocument, JsonFault> parse_json_document(std::string text, std::size_t depth_limit,
                                                           bool comments) {
    if (!json_nesting_within(text, depth_limit)) return std::unexpected(JsonFault::TooDeep);
    JsonDocument document{.text = std::move(text), .root = {}};
    Reader reader{.text = document.text,
                  .depth_limit = depth_limit,
                  .comments = comments,
                  .pos = 0,
                  .fault = std::nullopt};
    if (std::string_view(document.text).starts_with(kByteOrderMark)) reader.pos = kByteOrderMark.size();
    if (reader.skip_space() && reader.read_value(document.root, 0) && reader.skip_space() &&
        reader.pos != document.text.size()) {
        reader.fail(JsonFault::NotJson);
    }
    if (reader.fault) return std::unexpected(*reader.fault);
    return document;
}

Json json_value(const JsonDocument& document) {
    return node_value(document, document.root);
}

std::string edited_json_text(const JsonDocument& document, const Json& wanted) {
    const Editor editor(document);
    return std::string(slice(document, 0, document.root.begin)) + editor.rebuilt(document.root, wanted) +
           std::string(slice(document, document.root.end, document.text.size()));
}

}  // namespace kiv
