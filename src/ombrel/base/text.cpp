/*
 * Converts between UTF-8 bytes and code points and builds the white space helpers on top of that.
 * strip, rstrip and split_whitespace each decode the whole input with to_code_points, compare code
 * points with is_space_cp, and encode what remains with from_code_points, so a multi-byte space is
 * removed whole. Malformed bytes therefore come back from them as encoded U+FFFD, not as the
 * original bytes. lower_ascii, starts_with and hex work on raw bytes, and is_valid_utf8 only
 * checks, with stricter rules than the decoder applies.
 */
#include "ombrel/base/text.h"

#include <algorithm>

#include "ombrel/base/utf8.h"

namespace ombrel::text {

namespace {

// Python's str.isspace() set.
bool is_space_cp(char32_t c) {
    switch (c) {
        case 0x09:
        case 0x0A:
        case 0x0B:
        case 0x0C:
        case 0x0D:
        case 0x1C:
        case 0x1D:
        case 0x1E:
        case 0x1F:
        case 0x20:
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

}  // namespace

std::vector<char32_t> to_code_points(std::string_view s) {
    std::vector<char32_t> out;
    // Each code point uses at least one byte, so the byte count is an upper bound and the vector
    // never has to grow.
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        auto b = static_cast<unsigned char>(s[i]);
        // The high bits of the lead byte give the length: 0xE2 >> 4 is 0xE, so 3 bytes. A
        // continuation byte such as 0x82 matches no pattern and gives 0.
        int len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
        if (len == 0 || i + static_cast<std::size_t>(len) > s.size()) {
            out.push_back(0xFFFD);
            ++i;
            continue;
        }
        char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
        bool ok = true;
        for (int k = 1; k < len; ++k) {
            auto c = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
            if ((c & 0xC0) != 0x80) {
                ok = false;
                break;
            }
            // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC, the
            // euro sign.
            cp = (cp << 6) | (c & 0x3F);
        }
        if (!ok) {
            out.push_back(0xFFFD);
            // Skips the lead byte alone, so the byte that broke the sequence is decoded afresh: C3
            // 41 gives U+FFFD and then 'A'.
            ++i;
            continue;
        }
        out.push_back(cp);
        i += static_cast<std::size_t>(len);
    }
    return out;
}

bool is_valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        auto b = static_cast<unsigned char>(s[i]);
        if (b < 0x80) {
            ++i;
            continue;
        }
        // The lead byte fixes the length and the range the second byte may take, which rules
        // out overlong forms, surrogates and values above U+10FFFF.
        std::size_t len = 0;
        unsigned char lo = 0x80;
        unsigned char hi = 0xBF;
        // C0 and C1 are left out because they could only begin overlong forms of ASCII.
        if (b >= 0xC2 && b <= 0xDF) {
            len = 2;
        } else if (b >= 0xE0 && b <= 0xEF) {
            len = 3;
            // E0 A0 80 is U+0800, the first value that needs three bytes; ED 9F BF is U+D7FF, the
            // last before the surrogates.
            lo = b == 0xE0 ? 0xA0 : 0x80;
            hi = b == 0xED ? 0x9F : 0xBF;
        } else if (b >= 0xF0 && b <= 0xF4) {
            len = 4;
            // F0 90 80 80 is U+10000, the first value that needs four bytes; F4 8F BF BF is
            // U+10FFFF.
            lo = b == 0xF0 ? 0x90 : 0x80;
            hi = b == 0xF4 ? 0x8F : 0xBF;
        } else {
            return false;
        }
        if (i + len > s.size()) {
            return false;
        }
        for (std::size_t k = 1; k < len; ++k) {
            auto c = static_cast<unsigned char>(s[i + k]);
            if (c < (k == 1 ? lo : 0x80) || c > (k == 1 ? hi : 0xBF)) {
                return false;
            }
        }
        i += len;
    }
    return true;
}

std::string encode_utf8(char32_t cp) {
    std::string out;
    utf8::append(out, cp);
    return out;
}

std::string from_code_points(const std::vector<char32_t>& cps) {
    std::string out;
    out.reserve(cps.size());
    for (char32_t c : cps) {
        out += encode_utf8(c);
    }
    return out;
}

std::size_t code_point_count(std::string_view s) {
    return to_code_points(s).size();
}

std::string strip(std::string_view s) {
    auto cps = to_code_points(s);
    std::size_t a = 0;
    std::size_t b = cps.size();
    while (a < b && is_space_cp(cps[a])) {
        ++a;
    }
    // The test b > a stops this loop when the text is all white space, which leaves an empty range
    // and returns an empty string.
    while (b > a && is_space_cp(cps[b - 1])) {
        --b;
    }
    return from_code_points(std::vector<char32_t>(cps.begin() + static_cast<std::ptrdiff_t>(a),
                                                  cps.begin() + static_cast<std::ptrdiff_t>(b)));
}

std::string rstrip(std::string_view s) {
    auto cps = to_code_points(s);
    std::size_t b = cps.size();
    while (b > 0 && is_space_cp(cps[b - 1])) {
        --b;
    }
    cps.resize(b);
    return from_code_points(cps);
}

std::string lower_ascii(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
    return out;
}

bool starts_with(std::string_view s, std::string_view prefix) {
    // substr clamps to the end of `s`, so a text shorter than the prefix compares unequal instead
    // of reading past its end.
    return s.substr(0, prefix.size()) == prefix;
}

std::string hex(std::span<const unsigned char> bytes, bool upper_case) {
    const char* digits = upper_case ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string out;
    out.reserve(2 * bytes.size());
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 0xF];
    }
    return out;
}

std::vector<std::string> split_whitespace(std::string_view s) {
    std::vector<std::string> out;
    auto cps = to_code_points(s);
    std::vector<char32_t> cur;
    for (char32_t c : cps) {
        if (is_space_cp(c)) {
            // An empty `cur` means leading white space or a longer run, so no empty word is
            // stored.
            if (!cur.empty()) {
                out.push_back(from_code_points(cur));
                cur.clear();
            }
        } else {
            cur.push_back(c);
        }
    }
    // The last word has no white space after it to trigger the push above.
    if (!cur.empty()) {
        out.push_back(from_code_points(cur));
    }
    return out;
}

}  // namespace ombrel::text
