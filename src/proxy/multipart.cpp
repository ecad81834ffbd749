/*
 * Cuts a form body that is already in memory into its parts. multipart_boundary takes the boundary
 * from a Content-Type, and parse_multipart uses it to walk the body from delimiter to delimiter. A
 * missing or overlong boundary comes back as an empty string, which parse_multipart refuses in
 * turn. Part data is not copied, so the body has to outlive the returned parts.
 */
#include "proxy/multipart.h"

#include "ombrel/base/text.h"

namespace ombrel::proxy {

namespace {

// The value of `key=` in a header such as `form-data; name="audio"; filename="a.ogg"`.
std::string parameter(std::string_view header, std::string_view key) {
    std::size_t at = 0;
    while (at < header.size()) {
        // Starting behind a semicolon skips the leading value, such as form-data. A parameter
        // without '=' makes the name run on into the next one and match nothing; the next round
        // then starts from the following semicolon.
        auto semi = header.find(';', at);
        if (semi == std::string_view::npos) {
            return "";
        }
        at = semi + 1;
        while (at < header.size() && (header[at] == ' ' || header[at] == '\t')) {
            ++at;
        }
        auto eq = header.find('=', at);
        if (eq == std::string_view::npos) {
            return "";
        }
        if (text::lower_ascii(header.substr(at, eq - at)) != key) {
            continue;
        }
        std::string_view rest = header.substr(eq + 1);
        if (!rest.empty() && rest[0] == '"') {
            // For "audio" in quotes, close is 6 and the 5 characters between are taken. Without a
            // closing quote the rest of the header is the value.
            auto close = rest.find('"', 1);
            return std::string(rest.substr(1, close == std::string_view::npos ? rest.npos : close - 1));
        }
        return std::string(rest.substr(0, rest.find(';')));
    }
    return "";
}

}  // namespace

std::string multipart_boundary(std::string_view content_type) {
    const std::string lower = text::lower_ascii(content_type);
    if (!lower.starts_with("multipart/form-data")) {
        return "";
    }
    // Read from the original text, not from lower, because a boundary is case-sensitive.
    std::string boundary = parameter(content_type, "boundary");
    // RFC 2046 caps a boundary at 70 characters.
    return boundary.size() > 70 ? std::string() : boundary;
}

std::optional<std::vector<FormPart>> parse_multipart(std::string_view body, std::string_view boundary) {
    if (boundary.empty()) {
        return std::nullopt;
    }
    const std::string delimiter = "--" + std::string(boundary);
    std::size_t at;
    if (body.starts_with(delimiter)) {
        at = delimiter.size();
    } else {
        at = body.find("\r\n" + delimiter);
        if (at == std::string_view::npos) {
            return std::nullopt;
        }
        at += 2 + delimiter.size();
    }
    const std::string next = "\r\n" + delimiter;
    std::vector<FormPart> parts;
    // With boundary x and a body of --x, CRLF, A: b, CRLF, CRLF, hi, CRLF, --x--, at starts at 3
    // and moves to 5 past the line break. head_end is 9, the data runs from 13 up to 15, and at
    // becomes 20, where the closing -- ends the loop. Success is reported only there, so a body
    // cut short before it gives nothing.
    for (;;) {
        if (body.substr(at, 2) == "--") {
            return parts;
        }
        // Transport padding may follow a delimiter before its line break.
        while (at < body.size() && (body[at] == ' ' || body[at] == '\t')) {
            ++at;
        }
        if (body.substr(at, 2) != "\r\n") {
            return std::nullopt;
        }
        at += 2;
        auto head_end = body.find("\r\n\r\n", at);
        if (head_end == std::string_view::npos) {
            return std::nullopt;
        }
        FormPart part;
        // The 2 extra bytes keep the last header's line break in head, so the search below finds
        // one for each line.
        std::string_view head = body.substr(at, head_end + 2 - at);
        while (!head.empty()) {
            auto eol = head.find("\r\n");
            std::string_view line = head.substr(0, eol);
            head.remove_prefix(eol + 2);
            auto colon = line.find(':');
            if (colon == std::string_view::npos) {
                return std::nullopt;
            }
            const std::string name = text::lower_ascii(line.substr(0, colon));
            const std::string value = text::strip(line.substr(colon + 1));
            if (name == "content-disposition") {
                part.name = parameter(value, "name");
                part.filename = parameter(value, "filename");
            } else if (name == "content-type") {
                part.content_type = value;
            }
        }
        const std::size_t data_start = head_end + 4;
        auto data_end = body.find(next, data_start);
        if (data_end == std::string_view::npos) {
            return std::nullopt;
        }
        part.data = body.substr(data_start, data_end - data_start);
        parts.push_back(std::move(part));
        at = data_end + next.size();
    }
}

}  // namespace ombrel::proxy
