#pragma once

// What the Rules tests share: a fake filter that keeps the rules it is sent,
// a filter model over it driven on the test's thread, and dialogs that
// answer as the test sets them up.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QString>

#include <asio/io_context.hpp>

#include <gtest/gtest.h>

#include "FilterConnection/FakeFilter.hpp"
#include "TervanquilApp/FilterModel/FilterModel.hpp"
#include "TervanquilApp/Rules/RuleFiles.hpp"

// Readable failures for Qt's strings.
inline void PrintTo(const QString& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }

namespace tervanquil::testing {

// Adds, updates and removes as the filter would, unless told to refuse.
class RuleKeepingFilter : public FakeFilter {
public:
    // Refuses every addition after this many, when set.
    std::optional<int> additionsAllowed;

    asio::awaitable<Change> addRule(Rule rule) override {
        if (additionsAllowed && count("addRule") >= *additionsAllowed) refusal = "Not allowed: rules are managed by your organisation.";
        auto change = co_await FakeFilter::addRule(rule);
        rulesValue.push_back(std::move(rule));
        co_return change;
    }
    asio::awaitable<Change> updateRule(Rule rule) override {
        auto change = co_await FakeFilter::updateRule(rule);
        for (Rule& kept : rulesValue)
            if (kept.id == rule.id) kept = rule;
        co_return change;
    }
    asio::awaitable<Change> removeRule(UUID id) override {
        co_await FakeFilter::removeRule(id);
        const auto before = rulesValue.size();
        std::erase_if(rulesValue, [&](const Rule& rule) { return rule.id == id && rule.origin != RuleOrigin::managed; });
        co_return Change{rulesValue.size() != before, {}};
    }
    long count(const std::string& name) const { return std::count(calls.begin(), calls.end(), name); }
};

class FakeDialogs : public RuleFiles::Dialogs {
public:
    struct Message {
        QString message;
        QString informative;
    };

    // Answers.
    std::optional<SaveChoice> exportChoice;
    std::optional<std::filesystem::path> importChoice;
    // What was asked and shown.
    std::optional<int> exportCount;
    int importAsked = 0;
    std::vector<Message> messages;
    std::vector<std::filesystem::path> revealed;

    std::optional<SaveChoice> chooseExportFile(QWidget*, int count) override {
        exportCount = count;
        return exportChoice;
    }
    std::optional<std::filesystem::path> chooseImportFile(QWidget*) override {
        ++importAsked;
        return importChoice;
    }
    void inform(QWidget*, const QString& message, const QString& informative) override {
        messages.push_back({message, informative});
    }
    void reveal(const std::filesystem::path& file) override { revealed.push_back(file); }
};

// The filter's side runs on the test's thread between events, so the fake is
// only ever touched from one thread.
class FilterModelFixture : public ::testing::Test {
protected:
    FilterModelFixture() : model(filter, io.get_executor(), FilterModel::Options{false, false, {}}) {}

    // Both sides until `condition` holds, for 10 s at most.
    bool runUntil(const std::function<bool()>& condition) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!condition()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            turn();
        }
        return true;
    }
    // Lets a number of turns of both sides pass, for what should not happen.
    void settle(int rounds = 30) {
        for (int i = 0; i < rounds; ++i) turn();
    }
    // Sets the filter's rules and waits until the model shows them.
    void loadRules(std::vector<Rule> rules) {
        filter.rulesValue = std::move(rules);
        model.refresh(true);
        ASSERT_TRUE(runUntil([&] { return model.rules() == filter.rulesValue; }));
    }

    RuleKeepingFilter filter;
    asio::io_context io;
    FilterModel model;

private:
    void turn() {
        io.poll();
        io.restart();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
};

inline Rule makeRule(RuleOrigin origin, Verdict verdict, AppMatch app, std::string note = {}) {
    Rule rule;
    rule.id = UUID::random();
    rule.origin = origin;
    rule.verdict = verdict;
    rule.app = std::move(app);
    if (!note.empty()) rule.note = std::move(note);
    rule.createdAt = currentDate();
    return rule;
}

} // namespace tervanquil::testing
