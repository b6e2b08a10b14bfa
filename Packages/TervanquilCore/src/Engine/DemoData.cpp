/*
 * Supplies a fixed, made-up set of filter status, rules, connection history, known apps and
 * network inventory, used when the process was started with "--demo-data". Rules and history refer
 * to the same nine processes, and each history record names the rule that decided it by the same
 * demo id. History and app dates count back from one moment cached on first use, so the records
 * keep a fixed spacing.
 */
#include "TervanquilCore/Engine/DemoData.hpp"

#include <array>
#include <cstdio>
#include <fstream>
#include <iterator>

namespace tervanquil::DemoData {

namespace {

using std::chrono::seconds;

// The demo organisation, "Harbourline", and the services its people use.
constexpr const char* kOrganisationDomain = "harbourline.example";
constexpr const char* kTrackerDomain = "trackmetrics.example";
constexpr const char* kCodeHostingDomain = "codehub.example";
constexpr const char* kVideoDomain = "meetspace.example";

// Puts the number zero-padded into the last group, so 7 gives
// "00000000-0000-4000-8000-000000000007". The parse result is dereferenced without a check.
UUID demoID(int number) {
    char text[40];
    std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", number);
    return *UUID::parse(text);
}

Date now() {
    // Captured once, so every later call returns the same moment. rules() uses currentDate()
    // directly instead.
    static const Date taken = currentDate();
    return taken;
}

struct Processes {
    ProcessIdentity browser, mail, curl, chat, video, otherBrowser, management, sync, updater;
};

// A program of a package: the distribution's under /usr/lib, a vendor's
// under /opt; its signing identifier is the package, and Linux programs
// have no bundle or team.
ProcessIdentity packaged(std::int32_t pid, const std::string& name, const std::string& package, bool distribution) {
    // packaged(412, "Voyager", "voyager", true) gives the path "/usr/lib/voyager/Voyager".
    return {pid, (distribution ? "/usr/lib/" : "/opt/") + package + "/" + name, std::nullopt, package, std::nullopt,
            distribution};
}

const Processes& processes() {
    // Built once and kept for the process's lifetime, so the pointers that history() and apps()
    // hold stay valid.
    static const Processes made{
        packaged(412, "Voyager", "voyager", true),
        packaged(418, "Letterbox", "letterbox", true),
        // The tool's signing identifier is the package that owns it.
        ProcessIdentity{2817, "/usr/bin/curl", std::nullopt, "curl", std::nullopt, true},
        packaged(733, "Chatterbox", "chatterbox", false),
        packaged(1290, "Meetspace", "meetspace", false),
        packaged(958, "Skylark", "skylark", false),
        packaged(231, "Fleetkeeper", "fleetkeeper-agent", false),
        packaged(1544, "Syncloft", "syncloft", false),
        packaged(3021, "Updater", "updater", false),
    };
    return made;
}

Rule rule(int number, RuleOrigin origin, Verdict verdict, AppMatch app, DestinationMatch destination,
          std::optional<std::int64_t> port, std::optional<std::string> note, Date created) {
    Rule r;
    r.id = demoID(number);
    r.origin = origin;
    r.verdict = verdict;
    r.app = std::move(app);
    r.destination = std::move(destination);
    r.port = port;
    r.duration = RuleDuration::always();
    r.createdAt = created;
    r.note = std::move(note);
    return r;
}

struct Template {
    const ProcessIdentity* process;
    const char* host;
    const char* address;
    std::int64_t port;
    Verdict verdict;
    Reason reason;
};

// The rule id is rebuilt from the same number used in rules(), for example byRule(7, ...) points
// at rule 7.
Reason byRule(int number, RuleOrigin origin) { return Reason::rule(demoID(number), origin); }

// /proc/self/cmdline separates arguments with NUL bytes. A final piece with no terminating NUL is
// still kept, and empty arguments are preserved.
std::vector<std::string> argumentsOfThisProcess() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string all{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::vector<std::string> arguments;
    size_t start = 0;
    for (size_t end; (end = all.find('\0', start)) != std::string::npos; start = end + 1) {
        arguments.push_back(all.substr(start, end - start));
    }
    if (start < all.size()) arguments.push_back(all.substr(start));
    return arguments;
}

} // namespace

// Reads the command line on each call; only an argument equal to "--demo-data" turns the demo on.
bool enabled() {
    for (const auto& argument : argumentsOfThisProcess()) {
        if (argument == "--demo-data") return true;
    }
    return false;
}

FilterStatus status() {
    FilterStatus s;
    s.mode = FilterMode::ask();
    s.policy = PromptPolicy(30, Verdict::deny);
    // ruleCount follows rules(), which holds 10 rules; managedRuleCount matches its three managed
    // rules, numbers 1 to 3.
    s.ruleCount = static_cast<std::int64_t>(rules().size());
    s.managedRuleCount = 3;
    s.flowsDecided = 18420;
    s.flowsPending = 0;
    s.extensionVersion = "59";
    s.appConnected = true;
    s.managedPolicy = false;
    s.endUserVisible = true;
    s.modeLocked = false;
    s.unlockedUntil = std::nullopt;
    s.unlockAvailable = false;
    s.blockNotices = false;
    s.startedAfterBoot = 41;
    s.historyAllowed = true;
    return s;
}

std::vector<Rule> rules() {
    const auto& p = processes();
    // Each call stamps the rules with the current date, unlike the cached now() used for history.
    const Date created = currentDate();
    using O = RuleOrigin;
    using D = DestinationMatch;
    std::vector<Rule> list{
        rule(1, O::managed, Verdict::allow, AppMatch::identifier(*p.management.signingID), D::anything(), {}, "Fleetkeeper",
             created),
        rule(2, O::managed, Verdict::allow, AppMatch::identifier(*p.otherBrowser.signingID), D::domain(kOrganisationDomain),
             {}, "Skylark may reach the intranet", created),
        rule(3, O::managed, Verdict::deny, AppMatch::any(), D::domain(kTrackerDomain), {}, "Known tracker", created),
        rule(4, O::user, Verdict::allow, AppMatch::any(), D::domain(kCodeHostingDomain), 443, {}, created),
        rule(5, O::user, Verdict::deny, AppMatch::any(), D::anything(), 23, "No Telnet", created),
        rule(6, O::user, Verdict::deny, AppMatch::any(), D::anything(), 20, "No FTP", created),
        rule(7, O::user, Verdict::allow, AppMatch::identifier(*p.chat.signingID), D::anything(), {}, {},
             created),
        rule(8, O::user, Verdict::deny, AppMatch::identifier(*p.sync.signingID), D::anything(), {},
             "Not allowed at work", created),
        rule(9, O::baseline, Verdict::allow, AppMatch::apple(), D::anything(), {}, "The distribution's own programs", created),
        rule(10, O::user, Verdict::allow, AppMatch::identifier(*p.video.signingID),
             D::domain(kVideoDomain), {}, {}, created),
    };
    // list[5] is rule 6, which denies port 20. With portTo 21 it covers ports 20 to 21, and that
    // is why the history record to port 21 names rule 6.
    list[5].portTo = 21;
    return list;
}

std::vector<ConnectionRecord> history() {
    const auto& p = processes();
    using O = RuleOrigin;
    const std::array<Template, 13> templates{{
        {&p.browser, "news.harbourline.example", "198.51.100.10", 443, Verdict::allow, byRule(9, O::baseline)},
        {&p.browser, "static.contentcdn.example", "198.51.100.20", 443, Verdict::allow, byRule(9, O::baseline)},
        {&p.mail, "mail.harbourline.example", "198.51.100.25", 993, Verdict::allow, byRule(9, O::baseline)},
        {&p.chat, "ws1.chatterbox.example", "203.0.113.10", 443, Verdict::allow, byRule(7, O::user)},
        {&p.video, "web.meetspace.example", "203.0.113.20", 443, Verdict::allow, byRule(10, O::user)},
        {&p.otherBrowser, "intranet.harbourline.example", "198.51.100.30", 443, Verdict::allow,
         byRule(2, O::managed)},
        {&p.management, "hbl.fleetkeeper.example", "203.0.113.40", 443, Verdict::allow,
         byRule(1, O::managed)},
        {&p.sync, "client.syncloft.example", "203.0.113.50", 443, Verdict::deny, byRule(8, O::user)},
        {&p.curl, "files.trackmetrics.example", "192.0.2.10", 443, Verdict::deny, byRule(3, O::managed)},
        {&p.curl, "ftp.legacy-archive.example", "192.0.2.21", 21, Verdict::deny, byRule(6, O::user)},
        {&p.curl, "api.codehub.example", "2001:DB8:C0DE::10", 443, Verdict::allow, byRule(4, O::user)},
        {&p.updater, "updates.example.net", "203.0.113.66", 443, Verdict::deny, Reason::promptAnswer()},
        {&p.browser, "trackmetrics.example", "192.0.2.11", 443, Verdict::deny, byRule(3, O::managed)},
    }};
    std::vector<ConnectionRecord> records;
    // 90 records cycle through the 13 templates, so record 13 repeats template 0.
    records.reserve(90);
    for (int i = 0; i < 90; ++i) {
        const Template& t = templates[static_cast<size_t>(i) % templates.size()];
        // 0.65 i + 0.2 minutes back: 12 s for the newest, 39 s between records.
        const Date date = now() - seconds(39 * i + 12);
        // Record ids start at 1000, clear of the rule ids 1 to 10.
        Flow flow{demoID(1000 + i), date, *t.process, Destination(t.host, t.address, t.port), Transport::tcp()};
        // Each record takes its verdict and reason from its template.
        records.push_back({std::move(flow), t.verdict, t.reason, std::nullopt});
    }
    return records;
}

std::vector<KnownApp> apps() {
    const auto& p = processes();
    struct Tally {
        const ProcessIdentity* process;
        std::int64_t hits;
        std::int64_t denied;
    };
    // Pairs each process with two counts; sync and updater have equal counts in both columns.
    const Tally tallies[] = {
        {&p.browser, 5210, 0},    {&p.mail, 2140, 0},      {&p.chat, 3120, 0},  {&p.video, 860, 0},
        {&p.otherBrowser, 2760, 12}, {&p.management, 640, 0}, {&p.sync, 410, 410}, {&p.curl, 95, 51},
        {&p.updater, 38, 38},
    };
    std::vector<KnownApp> list;
    for (const auto& tally : tallies) {
        const ProcessIdentity& process = *tally.process;
        // Takes the bundle id if there is one, else the signing id, else the path. Demo processes
        // have no bundle, so the package name is used, for example "voyager".
        std::string id = process.bundleID ? *process.bundleID : process.signingID ? *process.signingID : process.path;
        list.emplace_back(std::move(id), process.displayName(), process.path, process.teamID, process.isApple,
                          now() - seconds(1'209'600), now() - seconds(120), tally.hits, tally.denied);
    }
    return list;
}

// In the shapes the live gathering gives on Linux: packet-filter hooks that
// hand traffic to user space, the systemd units behind the network, a
// NetworkManager VPN and the resolvers of the wireless interface.
NetworkInventory inventory() {
    NetworkInventory inventory;

    auto hook = [](std::string place, std::string name, std::string provider, std::int64_t grade) {
        NetworkConfiguration c;
        // The id is "netfilter:" plus the place, for example "netfilter:ip/nat/OUTPUT".
        c.id = "netfilter:" + place;
        c.name = std::move(name);
        c.kind = NetworkConfiguration::Kind::contentFilter;
        c.enabled = true;
        c.provider = std::move(provider);
        c.filterGrade = grade;
        // Each hook is marked as filtering packets and not sockets.
        c.filtersPackets = true;
        c.filtersSockets = false;
        return c;
    };
    inventory.configurations = {
        hook("inet/tervanquil/output", "Tervanquil network filter (inet tervanquil output)",
             std::string(ownFilterProvider), 1),
        hook("inet/suricata/output", "inet suricata output", "queue 3", 1),
        hook("ip/nat/OUTPUT", "ip nat OUTPUT", "transparent proxy", 2),
    };

    // Linux signs no code by team and systemd prints no version.
    const std::string service = "network_extension";
    inventory.extensions = {
        {service, "-", "tervanquil-filter.service", "", "Tervanquil network filter", "active running", true, true},
        {service, "-", "NetworkManager.service", "", "Network Manager", "active running", true, true},
        {service, "-", "harbourline-webshield.service", "", "Harbourline Web Shield proxy", "active running", true,
         true},
    };

    // A single VPN entry, whose state is "Disconnected".
    inventory.vpns = {{"V1", "Harbourline VPN", "Disconnected", "vpn", true}};

    inventory.dns = {
        {1, false, std::nullopt, {kOrganisationDomain}, {"10.20.0.53", "10.20.0.54"}, "wlp2s0", 200000, {}, true},
        {2, false, "local", {}, {}, std::nullopt, 300000, {"mdns"}, true},
        {3, false, "corp.harbourline.example", {}, {"10.20.1.53"}, "wlp2s0", 100000, {}, true},
    };

    // The proxy starts from an empty dictionary, and only the PAC URL and the exceptions are
    // filled in.
    inventory.proxy = ProxyConfiguration(PlistDictionary{});
    inventory.proxy.pacURL = "https://proxy.harbourline.example/proxy.pac";
    inventory.proxy.exceptions = {"*.local", "169.254/16", "10.0.0.0/8"};

    inventory.applicationFirewall = true;
    inventory.interfaceLabels = {{"wlp2s0", "Wi-Fi"}};
    // No interface services are listed; only wlp2s0 gets a label.
    inventory.interfaceServices = {};
    return inventory;
}

} // namespace tervanquil::DemoData
