/*
 * Renders ReportPDF documents from hand-built ReportInput values and checks them through pdftotext
 * and pdfinfo, matching the extracted text line by line. record and input fix every field the
 * assertions spell out (time, port, address, version, operating system and Ask mode), so expected
 * lines can be written literally. pageTexts splits the extracted text at form feeds, and hasLine
 * and occurrences search it; hasLine takes a regular expression, which is why callers escape dots
 * and parentheses. The tests cover page layout, choice of sections, summary counts, network setup
 * wording, limits on long lists, escaping of outside names, ordering, and a full demo report kept
 * in the build tree.
 */
#include "TervanquilCore/Records/ReportPDF.hpp"

#include "TervanquilCore/Engine/DemoData.hpp"

#include "CommandOutput.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <regex>

namespace tervanquil {
namespace {

// One fixed time for every record and for generatedAt; it is dereferenced unchecked, so the
// literal must parse.
const Date kWhen = *parseISODate("2025-03-07T14:05:09Z");

ConnectionRecord record(std::string path, std::optional<std::string> host, Verdict verdict = Verdict::allow,
                        std::optional<std::string> bundleID = {}, Transport transport = Transport::tcp(),
                        std::optional<std::string> address = "192.0.2.1") {
    // pid 100 and every other identity field left empty; only the path and bundle identifier vary.
    ProcessIdentity process{100, std::move(path), std::move(bundleID), std::nullopt, std::nullopt, false};
    // Every record goes to port 443 with the reason Ask mode, which is why table rows end in "443
    // TCP Allowed Ask mode".
    return {Flow{UUID::random(), kWhen, process, Destination(std::move(host), std::move(address), 443), transport},
            verdict, Reason::mode(FilterMode::Kind::ask), std::nullopt};
}

// A network of nullopt means no setup was gathered, which leaves out the Network setup section; an
// empty NetworkSummary still shows it.
ReportInput input(std::vector<ConnectionRecord> connections = {}, std::optional<NetworkSummary> network = {}) {
    ReportInput in;
    in.generatedAt = kWhen;
    in.appVersion = "0.1.0 (59)";
    in.operatingSystem = "Debian GNU/Linux 12.11";
    in.mode = "Ask";
    in.connections = std::move(connections);
    in.network = std::move(network);
    return in;
}

// The report's text, page by page, with runs of blanks squeezed to one.
std::vector<std::string> pageTexts(const std::string& pdf) {
    // The PDF goes to a temporary file, and pdftotext writes its layout text in UTF-8 to standard
    // output.
    testing::TemporaryFile file("report.pdf", pdf);
    auto text = testing::commandOutput(testing::tool(TERVANQUIL_PDFTOTEXT, "pdftotext") + " -layout -enc UTF-8 " +
                                       file.string() + " -");
    // Column spacing depends on the layout, so runs of spaces collapse to one and lines compare
    // word by word.
    text = std::regex_replace(text, std::regex("[ ]+"), " ");
    std::vector<std::string> pages;
    size_t start = 0;
    // Each page ends in a form feed; text after the last one is dropped, so the number of pages
    // equals the number of form feeds.
    for (size_t end; (end = text.find('\f', start)) != std::string::npos; start = end + 1) {
        pages.push_back(text.substr(start, end - start));
    }
    return pages;
}

std::string allText(const std::string& pdf) {
    std::string out;
    for (const auto& page : pageTexts(pdf)) out += page;
    return out;
}

bool hasLine(const std::string& text, const std::string& line) {
    // A line must match whole, allowing the one leading or trailing space left after squeezing;
    // the argument is a regular expression.
    return std::regex_search(text, std::regex("(^|\n) ?" + line + " ?(\n|$)"));
}

size_t occurrences(const std::string& text, const std::string& piece) {
    size_t count = 0;
    // Searching again from at + 1 counts overlapping matches too.
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++count;
    return count;
}

TEST(ReportPDF, DocumentInformationAndPageSize) {
    // The empty input must render a single page, which pdfinfo describes.
    testing::TemporaryFile file("info.pdf", ReportPDF::render(input()));
    auto info = testing::commandOutput(testing::tool(TERVANQUIL_PDFINFO, "pdfinfo") + " " + file.string());
    EXPECT_TRUE(std::regex_search(info, std::regex("Title: +Tervanquil network report\n"))) << info;
    EXPECT_TRUE(std::regex_search(info, std::regex("Author: +Tervanquil\n"))) << info;
    EXPECT_TRUE(std::regex_search(info, std::regex("Creator: +Tervanquil\n"))) << info;
    EXPECT_TRUE(std::regex_search(info, std::regex("Pages: +1\n"))) << info;
    // 595.28 x 841.89 points is A4.
    EXPECT_TRUE(std::regex_search(info, std::regex("Page size: +595.28 x 841.89 pts \\(A4\\)"))) << info;
}

TEST(ReportPDF, EveryPageHasOneFooterWithTheCount) {
    auto one = pageTexts(ReportPDF::render(input()));
    ASSERT_EQ(one.size(), 1u);
    // Exactly one footer per page, carrying its number and the total.
    EXPECT_EQ(occurrences(one[0], "Tervanquil \u00B7 page"), 1u);
    EXPECT_TRUE(hasLine(one[0], "Tervanquil \u00B7 page 1 of 1")) << one[0];

    // 120 identical rows are enough to need at least three pages.
    std::vector<ConnectionRecord> many(120, record("/usr/bin/curl", "example.org"));
    auto pages = pageTexts(ReportPDF::render(input(many)));
    ASSERT_GE(pages.size(), 3u);
    for (size_t i = 0; i < pages.size(); ++i) {
        const auto footer = "Tervanquil \u00B7 page " + std::to_string(i + 1) + " of " + std::to_string(pages.size());
        EXPECT_EQ(occurrences(pages[i], "Tervanquil \u00B7 page"), 1u) << i;
        EXPECT_TRUE(hasLine(pages[i], footer)) << pages[i];
    }
}

TEST(ReportPDF, TitleBlockAndSummary) {
    ReportOptions options;
    options.preparedFor = "IT desk";
    // The curl records count as one application and the bundle-identified browser as the second;
    // the record with no host and no address adds the third destination.
    auto in = input({record("/usr/bin/curl", "a.example"), record("/usr/bin/curl", "b.example", Verdict::deny),
                     record("/opt/x/Browser", "a.example", Verdict::allow, "org.example.browser"),
                     record("/usr/bin/curl", std::nullopt, Verdict::allow, {}, Transport::tcp(), std::nullopt)});
    in.managedByOrganisation = true;
    in.filter = "verdict == deny";
    auto text = allText(ReportPDF::render(in, options));
    EXPECT_TRUE(hasLine(text, "Network report")) << text;
    // The line under the title joins preparedFor, a creation time, the version and the operating
    // system with middle dots.
    EXPECT_TRUE(std::regex_search(text, std::regex("\n ?Prepared for IT desk \u00B7 Created .+ \u00B7 Tervanquil 0\\.1\\.0 \\(59\\) \u00B7 Debian GNU/Linux 12\\.11\n")))
        << text;
    // managedByOrganisation adds the note after the mode.
    EXPECT_TRUE(hasLine(text, "Mode Ask \\(set by the organisation\\)")) << text;
    EXPECT_TRUE(hasLine(text, "Connections in this report 4 \\(3 allowed, 1 denied\\)")) << text;
    EXPECT_TRUE(hasLine(text, "Applications 2")) << text;
    EXPECT_TRUE(hasLine(text, "Destinations 3")) << text; // a.example, b.example and the empty key
    EXPECT_TRUE(hasLine(text, "Filter used verdict == deny")) << text;
    EXPECT_TRUE(hasLine(text, "Rules 0")) << text;
    EXPECT_TRUE(hasLine(text, "There are no rules\\.")) << text;
    // Times show as month-day and clock time; a record with neither host nor address shows
    // "unknown".
    EXPECT_TRUE(std::regex_search(text, std::regex("\n ?\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d curl unknown 443 TCP Allowed Ask mode\n")))
        << text;
}

TEST(ReportPDF, TheOperatingSystemIsTheDistributionWithItsVersion) {
    struct Case {
        std::optional<std::string> osRelease, debianVersion;
        std::string expected;
    };
    // NAME and VERSION_ID, quoted or not, build the name, and PRETTY_NAME is not used. A numeric
    // /etc/debian_version such as 12.11 replaces VERSION_ID, while a codename like bookworm/sid or
    // trixie/sid is ignored; with neither file the answer is "Linux".
    const Case cases[] = {
        {"PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n", "12.11\n",
         "Debian GNU/Linux 12.11"},
        {"NAME=\"Ubuntu\"\nVERSION_ID=\"22.04\"\nVERSION=\"22.04.4 LTS (Jammy Jellyfish)\"\n", "bookworm/sid\n",
         "Ubuntu 22.04"},
        {"NAME=Fedora Linux\nVERSION_ID=39\n", std::nullopt, "Fedora Linux 39"},
        {"NAME=\"Debian GNU/Linux\"\n", "trixie/sid\n", "Debian GNU/Linux"},
        {std::nullopt, std::nullopt, "Linux"},
    };
    for (const auto& c : cases) {
        // A fresh root per case keeps one case's files out of the next, and the root is removed
        // afterwards.
        const auto root = std::filesystem::temp_directory_path() / ("report-os-" + UUID::random().string());
        std::filesystem::create_directories(root / "etc");
        if (c.osRelease) std::ofstream(root / "etc/os-release") << *c.osRelease;
        if (c.debianVersion) std::ofstream(root / "etc/debian_version") << *c.debianVersion;
        EXPECT_EQ(ReportPDF::operatingSystem(root), c.expected);
        std::filesystem::remove_all(root);
    }
    // The report never speaks of another platform's computer.
    const auto text = std::regex_replace(allText(ReportPDF::render(input())), std::regex("\\s+"), " ");
    // Whitespace collapses fully here, so a phrase wrapped across lines is still found.
    EXPECT_NE(text.find("on this computer"), std::string::npos) << text;
    EXPECT_EQ(text.find("Mac"), std::string::npos) << text;
}

TEST(ReportPDF, SectionsFollowTheOptionsAndTheData) {
    struct Case {
        const char* name;
        ReportInput in;
        ReportOptions options;
        std::vector<const char*> present;
        std::vector<const char*> absent;
    };
    ReportOptions noRules;
    noRules.includeRules = false;
    // noRules turns off only the rules; nothing also turns off setup, applications and
    // connections.
    ReportOptions nothing = noRules;
    nothing.includeSetup = nothing.includeApplications = nothing.includeConnections = false;
    // An empty NetworkSummary brings the setup section even without connections; a missing one
    // leaves it out although includeSetup is on; with every option off only Summary and About this
    // report remain.
    const Case cases[] = {
        {"no connections", input({}, NetworkSummary()), {},
         {"Summary", "Network setup", "Rules", "About this report", "Filter used none \\(everything recorded\\)",
          "Connections in this report 0 \\(0 allowed, 0 denied\\)", "Applications 0", "Destinations 0"},
         {"What connected", "Connections"}},
        {"setup asked for but not gathered", input({record("/bin/a", "x")}), noRules,
         {"What connected", "Connections"}, {"Network setup", "Rules"}},
        {"everything left out", input({record("/bin/a", "x")}, NetworkSummary()), nothing,
         {"Summary", "About this report"}, {"Network setup", "Rules", "What connected", "Connections"}},
    };
    for (const auto& c : cases) {
        auto text = allText(ReportPDF::render(c.in, c.options));
        for (auto line : c.present) EXPECT_TRUE(hasLine(text, line)) << c.name << ": " << line << "\n" << text;
        for (auto line : c.absent) EXPECT_FALSE(hasLine(text, line)) << c.name << ": " << line << "\n" << text;
    }
}

TEST(ReportPDF, NetworkSetupTexts) {
    // An empty summary shows every setup heading with its nothing-configured wording.
    auto empty = allText(ReportPDF::render(input({}, NetworkSummary())));
    for (auto line : {"Content filters", "No content filter is configured\\.", "VPN", "No VPN is configured\\.",
                      "Network services", "Proxy", "No proxy is configured: connections go direct\\.",
                      "DNS resolvers"}) {
        EXPECT_TRUE(hasLine(empty, line)) << line << "\n" << empty;
    }
    // Extracted lines may keep one leading space, so both forms are counted; two lists of the
    // empty setup read "None.".
    EXPECT_EQ(occurrences(empty, "\nNone.\n") + occurrences(empty, "\n None.\n"), 2u) << empty;

    NetworkSummary network;
    // Enabled "yes" and "no" show as on and off, and an empty provider is left off the line.
    network.contentFilters = {{"Guard", {{"type", "firewall"}, {"enabled", "no"}, {"provider", ""}}},
                              {"Inspect", {{"type", "inspector"}, {"enabled", "yes"}, {"provider", "org.example"}}}};
    // all_traffic and local_network_excluded set to "yes" appear as words on the VPN's line.
    network.vpns = {{"Office", {{"state", "Connected"}, {"server", "vpn.example.org"}, {"all_traffic", "yes"},
                                {"local_network_excluded", "yes"}}}};
    // The extension shows by name and state only, and the text has no System extensions heading.
    network.systemExtensions = {{"Filter", {{"kind", "network extension"}, {"team", "T1"}, {"state", "activated enabled"}}}};
    network.proxy = {{"web", "proxy.example.org:3128"}, {"auto_discovery", "on"}};
    // Resolver #2 is scoped and #3 has no servers; neither one is shown.
    network.dnsResolvers = {{"#1", {{"domain", "default"}, {"servers", "10.0.0.53"}, {"interface", "en0"}, {"scoped", "no"}}},
                            {"#2", {{"domain", "corp"}, {"servers", "10.0.0.54"}, {"interface", "en1"}, {"scoped", "yes"}}},
                            {"#3", {{"domain", "local"}, {"servers", ""}, {"scoped", "no"}}},
                            {"#4",
                             {{"domain", "default"}, {"servers", "10.0.0.55"}, {"interface", ""}, {"scoped", "no"}}}};
    auto text = allText(ReportPDF::render(input({}, network)));
    for (auto line : {"Guard firewall, off", "Inspect inspector, on, org\\.example",
                      "Office Connected, vpn\\.example\\.org, all traffic, local network excluded",
                      "Filter activated enabled", "#1 default 10\\.0\\.0\\.53 via en0",
                      // A resolver without an interface ends at its servers.
                      "#4 default 10\\.0\\.0\\.55"}) {
        EXPECT_TRUE(hasLine(text, line)) << line << "\n" << text;
    }
    // Auto discovery is listed before the web proxy.
    EXPECT_LT(text.find("auto discovery on"), text.find("web proxy.example.org:3128")) << text;
    EXPECT_EQ(text.find("10.0.0.54"), std::string::npos);
    EXPECT_EQ(text.find("#3"), std::string::npos);
    EXPECT_EQ(text.find("System extensions"), std::string::npos);
}

// An ordinary user may not list the packet filters: the report says so and
// never reads the refusal as nothing configured, with or without the
// filter's own entry.
TEST(ReportPDF, PacketFiltersThatOnlyRootMayListAreUnknownNotAbsent) {
    NetworkSummary own;
    own.contentFilters = {{"Tervanquil network filter", {{"type", "firewall"}, {"enabled", "yes"}}}};
    const struct {
        const char* name;
        NetworkSummary network;
        const char* said;
    } cases[] = {
        {"the filter did not answer", NetworkSummary(),
         "The packet filters could not be listed: that needs root. \"tervanquil --cli network\" run as root (for example with sudo) shows them."},
        {"the filter's own entry", own,
         "Listing the other packet filters needs root: \"tervanquil --cli network\" run as root (for example with sudo) shows them."},
    };
    for (const auto& c : cases) {
        ReportInput in = input({}, c.network);
        // packetFiltersNeedRoot changes the wording whether the list is empty or holds only the
        // filter's own entry.
        in.packetFiltersNeedRoot = true;
        // Wrapped lines joined again.
        auto text = allText(ReportPDF::render(in));
        std::replace(text.begin(), text.end(), '\n', ' ');
        EXPECT_NE(text.find(c.said), std::string::npos) << c.name << ": " << text;
        // The refusal must never read as no filter configured.
        EXPECT_EQ(text.find("No content filter is configured"), std::string::npos) << c.name << ": " << text;
    }
}

// What its maker could not see is said with its cause, never shown as
// nothing: a history the filter keeps from an ordinary user, services that
// systemctl could not list, and what else the gathering could not read.
TEST(ReportPDF, WhatCouldNotBeShownIsSaidWithItsCause) {
    const std::string vpnNote =
        "NetworkManager (nmcli) could not be run on this computer, so its VPN connections are not shown.";
    // With an empty summary and no flags set, zero counts and an empty services list are stated
    // plainly.
    ReportInput in = input({}, NetworkSummary());
    auto text = allText(ReportPDF::render(in));
    std::replace(text.begin(), text.end(), '\n', ' ');
    EXPECT_NE(text.find("Connections in this report 0 (0 allowed, 0 denied)"), std::string::npos) << text;
    EXPECT_NE(text.find("Network services None."), std::string::npos) << text;

    // Each flag replaces its figure with the cause: historyHidden the counts, servicesNotListed
    // the services, and each setup note is shown after "Not shown".
    in.historyHidden = true;
    in.servicesNotListed = true;
    in.setupNotes = {vpnNote};
    text = allText(ReportPDF::render(in));
    std::replace(text.begin(), text.end(), '\n', ' ');
    for (const std::string& said : std::vector<std::string>{
             "Connections in this report Not shown: the filter shows its connection history to administrators only.",
          "Applications not shown", "Destinations not shown",
          "Network services They could not be listed: systemctl could not be run on this computer.",
          "Not shown " + vpnNote})
        EXPECT_NE(text.find(said), std::string::npos) << said << "\n" << text;
    // No zero count remains once history is hidden.
    EXPECT_EQ(text.find("0 allowed"), std::string::npos) << text;
    EXPECT_EQ(text.find("Network services None."), std::string::npos) << text;
}

TEST(ReportPDF, WhatConnectedTalliesApplications) {
    std::vector<ConnectionRecord> records;
    // zeta makes 6 connections to two hosts with none denied, beta 5 connections all denied to one
    // host, and Alpha 5 to one host.
    for (int i = 0; i < 6; ++i) records.push_back(record("/usr/bin/zeta", "z" + std::to_string(i % 2) + ".example"));
    for (int i = 0; i < 5; ++i) records.push_back(record("/usr/bin/beta", "b.example", Verdict::deny));
    for (int i = 0; i < 5; ++i) records.push_back(record("/usr/bin/Alpha", "a.example"));
    // One application key for two paths with the same bundle identifier;
    // the first record seen names it.
    records.push_back(record("/opt/One", "x.example", Verdict::allow, "org.example.one", Transport::other(1)));
    // Same bundle identifier as /opt/One, so the two records form one application with 2
    // connections to one host.
    records.push_back(record("/opt/Two", "x.example", Verdict::allow, "org.example.one"));
    auto text = allText(ReportPDF::render(input(records)));
    // The columns read as application, connections, denied and destinations; with no denials that
    // column is empty, so zeta reads 6 then 2.
    const auto zeta = text.find("\nzeta 6 2\n");
    const auto alpha = text.find("\nAlpha 5 1\n");
    const auto beta = text.find("\nbeta 5 5 1\n");
    const auto one = text.find("\nOne 2 1\n");
    ASSERT_NE(zeta, std::string::npos) << text;
    ASSERT_NE(alpha, std::string::npos) << text;
    ASSERT_NE(beta, std::string::npos) << text;
    ASSERT_NE(one, std::string::npos) << text;
    // Rows run by connection count, most first, with ties ordered by name in byte order.
    EXPECT_LT(zeta, alpha);
    EXPECT_LT(alpha, beta); // upper case sorts first
    EXPECT_LT(beta, one);
    // Transport::other(1) shows as "IP 1", and the application is named from /opt/One, the first
    // record seen.
    EXPECT_TRUE(std::regex_search(text, std::regex("One x\\.example 443 IP 1 Allowed Ask mode\n"))) << text;
}

// A record the filter booked for a flood of flows counts as all of them in
// the summary and the tallies, and its row in the table says how many.
TEST(ReportPDF, ACountedRecordCountsAllItsConnections) {
    auto flood = record("/usr/bin/curl", "a.example", Verdict::deny);
    // flowCount 4812 counts as 4812 denied connections, so the total is 4812 + 2 = 4814.
    flood.flowCount = 4812;
    flood.lastDate = kWhen + std::chrono::seconds(8);
    auto text = allText(ReportPDF::render(input({record("/usr/bin/curl", "b.example"), flood,
                                                 record("/usr/bin/dig", "a.example")})));
    EXPECT_TRUE(hasLine(text, "Connections in this report 4814 \\(2 allowed, 4812 denied\\)")) << text;
    // a.example counts once, though both curl and dig reached it.
    EXPECT_TRUE(hasLine(text, "Destinations 2")) << text;
    // curl has 1 + 4812 = 4813 connections, 4812 of them denied, to two hosts.
    EXPECT_TRUE(hasLine(text, "curl 4813 4812 2")) << text;
    EXPECT_TRUE(hasLine(text, "dig 1 1")) << text;
    // The counted row puts ×4812 between the application and the host.
    EXPECT_TRUE(std::regex_search(text, std::regex("curl \u00D74812 a\\.example 443 TCP Denied Ask mode\n"))) << text;
    EXPECT_TRUE(std::regex_search(text, std::regex("curl b\\.example 443 TCP Allowed Ask mode\n"))) << text;
}

TEST(ReportPDF, LongListsAreCut) {
    auto apps = [](int count) {
        std::vector<ConnectionRecord> records;
        for (int i = 0; i < count; ++i) records.push_back(record("/opt/app" + std::to_string(100 + i), "h.example"));
        return records;
    };
    ReportOptions options;
    options.includeConnections = false;
    // Applications beyond 40 are summed up in one line, in the singular for one.
    EXPECT_TRUE(hasLine(allText(ReportPDF::render(input(apps(41)), options)), "\u2026 and 1 more application\\."));
    auto forty = allText(ReportPDF::render(input(apps(40)), options));
    EXPECT_EQ(forty.find("more applications"), std::string::npos);
    // All 40 rows appear, each with one connection to one destination.
    EXPECT_EQ(occurrences(forty, " 1 1\n"), 40u) << forty;

    options = {};
    options.includeApplications = false;
    // The connections table holds 400 rows by default, and the note appears only when there are
    // more.
    const std::string note = "The table shows the first 400 of 401 connections\\. Export the list for all of them\\.";
    std::vector<ConnectionRecord> records(400, record("/usr/bin/curl", "h.example"));
    auto full = allText(ReportPDF::render(input(records), options));
    EXPECT_EQ(occurrences(full, " curl h.example 443 TCP Allowed Ask mode\n"), 400u);
    EXPECT_EQ(full.find("The table shows"), std::string::npos);
    records.push_back(record("/usr/bin/curl", "h.example"));
    // The 401st record brings the note, while the table still shows 400 rows.
    auto cut = allText(ReportPDF::render(input(records), options));
    EXPECT_EQ(occurrences(cut, " curl h.example 443 TCP Allowed Ask mode\n"), 400u);
    EXPECT_TRUE(hasLine(cut, note)) << cut.substr(cut.size() - 2000);

    // A limit of 0 still writes the note, with the singular "connection".
    options.maxConnections = 0;
    auto none = allText(ReportPDF::render(input({record("/usr/bin/curl", "h.example")}), options));
    EXPECT_TRUE(hasLine(none, "The table shows the first 0 of 1 connection\\. Export the list for all of them\\."));
}

TEST(ReportPDF, WideTextsAreCutWithAnEllipsis) {
    // The text behind the ellipsis stays in the document for copying, so
    // the cut shows in where the word ends, not in the extracted text.
    ReportOptions options;
    // 60 W characters are wider than the space for the title.
    options.title = std::string(60, 'W');
    auto in = input({}, NetworkSummary());
    // input set network, so dereferencing it is valid.
    in.network->vpns = {{std::string(40, 'L'), {{"state", std::string(80, 'V')}}}};
    testing::TemporaryFile file("wide.pdf", ReportPDF::render(in, options));
    auto boxes = testing::commandOutput(testing::tool(TERVANQUIL_PDFTOTEXT, "pdftotext") + " -bbox " + file.string() + " -");
    auto xMaxOf = [&](const std::string& word) {
        std::smatch match;
        // -bbox gives each word an xMax; -1 for a word that is not found makes the lower bounds
        // below fail.
        if (!std::regex_search(boxes, match, std::regex("xMax=\"([0-9.]+)\"[^>]*>" + word + "</word>"))) return -1.0;
        return std::stod(match[1]);
    };
    EXPECT_GT(xMaxOf(options.title), 400);
    // The right margin is at 48 + 499.28 = 547.28, the A4 width of 595.28 less 48 on each side.
    EXPECT_LE(xMaxOf(options.title), 48 + 499.28);
    EXPECT_GT(xMaxOf(std::string(40, 'L')), 48 + 100);
    // The VPN name column cuts the 40-character name between x = 148 and x = 198.
    EXPECT_LE(xMaxOf(std::string(40, 'L')), 48 + 150);
    EXPECT_GT(xMaxOf(std::string(80, 'V')), 208 + 300);
    // The state column starts at 208 and may reach the right margin: 208 + 339.28 = 547.28.
    EXPECT_LE(xMaxOf(std::string(80, 'V')), 208 + 339.28);
}

TEST(ReportPDF, MalformedTextIsShownWithReplacementCharacters) {
    // Executable paths and host names are bytes, not always UTF-8.
    auto in = input({record("/opt/bad\xC3(\xFFname", "host\xE2\x82.example")});
    auto text = allText(ReportPDF::render(in));
    EXPECT_TRUE(hasLine(text, "bad\uFFFD\\(\uFFFDname 1 1")) << text;
    EXPECT_NE(text.find("host\uFFFD.example"), std::string::npos) << text;
}

TEST(ReportPDF, DirectionAndLineControlsInNamesAreShownAsEscapes) {
    // A program named to read as a document, a host name that would start a
    // table row of its own.
    auto in = input({record("/tmp/invoice\u202Efdp.exe", "evil.example\nfirefox trusted.example")});
    auto text = allText(ReportPDF::render(in));
    EXPECT_TRUE(hasLine(text, "invoice\\\\u\\{202E\\}fdp\\.exe 1 1")) << text;
    EXPECT_NE(text.find("invoice\\u{202E}fdp.exe evil.example\\nfirefox trusted.example 443"), std::string::npos)
        << text;
    // The control character itself must never reach the text.
    EXPECT_EQ(text.find("\u202E"), std::string::npos) << text;

    // A name that spells the escape out reads otherwise.
    text = allText(ReportPDF::render(input({record("/tmp/invoice\\u{202E}fdp.exe", "a.example")})));
    // The name's own backslash is doubled, so an escape typed into a name cannot pass for one the
    // report wrote.
    EXPECT_TRUE(hasLine(text, "invoice\\\\\\\\u\\{202E\\}fdp\\.exe 1 1")) << text;
}

TEST(ReportPDF, TheMakersOwnWordsShowAsTypedAndOutsideNamesBesideThemAreEscaped) {
    ReportOptions options;
    options.title = "Q4   review of net\\share";
    options.preparedFor = "IT\\desk   east";
    auto in = input({record("/opt/x/tab\tname", "a.example")});
    // The filter as typed, though a character nobody sees still shows.
    in.filter = "path ~ \"net\\share\"   &&   host == \"a\u202Eb\"";
    in.operatingSystem = "Evil\u202EOS";
    const auto text = allText(ReportPDF::render(in, options));
    // The PDF's text reads runs of spaces as one.
    EXPECT_TRUE(hasLine(text, "Q4 +review of net\\\\share")) << text;
    EXPECT_TRUE(std::regex_search(text, std::regex("\n ?Prepared for IT\\\\desk +east \u00B7 Created"))) << text;
    // Spaces are never escaped.
    EXPECT_EQ(text.find("u{0020}"), std::string::npos) << text;
    EXPECT_NE(text.find("Evil\\u{202E}OS"), std::string::npos) << text;
    EXPECT_TRUE(hasLine(text, "tab\\\\tname 1 1")) << text;
    EXPECT_EQ(text.find("\u202E"), std::string::npos) << text;
    // The filter keeps its backslash and spaces as typed but still escapes U+202E.
    EXPECT_NE(text.find("Filter used path ~ \"net\\share\" && host == \"a\\u{202E}b\""), std::string::npos) << text;
}

// A flow held for a question is booked after flows that started later; the
// table shows starts, so it runs by them, newest first, whatever the
// booking order.
TEST(ReportPDF, TheConnectionsRunByTheirStartNewestFirst) {
    // A record whose start is kWhen plus the given number of seconds.
    auto at = [](const char* host, int seconds) {
        auto booked = record("/usr/bin/curl", host);
        booked.flow.date = kWhen + std::chrono::seconds(seconds);
        return booked;
    };
    ReportOptions options;
    options.includeApplications = false;
    // With a limit of 2 the oldest start is dropped, though it was booked in the middle.
    options.maxConnections = 2;
    const auto text = allText(ReportPDF::render(input({at("later.example", 20), at("held.example", 0),
                                                       at("middle.example", 10)}),
                                                options));
    const auto later = text.find("later.example"), middle = text.find("middle.example");
    ASSERT_NE(later, std::string::npos) << text;
    ASSERT_NE(middle, std::string::npos) << text;
    EXPECT_LT(later, middle);
    EXPECT_EQ(text.find("held.example"), std::string::npos) << "the oldest start is the one left out";
}

// However far down the page the sections before it end, a table's heading
// is never the last thing on a page: its header and first row come with it.
TEST(ReportPDF, ATablesHeadingNeverStandsAloneAtAPagesFoot) {
    const Rule rule = DemoData::rules().front();
    // Growing the rules table from 1 to 59 rows moves the headings that follow through every
    // position on the page.
    for (int rules = 1; rules < 60; ++rules) {
        auto in = input({record("/usr/bin/curl", "a.example")});
        // Every rule is a copy of the first demo rule.
        in.rules.assign(static_cast<size_t>(rules), rule);
        ReportOptions options;
        // Leaving out the setup section shortens what comes before the tables.
        options.includeSetup = false;
        const auto pages = pageTexts(ReportPDF::render(in, options));
        for (size_t page = 0; page < pages.size(); ++page) {
            // Each heading with the first column of its table's header.
            for (const auto& [heading, column] : {std::pair<std::string, std::string>{"Rules", "Action"},
                                                  {"What connected", "Application"},
                                                  {"Connections", "Time"}}) {
                std::smatch found;
                // Only the first match of a heading on each page is checked; its first header
                // column must come before that page's footer.
                if (!std::regex_search(pages[page], found, std::regex("(^|\n) ?" + heading + " ?\n"))) continue;
                const std::string after = found.suffix();
                const auto header = after.find(column), footer = after.find("Tervanquil \u00B7 page");
                EXPECT_TRUE(header != std::string::npos && header < footer)
                    << heading << " stands alone on page " << page + 1 << " with " << rules << " rules:\n"
                    << pages[page];
            }
        }
    }
}

// The demo data's report, kept in the build tree for a look at the pages.
TEST(ReportPDF, DemoDataReport) {
    // Demo history, inventory and rules make a report of several pages.
    ReportInput in = input(DemoData::history(), NetworkSummary(DemoData::inventory()));
    in.rules = DemoData::rules();
    const auto pdf = ReportPDF::render(in);
    // The PDF is kept under the build directory for viewing.
    const auto directory = std::filesystem::path(TERVANQUIL_BINARY_DIR) / "reports";
    std::filesystem::create_directories(directory);
    const auto file = directory / "demo-report.pdf";
    std::ofstream(file, std::ios::binary) << pdf;

    const auto pages = pageTexts(pdf);
    auto info = testing::commandOutput(testing::tool(TERVANQUIL_PDFINFO, "pdfinfo") + " " + file.string());
    EXPECT_TRUE(std::regex_search(info, std::regex("Title: +Tervanquil network report\n"))) << info;
    EXPECT_TRUE(std::regex_search(info, std::regex("Author: +Tervanquil\n"))) << info;
    EXPECT_TRUE(std::regex_search(info, std::regex("Creator: +Tervanquil\n"))) << info;
    EXPECT_TRUE(std::regex_search(info, std::regex("Page size: +595.28 x 841.89 pts \\(A4\\)"))) << info;
    // The page count pdfinfo reports must match the number of form feeds.
    EXPECT_TRUE(std::regex_search(info, std::regex("Pages: +" + std::to_string(pages.size()) + "\n"))) << info;
    ASSERT_GE(pages.size(), 3u);

    std::string text;
    for (size_t i = 0; i < pages.size(); ++i) {
        // Each page's footer gives its own number and the total.
        EXPECT_TRUE(hasLine(pages[i], "Tervanquil \u00B7 page " + std::to_string(i + 1) + " of " +
                                          std::to_string(pages.size())))
            << pages[i];
        text += pages[i];
    }
    for (auto line : {"Summary", "Network setup", "Rules", "What connected", "Connections", "About this report",
                      "Connections in this report 90 \\(56 allowed, 34 denied\\)", "Applications 9",
                      "Destinations 13", "Rules 10",
                      "Tervanquil network filter \\(inet tervanquil output\\) firewall, on, "
                      "com\\.kestrelmoor\\.tervanquil",
                      "No VPN is configured\\.", "pac https://proxy\\.harbourline\\.example/proxy\\.pac",
                      "#1 default 10\\.20\\.0\\.53, 10\\.20\\.0\\.54 via wlp2s0", "Voyager 20 6 3",
                      "Syncloft 7 7 1"}) {
        EXPECT_TRUE(hasLine(text, line)) << line << "\n" << text;
    }
    // Every denied row names one of three reasons, so a count of 34 shows that the table lists
    // every denied connection.
    const std::regex denied(" Denied (Managed rule|Your rule|You answered)\n");
    EXPECT_EQ(std::distance(std::sregex_iterator(text.begin(), text.end(), denied), std::sregex_iterator()), 34);
    // 90 connections fit under the 400-row default, so there is no cut note.
    EXPECT_EQ(text.find("The table shows"), std::string::npos);

    ReportOptions fifty;
    fifty.maxConnections = 50;
    // A limit of 50 cuts the same data and adds the note.
    EXPECT_TRUE(hasLine(allText(ReportPDF::render(in, fifty)),
                        "The table shows the first 50 of 90 connections\\. Export the list for all of them\\."));
}

} // namespace
} // namespace tervanquil
