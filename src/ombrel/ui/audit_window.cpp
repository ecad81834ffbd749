/*
 * Formats the recent audit entries as plain text and shows them in a window that can also clear
 * the log. The menu action reads the entries once and passes them to the constructor, which
 * renders them into a read-only text area. The window shares ownership of the log only for
 * clearing it; entries recorded later do not appear until a new window is opened.
 */
#include "ombrel/ui/audit_window.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QVBoxLayout>

#include "ombrel/ui/dialogs.h"

namespace ombrel::ui {

namespace {

std::string or_question_mark(const std::string& s) {
    return s.empty() ? std::string("?") : s;
}

}  // namespace

std::string audit_text(const std::vector<audit::Entry>& entries) {
    if (entries.empty()) {
        return "No dictations recorded yet.\n\nAfter your next dictation, this audit will show the raw transcript, the "
               "redacted version sent to your cloud LLM, and a per-category count of what was masked.";
    }
    // Built by appending because the line character takes three bytes in UTF-8, so the
    // count-and-character string constructor cannot repeat it. The rule is 70 characters, or 210
    // bytes.
    std::string rule;
    for (int i = 0; i < 70; ++i) {
        rule += "─";
    }
    std::string out;
    for (const auto& e : entries) {
        out += rule + "\n";
        out += audit::format_timestamp(e.timestamp()) + "  ·  " + audit::format_counts(e.counts()) + "\n";
        // An empty provider or model prints as a question mark, so an entry with neither reads
        // "sent to: ? / ?".
        out += "sent to: " + or_question_mark(e.provider()) + " / " + or_question_mark(e.model()) + "\n\n";
        out += "RAW (on your computer only):\n" + e.raw_text() + "\n\n";
        out += "SENT TO CLOUD (redacted):\n" + e.redacted_text() + "\n\n";
    }
    return out;
}

PrivacyAuditWindow::PrivacyAuditWindow(const std::vector<audit::Entry>& entries, std::shared_ptr<audit::Audit> audit)
    : QWidget(nullptr, Qt::Window), audit_(std::move(audit)) {
    setObjectName("ombrelPrivacyAudit");
    setWindowTitle("Privacy Audit — Ombrel");
    resize(680, 480);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    auto* intro = new QLabel(
        "Last 20 dictations — raw transcript stays on this computer; only the redacted text is sent to your cloud "
        "LLM.");
    intro->setObjectName("intro");
    intro->setTextFormat(Qt::PlainText);
    intro->setWordWrap(true);
    intro->setMaximumWidth(640);
    intro->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    intro->setContentsMargins(10, 8, 10, 8);
    auto* intro_row = new QHBoxLayout;
    intro_row->setContentsMargins(0, 0, 0, 0);
    intro_row->addWidget(intro, 1);
    intro_row->addStretch(0);
    layout->addLayout(intro_row);

    text_ = new QPlainTextEdit;
    text_->setObjectName("entries");
    text_->setFont(mono_font(10));
    text_->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    text_->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    text_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    // Set as plain text, so anything in a transcript that looks like markup is displayed
    // literally.
    text_->setPlainText(QString::fromStdString(audit_text(entries)));
    text_->setReadOnly(true);
    auto* text_row = new QHBoxLayout;
    text_row->setContentsMargins(10, 0, 10, 0);
    text_row->addWidget(text_);
    layout->addLayout(text_row, 1);

    auto* buttons = new QHBoxLayout;
    buttons->setContentsMargins(10, 8, 10, 8);
    buttons->setSpacing(8);
    buttons->addStretch(1);
    clear_ = new QPushButton("Clear Audit");
    clear_->setObjectName("clear");
    close_ = new QPushButton("Close");
    close_->setObjectName("close");
    clear_->setAutoDefault(false);
    close_->setAutoDefault(false);
    buttons->addWidget(clear_);
    buttons->addWidget(close_);
    layout->addLayout(buttons);

    connect(close_, &QPushButton::clicked, this, &QWidget::close);
    connect(clear_, &QPushButton::clicked, this, [this] { ask_clear(); });
}

void PrivacyAuditWindow::ask_clear() {
    // The question does not block, and this window may be closed and deleted before the answer
    // comes. The guarded pointer then turns null, while the closure's own share of the log keeps
    // clearing possible.
    QPointer<PrivacyAuditWindow> self(this);
    open_yes_no("Clear Audit", "Delete all audit entries? This cannot be undone.", [self, audit = audit_](bool yes) {
        if (!yes) {
            return;
        }
        audit->clear_all();
        // The text area is a copy made at opening and would still show the deleted entries, so the
        // window closes with them.
        if (self) {
            self->close();
        }
    });
}

// The log must not be null. The returned window has no parent and deletes itself on closing, so
// callers should not keep the raw pointer beyond that.
PrivacyAuditWindow* _on_privacy_audit(const std::shared_ptr<audit::Audit>& audit) {
    auto* window = new PrivacyAuditWindow(audit->get_recent(), audit);
    show_window(window, OnTop::Briefly);
    return window;
}

}  // namespace ombrel::ui
