#pragma once
// The privacy audit window ("Privacy Audit…" in the tray): for each recent local dictation,
// the raw transcript that stayed on this computer beside the redacted text that went to the
// cloud language model, the provider and model, and the count of masked values per category.
// Read-only; its content is fixed when it opens. "Clear Audit" empties the log after a Yes.
#include <QPlainTextEdit>
#include <QPushButton>
#include <QWidget>
#include <memory>
#include <string>
#include <vector>

#include "ombrel/settings/audit.h"

namespace ombrel::ui {

// The text area's content for these entries (exposed for tests).
std::string audit_text(const std::vector<audit::Entry>& entries);

class PrivacyAuditWindow : public QWidget {
    Q_OBJECT

  public:
    // `audit` is the log that Clear Audit empties.
    PrivacyAuditWindow(const std::vector<audit::Entry>& entries, std::shared_ptr<audit::Audit> audit);

    QPlainTextEdit* text_area() const { return text_; }
    QPushButton* clear_button() const { return clear_; }
    QPushButton* close_button() const { return close_; }

    // Asks "Delete all audit entries? This cannot be undone."; Yes empties the log and closes.
    void ask_clear();

  private:
    QPlainTextEdit* text_ = nullptr;
    QPushButton* clear_ = nullptr;
    QPushButton* close_ = nullptr;
    std::shared_ptr<audit::Audit> audit_;
};

// The menu action (main thread): reads `audit` and opens the window (on top for a moment).
PrivacyAuditWindow* _on_privacy_audit(const std::shared_ptr<audit::Audit>& audit);

}  // namespace ombrel::ui
