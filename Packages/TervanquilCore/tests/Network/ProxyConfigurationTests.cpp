/*
 * Checks how ProxyConfiguration reads a proxy settings dictionary of plist values and how it
 * answers questions about it. The questions are: which exception entry covers a host or address,
 * how abbreviated IPv4 networks are written out, and whether a host and port belong to one of the
 * configured proxies. The withExceptions helper builds configurations that hold only an exception
 * list and the simple-host flag. ProxyChoice summaries are checked at the end.
 */
#include "TervanquilCore/Network/ProxyConfiguration.hpp"

#include <gtest/gtest.h>

using namespace tervanquil;

namespace {

const std::optional<std::string> none;

// Moves each text into a PlistArray so the dictionary holds a list made only of texts, because a
// list holding any other value is read as no exceptions at all.
ProxyConfiguration withExceptions(std::vector<std::string> exceptions, bool excludeSimple = false) {
    PlistArray list;
    for (auto& e : exceptions) list.emplace_back(std::move(e));
    return ProxyConfiguration(
        PlistDictionary{{"ExceptionsList", std::move(list)}, {"ExcludeSimpleHostnames", excludeSimple}});
}

} // namespace

TEST(ProxyConfiguration, ReadsTheSettingsDictionary) {
    // An empty dictionary must compare equal to a default-constructed configuration.
    const ProxyConfiguration empty(PlistDictionary{});
    EXPECT_TRUE(empty.isEmpty());
    EXPECT_EQ(empty, ProxyConfiguration());

    // Enable flags are accepted as the integer 1, true or 1.0 but not as the text "1", so SOCKS is
    // expected to be absent even though its host is set.
    const ProxyConfiguration full(PlistDictionary{
        {"HTTPEnable", 1},
        {"HTTPProxy", "proxy.corp.example"},
        {"HTTPPort", 8080},
        {"HTTPSEnable", true},
        {"HTTPSProxy", "secure.corp.example"}, // no port: 0
        {"SOCKSEnable", "1"},                  // text is not a flag
        {"SOCKSProxy", "socks.corp.example"},
        {"ProxyAutoConfigEnable", 1.0},
        {"ProxyAutoConfigURLString", "http://wpad/proxy.pac"},
        {"ProxyAutoDiscoveryEnable", false},
        {"ExceptionsList", PlistArray{"*.local", "169.254/16"}},
        {"ExcludeSimpleHostnames", 1},
    });
    EXPECT_EQ(full.http, (ProxyServer{"proxy.corp.example", 8080}));
    EXPECT_EQ(full.https, (ProxyServer{"secure.corp.example", 0}));
    EXPECT_EQ(full.socks, std::nullopt);
    EXPECT_EQ(full.pacURL, "http://wpad/proxy.pac");
    EXPECT_FALSE(full.autoDiscovery);
    EXPECT_EQ(full.exceptions, (std::vector<std::string>{"*.local", "169.254/16"}));
    EXPECT_TRUE(full.excludeSimpleHostnames);
    EXPECT_FALSE(full.isEmpty());

    // Every key here is present but unusable, so nothing survives and the whole configuration
    // still reads as empty.
    const ProxyConfiguration odd(PlistDictionary{
        {"HTTPEnable", 1},
        {"HTTPProxy", ""}, // empty host: no server
        {"ProxyAutoConfigEnable", 0},
        {"ProxyAutoConfigURLString", "http://wpad/proxy.pac"},
        {"ExceptionsList", PlistArray{"a", 1}}, // not a list of texts
    });
    EXPECT_EQ(odd.http, std::nullopt);
    EXPECT_EQ(odd.pacURL, std::nullopt);
    EXPECT_TRUE(odd.exceptions.empty());
    EXPECT_TRUE(odd.isEmpty());

    // Auto-discovery on its own is enough to make the configuration non-empty.
    const ProxyConfiguration discovery(PlistDictionary{{"ProxyAutoDiscoveryEnable", 1}});
    EXPECT_FALSE(discovery.isEmpty());
}

TEST(ProxyConfiguration, ExceptionsForHostsDomainsAndNetworks) {
    // Matching ignores case, understands *, ? and character classes such as [ab], and expands
    // abbreviated IPv4 networks before comparing. It returns the entry exactly as configured, so
    // 169.254/16 comes back rather than its written-out form.
    const auto proxy = withExceptions({"*.LOCAL", "intranet.corp.example", "10.*", "169.254/16", "fd00::/8",
                                       "192.168.1.?", "[ab]*.test", "172.16.0.0/12"});
    const struct {
        std::optional<std::string> host;
        std::optional<std::string> address;
        std::optional<std::string> expected;
    } cases[] = {
        {"printer.local", none, "*.LOCAL"}, // configured in capitals, returned so
        {"Printer.Local", none, "*.LOCAL"},
        {"local", none, none}, // the bare label is not under it
        {"INTRANET.corp.example", none, "intranet.corp.example"},
        {"www.corp.example", none, none},
        {none, "10.1.2.3", "10.*"},               // wildcard on the address
        {none, "169.254.10.20", "169.254/16"},    // abbreviated network, written out
        {none, "169.255.0.1", none},
        {none, "192.168.1.7", "192.168.1.?"},
        {"a1.test", none, "[ab]*.test"},
        {"c1.test", none, none},
        {none, "172.20.1.1", "172.16.0.0/12"},
        {none, "fd12::1", "fd00::/8"}, // IPv6 networks are tested as written
        {none, "fe80::1", none},
        {none, "not-an-address", none},
        {none, none, none},
    };
    // On failure the host and address are streamed, with a dash for each absent one.
    for (const auto& c : cases) {
        EXPECT_EQ(proxy.exception(c.host, c.address), c.expected)
            << c.host.value_or("-") << " " << c.address.value_or("-");
    }
}

TEST(ProxyConfiguration, SimpleHostNames) {
    // With the flag on, a host without a dot gets a fixed message ahead of the list, even though *
    // would match it as well.
    const auto proxy = withExceptions({"*"}, true);
    EXPECT_EQ(proxy.exception("intranet", none), "simple host names are excluded");
    EXPECT_EQ(proxy.exception("intranet.corp", none), "*");
    EXPECT_EQ(proxy.exception(none, "10.0.0.1"), "*"); // an address is no simple host name
    EXPECT_EQ(withExceptions({}, false).exception("intranet", none), std::nullopt);
}

// Only well-formed IPv4 networks are padded to four parts; the five-part entry, IPv6 entries and
// texts lacking an address or a length come back unchanged.
TEST(ProxyConfiguration, ExpandsAbbreviatedNetworks) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"10/8", "10.0.0.0/8"},
        {"169.254/16", "169.254.0.0/16"},
        {"192.168.1.0/24", "192.168.1.0/24"},
        {"1.2.3.4.5/8", "1.2.3.4.5/8"},
        {"fd00::/8", "fd00::/8"},
        {"10", "10"},
        {"10/", "10/"},
        {"/8", "/8"},
        {"/10/8", "10.0.0.0/8"},
        {"10//8", "10.0.0.0//8"},
    };
    for (const auto& c : cases) EXPECT_EQ(ProxyConfiguration::expand(c.in), c.out) << c.in;
}

TEST(ProxyConfiguration, RecognisesTheProxyItself) {
    // SOCKS has no port key, so its port reads as 0, which matches any port asked about.
    const ProxyConfiguration proxy(PlistDictionary{
        {"HTTPEnable", 1}, {"HTTPProxy", "proxy.corp.example"}, {"HTTPPort", 8080},
        {"HTTPSEnable", 1}, {"HTTPSProxy", "proxy.corp.example"}, {"HTTPSPort", 8080},
        {"SOCKSEnable", 1}, {"SOCKSProxy", "10.0.0.9"}, // port 0: any port
    });
    // Host names are compared without regard to case.
    EXPECT_EQ(proxy.proxyKind("PROXY.corp.example", none, 8080), "web"); // same as the secure one: web first
    EXPECT_EQ(proxy.proxyKind("proxy.corp.example", none, 443), std::nullopt);
    // An absent port matches whatever port is configured.
    EXPECT_EQ(proxy.proxyKind("proxy.corp.example", none, std::nullopt), "web");
    EXPECT_EQ(proxy.proxyKind(none, "10.0.0.9", 1080), "SOCKS");
    EXPECT_EQ(proxy.proxyKind("other.example", "10.0.0.8", 1080), std::nullopt);

    const ProxyConfiguration secure(PlistDictionary{
        {"HTTPSEnable", 1}, {"HTTPSProxy", "Secure.Corp.Example"}, {"HTTPSPort", 3128}});
    EXPECT_EQ(secure.proxyKind("secure.corp.example", none, 3128), "secure web");
    EXPECT_EQ(secure.proxyKind("secure.corp.example", none, 80), std::nullopt);
}

// A proxy choice reads as its kind, the word proxy and host:port; an unknown choice shows its
// message, and direct has a fixed text.
TEST(ProxyChoice, Summaries) {
    EXPECT_EQ(ProxyChoice::proxy("HTTPS", "proxy.corp.example", 8080).summary(), "HTTPS proxy proxy.corp.example:8080");
    EXPECT_EQ(ProxyChoice::unknown("The PAC file could not be loaded.").summary(), "The PAC file could not be loaded.");
    EXPECT_EQ(ProxyChoice::direct().summary(), "direct, no proxy");
}
