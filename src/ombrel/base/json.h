#pragma once
// The one JSON type of the program: an ordered map, because the stores keep their keys in the
// order they were written.
#include <stdexcept>
#include <string_view>

#include <nlohmann/json.hpp>

namespace ombrel {

using Json = nlohmann::ordered_json;

// The nesting limit for model and configuration files from outside; every real one stays far
// below it.
inline constexpr int MAX_FILE_DEPTH = 64;

// Raised by parse_json_limited when the text nests deeper than allowed.
class JsonDepthError : public std::runtime_error {
  public:
    JsonDepthError() : std::runtime_error("nested too deep") {}
};

// JsonType::parse with a nesting limit, for text from outside (stores, model files, headers):
// throws JsonType's parse_error for text that is not JSON (or not UTF-8) and JsonDepthError as
// soon as a container opens deeper than `max_depth` (the top level is depth 1), before anything
// that deep is built, so that neither the values' copies nor their writers recurse without end.
template <typename JsonType = Json>
JsonType parse_json_limited(std::string_view text, int max_depth) {
    typename JsonType::parser_callback_t guard = [max_depth](int depth, typename JsonType::parse_event_t event,
                                                             JsonType&) {
        if ((event == JsonType::parse_event_t::object_start || event == JsonType::parse_event_t::array_start) &&
            depth >= max_depth) {
            throw JsonDepthError();
        }
        return true;
    };
    return JsonType::parse(text, guard);
}

}  // namespace ombrel
