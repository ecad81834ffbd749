// ombrel-ner MODEL_DIR [--labels L1,L2,...] [--threshold T] [--threads N] [--reference]
// Reads text on standard input and prints the entities the GLiNER engine finds, as JSON.
#include <fmt/format.h>

#include <cstdlib>
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "ombrel/engines/gliner/gliner.h"
#include "ombrel/engines/gliner/kernels.h"

namespace {

constexpr const char* USAGE =
    "usage: ombrel-ner MODEL_DIR [--labels L1,L2,...] [--threshold T] [--threads N] [--reference]\n";

// Used only when --labels is absent; a given list replaces these, it does not extend them.
const std::vector<std::string> DEFAULT_LABELS = {
    "patient name",  "person name",    "doctor name",     "date of birth",         "appointment date", "phone number",
    "email address", "street address", "medicare number", "medical record number", "medication name"};

// Splits at each comma without trimming: "a, b" gives "a" and " b". An empty field in the middle
// gives an empty label, which predict_entities skips; a trailing comma adds nothing.
std::vector<std::string> split_labels(const std::string& s) {
    std::vector<std::string> out;
    std::stringstream ss(s);
    std::string item;
    while (std::getline(ss, item, ',')) {
        out.push_back(item);
    }
    return out;
}

}  // namespace

// Exit codes: 2 for a bad command line, 1 for a ModelError, 0 for success or --help. Arguments are
// checked in full before standard input is read or the model loaded.
int main(int argc, char** argv) {
    using namespace ombrel::gliner;
    std::string model_dir;
    std::vector<std::string> labels = DEFAULT_LABELS;
    float threshold = 0.5f;
    LoadOptions load;
    std::vector<std::string> args(argv + 1, argv + argc);
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Takes the next argument as the option's value and advances i past it, so the loop does
        // not see it again. The reference a still points at the option itself, so error messages
        // name the option and not its value.
        auto value = [&]() -> std::string {
            if (i + 1 >= args.size()) {
                std::cerr << fmt::format("ombrel-ner: {} needs a value\n{}", a, USAGE);
                std::exit(2);
            }
            return args[++i];
        };
        try {
            if (a == "--labels") {
                labels = split_labels(value());
            } else if (a == "--threshold") {
                threshold = std::stof(value());
            } else if (a == "--threads") {
                load.threads = std::stoi(value());
            } else if (a == "--reference") {
                kernels::set_backend(kernels::Backend::Reference);
            } else if (a == "-h" || a == "--help") {
                std::cout << USAGE;
                // Help ends the run at once; arguments after it are not looked at.
                return 0;
            } else if (model_dir.empty() && !a.starts_with("--")) {
                model_dir = a;
            } else {
                std::cerr << fmt::format("ombrel-ner: unknown argument {}\n{}", a, USAGE);
                return 2;
            }
        } catch (const std::logic_error&) {
            // std::stof and std::stoi throw invalid_argument or out_of_range, both derived from
            // logic_error, so text that is no number and a number too large end up here.
            std::cerr << fmt::format("ombrel-ner: invalid value for {}\n{}", a, USAGE);
            return 2;
        }
    }
    if (model_dir.empty()) {
        std::cerr << USAGE;
        return 2;
    }
    // Written as a negated range test so that NaN, which std::stof accepts, is rejected too: each
    // comparison with NaN is false.
    if (!(threshold >= 0.0f && threshold < 1.0f)) {
        std::cerr << "ombrel-ner: the threshold must be in [0, 1)\n";
        return 2;
    }
    // Reads to the end of input, keeping newlines, so the printed offsets count from the first
    // character of the stream.
    std::string text((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    try {
        auto model = Model::load(model_dir, load);
        auto entities = model->predict_entities(text, labels, threshold);
        nlohmann::ordered_json out = nlohmann::ordered_json::array();
        for (const auto& e : entities) {
            out.push_back(
                {{"start", e.start}, {"end", e.end}, {"text", e.text}, {"label", e.label}, {"score", e.score}});
        }
        // The replace handler substitutes invalid UTF-8 from the input; the default one would
        // throw an exception that the ModelError handler does not catch.
        std::cout << out.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
    } catch (const ModelError& e) {
        std::cerr << "ombrel-ner: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
