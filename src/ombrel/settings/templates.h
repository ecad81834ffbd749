#pragma once
// Prompt templates: named system prompts for the language-model clean-up. templates.json holds
// one ordered list (the display order) of built-in templates, which ship in
// builtin_templates.json and always come back to their shipped text at the next load, and user
// templates, which the user creates, edits and deletes. The active template is chosen by the
// configuration keys active_template_id and templates_enabled.
//
// Thread-safe: one process-wide lock is held for each whole load (read, merge, write-back) and
// for each save. add/update/delete are a load followed by a save.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ombrel/base/json_store.h"
#include "ombrel/settings/config.h"

namespace ombrel::templates {

struct Template {
    std::string id;
    std::string name;
    std::string prompt;  // passed on unchanged, never trimmed
    bool builtin = false;

    bool operator==(const Template&) const = default;
};

// The built-in set, read once per process from builtin_templates.json in the resources folder;
// the single "General Cleanup" record (id "default") when the resource is missing or invalid.
const std::vector<Template>& DEFAULT_TEMPLATES();

// The starting text of a template made in the template manager (11 lines, with guardrails).
extern const std::string_view NEW_TEMPLATE_BOILERPLATE;

// templates.json on the storage it is built with.
class Templates {
  public:
    explicit Templates(Storage storage);

    // The full list with the built-ins merged in (missing ones appended, edited ones restored).
    // Creates or repairs the file when needed.
    std::vector<Template> load_templates();

    // Writes the list as the whole store; false (after logging) when the write failed.
    bool save_templates(const std::vector<Template>& templates);

    // The prompt for the next clean-up; empty when templates are switched off (the store is then
    // not touched) or no template applies. An unknown active id falls back to the first template.
    std::string get_active_template(const Json& config);
    std::string get_active_template(const Config& config);

    // Appends a user template with a fresh 8-hex-digit id and saves; returns the new record. Like
    // update_template and delete_template, throws json_store::SaveError when the save failed.
    Template add_template(const std::string& name, const std::string& prompt = "");

    // Changes the given fields of the first template with that id and saves; nothing (and no
    // write) when there is none.
    std::optional<Template> update_template(const std::string& template_id, const std::optional<std::string>& name = {},
                                            const std::optional<std::string>& prompt = {});

    // Removes a user template and saves. False for a built-in (logged, nothing written) or an
    // unknown id.
    bool delete_template(const std::string& template_id);

  private:
    bool write_list(const json_store::JsonFile::Lock& lock, const std::vector<Template>& list);
    void save_or_throw(const std::vector<Template>& list);

    json_store::JsonFile file_;
};

// 8 lower-case hexadecimal digits: the start of a random version-4 UUID.
std::string new_template_id();

// Reads a built-in set file (a non-empty JSON array of records with text id, name and prompt;
// every record becomes built-in). Logs "builtin_templates.json not found at {path}: {error}" and
// gives the single fallback record when the file cannot be opened, parsed or is not such a list.
std::vector<Template> read_builtin_set(const std::string& path);

// The path of templates.json, and of the shipped builtin_templates.json.
std::string templates_path();
std::string builtin_templates_path();

// JSON form of one record and of a list, members in the order id, name, prompt, builtin.
Json to_json(const Template& t);
Json to_json(const std::vector<Template>& list);

}  // namespace ombrel::templates
