/*
 * Exercises RuleStore through an asio io_context, driving each asynchronous call to completion
 * with await and then checking both the rules in memory and the bytes of the rules file on disk.
 * The fixture gives each test a fresh temporary directory whose rules file sits in a data folder
 * that does not exist yet, so a store opened there seeds the baseline and creates the file.
 * Opening again with open() rereads the file as a restart would, which is how most tests check
 * what was actually written. The tests cover seeding, refused links, decoding and size failures,
 * the limit on changes, snapshots shared with readers, exact output bytes, memory use, the
 * session, managed and imported tiers, expiry and failed writes. A last test builds a store with
 * no path at all.
 */
#include "TervanquilCore/Model/RuleStore.hpp"
#include "TervanquilCore/Model/TervanquilIPC.hpp"

#include "../Support/Await.hpp"
#include "../Support/ModelFixtures.hpp"
#include "../Support/ResidentPeak.hpp"

#include "TervanquilCore/Model/JSONCoding.hpp"
#include "TervanquilCore/Model/JSONWriter.hpp"

#include <malloc.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <optional>

namespace tervanquil {
namespace {

using namespace tervanquil::testing;

// The checked-in rules file whose bytes are taken as the exact form the store writes;
// TERVANQUIL_TEST_FIXTURES is a macro giving the fixtures directory.
const std::string kFixture = std::string(TERVANQUIL_TEST_FIXTURES) + "/stores/rules.json";

// Tests compare this number before and after a call to tell whether the file was written anew.
ino_t inode(const std::filesystem::path& path) {
    // Value-initialized, so if stat fails the function returns 0.
    struct stat info {};
    ::stat(path.c_str(), &info);
    return info.st_ino;
}

// An allow rule for a.example that lasts until the process with this pid quits; later tests check
// that such rules stay out of the file and that appDidExit with the same pid drops them.
Rule sessionRule(std::int32_t pid) {
    Rule r = userRule(Verdict::allow, DestinationMatch::host("a.example"));
    r.duration = RuleDuration::untilAppQuits(pid);
    return r;
}

// What a decoder of the whole document says of the text.
std::string wholeDocument(const std::string& text) {
    // Decodes the text in one piece with the generic parser and the Rule decoder, returning the
    // exception message the store's own error must repeat, or the word "decodes" when nothing
    // fails.
    try {
        std::vector<Rule> rules;
        fromJson(parseJSON(text), rules);
    } catch (const std::exception& error) {
        return error.what();
    }
    return "decodes";
}

// Keeps the order of the rules, so tests can count how often one id appears after a move between
// tiers.
std::vector<UUID> ids(const std::vector<Rule>& rules) {
    std::vector<UUID> out;
    for (const auto& r : rules) out.push_back(r.id);
    return out;
}

// Each test gets its own io_context and temporary directory; nothing exists at url until a store
// or the test writes it.
struct RuleStoreTest : ::testing::Test {
    asio::io_context io;
    TempDir dir;
    std::filesystem::path url = dir.path / "data" / "rules.json";

    // The constructor reads the file, so a damaged or refused file surfaces here as a thrown
    // StoreError.
    std::unique_ptr<RuleStore> open() { return std::make_unique<RuleStore>(io.get_executor(), url); }
    // Runs the io_context until the rules operation completes and returns the list in force.
    std::vector<Rule> rules(RuleStore& store) { return await(io, store.rules()); }
};

TEST_F(RuleStoreTest, SeedsTheBaselineRulesOnceAndReadsThemBack) {
    auto store = open();
    auto seeded = rules(*store);
    // Exactly three baseline rules, in this order, each allowing everything forever with no port,
    // range, IP version or transport.
    ASSERT_EQ(seeded.size(), 3u);
    const std::pair<AppMatch, std::string> expected[] = {
        {AppMatch::apple(), "Programs from the distribution's packages"},
        {AppMatch::identifier("tervanquil"), "Tervanquil"},
        {AppMatch::identifier("tervanquil"), "Tervanquil filter"},
    };
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(seeded[i].app, expected[i].first);
        EXPECT_EQ(seeded[i].note, expected[i].second);
        EXPECT_EQ(seeded[i].origin, RuleOrigin::baseline);
        EXPECT_EQ(seeded[i].verdict, Verdict::allow);
        EXPECT_EQ(seeded[i].destination, DestinationMatch::anything());
        EXPECT_EQ(seeded[i].duration, RuleDuration::always());
        EXPECT_FALSE(seeded[i].port || seeded[i].portTo || seeded[i].ipVersion || seeded[i].transport);
    }
    EXPECT_NE(seeded[0].id, seeded[1].id);

    // A second store over the written file must read the seed back rather than seed again, so the
    // ids match as well.
    auto reopened = open();
    EXPECT_EQ(rules(*reopened), seeded);
}

TEST_F(RuleStoreTest, AnEmptyListIsNotReseeded) {
    std::filesystem::create_directories(url.parent_path());
    // An empty list in the file counts as a list: the store keeps it empty and leaves the bytes
    // untouched.
    writeFile(url, "[]");
    auto store = open();
    EXPECT_TRUE(rules(*store).empty());
    EXPECT_EQ(readFile(url), "[]");
}

TEST_F(RuleStoreTest, ALinkInThePlaceOfTheFileIsRefusedNotFollowed) {
    const auto target = dir.path / "elsewhere.json";
    writeFile(target, readFile(kFixture));
    std::filesystem::create_directories(url.parent_path());
    std::filesystem::create_symlink(target, url);
    // A symlink at the rules path makes the open throw; the target is compared afterwards to show
    // nothing was written through the link.
    EXPECT_THROW(open(), StoreError);
    EXPECT_EQ(readFile(target), readFile(kFixture));
}

TEST_F(RuleStoreTest, AFileThatDoesNotDecodeFailsTheOpenAndStaysAsItIs) {
    // The file is decoded as it is read; it fails with what a decoder of
    // the whole document says, whichever damage comes first in the text.
    const std::string good =
        R"({"app":{"any":{}},"createdAt":"2025-01-31T08:15:00Z","destination":{"anything":{}},)"
        R"("duration":{"always":{}},"id":"0A1B2C3D-0000-4000-8000-000000000001","origin":"user","verdict":"allow"})";
    // Still valid JSON, but "admin" is not an origin, so only the Rule decoder rejects it.
    std::string wrongOrigin = good;
    wrongOrigin.replace(wrongOrigin.find("\"user\""), 6, "\"admin\"");
    // The cases mix broken JSON, an empty file, a bad rule before, between or after other damage,
    // a top level that is not a list, and a list nested one level too deep.
    const std::string bad[] = {
        "{ not json",
        "",
        "[" + wrongOrigin + "]",
        "[" + good + "," + wrongOrigin + ", {\"id\": 1}]",
        "[" + good + ", {\"id\": 1}, " + wrongOrigin + "]",
        "[" + good + ", 7]",
        "[" + wrongOrigin + ", {\"id\": ",
        "[" + wrongOrigin + "] trailing",
        R"({"rules":[]})",
        "42",
        "[[" + good + "]]",
    };
    std::filesystem::create_directories(url.parent_path());
    for (const auto& content : bad) {
        writeFile(url, content);
        try {
            open();
            ADD_FAILURE() << "opened: " << content;
        } catch (const StoreError& error) {
            // The message is the fixed prefix followed by exactly what the whole-document decoder
            // reports, whichever damage it meets first.
            EXPECT_EQ(std::string(error.what()), "The rules file is not a list of rules: " + wholeDocument(content))
                << content;
        }
        // The failed open leaves the damaged file byte for byte as it was.
        EXPECT_EQ(readFile(url), content);
        // The static decode rejects the same text with DecodingError rather than the store's
        // StoreError.
        EXPECT_THROW(RuleStore::decode(content), DecodingError) << content;
    }
}

TEST_F(RuleStoreTest, AFileTooLargeToReadIsSaidToBeSoAndStaysAsItIs) {
    // A terabyte that takes no disk: reading it would ask for more memory
    // than the computer has before a single rule is decoded.
    std::filesystem::create_directories(url.parent_path());
    writeFile(url, "[");
    // Extends the file to 1 << 40 = 1099511627776 bytes, the number the message must quote,
    // without the text ever being read.
    std::filesystem::resize_file(url, std::uintmax_t{1} << 40);
    try {
        open();
        ADD_FAILURE() << "opened";
    } catch (const StoreError& error) {
        EXPECT_EQ(std::string(error.what()), "The rules file is too large to be read: it holds 1099511627776 bytes, "
                                             "and a rules file may hold at most 268435456 bytes (256 MiB).");
    }
    // The size is checked again to show the refusal neither truncated nor rewrote the file.
    EXPECT_EQ(std::filesystem::file_size(url), std::uintmax_t{1} << 40);
}

// The store writes its file pretty-printed: a file written compactly just
// under the size it reads grows past it at the next change, even a removal.
// Written, it would lose every rule at the next start; so each change that
// would make it too large is refused, with the limit, before it takes effect.
TEST_F(RuleStoreTest, AChangeThatWouldMakeTheFileTooLargeToReadIsRefusedAndChangesNothing) {
    // Passed as the third constructor argument, this limit lets the test reach it with a short
    // list.
    constexpr std::size_t limit = 8192;
    std::vector<Rule> list;
    std::string compact = "[]";
    const Date ends{std::chrono::sys_days{std::chrono::year{2030} / 1 / 1}};
    // Adds deny rules until the compact encoding comes within 300 bytes of the limit, so the file
    // loads while the store's pretty-printed form of the same list, checked below, is larger than
    // the limit.
    for (int i = 0; JSONWriter::compact().write(toJson(list)).size() < limit - 300; ++i) {
        list.push_back(userRule(Verdict::deny, DestinationMatch::host("h" + std::to_string(i) + ".example")));
        // The third rule ends in 2030, giving removeExpired at that date a rule to remove so that
        // it is a real change.
        if (i == 2) list.back().duration = RuleDuration::until(ends);
        compact = JSONWriter::compact().write(toJson(list));
    }
    ASSERT_LE(compact.size(), limit);
    ASSERT_GT(RuleStore::encoder().write(toJson(list)).size(), limit) << "the store's own form is larger";
    std::filesystem::create_directories(url.parent_path());
    writeFile(url, compact);
    RuleStore store(io.get_executor(), url, limit);
    ASSERT_EQ(rules(store), list);

    Rule edited = list[1];
    edited.verdict = Verdict::allow;
    // Each entry is a different kind of change, and every one of them would rewrite the file in
    // the store's larger form.
    const std::vector<std::pair<const char*, std::function<void()>>> changes = {
        {"add", [&] { await(io, store.add(userRule(Verdict::allow))); }},
        {"remove", [&] { await(io, store.remove(list[0].id)); }},
        {"update", [&] { await(io, store.update(edited)); }},
        {"import", [&] { await(io, store.importData(RuleStore::encoder().write(toJson(std::vector{userRule(Verdict::allow)})))); }},
        {"remove expired", [&] { await(io, store.removeExpired(ends)); }},
    };
    for (const auto& [name, change] : changes) {
        SCOPED_TRACE(name);
        try {
            change();
            ADD_FAILURE() << "changed";
        } catch (const NotSaved& error) {
            ADD_FAILURE() << "made, but not saved: " << error.what();
        } catch (const StoreError& error) {
            const std::string what = error.what();
            EXPECT_TRUE(what.starts_with("The change was not made: the rules file would hold ")) << what;
            EXPECT_TRUE(what.ends_with(" bytes, and the filter reads a rules file of at most 8192 bytes.")) << what;
        }
        // After a refusal the list in force, the pending-save state and the file on disk must all
        // be as they were before the attempt.
        EXPECT_EQ(rules(store), list) << "nothing changed in force";
        EXPECT_EQ(await(io, store.unsaved()), std::nullopt) << "nothing waits to be written";
        EXPECT_EQ(readFile(url), compact) << "nothing already saved is lost";
    }
    // A fresh store over the same file confirms the compact file still loads in full.
    RuleStore restarted(io.get_executor(), url, limit);
    EXPECT_EQ(rules(restarted), list);
}

TEST_F(RuleStoreTest, ALongListReadsBackInOrderAndFailsAsAShortOneWhereverItIsDamaged) {
    // Long enough to be read in runs on several threads, with notes full of
    // what a cut between two rules looks for.
    std::vector<Rule> list;
    // 8000 rules; one in three allows, and every seventh carries a note made of quotes, brackets,
    // commas and backslashes.
    for (int i = 0; i < 8000; ++i) {
        Rule rule = userRule(i % 3 ? Verdict::deny : Verdict::allow,
                             DestinationMatch::host("h" + std::to_string(i) + ".example"));
        if (i % 7 == 0) rule.note = "a \\\"],{\"x\": [}, " + std::to_string(i) + "\\";
        list.push_back(std::move(rule));
    }
    const std::string text = RuleStore::encoder().write(toJson(list));
    // More than 2u << 20 = 2097152 bytes, long enough for the multi-threaded reading the comment
    // above describes.
    ASSERT_GT(text.size(), 2u << 20);
    std::filesystem::create_directories(url.parent_path());
    writeFile(url, text);
    EXPECT_EQ(rules(*open()), list);

    // Returns an edited copy, leaving text itself intact for the next case.
    const auto replaced = [&](std::size_t at, std::size_t length, const std::string& with) {
        return std::string(text).replace(at, length, with);
    };
    // Positions of the last origin value and of the closing bracket, so damage can be placed at
    // the very end of the list.
    const std::size_t lastUser = text.rfind("\"user\"");
    const std::size_t end = text.rfind(']');
    const std::string damaged[] = {
        replaced(lastUser, 6, "\"admin\""),                            // the last rule does not decode
        replaced(end, 0, ","),                                          // a comma before the end
        text + " trailing",                                             // text after the list
        text.substr(0, text.size() / 2),                                // cut off in the middle
        replaced(text.find("\"user\""), 6, "\"admin\"") + "]",         // a bad rule first, bad JSON last
        replaced(text.find("},") + 2, 0, " ,"),                         // an empty place early on
    };
    for (const auto& content : damaged) {
        writeFile(url, content);
        try {
            open();
            ADD_FAILURE() << "opened a damaged list of " << content.size() << " bytes";
        } catch (const StoreError& error) {
            // However long the file, the error must equal what the whole-document decoder reports
            // for the same damage.
            EXPECT_EQ(std::string(error.what()), "The rules file is not a list of rules: " + wholeDocument(content));
        }
    }
}

TEST_F(RuleStoreTest, SharedRulesNeverChangeUnderWhoeverHoldsThem) {
    // The flow path decides from the lists it was handed while the store
    // changes: every change leaves them as they were and shows in the next.
    const Rule lasting = userRule(Verdict::deny, DestinationMatch::host("a.example"));
    Rule expiring = userRule(Verdict::allow, DestinationMatch::host("b.example"));
    // Ended an hour before kNow, so the later removeExpired(kNow) step has this rule to remove.
    expiring.duration = RuleDuration::until(kNow - std::chrono::hours(1));
    // Uses pid 7, which the later app-exit step ends.
    const Rule session = sessionRule(7);
    Rule changed = lasting;
    changed.verdict = Verdict::allow;
    const Rule imported = userRule(Verdict::deny, DestinationMatch::domain("c.example"));
    const Rule managed = userRule(Verdict::deny, DestinationMatch::anything(), AppMatch::any(), RuleOrigin::managed);
    struct Step {
        const char* name;
        std::function<void(RuleStore&)> change;
    };
    // The order matters because each step must change the list: update needs lasting added, remove
    // expired needs expiring, app exit needs the session rule, and remove takes lasting out last.
    const Step steps[] = {
        {"add", [&](RuleStore& s) { await(io, s.add(lasting)); }},
        {"add until", [&](RuleStore& s) { await(io, s.add(expiring)); }},
        {"add for the session", [&](RuleStore& s) { await(io, s.add(session)); }},
        {"update", [&](RuleStore& s) { await(io, s.update(changed)); }},
        {"remove expired", [&](RuleStore& s) { await(io, s.removeExpired(kNow)); }},
        {"import", [&](RuleStore& s) {
             await(io, s.importData(JSONWriter::compact().write(toJson(std::vector<Rule>{imported}))));
         }},
        {"replace managed", [&](RuleStore& s) { await(io, s.replaceManaged({managed})); }},
        {"app exit", [&](RuleStore& s) { await(io, s.appDidExit(7)); }},
        {"remove", [&](RuleStore& s) { await(io, s.remove(lasting.id)); }},
    };
    auto store = open();
    // Concatenates the tier lists in the order sharedRules returns them, giving the same sequence
    // as rules().
    const auto joined = [](const std::vector<std::shared_ptr<const std::vector<Rule>>>& lists) {
        std::vector<Rule> all;
        for (const auto& list : lists) all.insert(all.end(), list->begin(), list->end());
        return all;
    };
    // So does the listing the service sends: one encoding shared until a
    // change, and every change in the next.
    const auto text = [](const std::shared_ptr<const std::vector<std::uint8_t>>& bytes) {
        return std::string(bytes->begin(), bytes->end());
    };
    for (const auto& step : steps) {
        // Taken before the change; held keeps those shared lists alive across it.
        const auto held = await(io, store->sharedRules());
        const auto before = joined(held);
        const auto encoded = await(io, store->encodedRules());
        EXPECT_EQ(text(encoded), TervanquilIPC::encode(before)) << step.name;
        // Comparing the two shared_ptrs compares pointers, so a second request with no change in
        // between must return the very same encoding.
        EXPECT_EQ(await(io, store->encodedRules()), encoded) << step.name << ": listed twice, encoded twice";
        step.change(*store);
        // The lists handed out before the change still hold exactly what they held.
        EXPECT_EQ(joined(held), before) << step.name;
        // New requests after the change see the new list, tier by tier.
        EXPECT_EQ(joined(await(io, store->sharedRules())), rules(*store)) << step.name;
        EXPECT_NE(rules(*store), before) << step.name;
        EXPECT_EQ(text(await(io, store->encodedRules())), TervanquilIPC::encode(rules(*store))) << step.name;
        // The encoding handed out earlier still reads as the old list.
        EXPECT_EQ(text(encoded), TervanquilIPC::encode(before)) << step.name;
    }
}

TEST_F(RuleStoreTest, TheFileIsWrittenByteForByteWithSortedKeysAndEscapedSlashes) {
    std::string fixture = readFile(kFixture);
    ASSERT_FALSE(fixture.empty());
    std::filesystem::create_directories(url.parent_path());
    writeFile(url, fixture);
    auto store = open();
    // Loading the fixture and exporting it at once gives its exact bytes.
    EXPECT_EQ(await(io, store->exportData()), fixture);

    // Any write puts out the same bytes for the same rules.
    Rule extra = userRule(Verdict::deny);
    // An add followed by a remove writes the file twice, and the second write must land back on
    // the fixture's bytes.
    await(io, store->add(extra));
    EXPECT_TRUE(await(io, store->remove(extra.id)));
    EXPECT_EQ(readFile(url), fixture);
    // The static decode of the fixture agrees with what the store loaded.
    EXPECT_EQ(RuleStore::decode(fixture), rules(*store));
}

TEST_F(RuleStoreTest, AChangeToALongListIsWrittenARuleAtATime) {
    // Near the file's limit a change that built the whole list as one
    // document took the filter past its memory limit; the file it writes is
    // the same, byte for byte, and what the write holds is a rule or a block.
    std::vector<Rule> list;
    // 20000 rules, each with its own host and note, so one copy of the list is large enough to
    // measure.
    for (int i = 0; i < 20000; ++i) {
        Rule rule = userRule(Verdict::deny, DestinationMatch::host("h" + std::to_string(i) + ".example"));
        rule.note = "note " + std::to_string(i);
        list.push_back(std::move(rule));
    }
    const std::string text = RuleStore::encoder().write(toJson(list));
    std::filesystem::create_directories(url.parent_path());
    writeFile(url, text);
    auto store = open();
    ::malloc_trim(0);
    // Skips where residentPeak yields nothing or cannot be reset.
    if (!residentPeak() || !resetResidentPeak()) GTEST_SKIP() << "this system does not tell a process's resident peak";
    const auto start = residentPeak();
    const Rule extra = userRule(Verdict::allow, DestinationMatch::host("extra.example"));
    await(io, store->add(extra));
    const auto peak = residentPeak();
    list.push_back(extra);
    // The file written after the add equals the store's encoding of the whole list.
    EXPECT_EQ(readFile(url), RuleStore::encoder().write(toJson(list)));
    // Frees the store so its lists do not weigh on the copy measured next.
    store.reset();
    // A change copies the list it changes, and the copy grows by one; the
    // write adds blocks of text, never the document (several copies' worth).
    ::malloc_trim(0);
    resetResidentPeak();
    const auto copyStart = residentPeak();
    {
        // Copies the list inside a block so the copy is freed before the next measurement.
        const std::vector<Rule> copy = list;
        ASSERT_EQ(copy.size(), list.size());
    }
    const auto copyPeak = residentPeak();
    const std::int64_t copy = *copyPeak - *copyStart;
    // The change may raise the peak by at most three copies of the list plus 1 << 20 bytes, far
    // short of building the whole document.
    EXPECT_LT(*peak - *start, 3 * copy + (1 << 20)) << "resident peak rose by " << (*peak - *start) / 1024
                                                          << " KiB where a copy of the list takes " << copy / 1024
                                                          << " KiB";
}

TEST_F(RuleStoreTest, SessionRulesStayInMemoryAndLeaveWithTheirProcess) {
    auto store = open();
    std::string before = readFile(url);
    Rule mine = sessionRule(100);
    await(io, store->add(mine));
    // Adding a session rule leaves the file's bytes as they were.
    EXPECT_EQ(readFile(url), before);
    EXPECT_EQ(rules(*store).back(), mine);

    // Another pid's exit leaves the rule in place.
    await(io, store->appDidExit(101));
    EXPECT_EQ(rules(*store).back(), mine);
    await(io, store->appDidExit(100));
    // Only the three baseline rules remain once pid 100 exits.
    EXPECT_EQ(rules(*store).size(), 3u);
}

TEST_F(RuleStoreTest, ManagedRulesComeFirstAndCannotBeRemovedOrUpdated) {
    auto store = open();
    Rule managed = userRule(Verdict::deny, DestinationMatch::domain("ads.example"));
    // The rule was built as a user rule; replaceManaged gives it the managed origin and places it
    // ahead of every other rule.
    await(io, store->replaceManaged({managed}));
    auto all = rules(*store);
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all.front().id, managed.id);
    EXPECT_EQ(all.front().origin, RuleOrigin::managed);
    // remove reports false for a managed id and keeps the rule.
    EXPECT_FALSE(await(io, store->remove(managed.id)));

    // An update claiming the managed tier is ignored even for a persisted id.
    Rule changed = all[1];
    changed.origin = RuleOrigin::managed;
    changed.verdict = Verdict::deny;
    // Claiming the managed origin makes the update have no effect at all, so even the verdict
    // change is dropped.
    await(io, store->update(changed));
    EXPECT_EQ(rules(*store), all);
}

TEST_F(RuleStoreTest, UpdateReplacesOnlyPersistedRules) {
    auto store = open();
    Rule session = sessionRule(7);
    await(io, store->add(session));
    Rule sessionChanged = session;
    sessionChanged.verdict = Verdict::deny;
    sessionChanged.duration = RuleDuration::always();
    // A session rule cannot be updated: it stays as added, verdict and duration included.
    await(io, store->update(sessionChanged));
    EXPECT_EQ(rules(*store).back(), session);

    Rule user = userRule(Verdict::allow);
    await(io, store->add(user));
    user.verdict = Verdict::deny;
    // Unlike managed, a baseline origin in an update is kept and written, as the reopened store
    // shows.
    user.origin = RuleOrigin::baseline;
    await(io, store->update(user));
    auto reopened = open();
    EXPECT_EQ(rules(*reopened).back(), user);
}

TEST_F(RuleStoreTest, RulesUntilAnAppQuitsNeverReachTheFile) {
    auto store = open();
    Rule user = userRule(Verdict::allow);
    await(io, store->add(user));

    // Edited into a session rule, it leaves the file but keeps deciding.
    Rule edited = user;
    // Updating a stored rule to a session duration moves it out of the file while it stays in
    // force.
    edited.duration = RuleDuration::untilAppQuits(55);
    await(io, store->update(edited));
    EXPECT_EQ(rules(*store).back(), edited);
    EXPECT_EQ(readFile(url).find(user.id.string()), std::string::npos);

    // Imported ones are skipped without being counted.
    Rule imported = userRule(Verdict::deny);
    std::string data = JSONWriter::compact().write(toJson(std::vector<Rule>{sessionRule(9), imported}));
    // Only the imported rule that is not a session rule counts, so the returned count is 1.
    EXPECT_EQ(await(io, store->importData(data)), 1);
    EXPECT_EQ(readFile(url).find("untilAppQuits"), std::string::npos);

    // A file that holds one anyway (written by hand or an older build) loads without it.
    std::vector<Rule> onDisk{sessionRule(3), imported};
    writeFile(url, RuleStore::encoder().write(toJson(onDisk)));
    // A session rule found in the file is dropped on load, leaving only the lasting one.
    EXPECT_EQ(rules(*open()), std::vector<Rule>{imported});
}

TEST_F(RuleStoreTest, RemoveExpiredRemovesRulesWhoseEndHasComeAndWritesOnlyThen) {
    auto store = open();
    Rule ending = userRule(Verdict::allow);
    // A rule that ends at kNow is no longer active at kNow, while one ending a second later still
    // is.
    ending.duration = RuleDuration::until(kNow);
    Rule later = userRule(Verdict::allow);
    later.duration = RuleDuration::until(kNow + std::chrono::seconds(1));
    await(io, store->add(ending));
    await(io, store->add(later));
    Rule session = sessionRule(1);
    await(io, store->add(session));

    await(io, store->removeExpired(kNow));
    auto left = ids(rules(*store));
    EXPECT_EQ(std::count(left.begin(), left.end(), ending.id), 0);
    EXPECT_EQ(std::count(left.begin(), left.end(), later.id), 1);

    // A second removeExpired with nothing left to remove must not write, so the file keeps its
    // inode.
    ino_t written = inode(url);
    await(io, store->removeExpired(kNow));
    EXPECT_EQ(inode(url), written);
}

TEST_F(RuleStoreTest, ImportAddsOnlyNewNonManagedRules) {
    auto store = open();
    auto existing = rules(*store);
    Rule repeat = existing[0];
    repeat.note = "changed";
    Rule managed = userRule(Verdict::deny, DestinationMatch::anything(), AppMatch::any(), RuleOrigin::managed);
    Rule fresh = userRule(Verdict::deny, DestinationMatch::host("b.example"));
    Rule twin = fresh;
    twin.note = "twin";
    std::string data = RuleStore::encoder().write(toJson(std::vector<Rule>{repeat, managed, fresh, twin}));

    // Two with one new id: the later stands, once.
    EXPECT_EQ(await(io, store->importData(data)), 1);
    auto all = rules(*store);
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all[0], existing[0]);
    EXPECT_EQ(all[3], twin);

    // Nor does an import copy the id of a session rule.
    Rule session = sessionRule(4);
    await(io, store->add(session));
    Rule lasting = session;
    lasting.duration = RuleDuration::always();
    // An id already held by a session rule is skipped, so the import adds nothing and the session
    // rule is unchanged.
    EXPECT_EQ(await(io, store->importData(JSONWriter::compact().write(toJson(std::vector<Rule>{lasting})))), 0);
    EXPECT_EQ(rules(*store).back(), session);
    EXPECT_TRUE(await(io, store->remove(session.id)));
    all = rules(*store);

    std::string before = readFile(url);
    // Data that does not decode throws and leaves both the list in force and the file unchanged.
    EXPECT_THROW(await(io, store->importData("[{\"id\":1}]")), StoreError);
    EXPECT_EQ(rules(*store), all);
    EXPECT_EQ(readFile(url), before);
}

TEST_F(RuleStoreTest, AnAddedRuleReplacesTheRuleWithItsID) {
    auto store = open();
    const auto seeded = rules(*store);
    Rule rule = userRule(Verdict::deny, DestinationMatch::domain("ads.example"));
    // Three adds of the same id keep a single copy of it.
    for (int i = 0; i < 3; ++i) await(io, store->add(rule));
    Rule changed = rule;
    changed.verdict = Verdict::allow;
    Rule after = userRule(Verdict::deny);
    await(io, store->add(after));
    await(io, store->add(changed));
    auto all = rules(*store);
    ASSERT_EQ(all.size(), seeded.size() + 2);
    // The changed rule takes the place of the rule with its id, ahead of the later rule named
    // after.
    EXPECT_EQ(all[seeded.size()], changed); // in the replaced rule's place
    EXPECT_EQ(rules(*open()), all);

    // Moving between the file and the session tier leaves no copy behind.
    Rule session = changed;
    session.duration = RuleDuration::untilAppQuits(12);
    // Re-adding the rule as a session rule moves it out of the file, and adding it back with a
    // lasting duration puts it at the end.
    await(io, store->add(session));
    auto moved = ids(rules(*store));
    EXPECT_EQ(std::count(moved.begin(), moved.end(), rule.id), 1);
    EXPECT_EQ(readFile(url).find(rule.id.string()), std::string::npos);
    await(io, store->add(changed));
    EXPECT_EQ(rules(*store).back(), changed);

    // One removal removes the rule.
    EXPECT_TRUE(await(io, store->remove(rule.id)));
    // After the first removal the id is gone, so a second removal reports false.
    EXPECT_FALSE(await(io, store->remove(rule.id)));
    EXPECT_EQ(rules(*open()).size(), seeded.size() + 1);

    // A managed rule's id is refused and the managed rule stays alone.
    Rule managed = userRule(Verdict::deny, DestinationMatch::host("m.example"));
    await(io, store->replaceManaged({managed}));
    // Adding a rule with a managed id throws and leaves exactly one rule with that id.
    EXPECT_THROW(await(io, store->add(managed)), StoreError);
    auto withManaged = ids(rules(*store));
    EXPECT_EQ(std::count(withManaged.begin(), withManaged.end(), managed.id), 1);
}

TEST_F(RuleStoreTest, AFileWithCopiesOfOneIDLoadsTheLastCopyOnce) {
    Rule first = userRule(Verdict::deny, DestinationMatch::host("a.example"));
    Rule other = userRule(Verdict::allow);
    Rule copy = first;
    copy.note = "the later copy";
    std::filesystem::create_directories(url.parent_path());
    writeFile(url, RuleStore::encoder().write(toJson(std::vector<Rule>{first, other, first, copy})));
    // Of several copies of one id, the last copy's content loads once, in the position where the
    // id first appears.
    EXPECT_EQ(rules(*open()), (std::vector<Rule>{copy, other}));
    auto store = open();
    // A single removal takes away the id completely.
    EXPECT_TRUE(await(io, store->remove(first.id)));
    EXPECT_EQ(rules(*store), std::vector<Rule>{other});
}

TEST_F(RuleStoreTest, AFailedWriteKeepsTheChangeInMemoryAndThrows) {
    auto store = open();
    // A file where the folder should be makes every write fail, for root too.
    std::filesystem::path folder = url.parent_path();
    std::filesystem::remove_all(folder);
    writeFile(folder, "in the way");

    Rule first = userRule(Verdict::deny);
    // The failed write throws NotSaved, yet the rule is already in force.
    EXPECT_THROW(await(io, store->add(first)), NotSaved);
    EXPECT_EQ(rules(*store).back(), first);
    const auto why = await(io, store->unsaved());
    ASSERT_TRUE(why);
    EXPECT_TRUE(why->starts_with("The rules file could not be written: ")) << *why;
    // Retrying while the folder is still blocked returns the same reason.
    EXPECT_EQ(await(io, store->saveUnsaved()), why) << "still in the way";

    // Once the file can be written, the next try saves what was lost.
    std::filesystem::remove(folder);
    // Once the folder is clear, saveUnsaved writes and reports no reason left.
    EXPECT_EQ(await(io, store->saveUnsaved()), std::nullopt);
    EXPECT_EQ(await(io, store->unsaved()), std::nullopt);
    EXPECT_EQ(rules(*open()).back(), first);

    // So does the next change, and a store with nothing unsaved writes nothing.
    std::filesystem::remove_all(folder);
    writeFile(folder, "in the way");
    Rule second = userRule(Verdict::allow);
    // The second add fails like the first and is kept in memory.
    EXPECT_THROW(await(io, store->add(second)), StoreError);
    std::filesystem::remove(folder);
    Rule third = userRule(Verdict::allow);
    // The third add saves all three, leaving nothing pending.
    await(io, store->add(third));
    EXPECT_EQ(await(io, store->unsaved()), std::nullopt);
    const auto written = inode(url);
    // With nothing pending, saveUnsaved writes nothing and the inode stays the same.
    EXPECT_EQ(await(io, store->saveUnsaved()), std::nullopt);
    EXPECT_EQ(inode(url), written);
    auto reopened = rules(*open());
    // Three baseline rules followed by first, second and third in the order they were added.
    ASSERT_EQ(reopened.size(), 6u);
    EXPECT_EQ(reopened[3], first);
    EXPECT_EQ(reopened[4], second);
    EXPECT_EQ(reopened[5], third);
}

} // namespace
} // namespace tervanquil

namespace tervanquil {
namespace {

using namespace tervanquil::testing;

TEST(RuleStoreInMemory, StartsWithTheBaselineKeepsChangesAndWritesNoFile) {
    asio::io_context io;
    TempDir dir;
    const auto before = std::filesystem::current_path();
    // Working from the temporary directory makes any write to a relative path show up inside it.
    std::filesystem::current_path(dir.path); // where a relative write would land
    RuleStore store(io.get_executor());
    // A store built without a path reports an empty url.
    EXPECT_TRUE(store.url().empty());
    auto seeded = await(io, store.rules());
    ASSERT_EQ(seeded.size(), 3u);
    for (const auto& rule : seeded) EXPECT_EQ(rule.origin, RuleOrigin::baseline);

    Rule added = userRule(Verdict::deny);
    await(io, store.add(added));
    Rule changed = added;
    changed.verdict = Verdict::allow;
    EXPECT_TRUE(await(io, store.update(changed)));
    EXPECT_EQ(await(io, store.rules()).back(), changed);
    // Importing an empty list adds nothing and returns 0.
    EXPECT_EQ(await(io, store.importData("[]")), 0);
    EXPECT_TRUE(await(io, store.remove(added.id)));
    EXPECT_EQ(await(io, store.rules()), seeded);

    // After every kind of change, the directory is still empty, so no file was ever written.
    EXPECT_TRUE(std::filesystem::is_empty(dir.path));
    std::filesystem::current_path(before);
}

} // namespace
} // namespace tervanquil
