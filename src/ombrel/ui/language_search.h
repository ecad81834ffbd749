#pragma once
// The language search that the pin dialog and the language picker share: a "Search:" row, and
// the match of what was typed against a language.
#include <QHBoxLayout>
#include <QLineEdit>
#include <QMargins>
#include <QString>

#include "ombrel/settings/languages.h"

namespace ombrel::ui {

struct LanguageSearchRow {
    QHBoxLayout* layout;
    QLineEdit* field;  // named "search"
};
LanguageSearchRow make_language_search_row(QMargins margins);

// True when `query` (trimmed, in any case) is empty or is part of the language's native name,
// its English name or its code.
bool language_matches(const languages::Language& language, const QString& query);

}  // namespace ombrel::ui
