/*
 * Builds a labelled search field as a row and tests one language at a time against the typed text.
 * The match keeps no state, so a list can be filtered again on each change of the query.
 */
#include "ombrel/ui/language_search.h"

#include <QLabel>

#include "ombrel/ui/dialogs.h"

namespace ombrel::ui {

namespace {

QString from(std::string_view s) {
    return QString::fromUtf8(s.data(), static_cast<int>(s.size()));
}

}  // namespace

// The label and field have no parent until the caller adds the layout to a window, which then owns
// them.
LanguageSearchRow make_language_search_row(QMargins margins) {
    auto* row = new QHBoxLayout;
    row->setContentsMargins(margins);
    row->setSpacing(6);
    auto* label = new QLabel("Search:");
    label->setFont(ui_font(10));
    auto* field = new QLineEdit;
    field->setObjectName("search");
    field->setFont(ui_font(11));
    row->addWidget(label);
    row->addWidget(field, 1);
    return {row, field};
}

bool language_matches(const languages::Language& language, const QString& query) {
    // Only the ends are trimmed: " germ " matches an English name "German", while inner spaces
    // must match as typed.
    const QString q = query.trimmed();
    return q.isEmpty() || from(language.native_name).contains(q, Qt::CaseInsensitive) ||
           from(language.english_name).contains(q, Qt::CaseInsensitive) ||
           from(language.code).contains(q, Qt::CaseInsensitive);
}

}  // namespace ombrel::ui
