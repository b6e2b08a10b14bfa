#pragma once

#include <functional>
#include <optional>
#include <vector>

#include <QDialog>

#include "TervanquilApp/RuleEditor/RuleDraft.hpp"

class QAbstractButton;
class QButtonGroup;
class QComboBox;
class QDateTimeEdit;
class QFormLayout;
class QLabel;
class QLineEdit;
class QPushButton;
class QWidget;

namespace tervanquil {

class FilterModel;

// The sheet in which the user writes a new rule or changes one. It never
// talks to the filter: a save hands the rules to the filter model and closes
// at once; the model reports what the filter refused. While the form cannot
// be saved the default button is disabled and the reason is shown.
class RuleEditorDialog : public QDialog {
    Q_OBJECT
public:
    using Clock = std::function<Date()>;

    // `rule`: the rule to edit, or nothing for a new one. `now` is read when
    // the sheet is made and again when it saves.
    RuleEditorDialog(FilterModel& model, std::optional<Rule> rule, QWidget* parent = nullptr, Clock now = {});

    const RuleDraft& draft() const { return draft_; }

private:
    void build();
    void fill();
    void connectFields();
    void refresh();
    void save();

    FilterModel& model_;
    std::optional<Rule> rule_;
    Clock now_;
    RuleDraft draft_;

    QFormLayout* form_ = nullptr;
    QButtonGroup* verdict_ = nullptr;
    QComboBox* appKind_ = nullptr;
    QLabel* appTextLabel_ = nullptr;
    QLineEdit* appText_ = nullptr;
    QLineEdit* teamText_ = nullptr;
    QLabel* teamCaption_ = nullptr;
    QComboBox* destinationKind_ = nullptr;
    QLabel* destinationTextLabel_ = nullptr;
    QLineEdit* destinationText_ = nullptr;
    QComboBox* ipVersion_ = nullptr;
    QComboBox* service_ = nullptr;
    QLabel* serviceCaption_ = nullptr;
    QLineEdit* portText_ = nullptr;
    QComboBox* transport_ = nullptr;
    std::vector<std::optional<Transport>> transports_; // the transport picker's choices
    QComboBox* lasts_ = nullptr;
    QDateTimeEdit* untilDate_ = nullptr;
    QLineEdit* note_ = nullptr;
    QLabel* problem_ = nullptr;
    QPushButton* saveButton_ = nullptr;
};

// Opens the editor as a window-modal sheet over `parent`; it deletes itself
// when closed. For the rules section: nothing for a new rule, else the user
// or baseline rule to edit.
void openRuleEditor(QWidget* parent, FilterModel& model, std::optional<Rule> rule);

} // namespace tervanquil
