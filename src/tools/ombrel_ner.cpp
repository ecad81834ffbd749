// ombrel-ner MODEL_DIR [--labels L1,L2,...] [--threshold T] [--threads N] [--reference] [--redact]
// Reads text on standard input and prints the entities the GLiNER engine finds, as JSON; with
// --redact, prints the text as redaction would send it (both layers, this model).
#include <fmt/format.h>

#include <cstdlib>
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "ombrel/base/log.h"
#include "ombrel/dictation/redact.h"
#include "ombrel/engines/common/reference.h"
#include "ombrel/engines/gliner/gliner.h"
#include "ombrel/engines/plugin/engines.h"

namespace {

constexpr const char* USAGE =
    "usage: ombrel-ner MODEL_DIR [--labels L1,L2,...] [--threshold T] [--threads N] [--reference] [--redact]\n";

// Cuts at each comma and keeps the pieces as they are, spaces included: "a,,b" gives "a", "" and
// "b", while "a," gives only "a" and an empty string gives no labels. Pieces that cannot serve as
// labels are dropped later, in main.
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

int main(int argc, char** argv) {
    using namespace ombrel::gliner;
    // Standard output carries the result alone.
    ombrel::log::to_standard_error();
    std::string model_dir;
    std::vector<std::string> labels = ombrel::redact::DEFAULT_LABELS();
    bool redact = false;
    float threshold = 0.5f;
    LoadOptions load;
    std::vector<std::string> args(argv + 1, argv + argc);
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Takes the value after the current option and moves the loop's own index past it, so the
        // value is not read again as an argument. When nothing follows, the program ends here with
        // status 2.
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
            } else if (a == "--redact") {
                redact = true;
            } else if (a == "--reference") {
                ombrel::engines::set_reference_kernels(true);
            } else if (a == "-h" || a == "--help") {
                std::cout << USAGE;
                return 0;
            } else if (model_dir.empty() && !a.starts_with("--")) {
                // Only the first argument without a leading "--" lands here; a second one is
                // refused as unknown.
                model_dir = a;
            } else {
                std::cerr << fmt::format("ombrel-ner: unknown argument {}\n{}", a, USAGE);
                return 2;
            }
        } catch (const std::logic_error&) {
            std::cerr << fmt::format("ombrel-ner: invalid value for {}\n{}", a, USAGE);
            return 2;
        }
    }
    // Runs after the parsing, so the default labels and those from --labels pass the same check.
    std::erase_if(labels, [](const std::string& l) {
        if (!is_usable_label(l)) {
            std::cerr << fmt::format("ombrel-ner: label '{}' skipped\n", l);
            return true;
        }
        return false;
    });
    if (model_dir.empty()) {
        std::cerr << USAGE;
        return 2;
    }
    // Written as a negated range so that NaN, which std::stof accepts, is refused too: each
    // comparison with NaN is false. 0 passes, 1 does not.
    if (!(threshold >= 0.0f && threshold < 1.0f)) {
        std::cerr << "ombrel-ner: the threshold must be in [0, 1)\n";
        return 2;
    }
    // Reads to the end of input without skipping white space, so a final newline is part of the
    // text.
    std::string text((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    if (redact) {
        // The redaction module's own loading and both layers, on this model folder.
        const ombrel::redact::Redactor redactor(
            [&](const std::string&) { return ombrel::engines::make_recogniser(Model::load(model_dir, load)); });
        // Loading first lets a failure end with its reason and status 1, before anything reaches
        // standard output.
        if (redactor._ensure_loaded(model_dir) == nullptr) {
            std::cerr << "ombrel-ner: " << redactor.gliner_load_error_detail() << "\n";
            return 1;
        }
        std::cout << redactor.redact(text, labels, model_dir).first << "\n";
        return 0;
    }
    try {
        auto model = Model::load(model_dir, load);
        auto entities = model->predict_entities(text, labels, threshold);
        // Starts as an array so that no entities prints [] and not null.
        nlohmann::ordered_json out = nlohmann::ordered_json::array();
        for (const auto& e : entities) {
            out.push_back(
                {{"start", e.start}, {"end", e.end}, {"text", e.text}, {"label", e.label}, {"score", e.score}});
        }
        // The input may hold any bytes: invalid UTF-8 is replaced in the output, where the default
        // handler would throw an exception that is not a ModelError.
        std::cout << out.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
    } catch (const ModelError& e) {
        std::cerr << "ombrel-ner: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
