#pragma once
// Reads a multipart/form-data body that has arrived whole.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ombrel::proxy {

struct FormPart {
    std::string name;
    std::string filename;      // empty for a plain field
    std::string content_type;  // empty when the part names none
    std::string_view data;     // inside the parsed body
};

// The boundary of a multipart/form-data Content-Type; empty when it is not one.
std::string multipart_boundary(std::string_view content_type);

// The parts of `body`, or nothing when it is not well-formed multipart with this boundary.
std::optional<std::vector<FormPart>> parse_multipart(std::string_view body, std::string_view boundary);

}  // namespace ombrel::proxy
